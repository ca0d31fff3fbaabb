// The HTTP/1.1 codec's reading side and its requests' way through the stream core: request heads
// (the plain form without the general parser, everything else through it), request bodies of
// known length or chunked, the keep-alive loop, and the hand-over of each request to the core.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "server/http1_codec.hpp"
#include "server/http1_plain_head.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The end of the stream where a new request could begin: the client closed the connection.
bool is_clean_http1_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

Error head_timed_out() { return Error("request head timed out", ErrorKind::timed_out); }

// The body of a request whose head says it has none (a plain head: no length, no transfer coding).
class NoRequestBody final : public RequestBody {
 public:
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override { co_return std::size_t(0); }
  std::optional<std::uint64_t> content_length() const noexcept override { return std::nullopt; }
  bool finished() const noexcept override { return true; }
};

// Holds no state: one serves every such request.
NoRequestBody no_request_body;

// The read buffers that idle connections of this thread gave back (all of them empty, with room
// and the request-head limit).
template <class Stream>
std::vector<boost::beast::flat_buffer>& spare_buffers() {
  static thread_local std::vector<boost::beast::flat_buffer> spare;
  return spare;
}
constexpr std::size_t kSpareBuffers = 64;

template <class Stream>
std::vector<std::unique_ptr<Http1Exchange<Stream>>>& spare_exchanges() {
  static thread_local std::vector<std::unique_ptr<Http1Exchange<Stream>>> spare;
  return spare;
}
template <class Stream>
std::unique_ptr<Http1Exchange<Stream>> take_exchange() {
  auto& spare = spare_exchanges<Stream>();
  if (spare.empty()) return std::make_unique<Http1Exchange<Stream>>();
  std::unique_ptr<Http1Exchange<Stream>> exchange = std::move(spare.back());
  spare.pop_back();
  return exchange;
}
// A thread keeps at most this many spare exchanges.
constexpr std::size_t kSpareExchanges = 64;

}  // namespace

template <class Stream>
asio::awaitable<Result<std::size_t>> Http1RequestBody<Stream>::read(std::span<std::byte> out) {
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

template <class Stream>
Http1Connection<Stream>::Http1Connection(Stream& stream, const ServeContext& context)
    : stream_(stream), context_(context), buffer_(kRequestHeadLimit), writer_(stream, ex_, context.blocking) {
  if constexpr (kPlain) {
    // An accepted socket is non-blocking from the start and says so (see the listener), so it
    // costs no system call here.
    if (!stream_.next_layer().non_blocking()) {
      error_code ignored;
      stream_.next_layer().non_blocking(true, ignored);
    }
  }
}

template <class Stream>
Http1Connection<Stream>::~Http1Connection() {
  buffer_.clear();
  release_buffer();
}

template <class Stream>
void Http1Connection<Stream>::release_buffer() {
  if (buffer_.size() > 0 || buffer_.capacity() == 0) return;
  // Kept for the thread's next connection that reads, so that a keep-alive request costs no
  // allocation of its read buffer.
  auto& spare = spare_buffers<Stream>();
  if (spare.size() < kSpareBuffers) {
    spare.push_back(std::move(buffer_));
  } else {
    buffer_.shrink_to_fit();
  }
}

// Gives an idle connection's buffer room again, from the spare ones when there are.
template <class Stream>
void Http1Connection<Stream>::take_buffer() {
  if (buffer_.capacity() > 0) return;
  auto& spare = spare_buffers<Stream>();
  if (spare.empty()) return;
  buffer_ = std::move(spare.back());
  spare.pop_back();
}

template <class Stream>
bool Http1Connection<Stream>::read_now(error_code& ec, clock::time_point now) {
  take_buffer();
  if constexpr (kPlain) {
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
  } else {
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
    // What was read is in the connection's buffer: OpenSSL's read buffer goes back now unless it
    // holds more, and its write buffer is taken again by the answer's first record (and kept for
    // the rest of it).
    tls.release_buffers();
    return true;
  }
}

template <class Stream>
asio::awaitable<Result<bool>> Http1Connection<Stream>::read_waiting() {
  take_buffer();
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), use_nothrow);
  if (ec) {
    if (is_clean_http1_end(ec)) co_return false;
    co_return from_error_code(ec);
  }
  buffer_.commit(n);
  co_return true;
}

template <class Stream>
bool Http1Connection<Stream>::take_lent(std::span<const std::byte> bytes, clock::time_point now) {
  static_assert(net::Loop::kLentSize == kReadSize);
  read_filled_ = false;
  if (bytes.empty()) return false;
  take_buffer();
  std::memcpy(buffer_.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  buffer_.commit(bytes.size());
  stream_.note_progress(now);
  read_filled_ = bytes.size() == kReadSize;
  return true;
}

template <class Stream>
std::optional<bool> Http1Connection<Stream>::starts_http2() const noexcept {
  const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t n = std::min(have.size(), kHttp2Preface.size());
  if (have.substr(0, n) != kHttp2Preface.substr(0, n)) return false;
  if (n == kHttp2Preface.size()) return true;
  return std::nullopt;
}

template <class Stream>
asio::awaitable<Result<bool>> Http1Connection<Stream>::sniff_preface() {
  for (;;) {
    if (const std::optional<bool> http2 = starts_http2()) co_return *http2;
    auto [ec, got] = co_await stream_.async_read_some(buffer_.prepare(4096), use_nothrow);
    if (ec) {
      if (is_clean_http1_end(ec) && buffer_.size() == 0) ended_unused_ = true;
      co_return from_error_code(ec);
    }
    buffer_.commit(got);
  }
}

template <class Stream>
asio::awaitable<Status> Http1Connection<Stream>::serve_requests() {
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
          if constexpr (!kPlain) stream_.next_layer().release_buffers();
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

// A new parser that fills the exchange's request record.
template <class Stream>
void Http1Connection<Stream>::start_parser() {
  HttpRequest& request = ex_->request ? *ex_->request : ex_->request.emplace();
  request.fields.clear();
  request.arrived_before_wait = false;
  ex_->parser.emplace(request, ex_->target);
  ex_->parser->header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
  ex_->parser->body_limit(boost::none);
}

template <class Stream>
std::optional<Result<bool>> Http1Connection<Stream>::serve_at_once(clock::time_point now, bool arrived_before_wait) {
  if (buffer_.size() == 0 || stream_.head_deadline_passed(now)) return std::nullopt;
  if (!ex_) ex_ = take_exchange<Stream>();
  HttpRequest& request = ex_->request ? *ex_->request : ex_->request.emplace();
  request.fields.clear();
  request.arrived_before_wait = false;
  const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::string_view target;
  if (const std::size_t used = parse_plain_request_head(have, request, target)) {
    // A head of the plain form, read without the general parser: no body follows it. Its target
    // is read where it lies in the buffer (nothing is read into the buffer before that).
    buffer_.consume(used);
    stream_.clear_head_deadline();
    ex_->stage = Http1Stage::head_read;
    request.arrived_before_wait = arrived_before_wait;  // the whole head was in the buffer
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
    ex_->stage = Http1Stage::head_read;
    request.arrived_before_wait = arrived_before_wait;
    // A body is read (or dropped) by a coroutine; a refusal is sent by serve_one().
    if (!ex_->parser->is_done() || prepare_request(ex_->target)) return std::nullopt;
  }

  ex_->stage = Http1Stage::writing;
  switch (answer_at_once(writer_, context_.handler, *ex_->request, ex_->step, now)) {
    case SendProgress::done:
      return end_exchange();
    case SendProgress::failed:
      return Result<bool>(take_answer_error(ex_->response));
    case SendProgress::handling:
      ex_->stage = Http1Stage::handling;
      return std::nullopt;
    case SendProgress::blocked:
    case SendProgress::frame:
      break;
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<Result<bool>> Http1Connection<Stream>::serve_one() {
  if (!ex_) ex_ = take_exchange<Stream>();
  if (ex_->stage == Http1Stage::none) {
    start_parser();
    auto [ec, ignored] = co_await http::async_read_header(stream_, buffer_, *ex_->parser, use_nothrow);
    const bool timed_out = stream_.head_deadline_passed();
    stream_.clear_head_deadline();
    if (timed_out) co_return head_timed_out();
    if (ec) {
      if (ec == http::error::end_of_stream) co_return false;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(HeadRefusal::head_too_large);
      } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                 ec != http::error::partial_message) {
        co_await refuse(HeadRefusal::bad_head);
      }
      co_return from_error_code(ec);
    }
    ex_->stage = Http1Stage::head_read;
  }

  if (ex_->stage == Http1Stage::head_read) {
    if (std::optional<std::string_view> refused = prepare_request(ex_->target)) {
      co_await refuse(HeadRefusal::bad_head);
      co_return Error(std::string(*refused));
    }
  }
  Status answered = co_await answer_request(writer_, context_.handler, *ex_->request, ex_->step);
  if (!answered) co_return std::move(answered).error();
  co_return end_exchange();
}

// Fills the request record from the parsed head and its `target`; the reason for a 400 refusal
// when it cannot be.
template <class Stream>
std::optional<std::string_view> Http1Connection<Stream>::prepare_request(std::string_view target) {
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

// The request has been answered: its state is let go. True when the connection stays open.
template <class Stream>
Result<bool> Http1Connection<Stream>::end_exchange() {
  const bool invalid = ex_->invalid_head;
  const bool keep_alive = ex_->keep_alive;
  if ((ex_->parser && !ex_->parser->is_done()) || (ex_->request_keep_alive && !keep_alive)) input_may_follow_ = true;
  release_exchange();
  if (invalid) return Error("response head cannot be sent");
  return keep_alive;
}

template <class Stream>
void Http1Connection<Stream>::release_exchange() noexcept {
  ex_->clear();
  auto& spare = spare_exchanges<Stream>();
  if (spare.size() < kSpareExchanges) spare.push_back(std::move(ex_));
  ex_.reset();
}

// Answers a head refused before any handler saw it; the client may still be sending.
template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::refuse(HeadRefusal refusal) {
  input_may_follow_ = true;
  (void)co_await answer_refusal(writer_, refusal);
}

template class Http1RequestBody<PlainStream>;
template class Http1RequestBody<TlsStream>;
template class Http1Connection<PlainStream>;
template class Http1Connection<TlsStream>;

}  // namespace kestro
