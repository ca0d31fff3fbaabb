// Host authorities and host patterns.
#include <gtest/gtest.h>

#include "apache/apache.hpp"
#include "common/host.hpp"

namespace kestro {
namespace {

// Runs tables of inputs through two functions, one that takes the host out of a host authority and
// one that turns a host pattern into a matcher. A row pairs an input with the host or error text
// it must give, or with names that must and must not match. Checks that do not fit a row follow
// the loops: kept causes, a view into the input, the length limit and the cost of matching.
TEST(ParseHostAuthority, Grammar) {
  struct Case {
    std::string input;
    std::string result;  // the host, or the error message
    bool ok;
  };
  // Trailing dots go, letter case stays, and brackets come off an IPv6 literal, which is refused
  // without them. The port is checked but not returned: 65535 passes and 65536 fails. For "a b:xx"
  // the host error wins over the port error.
  const std::vector<Case> cases = {
      {"alpha.beta", "alpha.beta", true},
      {"Alpha.BETA:8080", "Alpha.BETA", true},
      {"alpha.beta.", "alpha.beta", true},
      {"alpha.beta..:80", "alpha.beta", true},
      {"...", "invalid authority", false},
      {"[::1]", "::1", true},
      {"[::1]:8443", "::1", true},
      {"[::ffff:192.0.2.1]:443", "::ffff:192.0.2.1", true},
      {"[::1", "invalid IPv6 authority", false},
      {"[zz]", "invalid IPv6 authority", false},
      {"[fe80::1%eth0]", "invalid IPv6 authority", false},
      {"[]", "invalid IPv6 authority", false},
      {"[::1]x", "invalid authority", false},
      {"[::1]:", "invalid authority port", false},
      {"::1", "invalid authority", false},
      {":80", "invalid authority", false},
      {"", "invalid authority", false},
      {"alpha:+80", "alpha", true},
      {"alpha:0", "alpha", true},
      {"alpha:00080", "alpha", true},
      {"alpha:65535", "alpha", true},
      {"alpha:", "invalid authority port", false},
      {"alpha:+", "invalid authority port", false},
      {"alpha:-", "invalid authority port", false},
      {"alpha:-1", "invalid authority port", false},
      {"alpha:65536", "invalid authority port", false},
      {"alpha:8o", "invalid authority port", false},
      {"alpha:1:2", "invalid authority port", false},
      {"alpha:99999999999999999999", "invalid authority port", false},
      {"user@alpha", "invalid authority", false},
      {"alpha:80@x", "invalid authority", false},
      {"[::1]:80@", "invalid authority", false},
      {"under_score.alpha", "under_score.alpha", true},
      {"-.-", "-.-", true},
      {"a b", "invalid authority", false},
      {"*.alpha", "invalid authority", false},
      {"\xc3\xa4lpha", "invalid authority", false},
      {"192.0.2.1.7", "192.0.2.1.7", true},
      {"a b:xx", "invalid authority", false},
  };
  for (const auto& c : cases) {
    auto r = parse_host_authority(c.input);
    if (c.ok) {
      // ASSERT ends the test here, so the dereference below never touches a failed result.
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(*r, c.result) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.result) << c.input;
    }
  }
  // The failed number or address parse is kept as the cause.
  EXPECT_EQ(parse_host_authority("alpha:65536").error().causes().size(), 1u);
  EXPECT_EQ(parse_host_authority("[zz]").error().causes().size(), 1u);
  // A view into the input, not a copy.
  std::string text = "Host.Example:1";
  // The input is a named string because the result points into it. The host starts at the first
  // byte, so both pointers must be equal.
  EXPECT_EQ(parse_host_authority(text)->data(), text.data());
}

// A pattern must cover the whole name, ignoring case. A star takes any run of characters, dots and
// the empty run included, so ".example.com" matches "*.example.com"; a question mark takes exactly
// one. A final dot is dropped from the pattern but not from the name.
TEST(HostPattern, ChecksAndMatches) {
  struct Case {
    std::string pattern;
    std::vector<std::string> match, no_match;
  };
  const std::vector<Case> cases = {
      {"*.example.com",
       {"www.example.com", "a.b.example.com", ".example.com", "WWW.Example.COM"},
       {"example.com", "www.example.org"}},
      {"shop?.example.com", {"shop1.example.com", "shopX.example.com"}, {"shop.example.com", "shop12.example.com"}},
      {"Example.com.", {"example.com"}, {"example.com.", "xexample.com"}},
      {"*", {"", "anything.at.all"}, {}},
      {"a*b*c", {"abc", "aXXbYYc", "abcbc"}, {"ab", "acb"}},
      {"_dmarc-1.test", {"_dmarc-1.test"}, {"_dmarc-2.test"}},
  };
  for (const auto& c : cases) {
    auto p = host_pattern_regex(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    for (const auto& name : c.match) EXPECT_TRUE((*p)->matches(name)) << c.pattern << " ~ " << name;
    for (const auto& name : c.no_match) EXPECT_FALSE((*p)->matches(name)) << c.pattern << " !~ " << name;
  }
  // An empty pattern, one of 254 bytes, and any with a space, port, bracket, slash or non-ASCII
  // byte share one message.
  for (std::string bad : {std::string(), std::string(254, 'a'), std::string("a b"), std::string("a:80"),
                          std::string("[::1]"), std::string("caf\xc3\xa9.test"), std::string("a/b")}) {
    auto p = host_pattern_regex(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "invalid ServerName/ServerAlias host pattern");
  }
  // 253 bytes is the longest pattern accepted, one less than the refused length above.
  EXPECT_TRUE(host_pattern_regex(std::string(253, 'a')));
  // Many stars against a long name stay fast (no exponential back-tracking).
  auto stars = host_pattern_regex("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(stars);
  // The name has no "b", so the match must fail after all the stars have been tried.
  EXPECT_FALSE((*stars)->matches(std::string(250, 'a')));
}

}  // namespace
}  // namespace kestro
