#include "server/listener.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>

#include "common/log.hpp"
#include "server/tls.hpp"

namespace kestro {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "kestrohttpd";
constexpr int kBacklog = 128;

// Accept errors that concern one incoming connection or a passing shortage, not the listening
// socket: they are retried after a back-off and never end the listener.
bool is_transient_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    // Pending network errors of the new connection, which accept(2) reports on Linux.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

struct AcceptContext {
  ListenerTaskInput& input;
  tcp::acceptor& acceptor;
  TaskSet& connections;
  // The local address of every accepted connection when the listener is bound to one address (a
  // wildcard listener's connections each ask the system for theirs).
  std::optional<tcp::endpoint> fixed_local;
};

// Runs the gates for one accepted connection and starts its task. An error ends the listener.
Status admit(AcceptContext& context, tcp::socket socket, const tcp::endpoint& peer) {
  ListenerTaskInput& in = context.input;
  error_code ec;
  const tcp::endpoint local = context.fixed_local ? *context.fixed_local : socket.local_endpoint(ec);
  if (ec) {
    // The connection went away before it could be served; the listening socket is fine.
    log::debug(kTarget, "connection closed", {{"error", from_error_code(ec).message()}});
    return ok();
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    log::debug(kTarget, "TCP latency configuration failed", {{"error", from_error_code(ec).message()}});
    return ok();
  }

  const SocketAddress peer_addr = from_endpoint(peer);
  std::optional<AdmittedClient> admitted = admit_client(*in.serving, *in.connection_slots, peer_addr.ip);
  if (!admitted) return ok();

  std::shared_ptr<const TlsServerConfig> tls;
  if (in.tls) {
    Result<std::shared_ptr<const TlsServerConfig>> current = current_tls_config(*in.tls);
    if (!current) return std::move(current).error();
    tls = std::move(*current);
  }

  ConnectionTaskInput task{
      std::move(socket),
      admitted->limits,
      std::move(admitted->permit),
      std::move(admitted->slot),
      in.handler,
      Connection{from_endpoint(local), peer_addr, in.tls != nullptr, admitted->client_ip, false, nullptr, {}},
      std::move(tls),
      in.shutdown,
      in.blocking,
  };
  const auto strand = task.socket.get_executor();
  if (!task.tls) {
    start_plain_connection(std::move(task), context.connections.adopt(strand));
    return ok();
  }
  context.connections.spawn(strand, connection_task(std::move(task)));
  return ok();
}

asio::awaitable<Status> accept_loop(AcceptContext context) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The connection's home for its whole life: the next event loop.
    asio::any_io_executor home = context.input.loops->next();
    tcp::endpoint peer;
    auto [ec, socket] = co_await context.acceptor.async_accept(home, peer, use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return Error("task was cancelled");
      if (!is_transient_accept_error(ec)) co_return from_error_code(ec);
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      log::error(kTarget, "accept failed; retrying",
                 {{"error", from_error_code(ec).message()}, {"retry_ms", static_cast<std::int64_t>(backoff.count())}});
      asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    Status admitted = admit(context, std::move(socket), peer);
    if (!admitted) co_return admitted;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<AdmittedClient> admit_client(const ServingCell& serving, ConnectionSlots& slots, const IpAddress& peer_ip) {
  const std::shared_ptr<const ServingState> state = serving.load();
  const IpAddress client_ip = canonical_ip(peer_ip);
  const bool trusted = std::any_of(state->trusted_proxy_cidrs.begin(), state->trusted_proxy_cidrs.end(),
                                   [&](const IpNetwork& network) { return network.contains(client_ip); });
  ConnectionAdmission::Outcome admission = state->admission->admit_connection(client_ip, trusted);
  if (!admission.admitted) return std::nullopt;
  std::optional<ConnectionSlots::Permit> slot = slots.try_acquire();
  if (!slot) {
    state->admission->add_connection_rejected();
    return std::nullopt;
  }
  return AdmittedClient{client_ip, std::move(admission.permit), std::move(*slot),
                        ConnectionLimits::from(state->admission->settings())};
}

ConnectionLimits ConnectionLimits::from(const ProtectionSettings& settings) {
  auto secs = [](std::uint64_t n) { return std::chrono::seconds(static_cast<std::int64_t>(n)); };
  return {secs(settings.handshake_seconds), secs(settings.header_seconds), secs(settings.idle_connection_seconds),
          secs(settings.connection_lifetime_seconds)};
}

asio::awaitable<Status> tcp_listener_task(ListenerTaskInput in) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint = to_endpoint(in.listen);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; on
  // Linux it never lets two listeners share an address. SO_REUSEPORT is never set.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) {
    Error error = from_error_code(ec);
    in.report.send(error.message());
    co_return error;
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    BindReportSender dropped = std::move(in.report);
    co_return from_error_code(ec);
  }
  const SocketAddress bound = from_endpoint(local);
  in.report.send(bound);
  const std::string listen_text = in.listen.to_string();
  log::info(kTarget, "listener bound",
            {{"listen", listen_text}, {"local_addr", bound.to_string()}, {"tls", in.tls != nullptr}});
  log::info(kTarget, "KestroHTTP ready", {{"listen", listen_text}, {"tls", in.tls != nullptr}});

  TaskSet connections(in.io_executor, false);
  // Named, not a temporary inside the co_await: GCC 12 may destroy such a temporary twice.
  AcceptContext accepting{in, acceptor, connections, std::nullopt};
  if (!local.address().is_unspecified()) accepting.fixed_local = local;
  auto served = co_await (accept_loop(accepting) || in.shutdown->wait());
  if (served.index() == 0) {
    // The accept loop ends only with an error; dropping the set aborts every connection.
    Status failed = std::get<0>(std::move(served));
    connections.abort_all();
    co_await connections.join();
    co_return failed;
  }

  // Drain: the listening socket stays open but is no longer accepted from.
  asio::steady_timer drain_timer(executor, kDrainWait);
  auto drained = co_await (connections.join() || drain_timer.async_wait(use_nothrow));
  if (drained.index() == 1) {
    connections.abort_all();
    co_await connections.join();
  }
  acceptor.close(ec);
  co_return ok();
}

}  // namespace kestro
