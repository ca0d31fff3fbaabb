// Endpoint texts, pool keys, streaming modes and the capabilities strip.
#include <gtest/gtest.h>

#include "config/validate.hpp"
#include "php_gateway/php_gateway.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

// Feeds short texts and small environments to the gateway's parsing and filtering functions and
// compares both the results and the exact error messages, so a reworded message breaks a test just
// as a changed rule does. Endpoint texts go through two parsers: parse_php_endpoint is strict and
// wants loopback TCP with a non-zero port, while parse_php_backend_endpoint builds a pool key and
// also takes other addresses and unix paths. The later tests cover the streaming modes and the two
// environment functions. No state is shared between the tests.
TEST(PhpEndpoint, OnlyLoopbackTcpLiteralsPass) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"tcp:127.0.0.1:9000", ""},
      {"tcp:127.8.9.10:1", ""},
      {"tcp:[::1]:9000", ""},
      {"tcp:[::ffff:127.0.0.1]:9000", ""},
      {"tcp:127.0.0.1:0", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:10.0.0.1:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:[::2]:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:[::ffff:10.0.0.1]:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:localhost:9000", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"tcp:", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"unix:/run/php.sock", "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"unix:", "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"unix", "php_fpm_socket must begin unix:/ or tcp:"},
      {"tcp", "php_fpm_socket must begin unix:/ or tcp:"},
      {"udp:127.0.0.1:9000", "php_fpm_socket must begin unix:/ or tcp:"},
      {"TCP:127.0.0.1:9000", "php_fpm_socket must begin unix:/ or tcp:"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_php_endpoint(c.text);
    EXPECT_EQ(parsed.has_value(), c.message.empty()) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
  }
}

TEST(PhpEndpoint, PoolKeysNormaliseTheAddress) {
  testing::TempDir dir;
  // A plain empty file is enough here, because the key is made from the path and needs no
  // listening socket.
  dir.write("php.sock", "");
  // The temporary directory may itself be reached through a symbolic link, so the expected keys
  // are built from its resolved path.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string kind, text, key;
  };
  // Different spellings of one address must give one key, or a back end would get several pools;
  // the kind in front keeps fpm and lsapi apart at the same address. The scope %3 is dropped. For
  // missing.sock the directory is resolved and the file name appended, while a path whose
  // directory does not exist stays as written.
  const std::vector<Case> cases = {
      {"fpm", "tcp:127.0.0.1:9000", "fpm:tcp:127.0.0.1:9000"},
      {"fpm", "tcp:[::ffff:127.0.0.1]:9000", "fpm:tcp:127.0.0.1:9000"},
      {"lsapi", "tcp:[::ffff:127.0.0.1]:9000", "lsapi:tcp:127.0.0.1:9000"},
      {"fpm", "tcp:[0:0:0::1]:80", "fpm:tcp:[::1]:80"},
      {"fpm", "tcp:[fe80::1%3]:80", "fpm:tcp:[fe80::1]:80"},
      {"fpm", "tcp:10.1.2.3:9000", "fpm:tcp:10.1.2.3:9000"},  // no loopback test here
      {"fpm", "unix:" + dir.path().string() + "/./php.sock", "fpm:unix:" + real + "/php.sock"},
      {"fpm", "unix:" + dir.path().string() + "/missing.sock", "fpm:unix:" + real + "/missing.sock"},
      {"fpm", "unix:relative/nowhere/x.sock", "fpm:unix:relative/nowhere/x.sock"},
  };
  for (const Case& c : cases) {
    auto key = parse_php_backend_endpoint(c.kind, c.text);
    ASSERT_TRUE(key) << c.text << ": " << key.error().message();
    EXPECT_EQ(*key, c.key);
  }
  for (std::string bad : {"tcp", "unix", "udp:1.2.3.4:5", ""}) {
    auto key = parse_php_backend_endpoint("fpm", bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().message(), "invalid PHP backend endpoint") << bad;
  }
  // The tcp: prefix is accepted here, so the message comes from the address step and not from the
  // general endpoint check.
  auto bad_address = parse_php_backend_endpoint("fpm", "tcp:localhost:1");
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().message(), "invalid socket address syntax");
}

TEST(PhpStreaming, ApacheFormValuesAndAutoParameters) {
  struct Case {
    std::string text;
    std::optional<PhpStreamingMode> mode;
  };
  // Letter case is ignored, but the text must match as a whole: the trailing space in "on " is
  // refused, not trimmed.
  const std::vector<Case> cases = {
      {"OFF", PhpStreamingMode::Off},  {"on", PhpStreamingMode::On}, {"Auto", PhpStreamingMode::Auto},
      {"KESTROCACHE", PhpStreamingMode::KestroCache}, {"yes", std::nullopt}, {"", std::nullopt},
      {"on ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto mode = parse_php_streaming_mode(c.text);
    EXPECT_EQ(mode.has_value(), c.mode.has_value()) << c.text;
    if (mode && c.mode) {
      EXPECT_EQ(*mode, *c.mode);
    }
    if (!mode) {
      EXPECT_EQ(mode.error().message(), "PHP streaming requires On, Off, Auto or KestroCache");
    }
  }
  const PhpStreamingSettings settings{4096, 25};
  // On has no wait to offer, so the result is empty; Auto turns the two settings into 4096 bytes
  // and 25 milliseconds.
  EXPECT_FALSE(streaming_wait_duration(settings, PhpStreamingMode::On));
  auto automatic = streaming_wait_duration(settings, PhpStreamingMode::Auto);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->buffer_bytes, 4096u);
  EXPECT_EQ(automatic->wait, std::chrono::milliseconds(25));
}

TEST(PhpEnvironment, OnlyTheCapabilitiesVariableIsStripped) {
  PhpEnv env = {{PhpText::fixed("A"), "1"},
                {std::string("kestrohttp_kestrocache_capabilities"), "client"},
                {std::string("KESTROHTTP_KESTROCACHE_CAPABILITIESX"), "kept"},
                {PhpText::fixed("KESTROHTTP_KESTROCACHE_CAPABILITIES"), "rule"},
                {PhpText::fixed("B"), std::make_shared<const std::string>("2")}};
  // Works in place and compares the whole name without regard to case, so both spellings go,
  // whether the name is fixed or owned text, while the longer name ending in X stays. The order of
  // the rest is kept.
  strip_capabilities_env(env);
  std::vector<std::pair<std::string, std::string>> left;
  for (const PhpEnvVar& v : env) left.emplace_back(v.name.view(), v.value.view());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"KESTROHTTP_KESTROCACHE_CAPABILITIESX", "kept"}, {"B", "2"}};
  EXPECT_EQ(left, expected);
}

TEST(PhpEnvironment, BoundsAreInclusive) {
  struct Case {
    std::size_t entries;
    std::size_t bytes;  // of names and values together
    bool within;
  };
  // The first case sits on both limits at once, 128 entries and 32768 bytes. The next two each
  // break one limit while staying far below the other.
  const std::vector<Case> cases = {{128, 32768, true}, {129, 129 * 2, false}, {2, 32769, false}, {0, 0, true}};
  for (const Case& c : cases) {
    PhpEnv env;
    for (std::size_t i = 0; i < c.entries; ++i) env.push_back({std::string("N"), std::string("v")});
    // Each entry starts with 2 bytes, and the last value grows to make up the total: for 128
    // entries, 32768 - 256 + 1 = 32513 bytes replace its single byte. The condition keeps back()
    // off an empty list and the unsigned subtraction from wrapping.
    if (c.entries != 0 && c.bytes > 2 * c.entries) env.back().value = std::string(c.bytes - 2 * c.entries + 1, 'v');
    EXPECT_EQ(php_env_within_bounds(env), c.within) << c.entries << "/" << c.bytes;
  }
}

}  // namespace
}  // namespace kestro
