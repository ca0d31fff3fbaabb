/*
 * Checks values at the point where the program accepts or refuses them: cache limits, the TLS need
 * of HTTP/3, service names and path normalisation. Each test calls the function under test
 * directly and shares no state with the others. Refusals are compared by their full message, so
 * rewording one in the program means changing it here too.
 */
#include <gtest/gtest.h>

#include "cli/dispatcher.hpp"
#include "cli/service.hpp"

namespace kestro {
namespace {

TEST(ServerFront, CacheBoundsAreInclusive) {
  struct Case {
    std::uint64_t bytes, entries, file_bytes;
    bool accepted;
  };
  // The first row sits exactly on all three limits: 512 MiB in total, 8192 entries and 8 MiB per
  // file. The next three rows each go one past a single limit, so a comparison that is off by one
  // fails on its own row.
  const std::vector<Case> cases = {
      {536870912, 8192, 8388608, true},
      {536870913, 8192, 8388608, false},
      {536870912, 8193, 8388608, false},
      {536870912, 8192, 8388609, false},
      {0, 0, 0, true},
  };
  for (const auto& c : cases) {
    CacheSettings cache;
    cache.max_bytes = c.bytes;
    cache.max_entries = c.entries;
    cache.max_file_bytes = c.file_bytes;
    Status s = check_cache_bounds(cache);
    EXPECT_EQ(static_cast<bool>(s), c.accepted) << c.bytes << " " << c.entries << " " << c.file_bytes;
    if (!s) {
      EXPECT_EQ(s.error().message(), "cache limits exceed supported bounds");
    }
  }
}

TEST(ServerFront, Http3NeedsATlsListener) {
  Config config;
  EXPECT_TRUE(check_http3_listener(config));
  config.http3 = true;
  Status refused = check_http3_listener(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP/3 requires an HTTPS/TLS listener");

  config.tls = TlsConfig{};
  EXPECT_TRUE(check_http3_listener(config));

  // An imported configuration declares its TLS listeners explicitly.
  config.tls.reset();
  // A default ListenerSpec carries no TLS, so adding it changes nothing; the second listener,
  // which has a TlsConfig, is what satisfies the check.
  config.explicit_listeners.push_back(ListenerSpec{});
  EXPECT_FALSE(check_http3_listener(config));
  config.explicit_listeners.push_back(ListenerSpec{{}, TlsConfig{}});
  EXPECT_TRUE(check_http3_listener(config));
}

TEST(ServiceName, Rule) {
  const std::string prefix_message = "service name must start with 'kestrohttp-' and have a suffix";
  const std::string length_message = "service name too long (max 63)";
  const std::string chars_message = "service name must be ASCII letters, digits, '-' or '_' only";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The prefix 'kestrohttp-' is 11 bytes, so 52 more make 63, the longest accepted name, and 53
  // make 64. The prefix 'zorv-web-' is accepted as well, though the message doesn't mention it.
  const std::vector<Case> cases = {
      {"kestrohttp-engine", ""},
      {"zorv-web-a", ""},
      {"kestrohttp-A_b-9", ""},
      {"kestrohttp-", prefix_message},
      {"zorv-web-", prefix_message},
      {"Kestrohttp-engine", prefix_message},
      {"engine", prefix_message},
      {"", prefix_message},
      {"kestrohttp-" + std::string(52, 'x'), ""},
      {"kestrohttp-" + std::string(53, 'x'), length_message},
      {"kestrohttp-a.b", chars_message},
      {"kestrohttp-a b", chars_message},
      {"kestrohttp-\xc3\xa9", chars_message},
  };
  for (const auto& c : cases) {
    Status s = validate_service_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

TEST(Paths, MakeAbsoluteJoinsAndNormalisesWithoutResolving) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  EXPECT_EQ(*make_absolute("site.toml"), cwd / "site.toml");
  // The '..' is removed from the text alone: 'a' need not exist, and if it were a symbolic link it
  // would not be followed.
  EXPECT_EQ(*make_absolute("a/../b/./c.toml"), cwd / "b/c.toml");
  EXPECT_EQ(*make_absolute("/etc/x/../kestro.toml"), std::filesystem::path("/etc/kestro.toml"));
  EXPECT_EQ(*make_absolute("does/not/exist"), cwd / "does/not/exist");
}

}  // namespace
}  // namespace kestro
