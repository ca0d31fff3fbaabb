// The HTTP/1.1 codec of one connection: request heads and bodies read from the connection's
// buffer, and answers framed and written by its writer. What a request goes through between the
// two is the stream core's (http/stream.hpp, http/request_driver.hpp); the connection around the
// codec (socket, TLS, readiness waits, version detection) is connection.cpp's.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "http/http.hpp"
#include "http/request_driver.hpp"
#include "http/stream.hpp"
#include "net/handed_send.hpp"
#include "server/http1.hpp"
#include "server/http1_parser.hpp"

namespace kestro {

// The body of one HTTP/1 request, read straight from the connection through the parser.
template <class Stream>
class Http1RequestBody final : public RequestBody {
 public:
  Http1RequestBody(Stream& stream, boost::beast::flat_buffer& buffer, Http1RequestParser& parser,
                   bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override;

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
  Http1RequestParser& parser_;
  bool expects_continue_;
  bool read_any_ = false;  // the parser has taken body bytes: its limit can no longer change
};

// How far the request in hand has come; Http1Connection::serve_one() goes on from there.
enum class Http1Stage : std::uint8_t {
  none,       // no request head parsed
  head_read,  // the head is parsed, the request not yet handed over
  handling,   // the handling step stopped at a wait
  writing,    // the response is being written
};

// The state of the request in hand and of its answer. Idle connections hold none: it is taken
// from a per-thread store of spare ones when a request begins and given back (its strings keeping
// their room) when it has been answered.
template <class Stream>
struct Http1Exchange {
  // The request, in the order it is let go of (last first).
  Http1Stage stage = Http1Stage::none;
  std::optional<HttpRequest> request;
  std::string target;  // the request target the parser read
  std::optional<Http1RequestParser> parser;
  std::optional<Http1RequestBody<Stream>> body;
  std::optional<Step<HttpResponse>> step;
  OutgoingResponse response;
  bool request_keep_alive = false;

  // The answer being written: the buffers still to go (out[out_first, out_count)), then the file
  // region; body frames follow from the stream core while the body is open.
  std::string head;
  std::string tail;
  std::array<boost::asio::const_buffer, 4> out;
  std::size_t out_first = 0;
  std::size_t out_count = 0;
  SharedBytes frame;
  std::optional<FileRegion> region;
  char chunk_line[24];
  std::size_t chunk_length = 0;
  bool keep_alive = false;
  bool chunked = false;
  bool head_sent = false;
  bool last_frame = false;  // the frame queued is the body's last
  bool invalid_head = false;
  bool unsent_limited = false;  // the socket holds a large region's bytes back (send_region)

  // Whether the whole request has been read: a plain head (no parser) has no body.
  bool request_read() const { return !parser || parser->is_done(); }

  // Whether the connection can stay open once the request has been answered, as far as its body
  // goes. A client still waiting for 100-continue never sends the body nobody read, and a body of
  // unknown or large length is not waited for: the connection ends after the response. A small
  // known rest is taken in and dropped after it, so the connection goes on.
  bool keep_alive_after_body() const {
    if (request_read()) return request_keep_alive;
    const std::optional<std::uint64_t> length = body->content_length();
    if (!body->continued() || !length || *length > kUnreadBodyDrainLimit) return false;
    return request_keep_alive;
  }

  void clear() noexcept {
    response.clear();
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
    out_first = out_count = 0;
    unsent_limited = false;
    request_keep_alive = false;
    stage = Http1Stage::none;
  }
};

// Frames and writes the answers of one connection: the head serialised, the body as it is (or
// chunked), the trailers; on a plain connection with non-blocking sends, sendfile for file
// regions and sends handed to the loop (net/handed_send.hpp), on TLS through OpenSSL. It is the request driver's sink
// (see http/request_driver.hpp for what each call does) and works on the connection's exchange in
// hand. A failed body breaks the answer off after what was written of it: the connection ends.
template <class Stream>
class Http1Writer {
 public:
  using Exchange = Http1Exchange<Stream>;
  using clock = std::chrono::steady_clock;

  static constexpr bool kPassFileRegions = std::is_same_v<Stream, PlainStream>;
  static constexpr bool kDateByWriter = true;
  static constexpr bool kResetsRefusals = false;

  Http1Writer(Stream& stream, std::unique_ptr<Exchange>& exchange, BlockingPool* blocking) noexcept
      : stream_(stream), ex_(exchange), blocking_(blocking) {}
  Http1Writer(const Http1Writer&) = delete;
  Http1Writer& operator=(const Http1Writer&) = delete;

  OutgoingResponse& response() noexcept { return ex_->response; }
  BlockingPool* blocking() const noexcept { return blocking_; }
  void head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request, bool replaced);
  void data(BodyFrame&& frame, bool last);
  void end(std::optional<HttpHeaders>& trailers);
  void fail(const Error&) noexcept {}
  void refuse(StreamRefusal) noexcept {}
  SendProgress send_now(clock::time_point now);
  SendProgress frame_awaited() noexcept { return SendProgress::done; }
  boost::asio::awaitable<Status> wait_for_room();
  std::optional<Error> stopped() const noexcept { return std::nullopt; }
  std::optional<Error> withhold() const noexcept { return std::nullopt; }
  bool delivered() const noexcept { return true; }
  boost::asio::awaitable<Status> delivery() { co_return ok(); }
  bool drains_unread_body() const noexcept { return !ex_->invalid_head && ex_->keep_alive; }
  void unread_body_drained(bool ended) noexcept { ex_->keep_alive = ended; }

  // Plain connections only: the answers handed to the loop to send (see net/handed_send.hpp);
  // they always go out before anything written later.
  net::HandedSend& handed() noexcept { return handed_; }
  void allow_deferring(bool allow) noexcept { may_defer_ = allow; }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;

  // What wait_for_room() waits for.
  enum class Wait : std::uint8_t {
    writable,  // a socket with room (plain: the rest is written without blocking once there is)
    write,     // the queued buffers written by the stream (TLS, or the idle deadline has passed)
  };

  void queue(boost::asio::const_buffer buffer) noexcept {
    if (ex_->out_first == ex_->out_count) ex_->out_first = ex_->out_count = 0;
    ex_->out[ex_->out_count++] = buffer;
  }
  void queue_head() noexcept {
    if (!ex_->head_sent) queue(boost::asio::buffer(ex_->head));
    ex_->head_sent = true;
  }
  SendProgress blocked(Wait wait) noexcept {
    wait_ = wait;
    return SendProgress::blocked;
  }
  SendProgress failed(Error&& error) {
    ex_->response.error.emplace(std::move(error));
    return SendProgress::failed;
  }
  bool take_sent(std::size_t n) noexcept;
  bool defer_out() noexcept;
  SendProgress send_region();

  // How far a large file region may run ahead of what the socket has sent (see send_region).
  static constexpr std::size_t kUnsentAhead = 64 * 1024;

  Stream& stream_;
  std::unique_ptr<Exchange>& ex_;
  BlockingPool* blocking_;
  net::HandedSend handed_;  // see handed()
  bool may_defer_ = false;
  Wait wait_ = Wait::writable;
};

// Serves the HTTP/1.1 requests of one connection. A request whose head is in the buffer, that
// carries no body and whose handling and response body are ready at once is answered straight
// from the caller's turn (serve_at_once): the step started, the head and the body written with
// non-blocking writes, no coroutine frame of its own. Whatever has to wait (more head bytes, a
// request body, a handling step that waits, a body frame that waits, a socket that is full) is
// finished by serve_one() from the stage the at-once attempt reached, with the same state, so both
// ways give the same answer.
template <class Stream>
class Http1Connection {
 public:
  using clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  Http1Connection(Stream& stream, const ServeContext& context);
  // The read buffer goes to the thread's spare ones, for the next connection.
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Plain connections only: the answers handed to the loop to send that are still waiting.
  net::HandedSend& handed() noexcept { return writer_.handed(); }
  // Whether the answer being written may be handed to the loop instead of sent now: only while
  // the loop turn itself serves requests (a coroutine writes its own).
  void allow_deferring(bool allow) noexcept { writer_.allow_deferring(allow); }

  // For a connection served from readiness callbacks: the buffer holds unserved bytes; the buffer
  // is given back while nothing is in it; the bytes the socket holds are read now without
  // blocking (false for none yet, `ec` set when the connection ended or failed).
  bool has_buffered() const noexcept { return buffer_.size() > 0; }
  // The bytes read and not served yet.
  std::span<const std::byte> buffered() const noexcept {
    return {static_cast<const std::byte*>(buffer_.data().data()), buffer_.size()};
  }
  void release_buffer();
  // `now` is the time the caller's turn began (one clock read serves the whole turn). TLS reads the plaintext of the records that have arrived, with the same outcomes,
  // and `ec` would_block when OpenSSL has to write before it can read on (the socket is full):
  // only a coroutine's read can wait for that.
  bool read_now(error_code& ec, clock::time_point now);
  // Plain only: takes the bytes a lent receive of the loop got for the socket (at most
  // net::Loop::kLentSize), as a read_now() that got them would. False for none.
  bool take_lent(std::span<const std::byte> bytes, clock::time_point now);
  // Reads (TLS) what arrives once OpenSSL has written what it had to first. True when bytes came;
  // false when the client ended the connection.
  boost::asio::awaitable<Result<bool>> read_waiting();
  // True when the last read_now() took as much as it asked for: the socket may hold more (TLS:
  // or OpenSSL does).
  bool read_filled() const noexcept { return read_filled_; }
  // Whether the client may still be sending when the connection ends here: bytes beyond what was
  // answered, a request cut off mid-way (its body unread, its answer failed), a refused request
  // head, or a close the client did not ask for. A client that asked for the close and was
  // answered in full sends nothing more.
  bool input_may_follow() const noexcept {
    return input_may_follow_ || buffer_.size() > 0 || (ex_ && ex_->stage != Http1Stage::none);
  }

  // Whether the first bytes are the HTTP/2 preface: nullopt while they are only its beginning.
  std::optional<bool> starts_http2() const noexcept;
  // Reads until the buffer holds the whole HTTP/2 preface or something else. True for HTTP/2. An
  // error also when the client ended the connection before sending anything (ended_unused()).
  boost::asio::awaitable<Result<bool>> sniff_preface();
  bool ended_unused() const noexcept { return ended_unused_; }

  // Serves requests in a coroutine until the connection ends, the first from the bytes read so
  // far.
  boost::asio::awaitable<Status> serve_requests();

  // Answers the request at the front of the buffer without waiting, when it can be; nullopt
  // when serve_one() has to go on with it. The same result as serve_one() otherwise. `now` is a
  // clock reading taken moments before (the deadlines are seconds long; one reading serves a
  // turn). `arrived_before_wait`: the bytes in the buffer had arrived before the loop's last
  // readiness wait returned (HttpRequest::arrived_before_wait of a request whose head they hold).
  std::optional<Result<bool>> serve_at_once(clock::time_point now, bool arrived_before_wait = false);
  // Serves one request, going on from where serve_at_once() stopped. True when the connection
  // stays open for another.
  boost::asio::awaitable<Result<bool>> serve_one();

 private:
  using Exchange = Http1Exchange<Stream>;
  static constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;
  static constexpr std::size_t kReadSize = 4096;

  void start_parser();
  std::optional<std::string_view> prepare_request(std::string_view target);
  Result<bool> end_exchange();
  void release_exchange() noexcept;
  boost::asio::awaitable<void> refuse(HeadRefusal refusal);
  void take_buffer();

  Stream& stream_;
  const ServeContext& context_;
  boost::beast::flat_buffer buffer_;
  Http1Writer<Stream> writer_;  // works on ex_ (bound before ex_ is made; let go of after it)
  std::unique_ptr<Exchange> ex_;
  bool ended_unused_ = false;      // see ended_unused()
  bool input_may_follow_ = false;  // see input_may_follow()
  bool read_filled_ = false;       // see read_filled()
};

// Built once, in the codec's own files.
extern template class Http1RequestBody<PlainStream>;
extern template class Http1RequestBody<TlsStream>;
extern template class Http1Writer<PlainStream>;
extern template class Http1Writer<TlsStream>;
extern template class Http1Connection<PlainStream>;
extern template class Http1Connection<TlsStream>;

}  // namespace kestro
