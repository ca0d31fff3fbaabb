// TCP listeners and the connection task: binding, the accept loop with its gates, the drain, and
// the serving of one connection (TLS handshake, HTTP/1.1 and HTTP/2, time limits).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/net.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"
#include "server/runtime.hpp"

namespace kestro {

class DeadlineSweep;
class TlsConfigCell;
class TlsServerConfig;

// Held for the life of one admitted connection; releasing it lowers its client's count of open
// connections.
class ConnectionHold {
 public:
  virtual ~ConnectionHold() = default;
};

// The connection admission the listeners call for every accepted connection. The admission
// controller implements it; ConnectionGate is what a server without one uses: it admits every
// connection without a client entry (the controller's mode "off").
class ConnectionAdmission {
 public:
  struct Outcome {
    bool admitted = true;
    std::unique_ptr<ConnectionHold> permit;  // null for an admission without a client entry
  };
  virtual ~ConnectionAdmission() = default;
  virtual Outcome admit_connection(const IpAddress& client_ip, bool trusted) = 0;
  // The protection settings in force.
  virtual const ProtectionSettings& settings() const noexcept = 0;
  // Counts a connection closed for want of a free connection slot.
  virtual void add_connection_rejected() noexcept = 0;
};

class ConnectionGate final : public ConnectionAdmission {
 public:
  explicit ConnectionGate(ProtectionSettings settings) : settings_(std::move(settings)) {}
  Outcome admit_connection(const IpAddress&, bool) override { return {}; }
  const ProtectionSettings& settings() const noexcept override { return settings_; }
  void add_connection_rejected() noexcept override { rejected_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t connection_rejected() const noexcept { return rejected_.load(std::memory_order_relaxed); }

 private:
  ProtectionSettings settings_;
  std::atomic<std::uint64_t> rejected_{0};
};

// The reloadable state a listener reads for each accepted connection.
struct ServingState {
  std::vector<IpNetwork> trusted_proxy_cidrs;
  std::shared_ptr<ConnectionAdmission> admission;
  // The request body limit (`max_body_bytes`, a start-up setting) that HTTP/3 holds bodies to.
  std::uint64_t max_body_bytes = UINT64_MAX;
};

// The read-write cell holding the current ServingState. Readers copy the shared reference under
// the read lock and let go at once, or keep a snapshot of their own that they refresh only when
// the cell's content has changed since (a plain load of a counter that changes with it).
class ServingCell {
 public:
  // One reader's copy of the state and of the count of changes it was taken at. Used by one
  // thread at a time.
  struct Snapshot {
    std::uint64_t changes = 0;
    std::shared_ptr<const ServingState> state;
  };

  explicit ServingCell(std::shared_ptr<const ServingState> state) : state_(std::move(state)) {}
  std::shared_ptr<const ServingState> load() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  // The state in force, from `snapshot` unless the cell changed after it was taken.
  const ServingState& load(Snapshot& snapshot) const {
    const std::uint64_t changes = changes_.load(std::memory_order_acquire);
    if (!snapshot.state || snapshot.changes != changes) {
      // A change between the count and the copy leaves the snapshot newer than its count; the
      // next call takes it again.
      snapshot.state = load();
      snapshot.changes = changes;
    }
    return *snapshot.state;
  }
  void replace(std::shared_ptr<const ServingState> state) {
    std::unique_lock lock(mutex_);
    state_.swap(state);
    changes_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ServingState> state_;
  std::atomic<std::uint64_t> changes_{0};
};

// The four time limits of one connection, from the protection settings.
struct ConnectionLimits {
  std::chrono::seconds handshake{10};
  std::chrono::seconds header{10};
  std::chrono::seconds idle{30};
  std::chrono::seconds lifetime{300};

  static ConnectionLimits from(const ProtectionSettings& settings);
};

// How long a listener waits for its connections after shutdown before it aborts them.
inline constexpr std::chrono::seconds kDrainWait{35};

// A client that passed the connection gate and holds a connection slot.
struct AdmittedClient {
  IpAddress client_ip;  // canonical_ip of the peer
  std::unique_ptr<ConnectionHold> permit;
  ConnectionSlots::Permit slot;
  ConnectionLimits limits;  // from the protection settings in force
};

// The gate every listener (TCP and QUIC) applies to a new connection: the connection admission
// with the client's IP (trusted when it lies in a trusted proxy network), then one connection slot
// taken without waiting, or else the slot of the connection that has waited longest for a request
// (ConnectionSlots::reclaim, which closes that one); nullopt when the admission refuses or no slot
// can be had. A connection closed for want of a slot, the new one or the one whose slot it took,
// counts in `connection_rejected`.
std::optional<AdmittedClient> admit_client(const ServingCell& serving, ConnectionSlots& slots, const IpAddress& peer_ip);
std::optional<AdmittedClient> admit_client(const ServingState& serving, ConnectionSlots& slots, const IpAddress& peer_ip);

// Everything one connection task takes. The handler, the shutdown flag and the blocking pool
// belong to the listener, which outlives its connections (it ends only once every connection
// task has ended), so a connection refers to them without sharing them.
struct ConnectionTaskInput {
  // The accepted connection's descriptor (non-blocking, TCP_NODELAY already on), which joins the
  // loop of `loop` when the connection is made there.
  FileHandle socket;
  boost::asio::any_io_executor loop;
  ConnectionLimits limits;
  std::unique_ptr<ConnectionHold> permit;
  ConnectionSlots::Permit slot;
  RequestHandler* handler;
  Connection connection;
  std::shared_ptr<const TlsServerConfig> tls;  // null on a plain-HTTP listener
  ShutdownFlag* shutdown;                      // the server's; HTTP/2 connections send GOAWAY on it
  BlockingPool* blocking;                      // where file bodies are read off the event loop; may be null
};

// Serves one accepted plain-TCP connection (HTTP/1.1, or HTTP/2 from its preface) from callbacks
// on its loop, holding no coroutine while it waits for a request; `member` is its entry in the
// listener's task set, ended with the connection (an abort of the set stops it at once). The
// loop must be a thread of run_event_loop: the socket joins that thread's net::Loop. `fresh` says
// that the caller runs on the connection's own loop:
// the connection then starts at once, in this turn; otherwise in a later turn of its loop. Either
// way it reads the socket at once: on loopback and on a fast network the request is mostly there
// by then.
void start_plain_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh = false);
// Serves one accepted TLS connection (`input.tls` set) the same way, once its handshake (a
// coroutine of its own until it is done) has succeeded; `sweep` is the deadline sweep of the
// connection's loop. Errors are logged, never returned.
void start_tls_connection(ConnectionTaskInput input, TaskSet::Member member, bool fresh, DeadlineSweep& sweep);

// Everything one TCP listener task takes.
struct ListenerTaskInput {
  boost::asio::any_io_executor io_executor;  // the runtime's executor, where the listener's own tasks run
  BindReportSender report;
  SocketAddress listen;
  std::shared_ptr<ServingCell> serving;
  std::shared_ptr<TlsConfigCell> tls;  // null on a plain-HTTP listener
  std::shared_ptr<ConnectionSlots> connection_slots;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<RequestHandler> handler;
  std::shared_ptr<BlockingPool> blocking;  // may be null
  // The loops connections are spread over, each run by one thread (a connection's time limits
  // are watched by its loop's sweep, which only that thread touches).
  std::shared_ptr<EventLoops> loops;
};

// Binds, reports the bind, accepts until shutdown, then drains its connections (at most
// kDrainWait) and ends with success; ends with an error when the bind or the listening socket
// fails.
boost::asio::awaitable<Status> tcp_listener_task(ListenerTaskInput input);

}  // namespace kestro
