// The admission controller: validation of its settings, construction, the policy fingerprint, the
// status object, lists and route matching.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/hash.hpp"
#include "protection_fixture.hpp"

namespace kestro {
namespace {

using testing::make_protection;
using testing::route_path_check;
using testing::status;

// Each case applies one edit to default settings and compares the whole message. The last cases
// carry two faults each and so pin the order of the checks: bounds before rates, rates before
// routes, and the Redis settings before the rule about the mode.
TEST(ProtectionValidation, MessagesInOrder) {
  const std::string bounds = "invalid protection bounds";
  const std::string rate = "invalid protection rate or state expiry shorter than refill";
  const std::string route = "invalid protection route";
  const std::string network = "invalid IP address syntax";
  using Edit = std::function<void(ProtectionSettings&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: valid
  };
  // The inner lambda copies the prefixes because it is stored in the case table and runs long
  // after this call has returned. Each prefix gets a valid rate, so a failure can only come from
  // the number of routes or their text.
  auto routes = [](std::vector<std::string> prefixes) {
    return [prefixes](ProtectionSettings& s) {
      for (const auto& p : prefixes) s.routes.push_back({p, {10.0, 10}});
    };
  };
  // Every ordered comparison with NaN is false, so a check that only asks whether the rate is too
  // low or too high would let it pass.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Most limits are probed at the last good value or the first bad one. The default
  // max_connections is 256, so connections_per_ip may be 256 but not 257.
  const std::vector<Case> cases = {
      {"defaults", [](ProtectionSettings&) {}, ""},
      {"max_clients 0", [](ProtectionSettings& s) { s.max_clients = 0; }, bounds},
      {"max_clients 65536", [](ProtectionSettings& s) { s.max_clients = 65536; }, ""},
      {"max_clients 65537", [](ProtectionSettings& s) { s.max_clients = 65537; }, bounds},
      {"max_connections 4097", [](ProtectionSettings& s) { s.max_connections = 4097; }, bounds},
      {"connections_per_ip = max_connections", [](ProtectionSettings& s) { s.connections_per_ip = 256; }, ""},
      {"connections_per_ip above", [](ProtectionSettings& s) { s.connections_per_ip = 257; }, bounds},
      {"connections_per_ip 0", [](ProtectionSettings& s) { s.connections_per_ip = 0; }, bounds},
      {"max_inflight_requests 4097", [](ProtectionSettings& s) { s.max_inflight_requests = 4097; }, bounds},
      {"inflight_per_ip above", [](ProtectionSettings& s) { s.inflight_per_ip = 129; }, bounds},
      {"lifetime 3601", [](ProtectionSettings& s) { s.connection_lifetime_seconds = 3601; }, bounds},
      {"idle_seconds 0", [](ProtectionSettings& s) { s.idle_seconds = 0; }, bounds},
      {"idle_seconds 3601", [](ProtectionSettings& s) { s.idle_seconds = 3601; }, bounds},
      {"handshake 301", [](ProtectionSettings& s) { s.handshake_seconds = 301; }, bounds},
      {"header 0", [](ProtectionSettings& s) { s.header_seconds = 0; }, bounds},
      {"body 301", [](ProtectionSettings& s) { s.body_seconds = 301; }, bounds},
      {"idle connection 0", [](ProtectionSettings& s) { s.idle_connection_seconds = 0; }, bounds},
      {"17 routes", routes(std::vector<std::string>(17, "/a")), bounds},  // counted before the texts
      {"129 allow entries", [](ProtectionSettings& s) { s.allow_cidrs.assign(129, "10.0.0.0/8"); }, bounds},
      {"129 deny entries", [](ProtectionSettings& s) { s.deny_cidrs.assign(129, "10.0.0.0/8"); }, bounds},
      {"refill longer than idle",
       [](ProtectionSettings& s) {
         // Refilling a burst of 400 at 1 per second takes 400 s, but a client's state expires
         // after the default 300 s. An expired client would start again with a full burst sooner
         // than its rate allows.
         s.per_ip = {1.0, 400};
       },
       rate},
      {"refill equal to idle",
       [](ProtectionSettings& s) {
         // 300 / 1.0 is exactly the 300 s expiry, and equality is accepted.
         s.per_ip = {1.0, 300};
       },
       ""},
      {"NaN rate", [nan](ProtectionSettings& s) { s.global_rate.requests_per_second = nan; }, rate},
      {"infinite rate", [inf](ProtectionSettings& s) { s.global_rate.requests_per_second = inf; }, rate},
      {"rate 0.1",
       [](ProtectionSettings& s) {
         // A burst of 1 at this rate refills in 10 s, well within 300 s, so the case tests the
         // lower bound of the rate and nothing else.
         s.per_ip = {0.1, 1};
       },
       ""},
      {"rate 0.09",
       [](ProtectionSettings& s) {
         // The refill takes about 11 s and would fit, so it is the minimum rate of 0.1 that
         // refuses this.
         s.per_ip = {0.09, 1};
       },
       rate},
      {"rate 1000000",
       [](ProtectionSettings& s) {
         // Rate and burst both sit at their upper limits, which are inclusive.
         s.global_rate = {1000000.0, 100000};
       },
       ""},
      {"rate above 1000000", [](ProtectionSettings& s) { s.global_rate.requests_per_second = 1000000.5; }, rate},
      {"burst 0", [](ProtectionSettings& s) { s.per_ip.burst = 0; }, rate},
      {"burst 100001", [](ProtectionSettings& s) { s.global_rate.burst = 100001; }, rate},
      {"bad route rate",
       [](ProtectionSettings& s) {
         // Route rates obey the same minimum as the others. The prefix is valid and the 100 s
         // refill fits, so the message is the one for rates, not the one for routes.
         s.routes.push_back({"/a", {0.01, 1}});
       },
       rate},
      {"route with a query", routes({"/api?x"}), route},
      {"route without leading slash", routes({"api"}), route},
      {"empty route", routes({""}), route},
      {"route of 1024 bytes", routes({"/" + std::string(1023, 'a')}), ""},
      {"route of 1025 bytes", routes({"/" + std::string(1024, 'a')}), route},
      {"route with #", routes({"/a#b"}), route},
      {"route with a backslash", routes({"/a\\b"}), route},
      {"route with NUL", routes({std::string("/a\0b", 4)}), route},
      {"repeated route", routes({"/api", "/shop", "/api"}), route},
      {"routes equal only when normalised", routes({"/Shop", "/shop"}), ""},
      {"route the path check refuses", routes({"/%2egit"}), "unsafe path"},
      {"bare address", [](ProtectionSettings& s) { s.allow_cidrs = {"10.0.0.1"}; }, network},
      {"address with host bits", [](ProtectionSettings& s) { s.allow_cidrs = {"10.0.0.1/24"}; }, ""},
      {"IPv6 network",
       [](ProtectionSettings& s) {
         s.deny_cidrs = {"2001:db8::/32", "::/0"};
       },
       ""},
      {"IPv6 prefix 129", [](ProtectionSettings& s) { s.deny_cidrs = {"::1/129"}; }, network},
      {"IPv4 prefix 33", [](ProtectionSettings& s) { s.deny_cidrs = {"10.0.0.0/33"}; }, network},
      {"a name", [](ProtectionSettings& s) { s.deny_cidrs = {"localhost/8"}; }, network},
      {"redis with mode off",
       [](ProtectionSettings& s) {
         // The default Redis settings are valid in themselves; the refusal comes from combining
         // them with a mode that does no limiting.
         s.mode = Mode::off;
         s.redis = default_redis_settings();
       },
       "Redis rate store requires protection observe or enforce"},
      {"bad redis settings first",
       [](ProtectionSettings& s) {
         s.mode = Mode::off;
         s.redis = default_redis_settings();
         s.redis->endpoint = "tcp:10.0.0.5:6379";
       },
       "Redis requires private Unix or literal-loopback TCP"},
      {"bounds before rates",
       [](ProtectionSettings& s) {
         s.max_clients = 0;
         s.per_ip.burst = 0;
       },
       bounds},
      {"rates before routes",
       [](ProtectionSettings& s) {
         s.per_ip.burst = 0;
         // The prefix lacks its leading slash and would earn the route message if the burst of 0
         // were not found first.
         s.routes.push_back({"bad", {10.0, 10}});
       },
       rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectionSettings settings;
    c.edit(settings);
    Status s = validate_protection_settings(settings, route_path_check);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // This leaves the whole test, not just the case, when bad settings are accepted, because the
      // next line reads an error that would not exist.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// Validation compares route prefixes as written, while building compares them after normalisation.
// Settings can therefore pass the first and still fail the second, so a caller must handle an
// error from the build even after a successful validation.
TEST(ProtectionBuild, NormalisesRoutesAndRefusesThoseThatCollide) {
  ProtectionSettings settings;
  settings.routes = {{"/Shop", {10.0, 10}}, {"/shop", {10.0, 10}}};
  EXPECT_TRUE(validate_protection_settings(settings, route_path_check));
  auto built = build_protection(settings, route_path_check, testing::test_clock);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "invalid protection route");

  // Letter case is not the only source of collisions: the doubled slash collapses, and both
  // prefixes become "/a/b".
  settings.routes = {{"/a//b", {10.0, 10}}, {"/a/b", {10.0, 10}}};
  EXPECT_EQ(build_protection(settings, route_path_check, testing::test_clock).error().message(),
            "invalid protection route");

  // These two stay distinct. The first loses its capitals and its doubled slash but keeps the
  // trailing one; in the second %6F is decoded to "o". The controller stores the normalised
  // prefixes, in the configured order.
  settings.routes = {{"/API//V1/", {10.0, 10}}, {"/sh%6Fp", {10.0, 10}}};
  auto protection = build_protection(settings, route_path_check, testing::test_clock);
  ASSERT_TRUE(protection);
  EXPECT_EQ(protection_settings(**protection).routes[0].prefix, "/api/v1/");
  EXPECT_EQ(protection_settings(**protection).routes[1].prefix, "/shop");

  // A refusal by the path check is passed on with its own message instead of the general one for
  // routes.
  settings.routes = {{"/.well-known", {10.0, 10}}};
  EXPECT_EQ(build_protection(settings, route_path_check, testing::test_clock).error().message(), "unsafe path");
}

// The fingerprint is the SHA-1 of a JSON text in hexadecimal, hence 40 characters. Any change to
// that text, even in spacing or number format, gives every policy a new fingerprint, so the text
// is compared literally.
TEST(ProtectionBuild, PolicyFingerprint) {
  const ProtectionSettings defaults;
  // The order is mode, global rate, per-client rate, routes, max_clients, idle_seconds. Rates are
  // doubles and keep their ".0", while bursts are integers and have none.
  EXPECT_EQ(
      policy_fingerprint_text(defaults),
      R"(["enforce",{"requests_per_second":5000.0,"burst":10000},{"requests_per_second":200.0,"burst":400},[],16384,300])");
  auto base = make_protection();
  EXPECT_EQ(policy_fingerprint(*base), to_hex(sha1(policy_fingerprint_text(defaults))));
  EXPECT_EQ(policy_fingerprint(*base).size(), 40u);

  // Only mode, rates, routes, max_clients and idle_seconds count.
  EXPECT_EQ(policy_fingerprint(*make_protection([](auto& s) { s.max_connections = 999; })), policy_fingerprint(*base));
  EXPECT_EQ(policy_fingerprint(*make_protection([](auto& s) { s.deny_cidrs = {"10.0.0.0/8"}; })),
            policy_fingerprint(*base));
  EXPECT_NE(policy_fingerprint(*make_protection([](auto& s) { s.idle_seconds = 301; })), policy_fingerprint(*base));
  EXPECT_NE(policy_fingerprint(*make_protection([](auto& s) { s.mode = Mode::observe; })), policy_fingerprint(*base));

  ProtectionSettings routed;
  routed.mode = Mode::observe;
  routed.per_ip = {0.5, 2};
  // The capital letter shows whether the prefix is normalised before hashing, and the quote
  // whether it is escaped in the JSON text.
  routed.routes = {{"/A\"pi/", {1234.25, 7}}};
  // The edit copies routed while make_protection runs, so the controller is built from the prefix
  // with the capital; the change on the next line comes too late to reach it.
  auto with_route = make_protection([&](auto& s) { s = routed; });
  // Now routed holds the form the controller should have stored. Equal hashes below mean that the
  // fingerprint covers normalised prefixes, so "/A" and "/a" describe one policy.
  routed.routes[0].prefix = "/a\"pi/";
  const std::string text = policy_fingerprint_text(routed);
  EXPECT_EQ(text, R"(["observe",{"requests_per_second":5000.0,"burst":10000},{"requests_per_second":0.5,"burst":2},)"
                  R"([{"prefix":"/a\"pi/","rate":{"requests_per_second":1234.25,"burst":7}}],16384,300])");
  EXPECT_EQ(policy_fingerprint(*with_route), to_hex(sha1(text)));
}

TEST(ProtectionStatus, AFreshControllerReportsZeros) {
  // A value other than the default of 16384 shows that the status reports the configured limit.
  auto protection = make_protection([](auto& s) { s.max_clients = 77; });
  const Json st = status(*protection);
  std::vector<std::string> keys;
  for (const auto& [key, value] : st.items()) keys.push_back(key);
  // Comparing the complete list makes an added, renamed or missing key fail, which separate
  // lookups would not all notice.
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "connection_rejected", "inflight_requests", "max_clients",
                                            "mode", "observed_rejected", "overload", "rate_rejected", "redis_enabled",
                                            "redis_errors", "redis_local_fallbacks", "state_full", "tracked_clients"}));
  EXPECT_EQ(st["mode"], "enforce");
  EXPECT_EQ(st["max_clients"], 77);
  EXPECT_EQ(st["redis_enabled"], false);
  for (const char* counter :
       {"accepted", "connection_rejected", "inflight_requests", "observed_rejected", "overload", "rate_rejected",
        "redis_errors", "redis_local_fallbacks", "state_full", "tracked_clients"})
    EXPECT_EQ(st[counter], 0) << counter;
}

// The two lists are queried independently, so one address can be in both; which list wins is not
// decided here.
TEST(ProtectionLists, NetworksMatchTheirFamilyOnly) {
  auto protection = make_protection([](auto& s) {
    s.allow_cidrs = {"10.0.0.1/24", "2001:db8::1/32"};
    // A prefix length of 0 takes in every IPv4 address but no IPv6 one, which is why ::1 is not
    // denied.
    s.deny_cidrs = {"192.0.2.0/24", "0.0.0.0/0"};
  });
  struct Case {
    std::string client;
    bool allowed;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0", true, true},          {"10.0.0.255", true, true},
      {"10.0.1.0", false, true},         {"9.255.255.255", false, true},
      {"2001:db8:ffff::1", true, false}, {"2001:db9::", false, false},
      {"::ffff:10.0.0.7", true, true},  // a mapped address is its IPv4 address
      {"::ffff:192.0.2.7", false, true}, {"::1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allow_list_contains(*protection, testing::ip(c.client)), c.allowed) << c.client;
    EXPECT_EQ(deny_list_contains(*protection, testing::ip(c.client)), c.denied) << c.client;
  }
}

TEST(ProtectionRoutes, NormalisationAndLongestPrefix) {
  // Repeated slashes collapse, a missing leading slash is added and a trailing one is kept. Only
  // ASCII letters are lowered: the bytes c3 89, a capital E with an acute accent in UTF-8, stay as
  // they are.
  const std::vector<std::pair<std::string, std::string>> normalised = {
      {"/A//b/", "/a/b/"},
      {"", "/"},
      {"//", "/"},
      {"/Foo", "/foo"},
      {"a/B", "/a/b"},
      {"/x/", "/x/"},
      {"/\xc3\x89t\xc3\xa9", "/\xc3\x89t\xc3\xa9"},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(normalize_route_path(in), out) << in;

  auto protection = make_protection([](auto& s) {
    // The shortest prefix comes first, so taking the first match would return 0 for
    // "/api/v2/items". The result is the index in this list, not a rank by length.
    s.routes = {{"/api", {10.0, 10}}, {"/api/v2/", {10.0, 10}}, {"/api/v1/", {10.0, 10}}};
  });
  auto route = [&](std::string_view path) { return match_route(*protection, normalize_route_path(path)); };
  EXPECT_EQ(route("/api/v2/items"), 1u);
  EXPECT_EQ(route("/api/v1/x"), 2u);
  EXPECT_EQ(route("/API/"), 0u);
  EXPECT_EQ(route("/api"), 0u);
  EXPECT_EQ(route("/api/v2"), 0u);  // "/api/v2/" needs its slash
  // A prefix has to end at a segment boundary. This path starts with "/api", but an "x" follows
  // where a slash or the end is needed.
  EXPECT_EQ(route("/apix"), std::nullopt);
  EXPECT_EQ(route("/"), std::nullopt);

  auto with_root = make_protection([](auto& s) { s.routes = {{"/", {10.0, 10}}, {"/docs", {10.0, 10}}}; });
  // "/" matches every path although no slash follows it, and still gives way to the longer
  // "/docs".
  EXPECT_EQ(match_route(*with_root, "/anything"), 0u);
  EXPECT_EQ(match_route(*with_root, "/docs/a"), 1u);
}

TEST(ProtectionResponse, RejectionHeaders) {
  // The fields are the reason, the seconds to wait and the HTTP status. The status does not appear
  // among the headers.
  const AdmissionRejection rejection{"rate_limit", 7, 429};
  const auto headers = admission_rejection_headers(rejection);
  EXPECT_EQ(headers[0].name, "cache-control");
  EXPECT_EQ(headers[0].value, "no-store");
  EXPECT_EQ(headers[1].name, "retry-after");
  EXPECT_EQ(headers[1].value, "7");
  EXPECT_EQ(headers[2].name, "x-zorv-protection");
  EXPECT_EQ(headers[2].value, "rate_limit");
  EXPECT_EQ(kAdmissionRejectedBody.size(), 27u);
}

TEST(ProtectionTimeLimits, ComeFromTheSettings) {
  // Five different values, so that two limits swapped on the way from the settings would be
  // noticed.
  auto protection = make_protection([](auto& s) {
    s.handshake_seconds = 3;
    s.header_seconds = 4;
    s.body_seconds = 5;
    s.idle_connection_seconds = 6;
    s.connection_lifetime_seconds = 7;
  });
  const ConnectionTimeLimits limits = connection_time_limits(*protection);
  EXPECT_EQ(limits.handshake.count(), 3);
  EXPECT_EQ(limits.header.count(), 4);
  EXPECT_EQ(limits.body.count(), 5);
  EXPECT_EQ(limits.idle.count(), 6);
  EXPECT_EQ(limits.lifetime.count(), 7);
}

}  // namespace
}  // namespace kestro
