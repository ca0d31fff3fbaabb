// The request and connection gates without a shared limiter: in-flight limits, lists, buckets,
// modes, the client table's capacity and sweep, and permits given back on every path. Time comes
// from the test clock; nothing sleeps.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "protection_fixture.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::admit;
using testing::admitted;
using testing::advance_clock;
using testing::ip;
using testing::make_protection;
using testing::reason;
using testing::status;

// std::get throws when the decision holds a permit, so a request that was wrongly admitted fails
// the test here rather than comparing against garbage.
AdmissionRejection rejection(const AdmissionDecision& decision) {
  return std::get<AdmissionRejection>(decision);
}

// The clock moves only through advance_clock, so the ten requests of the burst and the one after
// it share one instant and nothing refills between them.
TEST(RequestGate, ClientBucketRefusesBeyondTheBurstAndRefills) {
  auto p = make_protection([](auto& s) { s.per_ip = {1.0, 10}; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(admitted(admit(*p, "192.0.2.1"))) << i;
  const AdmissionDecision refused = admit(*p, "192.0.2.1");
  EXPECT_EQ(rejection(refused), (AdmissionRejection{"rate_limit", 1, 429}));
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.2")));  // another client has its own bucket
  advance_clock(999ms);
  // At 999 ms the bucket holds 0.999 of a token, which is not enough. The refusal must keep that
  // fraction, because one more millisecond has to complete the token.
  EXPECT_EQ(reason(admit(*p, "192.0.2.1")), "rate_limit");
  advance_clock(1ms);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
  EXPECT_EQ(reason(admit(*p, "192.0.2.1")), "rate_limit");
  const Json st = status(*p);
  EXPECT_EQ(st["accepted"], 12);
  EXPECT_EQ(st["rate_rejected"], 3);
  EXPECT_EQ(st["inflight_requests"], 0);  // every permit above was dropped at once
  EXPECT_EQ(st["tracked_clients"], 2);
}

TEST(RequestGate, RetryAfterIsTheWaitRoundedUp) {
  // 0.25 requests per second: an empty bucket needs 4 s for one token.
  auto p = make_protection([](auto& s) { s.per_ip = {0.25, 1}; });
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
  // One whole token is missing, and 1 / 0.25 gives 4 s.
  EXPECT_EQ(rejection(admit(*p, "192.0.2.1")).retry_after, 4u);
  advance_clock(2500ms);
  // After 2.5 s the bucket holds 0.625, so 0.375 is missing: 0.375 / 0.25 = 1.5 s, rounded up to
  // 2.
  EXPECT_EQ(rejection(admit(*p, "192.0.2.1")).retry_after, 2u);  // 1.5 s left
  // A refused request takes no token: the wait only shrinks.
  advance_clock(1400ms);
  // 3.9 s have passed and 0.1 s is left. Rounding up gives 1, so the client is not told to retry
  // at once.
  EXPECT_EQ(rejection(admit(*p, "192.0.2.1")).retry_after, 1u);
  advance_clock(100ms);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
}

TEST(RequestGate, GlobalAndRouteBuckets) {
  auto p = make_protection([](auto& s) {
    s.global_rate = {1.0, 3};
    s.routes = {{"/api", {1.0, 1}}};
  });
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1", "/api/x")));
  // Route prefixes match without regard to case: "/API/y" draws on the bucket that "/api/x"
  // emptied.
  EXPECT_EQ(reason(admit(*p, "192.0.2.1", "/API/y")), "rate_limit");  // the route's bucket
  // A prefix matches only at a segment boundary. If "/apix" counted as "/api", this client's empty
  // route bucket would refuse it.
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1", "/apix")));             // no route
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.2", "/api")));              // its own route bucket
  // The global bucket is empty now; for others than allow-listed clients it reads "rate_limit".
  EXPECT_EQ(rejection(admit(*p, "192.0.2.3", "/")), (AdmissionRejection{"rate_limit", 1, 429}));
}

// The client, route and in-flight limits are all 1 here, so a second request would fail if any of
// them applied. Only the global burst of 3 ends the run, and it is reported as "global_rate"
// instead of "rate_limit".
TEST(RequestGate, AllowListedClientsMeetOnlyTheGlobalBucket) {
  auto p = make_protection([](auto& s) {
    s.global_rate = {1.0, 3};
    s.per_ip = {1.0, 1};
    s.inflight_per_ip = 1;
    s.allow_cidrs = {"198.51.100.0/24"};
    s.routes = {{"/", {1.0, 1}}};
  });
  // The permits are kept alive on purpose: dropping them at once would hide an in-flight limit
  // applied by mistake.
  std::vector<RequestPermit> held;
  for (int i = 0; i < 3; ++i) {
    AdmissionDecision d = admit(*p, "198.51.100.9");
    ASSERT_TRUE(admitted(d)) << i;
    EXPECT_FALSE(std::get<RequestPermit>(d).tracked());
    held.push_back(std::move(std::get<RequestPermit>(d)));  // not limited by inflight_per_ip
  }
  EXPECT_EQ(rejection(admit(*p, "198.51.100.9")), (AdmissionRejection{"global_rate", 1, 429}));
  // Untracked clients take no entry in the client table, but their requests still count towards
  // the total in flight.
  EXPECT_EQ(status(*p)["tracked_clients"], 0);
  EXPECT_EQ(status(*p)["inflight_requests"], 3);
  held.clear();
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
}

TEST(RequestGate, DenyList) {
  auto p = make_protection([](auto& s) {
    s.deny_cidrs = {"10.0.0.0/8", "2001:db8::/32"};
    s.allow_cidrs = {"10.9.0.0/16"};
  });
  for (const char* client : {"10.0.0.5", "::ffff:10.1.2.3", "10.9.1.1", "2001:db8::7"}) {
    EXPECT_EQ(rejection(admit(*p, client)), (AdmissionRejection{"deny_list", 1, 403})) << client;
  }
  EXPECT_TRUE(admitted(admit(*p, "11.0.0.1")));
  // Denials share the rate_rejected counter with the buckets.
  EXPECT_EQ(status(*p)["rate_rejected"], 4);
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
}

// The second client has its own share free, so its refusal comes from the total of 1. Modes soften
// policy checks only; this limit holds even in mode off.
TEST(RequestGate, InflightLimitsHoldInEveryMode) {
  for (Mode mode : {Mode::off, Mode::observe, Mode::enforce}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto p = make_protection([mode](auto& s) {
      s.mode = mode;
      s.max_inflight_requests = 1;
      s.inflight_per_ip = 1;
    });
    AdmissionDecision first = admit(*p, "192.0.2.1");
    ASSERT_TRUE(admitted(first));
    EXPECT_EQ(rejection(admit(*p, "192.0.2.2")), (AdmissionRejection{"request_capacity", 1, 503}));
    // An explicit release frees the place while the permit object still exists.
    std::get<RequestPermit>(first).release();  // the response body ended
    EXPECT_TRUE(admitted(admit(*p, "192.0.2.2")));
    const Json st = status(*p);
    EXPECT_EQ(st["overload"], 1);
    EXPECT_EQ(st["rate_rejected"], 0);
    EXPECT_EQ(st["accepted"], mode == Mode::off ? 0 : 2);  // mode off counts nothing else
  }
}

TEST(RequestGate, ObserveCountsPolicyButNotCapacity) {
  auto p = make_protection([](auto& s) {
    s.mode = Mode::observe;
    s.per_ip = {1.0, 1};
    s.inflight_per_ip = 1;
    s.deny_cidrs = {"203.0.113.0/24"};
  });
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));    // over the burst: observed
  EXPECT_TRUE(admitted(admit(*p, "203.0.113.1")));  // denied: observed
  Json st = status(*p);
  // An observed rejection is also an accepted request: all three were let through, and two of them
  // are counted a second time here.
  EXPECT_EQ(st["observed_rejected"], 2);
  EXPECT_EQ(st["accepted"], 3);
  EXPECT_EQ(st["rate_rejected"], 0);

  AdmissionDecision held = admit(*p, "192.0.2.9");
  ASSERT_TRUE(admitted(held));
  // This client's burst of 1 is spent as well, but observe mode lets that pass. The held permit
  // fills its in-flight share, and that limit refuses in observe mode too.
  EXPECT_EQ(rejection(admit(*p, "192.0.2.9")), (AdmissionRejection{"client_request_capacity", 1, 503}));
  EXPECT_EQ(status(*p)["overload"], 1);
}

TEST(RequestGate, ClientTableCapacity) {
  for (Mode mode : {Mode::observe, Mode::enforce}) {
    auto p = make_protection([mode](auto& s) {
      s.mode = mode;
      s.max_clients = 2;
      s.deny_cidrs = {"192.0.2.3/32"};
    });
    EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
    EXPECT_TRUE(admitted(admit(*p, "192.0.2.2")));
    // The full table answers before the deny list does, hence 503 and not 403. The clock stands
    // still, so no entry can become idle and make room.
    EXPECT_EQ(rejection(admit(*p, "192.0.2.3")), (AdmissionRejection{"state_capacity", 1, 503}));  // even denied
    EXPECT_EQ(rejection(admit(*p, "192.0.2.4")), (AdmissionRejection{"state_capacity", 1, 503}));
    EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));  // known clients are unaffected
    // A connection from an unknown address needs a table entry too, and gets the same refusal as a
    // request.
    EXPECT_FALSE(admit_connection(*p, ip("192.0.2.4"), false));
    EXPECT_TRUE(admit_connection(*p, ip("192.0.2.2"), false));
    const Json st = status(*p);
    // Two refused requests and one refused connection.
    EXPECT_EQ(st["state_full"], 3);
    EXPECT_EQ(st["tracked_clients"], 2);
    EXPECT_EQ(st["rate_rejected"], 0);
  }
}

TEST(RequestGate, AFloodOfAddressesCannotGrowTheTable) {
  auto p = make_protection([](auto& s) { s.max_clients = 100; });
  // A fixed seed gives the same addresses in every run.
  std::mt19937 random(7);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    IpAddress address;
    address.family = IpAddress::Family::v6;
    for (auto& b : address.bytes) b = static_cast<std::uint8_t>(random());
    std::optional<AdmissionDecision> d = try_admit_request(*p, address, "/");
    if (!admitted(*d)) ++refused;
  }
  EXPECT_EQ(status(*p)["tracked_clients"], 100);
  // The first 100 addresses take the table and the other 19,900 find it full. Their permits are
  // dropped at once, but the entries stay until a sweep.
  EXPECT_EQ(refused, 19900);
  // Once they are idle long enough the sweep frees the table for new clients.
  advance_clock(301s);
  // The sweep runs as part of an admission and before the capacity check; otherwise this new
  // client would still be refused by a table of 100 stale entries.
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.1")));
  EXPECT_EQ(status(*p)["tracked_clients"], 1);
}

TEST(RequestGate, SweepKeepsBusyClientsAndRunsAtMostOnceASecond) {
  auto p = make_protection([](auto& s) {
    s.idle_seconds = 10;
    s.per_ip = {1.0, 2};
  });
  // Both permits are held over the next steps: one open request, or one open connection, is enough
  // to keep an entry from being swept.
  AdmissionDecision long_download = admit(*p, "192.0.2.1");
  std::optional<ConnectionPermit> connection = admit_connection(*p, ip("192.0.2.2"), false);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.3")));
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.3")));
  EXPECT_EQ(status(*p)["tracked_clients"], 3);

  advance_clock(9s);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.4")));  // sweeps; nobody is idle for 10 s yet
  EXPECT_EQ(status(*p)["tracked_clients"], 4);
  advance_clock(1s);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.4")));  // sweeps: only 192.0.2.3 is idle and free
  EXPECT_EQ(status(*p)["tracked_clients"], 3);
  std::get<RequestPermit>(long_download).release();
  connection.reset();
  advance_clock(500ms);
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.4")));  // under a second since the last sweep
  EXPECT_EQ(status(*p)["tracked_clients"], 3);
  advance_clock(500ms);
  // At 11 s the sweep is due again and removes both released clients. Their permits came back only
  // 1 s ago, so idle time runs from the last admission, not from the release.
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.4")));
  EXPECT_EQ(status(*p)["tracked_clients"], 1);
  // A returning client starts with full buckets.
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.3")));
  EXPECT_TRUE(admitted(admit(*p, "192.0.2.3")));
  EXPECT_EQ(reason(admit(*p, "192.0.2.3")), "rate_limit");
}

TEST(RequestGate, CheckRequestRateOnItsOwn) {
  auto p = make_protection([](auto& s) {
    s.per_ip = {1.0, 1};
    s.routes = {{"/a", {1.0, 5}}};
    s.max_clients = 1;
  });
  // Both checks of the first client use this one instant, so its bucket cannot refill between
  // them.
  const MonotonicInstant now = testing::test_clock();
  EXPECT_EQ(check_request_rate(*p, ip("192.0.2.1"), 0, now), std::nullopt);
  // The route with index 0 still has four of its five tokens; the client bucket with a burst of 1
  // is what refuses.
  EXPECT_EQ(check_request_rate(*p, ip("192.0.2.1"), 0, now), (AdmissionRejection{"rate_limit", 1, 429}));
  // The first client occupies the only table entry. No route is passed, which makes the full table
  // the sole reason.
  EXPECT_EQ(check_request_rate(*p, ip("192.0.2.2"), std::nullopt, now), (AdmissionRejection{"state_capacity", 1, 503}));
  EXPECT_EQ(status(*p)["state_full"], 1);
}

TEST(ConnectionGate, PerClientLimitAndModes) {
  for (Mode mode : {Mode::observe, Mode::enforce}) {
    auto p = make_protection([mode](auto& s) {
      s.mode = mode;
      s.max_connections = 10;
      s.connections_per_ip = 2;
    });
    std::vector<ConnectionPermit> open;
    for (int i = 0; i < 2; ++i) open.push_back(*admit_connection(*p, ip("::ffff:192.0.2.7"), false));
    EXPECT_TRUE(open[0].tracked());
    std::optional<ConnectionPermit> third = admit_connection(*p, ip("192.0.2.7"), false);
    // Observe mode hands out the third permit but counts the rejection just as enforce does.
    EXPECT_EQ(third.has_value(), mode == Mode::observe);
    EXPECT_EQ(status(*p)["connection_rejected"], 1);
    // In observe mode this drops the extra connection, so that both modes go on with the same two
    // open.
    third.reset();
    open.pop_back();
    EXPECT_TRUE(admit_connection(*p, ip("192.0.2.7"), false));  // a closed connection gives its place back
  }
}

TEST(ConnectionGate, TenThousandConnectionsFromOneAddress) {
  auto p = make_protection([](auto& s) {
    s.max_connections = 4096;
    s.connections_per_ip = 32;
  });
  // Keeping the permits keeps the connections open; without this, each place would be free again
  // for the next attempt.
  std::vector<ConnectionPermit> open;
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    if (auto permit = admit_connection(*p, ip("192.0.2.1"), false))
      open.push_back(std::move(*permit));
    else
      ++refused;
  }
  EXPECT_EQ(open.size(), 32u);
  EXPECT_EQ(refused, 10000 - 32);
  EXPECT_EQ(status(*p)["connection_rejected"], 10000 - 32);
}

TEST(ConnectionGate, ProxiesListsAndModeOff) {
  auto p = make_protection([](auto& s) {
    s.connections_per_ip = 1;
    s.max_connections = 1;
    s.deny_cidrs = {"203.0.113.0/24", "192.0.2.66/32"};
    s.allow_cidrs = {"198.51.100.0/24"};
  });
  // A trusted proxy is admitted untracked, however many connections it opens.
  std::vector<ConnectionPermit> proxied;
  // Five permits are held with both limits at 1, so neither limit is applied to a trusted proxy
  // here.
  for (int i = 0; i < 5; ++i) proxied.push_back(*admit_connection(*p, ip("192.0.2.10"), true));
  EXPECT_FALSE(proxied[0].tracked());
  EXPECT_EQ(status(*p)["tracked_clients"], 0);
  // ... unless the deny list covers it.
  EXPECT_FALSE(admit_connection(*p, ip("192.0.2.66"), true));
  EXPECT_FALSE(admit_connection(*p, ip("203.0.113.1"), false));
  auto allowed = admit_connection(*p, ip("198.51.100.1"), false);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->tracked());
  EXPECT_EQ(status(*p)["connection_rejected"], 2);
  // The caller reports a connection that it turned away itself, and it goes into the same counter
  // as the two denials.
  count_connection_rejected(*p);  // no free connection slot
  EXPECT_EQ(status(*p)["connection_rejected"], 3);

  auto off = make_protection([](auto& s) {
    s.mode = Mode::off;
    // This range covers the client used below, yet mode off admits it, counts nothing and creates
    // no table entry.
    s.deny_cidrs = {"0.0.0.0/0"};
    s.connections_per_ip = 1;
    s.max_connections = 1;
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit_connection(*off, ip("192.0.2.1"), false));
  EXPECT_EQ(status(*off)["connection_rejected"], 0);
  EXPECT_EQ(status(*off)["tracked_clients"], 0);
}

TEST(Permits, ComeBackOnEveryPath) {
  auto p = make_protection([](auto& s) {
    s.max_inflight_requests = 8;
    s.inflight_per_ip = 4;
    s.connections_per_ip = 4;
    s.max_connections = 8;
  });
  {
    AdmissionDecision a = admit(*p, "192.0.2.1");
    RequestPermit moved = std::move(std::get<RequestPermit>(a));
    // A moved-from permit holds nothing, so its destructor cannot give the same place back twice.
    EXPECT_FALSE(std::get<RequestPermit>(a).held());
    RequestPermit assigned;
    assigned = std::move(moved);
    AdmissionDecision b = admit(*p, "192.0.2.1");
    // Two requests are in flight until this assignment; it must release the old permit before
    // taking over the new one, or the count would stay at 2.
    assigned = std::move(std::get<RequestPermit>(b));  // the first permit is given back here
    EXPECT_EQ(status(*p)["inflight_requests"], 1);
    std::optional<ConnectionPermit> c = admit_connection(*p, ip("192.0.2.1"), false);
    ConnectionPermit d = std::move(*c);
    // The place now belongs to d, so destroying the emptied original must not free it.
    c.reset();
    EXPECT_TRUE(d.tracked());
  }
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
  // Nothing is left counted: the client can open its full share again.
  std::vector<AdmissionDecision> requests;
  // All four must fit under the client limit of 4. A single leaked permit from the block above
  // would make the last one fail.
  for (int i = 0; i < 4; ++i) requests.push_back(admit(*p, "192.0.2.1"));
  for (const auto& r : requests) EXPECT_TRUE(admitted(r));
  EXPECT_EQ(reason(admit(*p, "192.0.2.1")), "client_request_capacity");
  std::vector<ConnectionPermit> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(*admit_connection(*p, ip("192.0.2.1"), false));
  EXPECT_FALSE(admit_connection(*p, ip("192.0.2.1"), false));
}

TEST(Permits, AStormOfAbortedRequestsLeavesNothingBehind) {
  auto p = make_protection([](auto& s) {
    // Each thread holds at most 6 requests at a time, 48 in total, so this limit is never reached;
    // the 16 per client can be.
    s.max_inflight_requests = 64;
    s.inflight_per_ip = 16;
    // The threads make 40,000 requests in all, below the burst of 100,000, so the buckets refuse
    // nothing although the clock stands still.
    s.per_ip = {1000000.0, 100000};
    s.global_rate = {1000000.0, 100000};
    s.idle_seconds = 1;
  });
  std::vector<std::thread> threads;
  std::atomic<int> admitted_count{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes it while the thread may still
    // be starting.
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      // The loop below that erases at random stops once this is empty, because 0 is never greater
      // than the random number, so the modulo by its size never divides by zero.
      std::vector<RequestPermit> held;
      std::vector<ConnectionPermit> connections;
      for (int i = 0; i < 5000; ++i) {
        // All threads draw from the same eight addresses, so they compete for the same table
        // entries.
        const std::string client = "192.0.2." + std::to_string(random() % 8);
        std::optional<AdmissionDecision> d = try_admit_request(*p, ip(client), "/");
        if (admitted(*d)) {
          ++admitted_count;
          held.push_back(std::move(std::get<RequestPermit>(*d)));
        }
        if (auto c = admit_connection(*p, ip(client), false)) connections.push_back(std::move(*c));
        // Requests and connections end in any order, as clients reset and time out.
        while (held.size() > random() % 6) held.erase(held.begin() + static_cast<long>(random() % held.size()));
        while (connections.size() > random() % 4) connections.pop_back();
      }
    });
  }
  // Permits still held at the end are released when each thread's vectors are destroyed, so the
  // counters must be zero only after the joins.
  for (auto& t : threads) t.join();
  // Without this, the test would also pass if every request had been refused.
  EXPECT_GT(admitted_count.load(), 0);
  EXPECT_EQ(status(*p)["inflight_requests"], 0);
  {
    std::lock_guard lock(p->lock);
    // The clock has not moved yet, so no entry has been swept and the counters of every client can
    // still be read.
    for (const auto& [address, entry] : p->state.clients) {
      EXPECT_EQ(entry.inflight.load(), 0u);
      EXPECT_EQ(entry.connections.load(), 0u);
    }
  }
  advance_clock(2s);
  EXPECT_TRUE(admitted(admit(*p, "198.51.100.1")));
  EXPECT_EQ(status(*p)["tracked_clients"], 1);  // every idle entry was swept
}

}  // namespace
}  // namespace kestro
