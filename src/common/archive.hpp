// Byte sources for the archive readers (tar_reader.hpp, zip_reader.hpp): an ordered reader
// interface, a random-access interface, sources over memory and over an open file, a gzip
// decoder for one member and a reader that holds another to a byte budget.
//
// Readers never read ahead of what they return, so whoever composed them can go on reading the
// underlying stream where a reader stopped (after a tar archive's end block, for example).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Bytes read in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes; 0 only at the end of the bytes or for an empty buffer.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Bytes read at any offset of a source of fixed size.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly buffer.size() bytes at `offset`; a source that ends before fails with
  // "unexpected end of archive file".
  virtual Status read_exact_at(std::uint64_t offset, std::span<char> buffer) = 0;
};

// Bytes in memory, read in order from the start or at any offset. The bytes must outlive it.
class MemorySource final : public ByteReader, public RandomAccessSource {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : bytes_(bytes) {}
  Result<std::size_t> read(std::span<char> buffer) override;
  std::uint64_t size() const override { return bytes_.size(); }
  Status read_exact_at(std::uint64_t offset, std::span<char> buffer) override;

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// An open file read with pread: in order from offset 0 (whatever the descriptor's own position)
// or at any offset. The descriptor stays the caller's and must outlive the source; its size is
// read once, when the source is made.
class FileSource final : public ByteReader, public RandomAccessSource {
 public:
  // Fails with the operating system's error when the descriptor cannot be inspected.
  static Result<FileSource> open(int fd);
  Result<std::size_t> read(std::span<char> buffer) override;
  std::uint64_t size() const override { return size_; }
  Status read_exact_at(std::uint64_t offset, std::span<char> buffer) override;

 private:
  FileSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer);
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// The decompressed bytes of the first gzip member of `source`, read through a 32 KiB buffer. The
// member's CRC-32 and length trailer are checked before the end is reported; bytes after the
// first member are never looked at. Errors: "unexpected end of gzip stream" (the source ends
// inside the member), "corrupt gzip stream: <zlib's reason>" (bad header, deflate data or
// trailer), "gzip decoder out of memory", and the source's own errors.
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(ByteReader& source);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Another reader held to a budget of bytes: each read takes at most what is left of the budget,
// and a read with nothing left fails with `message` (kind invalid_data), even when the inner
// reader would have reported its end. An empty buffer reads 0 bytes without touching either.
class BudgetReader final : public ByteReader {
 public:
  BudgetReader(ByteReader& inner, std::uint64_t budget, std::string message)
      : inner_(inner), remaining_(budget), message_(std::move(message)) {}
  Result<std::size_t> read(std::span<char> buffer) override;
  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
  std::string message_;
};

// Reads from `reader` until `buffer` is full or the reader ends; returns the count read.
Result<std::size_t> read_fully(ByteReader& reader, std::span<char> buffer);

}  // namespace kestro
