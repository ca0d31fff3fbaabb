// The built binary checks the protection settings before every server mode: a bad setting fails
// --check with its one message.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

TEST(ProtectionSettingsBinary, CheckRefusesBadSettingsWithTheirMessage) {
  TempDir dir;
  const auto root = dir.mkdir("public");
  const std::string site = "[[sites]]\nhosts = [\"example.test\"]\nroot = \"" + root.string() + "\"\n";
  struct Case {
    std::string name;
    std::string protection;
    std::string err;  // the whole standard error; empty: valid
  };
  const std::vector<Case> cases = {
      {"defaults", "", ""},
      {"observe with routes and lists",
       "mode = \"observe\"\nroutes = [{prefix = \"/API//v1/\", rate = {requests_per_second = 50.0, burst = 100}}]\n"
       "allow_cidrs = [\"10.0.0.1/24\"]\ndeny_cidrs = [\"2001:db8::/32\"]\n",
       ""},
      {"bounds", "max_clients = 0\n", "Error: invalid protection bounds\n"},
      {"refill", "per_ip = {requests_per_second = 1.0, burst = 400}\n",
       "Error: invalid protection rate or state expiry shorter than refill\n"},
      {"route", "routes = [{prefix = \"/api?x\", rate = {}}]\n", "Error: invalid protection route\n"},
      {"network", "deny_cidrs = [\"10.0.0.1\"]\n", "Error: invalid IP address syntax\n"},
      {"redis with mode off", "mode = \"off\"\n[protection.redis]\n",
       "Error: Redis rate store requires protection observe or enforce\n"},
      {"redis endpoint", "[protection.redis]\nendpoint = \"tcp:10.0.0.5:6379\"\n",
       "Error: Redis requires private Unix or literal-loopback TCP\n\nCaused by:\n"
       "    PHP-FPM TCP endpoint must be loopback with a non-zero port\n"},
      {"redis username", "[protection.redis]\nusername = \"limiter\"\n",
       "Error: Redis ACL username needs password_env\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "listen = \"127.0.0.1:0\"\n" + site + "\n[protection]\n" + c.protection;
    const auto path = dir.write("kestrohttp.toml", text);
    RunResult r = run_kestro({"--config", path.string(), "--check"});
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "Configuration valid; 1 virtual hosts\n");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace kestro::testing
