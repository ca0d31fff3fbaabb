// HTTP/2 on one connection. nghttp2 keeps the protocol state; three coroutines drive it on the
// connection's strand: the reader feeds received bytes into the session and writes the answers
// that are ready at once as far as the socket takes them without waiting (one write per batch of
// input), the writer writes what is left and what stream tasks add later, and the keep-alive
// loop pings a quiet client. A request that
// came whole and whose handling is done at once (RequestHandler::start_request) is answered inside
// the session's input callbacks, its body frames taken as nghttp2 asks for them; a request that
// has to wait (for its handler, its body, or a body frame) gets a stream task of its own on the
// same strand. Either way the session is never touched from two threads.
//
// Response bodies are pulled, never pushed: nghttp2 asks for DATA only while the client's
// flow-control window has room, and only then, once the previous frame has gone out, does the
// stream task ask its ResponseBody for the next frame. DATA frames are written from the body's own
// bytes (nghttp2's no-copy mode); a file region's bytes are read straight into the output behind
// their frame header as the frame is made. Request bodies are the mirror image: the client's
// window opens only as the handler reads.
//
// This file holds the connection's side: the read loop, the write loop, keep-alive pings, the idle
// and head watch and the shutdown watch. The session itself (framing, nghttp2's callbacks) is in
// http2_session.cpp, the streams' lives in http2_streams.cpp.
#include "server/http2.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/socket_io.hpp"
#include "server/http2_session.hpp"

namespace kestro::http2_detail {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long the last frames (a GOAWAY) may take to go out when the session ends on an error.
constexpr std::chrono::seconds kFinalFlushWait{1};

bool is_clean_http2_end(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Writes what the socket takes of the session's output now, without waiting: the number of
// bytes written, with `ec` set to would_block when the socket is full.
std::size_t write_now(PlainStream& io, Http2Session& session, error_code& ec) {
  return io.next_layer().write_some(session.output_buffers(), ec);
}

std::size_t write_now(TlsStream& io, Http2Session& session, error_code& ec) {
  const asio::const_buffer out = session.contiguous_output();
  return io.next_layer().write_now(out.data(), out.size(), ec);
}

// Sends the session's answers from the reader itself, as long as the socket takes them at once;
// the writer is woken only for what is left (a full socket), for the end of the session, or when
// it is writing already.
template <class Stream>
Status flush_now(Stream& io, Http2Session& session) {
  // Output left over from the last try means a full socket: that is the writer's to wait for, and
  // more answers wait in the session's queues (bounded there) until it has gone.
  if (session.writer_busy() || session.has_output() || io.deadline_passed()) {
    session.wake_writer();
    return ok();
  }
  for (;;) {
    if (Status produced = session.produce_output(); !produced) {
      session.wake_writer();
      return produced;
    }
    if (!session.has_output()) break;
    error_code ec;
    const std::size_t n = write_now(io, session, ec);
    if (n > 0) {
      io.note_progress();
      session.consume_output(n);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && session.has_output())) {
      session.wake_writer();
      return ok();
    }
    if (ec) return from_error_code(ec);
    session.output_written();
  }
  // Streams whose next body frame nghttp2 asked for while producing nothing (a window that
  // opened) fetch it now, as they would once a write is done.
  session.wake_frame_requests();
  if (session.finished()) session.wake_writer();
  return ok();
}

// Takes received bytes in and sends the answers (flush_now).
// `arrived_before_wait`: the bytes had arrived before the loop's last readiness wait returned.
template <class Stream>
Status take_input(Stream& io, Http2Session& session, const std::byte* data, std::size_t size,
                  bool arrived_before_wait = false) {
  session.set_inline(true);
  session.set_arrived_before_wait(arrived_before_wait);
  Status status = session.receive(data, size);
  session.set_arrived_before_wait(false);
  if (status) status = flush_now(io, session);
  session.set_inline(false);
  if (!status) session.wake_writer();
  return status;
}

// Reads what has arrived without waiting: the count, or 0 with `ec` set (would_block when
// nothing has; in_progress when TLS has to write before it can read). `drained` tells whether the
// receive left the socket empty, so that the next look at it is the loop's next report: a plain
// receive tells the loop what it found, as the loop's own receives and OpenSSL's do (one that found
// nothing, or took less than it asked for while the loop has seen no end of the stream: data and
// FIN that came together are one readiness edge, and the FIN would wait behind the bytes taken).
std::size_t read_now(PlainStream& io, std::span<std::byte> into, error_code& ec, bool& drained) {
  // Counted on the socket's loop for the missing-path memo: the requests of one read then share
  // one look at its change notices, as over TLS.
  net::AsioSocket& socket = io.next_layer();
  const std::ptrdiff_t n = platform::socket_receive_nowait(socket.native_handle(), into.data(), into.size());
  const int error = n < 0 ? errno : 0;
  drained = socket.note_received(into.size(), n, error);
  if (n > 0) {
    socket.host().loop().count_received(static_cast<std::size_t>(n));
    ec = {};
    return static_cast<std::size_t>(n);
  }
  ec = n == 0 ? error_code(asio::error::eof) : error_code(error, boost::system::system_category());
  return 0;
}

// Over TLS the socket is empty when OpenSSL's last receive from it emptied it
// (TlsSocket::read_drained) and nothing received is left in OpenSSL.
std::size_t read_now(TlsStream& io, std::span<std::byte> into, error_code& ec, bool& drained) {
  const std::size_t n = io.next_layer().read_now(into.data(), into.size(), ec);
  if (ec == asio::error::would_block && SSL_want_write(io.next_layer().native_handle())) ec = asio::error::in_progress;
  drained = (!ec || ec == asio::error::would_block) && io.next_layer().read_drained();
  return n;
}

// Whether the read that waited for the socket (TLS only: a read that has to write first) left it
// empty.
bool drained_after_wait(PlainStream&) { return false; }
bool drained_after_wait(TlsStream& io) { return io.next_layer().read_drained(); }

// Reads, takes in and answers (take_input) until the connection ends. A read is tried at once and
// the socket waited on only when it has nothing; a read that emptied the socket (read_now's
// `drained`) is followed by a wait for the loop's next report, not by a read that would find
// nothing. The requests that come whole in the first read after such a wait are marked as arrived
// before the loop's last readiness wait returned (HttpRequest::arrived_before_wait), as HTTP/1.1
// marks its own: they share the missing-path memo's last read of its change notices.
template <class Stream>
asio::awaitable<Status> read_loop(Stream& io, std::shared_ptr<Http2Session> session,
                                  std::span<const std::byte> received) {
  constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;
  // The first bytes came through the HTTP/1 reader.
  if constexpr (kPlain) io.next_layer().host().loop().count_received(received.size());
  KESTRO_CO_TRY(take_input(io, *session, received.data(), received.size()));
  std::vector<std::byte> buffer(kReadChunk);
  bool drained = false;
  bool after_report = false;  // the next read is the first after a wait for the loop's report
  for (;;) {
    while (session->backlogged()) {
      drained = false;  // what arrived meanwhile has been announced already
      after_report = false;
      co_await session->wait_for_drain();
    }
    error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (io.deadline_passed()) {
      ec = asio::error::timed_out;
    } else if (!drained) {
      n = read_now(io, buffer, ec, drained);
    }
    if (ec == asio::error::would_block) {
      session->reader_waits(true);
      // Wait until the socket has bytes, under the stream's deadline. One that the last receive
      // left empty, with nothing run on the loop since, waits for the loop's next report of the
      // socket without looking at it first; any other looks first.
      error_code waited;
      if (!drained) {
        std::tie(waited, std::ignore) = co_await io.async_wait_readable(use_nothrow);
      } else {
        std::tie(waited, std::ignore) = co_await io.async_wait_readable_reported(use_nothrow);
      }
      session->reader_waits(false);
      // Whatever ended the wait, a connection whose slot went to a new one ends here.
      if (WaitingEntry* waiting = session->context().waiting; waiting && !waiting->serving()) {
        co_return Error("connection slot given to a new connection");
      }
      after_report = drained;
      drained = false;
      if (waited) co_return from_error_code(waited);
      continue;
    }
    bool waited_to_read = false;
    if (ec == asio::error::in_progress) {
      std::tie(ec, n) = co_await io.async_read_some(asio::buffer(buffer), use_nothrow);
      waited_to_read = true;
    }
    const bool arrived_before_wait = std::exchange(after_report, false) && !waited_to_read;
    if (ec) {
      if (!is_clean_http2_end(ec)) co_return from_error_code(ec);
      // A half-close: the answers still go out, and the session ends by the idle rule (or by an
      // error of the writer, or the lifetime), not here.
      session->end_input();
      asio::steady_timer forever(session->executor(), clock::time_point::max());
      co_await forever.async_wait(use_nothrow);
      co_return ok();
    }
    io.note_progress();
    if (waited_to_read) drained = drained_after_wait(io);
    KESTRO_CO_TRY(take_input(io, *session, buffer.data(), n, arrived_before_wait));
  }
}

template <class Stream>
asio::awaitable<Status> write_all(Stream& io, Http2Session& session) {
  // Over TLS the output is one run of bytes, which becomes full records.
  error_code ec;
  if (session.contiguous()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(io, session.contiguous_output(), use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(io, session.output_buffers(), use_nothrow);
  }
  if (ec) co_return from_error_code(ec);
  co_return ok();
}

template <class Stream>
asio::awaitable<Status> write_loop(Stream& io, std::shared_ptr<Http2Session> session) {
  for (;;) {
    KESTRO_CO_TRY(session->produce_output());
    if (!session->has_output()) {
      if (session->finished()) co_return ok();
      session->wake_frame_requests();
      co_await session->wait_for_work();
      continue;
    }
    session->set_writer_busy(true);
    Status written = co_await write_all(io, *session);
    session->set_writer_busy(false);
    if (!written) co_return written;
    session->clear_output();
    session->output_written();
  }
}

// `tls`: the connection's TLS object (null in cleartext), whose record buffers a quiet connection
// gives back with the session's own storage.
asio::awaitable<Status> keep_alive(std::shared_ptr<Http2Session> session, SSL* tls) {
  asio::steady_timer timer(session->executor());
  const auto interval = session->settings().ping_interval;
  for (;;) {
    timer.expires_at(session->last_read() + interval);
    co_await timer.async_wait(use_nothrow);
    if (clock::now() < session->last_read() + interval) continue;
    session->release_idle_storage();
    if (session->input_ended()) {
      // Nothing can acknowledge a PING any more: the idle rule ends the session.
      timer.expires_at(clock::time_point::max());
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    // Not while OpenSSL holds received bytes not yet read (a reader paused by a backlog); OpenSSL
    // itself refuses while a record is half written.
    if (tls && SSL_has_pending(tls) == 0) SSL_free_buffers(tls);
    session->send_ping();
    timer.expires_after(session->settings().ping_ack_limit);
    co_await (session->wait_for_ping_ack() || timer.async_wait(use_nothrow));
    if (!session->ping_acked()) co_return Error("keep-alive timed out", ErrorKind::timed_out);
  }
}

// Ends a connection that has been idle (no stream, and no request or request body arriving) for
// the idle limit, or at once once idle after the client's half-close, with a GOAWAY, and one whose
// request head has been arriving in CONTINUATION frames for longer than the head limit, at once.
// Resets the streams whose answers have waited for the client for the idle limit (a client that
// opens no window, or reads nothing): a connection whose only traffic is PINGs and such streams
// thus ends like an idle one.
asio::awaitable<Status> watch_idle(std::shared_ptr<Http2Session> session, clock::duration idle, clock::duration head) {
  asio::steady_timer& timer = session->watch_timer();
  bool ending = false;
  for (;;) {
    const auto now = clock::now();
    const auto& started = session->head_started();
    if (started && now >= *started + head) co_return Error("request head timed out", ErrorKind::timed_out);
    auto next = now + idle;  // streams are open: look again later
    if (!ending && session->idle()) {
      // After a half-close no request can come: nothing is left to wait for.
      next = session->input_ended() ? now : session->last_activity() + idle;
      if (now >= next) {
        // The session ends once the GOAWAY has left; the writer finishes it.
        ending = true;
        session->begin_shutdown();
        next = clock::time_point::max();
      }
    } else if (ending) {
      next = clock::time_point::max();
    }
    // Answers that wait for the client past the idle limit are given up, also after a GOAWAY.
    if (!session->idle()) next = std::min(next, session->reset_stalled_streams(now, idle));
    if (started) next = std::min(next, *started + head);
    timer.expires_at(next);
    co_await timer.async_wait(use_nothrow);
  }
}

asio::awaitable<Status> watch_shutdown(std::shared_ptr<Http2Session> session, ShutdownFlag* shutdown) {
  if (shutdown) {
    co_await shutdown->wait();
    if (shutdown->is_set()) session->begin_shutdown();
  }
  asio::steady_timer forever(session->executor(), clock::time_point::max());
  co_await forever.async_wait(use_nothrow);
  co_return ok();
}

template <class Stream>
asio::awaitable<Status> serve(Stream& io, const ServeContext& context, std::span<const std::byte> received,
                              Http2Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // Reads and writes are tried at once and never block (TLS sockets are non-blocking already).
    error_code ignored;
    io.next_layer().non_blocking(true, ignored);
  }
  auto session = std::make_shared<Http2Session>(executor, context, settings, std::is_same_v<Stream, TlsStream>);
  KESTRO_CO_TRY(session->start());
  SSL* tls = nullptr;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // OpenSSL's record buffers stay while the connection is busy (see TlsSocket): they are given
    // back with the session's storage once the connection has been quiet for the ping interval.
    tls = io.next_layer().native_handle();
  }

  Status status = ok();
  bool cancelled = false;
  try {
    auto outcome = co_await (read_loop(io, session, received) || write_loop(io, session) || keep_alive(session, tls) ||
                             watch_idle(session, context.limits.idle, context.limits.header) ||
                             watch_shutdown(session, context.shutdown));
    status = std::visit([](Status& s) { return std::move(s); }, outcome);
  } catch (const boost::system::system_error&) {
    // The connection's lifetime ran out, or its task was aborted.
    cancelled = true;
  }
  if (status && session->failure()) status = *session->failure();

  // Every stream task ends before the connection does; the handler and the connection facts they
  // use belong to the connection task.
  co_await asio::this_coro::reset_cancellation_state();
  session->close();
  co_await session->wait_for_tasks();

  // A protocol error leaves a GOAWAY queued: it goes out if it can do so quickly (and unless a
  // write was cut off halfway, which leaves nothing sensible to add).
  if (!cancelled && !status && !session->has_output() && !status.error().has_kind(ErrorKind::io) &&
      !status.error().has_kind(ErrorKind::timed_out)) {
    if (session->produce_output() && session->has_output()) {
      asio::steady_timer limit(executor, kFinalFlushWait);
      co_await (write_all(io, *session) || limit.async_wait(use_nothrow));
    }
  }
  if (cancelled) co_return Error("connection cancelled");
  co_return status;
}

}  // namespace

}  // namespace kestro::http2_detail

namespace kestro {

asio::awaitable<Status> serve_http2(PlainStream& stream, const ServeContext& context,
                                    std::span<const std::byte> received, const Http2Settings& settings) {
  return http2_detail::serve(stream, context, received, settings);
}

asio::awaitable<Status> serve_http2(TlsStream& stream, const ServeContext& context, std::span<const std::byte> received,
                                    const Http2Settings& settings) {
  return http2_detail::serve(stream, context, received, settings);
}

}  // namespace kestro