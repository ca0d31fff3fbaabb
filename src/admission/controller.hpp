// The admission controller's state: the client table with its buckets, the global bucket, the
// lists and the counters. Private to the admission library (and its tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "admission/protection.hpp"
#include "admission/redis_store.hpp"
#include "common/net.hpp"

namespace kestro {

// An allow or deny list entry is an `IpNetwork` ("address/prefix", IPv4 or IPv6; a bare address
// is refused: "invalid IP address syntax").
using ClientNetwork = IpNetwork;

struct TokenBucket {
  double tokens = 0;
  MonotonicInstant last_refill;
};

// One tracked client. Its counts are raised under the controller's lock and lowered without it by
// the permits that hold them; the sweep, under the lock, removes only entries whose counts are 0,
// so an entry outlives every permit that points to it.
struct ClientState {
  std::vector<TokenBucket> route_buckets;
  MonotonicInstant last_seen;
  TokenBucket bucket;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> inflight{0};
};

// A hash of client addresses keyed with random bytes at start-up (SipHash-1-3), so that no client
// can choose addresses that collide.
class ClientAddressHash {
 public:
  ClientAddressHash();
  std::size_t operator()(const IpAddress& address) const noexcept;

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

struct ProtectionCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> rate_rejected{0};
  std::atomic<std::uint64_t> observed_rejected{0};
  std::atomic<std::uint64_t> connection_rejected{0};
  std::atomic<std::uint64_t> state_full{0};
  std::atomic<std::uint64_t> overload{0};
  std::atomic<std::uint64_t> redis_errors{0};
  std::atomic<std::uint64_t> redis_local_fallbacks{0};
};

inline void bump(std::atomic<std::uint64_t>& counter) noexcept {
  counter.fetch_add(1, std::memory_order_relaxed);
}

class Protection : public std::enable_shared_from_this<Protection> {
 public:
  Protection(ProtectionSettings settings_in, std::vector<ClientNetwork> allow, std::vector<ClientNetwork> deny,
             std::string fingerprint, std::shared_ptr<RedisStore> store, MonotonicClock clock_in);

  const ProtectionSettings settings;
  const std::vector<ClientNetwork> allow_list;
  const std::vector<ClientNetwork> deny_list;
  const std::string policy_fingerprint;
  const std::shared_ptr<RedisStore> redis;
  const MonotonicClock clock;
  TrySemaphore inflight;

  struct State {
    std::unordered_map<IpAddress, ClientState, ClientAddressHash> clients;
    TokenBucket global;
    MonotonicInstant last_sweep;
  };
  mutable std::mutex lock;  // over `state`; never held across a wait
  State state;

  ProtectionCounters counters;
  // When the last shared-limiter failure was logged (nanoseconds of `clock`); failures are logged
  // at most once a minute.
  std::atomic<std::int64_t> last_redis_warning{INT64_MIN};
};

// The compact JSON the policy fingerprint hashes: mode, global and per-client rates, routes,
// max_clients and idle_seconds, floats always with a fraction.
std::string policy_fingerprint_text(const ProtectionSettings& settings);
void write_rate_json(const Rate& rate, std::string& out);
void write_route_json(const Route& route, std::string& out);

// The client's entry, found or created, after the sweep of idle entries (at most once a second);
// nullptr when the table is full. Call with `lock` held.
ClientState* client_state_entry(Protection& protection, const IpAddress& client, MonotonicInstant now);

}  // namespace kestro
