#include "server/http1.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/log.hpp"
#include "server/http2.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Error stream_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

// The end of the stream where a new request could begin: the client closed the connection.
bool is_clean_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

// Field names go out in lower case, as HTTP/2 and HTTP/3 require them anyway.
void append_lower(std::string& out, std::string_view name) {
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Writes the status line and the fields of `head` into `out`. False when a field would break the
// message framing (a line break or NUL in a name or value).
bool serialize_head(std::string& out, const HttpResponseHead& head) {
  out.clear();
  out += "HTTP/1.1 ";
  char code[8];
  const int n = std::snprintf(code, sizeof code, "%03u", head.result_int());
  out.append(code, static_cast<std::size_t>(n));
  out += ' ';
  std::string_view reason = head.reason();
  if (reason.empty()) reason = http::obsolete_reason(head.result());
  if (has_line_break(reason)) return false;
  out += reason;
  out += "\r\n";
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    if (name.empty() || has_line_break(name) || has_line_break(value)) return false;
    append_lower(out, name);
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return true;
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

HttpResponse plain_response(http::status status, std::string_view body) {
  HttpResponse response;
  response.head.result(status);
  response.head.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body = std::make_unique<FullBody>(SharedBytes::copy_of(body));
  return response;
}

// The body of one HTTP/1 request, read straight from the connection through the parser.
template <class Stream>
class Http1RequestBody final : public RequestBody {
 public:
  Http1RequestBody(Stream& stream, boost::beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                   bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override {
    if (parser_.is_done() || out.empty()) co_return std::size_t(0);
    if (expects_continue_) {
      expects_continue_ = false;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_nothrow);
      if (ec) co_return stream_error(ec);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_nothrow);
      if (ec && ec != http::error::need_buffer) co_return stream_error(ec);
      const std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  std::optional<std::uint64_t> content_length() const noexcept override {
    auto length = parser_.content_length();
    if (length) return *length;
    return std::nullopt;
  }
  bool finished() const noexcept override { return parser_.is_done(); }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expects_continue_;
};

template <class Stream>
class Http1Connection {
 public:
  Http1Connection(Stream& stream, const ServeContext& context, asio::any_io_executor executor)
      : stream_(stream), context_(context), buffer_(kRequestHeadLimit) {
    (void)executor;
    head_.reserve(512);
  }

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
      const auto* received = static_cast<const std::byte*>(buffer_.data().data());
      co_return co_await serve_http2(stream_, context_, std::span(received, buffer_.size()));
    }

    for (bool first = true;; first = false) {
      if (!first) {
        if (buffer_.size() == 0) {
          auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
          if (ec) {
            if (is_clean_end(ec)) co_return ok();
            co_return stream_error(ec);
          }
          buffer_.commit(n);
        }
        stream_.set_head_deadline(clock::now() + context_.limits.header);
      }
      Result<bool> served = co_await serve_one();
      if (!served) co_return std::move(served).error();
      if (!*served) co_return ok();
    }
  }

 private:
  // Reads until the buffer holds the whole preface or something else. True for HTTP/2.
  asio::awaitable<Result<bool>> sniff_preface() {
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t n = std::min(have.size(), kHttp2Preface.size());
      if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
      if (n == kHttp2Preface.size()) co_return true;
      auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
      if (ec) {
        if (is_clean_end(ec) && buffer_.size() == 0) is_clean_end_error_ = true;
        co_return stream_error(ec);
      }
      buffer_.commit(got);
    }
  }

  static Error head_timed_out() { return Error("request head timed out", ErrorKind::timed_out); }

  // Serves one request. True when the connection stays open for another.
  asio::awaitable<Result<bool>> serve_one() {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
    parser.body_limit(boost::none);

    auto [ec, ignored] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
    const bool timed_out = stream_.head_deadline_passed();
    stream_.clear_head_deadline();
    if (timed_out) co_return head_timed_out();
    if (ec) {
      if (ec == http::error::end_of_stream) co_return false;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await send_refusal(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
      } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                 ec != http::error::partial_message) {
        co_await send_refusal(http::status::bad_request, "Bad Request\n");
      }
      co_return stream_error(ec);
    }

    // A request whose transfer coding does not end in chunked has no knowable length; reading on
    // would let its body pass as the next request.
    if (parser.get().find(http::field::transfer_encoding) != parser.get().end() && !parser.chunked()) {
      co_await send_refusal(http::status::bad_request, "Bad Request\n");
      co_return Error("request transfer coding does not end in chunked");
    }

    const bool expects_continue = [&] {
      auto expect = parser.get()[http::field::expect];
      return boost::beast::iequals(expect, "100-continue") && parser.get().version() >= 11;
    }();
    bool keep_alive = parser.keep_alive();
    const int version = parser.get().version();

    Http1RequestBody<Stream> body(stream_, buffer_, parser, expects_continue);
    HttpRequest request{std::move(parser.get().base()), &body};
    const bool head_request = request.head.method() == http::verb::head;

    HttpResponse response = co_await context_.handler.handle_request(context_.connection, request);
    if (!parser.is_done()) keep_alive = false;
    Status written = co_await write_response(response, head_request, version, keep_alive);
    if (!written) co_return std::move(written).error();
    co_return keep_alive;
  }

  asio::awaitable<void> send_refusal(http::status status, std::string_view text) {
    HttpResponse response = plain_response(status, text);
    bool keep_alive = false;
    (void)co_await write_response(response, false, 11, keep_alive);
  }

  // Writes the head and then the body frame by frame, asking for the next frame only after the
  // previous one was written. The body never carries more or fewer bytes than the length the head
  // declares: a body that disagrees ends the connection with an error.
  asio::awaitable<Status> write_response(HttpResponse& response, bool head_request, int version, bool& keep_alive) {
    HttpResponseHead& head = response.head;
    head.version(11);
    const unsigned status = head.result_int();
    const bool no_body = head_request || status_has_no_body(status);

    head.erase(http::field::transfer_encoding);
    head.erase(http::field::connection);
    head.erase(http::field::keep_alive);
    if (head.find(http::field::date) == head.end()) head.set(http::field::date, http_date_now());

    std::optional<std::uint64_t> length;
    if (auto it = head.find(http::field::content_length); it != head.end()) {
      std::uint64_t value = 0;
      const std::string_view text = it->value();
      bool valid = !text.empty() && text.size() <= 19;
      for (char c : text) valid = valid && c >= '0' && c <= '9';
      if (valid) {
        for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        length = value;
      } else {
        head.erase(http::field::content_length);
      }
    }
    if (status == 204 || (status >= 100 && status < 200)) {
      head.erase(http::field::content_length);
      length.reset();
    }
    if (!length && response.body && status != 304 && !(status == 204 || status < 200)) {
      if (auto exact = response.body->size_hint().exact_length()) {
        length = *exact;
        head.set(http::field::content_length, std::to_string(*exact));
      }
    }
    if (!length && !response.body && !no_body) {
      length = 0;
      head.set(http::field::content_length, "0");
    }
    const bool chunked = !no_body && !length && version >= 11;
    if (!no_body && !length && !chunked) keep_alive = false;  // HTTP/1.0: the end of the body is the close
    if (chunked) head.set(http::field::transfer_encoding, "chunked");
    if (!keep_alive) {
      head.set(http::field::connection, "close");
    } else if (version < 11) {
      head.set(http::field::connection, "keep-alive");
    }

    if (!serialize_head(head_, head)) {
      keep_alive = false;
      HttpResponse failure = plain_response(http::status::internal_server_error, "Internal Server Error\n");
      failure.head.set(http::field::connection, "close");
      failure.head.set(http::field::content_length, "22");
      failure.head.set(http::field::date, http_date_now());
      serialize_head(head_, failure.head);
      const SharedBytes text = SharedBytes::copy_of("Internal Server Error\n");
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(text.data(), text.size())};
      auto [ec, n] = co_await asio::async_write(stream_, buffers, use_nothrow);
      if (ec) co_return stream_error(ec);
      co_return Error("response head holds a line break");
    }

    if (no_body || !response.body) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head_), use_nothrow);
      if (ec) co_return stream_error(ec);
      co_return ok();
    }

    bool head_sent = false;
    std::uint64_t sent = 0;
    std::optional<HttpHeaders> trailers;
    char chunk_line[24];
    for (;;) {
      Result<std::optional<BodyFrame>> frame = co_await response.body->next_frame();
      if (!frame) co_return std::move(frame).error().context("response body failed");
      if (!*frame) break;
      if ((*frame)->trailers) {
        trailers = std::move((*frame)->trailers);
        continue;
      }
      const SharedBytes data = std::move((*frame)->data);
      if (data.empty()) continue;
      if (length && sent + data.size() > *length) co_return Error("response body exceeds its content-length");
      std::array<asio::const_buffer, 4> buffers;
      std::size_t count = 0;
      if (!head_sent) buffers[count++] = asio::buffer(head_);
      if (chunked) {
        const int n = std::snprintf(chunk_line, sizeof chunk_line, "%zx\r\n", data.size());
        buffers[count++] = asio::buffer(chunk_line, static_cast<std::size_t>(n));
      }
      buffers[count++] = asio::buffer(data.data(), data.size());
      if (chunked) buffers[count++] = asio::buffer("\r\n", 2);
      auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), count), use_nothrow);
      if (ec) co_return stream_error(ec);
      head_sent = true;
      sent += data.size();
    }
    if (length && sent != *length) co_return Error("response body ended before its content-length");

    std::string tail;
    if (!head_sent) tail = head_;
    if (chunked) {
      tail += "0\r\n";
      if (trailers) {
        for (const auto& field : *trailers) {
          if (has_line_break(field.name_string()) || has_line_break(field.value())) continue;
          append_lower(tail, field.name_string());
          tail += ": ";
          tail += field.value();
          tail += "\r\n";
        }
      }
      tail += "\r\n";
    }
    if (!tail.empty()) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(tail), use_nothrow);
      if (ec) co_return stream_error(ec);
    }
    co_return ok();
  }

  Stream& stream_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;
  std::string head_;
  bool is_clean_end_error_ = false;
};

template <class Stream>
asio::awaitable<Status> serve_any(Stream& stream, const ServeContext& context) {
  auto executor = co_await asio::this_coro::executor;
  Http1Connection<Stream> connection(stream, context, executor);
  co_return co_await connection.run();
}

}  // namespace

// Formatted once per second per thread.
std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {text, length};
}

asio::awaitable<Status> serve_http(PlainStream& stream, const ServeContext& context) {
  return serve_any(stream, context);
}

asio::awaitable<Status> serve_http(TlsStream& stream, const ServeContext& context) {
  return serve_any(stream, context);
}

}  // namespace kestro
