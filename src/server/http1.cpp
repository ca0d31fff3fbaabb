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
          if constexpr (!kPlain) socket_wait = !stream_.next_layer().has_pending();
          if (socket_wait) {
            buffer_.shrink_to_fit();
            auto [waited, ignored] = co_await stream_.async_wait_readable(use_nothrow);
            if (waited) co_return from_error_code(waited);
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
            if (is_clean_end(ec)) co_return ok();
            co_return from_error_code(ec);
          }
          buffer_.commit(n);
        }
        stream_.set_head_deadline(clock::now() + context_.limits.header);
      }
      std::optional<Result<bool>> served = serve_at_once();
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
    failed,    // error_ says why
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
        if (is_clean_end(ec) && buffer_.size() == 0) is_clean_end_error_ = true;
        co_return from_error_code(ec);
      }
      buffer_.commit(got);
    }
  }

  static Error head_timed_out() { return Error("request head timed out", ErrorKind::timed_out); }

  void start_parser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
    parser_->body_limit(boost::none);
  }

  // Answers the request at the front of the buffer without waiting, when it can be; nullopt
  // when serve_one() has to go on with it. The same result as serve_one() otherwise.
  std::optional<Result<bool>> serve_at_once() {
    if (buffer_.size() == 0 || stream_.head_deadline_passed()) return std::nullopt;
    start_parser();
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    if (ec) {
      // An incomplete head is read on by serve_one(), which also refuses a bad one.
      parser_.reset();
      return std::nullopt;
    }
    buffer_.consume(used);
    stream_.clear_head_deadline();
    stage_ = Stage::head_read;
    // A body is read (or dropped) by a coroutine; a refusal is sent by serve_one().
    if (!parser_->is_done() || prepare_request()) return std::nullopt;

    step_.emplace(context_.handler.start_request(*request_));
    if (!step_->start()) {
      stage_ = Stage::handling;
      return std::nullopt;
    }
    HttpResponse response = step_->take();
    step_.reset();
    begin_response(std::move(response), request_->is_head(), request_->version, request_keep_alive_);
    switch (advance()) {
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
    if (stage_ == Stage::none) {
      start_parser();
      auto [ec, ignored] = co_await http::async_read_header(stream_, buffer_, *parser_, use_nothrow);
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
      stage_ = Stage::head_read;
    }

    if (stage_ == Stage::head_read) {
      if (std::optional<std::string_view> refused = prepare_request()) {
        co_await send_refusal(400, "Bad Request\n");
        co_return Error(std::string(*refused));
      }
      HttpResponse response = co_await context_.handler.handle_request(*request_);
      begin_response(std::move(response), request_->is_head(), request_->version, keep_alive_after_body());
    } else if (stage_ == Stage::handling) {
      HttpResponse response = co_await Step<HttpResponse>::finish(std::move(*step_));
      step_.reset();
      begin_response(std::move(response), request_->is_head(), request_->version, keep_alive_after_body());
    }

    Status written = co_await finish_write();
    if (!written) co_return std::move(written).error();
    if (!invalid_head_ && keep_alive_ && !parser_->is_done()) keep_alive_ = co_await drain(*body_);
    co_return end_exchange();
  }

  // Fills the request record from the parsed head; the reason for a 400 refusal when it cannot
  // be.
  std::optional<std::string_view> prepare_request() {
    auto& message = parser_->get();
    // A request whose transfer coding does not end in chunked has no knowable length; reading on
    // would let its body pass as the next request.
    if (message.find(http::field::transfer_encoding) != message.end() && !parser_->chunked()) {
      return "request transfer coding does not end in chunked";
    }
    HttpRequest& request = request_.emplace();
    request.connection = context_.connection;
    if (!parse_request_target(message.target(), context_.connection.tls, request)) {
      return "request target is none of the four forms";
    }
    request.method = message.method();
    request.method_text = message.method_string();
    request.version = message.version();
    const bool expects_continue =
        request.version >= 11 && boost::beast::iequals(message[http::field::expect], "100-continue");
    request_keep_alive_ = parser_->keep_alive();
    request.fields = std::move(static_cast<HttpHeaders&>(message));
    request.body = &body_.emplace(stream_, buffer_, *parser_, expects_continue);
    return std::nullopt;
  }

  // Whether the connection can stay open once the request has been answered, as far as its body
  // goes. A client still waiting for 100-continue never sends the body nobody read, and a body of
  // unknown or large length is not waited for: the connection ends after the response. A small
  // known rest is taken in and dropped after it, so the connection goes on.
  bool keep_alive_after_body() const {
    if (parser_->is_done()) return request_keep_alive_;
    const std::optional<std::uint64_t> length = body_->content_length();
    if (!body_->continued() || !length || *length > kUnreadBodyDrainLimit) return false;
    return request_keep_alive_;
  }

  // The request has been answered: its state is let go. True when the connection stays open.
  Result<bool> end_exchange() {
    const bool invalid = invalid_head_;
    clear_exchange();
    if (invalid) return Error("response head cannot be sent");
    return keep_alive_;
  }

  void clear_exchange() noexcept {
    pump_.reset();
    response_.reset();
    step_.reset();
    body_.reset();
    request_.reset();
    parser_.reset();
    frame_ = {};
    region_.reset();
    out_first_ = out_count_ = 0;
    stage_ = Stage::none;
  }

  Error take_error() {
    Error error = std::move(*error_);
    error_.reset();
    return error;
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
    begin_response(plain_text_response(status, text), false, 11, false);
    (void)co_await finish_write();
  }

  void queue(asio::const_buffer buffer) noexcept {
    if (out_first_ == out_count_) out_first_ = out_count_ = 0;
    out_[out_count_++] = buffer;
  }

  // Finalises the head and queues it; the body follows frame by frame from advance(), each frame
  // asked for only once the previous one is written. The body never carries more or fewer bytes
  // than the length the head declares: a body that disagrees ends the connection with an error.
  void begin_response(HttpResponse response, bool head_request, int version, bool keep_alive) {
    stage_ = Stage::writing;
    keep_alive_ = keep_alive;
    invalid_head_ = false;
    chunked_ = false;
    body_open_ = false;
    head_sent_ = false;
    response_.emplace(std::move(response));
    FinalizedHead finalized = finalize_response(*response_, head_request);
    if (!finalized.valid) {
      keep_alive_ = false;
      invalid_head_ = true;
      HttpResponse failure = internal_error_response();
      failure.head.set(http::field::connection, "close");
      serialize_head(head_, failure.head);
      queue(asio::buffer(head_));
      queue(asio::buffer("Internal Server Error\n", 22));
      return;
    }
    const ResponseFraming& framing = finalized.framing;
    HttpResponseHead& head = response_->head;
    chunked_ = framing.sends_body && !framing.declared_length && version >= 11;
    // HTTP/1.0 without a length: the end of the body is the close.
    if (framing.sends_body && !framing.declared_length && !chunked_) keep_alive_ = false;
    if (chunked_) head.set(http::field::transfer_encoding, "chunked");
    if (!keep_alive_) {
      head.set(http::field::connection, "close");
    } else if (version < 11) {
      head.set(http::field::connection, "keep-alive");
    }
    serialize_head(head_, head);
    if (!finalized.write_body) {
      queue(asio::buffer(head_));
      return;
    }
    pump_.emplace(*response_->body, framing.declared_length, kPlain, context_.blocking);
    body_open_ = true;
  }

  // Queues a body frame (or the end of the body) from the pump. False on an error (error_).
  bool take_frame(Result<std::optional<BodyFrame>> frame) {
    if (!frame) {
      error_.emplace(std::move(frame).error());
      return false;
    }
    if (!head_sent_) queue(asio::buffer(head_));
    head_sent_ = true;
    if (!*frame) {
      body_open_ = false;
      if (chunked_) {
        tail_ = "0\r\n";
        if (const auto& trailers = pump_->trailers()) {
          std::string name;
          for (const auto& field : *trailers) {
            name = ascii_lower(field.name_string());
            if (trailer_field_allowed(name, field.value())) append_field(tail_, name, field.value());
          }
        }
        tail_ += "\r\n";
        queue(asio::buffer(tail_));
      }
      return true;
    }
    BodyFrame& f = **frame;
    if (chunked_) {
      chunk_length_ = static_cast<std::size_t>(
          std::to_chars(chunk_line_, chunk_line_ + sizeof chunk_line_ - 2, f.size(), 16).ptr - chunk_line_);
      chunk_line_[chunk_length_++] = '\r';
      chunk_line_[chunk_length_++] = '\n';
      queue(asio::buffer(chunk_line_, chunk_length_));
    }
    if (kPlain && f.file) {  // never for TLS: the pump passes regions to plain connections only
      // Sent by the kernel after the queued buffers, then the chunk's line end.
      region_ = std::move(f.file);
      return true;
    }
    frame_ = std::move(f.data);
    queue(asio::buffer(frame_.data(), frame_.size()));
    if (chunked_) queue(asio::buffer("\r\n", 2));
    return true;
  }

  // Writes what can be written without waiting and takes the body frames that are there at once.
  // On a plain connection the socket never blocks (see the constructor).
  Need advance() {
    for (;;) {
      if (out_first_ < out_count_) {
        if constexpr (!kPlain) {
          return Need::write;
        } else {
          // After the idle limit the stream's write fails as before, with the timed-out error.
          if (stream_.deadline_passed()) return Need::write;
          error_code ec;
          std::size_t n = stream_.next_layer().write_some(std::span(out_.data() + out_first_, out_count_ - out_first_), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) return Need::writable;
          if (ec) {
            error_.emplace(from_error_code(ec));
            return Need::failed;
          }
          if (n > 0) stream_.note_progress();
          for (; out_first_ < out_count_ && n >= out_[out_first_].size(); ++out_first_) n -= out_[out_first_].size();
          if (out_first_ < out_count_) {
            out_[out_first_] += n;
            return Need::writable;
          }
          continue;
        }
      }
      if constexpr (kPlain) {
        if (region_) {
          if (Need need = send_region(); need != Need::done) return need;
          continue;
        }
      }
      if (!body_open_) return Need::done;
      std::optional<Result<std::optional<BodyFrame>>> frame = pump_->ready_next();
      if (!frame) return Need::frame;
      if (!take_frame(std::move(*frame))) return Need::failed;
    }
  }

  // Sends the file region in hand with sendfile as far as the socket takes it (plain only).
  Need send_region()
    requires kPlain
  {
    FileRegion& region = *region_;
    const int socket = stream_.next_layer().native_handle();
    while (region.length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(region.length, 1 << 20));
      Result<std::optional<std::size_t>> sent = send_file(socket, *region.file, region.offset, want);
      if (!sent) {
        error_.emplace(std::move(sent).error().context("cannot send the response file"));
        return Need::failed;
      }
      if (!*sent) return Need::writable;
      if (**sent == 0) {
        error_.emplace("response file ended early");
        return Need::failed;
      }
      stream_.note_progress();
      region.offset += **sent;
      region.length -= **sent;
    }
    region_.reset();
    if (chunked_) queue(asio::buffer("\r\n", 2));
    return Need::done;
  }

  // Writes the rest of the response, waiting where advance() has to.
  asio::awaitable<Status> finish_write() {
    for (;;) {
      switch (advance()) {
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
              stream_, std::span(out_.data() + out_first_, out_count_ - out_first_), use_nothrow);
          if (ec) co_return from_error_code(ec);
          out_first_ = out_count_;
          break;
        }
        case Need::frame:
          if (!take_frame(co_await pump_->next())) co_return take_error();
          break;
      }
    }
  }

  Stream& stream_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;
  bool is_clean_end_error_ = false;

  // The request in hand, in the order it is let go of (last first).
  Stage stage_ = Stage::none;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<HttpRequest> request_;
  std::optional<Http1RequestBody<Stream>> body_;
  std::optional<Step<HttpResponse>> step_;
  std::optional<HttpResponse> response_;
  std::optional<ResponsePump> pump_;
  bool request_keep_alive_ = false;

  // The response being written: the buffers still to go (out_[out_first_, out_count_)), then the
  // file region, then the next frame from the pump while the body is open.
  std::string head_;
  std::string tail_;
  std::array<asio::const_buffer, 4> out_;
  std::size_t out_first_ = 0;
  std::size_t out_count_ = 0;
  SharedBytes frame_;
  std::optional<FileRegion> region_;
  char chunk_line_[24];
  std::size_t chunk_length_ = 0;
  std::optional<Error> error_;
  bool keep_alive_ = false;
  bool chunked_ = false;
  bool head_sent_ = false;
  bool body_open_ = false;
  bool invalid_head_ = false;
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
