// Validation of configurations read from TOML text, as start-up sees them.
#include <gtest/gtest.h>

#include "config/validate.hpp"
#include "request/request.hpp"
#include "validate_fixture.hpp"

namespace kestro {
namespace {

using testing::ValidateFixture;

// Each call opens a new [[sites]] element, so joined results give several sites. `hosts` is pasted
// between the brackets as it is, so callers pass quoted, comma-separated names; `extra` lands
// inside this site.
std::string site_toml(const std::string& root, const std::string& hosts, const std::string& extra = "") {
  return "[[sites]]\nhosts = [" + hosts + "]\nroot = \"" + root + "\"\n" + extra;
}

TEST(ValidateToml, HostRulesOnConfigurationsReadFromText) {
  ValidateFixture fx;
  struct Case {
    std::string a_hosts, b_hosts;
    std::string outcome;  // "" for success, else the message
    // Compared only when the outcome is empty, so failing rows leave it at 0.
    size_t count = 0;
  };
  // Hosts are counted over both sites: two plus one gives 3 in the first row. Duplicates are found
  // across sites too, after case, a trailing dot and the spelling of an IPv6 address are evened
  // out.
  const std::vector<Case> cases = {
      {R"("a.test", "b.test")", R"("c.test")", "", 3},
      {R"("Example.COM.")", R"("example.com")", "invalid or duplicate host"},
      {R"("[::1]")", R"("0:0::1")", "invalid or duplicate host"},
      {R"("example.com:8080")", R"("b.test")", "site hosts must omit ports"},
      {R"("*.example.com")", R"("b.test")", "invalid authority"},
      {R"("127.0.0.1", "::1")", R"("b.test")", "", 3},
      {R"()", R"("b.test")", "site needs hosts"},
  };
  for (const auto& c : cases) {
    std::string text = site_toml(fx.root_a, c.a_hosts) + site_toml(fx.root_b, c.b_hosts);
    auto config = deserialize_config(text);
    // Even rows with bad hosts must parse: the host rules belong to build_site_table().
    ASSERT_TRUE(config) << text << "\n" << config.error().message();
    auto r = build_site_table(*config);
    if (c.outcome.empty()) {
      ASSERT_TRUE(r) << text << "\n" << r.error().message();
      EXPECT_EQ(r->host_count, c.count) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message(), c.outcome) << text;
    }
  }
}

TEST(ValidateToml, AWorkerWithOnlyTheRequiredKeysIsValid) {
  ValidateFixture fx;
  // Every optional key at its default, max_children included, passes the worker check.
  std::string worker = "[sites.php_worker]\nkind = \"cgi\"\nbinary = \"" + fx.binary + "\"\nbinary_sha256 = \"" +
                       fx.pin + "\"\nexpected_version = \"8.3.0\"\nruntime_dir = \"" + fx.path("run/a") + "\"\n";
  // The worker table has to follow its site's keys, because TOML attaches [sites.php_worker] to
  // the latest [[sites]] element.
  auto config = deserialize_config(site_toml(fx.root_a, "\"a.test\"", worker));
  ASSERT_TRUE(config) << config.error().message();
  auto r = build_site_table(*config);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());

  // The streaming bounds apply with every mode off.
  config = deserialize_config("php_streaming = { buffer_bytes = 1023 }\n" + site_toml(fx.root_a, "\"a.test\""));
  // Parsing accepts 1023, one below the minimum; build_site_table() refuses it. The key stands
  // before the first [[sites]] header, since after it TOML would read it as the site's own.
  ASSERT_TRUE(config) << config.error().message();
  r = build_site_table(*config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PHP automatic streaming requires buffer_bytes 1024–1048576 and wait_ms 1–1000");
}

}  // namespace
}  // namespace kestro
