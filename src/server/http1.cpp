#include "server/http1.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <tuple>
#include <type_traits>

#include "common/log.hpp"
#include "server/http2.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The end of the stream where a new request could begin: the client closed the connection.
bool is_clean_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  append_ascii_lower(out, name);  // field names go out in lower case, as HTTP/2 and HTTP/3 send them
  out += ": ";
  out += value;
  out += "\r\n";
}

// Writes the status line and the fields of a finalised head into `out`.
void serialize_head(std::string& out, const HttpResponseHead& head) {
  out.clear();
  out += "HTTP/1.1 ";
  char code[8];
  out.append(code, std::to_chars(code, code + sizeof code, head.result_int()).ptr);
  out += ' ';
  std::string_view reason = head.reason();
  if (reason.empty() || has_line_break(reason)) reason = http::obsolete_reason(head.result());
  out += reason;
  out += "\r\n";
  for (const auto& field : head) append_field(out, field.name_string(), field.value());
  out += "\r\n";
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
      if (ec) co_return from_error_code(ec);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_nothrow);
      if (ec && ec != http::error::need_buffer) co_return from_error_code(ec);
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
  // True when the client was told to go on (or never asked to wait).
  bool continued() const noexcept { return !expects_continue_; }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expects_continue_;
};

template <class Stream>
class Http1Connection {
 public:
  Http1Connection(Stream& stream, const ServeContext& context)
      : stream_(stream), context_(context), buffer_(kRequestHeadLimit) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      error_code ignored;
      stream_.next_layer().non_blocking(true, ignored);
    }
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
          // An idle connection holds no read buffer: it is given back before the wait for the
          // next request and taken again once bytes have arrived (TLS: unless OpenSSL already
          // holds some).
          bool socket_wait = true;
          if constexpr (std::is_same_v<Stream, TlsStream>) socket_wait = !stream_.next_layer().has_pending();
          if (socket_wait) {
            buffer_.shrink_to_fit();
            auto [waited, ignored] = co_await stream_.async_wait_readable(use_nothrow);
            if (waited) co_return from_error_code(waited);
          }
          error_code ec = asio::error::would_block;
          std::size_t n = 0;
          if constexpr (std::is_same_v<Stream, PlainStream>) {
            // The socket is readable: its bytes are taken now, without another trip through the
            // event loop (the socket never blocks: see the constructor).
            n = stream_.next_layer().read_some(buffer_.prepare(4096), ec);
            if (!ec) stream_.note_progress();
          }
          if (ec == asio::error::would_block) {
            std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
          }
          if (ec) {
            if (is_clean_end(ec)) co_return ok();
            co_return from_error_code(ec);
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
        co_return from_error_code(ec);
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
        co_await send_refusal(431, "Request Header Fields Too Large\n");
      } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                 ec != http::error::partial_message) {
        co_await send_refusal(400, "Bad Request\n");
      }
      co_return from_error_code(ec);
    }

    auto& message = parser.get();
    // A request whose transfer coding does not end in chunked has no knowable length; reading on
    // would let its body pass as the next request.
    if (message.find(http::field::transfer_encoding) != message.end() && !parser.chunked()) {
      co_await send_refusal(400, "Bad Request\n");
      co_return Error("request transfer coding does not end in chunked");
    }

    HttpRequest request;
    request.connection = context_.connection;
    if (!parse_request_target(message.target(), context_.connection.tls, request)) {
      co_await send_refusal(400, "Bad Request\n");
      co_return Error("request target is none of the four forms");
    }
    request.method = message.method();
    request.method_text = message.method_string();
    request.version = message.version();
    const bool expects_continue =
        request.version >= 11 && boost::beast::iequals(message[http::field::expect], "100-continue");
    bool keep_alive = parser.keep_alive();
    request.fields = std::move(static_cast<HttpHeaders&>(message));

    Http1RequestBody<Stream> body(stream_, buffer_, parser, expects_continue);
    request.body = &body;

    HttpResponse response = co_await context_.handler.handle_request(request);
    if (!parser.is_done()) {
      // Nobody read the whole body. A client still waiting for 100-continue never sends it, and a
      // body of unknown or large length is not waited for: the connection ends after the
      // response. A small known rest is taken in and dropped after it, so the connection goes on.
      const std::optional<std::uint64_t> length = body.content_length();
      if (!body.continued() || !length || *length > kUnreadBodyDrainLimit) keep_alive = false;
    }
    Status written = co_await write_response(response, request.is_head(), request.version, keep_alive);
    if (!written) co_return std::move(written).error();
    if (keep_alive && !parser.is_done()) keep_alive = co_await drain(body);
    co_return keep_alive;
  }

  // Reads and drops the unread rest of a request body of known small length. True when it ended.
  asio::awaitable<bool> drain(Http1RequestBody<Stream>& body) {
    std::array<std::byte, 4096> sink;
    std::uint64_t dropped = 0;
    while (!body.finished()) {
      Result<std::size_t> n = co_await body.read(sink);
      if (!n) co_return false;
      dropped += *n;
      if (dropped > kUnreadBodyDrainLimit) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> send_refusal(unsigned status, std::string_view text) {
    HttpResponse response = plain_text_response(status, text);
    bool keep_alive = false;
    (void)co_await write_response(response, false, 11, keep_alive);
  }

  // Writes the buffers (at most four) whole. On a plain connection, what the socket takes at once
  // is sent without a trip round the event loop (the socket never blocks: see the constructor);
  // only a rest is waited for.
  asio::awaitable<Status> write_all(std::span<const asio::const_buffer> buffers) {
    std::array<asio::const_buffer, 4> rest;
    std::size_t first = 0;
    std::size_t count = std::min(buffers.size(), rest.size());
    std::copy_n(buffers.begin(), count, rest.begin());
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      if (!stream_.deadline_passed()) {
        error_code ec;
        std::size_t n = stream_.next_layer().write_some(std::span(rest.data(), count), ec);
        if (ec && ec != asio::error::would_block) co_return from_error_code(ec);
        if (n > 0) stream_.note_progress();
        for (; first < count && n >= rest[first].size(); ++first) n -= rest[first].size();
        if (first == count) co_return ok();
        rest[first] += n;
      }
    }
    auto [ec, n] = co_await asio::async_write(stream_, std::span(rest.data() + first, count - first), use_nothrow);
    if (ec) co_return from_error_code(ec);
    co_return ok();
  }

  // Sends a file region with sendfile, after `prefix` (the head or a chunk line still unwritten).
  asio::awaitable<Status> send_region(const FileRegion& region, std::string_view prefix) {
    if (!prefix.empty()) {
      const asio::const_buffer b = asio::buffer(prefix);
      Status sent = co_await write_all(std::span(&b, 1));
      if (!sent) co_return sent;
    }
    const int socket = stream_.next_layer().native_handle();
    std::uint64_t offset = region.offset;
    std::uint64_t left = region.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
      Result<std::optional<std::size_t>> sent = send_file(socket, *region.file, offset, want);
      if (!sent) co_return std::move(sent).error().context("cannot send the response file");
      if (!*sent) {
        auto [ec, n] = co_await stream_.async_wait_writable(use_nothrow);
        if (ec) co_return from_error_code(ec);
        continue;
      }
      if (**sent == 0) co_return Error("response file ended early");
      stream_.note_progress();
      offset += **sent;
      left -= **sent;
    }
    co_return ok();
  }

  // Finalises the head, then writes it and the body frame by frame, asking for the next frame only
  // after the previous one was written. The body never carries more or fewer bytes than the
  // length the head declares: a body that disagrees ends the connection with an error.
  asio::awaitable<Status> write_response(HttpResponse& response, bool head_request, int version, bool& keep_alive) {
    FinalizedHead finalized = finalize_response(response, head_request);
    if (!finalized.valid) {
      keep_alive = false;
      HttpResponse failure = internal_error_response();
      failure.head.set(http::field::connection, "close");
      serialize_head(head_, failure.head);
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                      asio::buffer("Internal Server Error\n", 22)};
      Status sent = co_await write_all(buffers);
      if (!sent) co_return sent;
      co_return Error("response head cannot be sent");
    }
    const ResponseFraming& framing = finalized.framing;
    HttpResponseHead& head = response.head;
    const bool chunked = framing.sends_body && !framing.declared_length && version >= 11;
    // HTTP/1.0 without a length: the end of the body is the close.
    if (framing.sends_body && !framing.declared_length && !chunked) keep_alive = false;
    if (chunked) head.set(http::field::transfer_encoding, "chunked");
    if (!keep_alive) {
      head.set(http::field::connection, "close");
    } else if (version < 11) {
      head.set(http::field::connection, "keep-alive");
    }
    serialize_head(head_, head);

    if (!finalized.write_body) {
      const asio::const_buffer b = asio::buffer(head_);
      co_return co_await write_all(std::span(&b, 1));
    }

    constexpr bool plain = std::is_same_v<Stream, PlainStream>;
    ResponsePump pump(*response.body, framing.declared_length, plain, context_.blocking);
    bool head_sent = false;
    char chunk_line[24];
    for (;;) {
      Result<std::optional<BodyFrame>> frame = co_await pump.next();
      if (!frame) co_return std::move(frame).error();
      if (!*frame) break;
      BodyFrame& f = **frame;
      std::size_t chunk_length = 0;
      if (chunked) {
        chunk_length = static_cast<std::size_t>(
            std::to_chars(chunk_line, chunk_line + sizeof chunk_line - 2, f.size(), 16).ptr - chunk_line);
        chunk_line[chunk_length++] = '\r';
        chunk_line[chunk_length++] = '\n';
      }
      if constexpr (plain) {
        if (f.file) {
          std::string prefix;
          if (!head_sent) prefix = head_;
          prefix.append(chunk_line, chunk_length);
          Status sent = co_await send_region(*f.file, prefix);
          if (!sent) co_return sent;
          if (chunked) {
            const asio::const_buffer b = asio::buffer("\r\n", 2);
            Status sent = co_await write_all(std::span(&b, 1));
            if (!sent) co_return sent;
          }
          head_sent = true;
          continue;
        }
      }
      std::array<asio::const_buffer, 4> buffers;
      std::size_t count = 0;
      if (!head_sent) buffers[count++] = asio::buffer(head_);
      if (chunked) buffers[count++] = asio::buffer(chunk_line, chunk_length);
      buffers[count++] = asio::buffer(f.data.data(), f.data.size());
      if (chunked) buffers[count++] = asio::buffer("\r\n", 2);
      Status sent = co_await write_all(std::span(buffers.data(), count));
      if (!sent) co_return sent;
      head_sent = true;
    }

    std::string tail;
    if (!head_sent) tail = head_;
    if (chunked) {
      tail += "0\r\n";
      if (const auto& trailers = pump.trailers()) {
        std::string name;
        for (const auto& field : *trailers) {
          name = ascii_lower(field.name_string());
          if (trailer_field_allowed(name, field.value())) append_field(tail, name, field.value());
        }
      }
      tail += "\r\n";
    }
    if (!tail.empty()) {
      const asio::const_buffer b = asio::buffer(tail);
      Status step6 = co_await write_all(std::span(&b, 1));
      if (!step6) co_return step6;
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
  Http1Connection<Stream> connection(stream, context);
  co_return co_await connection.run();
}

}  // namespace

asio::awaitable<Status> serve_http(PlainStream& stream, const ServeContext& context) {
  return serve_any(stream, context);
}

asio::awaitable<Status> serve_http(TlsStream& stream, const ServeContext& context) {
  return serve_any(stream, context);
}

}  // namespace kestro
