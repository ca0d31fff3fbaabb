// The request gate with the shared limiter, against a real redis-server with a password started
// by the tests: shared limits across controllers, Redis down (fail_closed both ways), restarted,
// slow, and its failures logged at most once a minute without the password.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/log.hpp"
#include "protection_fixture.hpp"
#include "support/redis.hpp"
#include "support/stdout_capture.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::admitted;
using testing::ip;
using testing::reason;
using testing::RedisServer;
using testing::status;

constexpr const char* kPasswordVariable = "KESTRO_TEST_GATE_REDIS_PASSWORD";
constexpr const char* kPassword = "gate-redis-s3cret";

AdmissionDecision decide(Protection& p, std::string_view client, std::string_view path = "/") {
  asio::io_context io;
  std::optional<AdmissionDecision> out;
  const IpAddress address = ip(client);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await admit_request(p, address, path)); }, asio::detached);
  io.run();
  return std::move(*out);
}

class GateWithRedis : public ::testing::Test {
 protected:
  GateWithRedis() : redis_(kPassword) {}
  void SetUp() override { ::setenv(kPasswordVariable, kPassword, 1); }
  void TearDown() override { ::unsetenv(kPasswordVariable); }

  std::shared_ptr<Protection> controller(const std::function<void(ProtectionSettings&)>& edit = {}) {
    return testing::make_protection([&](ProtectionSettings& s) {
      s.redis = default_redis_settings();
      s.redis->endpoint = redis_.endpoint();
      s.redis->password_env = kPasswordVariable;
      s.redis->namespace_ = "gate-test";
      // Generous, so that a loaded test machine never turns a check into a time-out; the tests of
      // the deadline set their own.
      s.redis->timeout_ms = 1000;
      if (edit) edit(s);
    });
  }

  RedisServer redis_;
};

TEST_F(GateWithRedis, TwoServersOnOneNamespaceShareTheLimit) {
  auto shared = [](ProtectionSettings& s) { s.per_ip = {0.5, 2}; };
  auto first = controller(shared);
  auto second = controller(shared);
  EXPECT_FALSE(try_admit_request(*first, ip("192.0.2.1"), "/"));  // with a shared limiter it must wait
  EXPECT_TRUE(admitted(decide(*first, "192.0.2.1")));
  EXPECT_TRUE(admitted(decide(*first, "192.0.2.1")));
  // The second server's own bucket is full, but the shared limit is spent.
  const AdmissionDecision refused = decide(*second, "192.0.2.1");
  ASSERT_EQ(reason(refused), "shared_rate_limit");
  const AdmissionRejection r = std::get<AdmissionRejection>(refused);
  EXPECT_EQ(r.status, 429);
  EXPECT_GE(r.retry_after, 1u);
  EXPECT_LE(r.retry_after, 2u);
  EXPECT_TRUE(admitted(decide(*second, "192.0.2.2")));
  EXPECT_EQ(status(*second)["rate_rejected"], 1);
  EXPECT_EQ(status(*second)["accepted"], 1);
  EXPECT_EQ(status(*second)["inflight_requests"], 0);
  EXPECT_EQ(status(*second)["redis_enabled"], true);
  // The address itself never reaches Redis, only its digest.
  EXPECT_EQ(redis_.cli({"--scan", "--pattern", "*192.0.2*"}), "");
  EXPECT_NE(
      redis_.cli({"--scan", "--pattern", "zorv:{gate-test}:*:client:" + shared_client_id(ip("192.0.2.1"), false)}), "");
}

TEST_F(GateWithRedis, AllowListedClientsAreOneIdUnderTheGlobalLimit) {
  auto p = controller([](auto& s) { s.allow_cidrs = {"198.51.100.0/24"}; });
  EXPECT_TRUE(admitted(decide(*p, "198.51.100.1")));
  EXPECT_EQ(redis_.cli({"ZRANGE", "zorv:{gate-test}:" + policy_fingerprint(*p) + ":clients", "0", "-1"}),
            "allowlisted\n");
}

TEST_F(GateWithRedis, RedisDownFailsOpenOrClosedAndComesBack) {
  auto open = controller();
  auto closed = controller([](auto& s) { s.redis->fail_closed = true; });
  auto observed = controller([](auto& s) {
    s.redis->fail_closed = true;
    s.mode = Mode::observe;
  });
  EXPECT_TRUE(admitted(decide(*open, "192.0.2.1")));
  EXPECT_TRUE(admitted(decide(*closed, "192.0.2.1")));
  redis_.stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(admitted(decide(*open, "192.0.2.1")));
    const AdmissionDecision refused = decide(*closed, "192.0.2.1");
    EXPECT_EQ(std::get<AdmissionRejection>(refused), (AdmissionRejection{"redis_unavailable", 1, 503}));
    EXPECT_TRUE(admitted(decide(*observed, "192.0.2.1")));
  }
  Json st = status(*open);
  EXPECT_EQ(st["redis_errors"], 3);
  EXPECT_EQ(st["redis_local_fallbacks"], 3);
  EXPECT_EQ(st["accepted"], 4);
  st = status(*closed);
  EXPECT_EQ(st["redis_errors"], 3);
  EXPECT_EQ(st["redis_local_fallbacks"], 0);
  EXPECT_EQ(st["rate_rejected"], 3);
  EXPECT_EQ(st["inflight_requests"], 0);
  st = status(*observed);
  EXPECT_EQ(st["observed_rejected"], 3);
  EXPECT_EQ(st["accepted"], 3);

  redis_.start();
  // The connection pooled before the restart is dead; at most that one check fails.
  int admitted_after = 0;
  for (int i = 0; i < 3; ++i) admitted_after += admitted(decide(*closed, "192.0.2.1")) ? 1 : 0;
  EXPECT_GE(admitted_after, 2);
  EXPECT_TRUE(admitted(decide(*closed, "192.0.2.1")));
}

TEST_F(GateWithRedis, ASlowRedisNeverHoldsARequestPastTheDeadline) {
  auto p = controller([](auto& s) {
    s.redis->timeout_ms = 300;
    s.redis->fail_closed = true;
  });
  ASSERT_TRUE(admitted(decide(*p, "192.0.2.1")));
  ASSERT_NE(redis_.cli({"CLIENT", "PAUSE", "2000", "ALL"}).find("OK"), std::string::npos);
  EXPECT_EQ(reason(decide(*p, "192.0.2.1")), "redis_unavailable");
  EXPECT_EQ(status(*p)["redis_errors"], 1);
  EXPECT_EQ(p->redis->idle_connections(), 0u);  // the abandoned connection was closed, not pooled
  // When Redis answers again the limiter is used again.
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = admitted(decide(*p, "192.0.2.1"));
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
}

TEST_F(GateWithRedis, ARequestCancelledOrDroppedWhileWaitingGivesItsPermitBack) {
  auto p = controller([](auto& s) { s.redis->timeout_ms = 1000; });
  ASSERT_TRUE(admitted(decide(*p, "192.0.2.1")));
  ASSERT_NE(redis_.cli({"CLIENT", "PAUSE", "3000", "ALL"}).find("OK"), std::string::npos);
  {
    // The request task is cancelled (its client went away) while Redis is silent.
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await admit_request(*p, ip("192.0.2.1"), "/"); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    for (int i = 0; i < 20; ++i) io.poll();
    EXPECT_EQ(status(*p)["inflight_requests"], 1);
    cancel.emit(asio::cancellation_type::all);
    io.run();
  }
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
  {
    // The whole event loop goes away with the request still waiting.
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await admit_request(*p, ip("192.0.2.1"), "/"); }, asio::detached);
    for (int i = 0; i < 20; ++i) io.poll();
    EXPECT_EQ(status(*p)["inflight_requests"], 1);
  }
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
  EXPECT_EQ(p->redis->inflight().available(), p->redis->settings().max_inflight);
}

TEST_F(GateWithRedis, ChecksBeyondMaxInflightFailAtOnce) {
  auto p = controller([](auto& s) {
    s.redis->timeout_ms = 500;
    s.redis->max_inflight = 1;
  });
  ASSERT_TRUE(admitted(decide(*p, "192.0.2.1")));
  const std::uint64_t errors_before = status(*p)["redis_errors"];
  const std::uint64_t fallbacks_before = status(*p)["redis_local_fallbacks"];
  ASSERT_NE(redis_.cli({"CLIENT", "PAUSE", "1500", "ALL"}).find("OK"), std::string::npos);
  asio::io_context io;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          AdmissionDecision d = co_await admit_request(*p, ip("192.0.2.1"), "/");
          outcomes.push_back(admitted(d) ? "admitted" : reason(d));
        },
        asio::detached);
  }
  io.run();
  // Both fall back to the local decision: one timed out, the other found no free check slot.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"admitted", "admitted"}));
  EXPECT_EQ(status(*p)["redis_errors"], errors_before + 2);
  EXPECT_EQ(status(*p)["redis_local_fallbacks"], fallbacks_before + 2);
}

TEST_F(GateWithRedis, FailuresAreLoggedOnceAMinuteWithoutThePassword) {
  log::init_logging(false);
  auto p = controller();
  redis_.stop();
  testing::StdoutCapture capture;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admitted(decide(*p, "192.0.2.1")));
  testing::advance_clock(59s);
  EXPECT_TRUE(admitted(decide(*p, "192.0.2.1")));
  testing::advance_clock(1s);
  EXPECT_TRUE(admitted(decide(*p, "192.0.2.1")));
  std::fflush(stdout);
  std::vector<std::string> warnings;
  for (const std::string& line : capture.lines())
    if (line.find("shared rate limiter unavailable") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("\"level\":\"WARN\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\"redis_errors\":1"), std::string::npos) << warnings[0];
  EXPECT_EQ(status(*p)["redis_errors"], 7);

  // A wrong password is a failure like any other: counted, logged, and the password is nowhere.
  redis_.start();
  ::setenv("KESTRO_TEST_GATE_WRONG_PASSWORD", "wrong-gate-s3cret", 1);
  auto wrong = controller([](auto& s) { s.redis->password_env = "KESTRO_TEST_GATE_WRONG_PASSWORD"; });
  EXPECT_TRUE(admitted(decide(*wrong, "192.0.2.1")));
  EXPECT_EQ(status(*wrong)["redis_errors"], 1);
  EXPECT_EQ(status(*wrong)["redis_local_fallbacks"], 1);
  std::fflush(stdout);
  std::size_t rejected = 0;
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-gate-s3cret"), std::string::npos) << line;
    if (line.find("Redis command rejected") != std::string::npos) ++rejected;
  }
  EXPECT_EQ(rejected, 1u);
  ::unsetenv("KESTRO_TEST_GATE_WRONG_PASSWORD");
}

}  // namespace
}  // namespace kestro
