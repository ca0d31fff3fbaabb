// The connection task: the TLS handshake, serving under the lifetime limit, and the close.
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "common/log.hpp"
#include "server/deadline_sweep.hpp"
#include "server/http1.hpp"
#include "server/listener.hpp"
#include "server/tls.hpp"

namespace kestro {

namespace {

using boost::asio::ip::tcp;
using clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestrohttpd";
// How long a TLS connection that ended normally waits for the peer's close_notify.
constexpr std::chrono::milliseconds kTlsCloseWait{500};

// Serves HTTP on `stream` under the lifetime limit, counted from now. Returns true when serving
// ended normally (the client closed, keep-alive ended).
template <class Stream>
asio::awaitable<bool> serve_limited(Stream& stream, const ConnectionTaskInput& in, DeadlineSweep& sweep) {
  auto executor = co_await asio::this_coro::executor;
  const ServeContext context{*in.handler, in.connection, in.limits, in.shutdown, in.blocking};
  // Serving is spawned with a cancellation slot of its own, which the lifetime deadline (watched
  // by the loop's sweep, no timer of its own) and an abort of this task both reach.
  asio::cancellation_signal stop;
  SweepDeadline lifetime(sweep, clock::now() + in.limits.lifetime,
                         [&stop] { stop.emit(asio::cancellation_type::terminal); });
  asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  if (own.slot().is_connected()) {
    own.slot().assign([&stop](asio::cancellation_type type) { stop.emit(type); });
  }
  auto [failure, served] = co_await asio::co_spawn(
      executor, serve_http(stream, context), asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
  lifetime.cancel();
  if (own.slot().is_connected()) own.slot().clear();
  // Cut off by the lifetime limit (or an abort): serving was dropped at once; nothing is logged.
  if (failure) co_return false;
  if (!served) {
    log::debug(kTarget, "connection closed", {{"error", error_chain_text(served.error())}});
    co_return false;
  }
  co_return true;
}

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

}  // namespace

asio::awaitable<Status> connection_task(ConnectionTaskInput in) {
  auto executor = co_await asio::this_coro::executor;
  DeadlineSweep& sweep = DeadlineSweep::of(executor);
  TlsSocket tls(std::move(in.socket), in.tls->native_handle());
  {
    auto cut = [&tls] {
      boost::system::error_code ignored;
      tls.next_layer().cancel(ignored);
    };
    SweepDeadline limit(sweep, clock::now() + in.limits.handshake, cut);
    const auto [failed] = co_await tls.async_handshake(use_nothrow);
    if (failed || limit.passed()) {
      log::debug(kTarget, "TLS handshake rejected or timed out");
      co_return ok();
    }
  }
  record_tls_facts(tls.native_handle(), in.connection);
  TlsStream stream(std::move(tls), in.limits.idle, sweep);
  const bool ended_normally = co_await serve_limited(stream, in, sweep);
  if (ended_normally) {
    // Say goodbye properly, but never wait long for a peer that does not answer.
    auto cut = [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().next_layer().cancel(ignored);
    };
    SweepDeadline limit(sweep, clock::now() + kTlsCloseWait, cut);
    co_await stream.next_layer().async_shutdown(use_nothrow);
  }
  co_return ok();
}

}  // namespace kestro
