// A streaming tar reader (POSIX ustar and pax, GNU and old v7 headers) over any ByteReader,
// usually a GzipReader.
//
// It shows each entry's raw type flag and judges no kind itself: callers decide which kinds they
// accept. What it folds into the entry that follows: PAX per-entry records ("x": path, linkpath,
// size; any "GNU.sparse." key marks the entry sparse, and "GNU.sparse.name" is its path) and GNU
// long names and link names ("L", "K"). A PAX global header ("g"), links, devices, FIFOs,
// contiguous files ("7"), GNU sparse files ("S"), volume labels and anything else are shown as
// entries of their own. The records it folds are counted by no caller's entry bound, so they are
// bounded here: each record's data, and all of an archive's records with their header blocks.
//
// The reader reads exactly the archive's blocks and never ahead: after next() has reported the
// end (an all-zero header block), the source stands right after that block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/archive.hpp"
#include "common/error.hpp"

namespace kestro {

struct TarLimits {
  // The data of one PAX or GNU long-name record.
  std::size_t record_bytes = 64 * 1024;
  // All folded records of one archive, 512 bytes counted for each of their header blocks.
  std::uint64_t records_total_bytes = 1024 * 1024;
};

struct TarEntry {
  std::string path;        // raw bytes: a GNU long name, else the PAX path (or sparse name), else the
                           // header's (ustar prefix/name)
  std::string link_path;   // raw bytes: a GNU long link name, else the PAX linkpath, else the header's
  char type = '0';         // the header's raw type flag ('\0' in old headers)
  bool sparse = false;     // a GNU sparse file: type "S", or a "GNU.sparse." PAX record
  std::uint64_t size = 0;  // the data that follows the header (the PAX size when one was given)
  std::uint32_t mode = 0;  // the header's permission bits (07777)

  // Type "0" or NUL and not sparse.
  bool is_regular_file() const noexcept { return (type == '0' || type == '\0') && !sparse; }
  // Type "5".
  bool is_directory() const noexcept { return type == '5'; }
};

// Reading errors (all of kind invalid_data): "unexpected end of tar archive" (the source ends
// inside a block or an entry's data), "invalid tar header checksum", "invalid tar header" (a
// numeric field that is not a number), "invalid tar extended header" (a malformed PAX record),
// "tar extended header record exceeds its bound", "tar extended header records exceed their
// bound", "tar archive ends after an extended header"; the source's errors pass unchanged.
class TarReader final : public ByteReader {
 public:
  explicit TarReader(ByteReader& source, TarLimits limits = {});

  // The next entry, after skipping what was left unread of the current one's data and padding;
  // nullopt at the end of the archive: an all-zero header block, or the source's end exactly
  // where a header would begin. Once the end has been reported, next() reports it again without
  // reading.
  Result<std::optional<TarEntry>> next();

  // Reads the current entry's data: never more than its size, 0 at its end.
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  Status skip(std::uint64_t count);
  Result<std::string> read_record(std::uint64_t size);

  ByteReader& source_;
  TarLimits limits_;
  std::uint64_t records_total_ = 0;
  std::uint64_t data_left_ = 0;     // of the current entry
  std::uint64_t padding_left_ = 0;  // after the current entry's data
  bool done_ = false;
  std::vector<char> scratch_;
};

}  // namespace kestro
