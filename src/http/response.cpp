// The one response finalisation and the one response pump that every protocol calls: what a
// response head must hold before it goes out, and the body pulled frame by frame to the length
// the head declared.
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>

#include "http/head_fields.hpp"
#include "http/http.hpp"
#include "http/run_blocking.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

bool status_allows_body(unsigned status) noexcept {
  return !(status < 200 || status == 204 || status == 304);
}

// The head holds no content-length field (finalisation dropped every one it could not use).
void add_length(HttpResponseHead& head, std::uint64_t length) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  head.insert_clean(http::field::content_length, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// A small per-thread free list of read buffers for file regions: a buffer goes back to the list
// of the thread that lets its last holder go. A buffer is left unfilled when made: every read
// writes the bytes it hands on before anyone reads them.
class BufferPool {
 public:
  static constexpr std::size_t kKeep = 16;
  using Buffer = std::shared_ptr<std::byte[]>;

  static Buffer take() {
    auto& free = list();
    if (free.empty()) return wrap(std::make_unique_for_overwrite<std::byte[]>(ResponsePump::kPumpChunk));
    auto buffer = std::move(free.back());
    free.pop_back();
    return wrap(std::move(buffer));
  }

 private:
  using List = std::vector<std::unique_ptr<std::byte[]>>;
  static List& list() {
    thread_local List free;
    return free;
  }
  static Buffer wrap(std::unique_ptr<std::byte[]> buffer) {
    return Buffer(buffer.release(), [](std::byte* b) {
      auto& free = list();
      if (free.size() < kKeep) {
        free.emplace_back(b);
      } else {
        delete[] b;
      }
    });
  }
};

// A read of a file region (on the blocking pool, or here from the page cache); the result
// travels back as a plain value.
struct ReadOutcome {
  std::size_t bytes = 0;
  std::optional<Error> error;
};

ReadOutcome read_at_outcome(const FileHandle& file, std::uint64_t offset, std::span<std::byte> out) {
  Result<std::size_t> got = read_at(file, offset, std::span(reinterpret_cast<char*>(out.data()), out.size()));
  if (!got) return ReadOutcome{0, std::move(got).error()};
  return ReadOutcome{*got, std::nullopt};
}

std::size_t region_chunk(const FileRegion& region) noexcept {
  return static_cast<std::size_t>(std::min<std::uint64_t>(region.length, ResponsePump::kPumpChunk));
}

// The bytes `outcome` read from the start of `region` into `buffer`; the region moves past them
// (and is gone once it is all read).
Result<SharedBytes> region_bytes(std::optional<FileRegion>& region, BufferPool::Buffer buffer, ReadOutcome outcome) {
  if (outcome.error) return std::move(*outcome.error).context("cannot read the response file");
  // A file that shrank under the response cannot fill what the body promised.
  if (outcome.bytes == 0) return Error("response file ended early");
  region->offset += outcome.bytes;
  region->length -= outcome.bytes;
  if (region->length == 0) region.reset();
  const std::byte* data = buffer.get();
  return SharedBytes(std::shared_ptr<const void>(std::move(buffer), data), data, outcome.bytes);
}

// The next bytes of `region` when the page cache holds them (read on this thread without
// waiting), nullopt when the read would wait for the disk.
std::optional<Result<SharedBytes>> read_cached(std::optional<FileRegion>& region) {
  // Scopes do not nest: inside a caller's own, the read is left to the pool.
  if (CachedFileWork::current() != 0) return std::nullopt;
  BufferPool::Buffer buffer = BufferPool::take();
  ReadOutcome outcome;
  {
    CachedFileWork cached;
    outcome = read_at_outcome(*region->file, region->offset, std::span(buffer.get(), region_chunk(*region)));
    if (cached.would_block()) return std::nullopt;
  }
  return region_bytes(region, std::move(buffer), std::move(outcome));
}

}  // namespace

FinalizedHead finalize_response(HttpResponse& response, bool head_request, bool date_by_writer) {
  HttpResponseHead& head = response.head;
  FinalizedHead out;
  const unsigned status = head.result_int();
  bool valid = status >= 200 && status <= 999;
  std::optional<std::uint64_t> length;
  bool length_field = false;
  bool has_date = false;
  for (auto it = head.begin(); valid && it != head.end();) {
    const http::field known = it->name();
    // A name the header type knows is one of its own tokens.
    if (known == http::field::unknown) {
      const std::string_view name = it->name_string();
      if (name.empty() || name.front() == ':') valid = false;
    }
    // The field is kept as the line "Name: value": one look at it covers name and value. A field
    // added as clean has had its look.
    if (!valid || (!it->clean() && has_line_break(it->line()))) {
      valid = false;
      break;
    }
    if (known == http::field::connection || known == http::field::keep_alive ||
        known == http::field::proxy_connection || known == http::field::transfer_encoding ||
        known == http::field::upgrade) {
      it = head.erase(it);
      continue;
    }
    if (known == http::field::content_length) {
      // The first readable value counts; repeats and unreadable values are dropped.
      std::optional<std::uint64_t> parsed = parse_content_length(it->value());
      if (!parsed || length_field || status == 204) {
        it = head.erase(it);
        continue;
      }
      length = parsed;
      length_field = true;
    }
    has_date = has_date || known == http::field::date;
    ++it;
  }
  if (!valid) {
    out.valid = false;
    return out;
  }
  // A HEAD answer takes its length from the body it does not send, but never 0 from an empty one:
  // an empty body there (a wrapper around none) says nothing of the length a GET would get.
  std::optional<std::uint64_t> added_length;
  if (!length && response.body && status_allows_body(status)) {
    if (auto exact = response.body->size_hint().exact_length(); exact && !(head_request && *exact == 0)) {
      length = *exact;
      added_length = *exact;
    }
  }
  const bool sends_body = !head_request && status_allows_body(status);
  if (!length && !response.body && sends_body) {
    length = 0;
    added_length = 0;
  }
  // The date goes before a content-length added here, as the last field otherwise.
  if (!has_date) {
    if (date_by_writer && !added_length) {
      out.date_missing = true;
    } else {
      head.insert_clean(http::field::date, http_date_now());
    }
  }
  if (added_length) add_length(head, *added_length);
  out.framing = ResponseFraming{status, length, head_request, sends_body};
  out.write_body = sends_body && response.body && !(length && *length == 0);
  if (response.body) response.body->framed(out.framing);
  return out;
}

namespace {

template <bool Clean>
void replace_field_as(HttpResponseHead& head, http::field known, std::string_view name, std::string_view value) {
  // A name the head has never held needs no look at its fields.
  if (head.may_contain(known, name)) {
    for (const auto& field : head) {
      // By code for a name the header type knows; else by text, the length first.
      const bool same = known != http::field::unknown
                            ? field.name() == known
                            : field.name() == http::field::unknown && field.name_string().size() == name.size() &&
                                  boost::beast::iequals(field.name_string(), name);
      if (same) {
        if (known != http::field::unknown) {
          head.erase(known);
        } else {
          head.erase(name);
        }
        break;
      }
    }
  }
  if constexpr (Clean) {
    head.insert_clean(known, name, value);
  } else {
    head.insert(known, name, value);
  }
}

}  // namespace

void replace_field(HttpResponseHead& head, http::field known, std::string_view name, std::string_view value) {
  replace_field_as<false>(head, known, name, value);
}

void replace_clean_field(HttpResponseHead& head, http::field known, std::string_view name, std::string_view value) {
  replace_field_as<true>(head, known, name, value);
}

HttpResponse internal_error_response() {
  HttpResponse response = constant_text_response(500, "Internal Server Error\n");
  response.head.set(http::field::date, http_date_now());
  return response;
}

bool trailer_field_allowed(std::string_view lower_name, std::string_view value) noexcept {
  return !lower_name.empty() && lower_name.front() != ':' && !is_connection_specific_field(lower_name) &&
         !has_line_break(lower_name) && !has_line_break(value);
}

// ---------------------------------------------------------------------------------------------

Status ResponsePump::check_length(bool ending) const {
  if (!declared_) return ok();
  if (produced_ > *declared_) return Error("response exceeds declared length");
  if (ending && produced_ != *declared_) return Error("response ended before declared length");
  return ok();
}

asio::awaitable<Result<SharedBytes>> ResponsePump::read_region() {
  // What the page cache holds is read here; only a read that would wait goes to the pool.
  if (std::optional<Result<SharedBytes>> hot = read_cached(region_)) co_return std::move(*hot);
  FileRegion& region = *region_;
  BufferPool::Buffer buffer = BufferPool::take();
  const std::span<std::byte> out(buffer.get(), region_chunk(region));
  ReadOutcome outcome;
  if (blocking_) {
    // The wait takes no cancellation, so this frame (the buffer) and the pump (the region's file)
    // outlive the read even when the stream is reset meanwhile.
    const FileHandle* file = region.file.get();
    const std::uint64_t offset = region.offset;
    outcome = co_await run_blocking(*blocking_, [file, offset, out] { return read_at_outcome(*file, offset, out); });
  } else {
    outcome = read_at_outcome(*region.file, region.offset, out);
  }
  co_return region_bytes(region_, std::move(buffer), std::move(outcome));
}

bool ResponsePump::accept(Result<std::optional<BodyFrame>>& frame) {
  using Out = Result<std::optional<BodyFrame>>;
  if (!frame) {
    frame = Out(std::move(frame).error().context("response body failed"));
    return true;
  }
  if (!*frame) {
    ended_ = true;
    if (Status s = check_length(true); !s) frame = Out(std::move(s).error());
    return true;
  }
  BodyFrame& f = **frame;
  if (f.trailers) {
    trailers_ = std::move(f.trailers);
    return false;
  }
  if (f.size() == 0) return false;
  if (f.file && !pass_files_) {
    // A frame may carry its bytes both ways, in memory and as the region of the open file they
    // were read from: only the protocols that send regions themselves take the region.
    if (f.data.empty()) {
      region_ = std::move(f.file);
      return false;
    }
    f.file.reset();
  }
  produced_ += f.size();
  if (Status s = check_length(false); !s) frame = Out(std::move(s).error());
  return true;
}

asio::awaitable<Result<std::optional<BodyFrame>>> ResponsePump::next() {
  for (;;) {
    if (region_) {
      Result<SharedBytes> bytes = co_await read_region();
      if (!bytes) co_return std::move(bytes).error();
      produced_ += bytes->size();
      if (Status s = check_length(false); !s) co_return std::move(s).error();
      co_return std::optional<BodyFrame>(BodyFrame::bytes(std::move(*bytes)));
    }
    if (ended_) co_return std::optional<BodyFrame>();
    Result<std::optional<BodyFrame>> frame = co_await body_.next_frame();
    if (accept(frame)) co_return std::move(frame);
  }
}

std::optional<Result<std::optional<BodyFrame>>> ResponsePump::ready_next() {
  for (;;) {
    // A region is read here as far as the page cache holds it; a read that would wait for the
    // disk is left to next() (the blocking pool).
    if (region_) {
      std::optional<Result<SharedBytes>> bytes = read_cached(region_);
      if (!bytes) return std::nullopt;
      if (!*bytes) return Result<std::optional<BodyFrame>>(std::move(*bytes).error());
      produced_ += (*bytes)->size();
      if (Status s = check_length(false); !s) return Result<std::optional<BodyFrame>>(std::move(s).error());
      return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>(BodyFrame::bytes(std::move(**bytes))));
    }
    if (ended_) return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
    std::optional<Result<std::optional<BodyFrame>>> frame = body_.ready_frame();
    if (!frame) return std::nullopt;
    if (accept(*frame)) return frame;
  }
}

}  // namespace kestro
