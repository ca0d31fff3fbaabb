// The request and connection gates: in-flight limits, allow and deny lists, the client table with
// its sweep, token buckets global, per client and per route, the modes, and the shared limiter.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "admission/controller.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"

namespace kestro {

namespace asio = boost::asio;

// Builds and fills the permits; the only code that sees their insides.
struct AdmissionAccess {
  // The permit takes a shared reference, so the controller lives at least as long as any permit. A
  // request permit made without a client gives back only the server-wide slot until track()
  // attaches an entry.
  template <class Permit>
  static Permit make(std::shared_ptr<Protection> protection, ClientState* client = nullptr) {
    Permit permit;
    permit.protection_ = std::move(protection);
    permit.client_ = client;
    return permit;
  }
  // Call this only after the entry's in-flight count has been raised: from here on, destroying the
  // permit lowers that count by one.
  static void track(RequestPermit& permit, ClientState* client) { permit.client_ = client; }
};

namespace {

// `reason` is kept as a view, so pass string literals or other text that outlives the rejection.
constexpr AdmissionRejection reject(std::string_view reason, std::uint16_t status, std::uint64_t retry_after = 1) {
  return AdmissionRejection{reason, retry_after, status};
}

// Whole seconds of a wait in milliseconds, rounded up, at least 1.
std::uint64_t retry_after_seconds(std::uint64_t wait_ms) {
  // 1000 ms gives 1, 1500 ms gives 1 + 1 = 2, and 0 gives 1 through the max. Adding 999 before the
  // division would overflow for the UINT64_MAX that refill() can return.
  return std::max<std::uint64_t>(1, wait_ms / 1000 + (wait_ms % 1000 != 0));
}

// The client table's key: a mapped IPv4 address as IPv4, with nothing but its four bytes set.
IpAddress client_key(const IpAddress& address) {
  IpAddress key = address.canonical();
  // The table's hash reads all 16 bytes, so leftover bytes behind an IPv4 address would give one
  // client several entries, each with full buckets.
  if (key.is_v4()) std::fill(key.bytes.begin() + 4, key.bytes.end(), std::uint8_t{0});
  return key;
}

bool listed(const std::vector<ClientNetwork>& list, const IpAddress& client) {
  return std::any_of(list.begin(), list.end(), [&](const ClientNetwork& n) { return n.contains(client); });
}

// Refills `bucket` up to `now` and gives the wait in milliseconds until it holds one token.
std::uint64_t refill(TokenBucket& bucket, const Rate& rate, MonotonicInstant now) {
  // An instant that is not later than the last refill adds nothing and never moves `last_refill`
  // back. check_request_rate() takes `now` from its caller, so an older instant can arrive here.
  if (now > bucket.last_refill) {
    const double elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
    // With 10 requests per second and a burst of 20, a bucket at 15 tokens would reach 35 after
    // two seconds and is cut to 20.
    bucket.tokens = std::min(bucket.tokens + rate.requests_per_second * elapsed, static_cast<double>(rate.burst));
    bucket.last_refill = now;
  }
  if (bucket.tokens >= 1.0) return 0;
  // At 0.25 tokens and 5 requests per second the missing 0.75 tokens take 150 ms. Rounding up
  // keeps a caller that waits exactly this long from coming back too early.
  const double wait = std::ceil((1.0 - bucket.tokens) / rate.requests_per_second * 1000.0);
  // Written as a negation so that a NaN also ends here instead of reaching the integer conversion.
  if (!(wait > 0)) return 0;
  // This is the largest double below 2^64. Converting a double of 2^64 or more to a 64-bit integer
  // is undefined, so the wait saturates first.
  if (wait >= 18446744073709549568.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(wait);
}

// The bucket check under the lock. `entry` is the client's entry, null for an allow-listed
// client, which only the global bucket limits.
std::optional<AdmissionRejection> check_rate_locked(Protection& p, ClientState* entry, std::optional<std::size_t> route,
                                                    MonotonicInstant now) {
  TokenBucket& global = p.state.global;
  const std::uint64_t global_wait = refill(global, p.settings.global_rate, now);
  if (entry == nullptr) {
    // An allow-listed client gets its own reason here, since no per-client bucket took part in the
    // decision.
    if (global_wait > 0) return reject("global_rate", 429, retry_after_seconds(global_wait));
    global.tokens -= 1.0;
    return std::nullopt;
  }
  // A refused request also counts as a sign of life, so a client that keeps trying keeps its entry
  // and its drained buckets.
  entry->last_seen = now;
  // All buckets are refilled before one is charged, and the longest wait wins: waits of 0, 150 and
  // 2300 ms give a refusal with a retry after 3 seconds.
  std::uint64_t wait = std::max(global_wait, refill(entry->bucket, p.settings.per_ip, now));
  // `route` indexes both the settings' routes and the entry's buckets, which client_state_entry()
  // creates in the same order.
  TokenBucket* route_bucket = route ? &entry->route_buckets[*route] : nullptr;
  if (route_bucket) wait = std::max(wait, refill(*route_bucket, p.settings.routes[*route].rate, now));
  if (wait > 0) return reject("rate_limit", 429, retry_after_seconds(wait));
  // A zero wait means that each bucket holds at least one token, so no subtraction goes below
  // zero. A refusal above has charged none of them.
  entry->bucket.tokens -= 1.0;
  if (route_bucket) route_bucket->tokens -= 1.0;
  global.tokens -= 1.0;
  return std::nullopt;
}

// Writes the normalised form of `path` through `put(char)`.
template <class Put>
void normalize_into(std::string_view path, Put&& put) {
  // "//Admin///Users/" becomes "/admin/users/", while "" and "///" both become "/". The output is
  // at most one byte longer than the input, which the buffers of both callers rely on.
  put('/');
  bool first = true;
  std::size_t written = 1;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) {
      if (!first) {
        put('/');
        ++written;
      }
      for (std::size_t i = at; i < end; ++i) {
        const char c = path[i];
        put(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      written += end - at;
      first = false;
    }
    at = end + 1;
  }
  // `written` is still 1 when the path held no segment; without that test "/" would come out as
  // "//".
  if (!path.empty() && path.back() == '/' && written > 1) put('/');
}

// The route of a request path, normalised on the stack for all but very long paths.
std::optional<std::size_t> route_of(const Protection& p, std::string_view path) {
  if (p.settings.routes.empty()) return std::nullopt;
  std::array<char, 1026> small;
  // Paths of up to 1024 bytes fit. The lambda does not check its index, so this test is what keeps
  // the writes inside the array.
  if (path.size() + 2 <= small.size()) {
    std::size_t n = 0;
    normalize_into(path, [&](char c) { small[n++] = c; });
    return match_route(p, std::string_view(small.data(), n));
  }
  return match_route(p, normalize_route_path(path));
}

// Applies the mode to the verdict. In observe mode a refused request is let through and raises
// both `observed_rejected` and `accepted`, so the accepted count includes it.
AdmissionDecision finish(Protection& p, RequestPermit permit, const std::optional<AdmissionRejection>& policy) {
  if (policy) {
    if (p.settings.mode == Mode::enforce) {
      bump(p.counters.rate_rejected);
      return *policy;  // the permit is released on the way out
    }
    bump(p.counters.observed_rejected);
  }
  bump(p.counters.accepted);
  return AdmissionDecision(std::move(permit));
}

// An admitted-so-far request that the shared limiter must still judge.
struct PendingSharedCheck {
  // Held during the wait for the shared limiter, so requests waiting on a slow store still count
  // against the in-flight limits.
  RequestPermit permit;
  IpAddress client;
  bool allow_listed = false;
  std::optional<std::size_t> route;
};

// Everything of the request gate that needs no waiting.
std::variant<AdmissionDecision, PendingSharedCheck> admit_locally(Protection& p, const IpAddress& address,
                                                                  std::string_view route_path) {
  // The server-wide limit applies in every mode, even off, and is tried first so that an
  // overloaded server does no further work for the request.
  if (!p.inflight.try_acquire()) {
    bump(p.counters.overload);
    return AdmissionDecision(reject("request_capacity", 503));
  }
  // The slot just taken belongs to the permit from here on, so each later return that drops the
  // permit also gives the slot back. shared_from_this() needs the controller to be owned by a
  // shared_ptr, as build_protection() makes it.
  RequestPermit permit = AdmissionAccess::make<RequestPermit>(p.shared_from_this());
  if (p.settings.mode == Mode::off) return AdmissionDecision(std::move(permit));

  // List lookups and route matching are done before the lock, so that it covers only the client
  // table and the buckets.
  const IpAddress client = client_key(address);
  const bool allow_listed = listed(p.allow_list, client);
  const std::optional<std::size_t> route = route_of(p, route_path);
  const bool denied = listed(p.deny_list, client);
  std::optional<AdmissionRejection> policy;
  {
    // One critical section for the client's in-flight count and its buckets.
    std::lock_guard lock(p.lock);
    // Read under the lock, so requests reach the buckets with instants in order.
    const MonotonicInstant now = p.clock();
    ClientState* entry = nullptr;
    if (!allow_listed) {
      entry = client_state_entry(p, client, now);
      if (entry == nullptr) {
        bump(p.counters.state_full);
        // A full table refuses in observe mode too, because this return does not pass through
        // finish(). The same holds for both capacity limits.
        return AdmissionDecision(reject("state_capacity", 503));
      }
      // Counts rise only under the lock, and permits released meanwhile can only lower them, so
      // this test and the increment below cannot overshoot the limit even with relaxed ordering.
      if (entry->inflight.load(std::memory_order_relaxed) >= p.settings.inflight_per_ip) {
        bump(p.counters.overload);
        return AdmissionDecision(reject("client_request_capacity", 503));
      }
      // The sweep skips entries with a count above zero, so the permit's raw pointer stays valid
      // after the lock is dropped.
      entry->inflight.fetch_add(1, std::memory_order_relaxed);
      AdmissionAccess::track(permit, entry);
    }
    // The deny list wins for an address on both lists. A denied request takes no tokens, but holds
    // its in-flight counts until its permit dies.
    if (denied)
      policy = reject("deny_list", 403);
    else
      policy = check_rate_locked(p, entry, allow_listed ? std::nullopt : route, now);
  }
  // A local policy rejection skips the shared limiter, in observe mode too.
  if (policy || !p.redis) return finish(p, std::move(permit), policy);
  // The local tokens are already spent at this point; a refusal by the shared limiter does not put
  // them back.
  return PendingSharedCheck{std::move(permit), client, allow_listed, route};
}

void warn_shared_limiter_failure(Protection& p, const Error& error) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(p.clock().time_since_epoch()).count();
  std::int64_t last = p.last_redis_warning.load(std::memory_order_relaxed);
  constexpr std::int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // INT64_MIN marks that no warning was given yet. It is tested first because subtracting it from
  // a non-negative time would overflow. After a warning at 100 s, a failure at 130 s stays quiet
  // and one at 160 s is logged.
  if (last != INT64_MIN && now - last < minute) return;
  // Several threads can pass the age test with the same `last`; the exchange lets one of them log
  // and the others leave.
  if (!p.last_redis_warning.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log::warn("kestrohttpd", "shared rate limiter unavailable",
            {{"error", error_chain_text(error)},
             {"fail_closed", p.redis->settings().fail_closed},
             {"redis_errors", p.counters.redis_errors.load(std::memory_order_relaxed)}});
}

// One shared check under the store's in-flight limit and the `timeout_ms` deadline.
asio::awaitable<Result<std::uint64_t>> ask_shared_limiter(Protection& p, const PendingSharedCheck& pending) {
  using namespace asio::experimental::awaitable_operators;
  RedisStore& store = *p.redis;
  // A store at its limit is an error rather than a queue, and judge_shared() treats it like any
  // other failure of the store.
  if (!store.inflight().try_acquire()) co_return Error("Redis admission full");
  // Gives the store's permit back on every way out, including an exception or the destruction of a
  // suspended coroutine.
  struct Release {
    TrySemaphore& permits;
    ~Release() { permits.release(); }
  } release{store.inflight()};

  const std::string id = shared_client_id(pending.client, pending.allow_listed);
  // The order is fixed: global, client, client on the route. An allow-listed client sends one
  // limit, other clients two, or three when a route matched; the span below covers just the filled
  // ones.
  std::array<Rate, 3> limits{p.settings.global_rate};
  std::size_t count = 1;
  if (!pending.allow_listed) {
    limits[count++] = p.settings.per_ip;
    if (pending.route) limits[count++] = p.settings.routes[*pending.route].rate;
  }
  // The lambda captures by reference. That holds because the race is awaited to its end in this
  // frame, which owns `id` and `limits`.
  auto check = [&]() -> asio::awaitable<std::optional<Result<std::uint64_t>>> {
    co_return co_await redis_rate_check(store, p.policy_fingerprint, id, std::span(limits.data(), count), pending.route,
                                        p.settings.max_clients, p.settings.idle_seconds);
  };
  // The time-out runs from this construction, so it covers everything that redis_rate_check()
  // does.
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              std::chrono::milliseconds(store.settings().timeout_ms));
  // The check that loses the race is cancelled, and its connection closed with it.
  auto winner = co_await (check() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer, the right-hand operand. as_tuple turns its error code into a value, so
  // the timer's cancellation after a finished check does not throw.
  if (winner.index() == 1) co_return Error("Redis deadline exceeded", ErrorKind::timed_out);
  std::optional<Result<std::uint64_t>>& outcome = std::get<0>(winner);
  if (!outcome) co_return Error("Redis check did not complete");
  co_return std::move(*outcome);
}

// Takes `pending` by value so that the permit lives in this coroutine's frame during the wait. If
// the coroutine is destroyed early, its counts are given back.
asio::awaitable<AdmissionDecision> judge_shared(Protection& p, PendingSharedCheck pending) {
  std::optional<AdmissionRejection> policy;
  // This error stands when ask_shared_limiter() throws: the handler below is empty, and the
  // exception ends up on the same path as a returned error.
  Result<std::uint64_t> wait = Error("Redis check did not complete");
  try {
    wait = co_await ask_shared_limiter(p, pending);
  } catch (...) {
  }
  if (wait) {
    // A wait of 0 admits; 2500 ms refuses with a retry after 3 seconds.
    if (*wait > 0) policy = reject("shared_rate_limit", 429, retry_after_seconds(*wait));
  } else {
    bump(p.counters.redis_errors);
    warn_shared_limiter_failure(p, wait.error());
    // With `fail_closed` an unreachable store refuses the request, subject to the mode in
    // finish(). Otherwise the local buckets, which have already admitted it, decide alone.
    if (p.redis->settings().fail_closed)
      policy = reject("redis_unavailable", 503);
    else
      bump(p.counters.redis_local_fallbacks);
  }
  co_return finish(p, std::move(pending.permit), policy);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ClientState* client_state_entry(Protection& p, const IpAddress& client, MonotonicInstant now) {
  // The caller must hold `p.lock`. The pointer outlives the lock only while the entry has a
  // connection or in-flight count, since a later sweep may erase it otherwise.
  Protection::State& state = p.state;
  // No timer drives the sweep; it runs on a lookup, at most once a second, so that a busy server
  // does not scan the whole table for each request.
  if (now - state.last_sweep >= std::chrono::seconds(1)) {
    const auto idle = std::chrono::seconds(static_cast<std::int64_t>(p.settings.idle_seconds));
    std::erase_if(state.clients, [&](const auto& item) {
      const ClientState& entry = item.second;
      // Permits keep raw pointers to entries, so both counts must be zero before one is erased.
      // The acquire loads pair with the releasing subtraction in give_back(). Idle time is cut to
      // whole seconds: with a limit of 60, an entry idle for 59.9 s stays.
      return entry.connections.load(std::memory_order_acquire) == 0 &&
             entry.inflight.load(std::memory_order_acquire) == 0 &&
             std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_seen) >= idle;
    });
    state.last_sweep = now;
  }
  if (auto found = state.clients.find(client); found != state.clients.end()) return &found->second;
  // Only new clients are turned away by a full table; known ones were found above.
  if (state.clients.size() >= p.settings.max_clients) return nullptr;
  ClientState& entry = state.clients.try_emplace(client).first->second;
  // New buckets start full. A swept client that returns gains nothing by this, because validation
  // demands that a bucket refills within `idle_seconds`.
  entry.route_buckets.reserve(p.settings.routes.size());
  for (const Route& route : p.settings.routes)
    entry.route_buckets.push_back(TokenBucket{static_cast<double>(route.rate.burst), now});
  entry.last_seen = now;
  entry.bucket = TokenBucket{static_cast<double>(p.settings.per_ip.burst), now};
  return &entry;
}

bool allow_list_contains(const Protection& protection, const IpAddress& client) noexcept {
  return listed(protection.allow_list, client_key(client));
}

bool deny_list_contains(const Protection& protection, const IpAddress& client) noexcept {
  return listed(protection.deny_list, client_key(client));
}

// Shares normalize_into() with the request path, so configured prefixes and requests are compared
// in the same form.
std::string normalize_route_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  normalize_into(path, [&](char c) { out += c; });
  return out;
}

std::optional<std::size_t> match_route(const Protection& protection, std::string_view path) noexcept {
  std::optional<std::size_t> best;
  const std::vector<Route>& routes = protection.settings.routes;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string_view prefix = routes[i].prefix;
    // "/api" matches "/api" and "/api/x" but not "/apis". "/api/" matches "/api/x" but not "/api",
    // and "/" matches every normalised path.
    const bool matches = prefix.empty()         ? false
                         : prefix.back() == '/' ? path.substr(0, prefix.size()) == prefix
                                                : path == prefix || (path.size() > prefix.size() &&
                                                                     path.substr(0, prefix.size()) == prefix &&
                                                                     path[prefix.size()] == '/');
    // Two different prefixes of equal length cannot both match one path, so the order of the
    // routes does not affect the result.
    if (matches && (!best || prefix.size() > routes[*best].prefix.size())) best = i;
  }
  return best;
}

// Takes the lock itself and looks at neither the mode, the deny list nor the in-flight limits. A
// refusal is returned even in observe mode, and `route` must be a valid index into the settings'
// routes.
std::optional<AdmissionRejection> check_request_rate(Protection& p, const IpAddress& address,
                                                     std::optional<std::size_t> route, MonotonicInstant now) {
  const IpAddress client = client_key(address);
  const bool allow_listed = listed(p.allow_list, client);
  std::lock_guard lock(p.lock);
  ClientState* entry = nullptr;
  if (!allow_listed) {
    entry = client_state_entry(p, client, now);
    if (entry == nullptr) {
      bump(p.counters.state_full);
      return reject("state_capacity", 503);
    }
  }
  return check_rate_locked(p, entry, allow_listed ? std::nullopt : route, now);
}

std::string shared_client_id(const IpAddress& client, bool allow_listed) {
  // All allow-listed clients share one id; ask_shared_limiter() sends only the global limit for
  // them.
  if (allow_listed) return "allowlisted";
  return to_hex(sha1(client_key(client).to_string()));
}

std::optional<AdmissionDecision> try_admit_request(Protection& protection, const IpAddress& client,
                                                   std::string_view route_path) {
  if (protection.redis) return std::nullopt;
  // admit_locally() gives a pending check only when a shared limiter exists, which the line above
  // rules out, so this get cannot throw.
  return std::get<AdmissionDecision>(admit_locally(protection, client, route_path));
}

// `client` is copied into the coroutine. `route_path` is only a view, but is read before the first
// wait and not kept.
asio::awaitable<AdmissionDecision> admit_request(Protection& protection, IpAddress client,
                                                 std::string_view route_path) {
  auto local = admit_locally(protection, client, route_path);
  if (auto* decision = std::get_if<AdmissionDecision>(&local)) co_return std::move(*decision);
  co_return co_await judge_shared(protection, std::move(std::get<PendingSharedCheck>(local)));
}

std::optional<ConnectionPermit> admit_connection(Protection& p, const IpAddress& peer, bool trusted_proxy) {
  if (p.settings.mode == Mode::off) return AdmissionAccess::make<ConnectionPermit>(p.shared_from_this());
  const IpAddress client = client_key(peer);
  // Checked before the proxy exemption, so a denied address is refused even when it is a trusted
  // proxy. In observe mode it is counted and goes on.
  if (listed(p.deny_list, client)) {
    bump(p.counters.connection_rejected);
    if (p.settings.mode == Mode::enforce) return std::nullopt;
  }
  // Many clients share a proxy's address; allow-listed clients are exempt from per-client state.
  if (trusted_proxy || listed(p.allow_list, client))
    return AdmissionAccess::make<ConnectionPermit>(p.shared_from_this());
  std::lock_guard lock(p.lock);
  ClientState* entry = client_state_entry(p, client, p.clock());
  if (entry == nullptr) {
    bump(p.counters.state_full);
    // As at the request gate, a full client table refuses in observe mode too.
    return std::nullopt;
  }
  // Test and increment share one critical section, so parallel connections from one client cannot
  // pass the limit together. Observe mode lets the count rise above it.
  if (entry->connections.load(std::memory_order_relaxed) >= p.settings.connections_per_ip) {
    bump(p.counters.connection_rejected);
    if (p.settings.mode == Mode::enforce) return std::nullopt;
  }
  entry->connections.fetch_add(1, std::memory_order_relaxed);
  return AdmissionAccess::make<ConnectionPermit>(p.shared_from_this(), entry);
}

void count_connection_rejected(Protection& protection) noexcept {
  bump(protection.counters.connection_rejected);
}

// ---------------------------------------------------------------------------------------------
// Permits

void InflightRequest::give_back(Protection& protection, ClientState* client) noexcept {
  // The entry cannot be swept while this permit's count is in it.
  if (client) client->inflight.fetch_sub(1, std::memory_order_acq_rel);
  // Runs for untracked permits too, since each request permit holds one server-wide slot. The
  // permit drops its reference to the controller only afterwards.
  protection.inflight.release();
}

void OpenConnection::give_back(Protection&, ClientState* client) noexcept {
  // There is no server-wide connection count here, so an untracked permit has nothing to give
  // back.
  if (client) client->connections.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kestro
