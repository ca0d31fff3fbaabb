/*
 * Supplies bytes by pull: a caller asks the outermost reader, which asks the reader it holds by
 * reference, so the inner one must outlive it. Errors travel outward in the returned Result, and a
 * count of 0 for a non-empty buffer marks the end. Ordered reads advance a position kept in the
 * object while offset reads leave it alone, so both kinds can be mixed on one source.
 */
#include "common/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace kestro {

namespace {

constexpr std::size_t kGzipInputBuffer = 32768;

Error unexpected_end() {
  return Error("unexpected end of archive file", ErrorKind::invalid_data);
}

// zlib counts in unsigned int: a larger buffer is filled in several calls.
uInt zlib_length(std::size_t n) {
  return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

}  // namespace

Result<std::size_t> MemorySource::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Status MemorySource::read_exact_at(std::uint64_t offset, std::span<char> buffer) {
  // Subtracting instead of adding keeps a huge offset from wrapping round, and the first test
  // keeps the subtraction from going below zero. With 10 bytes, offset 8 and a buffer of 3, 3 > 2
  // fails.
  if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return unexpected_end();
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return ok();
}

Result<FileSource> FileSource::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<char> buffer) {
  // No file reaches an offset that off_t cannot hold, so this counts as the end, which
  // read_exact_at turns into its error.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::last_os_error();
  }
}

Result<std::size_t> FileSource::read(std::span<char> buffer) {
  const std::size_t n = KESTRO_TRY(read_at(position_, buffer));
  position_ += n;
  return n;
}

Status FileSource::read_exact_at(std::uint64_t offset, std::span<char> buffer) {
  // pread may return fewer bytes than asked, so offset and buffer move on together until the
  // buffer is full.
  while (!buffer.empty()) {
    const std::size_t n = KESTRO_TRY(read_at(offset, buffer));
    if (n == 0) return unexpected_end();
    offset += n;
    buffer = buffer.subspan(n);
  }
  return ok();
}

// The decoder keeps a pointer to its z_stream, so the stream lives on the heap and never moves.
struct GzipReader::State {
  explicit State(ByteReader& s) : source(s), input(kGzipInputBuffer) {}
  ByteReader& source;
  std::vector<char> input;
  z_stream stream{};
  bool started = false;  // inflateInit2 succeeded
  bool source_ended = false;
  bool finished = false;  // the member's trailer has been checked
};

GzipReader::GzipReader(ByteReader& source) : state_(std::make_unique<State>(source)) {
  // 16 + 15: a gzip wrapper (never zlib or raw deflate), with the largest window.
  state_->started = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (state_->started) inflateEnd(&state_->stream);
}

Result<std::size_t> GzipReader::read(std::span<char> buffer) {
  State& s = *state_;
  if (!s.started) return Error("gzip decoder out of memory");
  if (buffer.empty() || s.finished) return std::size_t{0};
  z_stream& z = s.stream;
  // The output side is set afresh for each call, while next_in and avail_in carry unread input
  // over from the last one.
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = zlib_length(buffer.size());
  const uInt wanted = z.avail_out;
  // Stops as soon as some output exists, so a read may fill only part of the buffer. Inflate can
  // also take input, such as the header, without producing a byte, and returning 0 then would look
  // like the end.
  while (z.avail_out == wanted) {
    // Refills only when the input is used up, since the refill overwrites the buffer that next_in
    // points into.
    if (z.avail_in == 0 && !s.source_ended) {
      const std::size_t n = KESTRO_TRY(s.source.read(s.input));
      if (n == 0) {
        s.source_ended = true;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(s.input.data());
        z.avail_in = static_cast<uInt>(n);
      }
    }
    if (z.avail_in == 0 && s.source_ended) return Error("unexpected end of gzip stream", ErrorKind::invalid_data);
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // The last bytes and the end can come from the same inflate call: the bytes are returned
      // now, and the next read gives 0.
      s.finished = true;
      break;
    }
    if (rc == Z_MEM_ERROR) return Error("gzip decoder out of memory");
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      const char* reason = z.msg != nullptr ? z.msg : "invalid data";
      return Error(std::string("corrupt gzip stream: ") + reason, ErrorKind::invalid_data);
    }
    // Z_OK, or Z_BUF_ERROR when the input ran dry: go round for more.
  }
  return static_cast<std::size_t>(wanted - z.avail_out);
}

Result<std::size_t> BudgetReader::read(std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (remaining_ == 0) return Error(message_, ErrorKind::invalid_data);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  const std::size_t n = KESTRO_TRY(inner_.read(buffer.first(take)));
  // Charges what the inner reader returned, not what was asked: with 5 left and a buffer of 8 it
  // is offered 5, and a return of 3 leaves 2.
  remaining_ -= n;
  return n;
}

Result<std::size_t> read_fully(ByteReader& reader, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = KESTRO_TRY(reader.read(buffer.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace kestro
