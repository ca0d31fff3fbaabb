// The connection pool: permits, checkout and check-in with the idle stack, epochs, the reaper,
// drain and close, and the status object.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"

namespace kestro {

namespace asio = boost::asio;
using php_io::use_nothrow;
using Clock = std::chrono::steady_clock;

// The permits. A free permit is taken at once while nobody waits; otherwise a checkout waits on
// its own event loop, and a permit given back goes to a waiter on the loop of the exchange that
// gives it back, when one waits there. The exchange that takes it over then runs on the loop that
// the permit (and, most of the time, the kept connection freed with it) already lives on: nothing
// is handed across threads. A permit goes to another loop's waiters when that loop holds fewer
// permits than the giving one keeps, so that the loops that wait share the permits evenly; and
// while they hold as many, at most kLocalHandovers permits in a row stay on the giving loop before
// the next one goes to them, so that no loop starves. Once shared evenly, the permits (and the
// connections that go with them) stay on their loops: a permit handed across makes the exchange
// that takes it move a kept connection between loops, which costs several system calls and
// wakes the other thread. Each loop's waiters are served in arrival order.
//
// A permit handed to a waiter is recorded in the waiter itself, under the lock; the waiter's
// alarm only wakes it. The alarm is a timer set for the end of time whose wait the waker cancels
// (under the lock, from whichever thread gives the permit back); the waiter joins the queue only
// once its wait is in place, so no wake-up can come before it. A waiter that resumes for any
// reason (woken, given up, the pool closed) looks at that record under the lock: a waiter that
// holds a permit returns it, and a caller that has given up drops it, which gives it back.
struct PoolPermits {
  static constexpr std::uint32_t kLocalHandovers = 8;

  // One waiting checkout, in its coroutine frame, linked in its loop's queue until a permit is
  // handed to it or it leaves.
  struct Waiter {
    // The alarm rings at `deadline` by itself: a wait under a time limit that passes ends there.
    Waiter(PoolPermits& permits, const asio::any_io_executor& executor, std::size_t at,
           asio::steady_timer::time_point deadline)
        : owner(permits), alarm(executor, deadline), loop(at) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // However the wait ends, even with the frame destroyed unresumed, the waiter leaves the queue
    // first; a permit handed to it and not taken goes back. One that has taken its permit was
    // unlinked by the giver and has nothing left to do.
    ~Waiter() {
      if (served) return;
      std::lock_guard lock(owner.mutex);
      if (linked) {
        owner.unlink(*this);
      } else if (granted) {
        owner.give_back(loop);
      }
    }

    // Ends the waiter's wait. Under the lock; the wait is in place from before the waiter was
    // queued until the waiter, having woken, takes the lock.
    void wake() noexcept {
      try {
        alarm.cancel();
      } catch (const boost::system::system_error&) {
        // Cancelling a timer's wait does not fail.
      }
    }

    PoolPermits& owner;
    asio::steady_timer alarm;
    std::size_t loop;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
    bool granted = false;  // a permit is the waiter's; cleared once it takes it
    bool served = false;   // it took its permit (written and read by the waiting checkout only)
  };

  struct Loop {
    const void* context = nullptr;
    Waiter* first = nullptr;  // the queue, in arrival order
    Waiter* last = nullptr;
    std::uint64_t waiting = 0;
    std::uint64_t held = 0;  // permits taken on this loop or handed to its waiters, not yet back
  };

  PoolPermits(std::uint64_t n) : count(n), free(n) {}

  // The index of the loop of `executor`, added on its first checkout. Under the lock.
  std::size_t loop_of(const asio::any_io_executor& executor) {
    const void* context = &asio::query(executor, asio::execution::context);
    for (std::size_t i = 0; i < loops.size(); ++i)
      if (loops[i].context == context) return i;
    loops.push_back(Loop{context, nullptr, nullptr, 0, 0});
    return loops.size() - 1;
  }

  // Under the lock.
  void enqueue(Waiter& waiter) {
    Loop& at = loops[waiter.loop];
    waiter.prev = at.last;
    waiter.next = nullptr;
    (at.last ? at.last->next : at.first) = &waiter;
    at.last = &waiter;
    waiter.linked = true;
    ++at.waiting;
    ++waiters;
  }

  // Under the lock.
  void unlink(Waiter& waiter) {
    Loop& at = loops[waiter.loop];
    (waiter.prev ? waiter.prev->next : at.first) = waiter.next;
    (waiter.next ? waiter.next->prev : at.last) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiter.linked = false;
    --at.waiting;
    --waiters;
  }

  // A permit taken on, or handed to a waiter of, the loop `at`. Under the lock.
  void hold(std::size_t at) { ++loops[at].held; }

  // A permit that comes back from the loop `from`: to a waiter, or free. Under the lock.
  void give_back(std::size_t from) {
    if (from < loops.size() && loops[from].held > 0) --loops[from].held;
    if (closed) return;
    if (waiters == 0) {
      ++free;
      return;
    }
    const std::size_t to = next_waiting_loop(from);
    Waiter& waiter = *loops[to].first;
    unlink(waiter);
    hold(to);
    waiter.granted = true;
    waiter.wake();
  }

  // The loop whose waiter gets a permit given back on `from`, which waiters > 0 guarantees.
  std::size_t next_waiting_loop(std::size_t from) {
    const bool here = from < loops.size() && loops[from].waiting > 0;
    // The other loop with waiters that holds the fewest permits, the next in turn among equals.
    std::size_t other = loops.size();
    for (std::size_t step = 1; step <= loops.size(); ++step) {
      const std::size_t i = (next_remote + step) % loops.size();
      if (i != from && loops[i].waiting > 0 && (other == loops.size() || loops[i].held < loops[other].held)) other = i;
    }
    if (other == loops.size()) return from;
    if (here) {
      const std::uint64_t kept = loops[from].held;
      const bool poorer = loops[other].held < kept;
      const bool due = loops[other].held == kept && local_streak >= kLocalHandovers;
      if (!poorer && !due) {
        ++local_streak;
        return from;
      }
    }
    local_streak = 0;
    next_remote = other;
    return other;
  }

  // Under the lock: every waiter wakes to find the pool closed.
  void close() {
    closed = true;
    for (Loop& loop : loops)
      for (Waiter* waiter = loop.first; waiter; waiter = waiter->next) waiter->wake();
  }

  const std::uint64_t count;
  std::mutex mutex;
  std::uint64_t free;
  std::uint64_t waiters = 0;  // the sum of the loops' `waiting`
  bool closed = false;
  std::vector<Loop> loops;
  std::size_t next_remote = 0;
  std::uint32_t local_streak = 0;
  std::atomic<std::uint64_t> taken{0};
};

struct PhpPool::Private {};

// The idle connections, one stack per event loop. A loop takes the first free shard at its first
// check-in or checkout and keeps it; loops beyond the last shard share it. A shard's lock is taken
// by its own loop on every check-in and checkout, and by another loop only when that one has no
// connection of its own left (or by drain, close, epoch changes, the reaper and the status), so it
// is all but never contended.
struct PoolIdle {
  struct Shard {
    std::mutex mutex;
    std::vector<IdleConnection> idle;  // a stack: the newest at the end
    std::atomic<const void*> loop{nullptr};
  };
  static constexpr std::size_t kShards = 16;

  Shard& of(const void* loop) noexcept {
    for (Shard& shard : shards) {
      const void* owner = shard.loop.load(std::memory_order_acquire);
      if (owner == nullptr && shard.loop.compare_exchange_strong(owner, loop, std::memory_order_acq_rel)) return shard;
      if (owner == loop) return shard;
    }
    return shards.back();
  }

  std::array<Shard, kShards> shards;
  // Entries in all shards: a check-in reserves its place here first, so that max_idle holds across
  // loops.
  std::atomic<std::uint64_t> count{0};
};

PhpPool::~PhpPool() = default;

PoolPermit& PoolPermit::operator=(PoolPermit&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::move(other.permits_);
    loop_ = other.loop_;
  }
  return *this;
}

void PoolPermit::release() noexcept {
  if (!permits_) return;
  permits_->taken.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(permits_->mutex);
    permits_->give_back(loop_);
  }
  permits_.reset();
}

namespace {

// Waits for a permit of `permits` on the loop of `executor` until `deadline` at the latest: the
// permit, or nothing when the pool has been closed, the deadline came first (or the wait was
// abandoned).
asio::awaitable<std::optional<PoolPermit>> take_permit(std::shared_ptr<PoolPermits> permits,
                                                       const asio::any_io_executor& executor,
                                                       asio::steady_timer::time_point deadline) {
  PoolPermits& p = *permits;
  std::size_t loop = 0;
  std::optional<PoolPermits::Waiter> waiter;
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) co_return std::nullopt;
    loop = p.loop_of(executor);
    if (p.free > 0 && p.waiters == 0) {
      --p.free;
      p.hold(loop);
      p.taken.fetch_add(1, std::memory_order_relaxed);
      co_return PoolPermit(std::move(permits), loop);
    }
    waiter.emplace(p, executor, loop, deadline);
  }
  // The waiter joins the queue once its alarm's wait is in place, so that a permit given back at
  // once, from any thread, finds a wait to end. A permit freed meanwhile is taken at once.
  co_await asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(
      [&p, &waiter](auto handler) {
        waiter->alarm.async_wait(std::move(handler));
        std::lock_guard lock(p.mutex);
        if (p.closed) {
          waiter->wake();
        } else if (p.free > 0 && p.waiters == 0) {
          --p.free;
          p.hold(waiter->loop);
          waiter->granted = true;
          waiter->wake();
        } else {
          p.enqueue(*waiter);
        }
      },
      use_nothrow);
  {
    std::lock_guard lock(p.mutex);
    if (!waiter->granted) co_return std::nullopt;  // closed or given up; the waiter leaves the queue
    waiter->granted = false;
    waiter->served = true;
  }
  // Taken even when the wait was given up: the caller drops the permit, and that gives it back.
  p.taken.fetch_add(1, std::memory_order_relaxed);
  co_return PoolPermit(std::move(permits), loop);
}

// Whether a kept connection may serve again: nothing unread, and the back end has neither sent
// anything nor closed it while it was idle. Its descriptor is asked with one receive that does
// not wait, from whichever thread takes it.
bool idle_connection_fit(const IdleConnection& entry) noexcept {
  return entry.connection.buffered() == 0 && entry.parked.valid() &&
         platform::socket_receive_would_block(entry.parked.fd());
}

Error pool_closed() { return Error("PHP connection pool is closed", ErrorKind::interrupted); }

std::chrono::milliseconds ms(std::uint64_t n) { return std::chrono::milliseconds(static_cast<std::int64_t>(n)); }

asio::awaitable<Result<PhpConnection>> open_pool_connection(const std::string& endpoint, bool managed_worker,
                                                            PhpTimeLimit* limit) {
  if (managed_worker) {
    std::string path = KESTRO_CO_TRY(managed_worker_socket_path(endpoint));
    co_return co_await connect_php_unix_socket(std::move(path), limit);
  }
  if (endpoint.starts_with("unix:")) co_return Error("Unix PHP sockets unavailable; use loopback TCP", ErrorKind::unsupported);
  const std::string_view literal = endpoint.starts_with("tcp:") ? std::string_view(endpoint).substr(4) : endpoint;
  const SocketAddress address = KESTRO_CO_TRY(parse_socket_address(literal));
  co_return co_await connect_php_backend(address, limit);
}

}  // namespace

PhpPool::PhpPool(const Private&, std::string endpoint_text, const PhpPoolSettings& pool_settings,
                 std::uint64_t active, bool retain, bool managed, std::shared_ptr<PoolPermits> permits)
    : endpoint(std::move(endpoint_text)),
      managed_worker(managed),
      settings(pool_settings),
      max_active(active),
      max_idle(std::min(active, pool_settings.max_idle)),
      permits_(std::move(permits)),
      idle_(std::make_unique<PoolIdle>()),
      retaining_(retain && pool_settings.enabled && pool_settings.max_idle != 0) {}

std::chrono::milliseconds php_pool_reaper_period(const PhpPoolSettings& settings) {
  const std::uint64_t half = std::min(settings.idle_timeout_ms, settings.max_connection_age_ms) / 2;
  return ms(std::clamp<std::uint64_t>(half, 10, 1000));
}

Result<std::shared_ptr<PhpPool>> new_php_pool(asio::any_io_executor executor, std::string endpoint,
                                              const PhpPoolSettings& settings, std::uint64_t limit, bool retain,
                                              bool managed_worker) {
  KESTRO_TRY(validate_php_pool_settings(settings));
  // Only a managed worker's endpoint may be its private Unix socket.
  const bool private_socket = managed_worker && endpoint.starts_with("unix:");
  if (private_socket)
    KESTRO_TRY(managed_worker_socket_path(endpoint));
  else
    KESTRO_TRY(parse_php_endpoint(endpoint));
  if (!executor) return Error("PHP connection pool requires the asynchronous runtime", ErrorKind::invalid_input);
  const std::uint64_t active = limit == 0 ? 1 : std::min(limit, settings.max_connections);
  auto permits = std::make_shared<PoolPermits>(active);
  auto pool = std::make_shared<PhpPool>(PhpPool::Private{}, std::move(endpoint), settings, active, retain, private_socket,
                                        std::move(permits));
  asio::co_spawn(executor, php_pool_reaper_task(pool, php_pool_reaper_period(settings)), asio::detached);
  return pool;
}

namespace {

const void* loop_of(const asio::any_io_executor& executor) noexcept {
  return &asio::query(executor, asio::execution::context);
}

// Closes the entries of `shard` (its lock held) that are too old, idle too long or (with a
// `current_epoch`) of another epoch.
void drop_stale(PoolIdle& idle, PoolIdle::Shard& shard, const PhpPoolSettings& settings, Clock::time_point now,
                std::optional<std::uint64_t> current_epoch) {
  const auto idle_limit = ms(settings.idle_timeout_ms);
  const auto age_limit = ms(settings.max_connection_age_ms);
  const std::size_t dropped = std::erase_if(shard.idle, [&](const IdleConnection& entry) {
    return (current_epoch && entry.epoch != *current_epoch) || now - entry.idle_since >= idle_limit ||
           now - entry.created >= age_limit;
  });
  idle.count.fetch_sub(dropped, std::memory_order_relaxed);
}

// Takes the newest connection kept on this loop, else the newest kept on another; stale ones are
// closed on the way. Under no lock.
std::optional<IdleConnection> take_newest_idle(PhpPool& pool, PoolIdle& idle, PoolIdle::Shard& own,
                                               std::uint64_t epoch) {
  const auto now = Clock::now();
  const auto pop = [&](PoolIdle::Shard& shard) {
    std::optional<IdleConnection> entry(std::move(shard.idle.back()));
    shard.idle.pop_back();
    idle.count.fetch_sub(1, std::memory_order_relaxed);
    return entry;
  };
  {
    std::lock_guard lock(own.mutex);
    drop_stale(idle, own, pool.settings, now, epoch);
    if (!own.idle.empty()) return pop(own);
  }
  if (idle.count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  PoolIdle::Shard* newest = nullptr;
  Clock::time_point newest_since{};
  for (PoolIdle::Shard& shard : idle.shards) {
    if (&shard == &own) continue;
    if (shard.loop.load(std::memory_order_acquire) == nullptr) break;
    std::lock_guard lock(shard.mutex);
    drop_stale(idle, shard, pool.settings, now, epoch);
    if (!shard.idle.empty() && (!newest || shard.idle.back().idle_since > newest_since)) {
      newest = &shard;
      newest_since = shard.idle.back().idle_since;
    }
  }
  if (!newest) return std::nullopt;
  std::lock_guard lock(newest->mutex);
  if (newest->idle.empty()) return std::nullopt;  // taken meanwhile: a new connection serves
  return pop(*newest);
}

}  // namespace

void PhpPool::clear_idle() {
  for (PoolIdle::Shard& shard : idle_->shards) {
    std::vector<IdleConnection> closing;
    {
      std::lock_guard lock(shard.mutex);
      closing.swap(shard.idle);
      idle_->count.fetch_sub(closing.size(), std::memory_order_relaxed);
    }
  }
}

asio::awaitable<Result<PooledConnection>> checkout_php_connection(std::shared_ptr<PhpPool> pool, bool force_fresh,
                                                                  PhpTimeLimit* limit) {
  const auto executor = co_await asio::this_coro::executor;
  // Worked out apart from the co_await: GCC 12 evaluates a conditional inside a co_await's
  // arguments wrongly.
  asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max();
  if (limit) deadline = limit->deadline();
  std::optional<PoolPermit> taken = co_await take_permit(pool->permits_, executor, deadline);
  if (!taken) {
    if (limit && limit->expired()) co_return php_time_limit_passed();
    co_return pool_closed();
  }
  PoolPermit permit = std::move(*taken);
  PoolCounters& counters = *pool->counters;
  if (pool->closed_.load(std::memory_order_acquire)) co_return pool_closed();

  // The epoch and the retention as they stand now; a change after this point is caught below and
  // at check-in.
  const std::uint64_t epoch = pool->epoch_.load(std::memory_order_acquire);
  const bool retaining = pool->retaining_.load(std::memory_order_acquire);
  PoolIdle::Shard& own = pool->idle_->of(loop_of(executor));
  std::optional<IdleConnection> idle;
  if (force_fresh) {
    if (take_newest_idle(*pool, *pool->idle_, own, epoch))
      counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
  } else {
    while (auto entry = take_newest_idle(*pool, *pool->idle_, own, epoch)) {
      if (idle_connection_fit(*entry)) {
        idle = std::move(entry);
        break;
      }
      counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A kept connection goes on in the event loop of the exchange that takes it: taken up again
  // where it is parked already, else taken out of the loop it served on and adopted.
  if (idle) {
    net::AsioHost* host = net::host_for(executor);
    if (host != nullptr && idle->parked.parked_on(host->loop())) {
      idle->connection.resume(*host, idle->parked, /*empty=*/true);
    } else if (host == nullptr || !idle->connection.adopt(*host, idle->parked.take_out(), /*empty=*/true)) {
      counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
      idle.reset();
    }
  }

  std::optional<PooledConnection> out;
  if (idle) {
    counters.connections_reused.fetch_add(1, std::memory_order_relaxed);
    out.emplace(PooledConnection{std::move(idle->connection), idle->created, pool, std::move(permit), epoch,
                                 idle->requests + 1, idle->request_id, false});
  } else {
    auto opened = co_await open_pool_connection(pool->endpoint, pool->managed_worker, limit);
    if (!opened) co_return std::move(opened).error();
    counters.connections_opened.fetch_add(1, std::memory_order_relaxed);
    opened->count_close_in(pool->counters);
    out.emplace(PooledConnection{std::move(*opened), Clock::now(), pool, std::move(permit), epoch, 1, 1, false});
  }

  if (pool->closed_.load(std::memory_order_acquire)) co_return pool_closed();
  out->keep_alive = retaining && pool->retaining_.load(std::memory_order_acquire) &&
                    pool->epoch_.load(std::memory_order_acquire) == epoch &&
                    out->requests < pool->settings.max_requests_per_connection &&
                    Clock::now() - out->created < ms(pool->settings.max_connection_age_ms);
  co_return std::move(*out);
}

void checkin_php_connection(PooledConnection connection) {
  PhpPool& pool = *connection.pool;
  PoolIdle& idle = *pool.idle_;
  PhpConnection& kept = connection.connection;
  PoolIdle::Shard& shard =
      idle.of(static_cast<const asio::execution_context*>(&kept.socket().get_executor().context()));
  const auto now = Clock::now();
  bool keep = false;
  {
    // The flags are read under the shard's lock: a drain, close or epoch change that comes after
    // clears this shard under the same lock, this entry with the rest.
    std::lock_guard lock(shard.mutex);
    keep = connection.keep_alive && !pool.closed_.load(std::memory_order_acquire) &&
           pool.retaining_.load(std::memory_order_acquire) &&
           connection.epoch == pool.epoch_.load(std::memory_order_acquire) &&
           connection.requests < pool.settings.max_requests_per_connection &&
           now - connection.created < ms(pool.settings.max_connection_age_ms) && kept.socket().is_open() &&
           kept.buffered() == 0 &&
           (kept.drained() || probe_socket_clean(kept.socket()));
    // Last, as it takes a place among the idle ones that must be given back otherwise.
    if (keep && idle.count.fetch_add(1, std::memory_order_relaxed) >= pool.max_idle) {
      idle.count.fetch_sub(1, std::memory_order_relaxed);
      keep = false;
    }
    if (keep) {
      const auto next_id = static_cast<std::uint16_t>(connection.request_id == 65535 ? 1 : connection.request_id + 1);
      // Parked in this loop's readiness set with no operation pending on it: this loop takes it up
      // again as it is, and whichever thread takes or closes it otherwise needs nothing of this one.
      net::ParkedSocket parked = kept.park();
      shard.idle.push_back(IdleConnection{std::move(parked), std::move(kept), now, connection.created,
                                          connection.epoch, connection.requests, next_id});
    }
  }
  if (!keep) pool.counters->recycle_discards.fetch_add(1, std::memory_order_relaxed);
  // The connection, when not kept, closes as it goes; then the permit goes back.
}

void drain_php_pool(PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  pool.retaining_.store(false, std::memory_order_release);
  pool.clear_idle();
}

void close_php_pool(PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  pool.closed_.store(true, std::memory_order_release);
  pool.retaining_.store(false, std::memory_order_release);
  pool.clear_idle();
  std::lock_guard permits_lock(pool.permits_->mutex);
  pool.permits_->close();
}

void advance_pool_epoch(PhpPool& pool, std::uint64_t epoch) {
  std::lock_guard lock(pool.mutex_);
  if (epoch <= pool.epoch_.load(std::memory_order_relaxed)) return;
  pool.epoch_.store(epoch, std::memory_order_release);
  pool.clear_idle();
}

Json php_pool_status_json(const PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  const PoolCounters& c = *pool.counters;
  const std::uint64_t taken = std::min(pool.permits_->taken.load(), pool.max_active);
  std::uint64_t idle = 0;
  for (PoolIdle::Shard& shard : pool.idle_->shards) {
    std::lock_guard shard_lock(shard.mutex);
    idle += shard.idle.size();
  }
  Json out = Json::object();
  out["active_requests"] = taken;
  out["closed"] = pool.closed_.load();
  out["connections_closed"] = c.connections_closed.load();
  out["connections_opened"] = c.connections_opened.load();
  out["connections_reused"] = c.connections_reused.load();
  out["enabled"] = pool.settings.enabled;
  out["epoch"] = pool.epoch_.load();
  out["idle_connections"] = idle;
  out["idle_timeout_ms"] = pool.settings.idle_timeout_ms;
  out["max_active"] = pool.max_active;
  out["max_connection_age_ms"] = pool.settings.max_connection_age_ms;
  out["max_idle"] = pool.max_idle;
  out["max_requests_per_connection"] = pool.settings.max_requests_per_connection;
  out["preflight_discards"] = c.preflight_discards.load();
  out["recycle_discards"] = c.recycle_discards.load();
  out["retaining"] = pool.retaining_.load();
  return out;
}

std::string serialize_php_pool_settings(const PhpPoolSettings& settings) { return compact_json(to_json(settings)); }

asio::awaitable<void> php_pool_reaper_task(std::weak_ptr<PhpPool> weak, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    std::shared_ptr<PhpPool> pool = weak.lock();
    if (!pool) co_return;
    if (pool->closed_.load(std::memory_order_acquire)) co_return;
    const auto now = Clock::now();
    for (PoolIdle::Shard& shard : pool->idle_->shards) {
      if (shard.loop.load(std::memory_order_acquire) == nullptr) break;
      std::lock_guard lock(shard.mutex);
      drop_stale(*pool->idle_, shard, pool->settings, now, std::nullopt);
    }
  }
}

}  // namespace kestro
