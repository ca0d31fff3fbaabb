// The connection pool: permits, checkout and check-in with the idle stack, epochs, the reaper,
// drain and close, and the status object.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"

namespace kestro {

namespace asio = boost::asio;
using php_io::use_nothrow;
using Clock = std::chrono::steady_clock;

// The permits are tokens in a channel: taking one is a receive (waiters are served in arrival
// order), giving one back a send, and closing the channel fails every waiting and later receive.
struct PoolPermits {
  PoolPermits(const asio::any_io_executor& executor, std::uint64_t count)
      : tokens(executor, static_cast<std::size_t>(count)) {
    for (std::uint64_t i = 0; i < count; ++i) tokens.try_send(boost::system::error_code());
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens;
  std::atomic<std::uint64_t> taken{0};
};

struct PhpPool::Private {};

PoolPermit& PoolPermit::operator=(PoolPermit&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::move(other.permits_);
  }
  return *this;
}

void PoolPermit::release() noexcept {
  if (!permits_) return;
  permits_->taken.fetch_sub(1, std::memory_order_relaxed);
  // A closed semaphore takes nothing back; nobody can take from it any more.
  permits_->tokens.try_send(boost::system::error_code());
  permits_.reset();
}

namespace {

Error pool_closed() { return Error("PHP connection pool is closed", ErrorKind::interrupted); }

std::chrono::milliseconds ms(std::uint64_t n) { return std::chrono::milliseconds(static_cast<std::int64_t>(n)); }

asio::awaitable<Result<PhpConnection>> open_pool_connection(const std::string& endpoint, bool managed_worker) {
  if (managed_worker) {
    std::string path = KESTRO_CO_TRY(managed_worker_socket_path(endpoint));
    co_return co_await connect_php_unix_socket(std::move(path));
  }
  if (endpoint.starts_with("unix:")) co_return Error("Unix PHP sockets unavailable; use loopback TCP", ErrorKind::unsupported);
  const std::string_view literal = endpoint.starts_with("tcp:") ? std::string_view(endpoint).substr(4) : endpoint;
  const SocketAddress address = KESTRO_CO_TRY(parse_socket_address(literal));
  co_return co_await connect_php_backend(address);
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
  auto permits = std::make_shared<PoolPermits>(executor, active);
  auto pool = std::make_shared<PhpPool>(PhpPool::Private{}, std::move(endpoint), settings, active, retain, private_socket,
                                        std::move(permits));
  asio::co_spawn(executor, php_pool_reaper_task(pool, php_pool_reaper_period(settings)), asio::detached);
  return pool;
}

void PhpPool::drop_stale_idle(Clock::time_point now, bool check_epoch) {
  const auto idle_limit = ms(settings.idle_timeout_ms);
  const auto age_limit = ms(settings.max_connection_age_ms);
  std::erase_if(idle_, [&](const IdleConnection& entry) {
    return (check_epoch && entry.epoch != epoch_) || now - entry.idle_since >= idle_limit ||
           now - entry.created >= age_limit;
  });
}

asio::awaitable<Result<PooledConnection>> checkout_php_connection(std::shared_ptr<PhpPool> pool, bool force_fresh) {
  const auto executor = co_await asio::this_coro::executor;
  auto [ec] = co_await pool->permits_->tokens.async_receive(use_nothrow);
  if (ec) co_return pool_closed();
  pool->permits_->taken.fetch_add(1, std::memory_order_relaxed);
  PoolPermit permit(pool->permits_);
  PoolCounters& counters = *pool->counters;

  std::optional<IdleConnection> idle;
  std::uint64_t epoch = 0;
  bool retaining = false;
  {
    std::lock_guard lock(pool->mutex_);
    if (pool->closed_) co_return pool_closed();
    pool->drop_stale_idle(Clock::now(), true);
    if (force_fresh) {
      if (!pool->idle_.empty()) {
        pool->idle_.pop_back();
        counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      while (!pool->idle_.empty()) {
        // The newest connection that lives on this exchange's event loop comes first (it needs no
        // move between loops), else the newest of all.
        auto on_loop = std::find_if(pool->idle_.rbegin(), pool->idle_.rend(), [&](IdleConnection& entry) {
          return entry.connection.socket().get_executor() == executor;
        });
        const auto taken = on_loop == pool->idle_.rend() ? pool->idle_.end() - 1 : std::prev(on_loop.base());
        IdleConnection entry = std::move(*taken);
        pool->idle_.erase(taken);
        if (entry.connection.buffered() == 0 && probe_socket_clean(entry.connection.socket())) {
          idle.emplace(std::move(entry));
          break;
        }
        counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
      }
    }
    epoch = pool->epoch_;
    retaining = pool->retaining_;
  }

  // A kept connection joins the event loop of the exchange that takes it.
  if (idle && !php_io::move_to_loop(idle->connection, executor)) {
    counters.preflight_discards.fetch_add(1, std::memory_order_relaxed);
    idle.reset();
  }

  std::optional<PooledConnection> out;
  if (idle) {
    counters.connections_reused.fetch_add(1, std::memory_order_relaxed);
    out.emplace(PooledConnection{std::move(idle->connection), idle->created, pool, std::move(permit), epoch,
                                 idle->requests + 1, idle->request_id, false});
  } else {
    auto opened = co_await open_pool_connection(pool->endpoint, pool->managed_worker);
    if (!opened) co_return std::move(opened).error();
    counters.connections_opened.fetch_add(1, std::memory_order_relaxed);
    opened->count_close_in(pool->counters);
    out.emplace(PooledConnection{std::move(*opened), Clock::now(), pool, std::move(permit), epoch, 1, 1, false});
  }

  std::lock_guard lock(pool->mutex_);
  if (pool->closed_) co_return pool_closed();
  out->keep_alive = retaining && pool->retaining_ && pool->epoch_ == epoch &&
                    out->requests < pool->settings.max_requests_per_connection &&
                    Clock::now() - out->created < ms(pool->settings.max_connection_age_ms);
  co_return std::move(*out);
}

void checkin_php_connection(PooledConnection connection) {
  PhpPool& pool = *connection.pool;
  std::lock_guard lock(pool.mutex_);
  const auto now = Clock::now();
  const bool keep = connection.keep_alive && !pool.closed_ && pool.retaining_ && connection.epoch == pool.epoch_ &&
                    connection.requests < pool.settings.max_requests_per_connection &&
                    now - connection.created < ms(pool.settings.max_connection_age_ms) &&
                    pool.idle_.size() < pool.max_idle && connection.connection.buffered() == 0 &&
                    probe_socket_clean(connection.connection.socket());
  if (!keep) {
    pool.counters->recycle_discards.fetch_add(1, std::memory_order_relaxed);
    return;  // the connection closes as it goes, then the permit goes back
  }
  const auto next_id = static_cast<std::uint16_t>(connection.request_id == 65535 ? 1 : connection.request_id + 1);
  pool.idle_.push_back(IdleConnection{std::move(connection.connection), now, connection.created, connection.epoch,
                                      connection.requests, next_id});
}

void drain_php_pool(PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  pool.retaining_ = false;
  pool.idle_.clear();
}

void close_php_pool(PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  pool.closed_ = true;
  pool.retaining_ = false;
  pool.idle_.clear();
  pool.permits_->tokens.close();
}

void advance_pool_epoch(PhpPool& pool, std::uint64_t epoch) {
  std::lock_guard lock(pool.mutex_);
  if (epoch <= pool.epoch_) return;
  pool.epoch_ = epoch;
  pool.idle_.clear();
}

Json php_pool_status_json(const PhpPool& pool) {
  std::lock_guard lock(pool.mutex_);
  const PoolCounters& c = *pool.counters;
  const std::uint64_t taken = std::min(pool.permits_->taken.load(), pool.max_active);
  Json out = Json::object();
  out["active_requests"] = taken;
  out["closed"] = pool.closed_;
  out["connections_closed"] = c.connections_closed.load();
  out["connections_opened"] = c.connections_opened.load();
  out["connections_reused"] = c.connections_reused.load();
  out["enabled"] = pool.settings.enabled;
  out["epoch"] = pool.epoch_;
  out["idle_connections"] = pool.idle_.size();
  out["idle_timeout_ms"] = pool.settings.idle_timeout_ms;
  out["max_active"] = pool.max_active;
  out["max_connection_age_ms"] = pool.settings.max_connection_age_ms;
  out["max_idle"] = pool.max_idle;
  out["max_requests_per_connection"] = pool.settings.max_requests_per_connection;
  out["preflight_discards"] = c.preflight_discards.load();
  out["recycle_discards"] = c.recycle_discards.load();
  out["retaining"] = pool.retaining_;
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
    std::lock_guard lock(pool->mutex_);
    if (pool->closed_) co_return;
    pool->drop_stale_idle(Clock::now(), false);
  }
}

}  // namespace kestro
