// Malformed configuration text never crashes the reader: every mutation of a valid file either
// reads or fails with one well-formed message.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace kestro {
namespace {

// Feeds damaged variants of one valid configuration text to deserialize_config. The first test
// deletes single bytes, truncates, inserts fragments and doubles lines; the second uses extreme
// nesting, length and a NUL byte. Each variant goes through expect_well_formed, which accepts a
// successful read or checks the shape of the error message.
const std::string base = R"(listen = "0.0.0.0:80"
php_fpm_streaming = "auto"
trusted_proxy_cidrs = ["10.0.0.0/8"]
[php_pool]
max_connections = 8
[tls]
listen = "[::]:443"
fullchain = 'c.pem'
private_key = """k.pem"""
certificates = [{ hosts = ["a"], fullchain = "a", private_key = "b" }]
[protection]
mode = { observe = {} }
routes = [["/api/", [1.5, 3]]]
[protection.redis]
database = 2
[[sites]]
hosts = ["example.com"]
root = "/srv"
[sites.php_worker]
kind = "cgi"
binary = "/b"
binary_sha256 = "h"
expected_version = "8.2.1"
runtime_dir = "/r"
required_modules = ["a", "b"]
)";

// ASSERT_FALSE leaves this function on an empty message, so back() is not called on an empty
// string.
void expect_well_formed(const std::string& text) {
  auto config = deserialize_config(text);
  if (config) return;
  const std::string& message = config.error().message();
  ASSERT_FALSE(message.empty()) << text;
  EXPECT_EQ(message.back(), '\n') << text;
  // Only messages that start with this header must show the source excerpt; others need just the
  // final newline.
  if (message.rfind("TOML parse error at line ", 0) == 0) {
    // Header, gutter, source line, carets, message.
    size_t lines = 0;
    for (char c : message) lines += c == '\n';
    EXPECT_GE(lines, 5u) << message;
    EXPECT_NE(message.find("^"), std::string::npos) << message;
  }
}

TEST(ReaderRobustness, MutationsReadOrFailCleanly) {
  {
    // If the unchanged text failed, the mutations could all fail for that same reason and prove
    // little.
    auto config = deserialize_config(base);
    ASSERT_TRUE(config) << config.error().message();
  }
  const std::vector<std::string> inserts = {"\"", "'", "[",       "]",    "{",    "}",           "=",      "\n", ".",
                                            ",",  "#", "x = 1\n", "\x80", "\xC3", "1979-05-27 ", "\"\"\"", "\\u"};
  // The last position, i == base.size(), only appends the inserts.
  for (size_t i = 0; i <= base.size(); ++i) {
    if (i < base.size()) {
      std::string cut = base;
      cut.erase(i, 1);
      expect_well_formed(cut);
      expect_well_formed(base.substr(0, i));
    }
    for (const auto& insert : inserts) {
      std::string text = base;
      text.insert(i, insert);
      expect_well_formed(text);
    }
  }
  // Every line given twice in its place: the repeated keys and tables of the parser's own check.
  size_t start = 0;
  while (start < base.size()) {
    // base must end in a newline: otherwise npos + 1 wraps to 0 and the loop restarts forever.
    const size_t end = base.find('\n', start) + 1;
    std::string text = base;
    text.insert(end, base.substr(start, end - start));
    expect_well_formed(text);
    start = end;
  }
}

TEST(ReaderRobustness, DeepNestingAndLongLines) {
  expect_well_formed("sites = " + std::string(5000, '[') + std::string(5000, ']'));
  expect_well_formed("sites = []\nprotection.routes = " + std::string(300, '[') + std::string(300, ']'));
  expect_well_formed("sites = []\nadmin_socket = \"" + std::string(200000, 'a') + "\"\nhttp3 = 1\n");
  expect_well_formed(std::string(100000, '\n') + "sites = 1");
  // The explicit length, 10 + 1 + 5 = 16, keeps the text after the NUL.
  expect_well_formed(std::string("sites = []\0x = 1", 16));
}

}  // namespace
}  // namespace kestro
