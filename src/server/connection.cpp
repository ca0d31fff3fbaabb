// One accepted TCP connection (plain or TLS) from its start to its close: the TLS handshake, the
// version the connection speaks (the HTTP/2 preface or ALPN; HTTP/1.1 otherwise), the waits for
// its requests from callbacks of its loop's receives, the sends handed to the loop, the time
// limits and the close. The HTTP/1.1 requests themselves are the codec's (http1_codec.hpp), HTTP/2 is
// http2.hpp's.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <type_traits>

#include "common/log.hpp"
#include "platform/socket_io.hpp"
#include "server/deadline_sweep.hpp"
#include "server/http1_codec.hpp"
#include "server/http2.hpp"
#include "server/plain_start.hpp"
#include "server/runtime.hpp"
#include "server/tls.hpp"
#include "server/waiting_connections.hpp"

namespace kestro {

namespace {

using boost::system::error_code;
using clock = std::chrono::steady_clock;

// The end of the stream: the client closed the connection.
bool peer_closed(const error_code& ec) {
  return ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

Error request_head_timed_out() { return Error("request head timed out", ErrorKind::timed_out); }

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

// A connection (plain TCP or TLS) served from callbacks of its loop. While it waits for a request
// it holds no coroutine frame and no read buffer: a plain connection waits with a receive into a
// buffer the loop lends once bytes are there (made with the loop's other operations of that turn),
// a TLS one with a wait for readability on the socket; the completion takes what arrived and
// answers every request that is ready at once. A request
// that has to wait (and an HTTP/2 connection, once its preface shows or ALPN agreed on it) is
// served by a coroutine, after which the connection goes back to waiting the same way. A TLS
// connection first runs its handshake in a coroutine, which ends with the handshake. The
// connection owns itself: it deletes itself when it ends, and ends its entry in the listener's
// task set then.
template <class Stream>
class ServedConnection {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  ServedConnection(ConnectionTaskInput in, net::AsioSocket socket, DeadlineSweep& sweep, TaskSet::Member member)
    requires(!kTls)
      : limits_(in.limits),
        permit_(std::move(in.permit)),
        slot_(std::move(in.slot)),
        connection_(std::move(in.connection)),
        stream_(std::move(socket), limits_.idle, sweep),
        context_{*in.handler, connection_, limits_, in.shutdown, in.blocking, &waiting_},
        engine_(stream_, context_),
        lifetime_(sweep, clock::now() + limits_.lifetime, Stop{this}),
        member_(std::move(member)) {}
  // Its SSL object is made here; the lifetime limit counts from the end of the handshake.
  ServedConnection(ConnectionTaskInput in, net::AsioSocket socket, DeadlineSweep& sweep, TaskSet::Member member)
    requires kTls
      : limits_(in.limits),
        permit_(std::move(in.permit)),
        slot_(std::move(in.slot)),
        connection_(std::move(in.connection)),
        stream_(TlsSocket(std::move(socket), in.tls->native_handle()), limits_.idle, sweep),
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
        // The socket joins the loop's readiness set as this wait begins, on this thread: bytes
        // that arrived before count as an edge the loop's next readiness wait reports, as do
        // bytes arriving later. So the wait can wait for that edge like one after a read that
        // drained the socket.
        return wait(now);
      }
      // The socket is read now: a request found is answered in this turn, with no trip through
      // the loop's readiness wait. A socket found empty is drained: the wait for its next edge
      // follows.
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

  net::HandedSend& handed() noexcept { return engine_.handed(); }

  // The TCP socket under the stream.
  net::AsioSocket& tcp() noexcept {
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
    if (connection_.alpn == std::string_view("h2")) return go_busy(serve_detected());
    stream_.set_head_deadline(now + limits_.header);
    // The client's first request often comes right behind its last handshake flight. The reads so
    // far were the handshake's; this one is the connection's own.
    unsure_ = false;
    error_code ec;
    const bool got = engine_.read_now(ec, now);
    on_read(got, ec, now);
  }

  // Serves the connection in a coroutine from its first bytes on: HTTP/2 when they are its
  // preface, HTTP/1.1 otherwise. The first request head, the version detection included, is due
  // within the header limit counted from now.
  asio::awaitable<Status> serve_detected() {
    stream_.set_head_deadline(clock::now() + limits_.header);
    Result<bool> is_http2 = co_await engine_.sniff_preface();
    if (!is_http2) {
      if (stream_.head_deadline_passed()) co_return request_head_timed_out();
      if (engine_.ended_unused()) co_return ok();
      co_return std::move(is_http2).error();
    }
    if (*is_http2) {
      stream_.clear_head_deadline();
      http2_ = true;
      co_return co_await serve_http2(stream_, context_, engine_.buffered());
    }
    co_return co_await engine_.serve_requests();
  }

  // Whether the client may still be sending when the connection ends here: what the HTTP/1.1
  // codec says, and always after HTTP/2 (a GOAWAY may have cut off what it was sending).
  bool input_may_follow() const noexcept { return http2_ || engine_.input_may_follow(); }

  void wait() { wait(clock::now()); }
  // `now`: the time this turn of the loop began (one clock read serves a turn: the deadlines are
  // seconds long).
  void wait(clock::time_point now) {
    engine_.release_buffer();
    if constexpr (kTls) {
      // OpenSSL may hold bytes that no socket readiness would report.
      if (engine_.read_filled()) return asio::post(stream_.get_executor(), [this] { on_readable({}); });
      // Nor does an idle connection hold OpenSSL's record buffers.
      stream_.next_layer().release_buffers();
    }
    // The socket is drained when the last read was this connection's own and took less than it
    // asked for (TLS: OpenSSL's last receive did, and OpenSSL holds nothing more to read): the wait
    // takes the loop's next report of it, which bytes arriving since make. Not so on a new
    // connection, after a coroutine (its reads were not this connection's), or after a read that
    // filled its buffer: then the wait looks at the socket first, unless the loop knows it drained
    // (every receive tells the loop what it found, OpenSSL's too).
    const bool drained = !unsure_ && !engine_.read_filled();
    unsure_ = false;
    waiting_.waiting(now);
    // A wait that the loop's next report of the socket ends: the bytes read then began arriving
    // before the loop's last readiness wait returned.
    const net::detail::Registration* reg = tcp().socket().registration();
    drained_wait_ = reg != nullptr && !reg->ended && (drained || !reg->readable);
    if constexpr (!kTls) {
      // A receive into a buffer the loop lends once bytes are there: it is made with the loop's
      // other receives and sends of that turn, and the connection holds no buffer meanwhile.
      if (!stream_.begin_wait(now)) {
        return asio::post(stream_.get_executor(), [this] { on_received(asio::error::timed_out, 0); });
      }
      tcp().async_receive_lent(drained,
                               [this](error_code ec, std::size_t n) { on_received(stream_.end_wait(ec), n); });
    } else {
      const auto ready = [this](error_code ec, std::size_t) { on_readable(ec); };
      if (drained) {
        stream_.async_wait_readable_reported(ready);
      } else {
        stream_.async_wait_readable(ready);
      }
    }
  }

  // A send handed to the loop failed: the wait for the next request is cut short, and the
  // connection ends with the failure (on_received). A coroutine finds it when it next writes.
  static void on_send_failed(void* owner) noexcept {
    auto* self = static_cast<ServedConnection*>(owner);
    if (self->busy_ || self->stopping_) return;
    error_code ignored;
    self->tcp().cancel(ignored);
  }

  // A plain connection's receive has ended: `n` bytes in the buffer the loop lent, or `ec`.
  void on_received(error_code ec, std::size_t n)
    requires(!kTls)
  {
    const bool drained = std::exchange(drained_wait_, false);
    // Whatever ended the receive, a connection whose slot went to a new one ends here, unanswered.
    if (!waiting_.serving()) return finish(slot_taken(), false);
    if (stopping_) return finish(ok());
    if (handed().error() != 0) return finish(send_failure(handed().error()), false);
    if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
      if (stream_.head_deadline_passed()) return finish(request_head_timed_out());
      return finish(from_error_code(ec));
    }
    const clock::time_point now = clock::now();
    // The end of the stream or a failure: as a read's outcome.
    if (ec || n == 0) return on_read(false, ec ? ec : error_code(asio::error::eof), now);
    const bool got = engine_.take_lent(tcp().lent(), now);
    tcp().give_back_lent();
    reported_ = drained;
    on_read(got, {}, now);
  }

  // A TLS connection's wait has ended: reads what arrived.
  void on_readable(error_code ec)
    requires kTls
  {
    const bool drained = std::exchange(drained_wait_, false);
    // Whatever ended the wait, a connection whose slot went to a new one ends here, unanswered.
    if (!waiting_.serving()) return finish(slot_taken(), false);
    if (stopping_) return finish(ok());
    if (ec) {
      if (stream_.head_deadline_passed()) return finish(request_head_timed_out());
      return finish(from_error_code(ec));
    }
    const clock::time_point now = clock::now();
    const bool got = engine_.read_now(ec, now);
    reported_ = drained;
    on_read(got, ec, now);
  }

  // Goes on after a read of the socket: `got` bytes, or none yet (`ec` clear), or the end.
  void on_read(bool got, error_code ec, clock::time_point now) {
    if (!got) {
      reported_ = false;
      if (!ec) return wait(now);
      if constexpr (kTls) {
        // OpenSSL has to write before it reads on, and the socket is full.
        if (ec == asio::error::would_block) return go_busy(engine_.read_waiting());
      }
      // The client ended the connection (or it failed): nothing more can arrive.
      if (peer_closed(ec)) {
        if constexpr (kTls) {
          // Answered with our close_notify.
          return finish(ok());
        } else {
          return close();
        }
      }
      return finish(from_error_code(ec), false);
    }
    // A wait that began on a drained socket completes only once the loop's readiness wait
    // reported the socket (readable, or its peer's end of the stream): the first request read
    // now began with bytes that had arrived by then.
    const bool reported = std::exchange(reported_, false);
    if (first_) {
      first_ = false;
      // HTTP/2, or bytes that may still become its preface: a coroutine serves the connection.
      const std::optional<bool> http2 = engine_.starts_http2();
      if (!http2 || *http2) return go_busy(serve_detected());
    } else {
      stream_.set_head_deadline(now + limits_.header);
    }
    next_arrived_before_wait_ = reported;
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
      const bool arrived_before_wait = std::exchange(next_arrived_before_wait_, false);
      engine_.allow_deferring(true);
      try {
        served = engine_.serve_at_once(now, arrived_before_wait);
      } catch (const std::exception& e) {
        engine_.allow_deferring(false);
        engine_.handed().tell(this, &ServedConnection::on_send_failed);
        // As a coroutine's failure would: the connection ends.
        return finish(Error(std::string("task panicked: ") + e.what()));
      }
      engine_.allow_deferring(false);
      // The loop tells this connection when a send of its answers fails.
      engine_.handed().tell(this, &ServedConnection::on_send_failed);
      // Answers handed to the loop go out before the coroutine reads or writes anything.
      if (!served) return go_busy(handed().empty() ? engine_.serve_one() : after_handed(engine_.serve_one()));
      if (!*served) return finish(std::move(*served).error());
      if (!**served) return finish(ok());
      if (engine_.has_buffered()) stream_.set_head_deadline(now + limits_.header);
    }
  }

  // Runs `work` in a coroutine that the lifetime limit and an abort cancel. Its outcome is taken
  // in a later turn of the loop, once the coroutine has let go of its cancellation slot.
  template <class T>
  void go_busy(asio::awaitable<T> work) {
    busy_ = std::make_unique<Busy>();
    busy_running_ = true;
    asio::co_spawn(stream_.get_executor(), settle(std::move(work)),
                   asio::bind_cancellation_slot(busy_->stop.slot(), [this](std::exception_ptr failure) {
                     busy_running_ = false;
                     asio::post(stream_.get_executor(), [this, failure] { after_busy(failure); });
                   }));
  }

  // Writes the bytes handed to the loop that have not gone yet, waiting for the socket as needed.
  // True when all went.
  asio::awaitable<Result<bool>> write_handed() {
    for (;;) {
      const int failed = handed().send_now(tcp().socket());
      if (failed == 0) co_return true;
      if (failed != EAGAIN) co_return send_failure(failed);
      auto [ec, n] = co_await stream_.async_wait_writable(use_nothrow);
      if (ec) co_return from_error_code(ec);
    }
  }

  asio::awaitable<Result<bool>> after_handed(asio::awaitable<Result<bool>> work) {
    Result<bool> written = co_await write_handed();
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
      if (!may_linger || stopping_ || stream_.deadline_passed() || !input_may_follow()) return close();
      // Answers still handed to the loop go before our side is shut; what the socket cannot take
      // now is dropped with the connection.
      if (!handed().empty() && handed().send_now(tcp().socket()) != 0) handed().clear();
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

  // The socket is closed with the connection, after what is still handed to the loop for it (as
  // far as the socket takes it at once).
  void close() {
    if (!handed().empty()) (void)handed().send_now(tcp().socket());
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
  bool http2_ = false;  // the connection speaks HTTP/2
  bool unsure_ = true;  // the socket may hold bytes that no read of this connection has seen
  bool drained_wait_ = false;  // the wait in progress began on a drained socket
  bool reported_ = false;  // the read in hand followed such a wait, ended by the loop's report
  // The next request served began with bytes that had arrived before the loop's last readiness
  // wait returned (see HttpRequest::arrived_before_wait).
  bool next_arrived_before_wait_ = false;
  // Last: it leaves the registry first when the connection is destroyed.
  WaitingEntry waiting_;
};

using PlainConnection = ServedConnection<PlainStream>;
using TlsConnection = ServedConnection<TlsStream>;

// Makes the connection on its loop and starts it: at once when the caller runs there (`fresh`),
// otherwise in a later turn of that loop (its socket joins that loop, its time limits that loop's
// sweep).
template <class Connection>
void start_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  auto make = [&sweep](ConnectionTaskInput&& input, TaskSet::Member&& member) {
    net::AsioHost* host = current_loop_host();
    if (host == nullptr) {
      log::debug("kestrohttpd", "connection closed", {{"error", "no event loop on this thread"}});
      return;
    }
    // It joins the loop's readiness set only when it first waits: a connection answered at once
    // and closed never costs that.
    Result<net::AsioSocket> socket = net::AsioSocket::adopt(*host, input.socket.release(), /*join_now=*/false);
    if (!socket) {
      log::debug("kestrohttpd", "connection closed", {{"error", error_chain_text(socket.error())}});
      return;
    }
    input.connection.loop = current_loop_figures();
    Connection* connection = nullptr;
    try {
      connection = new Connection(std::move(input), std::move(*socket), sweep, std::move(member));
    } catch (const std::bad_alloc&) {
      // No memory for its state (an SSL object, say): the connection is closed unserved.
      log::debug("kestrohttpd", "connection closed", {{"error", "out of memory"}});
      return;
    }
    connection->start();
  };
  if (fresh) return make(std::move(input), std::move(member));
  const asio::any_io_executor loop = input.loop;
  asio::post(loop, [make, input = std::move(input), member = std::move(member)]() mutable {
    make(std::move(input), std::move(member));
  });
}

}  // namespace

void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  start_connection<PlainConnection>(std::move(input), std::move(member), fresh, sweep);
}

void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh) {
  DeadlineSweep& sweep = DeadlineSweep::of(input.loop);
  start_plain_connection(std::move(input), std::move(member), fresh, sweep);
}

void start_tls_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep) {
  start_connection<TlsConnection>(std::move(input), std::move(member), fresh, sweep);
}

}  // namespace kestro
