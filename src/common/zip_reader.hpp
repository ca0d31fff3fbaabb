// A ZIP reader over a RandomAccessSource: the central directory in index order, with each
// entry's record as stored (declared sizes, CRC-32, external attributes, method, flags, extra
// field), and a reader of one entry's data (stored or deflated) that checks the CRC-32 at the
// entry's end.
//
// The central directory is bounded before it is read: an end record that announces more entries
// than ZipLimits::max_entries, or a directory larger than that many records of the largest
// accepted size could fill, fails with ZipLimits::bound_message. Multi-disk archives are refused;
// ZIP64 archives are read only when the caller allows them (ZipLimits::allow_zip64), and then every
// 64-bit field must agree with the record that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/archive.hpp"
#include "common/error.hpp"

namespace kestro {

struct ZipLimits {
  std::uint64_t max_entries = 4096;
  // Lengths of one central-directory record's variable fields.
  std::size_t max_name_bytes = 4096;
  std::size_t max_extra_bytes = 4096;
  std::size_t max_comment_bytes = 4096;
  // The error of an archive beyond these bounds (kind invalid_data).
  std::string bound_message = "ZIP central directory exceeds its bounds";
  // Whether ZIP64 end records and size/offset fields are read. When false, an archive that has
  // any fails with "ZIP64 archives are not supported".
  bool allow_zip64 = false;
};

// One central-directory record.
struct ZipEntry {
  std::size_t index = 0;              // position in the central directory, from 0
  std::string raw_name;               // the stored name bytes
  std::string name;                   // the name decoded: UTF-8 when flag bit 11 is set (invalid
                                      // sequences become U+FFFD), else code page 437
  std::uint16_t version_made_by = 0;  // high byte: the host system (3 is Unix)
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, others as stored
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // the declared size
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::string extra;    // the central record's extra field, raw
  std::string comment;  // raw

  bool encrypted() const noexcept { return (flags & 0x0001) != 0; }
  // The Unix mode carried in the external attributes' upper 16 bits (0 when there is none).
  std::uint32_t unix_mode() const noexcept { return external_attributes >> 16; }
  // The stored name ends in "/" or "\".
  bool has_directory_name() const noexcept {
    return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\');
  }
};

// An entry's local header, as found where its central record points.
struct ZipLocalHeader {
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::string raw_name;
  std::string extra;
  std::uint64_t data_offset = 0;  // where the entry's data begins
};

// The decompressed data of one entry, read in order. The data taken is the central record's
// compressed size from the local header's end; stored data is passed on, deflated data inflated
// (it must end where the deflate stream says). At the end, before 0 is returned, the CRC-32 of
// all bytes returned must equal the central record's: "ZIP entry CRC-32 mismatch". Errors
// besides: "corrupt deflate data in ZIP entry: <zlib's reason>", "ZIP entry data ends before its
// deflate stream", "ZIP decoder out of memory" and the source's errors.
class ZipEntryReader final : public ByteReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader() override;

  const ZipLocalHeader& local_header() const noexcept;
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Errors of open (kind invalid_data): "invalid ZIP archive: no end of central directory record",
// "multi-disk ZIP archives are not supported", "ZIP64 archives are not supported", "invalid ZIP
// central directory" (records that do not fill the directory as its end record says, or lie
// outside the archive), the bound message; the source's errors pass unchanged. With ZIP64 allowed:
// "invalid ZIP64 end of central directory record" (no record where the locator points, or one that
// does not end where the locator begins), "ZIP64 end record contradicts the end of central
// directory record" (a 16- or 32-bit field that is not the 0xFFFF... marker and differs from its
// 64-bit value), "invalid ZIP64 extra field" (a record whose 0x0001 extra block is missing,
// repeated, or not exactly as long as its marked fields need).
class ZipArchive {
 public:
  static Result<ZipArchive> open(RandomAccessSource& source, const ZipLimits& limits = {});

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  // A reader of entry `index`'s data. Errors: "encrypted ZIP entries are not supported",
  // "unsupported ZIP compression method N", "invalid ZIP local header" (no local header where
  // the record points, or data beyond the central directory's start), "ZIP local header
  // contradicts the central directory" (another name, method or encryption, or other CRC-32 and
  // sizes where no data descriptor follows; a local ZIP64 block is read for sizes marked 0xFFFFFFFF,
  // and one whose sizes differ, or that is missing or malformed, contradicts too).
  Result<ZipEntryReader> open_entry(std::size_t index) const;

 private:
  ZipArchive(RandomAccessSource& source, std::uint64_t directory_offset, std::vector<ZipEntry> entries,
             bool allow_zip64)
      : source_(&source), directory_offset_(directory_offset), entries_(std::move(entries)), allow_zip64_(allow_zip64) {}
  RandomAccessSource* source_;
  std::uint64_t directory_offset_;
  std::vector<ZipEntry> entries_;
  bool allow_zip64_ = false;
};

}  // namespace kestro
