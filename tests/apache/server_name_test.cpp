// ServerName values.
#include <gtest/gtest.h>

#include "apache/apache.hpp"

namespace kestro {
namespace {

// Good values are compared as a whole spec and bad ones by their exact message, so changing which
// check runs first can fail this test even if the same inputs are refused.
TEST(ServerName, HostSchemeAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::string> scheme;
  };
  const std::vector<Case> good = {
      {"HTTPS://Shop.Local.:443", "shop.local", "https"},
      {"http://a.example", "a.example", "http"},
      {"shop.local", "shop.local", std::nullopt},
      {"shop.local:+80", "shop.local", std::nullopt},
      {"shop.local:65535", "shop.local", std::nullopt},
      {"192.0.2.1:8080", "192.0.2.1", std::nullopt},
      {"Under_Score-1.test", "under_score-1.test", std::nullopt},
  };
  for (const Case& c : good) {
    auto spec = parse_server_name(c.text);
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().message();
    EXPECT_EQ(*spec, (ServerNameSpec{c.host, c.scheme})) << c.text;
  }
  const std::string scheme = "ServerName scheme must be http or https";
  const std::string shape = "ServerName requires hostname[:port], without path/userinfo or IPv6 literal";
  const std::string port = "invalid ServerName port";
  const std::string explicit_host = "ServerName must be an explicit hostname";
  const std::string pattern = "invalid ServerName/ServerAlias host pattern";
  // Some inputs could fit several messages, and the one listed must win: "shop?.local" reports the
  // shape, and "shop.local:80:81" the explicit host rather than the port.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"ftp://shop.local", scheme},
      {"://shop.local", scheme},
      {"[::1]:80", shape},
      {"user@shop.local", shape},
      {"shop.local/path", shape},
      {"https://shop.local?x", shape},
      {"shop.local#x", shape},
      {"shop.local:0", port},
      {"shop.local:", port},
      {"shop.local:+", port},
      {"shop.local:65536", port},
      {"shop.local:8o", port},
      {"*.shop.local", explicit_host},
      {"shop?.local", shape},
      {"shop.local:80:81", explicit_host},
      {"", pattern},
      {"shop local", pattern},
      {"caf\u00e9.local", pattern},
      {std::string(254, 'a'), pattern},
  };
  for (const auto& [text, message] : bad) {
    auto spec = parse_server_name(text);
    ASSERT_FALSE(spec) << text;
    EXPECT_EQ(spec.error().message(), message) << text;
  }
  // With the 254-byte entry above, this fixes the length limit: 253 bytes still pass.
  EXPECT_TRUE(parse_server_name(std::string(253, 'a')));
  // '.' passes the checks and leaves the empty host.
  EXPECT_EQ(parse_server_name(".")->host, "");
}

}  // namespace
}  // namespace kestro
