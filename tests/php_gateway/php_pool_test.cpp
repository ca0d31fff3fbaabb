// The connection pool over loopback connections to a scripted peer: permits, the idle stack and
// its rules, epochs, drain, close, the reaper and the status object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "php_gateway/gateway_io.hpp"
#include "php_gateway/gateway_test.hpp"
#include "support/scripted_peer.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PeerScript;
using testing::PeerStep;
using testing::in_readiness_set;
using testing::RunningLoop;
using testing::ScriptedPeer;

PhpPoolSettings settings_with(std::uint64_t max_idle = 1, std::uint32_t max_requests = 1000,
                              std::uint64_t idle_timeout_ms = 5000, std::uint64_t max_age_ms = 5000) {
  PhpPoolSettings s;
  s.max_idle = max_idle;
  s.max_requests_per_connection = max_requests;
  s.idle_timeout_ms = idle_timeout_ms;
  s.max_connection_age_ms = max_age_ms;
  return s;
}

// A peer whose connections stay open and silent (`n` of them), unless `scripts` says otherwise.
std::unique_ptr<ScriptedPeer> silent_peer(std::size_t n = 8) {
  return std::make_unique<ScriptedPeer>(std::vector<PeerScript>(n), testing::fastcgi_request_end);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<PhpPool> make_pool(asio::any_io_executor executor, const std::string& endpoint,
                                   PhpPoolSettings settings = settings_with(), std::uint64_t limit = 4,
                                   bool retain = true) {
  auto pool = new_php_pool(std::move(executor), endpoint, settings, limit, retain);
  EXPECT_TRUE(pool) << pool.error().message();
  return *pool;
}

Json status(const PhpPool& pool) {
  return php_pool_status_json(pool);
}

// Runs `body(executor)` on a fresh io_context to its end, closing every pool it made afterwards
// is the body's business (the reaper ends when its pool is gone).
template <class Body>
void run(Body body) {
  testing::run_task([&]() -> asio::awaitable<bool> {
    co_await body(co_await asio::this_coro::executor);
    co_return true;
  }());
}

TEST(PhpPool, CreationLimitsAndRefusals) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t max_connections;
    std::uint64_t max_idle;
    bool retain;
    std::uint64_t max_active;
    std::uint64_t effective_idle;
    bool retaining;
  };
  const std::vector<Case> cases = {
      {0, 4, 1, true, 1, 1, true},  {10, 4, 1, true, 4, 1, true},  {2, 4, 4, true, 2, 2, true},
      {3, 4, 0, true, 3, 0, false}, {3, 4, 1, false, 3, 1, false},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    PhpPoolSettings s = settings_with(c.max_idle);
    s.max_connections = c.max_connections;
    auto pool = make_pool(io.get_executor(), "tcp:127.0.0.1:9", s, c.limit, c.retain);
    EXPECT_EQ(pool->max_active, c.max_active) << c.limit;
    EXPECT_EQ(pool->max_idle, c.effective_idle) << c.limit;
    EXPECT_EQ(status(*pool)["retaining"], c.retaining) << c.limit;
  }
  PhpPoolSettings disabled = settings_with();
  disabled.enabled = false;
  EXPECT_EQ(status(*make_pool(io.get_executor(), "tcp:127.0.0.1:9", disabled))["retaining"], false);

  PhpPoolSettings too_many = settings_with();
  too_many.max_connections = 129;
  struct Refusal {
    std::string endpoint;
    PhpPoolSettings settings;
    bool executor;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"tcp:127.0.0.1:9", too_many, true, "PHP pool max_connections must be 1..128"},
      {"tcp:10.0.0.1:9", settings_with(), true, "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"unix:/run/php.sock", settings_with(), true,
       "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"tcp:127.0.0.1:9", settings_with(), false, "PHP connection pool requires the asynchronous runtime"},
  };
  for (const Refusal& r : refusals) {
    auto pool = new_php_pool(r.executor ? asio::any_io_executor(io.get_executor()) : asio::any_io_executor(),
                             r.endpoint, r.settings, 1, true);
    ASSERT_FALSE(pool) << r.message;
    EXPECT_EQ(pool.error().message(), r.message);
  }
}

TEST(PhpPool, ReaperPeriodIsHalfTheShorterLimitWithinBounds) {
  struct Case {
    std::uint64_t idle_ms, age_ms, period_ms;
  };
  for (const Case& c : std::vector<Case>{{10, 60000, 10}, {3000, 60000, 1000}, {60000, 60000, 1000}, {25, 1000, 12}})
    EXPECT_EQ(php_pool_reaper_period(settings_with(1, 1000, c.idle_ms, c.age_ms)).count(), c.period_ms) << c.idle_ms;
}

TEST(PhpPool, StatusAndSettingsTexts) {
  asio::io_context io;
  auto pool = make_pool(io.get_executor(), "tcp:127.0.0.1:9");
  EXPECT_EQ(compact_json(status(*pool)),
            "{\"active_requests\":0,\"closed\":false,\"connections_closed\":0,\"connections_opened\":0,"
            "\"connections_reused\":0,\"enabled\":true,\"epoch\":0,\"idle_connections\":0,\"idle_timeout_ms\":5000,"
            "\"max_active\":4,\"max_connection_age_ms\":5000,\"max_idle\":1,\"max_requests_per_connection\":1000,"
            "\"preflight_discards\":0,\"recycle_discards\":0,\"retaining\":true}");
  EXPECT_EQ(serialize_php_pool_settings(PhpPoolSettings{}),
            "{\"enabled\":true,\"lsapi_enabled\":false,\"max_connections\":4,\"max_idle\":1,\"idle_timeout_ms\":1000,"
            "\"max_connection_age_ms\":1000,\"max_requests_per_connection\":1000}");
}

TEST(PhpPool, KeptConnectionsAreReusedUntilTheirRequestLimit) {
  auto peer = silent_peer();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With a limit of two requests a connection serves exactly two, with request ids 1 and 2.
    auto pool = make_pool(ex, peer->endpoint(), settings_with(1, 2));
    std::vector<std::pair<std::uint16_t, bool>> seen;  // request id, keep-alive
    for (int i = 0; i < 3; ++i) {
      auto lease = co_await checkout_php_connection(pool, false);
      EXPECT_TRUE(lease) << lease.error().message();
      if (!lease) co_return;
      seen.emplace_back(lease->request_id, lease->keep_alive);
      EXPECT_EQ(status(*pool)["active_requests"], 1);
      checkin_php_connection(std::move(*lease));
      EXPECT_EQ(status(*pool)["active_requests"], 0);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, bool>>{{1, true}, {2, false}, {1, true}}));
    const Json s = status(*pool);
    EXPECT_EQ(s["connections_opened"], 2);
    EXPECT_EQ(s["connections_reused"], 1);
    EXPECT_EQ(s["connections_closed"], 1);
    EXPECT_EQ(s["recycle_discards"], 1);
    EXPECT_EQ(s["idle_connections"], 1);
    close_php_pool(*pool);
    EXPECT_EQ(status(*pool)["connections_closed"], 2);
  });
}

TEST(PhpPool, NothingIsKeptWithoutRetention) {
  auto peer = silent_peer();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      PhpPoolSettings settings;
      bool retain;
    };
    for (const Case& c :
         std::vector<Case>{{settings_with(0), true}, {settings_with(1, 1), true}, {settings_with(1), false}}) {
      auto pool = make_pool(ex, peer->endpoint(), c.settings, 4, c.retain);
      for (int i = 0; i < 2; ++i) {
        auto lease = co_await checkout_php_connection(pool, false);
        EXPECT_TRUE(lease && !lease->keep_alive && lease->request_id == 1);
        if (lease) checkin_php_connection(std::move(*lease));
      }
      const Json s = status(*pool);
      EXPECT_EQ(s["connections_opened"], 2);
      EXPECT_EQ(s["recycle_discards"], 2);
      EXPECT_EQ(s["idle_connections"], 0);
    }
  });
}

TEST(PhpPool, DirtyOrClosedConnectionsAreNeverReused) {
  // 0: sends a stray byte while checked out; 1: closed by the back end while idle; 2: sends a stray
  // byte while idle; 3, 4: silent.
  auto peer = std::make_unique<ScriptedPeer>(std::vector<PeerScript>{{PeerStep::send("x")},
                                                                     {PeerStep::pause(100ms), PeerStep::close()},
                                                                     {PeerStep::pause(100ms), PeerStep::send("x")},
                                                                     {},
                                                                     {}},
                                             testing::fastcgi_request_end);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = make_pool(ex, peer->endpoint());
    auto dirty = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(peer->wait_scripts_done(1));    // the stray byte has been sent
    checkin_php_connection(std::move(*dirty));  // an unread byte waits on it
    EXPECT_EQ(status(*pool)["recycle_discards"], 1);
    EXPECT_EQ(status(*pool)["idle_connections"], 0);

    auto closing = co_await checkout_php_connection(pool, false);
    checkin_php_connection(std::move(*closing));
    EXPECT_EQ(status(*pool)["idle_connections"], 1);
    EXPECT_TRUE(peer->wait_fins_sent(1));  // the back end closes it meanwhile
    // The loop, which this test holds up while it waits, learns of it from its next turn on.
    co_await sleep_for(20ms);
    auto fresh = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(fresh && fresh->request_id == 1);
    Json s = status(*pool);
    EXPECT_EQ(s["preflight_discards"], 1);
    EXPECT_EQ(s["connections_opened"], 3);
    EXPECT_EQ(s["connections_reused"], 0);

    // A byte that comes while the connection is idle (or, on a slow machine, already before its
    // check-in) spoils it just the same.
    const auto discards = [](const Json& j) {
      return j["preflight_discards"].get<int>() + j["recycle_discards"].get<int>();
    };
    checkin_php_connection(std::move(*fresh));
    EXPECT_TRUE(peer->wait_scripts_done(3));  // the stray byte has been sent
    co_await sleep_for(20ms);
    fresh = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(fresh && fresh->request_id == 1);
    s = status(*pool);
    EXPECT_EQ(discards(s), 3);
    EXPECT_EQ(s["connections_opened"], 4);
    EXPECT_EQ(s["connections_reused"], 0);

    // Force-fresh discards the newest idle connection and opens another.
    checkin_php_connection(std::move(*fresh));
    const int preflight_before = status(*pool)["preflight_discards"].get<int>();
    auto forced = co_await checkout_php_connection(pool, true);
    EXPECT_TRUE(forced && forced->request_id == 1);
    EXPECT_EQ(status(*pool)["preflight_discards"], preflight_before + 1);
    EXPECT_EQ(status(*pool)["connections_opened"], 5);
  });
}

TEST(PhpPool, EpochsDrainAndTheReaperCloseIdleConnections) {
  auto peer = silent_peer(16);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = make_pool(ex, peer->endpoint(), settings_with(2));
    auto a = co_await checkout_php_connection(pool, false);
    auto b = co_await checkout_php_connection(pool, false);
    checkin_php_connection(std::move(*a));
    advance_pool_epoch(*pool, 0);  // not newer: nothing changes
    EXPECT_EQ(status(*pool)["idle_connections"], 1);
    advance_pool_epoch(*pool, 3);
    EXPECT_EQ(status(*pool)["idle_connections"], 0);
    EXPECT_EQ(status(*pool)["epoch"], 3);
    checkin_php_connection(std::move(*b));  // checked out under the old epoch
    EXPECT_EQ(status(*pool)["idle_connections"], 0);
    EXPECT_EQ(status(*pool)["recycle_discards"], 1);

    auto c = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(c && c->keep_alive);
    checkin_php_connection(std::move(*c));
    drain_php_pool(*pool);
    const Json drained = status(*pool);
    EXPECT_EQ(drained["idle_connections"], 0);
    EXPECT_EQ(drained["retaining"], false);
    auto d = co_await checkout_php_connection(pool, false);  // still serves, keeps nothing
    EXPECT_TRUE(d && !d->keep_alive);

    // The reaper closes connections idle for longer than idle_timeout_ms without any checkout.
    auto reaped = make_pool(ex, peer->endpoint(), settings_with(1, 1000, 40, 5000));
    auto e = co_await checkout_php_connection(reaped, false);
    checkin_php_connection(std::move(*e));
    EXPECT_EQ(status(*reaped)["idle_connections"], 1);
    co_await sleep_for(150ms);
    EXPECT_EQ(status(*reaped)["idle_connections"], 0);
    EXPECT_EQ(status(*reaped)["connections_closed"], 1);
    close_php_pool(*reaped);
  });
}

TEST(PhpPool, PermitsBoundCheckoutsAndCloseWakesTheWaiters) {
  auto peer = silent_peer();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = make_pool(ex, peer->endpoint(), settings_with(), 2);
    auto a = co_await checkout_php_connection(pool, false);
    auto b = co_await checkout_php_connection(pool, false);
    std::vector<std::string> events;
    std::optional<Result<PooledConnection>> held;
    auto take = [&](std::string name) -> asio::awaitable<void> {
      auto lease = co_await checkout_php_connection(pool, false);
      events.push_back(lease ? name + " checked out" : name + ": " + lease.error().message());
      held.emplace(std::move(lease));
    };
    asio::co_spawn(ex, take("third"), asio::detached);
    co_await sleep_for(50ms);
    EXPECT_TRUE(events.empty());  // both permits are out
    a = Error("dropped");         // dropping a lease gives its permit back
    co_await sleep_for(50ms);
    EXPECT_EQ(events, std::vector<std::string>{"third checked out"});
    EXPECT_EQ(status(*pool)["active_requests"], 2);

    std::optional<Result<PooledConnection>> third = std::move(held);
    asio::co_spawn(ex, take("fourth"), asio::detached);
    co_await sleep_for(50ms);
    close_php_pool(*pool);
    co_await sleep_for(50ms);
    EXPECT_EQ(events, (std::vector<std::string>{"third checked out", "fourth: PHP connection pool is closed"}));
    checkin_php_connection(std::move(*b));  // a running exchange ends: closed, permit back
    Json s = status(*pool);
    EXPECT_EQ(s["closed"], true);
    EXPECT_EQ(s["idle_connections"], 0);
    EXPECT_EQ(s["recycle_discards"], 1);
    EXPECT_EQ(s["active_requests"], 1);
    third.reset();
    EXPECT_EQ(status(*pool)["active_requests"], 0);
    auto late = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(!late && late.error().message() == "PHP connection pool is closed");
  });
}

// A checkout that gives up in the moment between a permit being sent to it and its taking it hands
// that permit on: the next checkout gets it at once.
TEST(PhpPool, APermitSentToACheckoutThatGaveUpIsHandedOn) {
  using namespace asio::experimental::awaitable_operators;
  auto peer = silent_peer();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = make_pool(ex, peer->endpoint(), settings_with(), 1);
    auto held = co_await checkout_php_connection(pool, false);
    EXPECT_TRUE(held);
    asio::steady_timer patience(ex, 100ms);
    bool gave_up = false;
    auto wait = [&]() -> asio::awaitable<void> {
      auto raced = co_await (checkout_php_connection(pool, false) || patience.async_wait(asio::use_awaitable));
      gave_up = raced.index() == 1;
    };
    // Waits on the same expiry after the waiter does, so its handler runs right after the
    // waiter's has given up and before the waiter has seen it.
    auto give_back = [&]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      co_await patience.async_wait(asio::as_tuple(asio::use_awaitable));
      held = Error("given back");
    };
    asio::co_spawn(ex, wait(), asio::detached);
    asio::co_spawn(ex, give_back(), asio::detached);
    co_await sleep_for(200ms);
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(status(*pool)["active_requests"], 0);
    asio::steady_timer limit(ex, 5s);
    auto next = co_await (checkout_php_connection(pool, false) || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(next.index(), 0u);  // a permit, not the time limit
    close_php_pool(*pool);
  });
}

// Checkouts from two event loops at once, some of them given up while they wait: never more
// connections out than the pool has permits, every checkout that waits on gets its turn, and those
// given up leave no permit behind.
TEST(PhpPool, PermitsAcrossLoopsKeepTheLimitAndNoneIsLost) {
  using namespace asio::experimental::awaitable_operators;
  auto peer = silent_peer(64);
  asio::io_context home;
  std::array<asio::io_context, 2> loops;
  auto pool = make_pool(home.get_executor(), peer->endpoint(), settings_with(2), 2);
  constexpr int kPerLoop = 40;
  std::atomic<int> out{0}, most{0}, served{0}, given_up{0};
  auto one = [&](int i) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer patience(executor, i % 4 == 0 ? 1ms : 60s);
    auto raced = co_await (checkout_php_connection(pool, false) || patience.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      ++given_up;
      co_return;
    }
    Result<PooledConnection> lease = std::move(std::get<0>(raced));
    if (!lease) co_return;
    const int now = ++out;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    co_await sleep_for(1ms);
    --out;
    ++served;
    checkin_php_connection(std::move(*lease));
  };
  for (asio::io_context& loop : loops)
    for (int i = 0; i < kPerLoop; ++i) asio::co_spawn(loop, one(i), asio::detached);
  std::vector<std::thread> threads;
  for (asio::io_context& loop : loops) threads.emplace_back([&loop] { loop.run_for(std::chrono::seconds(60)); });
  for (int waited = 0; served + given_up < 2 * kPerLoop && waited < 6000; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served + given_up, 2 * kPerLoop);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(status(*pool)["idle_connections"], 2);  // max_idle holds across the loops' stacks
  EXPECT_GT(served.load(), kPerLoop);
  EXPECT_EQ(status(*pool)["active_requests"], 0);

  // Every permit is free again: as many checkouts as the pool has permits get one without waiting.
  bool both = false;
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> {
        auto a = co_await checkout_php_connection(pool, false);
        auto b = co_await checkout_php_connection(pool, false);
        both = a && b;
        close_php_pool(*pool);  // the connections kept idle on the loops close, so the loops end
      },
      asio::detached);
  home.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(both);
  for (std::thread& thread : threads) thread.join();
}

// Two loops whose checkouts always outnumber the permits: the permits end up shared between them
// and then stay where they are, so a kept connection changes loops only while they are being
// shared out (or as one loop runs out of work), not again and again as the loops take turns.
TEST(PhpPool, PermitsSharedEvenlyBetweenWaitingLoopsStayOnThem) {
  auto peer = silent_peer(16);
  asio::io_context home;
  std::array<asio::io_context, 2> loops;
  auto pool = make_pool(home.get_executor(), peer->endpoint(), settings_with(2), 2);
  constexpr int kWorkers = 4;  // per loop, for two permits
  constexpr int kRounds = 30;  // per worker
  std::mutex mutex;
  std::map<int, std::size_t> last_loop;  // by the connection's socket
  int moves = 0, out = 0, most = 0;
  std::array<std::atomic<int>, 2> served{};
  auto worker = [&](std::size_t loop) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      auto lease = co_await checkout_php_connection(pool, false);
      if (!lease) co_return;
      {
        std::lock_guard lock(mutex);
        const int fd = lease->connection.socket().native_handle();
        if (auto seen = last_loop.find(fd); seen != last_loop.end() && seen->second != loop) ++moves;
        last_loop[fd] = loop;
        most = std::max(most, ++out);
      }
      co_await sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        --out;
      }
      ++served[loop];
      checkin_php_connection(std::move(*lease));
    }
  };
  for (std::size_t i = 0; i < loops.size(); ++i)
    for (int w = 0; w < kWorkers; ++w) asio::co_spawn(loops[i], worker(i), asio::detached);
  std::vector<std::thread> threads;
  for (asio::io_context& loop : loops) threads.emplace_back([&loop] { loop.run_for(std::chrono::seconds(60)); });
  const int all = kWorkers * kRounds;
  for (int waited = 0; (served[0] < all || served[1] < all) && waited < 6000; ++waited)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served[0], all);
  EXPECT_EQ(served[1], all);
  EXPECT_LE(most, 2);
  // Sharing two permits out takes one move; each loop's last rounds may hand the other its
  // permits. Taking turns every few hand-overs would move them dozens of times.
  EXPECT_LE(moves, 6);
  EXPECT_EQ(status(*pool)["connections_opened"], 2);
  close_php_pool(*pool);  // the connections kept idle on the loops close, so the loops end
  for (std::thread& thread : threads) thread.join();
}

// Runs `phase` on `loop` from this thread until it has ended.
template <class Phase>
void run_on(asio::io_context& loop, Phase phase) {
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await phase();
        done = true;
      },
      asio::detached);
  for (int turns = 0; !done && turns < 1000; ++turns) {
    if (loop.stopped()) loop.restart();
    loop.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(done);
}

TEST(PhpPool, EachLoopReusesItsOwnConnectionsFirstAndBorrowsOnlyWhenItHasNone) {
  auto peer = silent_peer(16);
  asio::io_context home;
  std::array<asio::io_context, 2> loops;
  auto pool = make_pool(home.get_executor(), peer->endpoint(), settings_with(3), 4);
  // A connection is known by its local port.
  const auto port = [](Result<PooledConnection>& lease) -> std::uint16_t {
    if (!lease) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(lease->connection.socket().native_handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return 0;
    return ntohs(local.sin_port);
  };
  std::uint16_t a = 0, b = 0;
  run_on(loops[0], [&]() -> asio::awaitable<void> {
    auto first = co_await checkout_php_connection(pool, false);
    auto second = co_await checkout_php_connection(pool, false);
    a = port(first);
    b = port(second);
    checkin_php_connection(std::move(*first));
    checkin_php_connection(std::move(*second));  // the newest
  });
  std::optional<Result<PooledConnection>> held;  // checked out on the second loop until later
  run_on(loops[1], [&]() -> asio::awaitable<void> {
    // Nothing kept here yet: the other loop's newest is borrowed (and moves here), not a new one.
    auto c = co_await checkout_php_connection(pool, false);
    EXPECT_EQ(port(c), b);
    EXPECT_EQ(c->request_id, 2);
    checkin_php_connection(std::move(*c));
  });
  run_on(loops[0], [&]() -> asio::awaitable<void> {
    // Each loop takes its own first, though the other loop's was given back later.
    auto x = co_await checkout_php_connection(pool, false);
    EXPECT_EQ(port(x), a);
    checkin_php_connection(std::move(*x));
  });
  run_on(loops[1], [&]() -> asio::awaitable<void> {
    auto d = co_await checkout_php_connection(pool, false);
    EXPECT_EQ(port(d), b);
    held = co_await checkout_php_connection(pool, false);  // the other loop's last one
    EXPECT_EQ(port(*held), a);
    checkin_php_connection(std::move(*d));
  });
  EXPECT_EQ(status(*pool)["connections_opened"], 2);
  EXPECT_EQ(status(*pool)["idle_connections"], 1);

  run_on(loops[0], [&]() -> asio::awaitable<void> {
    auto f = co_await checkout_php_connection(pool, false);
    EXPECT_EQ(port(f), b);
    auto g = co_await checkout_php_connection(pool, false);  // none kept anywhere: new ones
    auto h = co_await checkout_php_connection(pool, false);
    EXPECT_EQ(g->request_id, 1);
    EXPECT_EQ(h->request_id, 1);
    checkin_php_connection(std::move(*f));
    checkin_php_connection(std::move(*g));
    checkin_php_connection(std::move(*h));
  });
  EXPECT_EQ(status(*pool)["idle_connections"], 3);
  run_on(loops[1], [&]() -> asio::awaitable<void> {
    // Three are kept on the first loop: a fourth given back on this one is one too many.
    checkin_php_connection(std::move(**held));
    EXPECT_EQ(status(*pool)["recycle_discards"], 1);
    // Force-fresh discards the newest kept connection, wherever it is kept, and opens one.
    auto i = co_await checkout_php_connection(pool, true);
    EXPECT_EQ(i->request_id, 1);
    checkin_php_connection(std::move(*i));
  });
  Json s = status(*pool);
  EXPECT_EQ(s["idle_connections"], 3);
  EXPECT_EQ(s["preflight_discards"], 1);
  EXPECT_EQ(s["connections_opened"], 5);

  // Epoch changes and drains reach the connections kept on every loop.
  advance_pool_epoch(*pool, 1);
  EXPECT_EQ(status(*pool)["idle_connections"], 0);
  run_on(loops[0], [&]() -> asio::awaitable<void> {
    auto l = co_await checkout_php_connection(pool, false);
    checkin_php_connection(std::move(*l));
  });
  run_on(loops[1], [&]() -> asio::awaitable<void> {
    auto m = co_await checkout_php_connection(pool, false);
    auto n = co_await checkout_php_connection(pool, false);
    checkin_php_connection(std::move(*m));
    checkin_php_connection(std::move(*n));
  });
  EXPECT_EQ(status(*pool)["idle_connections"], 2);
  drain_php_pool(*pool);
  s = status(*pool);
  EXPECT_EQ(s["idle_connections"], 0);
  EXPECT_EQ(s["connections_closed"], s["connections_opened"]);
  close_php_pool(*pool);
}

// A loopback listener whose accepted connections the test reads and writes itself, each known by
// the client's port.
class PlainPeer {
 public:
  PlainPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~PlainPeer() {
    for (auto& [port, fd] : accepted_) ::close(fd);
    ::close(listener_);
  }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // The accepted end of the connection whose client port is `port` (accepting what waits).
  int end_of(std::uint16_t port) {
    for (int tries = 0; !accepted_.contains(port) && tries < 100; ++tries) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd >= 0) accepted_[ntohs(from.sin_port)] = fd;
    }
    auto found = accepted_.find(port);
    return found == accepted_.end() ? -1 : found->second;
  }
  // Whether the connection of `port` has been closed by the client (within a few seconds).
  bool closed_by_client(std::uint16_t port) {
    const int fd = end_of(port);
    pollfd ready{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&ready, 1, 5000) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::uint16_t, int> accepted_;
};

std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// A kept connection stays in the readiness set of the loop it served on while idle, and that loop
// takes it up again as it is; a connection kept on one running loop serves on another (its reads
// and writes complete there, and the first loop's set lets it go), and drains, epoch changes and
// the reaper close kept connections from threads that are none of their loops', while the loops go
// on running.
TEST(PhpPool, KeptConnectionsMoveBetweenRunningLoopsAndCloseFromAnyThread) {
  PlainPeer peer;
  asio::io_context home;  // the pool's reaper runs here, on this thread
  RunningLoop loops[2];
  auto pool = make_pool(home.get_executor(), peer.endpoint(), settings_with(2, 1000, 300, 60000), 2);
  const auto context_of = [](PooledConnection& lease) -> const void* {
    return &lease.connection.socket().get_executor().context();
  };

  // Two connections kept on the first loop.
  using Ports = std::pair<std::uint16_t, std::uint16_t>;
  const Ports kept = loops[0].run<Ports>([&]() -> asio::awaitable<Ports> {
    auto first = co_await checkout_php_connection(pool, false);
    auto second = co_await checkout_php_connection(pool, false);
    if (!first || !second) co_return Ports{};
    const Ports ports{local_port(first->connection.socket().native_handle()),
                          local_port(second->connection.socket().native_handle())};
    checkin_php_connection(std::move(*first));
    checkin_php_connection(std::move(*second));  // the newest
    co_return ports;
  });
  const std::uint16_t a = kept.first, b = kept.second;
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  // The descriptors of both, idle, are still in the first loop's set; one taken again there is the
  // same socket, in the same set.
  using Descriptors = std::array<int, 3>;  // the loop's set, the idle one's, the one taken again
  const Descriptors parked = loops[0].run<Descriptors>([&]() -> asio::awaitable<Descriptors> {
    const int set = net::host_for(co_await asio::this_coro::executor)->loop().descriptor();
    auto again = co_await checkout_php_connection(pool, false);  // b, the newest
    auto other = co_await checkout_php_connection(pool, false);  // a
    if (!again || !other) co_return Descriptors{-1, -1, -1};
    Descriptors out{set, other->connection.socket().native_handle(), again->connection.socket().native_handle()};
    if (!in_readiness_set(set, out[1])) out[1] = -1;
    checkin_php_connection(std::move(*other));
    checkin_php_connection(std::move(*again));  // the newest again
    co_return out;
  });
  ASSERT_GE(parked[0], 0);
  ASSERT_GE(parked[1], 0) << "a connection taken again left its loop's set";
  EXPECT_TRUE(in_readiness_set(parked[0], parked[1]));
  EXPECT_TRUE(in_readiness_set(parked[0], parked[2]));
  EXPECT_EQ(status(*pool)["connections_reused"], 2);

  // The second loop borrows the newest; it serves there: a request goes out and an answer comes in
  // on that loop's socket.
  const int b_end = peer.end_of(b);
  ASSERT_GE(b_end, 0);
  const std::string moved = loops[1].run<std::string>([&]() -> asio::awaitable<std::string> {
    auto lease = co_await checkout_php_connection(pool, false);
    if (!lease) co_return lease.error().message();
    if (local_port(lease->connection.socket().native_handle()) != b) co_return "another connection";
    if (context_of(*lease) != &loops[1].io) co_return "not on this loop";
    php_io::WriteProgress progress;
    static constexpr std::byte kAsk[] = {std::byte{'?'}};
    co_await php_io::write_all(lease->connection.socket(), kAsk, progress);
    char asked = 0;
    if (::recv(b_end, &asked, 1, 0) != 1 || asked != '?') co_return "request lost";
    (void)!::send(b_end, "ok", 2, MSG_NOSIGNAL);
    std::array<std::byte, 2> answer{};
    if (Status read = co_await lease->connection.read_exact(answer); !read) co_return read.error().message();
    checkin_php_connection(std::move(*lease));
    co_return std::string(reinterpret_cast<const char*>(answer.data()), answer.size());
  });
  EXPECT_EQ(moved, "ok");
  EXPECT_EQ(status(*pool)["idle_connections"], 2);
  // Borrowed, it left the first loop's set (which would be woken by its traffic otherwise).
  EXPECT_FALSE(in_readiness_set(parked[0], parked[2]));
  EXPECT_TRUE(in_readiness_set(parked[0], parked[1]));

  // An epoch change on this thread closes both, the one kept on each loop: the peer sees them end.
  advance_pool_epoch(*pool, 1);
  EXPECT_TRUE(peer.closed_by_client(a));
  EXPECT_TRUE(peer.closed_by_client(b));

  // A drain on this thread closes what a loop kept since; the loops go on serving.
  const auto fresh = [&](RunningLoop& loop) {
    return loop.run<std::uint16_t>([&]() -> asio::awaitable<std::uint16_t> {
      auto lease = co_await checkout_php_connection(pool, false);
      if (!lease) co_return 0;
      const std::uint16_t port = local_port(lease->connection.socket().native_handle());
      checkin_php_connection(std::move(*lease));
      co_return port;
    });
  };
  const std::uint16_t c = fresh(loops[0]);
  ASSERT_NE(c, 0);
  drain_php_pool(*pool);
  EXPECT_TRUE(peer.closed_by_client(c));
  EXPECT_NE(fresh(loops[1]), 0);  // not kept (drained), but served

  // The reaper, on this thread, closes one kept past its idle limit.
  auto reaped = make_pool(home.get_executor(), peer.endpoint(), settings_with(2, 1000, 40, 60000), 2);
  pool = reaped;
  const std::uint16_t d = fresh(loops[1]);
  ASSERT_NE(d, 0);
  EXPECT_EQ(status(*pool)["idle_connections"], 1);
  home.run_for(500ms);
  EXPECT_EQ(status(*pool)["idle_connections"], 0);
  EXPECT_TRUE(peer.closed_by_client(d));
  const Json s = status(*pool);
  EXPECT_EQ(s["connections_closed"], s["connections_opened"]);
  close_php_pool(*pool);
}

}  // namespace
}  // namespace kestro
