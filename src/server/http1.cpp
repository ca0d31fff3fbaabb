#include "server/http1.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <vector>
#include <boost/version.hpp>

#include "common/log.hpp"
#include "http/stream.hpp"
#include "platform/deferred_send.hpp"
#include "platform/readiness_waits.hpp"
#include "platform/receive_ahead.hpp"
#include "platform/socket_io.hpp"
#include "server/waiting_connections.hpp"
#include "server/deadline_sweep.hpp"
#include "server/http1_parser.hpp"
#include "server/http1_plain_head.hpp"
#include "server/http2.hpp"
#include "server/plain_start.hpp"
#include "server/reactor_join.hpp"
#include "server/tls.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using clock = std::chrono::steady_clock;
using RequestParser = Http1RequestParser;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The end of the stream where a new request could begin: the client closed the connection.
bool is_clean_http1_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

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

// The body of one HTTP/1 request, read straight from the connection through the parser.
template <class Stream>
class Http1RequestBody final : public RequestBody {
 public:
  Http1RequestBody(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override {
    if (parser_.is_done() || out.empty()) co_return std::size_t(0);
    if (expects_continue_) {
      expects_continue_ = false;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_nothrow);
      if (ec) co_return from_error_code(ec);
    }
    for (;;) {
      parser_.set_output(out.data(), out.size());
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_nothrow);
      const std::size_t got = out.size() - parser_.output_left();
      parser_.set_output(nullptr, 0);
      if (ec == http::error::body_limit) co_return Error("body exceeds configured limit", ErrorKind::too_large);
      if (ec && ec != http::error::need_buffer) co_return from_error_code(ec);
      read_any_ = true;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  // The parser checks every chunk size against what is left of the limit as the size arrives.
  void limit_length(std::uint64_t max_bytes) noexcept override {
    if (!read_any_) parser_.body_limit(max_bytes);
  }

  std::optional<std::uint64_t> content_length() const noexcept override {
    auto length = parser_.content_length();
    if (length) return *length;
    return std::nullopt;
  }
  bool finished() const noexcept override { return parser_.is_done(); }
  // True when the client was told to go on (or never asked to wait).
  bool continued() const noexcept { return !expects_continue_; }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expects_continue_;
  bool read_any_ = false;  // the parser has taken body bytes: its limit can no longer change
};

// The body of a request whose head says it has none (a plain head: no length, no transfer coding).
class NoRequestBody final : public RequestBody {
 public:
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override { co_return std::size_t(0); }
  std::optional<std::uint64_t> content_length() const noexcept override { return std::nullopt; }
  bool finished() const noexcept override { return true; }
};

// Holds no state: one serves every such request.
NoRequestBody no_request_body;

// Serves the requests of one connection. A request whose head is in the buffer, that carries no
// body and whose handling and response body are ready at once is answered straight from run():
// the step started, the head and the body written with non-blocking writes, no coroutine frame
// of its own. Whatever has to wait (more head bytes, a request body, a handling step that waits,
// a body frame that waits, a socket that is full) is finished by serve_one() from the stage the
// at-once attempt reached, with the same state, so both ways give the same answer.
template <class Stream>
class Http1Connection {
 public:
  Http1Connection(Stream& stream, const ServeContext& context)
      : stream_(stream), context_(context), buffer_(kRequestHeadLimit) {
    if constexpr (kPlain) {
      // An accepted socket is non-blocking from the start and says so (see the listener), so
      // it costs no system call here.
      if (!stream_.next_layer().non_blocking()) {
        error_code ignored;
        stream_.next_layer().non_blocking(true, ignored);
      }
    }
  }

  // Plain connections only: answers may be handed to the loop's batched send (see
  // platform/deferred_send.hpp); they always go out before anything written later.
  void use_deferred_send() noexcept { defers_ = true; }
  // The answers handed to the batched send that are still waiting.
  platform::DeferredSend& deferred() noexcept { return deferred_; }
  // Whether the answer being written may be handed to the batched send instead of sent now: only
  // while the loop turn itself serves requests (a coroutine writes its own).
  void allow_deferring(bool allow) noexcept { may_defer_ = allow; }

  // The read buffer goes to the thread's spare ones, for the next connection.
  ~Http1Connection() {
    buffer_.clear();
    release_buffer();
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // For a connection served from readiness callbacks (plain TCP): the buffer holds unserved
  // bytes; the buffer is given back while nothing is in it; the bytes the socket holds are read
  // now without blocking (false for none yet, `ec` set when the connection ended or failed).
  bool has_buffered() const noexcept { return buffer_.size() > 0; }
  void release_buffer() {
    if (buffer_.size() > 0 || buffer_.capacity() == 0) return;
    // Kept for the thread's next connection that reads, so that a keep-alive request costs no
    // allocation of its read buffer.
    auto& spare = spare_buffers();
    if (spare.size() < kSpareBuffers) {
      spare.push_back(std::move(buffer_));
    } else {
      buffer_.shrink_to_fit();
    }
  }
  // `now` is the time the caller's turn began (one clock read serves the whole turn). `ahead`:
  // what the loop received for the socket before this turn, taken instead of reading.
  bool read_now(error_code& ec, clock::time_point now, platform::ReceiveAhead* ahead = nullptr)
    requires std::is_same_v<Stream, PlainStream>
  {
    take_buffer();
    if (ahead != nullptr && ahead->holds()) return take_received(*ahead, ec, now);
    const std::size_t n = stream_.next_layer().read_some(buffer_.prepare(kReadSize), ec);
    read_filled_ = false;
    // A read that took bytes compares nothing.
    if (ec && (ec == asio::error::would_block || ec == asio::error::try_again)) {
      ec = {};
      return false;
    }
    if (ec) return false;
    stream_.note_progress(now);
    buffer_.commit(n);
    read_filled_ = n == kReadSize;
    return true;
  }
  // TLS: the plaintext of the records that have arrived, read without waiting; the same outcomes
  // as the plain read_now(), and `ec` would_block when OpenSSL has to write before it can read
  // on (the socket is full): only a coroutine's read can wait for that.
  bool read_now(error_code& ec, clock::time_point now)
    requires std::is_same_v<Stream, TlsStream>
  {
    take_buffer();
    TlsSocket& tls = stream_.next_layer();
    const std::size_t n = tls.read_now(buffer_.prepare(kReadSize).data(), kReadSize, ec);
    // A read that found nothing more leaves the socket drained, even with part of a record in
    // OpenSSL's hands: only more bytes from the peer can complete it.
    read_filled_ = false;
    if (ec == asio::error::would_block) {
      if (!tls.wants_write()) ec = {};
      return false;
    }
    if (ec) return false;
    stream_.note_progress(now);
    buffer_.commit(n);
    // OpenSSL holds more, or its last receive took all it asked for: read again before waiting.
    read_filled_ = !tls.read_drained();
    return true;
  }
  // Reads (TLS) what arrives once OpenSSL has written what it had to first. True when bytes came;
  // false when the client ended the connection.
  asio::awaitable<Result<bool>> read_waiting() {
    take_buffer();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), use_nothrow);
    if (ec) {
      if (is_clean_http1_end(ec)) co_return false;
      co_return from_error_code(ec);
    }
    buffer_.commit(n);
    co_return true;
  }
  // True when the last read_now() took as much as it asked for: the socket may hold more (TLS:
  // or OpenSSL does).
  bool read_filled() const noexcept { return read_filled_; }
  // read_now() from what was received ahead: the same outcome as the read it stands for.
  bool take_received(platform::ReceiveAhead& ahead, error_code& ec, clock::time_point now)
    requires std::is_same_v<Stream, PlainStream>
  {
    static_assert(platform::ReceiveAhead::kSize == kReadSize);
    // Reported readable again after the receive: it may hold more, as after a full read.
    const bool more = ahead.more_reported();
    const long n = ahead.take(buffer_.prepare(kReadSize).data());
    read_filled_ = false;
    if (n == -EAGAIN || n == -EWOULDBLOCK) return false;
    if (n == 0) {
      ec = asio::error::eof;
      return false;
    }
    if (n < 0) {
      ec = error_code(static_cast<int>(-n), boost::system::system_category());
      return false;
    }
    stream_.note_progress(now);
    buffer_.commit(static_cast<std::size_t>(n));
    read_filled_ = more || static_cast<std::size_t>(n) == kReadSize;
    return true;
  }
  // Whether the client may still be sending when the connection ends here: bytes beyond what was
  // answered, a request cut off mid-way (its body unread, its answer failed), a refused request
  // head, a close the client did not ask for, or HTTP/2 (a GOAWAY may have cut off what it was
  // sending). A client that asked for the close and was answered in full sends nothing more.
  bool input_may_follow() const noexcept {
    return input_may_follow_ || buffer_.size() > 0 || (ex_ && ex_->stage != Stage::none);
  }
  // Whether the first bytes are the HTTP/2 preface: nullopt while they are only its beginning.
  std::optional<bool> starts_http2() const noexcept {
    const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) return false;
    if (n == kHttp2Preface.size()) return true;
    return std::nullopt;
  }

  // Serves the connection from its first byte to its end.
  asio::awaitable<Status> run() {
    stream_.set_head_deadline(clock::now() + context_.limits.header);
    // Version detection: the HTTP/2 client preface, or anything else as HTTP/1.1.
    Result<bool> is_http2 = co_await sniff_preface();
    if (!is_http2) {
      if (stream_.head_deadline_passed()) co_return head_timed_out();
      if (is_clean_end_error_) co_return ok();
      co_return std::move(is_http2).error();
    }
    if (*is_http2) {
      stream_.clear_head_deadline();
      input_may_follow_ = true;
      const auto* received = static_cast<const std::byte*>(buffer_.data().data());
      co_return co_await serve_http2(stream_, context_, std::span(received, buffer_.size()));
    }

    for (bool first = true;; first = false) {
      if (!first) {
        if (buffer_.size() == 0) {
          // An idle connection holds no read buffer: it is given back before the wait for the
          // next request and taken again once bytes have arrived (TLS: unless OpenSSL already
          // holds some).
          bool socket_wait = true;
          if constexpr (!kPlain) socket_wait = !stream_.next_layer().has_pending();
          if (socket_wait) {
            release_buffer();
            auto [waited, ignored] = co_await stream_.async_wait_readable(use_nothrow);
            if (waited) co_return from_error_code(waited);
            take_buffer();
          }
          error_code ec = asio::error::would_block;
          std::size_t n = 0;
          if constexpr (kPlain) {
            // The socket is readable: its bytes are taken now, without another trip through the
            // event loop (the socket never blocks: see the constructor).
            n = stream_.next_layer().read_some(buffer_.prepare(4096), ec);
            if (!ec) stream_.note_progress();
          }
          if (ec == asio::error::would_block) {
            std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
          }
          if (ec) {
            if (is_clean_http1_end(ec)) co_return ok();
            co_return from_error_code(ec);
          }
          buffer_.commit(n);
        }
        stream_.set_head_deadline(clock::now() + context_.limits.header);
      }
      std::optional<Result<bool>> served = serve_at_once(clock::now());
      if (!served) served.emplace(co_await serve_one());
      if (!*served) co_return std::move(*served).error();
      if (!**served) co_return ok();
    }
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;

  // How far the request in hand has come; serve_one() goes on from there.
  enum class Stage {
    none,       // no request head parsed
    head_read,  // the head is parsed, the request not yet handed over
    handling,   // the handling step stopped at a wait
    writing,    // the response is being written
  };

  // What writing the response needs next.
  enum class Need {
    done,      // all written
    failed,    // ex_->error says why
    writable,  // a socket with room (plain: the rest is written without blocking once there is)
    write,     // the queued buffers written by the stream (TLS, or the idle deadline has passed)
    frame,     // a body frame that is not there at once
  };

  // Reads until the buffer holds the whole preface or something else. True for HTTP/2.
  asio::awaitable<Result<bool>> sniff_preface() {
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t n = std::min(have.size(), kHttp2Preface.size());
      if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
      if (n == kHttp2Preface.size()) co_return true;
      auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
      if (ec) {
        if (is_clean_http1_end(ec) && buffer_.size() == 0) is_clean_end_error_ = true;
        co_return from_error_code(ec);
      }
      buffer_.commit(got);
    }
  }

  static Error head_timed_out() { return Error("request head timed out", ErrorKind::timed_out); }

  // A new parser that fills the exchange's request record.
  void start_parser() {
    HttpRequest& request = ex_->request ? *ex_->request : ex_->request.emplace();
    request.fields.clear();
    ex_->parser.emplace(request, ex_->target);
    ex_->parser->header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
    ex_->parser->body_limit(boost::none);
  }

 public:
  // Answers the request at the front of the buffer without waiting, when it can be; nullopt
  // when serve_one() has to go on with it. The same result as serve_one() otherwise. `now` is a
  // clock reading taken moments before (the deadlines are seconds long; one reading serves a
  // turn).
  std::optional<Result<bool>> serve_at_once(clock::time_point now) {
    if (buffer_.size() == 0 || stream_.head_deadline_passed(now)) return std::nullopt;
    if (!ex_) ex_ = take_exchange();
    HttpRequest& request = ex_->request ? *ex_->request : ex_->request.emplace();
    request.fields.clear();
    const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::string_view target;
    if (const std::size_t used = parse_plain_request_head(have, request, target)) {
      // A head of the plain form, read without the general parser: no body follows it. Its target
      // is read where it lies in the buffer (nothing is read into the buffer before that).
      buffer_.consume(used);
      stream_.clear_head_deadline();
      ex_->stage = Stage::head_read;
      if (prepare_request(target)) {
        // Refused by serve_one(), which reads the target again from the exchange.
        ex_->target.assign(target);
        return std::nullopt;
      }
    } else {
      start_parser();
      error_code ec;
      const std::size_t used_by_parser = ex_->parser->put(buffer_.data(), ec);
      if (ec) {
        // An incomplete head is read on by serve_one(), which also refuses a bad one.
        ex_->parser.reset();
        return std::nullopt;
      }
      buffer_.consume(used_by_parser);
      stream_.clear_head_deadline();
      ex_->stage = Stage::head_read;
      // A body is read (or dropped) by a coroutine; a refusal is sent by serve_one().
      if (!ex_->parser->is_done() || prepare_request(ex_->target)) return std::nullopt;
    }

    std::optional<HttpResponse> response = handle_at_once(context_.handler, *ex_->request, ex_->step);
    if (!response) {
      ex_->stage = Stage::handling;
      return std::nullopt;
    }
    begin_response(std::move(*response), &*ex_->request, ex_->request_keep_alive);
    switch (advance(now)) {
      case Need::done:
        return end_exchange();
      case Need::failed:
        return Result<bool>(take_error());
      default:
        return std::nullopt;
    }
  }

  // Serves one request, going on from where serve_at_once() stopped. True when the connection
  // stays open for another.
  asio::awaitable<Result<bool>> serve_one() {
    if (!ex_) ex_ = take_exchange();
    if (ex_->stage == Stage::none) {
      start_parser();
      auto [ec, ignored] = co_await http::async_read_header(stream_, buffer_, *ex_->parser, use_nothrow);
      const bool timed_out = stream_.head_deadline_passed();
      stream_.clear_head_deadline();
      if (timed_out) co_return head_timed_out();
      if (ec) {
        if (ec == http::error::end_of_stream) co_return false;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          co_await send_refusal(HeadRefusal::head_too_large);
        } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                   ec != http::error::partial_message) {
          co_await send_refusal(HeadRefusal::bad_head);
        }
        co_return from_error_code(ec);
      }
      ex_->stage = Stage::head_read;
    }

    if (ex_->stage == Stage::head_read) {
      if (std::optional<std::string_view> refused = prepare_request(ex_->target)) {
        co_await send_refusal(HeadRefusal::bad_head);
        co_return Error(std::string(*refused));
      }
      HttpResponse response = co_await context_.handler.handle_request(*ex_->request);
      begin_response(std::move(response), &*ex_->request, keep_alive_after_body());
    } else if (ex_->stage == Stage::handling) {
      HttpResponse response = co_await Step<HttpResponse>::finish(std::move(*ex_->step));
      ex_->step.reset();
      begin_response(std::move(response), &*ex_->request, keep_alive_after_body());
    }

    Status written = co_await finish_write();
    if (!written) co_return std::move(written).error();
    if (!ex_->invalid_head && ex_->keep_alive && !request_read()) ex_->keep_alive = co_await drain_unread_body(*ex_->body);
    co_return end_exchange();
  }

 private:
  // Whether the whole request has been read: a plain head (no parser: see serve_at_once) has no
  // body.
  bool request_read() const { return !ex_->parser || ex_->parser->is_done(); }

  // Fills the request record from the parsed head and its `target`; the reason for a 400 refusal
  // when it cannot be.
  std::optional<std::string_view> prepare_request(std::string_view target) {
    // The parser has filled the record's method, version and fields (the record of the exchange's
    // previous request, filled again: its strings keep their room).
    HttpRequest& request = *ex_->request;
    // A plain head holds no transfer-encoding, expect or connection field.
    const bool plain = !ex_->parser;
    const bool length_unknown = !plain &&
                                request.fields.find(http::field::transfer_encoding) != request.fields.end() &&
                                !ex_->parser->chunked();
    if (auto refused = finish_http1_request(request, target, context_.connection, length_unknown)) return refused;
    if (plain) {
      ex_->request_keep_alive = request.version >= 11;
      request.body = &no_request_body;
      return std::nullopt;
    }
    ex_->request_keep_alive = ex_->parser->keep_alive();
    request.body = &ex_->body.emplace(stream_, buffer_, *ex_->parser, expects_continue(request));
    return std::nullopt;
  }

  // Whether the connection can stay open once the request has been answered, as far as its body
  // goes. A client still waiting for 100-continue never sends the body nobody read, and a body of
  // unknown or large length is not waited for: the connection ends after the response. A small
  // known rest is taken in and dropped after it, so the connection goes on.
  bool keep_alive_after_body() const {
    if (request_read()) return ex_->request_keep_alive;
    const std::optional<std::uint64_t> length = ex_->body->content_length();
    if (!ex_->body->continued() || !length || *length > kUnreadBodyDrainLimit) return false;
    return ex_->request_keep_alive;
  }

  // The request has been answered: its state is let go. True when the connection stays open.
  Result<bool> end_exchange() {
    const bool invalid = ex_->invalid_head;
    const bool keep_alive = ex_->keep_alive;
    if ((ex_->parser && !ex_->parser->is_done()) || (ex_->request_keep_alive && !keep_alive)) input_may_follow_ = true;
    release_exchange();
    if (invalid) return Error("response head cannot be sent");
    return keep_alive;
  }

  void release_exchange() noexcept {
    ex_->clear();
    auto& spare = spare_exchanges();
    if (spare.size() < kSpareExchanges) spare.push_back(std::move(ex_));
    ex_.reset();
  }

  Error take_error() {
    Error error = std::move(*ex_->error);
    ex_->error.reset();
    return error;
  }

  asio::awaitable<void> send_refusal(HeadRefusal refusal) {
    input_may_follow_ = true;
    const RefusalAnswer answer = refusal_answer(refusal);
    begin_response(constant_text_response(answer.status, answer.text), nullptr, false);
    (void)co_await finish_write();
  }

  void queue(asio::const_buffer buffer) noexcept {
    if (ex_->out_first == ex_->out_count) ex_->out_first = ex_->out_count = 0;
    ex_->out[ex_->out_count++] = buffer;
  }

  // Finalises the head and queues it; the body follows frame by frame from advance(), each frame
  // asked for only once the previous one is written. The body never carries more or fewer bytes
  // than the length the head declares: a body that disagrees ends the connection with an error.
  // No request: a refusal, framed as for HTTP/1.1.
  void begin_response(HttpResponse&& response, const HttpRequest* request, bool keep_alive) {
    const int version = request != nullptr ? request->version : 11;
    ex_->stage = Stage::writing;
    ex_->keep_alive = keep_alive;
    ex_->invalid_head = false;
    ex_->chunked = false;
    ex_->body_open = false;
    ex_->head_sent = false;
    FinalizedHead finalized =
        start_response(response, request, ex_->response_body, ex_->pump, kPlain, context_.blocking, /*date_by_writer=*/true);
    // The body (and what it holds until the answer is sent) stays with the exchange, even one that
    // sends nothing; the head is let go once it has been written out below.
    if (!ex_->response_body) ex_->response_body = std::move(response.body);
    if (!finalized.valid) {
      ex_->keep_alive = false;
      ex_->invalid_head = true;
      HttpResponse failure = internal_error_response();
      failure.head.set(http::field::connection, "close");
      serialize_head(ex_->head, failure.head);
      queue(asio::buffer(ex_->head));
      queue(asio::buffer("Internal Server Error\n", 22));
      return;
    }
    const ResponseFraming& framing = finalized.framing;
    const HttpResponseHead& head = response.head;
    ex_->chunked = framing.sends_body && !framing.declared_length && version >= 11;
    // HTTP/1.0 without a length: the end of the body is the close.
    if (framing.sends_body && !framing.declared_length && !ex_->chunked) ex_->keep_alive = false;
    std::string_view connection;
    if (!ex_->keep_alive) {
      connection = "close";
    } else if (version < 11) {
      connection = "keep-alive";
    }
    serialize_head(ex_->head, head, ex_->chunked, connection, finalized.date_missing);
    if (!finalized.write_body) {
      queue(asio::buffer(ex_->head));
      return;
    }
    ex_->body_open = true;
  }

  // Queues a body frame (or the end of the body) from the pump. False on an error (ex_->error).
  bool take_frame(Result<std::optional<BodyFrame>>&& frame) {
    if (!frame) {
      ex_->error.emplace(std::move(frame).error());
      return false;
    }
    if (!ex_->head_sent) queue(asio::buffer(ex_->head));
    ex_->head_sent = true;
    if (!*frame) {
      ex_->body_open = false;
      if (ex_->chunked) {
        ex_->tail = "0\r\n";
        if (const auto& trailers = ex_->pump->trailers()) {
          std::string name;
          for (const auto& field : *trailers) {
            name = ascii_lower(field.name_string());
            if (trailer_field_allowed(name, field.value())) append_field(ex_->tail, name, field.value());
          }
        }
        ex_->tail += "\r\n";
        queue(asio::buffer(ex_->tail));
      }
      return true;
    }
    BodyFrame& f = **frame;
    if (ex_->chunked) {
      ex_->chunk_length = static_cast<std::size_t>(
          std::to_chars(ex_->chunk_line, ex_->chunk_line + sizeof ex_->chunk_line - 2, f.size(), 16).ptr - ex_->chunk_line);
      ex_->chunk_line[ex_->chunk_length++] = '\r';
      ex_->chunk_line[ex_->chunk_length++] = '\n';
      queue(asio::buffer(ex_->chunk_line, ex_->chunk_length));
    }
    if (kPlain && f.file) {  // never for TLS: the pump passes regions to plain connections only
      // Sent by the kernel after the queued buffers, then the chunk's line end.
      ex_->region = std::move(f.file);
      return true;
    }
    ex_->frame = std::move(f.data);
    queue(asio::buffer(ex_->frame.data(), ex_->frame.size()));
    if (ex_->chunked) queue(asio::buffer("\r\n", 2));
    return true;
  }

  // Writes what can be written without waiting and takes the body frames that are there at once.
  // On a plain connection the socket never blocks (see the constructor). `now`: see
  // serve_at_once().
  Need advance(clock::time_point now) {
    for (;;) {
      if constexpr (kPlain) {
        // Bytes handed to the batched send go before anything sent directly.
        if (!deferred_.empty() && (ex_->out_first < ex_->out_count || ex_->region)) {
          const int failed = deferred_.send_now();
          if (failed == EAGAIN) return Need::writable;
          if (failed != 0) {
            ex_->error.emplace(from_error_code(error_code(failed, boost::system::system_category())));
            return Need::failed;
          }
          stream_.note_progress(now);
        }
      }
      if (ex_->out_first < ex_->out_count) {
        if constexpr (!kPlain) {
          // After the idle limit the stream's write fails as before, with the timed-out error.
          if (stream_.deadline_passed(now)) return Need::write;
          error_code ec;
          std::size_t n = stream_.next_layer().write_now(
              std::span(ex_->out.data() + ex_->out_first, ex_->out_count - ex_->out_first), ec);
          if (ec && ec != asio::error::would_block) {
            ex_->error.emplace(from_error_code(ec));
            return Need::failed;
          }
          if (n > 0) stream_.note_progress(now);
          // The rest is written by the stream, which waits for the socket (and offers the bytes
          // whose records are queued again, first).
          if (!take_sent(n)) return Need::write;
          continue;
        } else {
          // After the idle limit the stream's write fails as before, with the timed-out error.
          if (stream_.deadline_passed(now)) return Need::write;
          if (may_defer_ && ex_->keep_alive && !ex_->region && defer_out()) {
            stream_.note_progress(now);
            continue;
          }
          error_code ec;
          // With a file region to follow, the head waits for the region's first bytes and leaves
          // in the same segment instead of one of its own (sendfile's last call pushes). The last
          // bytes before the connection closes wait for the close, whose FIN then leaves with them
          // instead of in a segment of its own.
          const bool closes_after =
              !ex_->keep_alive && (!ex_->body_open || (!ex_->chunked && ex_->pump && ex_->pump->at_end()));
          const asio::socket_base::message_flags more = ex_->region || closes_after ? MSG_MORE : 0;
          std::size_t n = stream_.next_layer().send(std::span(ex_->out.data() + ex_->out_first, ex_->out_count - ex_->out_first), more, ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) return Need::writable;
          if (ec) {
            ex_->error.emplace(from_error_code(ec));
            return Need::failed;
          }
          if (n > 0) stream_.note_progress(now);
          if (!take_sent(n)) return Need::writable;
          continue;
        }
      }
      if constexpr (kPlain) {
        if (ex_->region) {
          if (Need need = send_region(); need != Need::done) return need;
          continue;
        }
      }
      if (!ex_->body_open) return Need::done;
      std::optional<Result<std::optional<BodyFrame>>> frame = ex_->pump->ready_next();
      if (!frame) return Need::frame;
      if (!take_frame(std::move(*frame))) return Need::failed;
    }
  }

  // Drops the first `n` bytes of the queued buffers, which are on the socket now. True when none
  // is left.
  bool take_sent(std::size_t n) noexcept {
    for (; ex_->out_first < ex_->out_count && n >= ex_->out[ex_->out_first].size(); ++ex_->out_first) {
      n -= ex_->out[ex_->out_first].size();
    }
    if (ex_->out_first == ex_->out_count) return true;
    ex_->out[ex_->out_first] += n;
    return false;
  }

  // Hands the queued buffers to the batched send when they fit (plain only); false when they are
  // to be sent now.
  bool defer_out() noexcept {
    if (!defers_) return false;
    std::size_t total = 0;
    for (std::size_t i = ex_->out_first; i < ex_->out_count; ++i) total += ex_->out[i].size();
    if (!deferred_.fits(total)) return false;
    std::array<iovec, std::tuple_size_v<decltype(ex_->out)>> pieces;
    std::size_t count = 0;
    for (std::size_t i = ex_->out_first; i < ex_->out_count; ++i) {
      pieces[count++] = iovec{const_cast<void*>(ex_->out[i].data()), ex_->out[i].size()};
    }
    if (!deferred_.append(stream_.next_layer().native_handle(), pieces.data(), count)) return false;
    ex_->out_first = ex_->out_count;
    return true;
  }

  // Sends the file region in hand with sendfile as far as the socket takes it (plain only).
  Need send_region()
    requires std::is_same_v<Stream, PlainStream>
  {
    FileRegion& region = *ex_->region;
    const int socket = stream_.next_layer().native_handle();
    // Handed a whole large file at once, the socket would hold most of it unsent and send it
    // from the processing of the peer's acknowledgements, wherever that runs: on loopback, on
    // the client's CPU inside its receive calls, which then cost it about 1.6 times as much (wrk,
    // 1 MiB files). Kept at most kUnsentAhead bytes ahead of what has gone out, the file is sent
    // from this thread as the socket drains.
    if (region.length > kUnsentAhead && !ex_->unsent_limited) {
      platform::socket_limit_unsent(socket, kUnsentAhead);
      ex_->unsent_limited = true;
    }
    while (region.length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(region.length, 1 << 20));
      Result<std::optional<std::size_t>> sent = send_file(socket, *region.file, region.offset, want);
      if (!sent) {
        ex_->error.emplace(std::move(sent).error().context("cannot send the response file"));
        return Need::failed;
      }
      if (!*sent) return Need::writable;
      if (**sent == 0) {
        ex_->error.emplace("response file ended early");
        return Need::failed;
      }
      stream_.note_progress();
      region.offset += **sent;
      region.length -= **sent;
    }
    ex_->region.reset();
    if (ex_->chunked) queue(asio::buffer("\r\n", 2));
    return Need::done;
  }

  // How far a large file region may run ahead of what the socket has sent (see send_region).
  static constexpr std::size_t kUnsentAhead = 64 * 1024;

  // Writes the rest of the response, waiting where advance() has to.
  asio::awaitable<Status> finish_write() {
    for (;;) {
      switch (advance(clock::now())) {
        case Need::done:
          co_return ok();
        case Need::failed:
          co_return take_error();
        case Need::writable: {
          auto [ec, n] = co_await stream_.async_wait_writable(use_nothrow);
          if (ec) co_return from_error_code(ec);
          break;
        }
        case Need::write: {
          auto [ec, n] = co_await asio::async_write(
              stream_, std::span(ex_->out.data() + ex_->out_first, ex_->out_count - ex_->out_first), use_nothrow);
          if (ec) co_return from_error_code(ec);
          ex_->out_first = ex_->out_count;
          break;
        }
        case Need::frame:
          if (!take_frame(co_await ex_->pump->next())) co_return take_error();
          break;
      }
    }
  }

  Stream& stream_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;
  platform::DeferredSend deferred_;  // see deferred()
  bool defers_ = false;  // see use_deferred_send()
  bool may_defer_ = false;
  bool is_clean_end_error_ = false;
  bool input_may_follow_ = false;  // see input_may_follow()
  bool read_filled_ = false;       // see read_filled()
  static constexpr std::size_t kReadSize = 4096;

  // The state of the request in hand and of its response. Idle connections hold none: it is
  // taken from a per-thread store of spare ones when a request begins and given back (its
  // strings keeping their room) when it has been answered.
  struct Exchange {
    // The request, in the order it is let go of (last first).
    Stage stage = Stage::none;
    std::optional<HttpRequest> request;
    std::string target;  // the request target the parser read
    std::optional<RequestParser> parser;
    std::optional<Http1RequestBody<Stream>> body;
    std::optional<Step<HttpResponse>> step;
    std::unique_ptr<ResponseBody> response_body;
    std::optional<ResponsePump> pump;
    bool request_keep_alive = false;

    // The response being written: the buffers still to go (out[out_first, out_count)), then the
    // file region, then the next frame from the pump while the body is open.
    std::string head;
    std::string tail;
    std::array<asio::const_buffer, 4> out;
    std::size_t out_first = 0;
    std::size_t out_count = 0;
    SharedBytes frame;
    std::optional<FileRegion> region;
    char chunk_line[24];
    std::size_t chunk_length = 0;
    std::optional<Error> error;
    bool keep_alive = false;
    bool chunked = false;
    bool head_sent = false;
    bool body_open = false;
    bool invalid_head = false;
    bool unsent_limited = false;  // the socket holds a large region's bytes back (send_region)

    void clear() noexcept {
      pump.reset();
      response_body.reset();
      step.reset();
      body.reset();
      if (request) {
        // What the request referred to is let go of; its strings stay for the next.
        request->connection.server_name.reset();
        request->fields.clear();
        request->body = nullptr;
      }
      parser.reset();
      frame = {};
      region.reset();
      error.reset();
      out_first = out_count = 0;
      unsent_limited = false;
      request_keep_alive = false;
      stage = Stage::none;
    }
  };

  // The read buffers that idle connections of this thread gave back (all of them empty, with room
  // and the request-head limit).
  static std::vector<boost::beast::flat_buffer>& spare_buffers() {
    static thread_local std::vector<boost::beast::flat_buffer> spare;
    return spare;
  }
  static constexpr std::size_t kSpareBuffers = 64;
  // Gives an idle connection's buffer room again, from the spare ones when there are.
  void take_buffer() {
    if (buffer_.capacity() > 0) return;
    auto& spare = spare_buffers();
    if (spare.empty()) return;
    buffer_ = std::move(spare.back());
    spare.pop_back();
  }

  static std::vector<std::unique_ptr<Exchange>>& spare_exchanges() {
    static thread_local std::vector<std::unique_ptr<Exchange>> spare;
    return spare;
  }
  static std::unique_ptr<Exchange> take_exchange() {
    auto& spare = spare_exchanges();
    if (spare.empty()) return std::make_unique<Exchange>();
    std::unique_ptr<Exchange> exchange = std::move(spare.back());
    spare.pop_back();
    return exchange;
  }
  // A thread keeps at most this many spare exchanges.
  static constexpr std::size_t kSpareExchanges = 64;

  std::unique_ptr<Exchange> ex_;
};

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KESTRO_READINESS_WAIT 1
// A wait for readability on a socket that the loop's epoll reactor registered edge-triggered once,
// for the socket's whole life. Asio's own wait (async_wait) re-registers the socket with epoll_ctl
// on every call, so that a socket that is already readable reports again; a connection that
// waits after each request would pay one system call per request for it. This wait goes into the
// reactor's read queue as a read would, without epoll_ctl, and the reactor completes it on the
// next edge. That is sound only when the socket holds nothing unread, which the caller says
// (`drained`: its last read took less than it asked for, or nothing); otherwise the wait
// completes at once, and the caller reads. It never tells the reactor that the socket is empty,
// so Asio's own reads still try the socket first. It leans on Asio's reactor internals, so it is
// built for the one Boost version it was checked against; other versions use async_wait.
// `Owner` is the connection: it derives from its wait (so that the wait needs no pointer to it)
// and the wait's completion calls its `on_ready(ec)`.
template <class Owner>
class ReadinessWait : public asio::detail::reactor_op {
 public:
  ReadinessWait() : reactor_op(error_code(), &ReadinessWait::perform, &ReadinessWait::complete) {}

 private:
  // Reaches the reactor state of an Asio socket (a protected member of its base).
  struct SocketInternals : asio::ip::tcp::socket {
    static auto& of(asio::ip::tcp::socket& socket) {
      constexpr auto member = &SocketInternals::impl_;
      return (socket.*member).get_implementation();
    }
  };

 public:
  // The reactor of the socket's loop, looked up once per wait object (a loop's address says
  // nothing: a loop made after another one ended may take its place in memory).
  asio::detail::reactor& reactor_for(asio::ip::tcp::socket& socket) {
    if (!reactor_) {
      reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
    }
    return *reactor_;
  }

  // Puts the wait into the reactor's queue for `socket`, which must be the only wait or read of
  // that socket in the queue; completes at once unless `drained` (not while bytes received
  // ahead are held). With `receive_ahead`, a drained socket is received for by the loop when its
  // readiness wait reports it (see platform/receive_ahead.hpp): the completion's reader takes that
  // with received(). (A TLS socket's bytes are OpenSSL's to receive: it waits without.)
  void start(asio::ip::tcp::socket& socket, bool drained, bool receive_ahead) {
    ec_ = {};
    starting_ = true;
    drained_ = drained && !ahead_.holds();
    auto& impl = SocketInternals::of(socket);
    if (drained_ && receive_ahead) ahead_.expect(impl.reactor_data_, impl.socket_);
    reactor_for(socket).start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, true, true);
    starting_ = false;
  }

  // What the loop received for the socket since the wait began, if anything.
  platform::ReceiveAhead* received() noexcept { return ahead_.holds() ? &ahead_ : nullptr; }

 private:
  // Run by the reactor on an edge (the wait is over), and from start() as a first try (over
  // unless the socket is drained).
  static status perform(reactor_op* base) {
    auto* self = static_cast<ReadinessWait*>(base);
    return self->starting_ && self->drained_ ? not_done : done;
  }

  // `owner` is null when the loop is destroyed with the wait queued: nothing is called then.
  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    if (!owner) return;
    auto* self = static_cast<ReadinessWait*>(base);
    // Whatever ended the wait, nothing more is received ahead for it; what was is kept.
    self->ahead_.done();
    static_cast<Owner*>(self)->on_ready(self->ec_);
  }

  asio::detail::reactor* reactor_ = nullptr;
  bool starting_ = false;
  bool drained_ = false;
  // Left before the socket closes: the wait is destroyed before the connection's socket.
  platform::ReceiveAhead ahead_;
};
#endif

#if defined(KESTRO_READINESS_WAIT) != defined(KESTRO_DEFERRED_JOIN)
// A connection that waits for the first edge of its socket needs the socket to join the reactor on
// the connection's own thread right before that wait.
#error "the readiness wait and the deferred reactor join are built for the same reactors"
#endif

// How often a new connection's first read found its request, on this thread. Read at once, a
// request that is there is answered without a readiness wait, an epoll_ctl or the reactor's record
// of the socket; one that is not costs a read that finds nothing, before the wait the connection
// makes anyway. On loopback the request is there when the loop accepts from sleep (one connection
// at a time), and mostly not when the loop is busy and accepts each connection as it completes
// (the client has not written yet). So a connection reads at once while at least half of the
// recent first reads found their request, and otherwise waits first, with every kTryEvery-th one
// still reading at once to follow a change.
struct FirstRequestOdds {
  static constexpr std::uint16_t kScale = 256;
  static constexpr std::uint16_t kEven = kScale / 2;
  static constexpr std::uint8_t kTryEvery = 16;
  // The share of recent first reads that found their request, in 1/kScale, a moving average over
  // about the last 16 of them.
  std::uint16_t there = kScale;
  // Connections that waited first since the last one that read at once.
  std::uint8_t since_try = 0;
  void note(bool found) noexcept {
    there = static_cast<std::uint16_t>(there - there / 16 + (found ? kScale / 16 : 0));
  }
};
thread_local FirstRequestOdds first_request_odds;

// The server name the client asked for and the protocol the handshake agreed on.
void record_tls_facts(SSL* ssl, Connection& connection) {
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); name && *name) {
    connection.server_name = std::make_shared<const std::string>(ascii_lower(name));
  }
  const unsigned char* alpn = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &length);
  const std::string_view agreed(reinterpret_cast<const char*>(alpn), alpn ? length : 0);
  // Only protocols we offer can be agreed; the fact is kept as our own constant text.
  if (agreed == "h2") {
    connection.alpn = "h2";
  } else if (agreed == "http/1.1") {
    connection.alpn = "http/1.1";
  }
}

// What a TLS connection holds beside what every connection does.
struct TlsExtra {
  DeadlineSweep* sweep = nullptr;  // for the deadlines set once the handshake is done
  std::shared_ptr<const TlsServerConfig> config;  // the configuration its handshake began with
  bool handshaken = false;
};
struct NoExtra {};

// A connection (plain TCP or TLS) served from readiness callbacks on its loop. While it waits for
// a request it holds no coroutine frame and no read buffer: a wait for readability on the socket,
// whose completion reads what arrived and answers every request that is ready at once. A request
// that has to wait (and an HTTP/2 connection, once its preface shows or ALPN agreed on it) is
// served by a coroutine, after which the connection goes back to waiting the same way. A TLS
// connection first runs its handshake in a coroutine, which ends with the handshake. The
// connection owns itself: it deletes itself when it ends, and ends its entry in the listener's
// task set then.
template <class Stream>
class ServedConnection
#ifdef KESTRO_READINESS_WAIT
    : private ReadinessWait<ServedConnection<Stream>>
#endif
{
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  ServedConnection(ConnectionTaskInput in, DeadlineSweep& sweep, TaskSet::Member member)
    requires(!kTls)
      : limits_(in.limits),
        permit_(std::move(in.permit)),
        slot_(std::move(in.slot)),
        connection_(std::move(in.connection)),
        stream_(std::move(in.socket), limits_.idle, sweep),
        context_{*in.handler, connection_, limits_, in.shutdown, in.blocking, &waiting_},
        engine_(stream_, context_),
        lifetime_(sweep, clock::now() + limits_.lifetime, Stop{this}),
        member_(std::move(member)) {
    if (platform::DeferredSend::available()) engine_.use_deferred_send();
  }
  // Its SSL object is made here; the lifetime limit counts from the end of the handshake.
  ServedConnection(ConnectionTaskInput in, DeadlineSweep& sweep, TaskSet::Member member)
    requires kTls
      : limits_(in.limits),
        permit_(std::move(in.permit)),
        slot_(std::move(in.slot)),
        connection_(std::move(in.connection)),
        stream_(TlsSocket(std::move(in.socket), in.tls->native_handle()), limits_.idle, sweep),
        context_{*in.handler, connection_, limits_, in.shutdown, in.blocking, &waiting_},
        engine_(stream_, context_),
        member_(std::move(member)),
        extra_{&sweep, std::move(in.tls)} {}
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  void start() {
    member_.on_abort([](void* self) { static_cast<ServedConnection*>(self)->stop(); }, this);
    // While it waits for a request, a new connection may take its slot (when every slot is taken).
    if (ConnectionSlots* slots = slot_.slots()) {
      waiting_.join(
          slots->waiting(), stream_.get_executor(),
          [](void* self) { static_cast<ServedConnection*>(self)->stop(); }, this);
    }
    if constexpr (kTls) {
      go_busy(handshake());
    } else {
      // The first request head, the version detection included, is due within the header limit
      // counted from now.
      const clock::time_point now = clock::now();
      stream_.set_head_deadline(now + limits_.header);
      // Nothing has read the socket: it holds nothing that a read of this connection has seen.
      unsure_ = false;
      FirstRequestOdds& odds = first_request_odds;
      if (odds.there < FirstRequestOdds::kEven && ++odds.since_try < FirstRequestOdds::kTryEvery) {
        // The socket joins the reactor now, on this thread, in the wait that follows at once:
        // bytes that arrived before count as an edge the loop's next readiness wait reports, as
        // do bytes arriving later. So the wait can wait for that edge like one after a read that
        // drained the socket, and the first request then arrived before the wait that reported
        // it returned.
        return wait(now);
      }
      // The socket is read now: a request found is answered in this turn, with no trip through
      // the loop's readiness wait, and without the socket ever joining the reactor when the
      // connection closes after it. Such a request is tied to no readiness wait (the missing-path
      // memo reads its notices for it). A socket found empty is drained: the wait for its first
      // edge follows.
      odds.since_try = 0;
      error_code ec;
      const bool got = engine_.read_now(ec, now);
      odds.note(got || ec);
      on_read(got, ec, now);
    }
  }

 private:
  struct Stop {
    ServedConnection* self;
    void operator()() const { self->stop(); }
  };
  using Lifetime = SweepDeadline<Stop>;

  platform::DeferredSend& deferred() noexcept { return engine_.deferred(); }

  // The TCP socket under the stream.
  asio::ip::tcp::socket& tcp() noexcept {
    if constexpr (kTls) {
      return stream_.next_layer().next_layer();
    } else {
      return stream_.next_layer();
    }
  }

  void cancel_lifetime() noexcept {
    if constexpr (kTls) {
      if (lifetime_) lifetime_->cancel();
    } else {
      lifetime_.cancel();
    }
  }

  // The TLS handshake within its time limit: true once done, false when it failed or ran out of
  // time.
  asio::awaitable<Result<bool>> handshake()
    requires kTls
  {
    TlsSocket& tls = stream_.next_layer();
    auto cut = [&tls] {
      error_code ignored;
      tls.next_layer().cancel(ignored);
    };
    SweepDeadline limit(*extra_.sweep, clock::now() + limits_.handshake, cut);
    // A client that has sent nothing yet waits for its first bytes like a keep-alive connection
    // for its next request: until they come, a new connection may take its slot.
    if (!platform::socket_has_input(tls.next_layer().native_handle())) {
      waiting_.waiting(clock::now());
      const auto [waited] = co_await tls.next_layer().async_wait(asio::socket_base::wait_read, use_nothrow);
      if (!waiting_.serving() || waited) co_return false;
    }
    const auto [failed] = co_await tls.async_handshake(use_nothrow);
    co_return !failed && !limit.passed();
  }

  // The handshake's coroutine has ended: the connection is served from here on, or ends.
  void after_handshake(std::exception_ptr failure)
    requires kTls
  {
    std::optional<Result<bool>> outcome = std::move(busy_->outcome);
    busy_.reset();
    if (waiting_.taken()) return finish(slot_taken(), false);
    if (failure || stopping_ || !outcome || !*outcome || !**outcome) {
      log::debug(kHttp1Target, "TLS handshake rejected or timed out");
      return close();
    }
    extra_.handshaken = true;
    record_tls_facts(stream_.next_layer().native_handle(), connection_);
    // The time limits of serving count from now.
    const clock::time_point now = clock::now();
    stream_.note_progress(now);
    lifetime_.emplace(*extra_.sweep, now + limits_.lifetime, Stop{this});
    // HTTP/2 agreed on: a coroutine serves the connection.
    if (connection_.alpn == std::string_view("h2")) return go_busy(engine_.run());
    stream_.set_head_deadline(now + limits_.header);
    // The client's first request often comes right behind its last handshake flight. The reads so
    // far were the handshake's; this one is the connection's own.
    unsure_ = false;
    error_code ec;
    const bool got = engine_.read_now(ec, now);
    on_read(got, ec, now);
  }

  void wait() { wait(clock::now()); }
  // `now`: the time this turn of the loop began (one clock read serves a turn: the deadlines are
  // seconds long).
  void wait(clock::time_point now) {
    engine_.release_buffer();
    if (!joined()) return;
#ifdef KESTRO_READINESS_WAIT
    if (!stream_.begin_wait(now)) {
      return asio::post(stream_.get_executor(), [this] { on_readable(asio::error::timed_out); });
    }
    // The socket is drained when the last read was this connection's own and took less than it
    // asked for (TLS: and OpenSSL holds nothing more to read). Not so on a new connection, after
    // a coroutine (its reads were Asio's), or after a read that filled its buffer: then the wait
    // completes at once and the bytes are read.
    drained_wait_ = !unsure_ && !engine_.read_filled();
    waiting_.waiting(now);
    readiness().start(tcp(), drained_wait_, !kTls);
    unsure_ = false;
#else
    if constexpr (kTls) {
      // OpenSSL may hold bytes that no socket readiness would report.
      if (engine_.read_filled()) return asio::post(stream_.get_executor(), [this] { on_readable({}); });
    }
    waiting_.waiting(now);
    stream_.async_wait_readable([this](error_code ec, std::size_t) { on_readable(ec); });
#endif
  }

#ifdef KESTRO_READINESS_WAIT
  friend class ReadinessWait<ServedConnection>;
  ReadinessWait<ServedConnection>& readiness() noexcept { return *this; }
  void on_ready(error_code ec) { on_readable(stream_.end_wait(ec)); }
#endif

  // The loop's batched send could not send all of an answer: the wait for the next request is
  // cut short, and the rest is written first (on_readable).
  static void on_stuck(void* owner) noexcept {
    auto* self = static_cast<ServedConnection*>(owner);
    if (self->busy_ || self->stopping_ || self->resume_writing_) return;
    self->resume_writing_ = true;
    error_code ignored;
    self->tcp().cancel(ignored);
  }

  void on_readable(error_code ec) {
    // Whatever ended the wait, a connection whose slot went to a new one ends here, unanswered.
    if (!waiting_.serving()) return finish(slot_taken(), false);
    if (stopping_) return finish(ok());
    if (std::exchange(resume_writing_, false) && (!ec || ec == asio::error::operation_aborted)) {
      if (deferred().error() != 0) return finish(send_failure(deferred().error()), false);
      return go_busy(write_deferred());
    }
    if (ec) {
      if (stream_.head_deadline_passed()) return finish(Error("request head timed out", ErrorKind::timed_out));
      return finish(from_error_code(ec));
    }
    const clock::time_point now = clock::now();
    bool got = false;
#ifdef KESTRO_READINESS_WAIT
    if constexpr (kTls) {
      got = engine_.read_now(ec, now);
    } else {
      got = engine_.read_now(ec, now, readiness().received());
    }
#else
    got = engine_.read_now(ec, now);
#endif
    on_read(got, ec, now);
  }

  // Goes on after a read of the socket: `got` bytes, or none yet (`ec` clear), or the end.
  void on_read(bool got, error_code ec, clock::time_point now) {
    if (!got) {
      if (!ec) return wait(now);
      if constexpr (kTls) {
        // OpenSSL has to write before it reads on, and the socket is full.
        if (ec == asio::error::would_block) return go_busy(engine_.read_waiting());
      }
      // The client ended the connection (or it failed): nothing more can arrive.
      if (is_clean_http1_end(ec)) {
        if constexpr (kTls) {
          // Answered with our close_notify.
          return finish(ok());
        } else {
          return close();
        }
      }
      return finish(from_error_code(ec), false);
    }
    if (first_) {
      first_ = false;
      // HTTP/2, or bytes that may still become its preface: a coroutine serves the connection.
      const std::optional<bool> http2 = engine_.starts_http2();
      if (!http2 || *http2) return go_busy(engine_.run());
    } else {
      stream_.set_head_deadline(now + limits_.header);
    }
#ifdef KESTRO_READINESS_WAIT
    // A wait that began on a drained socket completes only when the loop's readiness wait reports
    // the socket readable: the first request read now began with bytes that had arrived by then.
    next_arrived_before_wait_ = drained_wait_;
#endif
    serve(now);
  }

  // Answers the buffered requests that are ready at once, then waits for more or hands the one
  // that is not to a coroutine. `now`: the time this turn of the loop began.
  void serve(clock::time_point now) {
    for (;;) {
      if (!engine_.has_buffered()) return wait(now);
      std::optional<Result<bool>> served;
      // Only the first request of a read can have arrived before the wait returned; the next
      // ones may have come later.
      platform::set_request_arrived_before_wait(std::exchange(next_arrived_before_wait_, false));
      engine_.allow_deferring(true);
      try {
        served = engine_.serve_at_once(now);
      } catch (const std::exception& e) {
        engine_.allow_deferring(false);
        engine_.deferred().tell(this, &ServedConnection::on_stuck);
        platform::set_request_arrived_before_wait(false);
        // As a coroutine's failure would: the connection ends.
        return finish(Error(std::string("task panicked: ") + e.what()));
      }
      engine_.allow_deferring(false);
      // The batch tells this connection when its answers cannot all go out.
      engine_.deferred().tell(this, &ServedConnection::on_stuck);
      platform::set_request_arrived_before_wait(false);
      // Answers handed to the batched send go out before the coroutine reads or writes anything.
      if (!served) return go_busy(deferred().empty() ? engine_.serve_one() : after_deferred(engine_.serve_one()));
      if (!*served) return finish(std::move(*served).error());
      if (!**served) return finish(ok());
      if (engine_.has_buffered()) stream_.set_head_deadline(now + limits_.header);
    }
  }

  // Runs `work` in a coroutine that the lifetime limit and an abort cancel. Its outcome is taken
  // in a later turn of the loop, once the coroutine has let go of its cancellation slot.
  template <class T>
  void go_busy(asio::awaitable<T> work) {
    if (!joined()) return;
    busy_ = std::make_unique<Busy>();
    busy_running_ = true;
    asio::co_spawn(stream_.get_executor(), settle(std::move(work)),
                   asio::bind_cancellation_slot(busy_->stop.slot(), [this](std::exception_ptr failure) {
                     busy_running_ = false;
                     asio::post(stream_.get_executor(), [this, failure] { after_busy(failure); });
                   }));
  }

  // Writes the bytes the batched send left, waiting for the socket as needed. True when all went.
  asio::awaitable<Result<bool>> write_deferred() {
    for (;;) {
      const int failed = deferred().send_now();
      if (failed == 0) co_return true;
      if (failed != EAGAIN) co_return send_failure(failed);
      auto [ec, n] = co_await stream_.async_wait_writable(use_nothrow);
      if (ec) co_return from_error_code(ec);
    }
  }

  asio::awaitable<Result<bool>> after_deferred(asio::awaitable<Result<bool>> work) {
    Result<bool> written = co_await write_deferred();
    if (!written) co_return written;
    co_return co_await std::move(work);
  }

  static Error send_failure(int error) {
    return from_error_code(error_code(error, boost::system::system_category()));
  }

  static Error slot_taken() { return Error("connection slot given to a new connection"); }

  // The outcome of a coroutine: true when the connection stays open for another request.
  asio::awaitable<void> settle(asio::awaitable<Result<bool>> work) { busy_->outcome.emplace(co_await std::move(work)); }
  // Serving the whole connection ends it either way.
  asio::awaitable<void> settle(asio::awaitable<Status> work) {
    Status served = co_await std::move(work);
    if (served) {
      busy_->outcome.emplace(false);
    } else {
      busy_->outcome.emplace(std::move(served).error());
    }
  }

  void after_busy(std::exception_ptr failure) {
    if constexpr (kTls) {
      if (!extra_.handshaken) return after_handshake(failure);
    }
    std::optional<Result<bool>> outcome = std::move(busy_->outcome);
    busy_.reset();
    unsure_ = true;
    // Cut off by the lifetime limit or an abort: dropped at once; nothing is logged (TLS: and no
    // close_notify is sent).
    if (failure || stopping_ || !outcome) return finish(ok(), /*may_linger=*/!kTls);
    if (!*outcome) return finish(std::move(*outcome).error());
    if (!**outcome) return finish(ok());
    const clock::time_point now = clock::now();
    // The first bytes of a TLS connection that came through a coroutine's read: the version is
    // told from them as from any first read.
    if (first_) return on_read(true, {}, now);
    if (engine_.has_buffered()) stream_.set_head_deadline(now + limits_.header);
    serve(now);
  }

  // The lifetime limit has passed or the listener aborts: serving stops at once.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    if (busy_running_) {
      busy_->stop.emit(asio::cancellation_type::terminal);
    } else if (!busy_) {
      error_code ignored;
      tcp().cancel(ignored);
    }
  }

  // Serving has ended. Closing a socket with unread bytes makes the kernel reset the connection,
  // and a client that is still sending (a request body nobody read, pipelined requests beyond the
  // last answer, a request head cut off by an HTTP/2 GOAWAY) may then lose the last answer or
  // GOAWAY before it reads it. So when the client may still be sending, our side is shut first
  // and what the client still sends is read and dropped for at most kLinger (or kLingerBytes)
  // before the close. Otherwise (the usual end: the client asked for the close, or ended the
  // connection itself) and when the connection was stopped or its time limits have passed, it is
  // closed at once.
  // A TLS connection instead says goodbye with close_notify when serving ended well (the client
  // asked for the close or ended the connection, keep-alive ended), and waits a moment for the
  // peer's, dropping what it still sends meanwhile; after a failure, a stop or a passed limit it
  // is closed at once.
  // `may_linger` false: the connection is known to be over (a read failed), or (TLS) no goodbye
  // is due.
  void finish(Status status, bool may_linger = true) {
    if (!status) log::debug(kHttp1Target, "connection closed", {{"error", error_chain_text(status.error())}});
    cancel_lifetime();
    if constexpr (kTls) {
      if (!status || !may_linger || stopping_) return close();
      return say_goodbye();
    } else {
      if (!may_linger || stopping_ || stream_.deadline_passed() || !engine_.input_may_follow()) return close();
      // Answers still with the batched send go before our side is shut; what the socket cannot
      // take now is dropped with the connection.
      if (!deferred().empty() && deferred().send_now() != 0) deferred().clear();
      error_code ignored;
      tcp().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      // The connection no longer counts against the client's or the server's connections.
      waiting_.leave();
      slot_.release();
      permit_.reset();
      stream_.set_head_deadline(clock::now() + kLinger);
      linger();
    }
  }

  // Sends close_notify and waits for the peer's, at most kTlsCloseWait (or until an abort).
  void say_goodbye()
    requires kTls
  {
    lifetime_.emplace(*extra_.sweep, clock::now() + kTlsCloseWait, Stop{this});
    stream_.next_layer().async_shutdown([this](error_code) { close(); });
  }

  void linger() {
    if (!joined()) return;
    stream_.async_wait_readable([this](error_code ec, std::size_t) {
      if (ec || stopping_) return close();
      std::array<std::byte, 4096> sink;
      for (;;) {
        const std::size_t n = tcp().read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return linger();
        if (ec) return close();
        lingered_ += n;
        if (lingered_ > kLingerBytes) return close();
      }
    });
  }

  // The socket joins its loop's reactor before the connection first waits (see reactor_join.hpp).
  // False when it cannot: the connection has ended then.
  bool joined() {
    if (joined_reactor(tcp())) return true;
#ifdef KESTRO_READINESS_WAIT
    const error_code ec = join_reactor(tcp(), readiness().reactor_for(tcp()));
#else
    const error_code ec = join_reactor(tcp());
#endif
    if (ec) {
      finish(from_error_code(ec), false);
      return false;
    }
    return true;
  }

  // The socket is closed with the connection, after what the batched send still holds for it
  // (as far as the socket takes it at once).
  void close() {
    if (!deferred().empty()) (void)deferred().send_now();
    member_.end(ok());
    delete this;
  }

  static constexpr std::chrono::seconds kLinger{2};
  static constexpr std::uint64_t kLingerBytes = 1024 * 1024;
  // How long a TLS connection that ended normally waits for the peer's close_notify.
  static constexpr std::chrono::milliseconds kTlsCloseWait{500};

  static constexpr std::string_view kHttp1Target = "kestrohttpd";

  ConnectionLimits limits_;
  std::unique_ptr<ConnectionHold> permit_;
  ConnectionSlots::Permit slot_;
  Connection connection_;
  Stream stream_;
  ServeContext context_;
  Http1Connection<Stream> engine_;
  // TLS: set once the handshake is done (and again for the close_notify wait).
  std::conditional_t<kTls, std::optional<Lifetime>, Lifetime> lifetime_;
  TaskSet::Member member_;
  [[no_unique_address]] std::conditional_t<kTls, TlsExtra, NoExtra> extra_;
  // While a coroutine serves: where it is stopped, and its outcome once it has ended. Kept out of
  // the connection, which waits without it most of the time.
  struct Busy {
    asio::cancellation_signal stop;
    std::optional<Result<bool>> outcome;
  };
  // Set while a coroutine serves (running until its completion, kept until its outcome is taken).
  std::unique_ptr<Busy> busy_;
  std::uint32_t lingered_ = 0;  // at most kLingerBytes and one read more
  bool busy_running_ = false;
  bool stopping_ = false;
  bool first_ = true;
  bool resume_writing_ = false;  // the batched send left bytes: the wait was cut short for them
  bool unsure_ = true;  // the socket may hold bytes that no read of this connection has seen
  bool drained_wait_ = false;  // the wait in progress began on a drained socket
  // The next request served began with bytes that had arrived before the loop's last readiness
  // wait returned (see platform::request_arrived_before_wait).
  bool next_arrived_before_wait_ = false;
  // Last: it leaves the registry first when the connection is destroyed.
  WaitingEntry waiting_;
};

using PlainConnection = ServedConnection<PlainStream>;
using TlsConnection = ServedConnection<TlsStream>;

// Makes the connection on its socket's loop and starts it: at once when the caller runs there
// (`fresh`), otherwise in a later turn of that loop (its time limits join that loop's sweep).
template <class Connection>
void start_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  auto make = [&sweep](ConnectionTaskInput&& input, TaskSet::Member&& member) {
    Connection* connection = nullptr;
    try {
      connection = new Connection(std::move(input), sweep, std::move(member));
    } catch (const std::bad_alloc&) {
      // No memory for its state (an SSL object, say): the connection is closed unserved.
      log::debug("kestrohttpd", "connection closed", {{"error", "out of memory"}});
      return;
    }
    connection->start();
  };
  if (fresh) return make(std::move(input), std::move(member));
  const asio::any_io_executor loop = input.socket.get_executor();
  asio::post(loop, [make, input = std::move(input), member = std::move(member)]() mutable {
    make(std::move(input), std::move(member));
  });
}

}  // namespace

void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  start_connection<PlainConnection>(std::move(input), std::move(member), fresh, sweep);
}

void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh) {
  DeadlineSweep& sweep = DeadlineSweep::of(input.socket.get_executor());
  start_plain_connection(std::move(input), std::move(member), fresh, sweep);
}

void start_tls_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  start_connection<TlsConnection>(std::move(input), std::move(member), fresh, sweep);
}

}  // namespace kestro
