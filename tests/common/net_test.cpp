/*
 * Checks how address text is read and printed back. Tables of texts go through the socket address
 * and IP parsers, and the results are compared by port, scope, printed form or exact error
 * message. Parsed and printed text are listed apart because several spellings of one address share
 * one printed form. The tests share no state, and in the table loops an ASSERT on the parse result
 * comes before anything is read out of it.
 */
#include "common/net.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(SocketAddressParse, AcceptsTheStrictForms) {
  struct Case {
    std::string text;
    std::string printed;  // to_string() of the result
    std::uint16_t port;
    std::uint32_t scope;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080", 8080, 0},
      {"0.0.0.0:80", "0.0.0.0:80", 80, 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", 65535, 0},
      {"10.0.0.1:0", "10.0.0.1:0", 0, 0},
      {"127.0.0.1:00080", "127.0.0.1:80", 80, 0},  // the port may have leading zeros
      {"[::1]:8443", "[::1]:8443", 8443, 0},
      {"[::]:443", "[::]:443", 443, 0},
      {"[fe80::1%3]:80", "[fe80::1%3]:80", 80, 3},
      {"[fe80::1%4294967295]:80", "[fe80::1%4294967295]:80", 80, 4294967295u},
      {"[fe80::1%0]:80", "[fe80::1]:80", 80, 0},
      {"[::ffff:127.0.0.1]:9000", "[::ffff:127.0.0.1]:9000", 9000, 0},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1", 1, 0},
      {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1", 1, 0},
      {"[1:2:3:4:5:6:1.2.3.4]:1", "[1:2:3:4:5:6:102:304]:1", 1, 0},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1", 1, 0},
      {"[0000:0000::0001]:1", "[::1]:1", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    // A failed ASSERT leaves the whole test, so the dereferences below are reached only with a
    // parsed value; the trace names the text at fault.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), c.printed);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->scope_id, c.scope);
  }
}

TEST(SocketAddressParse, RefusesEverythingElse) {
  // Several texts lie one step past a limit: port 65536, octet 256, scope 4294967296, nine groups.
  // Leading zeros are refused in an IPv4 octet although the port may have them, and an IPv6
  // address needs its brackets.
  const std::vector<std::string> cases = {
      "",
      "localhost:8080",
      "127.0.0.1",
      "127.000.0.1:80",
      "127.0.0.01:80",
      "256.0.0.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "127.0.0.1:65536",
      "127.0.0.1:",
      "127.0.0.1:+80",
      "127.0.0.1:-1",
      " 127.0.0.1:80",
      "127.0.0.1:80 ",
      "::1:80",
      "[::1]",
      "[::1]:",
      "[::1]80",
      "[::1%]:80",
      "[::1%4294967296]:80",
      "[::1%eth0]:80",
      "[127.0.0.1]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[1:2:3:4:5:6:7::8]:80",  // "::" must stand for at least one group
      "[1::2::3]:80",
      "[12345::]:80",
      "[1.2.3.4::]:80",
      "[::g]:80",
      "[:::1]:80",
  };
  for (const auto& text : cases) {
    auto parsed = parse_socket_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "invalid socket address syntax") << text;
  }
}

TEST(IpAddressText, PrintsRfc5952AndCanonicalForms) {
  struct Case {
    std::string text;
    std::string printed;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"0:0::1", "::1", "::1"},
      {"::", "::", "::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},        // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "2001:0:0:1::1"},                  // the longest run wins
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201", "::c000:201"},
      {"1::", "1::", "1::"},
      {"ABCD:EF01::", "abcd:ef01::", "abcd:ef01::"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = parse_ip(c.text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), c.printed);
    EXPECT_EQ(ip->canonical().to_string(), c.canonical);
  }
  // The parsers for one family refuse the other family's text, and each of the three has its own
  // error message.
  EXPECT_FALSE(parse_ipv6("1.2.3.4"));
  EXPECT_FALSE(parse_ipv4("::1"));
  EXPECT_EQ(parse_ip("example.com").error().message(), "invalid IP address syntax");
  EXPECT_EQ(parse_ipv4("1.2.3").error().message(), "invalid IPv4 address syntax");
  EXPECT_EQ(parse_ipv6("1:2").error().message(), "invalid IPv6 address syntax");
}

TEST(IpAddressText, LoopbackAndUnspecified) {
  struct Case {
    std::string text;
    bool loopback;
    bool unspecified;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false},         {"127.8.9.10", true, false}, {"128.0.0.1", false, false},
      {"0.0.0.0", false, true},           {"::1", true, false},        {"::", false, true},
      {"::ffff:127.0.0.1", false, false},  // a mapped address counts only after canonical()
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->is_unspecified(), c.unspecified) << c.text;
  }
  EXPECT_TRUE(parse_ip("::ffff:127.0.0.1")->canonical().is_loopback());
  // Canonical form must also equal an address built directly from four octets, not just print like
  // one.
  EXPECT_EQ(parse_ip("::ffff:1.2.3.4")->canonical(), IpAddress::v4(1, 2, 3, 4));
}

}  // namespace
}  // namespace kestro
