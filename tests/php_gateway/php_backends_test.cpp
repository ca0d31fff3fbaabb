// The per-site pool table: grouping by pool key, limits and retention per group, LSAPI pooling,
// and pools carried over by a reload.
#include <gtest/gtest.h>

#include "php_gateway/gateway_test.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

// Builds pool tables from lists of site inputs and checks which sites share a pool, how large it
// may grow and whether it retains connections. The helpers below make one input per kind of back
// end, build_site_php_backend turns them into a table and a pool per site, and describe flattens
// both into one string to compare. The reload test feeds the first table into a second build. The
// io_context is never run; it just supplies the executor.
PhpSiteBackendInput fpm(std::string endpoint) { return {std::move(endpoint), std::nullopt, false, std::nullopt}; }
PhpSiteBackendInput lsapi(std::string endpoint) { return {std::nullopt, std::move(endpoint), false, std::nullopt}; }
PhpSiteBackendInput managed(std::string endpoint, std::optional<std::uint64_t> max_children) {
  return {std::move(endpoint), std::nullopt, true, max_children};
}

PhpPoolSettings pools(std::uint64_t max_connections = 4, bool lsapi_enabled = false) {
  PhpPoolSettings s;
  s.max_connections = max_connections;
  s.lsapi_enabled = lsapi_enabled;
  return s;
}

// key: max_active/retaining of each pool, then the key each site got ("-" for none).
std::string describe(const PhpSiteBackends& backends) {
  std::string out;
  // Pools appear in the table's own iteration order, which the expected string of a case with two
  // pools depends on.
  for (const auto& [key, pool] : backends.table)
    out += key + "=" + std::to_string(pool->max_active) +
           (php_pool_status_json(*pool)["retaining"].get<bool>() ? "/keep " : "/none ");
  out += "|";
  for (const auto& pool : backends.site_pools) {
    // Compares pool pointers, so sites print the same key when they share one object; a site
    // without a pool matches nothing and keeps "-".
    std::string key = "-";
    for (const auto& [k, p] : backends.table)
      if (p == pool) key = k;
    out += " " + key;
  }
  return out;
}

TEST(PhpBackends, SitesAreGroupedByPoolKey) {
  struct Case {
    std::string name;
    PhpPoolSettings settings;
    std::vector<PhpSiteBackendInput> sites;
    std::string expected;
  };
  const std::string a = "fpm:tcp:127.0.0.1:9000";
  // The managed results fit a limit of max_children - 1, but at least 1, capped by
  // max_connections: four children give min(8, 3) = 3 or min(2, 3) = 2. A single child gives 1 and
  // no retention. In the last case the three sites would allow 3, 4 and 1, so the shared pool gets
  // 1.
  const std::vector<Case> cases = {
      {"one address in two spellings",
       pools(),
       {fpm("tcp:127.0.0.1:9000"), fpm("tcp:[::ffff:127.0.0.1]:9000"), {}},
       a + "=4/keep | " + a + " " + a + " -"},
      {"the same address for FastCGI and LSAPI",
       pools(4, true),
       {fpm("tcp:127.0.0.1:9000"), lsapi("tcp:127.0.0.1:9000")},
       a + "=4/keep lsapi:tcp:127.0.0.1:9000=4/keep | " + a + " lsapi:tcp:127.0.0.1:9000"},
      {"LSAPI not pooled", pools(), {lsapi("tcp:127.0.0.1:9001"), fpm("tcp:127.0.0.1:9000")}, a + "=4/keep | - " + a},
      {"managed, one child", pools(), {managed("tcp:127.0.0.1:9000", 1)}, a + "=1/none | " + a},
      {"managed, four children, two connections", pools(2), {managed("tcp:127.0.0.1:9000", 4)}, a + "=2/keep | " + a},
      {"managed, four children, eight connections", pools(8), {managed("tcp:127.0.0.1:9000", 4)},
       a + "=3/keep | " + a},
      {"a group takes the smallest limit and retention only if all allow it",
       pools(),
       {managed("tcp:127.0.0.1:9000", 4), fpm("tcp:127.0.0.1:9000"), managed("tcp:[::ffff:127.0.0.1]:9000", 1)},
       a + "=1/none | " + a + " " + a + " " + a},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    auto backends = build_site_php_backend(io.get_executor(), c.settings, c.sites, nullptr);
    ASSERT_TRUE(backends) << c.name << ": " << backends.error().message();
    EXPECT_EQ(describe(*backends), c.expected) << c.name;
  }

  PhpPoolSettings disabled = pools();
  disabled.enabled = false;
  const std::vector<PhpSiteBackendInput> one = {fpm("tcp:127.0.0.1:9000")};
  auto none = build_site_php_backend(io.get_executor(), disabled, one, nullptr);
  ASSERT_TRUE(none);
  // The table is empty, but the site still has its entry, without a pool.
  EXPECT_EQ(describe(*none), "| -");

  // A managed site without a child count fails the whole build instead of being left without a
  // pool.
  const std::vector<PhpSiteBackendInput> unsettled = {managed("tcp:127.0.0.1:9000", std::nullopt)};
  auto missing = build_site_php_backend(io.get_executor(), pools(), unsettled, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing managed PHP settings");
}

TEST(PhpBackends, AReloadKeepsThePoolsOfTheKeysThatStay) {
  asio::io_context io;
  const std::vector<PhpSiteBackendInput> before = {fpm("tcp:127.0.0.1:9000"), fpm("tcp:127.0.0.1:9001")};
  auto first = build_site_php_backend(io.get_executor(), pools(), before, nullptr);
  ASSERT_TRUE(first);
  // The first site keeps its key despite the new spelling; the second moves from port 9001 to
  // 9002.
  const std::vector<PhpSiteBackendInput> after = {fpm("tcp:[::ffff:127.0.0.1]:9000"), fpm("tcp:127.0.0.1:9002")};
  auto second = build_site_php_backend(io.get_executor(), pools(), after, &first->table);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->site_pools[0], first->site_pools[0]);  // the same object, kept connections and all
  // Needed beside the next check, which a missing pool would pass as well.
  EXPECT_NE(second->site_pools[1], nullptr);
  EXPECT_NE(second->site_pools[1], first->site_pools[1]);
  EXPECT_EQ(second->table.size(), 2u);
  EXPECT_FALSE(second->table.contains("fpm:tcp:127.0.0.1:9001"));  // the caller drains what is gone
}

}  // namespace
}  // namespace kestro
