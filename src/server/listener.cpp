#include "server/listener.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "net/asio_socket.hpp"
#include "platform/socket_accept.hpp"
#include "server/deadline_sweep.hpp"
#include "server/plain_start.hpp"
#include "server/tls.hpp"

namespace kestro {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kListenerTarget = "kestrohttpd";
constexpr int kBacklog = 128;

// How long the kernel holds a connection that has sent nothing before handing it over anyway.
// Clients send their request (or TLS hello, or HTTP/2 preface) at once, so each is accepted with
// its first bytes there and served in the turn that accepts it, without a wait of its own in the
// reactor; a connection that stays silent is accepted after about this long, and its handshake
// and head limits count from then.
constexpr int kAcceptAfterSilence = 1;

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

// One event loop's share of a listener: the set of the connection tasks that live on the loop
// (together, the listener's task set). The loop's descriptor of the listening socket belongs to
// its accept loop, so it is closed on the loop, while the loop still exists, however the listener
// ends.
struct LoopShare {
  explicit LoopShare(const asio::any_io_executor& executor)
      : loop(executor), sweep(&DeadlineSweep::of(executor)), connections(executor, false) {}
  asio::any_io_executor loop;
  // The loop's deadline sweep, looked up once (each lookup takes the loop's service lock).
  DeadlineSweep* sweep;
  TaskSet connections;
  // The serving state as this loop's accept loop last saw it.
  ServingCell::Snapshot serving;
  // Which of the other loops the next balance check looks at.
  std::size_t turn = 0;
};

// What the accept loops of one listener share. Each holds a reference, so the state outlives an
// accept loop that is still ending when the listener task is gone.
struct ListenerShared {
  explicit ListenerShared(ListenerTaskInput in) : input(std::move(in)) {}
  ListenerTaskInput input;
  // The local address of every accepted connection when the listener is bound to one address (a
  // wildcard listener's connections each ask the system for theirs).
  std::optional<SocketAddress> fixed_local;
  // Accepted connections start with Nagle's algorithm off (it was switched off on the listening
  // socket); otherwise it is switched off for each.
  bool nagle_off_on_accept = false;
  std::vector<std::unique_ptr<LoopShare>> shares;
};


// How many connections a loop accepts in a row before it lets its other work run.
constexpr std::size_t kAcceptBatch = 16;

// A loop compares itself with another only once it holds this many connections. Below that it is
// far from busy, and what it holds is mostly short-lived (a connection per request): a hand-over
// then buys no balance that lasts, and costs the other loop a post from this thread, most often
// the wake-up of a sleeping thread, and a loop turn of its own. A burst of lasting connections
// still ends within one connection of an even split once it is past this count.
constexpr std::size_t kBalanceFrom = 4;

// The loop that serves a connection accepted on loop `self`: `self`, unless it holds at least
// kBalanceFrom connections and more than the loop it is compared with this time (each of the
// others in turn, allowing an eighth more at higher counts), which then takes the connection over.
// Whichever loop wakes first accepts, so without this a burst of connections (a client opening its
// pool) could all land on one loop.
std::size_t serving_loop(ListenerShared& shared, std::size_t self) {
  const std::size_t count = shared.shares.size();
  if (count == 1) return self;
  LoopShare& mine = *shared.shares[self];
  const std::size_t here = mine.connections.running_estimate();
  if (here < kBalanceFrom) return self;
  mine.turn = mine.turn + 1 >= count - 1 ? 0 : mine.turn + 1;
  const std::size_t other = (self + 1 + mine.turn) % count;
  const std::size_t there = shared.shares[other]->connections.running_estimate();
  return here > there + there / 8 ? other : self;
}

// The address the connected socket `fd` is bound to.
SocketAddress local_address_of(int fd, error_code& ec) {
  tcp::endpoint local;
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &length) != 0) {
    ec = error_code(errno, boost::system::system_category());
    return {};
  }
  local.resize(length);
  return from_endpoint(local);
}

// Runs the gates for one connection accepted on loop `self` (its descriptor `fd`, owned from
// here on) and starts its task; the connection's socket joins the loop that serves it there. An
// error ends the listener.
Status admit(ListenerShared& shared, std::size_t self, int fd, const tcp::endpoint& peer) {
  ListenerTaskInput& in = shared.input;
  const std::size_t serving = serving_loop(shared, self);
  LoopShare& home = *shared.shares[serving];
  FileHandle owned(fd);
  error_code ec;
  const SocketAddress local = shared.fixed_local ? *shared.fixed_local : local_address_of(fd, ec);
  if (ec) {
    // The connection went away before it could be served; the listening socket is fine.
    log::debug(kListenerTarget, "connection closed", {{"error", from_error_code(ec).message()}});
    return ok();
  }
  const int on = 1;
  if (!shared.nagle_off_on_accept && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    log::debug(kListenerTarget, "TCP latency configuration failed",
               {{"error", from_error_code(error_code(errno, boost::system::system_category())).message()}});
    return ok();
  }

  const SocketAddress peer_addr = from_endpoint(peer);
  std::optional<AdmittedClient> admitted =
      admit_client(in.serving->load(shared.shares[self]->serving), *in.connection_slots, peer_addr.ip);
  if (!admitted) return ok();

  std::shared_ptr<const TlsServerConfig> tls;
  if (in.tls) {
    Result<std::shared_ptr<const TlsServerConfig>> current = current_tls_config(*in.tls);
    if (!current) return std::move(current).error();
    tls = std::move(*current);
  }

  const bool over_tls = in.tls != nullptr;
  // Made where it is passed, so that it reaches the connection without a move on the way.
  const auto task = [&] {
    return ConnectionTaskInput{
        std::move(owned),
        home.loop,
        admitted->limits,
        std::move(admitted->permit),
        std::move(admitted->slot),
        in.handler.get(),
        Connection{local, peer_addr, over_tls, admitted->client_ip, false, nullptr, {}, nullptr},
        std::move(tls),
        in.shutdown.get(),
        in.blocking.get(),
    };
  };
  if (!over_tls) {
    // Served where it was accepted, the connection reads its request at once, in this turn.
    start_plain_connection(task(), home.connections.adopt(home.loop), serving == self, *home.sweep);
    return ok();
  }
  start_tls_connection(task(), home.connections.adopt(home.loop), serving == self, *home.sweep);
  return ok();
}

// Accepts on loop `self`, from `descriptor` (its own descriptor of the listening socket, which
// joins the loop's readiness set here), until an error that is not passing, which it ends with.
// The socket reports new connections only (edge-triggered): each report is drained until the
// accept finds none.
asio::awaitable<Status> accept_loop(std::shared_ptr<ListenerShared> shared, std::size_t self, FileHandle descriptor) {
  LoopShare& share = *shared->shares[self];
  net::AsioHost* host = current_loop_host();
  if (host == nullptr) co_return Error("no event loop on the listener's thread");
  const int listen_fd = descriptor.fd();
  Result<net::AsioSocket> adopted = net::AsioSocket::adopt(*host, descriptor.release());
  if (!adopted) co_return std::move(adopted).error();
  net::AsioSocket listening = std::move(*adopted);
  std::chrono::milliseconds backoff{0};
  std::size_t batch = 0;
  // A connection that came before the loop's registration is accepted at once.
  bool wait_first = false;
  for (;;) {
    if (wait_first) {
      // Whichever loop looks first takes what is waiting.
      auto [waited] = co_await listening.async_wait_reported(asio::socket_base::wait_read, use_nothrow);
      if (waited == asio::error::operation_aborted) co_return Error("task was cancelled");
      if (waited) co_return from_error_code(waited);
    }
    tcp::endpoint peer;
    auto peer_size = static_cast<std::uint32_t>(peer.capacity());
    const int fd = platform::accept_connection(listen_fd, peer.data(), &peer_size);
    if (fd < 0) {
      const error_code ec(errno, boost::system::system_category());
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // No connection waits (any more, or another loop took it): wait for the next report.
        batch = 0;
        wait_first = true;
        continue;
      }
      if (!is_transient_accept_error(ec)) co_return from_error_code(ec);
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      log::error(kListenerTarget, "accept failed; retrying",
                 {{"error", from_error_code(ec).message()}, {"retry_ms", static_cast<std::int64_t>(backoff.count())}});
      asio::steady_timer pause(share.loop, backoff);
      auto [cancelled] = co_await pause.async_wait(use_nothrow);
      if (cancelled) co_return Error("task was cancelled");
      // The connection that could not be taken is still queued, with no report to come for it.
      wait_first = false;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    peer.resize(peer_size);
    Status admitted = admit(*shared, self, fd, peer);
    if (!admitted) co_return admitted;
    wait_first = false;
    if (++batch == kAcceptBatch) {
      batch = 0;
      co_await asio::post(share.loop, asio::use_awaitable);
    }
  }
}

// Waits until no connection of the listener is left.
asio::awaitable<void> join_connections(ListenerShared& shared) {
  for (auto& share : shared.shares) co_await share->connections.join();
}

void abort_connections(ListenerShared& shared) {
  for (auto& share : shared.shares) share->connections.abort_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<AdmittedClient> admit_client(const ServingCell& serving, ConnectionSlots& slots, const IpAddress& peer_ip) {
  const std::shared_ptr<const ServingState> state = serving.load();
  return admit_client(*state, slots, peer_ip);
}

std::optional<AdmittedClient> admit_client(const ServingState& state, ConnectionSlots& slots, const IpAddress& peer_ip) {
  const IpAddress client_ip = canonical_ip(peer_ip);
  const bool trusted = std::any_of(state.trusted_proxy_cidrs.begin(), state.trusted_proxy_cidrs.end(),
                                   [&](const IpNetwork& network) { return network.contains(client_ip); });
  ConnectionAdmission::Outcome admission = state.admission->admit_connection(client_ip, trusted);
  if (!admission.admitted) return std::nullopt;
  std::optional<ConnectionSlots::Permit> slot = slots.try_acquire();
  if (!slot) {
    // Every slot is taken: the connection that has waited longest for a request gives its slot
    // up, and only when none waits is the new one refused. Either way one connection is closed
    // for want of a slot, and counted.
    state.admission->add_connection_rejected();
    slot = slots.reclaim();
    if (!slot) return std::nullopt;
  }
  return AdmittedClient{client_ip, std::move(admission.permit), std::move(*slot),
                        ConnectionLimits::from(state.admission->settings())};
}

ConnectionLimits ConnectionLimits::from(const ProtectionSettings& settings) {
  auto secs = [](std::uint64_t n) { return std::chrono::seconds(static_cast<std::int64_t>(n)); };
  return {secs(settings.handshake_seconds), secs(settings.header_seconds), secs(settings.idle_connection_seconds),
          secs(settings.connection_lifetime_seconds)};
}

asio::awaitable<Status> tcp_listener_task(ListenerTaskInput input) {
  auto executor = co_await asio::this_coro::executor;
  // The loops stay with this task alone: they are let go of (and their threads joined) only where
  // the task ends, never by an accept loop on one of them.
  const std::shared_ptr<EventLoops> loops = std::move(input.loops);
  auto shared = std::make_shared<ListenerShared>(std::move(input));
  ListenerTaskInput& in = shared->input;
  for (std::size_t i = 0; i < loops->size(); ++i) shared->shares.push_back(std::make_unique<LoopShare>(loops->at(i)));
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint = to_endpoint(in.listen);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; on
  // Linux it never lets two listeners share an address. SO_REUSEPORT is never set.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec && !platform::accept_after_first_bytes(acceptor.native_handle(), kAcceptAfterSilence)) {
    log::debug(kListenerTarget, "accepting after the first bytes is not available",
               {{"error", from_error_code(error_code(errno, boost::system::system_category())).message()}});
  }
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) {
    Error error = from_error_code(ec);
    in.report.send(error.message());
    co_return error;
  }
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  // The loops accept without waiting and wait for readiness through their reactors.
  if (!ec) acceptor.non_blocking(true, ec);
  // The task keeps the listening socket itself, registered nowhere, until the drain has ended;
  // every loop accepts through a descriptor of its own.
  FileHandle listening;
  if (!ec) listening = FileHandle(acceptor.release(ec));
  // A loop only ever waits on its descriptor and accepts from it directly (the descriptors share
  // the listening socket's non-blocking mode).
  std::vector<FileHandle> loop_descriptors;
  for (std::size_t i = 0; i < shared->shares.size() && !ec; ++i) {
    FileHandle descriptor(platform::duplicate_socket(listening.fd()));
    if (!descriptor) {
      ec = error_code(errno, boost::system::system_category());
      break;
    }
    loop_descriptors.push_back(std::move(descriptor));
  }
  if (ec) {
    BindReportSender dropped = std::move(in.report);
    co_return from_error_code(ec);
  }
  const SocketAddress bound = from_endpoint(local);
  in.report.send(bound);
  const std::string listen_text = in.listen.to_string();
  log::info(kListenerTarget, "listener bound",
            {{"listen", listen_text}, {"local_addr", bound.to_string()}, {"tls", in.tls != nullptr}});
  log::info(kListenerTarget, "KestroHTTP ready", {{"listen", listen_text}, {"tls", in.tls != nullptr}});

  shared->nagle_off_on_accept = platform::disable_nagle_for_accepted(listening.fd());
  if (!local.address().is_unspecified()) shared->fixed_local = from_endpoint(local);

  // Every loop accepts; the first accept loop to fail ends the listener.
  TaskSet accepting(executor, true);
  for (std::size_t i = 0; i < shared->shares.size(); ++i) {
    accepting.spawn(shared->shares[i]->loop, accept_loop(shared, i, std::move(loop_descriptors[i])));
  }
  auto served = co_await (accepting.next() || in.shutdown->wait());
  accepting.abort_all();
  co_await accepting.join();
  if (served.index() == 0) {
    // An accept loop ends only with an error; the listener's connections are aborted.
    std::optional<Status> failed = std::get<0>(std::move(served));
    abort_connections(*shared);
    co_await join_connections(*shared);
    if (failed && !*failed) co_return std::move(*failed).error();
    co_return Error("task was cancelled");
  }

  // Drain: the listening socket stays open but is no longer accepted from.
  asio::steady_timer drain_timer(executor, kDrainWait);
  auto drained = co_await (join_connections(*shared) || drain_timer.async_wait(use_nothrow));
  if (drained.index() == 1) {
    abort_connections(*shared);
    co_await join_connections(*shared);
  }
  listening.reset();
  co_return ok();
}

}  // namespace kestro
