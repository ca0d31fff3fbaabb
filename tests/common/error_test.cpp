/*
 * Pins down how errors are rendered, wrapped and passed on, and how JSON is printed. An Error
 * starts as one message; context() puts a new message in front and moves the older ones into the
 * causes, which the report lists outermost first. The report tests compare rendered text, so a
 * change in spacing, numbering or escaping shows up here.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kestro {
namespace {

TEST(ErrorReport, RendersOuterMessageAndCauseChain) {
  struct Case {
    Error error;
    std::string expected;
  };
  // One cause is printed without a number; two or more count up from 0. Further lines of a cause
  // are indented to sit under its text, and a line feed that ends a cause adds no blank line.
  const std::vector<Case> cases = {
      {Error("configuration exceeds 1 MiB"), "Error: configuration exceeds 1 MiB\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("root").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {Error("TOML parse error at line 1, column 1\n  |\n1 | x\n  | ^\nunknown field `x`\n").context("invalid"),
       "Error: invalid\n\nCaused by:\n    TOML parse error at line 1, column 1\n      |\n    1 | x\n      | ^\n"
       "    unknown field `x`\n"},
      {Error("line one\nline two").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: line one\n       line two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error_report(c.error), c.expected);
}

TEST(ErrorReport, OutsideBytesNeverReachTheTerminalRaw) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // The explicit length 22 keeps the embedded NUL, where a plain literal would end after four
  // characters. U+00A0 lies just past the C1 range, so it stays as it is.
  const std::vector<Case> cases = {
      {"escape \x1b[2J here", "escape \\x1b[2J here"},
      {std::string("nul \0 tab \t cr \r del \x7f", 22), "nul \\x00 tab \\x09 cr \\x0d del \\x7f"},
      // C1 controls as characters (U+0085, U+009B) and as lone bytes that are not UTF-8.
      {"next \xc2\x85 csi \xc2\x9b", "next \\x85 csi \\x9b"},
      {"lone \x9b and \xff and cut \xe2\x82", "lone \\x9b and \\xff and cut \\xe2\\x82"},
      // Printable text beyond ASCII stays as it is.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_error_report(Error(c.message)), "Error: " + c.expected + "\n") << c.expected;
    // Causes too; line feeds still break lines.
    EXPECT_EQ(render_error_report(Error("a\n" + c.message).context("outer")),
              "Error: outer\n\nCaused by:\n    a\n    " + c.expected + "\n");
  }
}

TEST(ErrorReport, NumbersPastTenStayAligned) {
  Error e("c0");
  // The last wrap makes c11 the outer message, leaving c10 down to c0 as eleven causes numbered 0
  // to 10.
  for (int i = 1; i <= 11; ++i) e = std::move(e).context("c" + std::to_string(i));
  const std::string text = render_error_report(e);
  EXPECT_NE(text.find("\n    0: c10\n"), std::string::npos);
  EXPECT_NE(text.find("\n   10: c0\n"), std::string::npos);
}

TEST(ErrorValue, OsErrorsCarryKindAndCode) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::not_found);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  // The kind taken from errno can still be found after wrapping, though the outer message is new.
  Error wrapped = e.context("cannot open fullchain");
  EXPECT_TRUE(wrapped.has_kind(ErrorKind::not_found));
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns the error from doubled itself, so the multiplication sees only
  // positive values.
  int x = KESTRO_TRY(parse_positive(v));
  return x * 2;
}

Result<int> doubled_with_context(int v) {
  int x = KESTRO_TRY_CTX(parse_positive(v), "cannot double");
  return x * 2;
}

TEST(ErrorValue, TryPropagatesAndWraps) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  auto r = doubled_with_context(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot double");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"not positive"});
}

TEST(PrettyJson, TwoSpaceIndentKeyOrderAndNewline) {
  Json doc = Json::object();
  doc["schema"] = "zorv-vhost-check/1";
  // Key b goes in before a, so output with sorted keys would fail the comparison.
  doc["listeners"] = Json::array({Json{{"b", 1}, {"a", true}}});
  doc["empty"] = Json::array();
  EXPECT_EQ(pretty_json(doc),
            "{\n  \"schema\": \"zorv-vhost-check/1\",\n  \"listeners\": [\n    {\n      \"b\": 1,\n"
            "      \"a\": true\n    }\n  ],\n  \"empty\": []\n}\n");
}

}  // namespace
}  // namespace kestro
