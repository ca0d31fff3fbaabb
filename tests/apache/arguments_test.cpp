// The small parsers behind access-file directives: word splitting, rewrite flags, expiry
// durations, address-list networks, environment names and the malformed-line error.
#include <gtest/gtest.h>

#include "apache/apache.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

// Checks the argument parsers with tables of inputs and expected results or exact error messages.
// Each loop asserts that a result holds a value, or an error, before looking inside it, and prints
// the input when a check fails. The integer messages defined here are shared by the expiry and
// address tables, since both parsers report bad numbers in the same words. No state passes from
// one test to another.
constexpr const char* empty_number = "cannot parse integer from empty string";
constexpr const char* not_a_number = "invalid digit found in string";
constexpr const char* too_large = "number too large to fit in target type";

TEST(SplitDirectiveArgs, QuotesEscapesAndWhiteSpace) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Quoted and unquoted pieces that touch form one word, so ab"c d"e gives "abc de", while a pair
  // of quotes on its own gives an empty word. A backslash before an ordinary character, or at the
  // end of the line, is kept.
  const std::vector<Case> cases = {
      {R"(Header set X "a b")", {"Header", "set", "X", "a b"}},
      {R"(a\ b)", {"a b"}},
      {R"("say \"hi\"")", {R"(say "hi")"}},
      {R"('it''s')", {"its"}},
      {R"(ab"c d"e)", {"abc de"}},
      {R"(\x)", {R"(\x)"}},
      {R"(a\)", {R"(a\)"}},
      {R"(x "" y)", {"x", "", "y"}},
      {"a \t  b", {"a", "b"}},
      // U+00A0 and U+3000 separate words like a blank; a backslash escapes them outside quotes.
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"a\\\u00a0b", {"a\u00a0b"}},
      // Outside quotes "\\" keeps one backslash and then opens the quote.
      {R"(\\"a b")", {R"(\\a b)"}},
      {R"('a "b" c')", {R"(a "b" c)"}},
      {"caf\u00e9 na\u00efve", {"caf\u00e9", "na\u00efve"}},
  };
  for (const Case& c : cases) {
    auto words = split_directive_args(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // In the last input the backslash escapes the second quote, so the opening one is never closed.
  for (std::string line : {R"(Header set X "a)", "a 'b", R"("a\")"}) {
    auto words = split_directive_args(line);
    ASSERT_FALSE(words) << line;
    EXPECT_EQ(words.error().message(), "unclosed quote");
  }
}

TEST(RewriteFlags, NormalisedNamesKeepValues) {
  struct Case {
    std::string text;
    std::vector<std::string> flags;
  };
  // Only the name before the first '=' is rewritten, to its short upper-case form; "env=X:a=b"
  // keeps its second '=' and "R = 301" keeps its inner blanks. Blanks around a flag are dropped.
  // Empty pieces are kept, so "L," gives two flags and an empty text gives one.
  const std::vector<Case> cases = {
      {"r=301", {"R=301"}},
      {"R = 301", {"R = 301"}},
      {"e=Foo:Bar", {"E=Foo:Bar"}},
      {"last,qsappend", {"L", "QSA"}},
      {" nocase , PassThrough,forbidden,gone,skip=2", {"NC", "PT", "F", "G", "S=2"}},
      {"env=X:a=b,noescape,qsdiscard,redirect", {"E=X:a=b", "NE", "QSD", "R"}},
      {"L,", {"L", ""}},
      {"", {""}},
      {"end,OR", {"END", "OR"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_rewrite_flags(c.text), c.flags) << c.text;
}

TEST(Expiry, FormsUnitsAndLimits) {
  struct Case {
    std::string text;
    std::uint64_t seconds;
    Expiry::Base base;
  };
  // A month counts as 30 days (30 * 86400 = 2592000) and a year as 365. Amounts add up: 2 weeks
  // and 1 second are 1209600 + 1. Ten years, 315360000 seconds, is still accepted. "now" means the
  // same base as "access".
  const std::vector<Case> good = {
      {"access plus 1 month", 2592000, Expiry::Base::Access},
      {"modification plus 2 hours 30 minutes", 9000, Expiry::Base::Modification},
      {"now plus 1 year", 31536000, Expiry::Base::Access},
      {"access 1 month", 2592000, Expiry::Base::Access},
      {"access plus 1 dayss", 86400, Expiry::Base::Access},
      {"access plus +2 weeks 1 second", 1209601, Expiry::Base::Access},
      {"A86400", 86400, Expiry::Base::Access},
      {"M+60", 60, Expiry::Base::Modification},
      {"M315360000", 315360000, Expiry::Base::Modification},
      {"access plus 10 years", 315360000, Expiry::Base::Access},
  };
  for (const Case& c : good) {
    auto e = parse_expiry(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->seconds, c.seconds) << c.text;
    EXPECT_EQ(e->base, c.base) << c.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // "Access" with a capital is read as the short form A followed by a number, hence the digit
  // error instead of the one about the beginning. 18446744073709551615 is the largest 64-bit
  // value: in years it overflows when multiplied, in seconds only when the next second is added.
  const std::vector<Bad> bad = {
      {"Access plus 1 day", not_a_number},
      {"A", empty_number},
      {"A+", not_a_number},
      {"M-5", not_a_number},
      {"A99999999999999999999", too_large},
      {"M315360001", "expiry exceeds ten years"},
      {"now plus 11 years", "expiry exceeds ten years"},
      {"", "expiry must begin access, now, modification, A or M"},
      {"later plus 1 day", "expiry must begin access, now, modification, A or M"},
      {"access plus", "missing expiry duration"},
      {"access plus 1", "missing expiry unit"},
      {"access plus 1 fortnight", "unsupported expiry unit"},
      {"access plus 1 s", "unsupported expiry unit"},
      {"access plus x days", not_a_number},
      {"access plus - days", not_a_number},
      {"access plus 18446744073709551615 years", "expiry overflow"},
      {"access plus 18446744073709551615 seconds 1 second", "expiry overflow"},
      // Only the total is held to ten years.
      {"access plus 9 years 2 years", "expiry exceeds ten years"},
  };
  for (const Bad& c : bad) {
    auto e = parse_expiry(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.message) << c.text;
  }
}

TEST(IpNetworkWords, FormsAndErrors) {
  struct Case {
    std::string text;
    std::string address;
    unsigned prefix;
  };
  const std::vector<Case> good = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.1.2.3/8", "10.1.2.3", 8},  // host bits stay as written
      {"192.0.2.7", "192.0.2.7", 32},
      {"2001:db8::/32", "2001:db8::", 32},
      {"::1", "::1", 128},
      {"10", "10.0.0.0", 8},
      {"10.1", "10.1.0.0", 16},
      {"192.168.1", "192.168.1.0", 24},
      {"+10.+1", "10.1.0.0", 16},
      {"0.0.0.0/0", "0.0.0.0", 0},
  };
  for (const Case& c : good) {
    auto n = parse_ip_network(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    EXPECT_EQ(n->address.to_string(), c.address) << c.text;
    EXPECT_EQ(n->prefix, c.prefix) << c.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // Five parts are refused before their digits are looked at, so "1.x.3.4.5" is an invalid network
  // and not a bad number. The word "all" is no network either.
  const std::vector<Bad> bad = {
      {"10.0.0.0/33", "invalid IP network"},
      {"1.2.3.4.5", "invalid IP network"},
      {"10.1.2.3.4", "invalid IP network"},
      {"1.x.3.4.5", "invalid IP network"},
      {"example", not_a_number},
      {"all", not_a_number},
      {"10.", empty_number},
      {"", empty_number},
      {"256.1", too_large},
      {"10.256", too_large},
      {"::1/129", not_a_number},
      {"10.-1", not_a_number},
  };
  for (const Bad& c : bad) {
    auto n = parse_ip_network(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().message(), c.message) << c.text;
  }
}

TEST(IpNetworkWords, MappedClientsMatchAsIpv4) {
  // Both helpers dereference the result unchecked, so the table may hold only texts that parse.
  auto ip = [](const char* text) { return *parse_ip(text); };
  auto net = [](const char* text) { return *parse_ip_network(text); };
  struct Case {
    const char* network;
    const char* client;
    bool matches;
  };
  // A mapped network loses the 96 bits of its "::ffff:" prefix: /112 compares 112 - 96 = 16 bits
  // of the IPv4 address, and /96 compares none, so it takes any IPv4 client. Otherwise the
  // families stay apart, and even "::/0" does not match an IPv4 client.
  const std::vector<Case> cases = {
      {"10.1", "10.1.200.3", true},
      {"10.1", "10.2.0.1", false},
      {"10.1.0.0/16", "::ffff:10.1.2.3", true},
      {"10.1.0.0/16", "::ffff:10.2.2.3", false},
      {"::ffff:10.1.0.0/112", "10.1.9.9", true},
      {"::ffff:10.1.0.0/112", "10.2.9.9", false},
      {"::ffff:0:0/96", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "192.0.2.1", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"192.0.2.128/25", "192.0.2.127", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(network_matches(net(c.network), ip(c.client)), c.matches) << c.network << " " << c.client;
  // The flag alone decides, with no network set in the entry.
  AddressEntry all;
  all.all = true;
  EXPECT_TRUE(address_entry_matches(all, ip("2001:db8::1")));
}

TEST(EnvNames, ReservedNamesAndShapes) {
  // The longest accepted name has 64 characters. "Httpd" and "LDX" pass because the reserved
  // prefixes include the underscore.
  for (const std::string& name : std::vector<std::string>{"my_var", "_X", "A1", std::string(64, 'a'), "Httpd", "LDX"})
    EXPECT_TRUE(check_env_name(name)) << name;
  // Reserved names and prefixes are refused in either case, along with 65 characters, a leading
  // digit, and characters other than ASCII letters, digits and underscore.
  for (const std::string& name : std::vector<std::string>{"Path", "path", "http_x", "HTTP_", "ld_preload", "DYLD_X", "php_value", "1A", "",
                           std::string(65, 'a'), "A-B", "A B", "https", "Query_String", "PATH_INFO", "redirect_x",
                           "SSL_X", "server_name", "TMP", "user", "caf\u00e9"})
    EXPECT_FALSE(check_env_name(name)) << name;
}

TEST(MalformedDirective, NamesTheLineAndTheFirstWord) {
  EXPECT_EQ(malformed_directive_error(0, {"Options", "x"}).message(),
            "unsupported or malformed directive at line 1: Options");
  // Without words the message still forms and simply ends after the colon.
  EXPECT_EQ(malformed_directive_error(41, {}).message(), "unsupported or malformed directive at line 42: ");
}

}  // namespace
}  // namespace kestro
