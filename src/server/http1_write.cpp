// The HTTP/1.1 codec's writing side: the response head serialised in one pass, the body framed
// (as it is, or chunked with its trailers), and the bytes written: non-blocking sends, sendfile
// for file regions and sends handed to the loop on plain connections, OpenSSL's writes on TLS.
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

#include "platform/socket_io.hpp"
#include "server/http1_codec.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

void append_field(std::string& out, std::string_view name, std::string_view value) {
  append_ascii_lower(out, name);  // field names go out in lower case, as HTTP/2 and HTTP/3 send them
  out += ": ";
  out += value;
  out += "\r\n";
}

// Copies `name` lower-cased to `out` and returns the end of the copy.
char* copy_lower(char* out, std::string_view name) noexcept {
  for (const char c : name) *out++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  return out;
}

char* copy_text(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// `v` with its bytes 'A' to 'Z' made lower case, eight at a time: a byte's high bit in
// (b & 0x7f) + 0x3f says b >= 'A', in (b & 0x7f) + 0x25 that b > 'Z' (no sum carries into the next
// byte); an upper-case letter is an ASCII byte with the first and not the second, and gains 0x20.
std::uint64_t lower_word(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  const std::uint64_t heptets = v & (ones * 0x7f);
  const std::uint64_t upper = (heptets + ones * 0x3f) ^ (heptets + ones * 0x25);
  return v | ((upper & ~v & (ones * 0x80)) >> 2);
}

// Makes the `n` bytes at `at` lower case in place, eight at a time.
void lower_in_place(char* at, std::size_t n) noexcept {
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (at[i] >= 'A' && at[i] <= 'Z') at[i] = static_cast<char>(at[i] | 0x20);
    return;
  }
  std::uint64_t v;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&v, at + i, 8);
    v = lower_word(v);
    std::memcpy(at + i, &v, 8);
  }
  // The last eight bytes, overlapping the word before when the length is no multiple of eight.
  std::memcpy(&v, at + n - 8, 8);
  v = lower_word(v);
  std::memcpy(at + n - 8, &v, 8);
}

// Writes the field line "name: value\r\n" with the name in lower case. The field container keeps a
// field as that very line, line end included, so it is copied in one piece; a clean field's name
// is in lower case already.
char* copy_field(char* out, const HttpHeaders::value_type& field) noexcept {
  const std::size_t size = field.line().size() + 2;
  std::memcpy(out, field.line().data(), size);
  if (!field.clean()) lower_in_place(out, field.name_string().size());
  return out + size;
}

// Writes the status line and the fields of a finalised head into `out`, then the `date` field
// when `date` (finalisation left it to this writer) and the framing fields this connection adds
// (finalisation has removed any the response carried): "transfer-encoding: chunked" when
// `chunked`, and a connection field when `connection` is not empty. Field names go out in lower
// case, as HTTP/2 and HTTP/3 send them. The head's size is summed first and the bytes written into
// it in one pass.
void serialize_head(std::string& out, const HttpResponseHead& head, bool chunked = false,
                    std::string_view connection = {}, bool date = false) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  constexpr std::string_view kDate = "date: ";
  constexpr std::string_view kChunked = "transfer-encoding: chunked\r\n";
  constexpr std::string_view kConnection = "connection: ";
  char code[8];
  const std::string_view status(code, static_cast<std::size_t>(
                                          std::to_chars(code, code + sizeof code, head.result_int()).ptr - code));
  std::string_view reason = head.reason();
  if (reason.empty() || has_line_break(reason)) reason = http::obsolete_reason(head.result());

  std::size_t size = kVersion.size() + status.size() + 1 + reason.size() + 2;
  for (const auto& field : head) size += field.line().size() + 2;
  const std::string_view date_value = date ? http_date_now() : std::string_view();
  if (date) size += kDate.size() + date_value.size() + 2;
  if (chunked) size += kChunked.size();
  if (!connection.empty()) size += kConnection.size() + connection.size() + 2;
  size += 2;

  out.resize(size);
  char* p = out.data();
  p = copy_text(p, kVersion);
  p = copy_text(p, status);
  *p++ = ' ';
  p = copy_text(p, reason);
  p = copy_text(p, "\r\n");
  for (const auto& field : head) p = copy_field(p, field);
  if (date) {
    p = copy_text(p, kDate);
    p = copy_text(p, date_value);
    p = copy_text(p, "\r\n");
  }
  if (chunked) p = copy_text(p, kChunked);
  if (!connection.empty()) {
    p = copy_text(p, kConnection);
    p = copy_lower(p, connection);
    p = copy_text(p, "\r\n");
  }
  p = copy_text(p, "\r\n");
}

}  // namespace

// The head is serialised now and goes out with the first body frame (or alone when no frame is
// to follow). The body never carries more or fewer bytes than the length the head declares: a
// body that disagrees ends the connection with an error. No request: a refusal, framed as for
// HTTP/1.1. The 500 that replaces a head that could not be sent closes the connection.
template <class Stream>
void Http1Writer<Stream>::head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request,
                               bool replaced) {
  Exchange& ex = *ex_;
  const int version = request != nullptr ? request->version : 11;
  ex.keep_alive = !replaced && request != nullptr && ex.keep_alive_after_body();
  ex.invalid_head = replaced;
  ex.chunked = false;
  ex.head_sent = false;
  ex.last_frame = false;
  const ResponseFraming& framing = finalized.framing;
  ex.chunked = framing.sends_body && !framing.declared_length && version >= 11;
  // HTTP/1.0 without a length: the end of the body is the close.
  if (framing.sends_body && !framing.declared_length && !ex.chunked) ex.keep_alive = false;
  std::string_view connection;
  if (!ex.keep_alive) {
    connection = "close";
  } else if (version < 11) {
    connection = "keep-alive";
  }
  serialize_head(ex.head, response.head, ex.chunked, connection, finalized.date_missing);
  if (!finalized.write_body) queue_head();
}

template <class Stream>
void Http1Writer<Stream>::data(BodyFrame&& frame, bool last) {
  Exchange& ex = *ex_;
  queue_head();
  ex.last_frame = last;
  if (ex.chunked) {
    ex.chunk_length = static_cast<std::size_t>(
        std::to_chars(ex.chunk_line, ex.chunk_line + sizeof ex.chunk_line - 2, frame.size(), 16).ptr - ex.chunk_line);
    ex.chunk_line[ex.chunk_length++] = '\r';
    ex.chunk_line[ex.chunk_length++] = '\n';
    queue(asio::buffer(ex.chunk_line, ex.chunk_length));
  }
  if (kPlain && frame.file) {  // never for TLS: file regions are passed to plain connections only
    // Sent by the kernel after the queued buffers, then the chunk's line end.
    ex.region = std::move(frame.file);
    return;
  }
  ex.frame = std::move(frame.data);
  queue(asio::buffer(ex.frame.data(), ex.frame.size()));
  if (ex.chunked) queue(asio::buffer("\r\n", 2));
}

template <class Stream>
void Http1Writer<Stream>::end(std::optional<HttpHeaders>& trailers) {
  Exchange& ex = *ex_;
  queue_head();
  if (!ex.chunked) return;
  ex.tail = "0\r\n";
  if (trailers) {
    std::string name;
    for (const auto& field : *trailers) {
      name = ascii_lower(field.name_string());
      if (trailer_field_allowed(name, field.value())) append_field(ex.tail, name, field.value());
    }
  }
  ex.tail += "\r\n";
  queue(asio::buffer(ex.tail));
}

// Writes what can be written without waiting. On a plain connection the socket never blocks (see
// Http1Connection's constructor).
template <class Stream>
SendProgress Http1Writer<Stream>::send_now(clock::time_point now) {
  Exchange& ex = *ex_;
  for (;;) {
    if constexpr (kPlain) {
      // A keep-alive answer the loop's turn serves is handed to the loop, behind what it was
      // handed before.
      if (may_defer_ && ex.keep_alive && !ex.region && ex.out_first < ex.out_count &&
          !stream_.deadline_passed(now) && defer_out()) {
        stream_.note_progress(now);
        continue;
      }
      // Bytes handed to the loop go before anything sent directly.
      if (!handed_.empty() && (ex.out_first < ex.out_count || ex.region)) {
        const int failed_with = handed_.send_now(stream_.next_layer().socket());
        if (failed_with == EAGAIN) return blocked(Wait::writable);
        if (failed_with != 0) return failed(from_error_code(error_code(failed_with, boost::system::system_category())));
        stream_.note_progress(now);
      }
    }
    if (ex.out_first < ex.out_count) {
      // After the idle limit the stream's write fails as before, with the timed-out error.
      if (stream_.deadline_passed(now)) return blocked(Wait::write);
      const std::span<const asio::const_buffer> queued(ex.out.data() + ex.out_first, ex.out_count - ex.out_first);
      if constexpr (!kPlain) {
        error_code ec;
        std::size_t n = stream_.next_layer().write_now(queued, ec);
        if (ec && ec != asio::error::would_block) return failed(from_error_code(ec));
        if (n > 0) stream_.note_progress(now);
        // The rest is written by the stream, which waits for the socket (and offers the bytes
        // whose records are queued again, first).
        if (!take_sent(n)) return blocked(Wait::write);
        continue;
      } else {
        error_code ec;
        // With a file region to follow, the head waits for the region's first bytes and leaves in
        // the same segment instead of one of its own (sendfile's last call pushes). The last bytes
        // before the connection closes wait for the close, whose FIN then leaves with them instead
        // of in a segment of its own.
        const bool closes_after = !ex.keep_alive && (!ex.response.body_open || (!ex.chunked && ex.last_frame));
        const asio::socket_base::message_flags more = ex.region || closes_after ? MSG_MORE : 0;
        std::size_t n = stream_.next_layer().send(queued, more, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return blocked(Wait::writable);
        if (ec) return failed(from_error_code(ec));
        if (n > 0) stream_.note_progress(now);
        if (!take_sent(n)) return blocked(Wait::writable);
        continue;
      }
    }
    if constexpr (kPlain) {
      if (ex.region) {
        if (const SendProgress sent = send_region(); sent != SendProgress::done) return sent;
        continue;
      }
    }
    return SendProgress::done;
  }
}

template <class Stream>
asio::awaitable<Status> Http1Writer<Stream>::wait_for_room() {
  if (wait_ == Wait::writable) {
    auto [ec, n] = co_await stream_.async_wait_writable(use_nothrow);
    if (ec) co_return from_error_code(ec);
    co_return ok();
  }
  Exchange& ex = *ex_;
  auto [ec, n] = co_await asio::async_write(
      stream_, std::span(ex.out.data() + ex.out_first, ex.out_count - ex.out_first), use_nothrow);
  if (ec) co_return from_error_code(ec);
  ex.out_first = ex.out_count;
  co_return ok();
}

// Drops the first `n` bytes of the queued buffers, which are on the socket now. True when none is
// left.
template <class Stream>
bool Http1Writer<Stream>::take_sent(std::size_t n) noexcept {
  Exchange& ex = *ex_;
  for (; ex.out_first < ex.out_count && n >= ex.out[ex.out_first].size(); ++ex.out_first) {
    n -= ex.out[ex.out_first].size();
  }
  if (ex.out_first == ex.out_count) return true;
  ex.out[ex.out_first] += n;
  return false;
}

// Hands the queued buffers to the loop to send when they fit (plain only); false when they are
// to be sent now.
template <class Stream>
bool Http1Writer<Stream>::defer_out() noexcept {
  if constexpr (kPlain) {
    Exchange& ex = *ex_;
    std::size_t total = 0;
    for (std::size_t i = ex.out_first; i < ex.out_count; ++i) total += ex.out[i].size();
    if (!handed_.fits(total)) return false;
    std::array<iovec, std::tuple_size_v<decltype(ex.out)>> pieces;
    std::size_t count = 0;
    for (std::size_t i = ex.out_first; i < ex.out_count; ++i) {
      pieces[count++] = iovec{const_cast<void*>(ex.out[i].data()), ex.out[i].size()};
    }
    if (!handed_.append(stream_.next_layer().socket(), pieces.data(), count)) return false;
    ex.out_first = ex.out_count;
    return true;
  } else {
    return false;
  }
}

// Sends the file region in hand with sendfile as far as the socket takes it (plain only).
template <class Stream>
SendProgress Http1Writer<Stream>::send_region() {
  if constexpr (kPlain) {
    Exchange& ex = *ex_;
    FileRegion& region = *ex.region;
    const int socket = stream_.next_layer().native_handle();
    // Handed a whole large file at once, the socket would hold most of it unsent and send it from
    // the processing of the peer's acknowledgements, wherever that runs: on loopback, on the
    // client's CPU inside its receive calls, which then cost it about 1.6 times as much (wrk,
    // 1 MiB files). Kept at most kUnsentAhead bytes ahead of what has gone out, the file is sent
    // from this thread as the socket drains.
    if (region.length > kUnsentAhead && !ex.unsent_limited) {
      platform::socket_limit_unsent(socket, kUnsentAhead);
      ex.unsent_limited = true;
    }
    while (region.length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(region.length, 1 << 20));
      Result<std::optional<std::size_t>> sent = send_file(socket, *region.file, region.offset, want);
      if (!sent) return failed(std::move(sent).error().context("cannot send the response file"));
      if (!*sent) return blocked(Wait::writable);
      if (**sent == 0) return failed(Error("response file ended early"));
      stream_.note_progress();
      region.offset += **sent;
      region.length -= **sent;
    }
    ex.region.reset();
    if (ex.chunked) queue(asio::buffer("\r\n", 2));
  }
  return SendProgress::done;
}

template class Http1Writer<PlainStream>;
template class Http1Writer<TlsStream>;

}  // namespace kestro
