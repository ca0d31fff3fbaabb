// RewriteRule and RewriteCond lines: what they compile to, and every refusal with its message.
#include <gtest/gtest.h>

#include "apache/apache.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

// Feeds RewriteRule and RewriteCond lines to parse_access_file and checks the answer in two ways.
// Texts with an expected verdict go through outcome, which folds a parse into one string, so
// accepted and refused lines share the same comparison; malformed_rule builds the message that
// many refusals have in common. The last test reads the parsed records instead: flags, environment
// assignments, condition parts, and which conditions went to which rule. Each text is parsed on
// its own and no state is shared between cases, so their order does not matter.
std::string malformed_rule(int line, const std::string& name) {
  return "unsupported or malformed directive at line " + std::to_string(line) + ": " + name;
}

std::string outcome(const std::string& text) {
  auto file = parse_access_file(text, nullptr);
  return file ? "ok" : error_chain_text(file.error());
}

TEST(RewriteCompile, AcceptedAndRefusedLines) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::string rule = "\nRewriteRule ^ - [L]";
  // Limits are tested in pairs, the last accepted value beside the first refused one: S=2048 and
  // 2049, an E value of 1024 and 1025 bytes, an ENV name of 64 and 65, a TestString of 4096 and
  // 4097. The directive name is echoed as written, hence the lower-case "rewriterule" in one
  // message. Number errors carry only the conversion's own text, without a line.
  const std::vector<Case> cases = {
      // Substitutions that are neither "-" nor a URL need a flag that ends the rewrite.
      {"RewriteRule ^old$ new.html", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^old$ new.html [L]", "ok"},
      {"RewriteRule ^old$ new.html [END]", "ok"},
      {"RewriteRule ^old$ /new.html [R]", "ok"},
      {"RewriteRule ^old$ - [F]", "ok"},
      {"RewriteRule ^old$ new.html [G]", "ok"},
      {"RewriteRule ^old$ new.html [PT]", "ok"},
      {"RewriteRule ^old$ https://example.com/ [NC]", "ok"},
      {"RewriteRule ^old$ Https://example.com/ [NC]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^old$ -", "ok"},
      {"rewriterule ^old$ new.html [QSA]", malformed_rule(1, "rewriterule")},
      // Flags.
      {"RewriteRule ^ - L", "flags must be enclosed in []"},
      {"RewriteRule ^ - [L", "flags must be enclosed in []"},
      {"RewriteRule ^ - [", "flags must be enclosed in []"},
      {"RewriteRule ^ - [L,]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - []", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [X]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [L=1]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [R = 301]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ /x [R=305]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ /x [R=abc]", "invalid digit found in string"},
      {"RewriteRule ^ /x [R=70000]", "number too large to fit in target type"},
      {"RewriteRule ^ - [S=2048]", "ok"},
      {"RewriteRule ^ - [S=+3]", "ok"},
      {"RewriteRule ^ - [S=2049]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [S=]", "cannot parse integer from empty string"},
      {"RewriteRule ^ - [S=-1]", "invalid digit found in string"},
      {"RewriteRule ^ - [S=99999999999999999999]", "number too large to fit in target type"},
      {"RewriteRule ^ - [L,L,R,R=301]", "ok"},
      // E= assignments.
      {"RewriteRule ^ - [E=MY_FLAG:1]", "ok"},
      {"RewriteRule ^ index.php [L,E=MY_FLAG:1]", "application E metadata requires a '-' substitution at line 1"},
      {"RewriteRule ^ - [E=HTTP_X:1]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [E=PHP_VALUE:x]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [E=:1]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [E=X:" + std::string(1025, 'v') + "]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ - [E=X:" + std::string(1024, 'v') + "]", "ok"},
      {"RewriteRule ^ - [E=X:a\tb]", malformed_rule(1, "RewriteRule")},
      {"RewriteRule ^ index.php [L,E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]", "ok"},
      {"RewriteRule .* - [e=http_authorization:%{http:authorization}]", "ok"},
      // Patterns are compiled as written.
      {"RewriteRule ( - [L]", "regular expression error at offset 1: missing closing parenthesis"},
      {"RewriteRule !^a - [L]", "ok"},
      // Conditions.
      {"RewriteCond %{REQUEST_FILENAME} !-f" + rule, "ok"},
      {"RewriteCond %{REQUEST_FILENAME} -d" + rule, "ok"},
      {"RewriteCond %{REQUEST_URI} -f" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{REQUEST_FILENAME}x -s" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{REQUEST_FILENAME} -l" + rule, "ok"},
      {"RewriteCond %{HTTP_HOST} ^www\\. [NC,OR]" + rule, "RewriteCond [OR] without a following condition at line 2"},
      {"RewriteCond %{HTTP_HOST} ^a [OR]\nRewriteCond %{HTTP_HOST} ^b" + rule, "ok"},
      {"RewriteCond %{HTTP_HOST} ^a [NC,NC]" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{HTTP_HOST} ^a [OR,OR]" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{HTTP_HOST} ^a [L]" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{HTTP_HOST} ^a []" + rule, malformed_rule(1, "RewriteCond")},
      {"RewriteCond %{HTTP_HOST} ^a [nocase]" + rule, "ok"},
      {"RewriteCond %{HTTP_HOST} ^a NC" + rule, "flags must be enclosed in []"},
      {"RewriteCond %{HTTP:X-Forwarded-Proto} =https" + rule, "ok"},
      {"RewriteCond %{ENV:REDIRECT_STATUS} ^$" + rule, "ok"},
      {"RewriteCond %{ENV:" + std::string(64, 'A') + "} x" + rule, "ok"},
      {"RewriteCond %{ENV:" + std::string(65, 'A') + "} x" + rule,
       "RewriteCond at line 1: unsupported RewriteCond variable: ENV:" + std::string(65, 'A')},
      {"RewriteCond %{HTTP:X_Bad} x" + rule, "RewriteCond at line 1: unsupported RewriteCond variable: HTTP:X_Bad"},
      {"RewriteCond %{TIME} x" + rule, "RewriteCond at line 1: unsupported RewriteCond variable: TIME"},
      {"RewriteCond %{http_host} x" + rule, "RewriteCond at line 1: unsupported RewriteCond variable: http_host"},
      {"RewriteCond %{ENV:} x" + rule, "RewriteCond at line 1: unsupported RewriteCond variable: ENV:"},
      {"RewriteCond %{REQUEST_URI x" + rule, "RewriteCond at line 1: unclosed RewriteCond variable"},
      {"RewriteCond ${map:x} x" + rule, "RewriteCond at line 1: RewriteMap expansion is unsupported"},
      {"RewriteCond expr x" + rule,
       "RewriteCond at line 1: RewriteCond TestString exceeds bounds or requires unsupported ap_expr"},
      {"RewriteCond " + std::string(4097, 'a') + " x" + rule,
       "RewriteCond at line 1: RewriteCond TestString exceeds bounds or requires unsupported ap_expr"},
      {"RewriteCond " + std::string(4096, 'a') + " x" + rule, "ok"},
      {"RewriteCond %{HTTP_HOST} (" + rule, "regular expression error at offset 1: missing closing parenthesis"},
      {"RewriteCond %{HTTP_HOST} \"\"" + rule, "ok"},
      {"<Files x>\nRewriteCond %{HTTP_HOST} x\n</Files>", malformed_rule(2, "RewriteCond")},
      {"RewriteCond %{HTTP_HOST}" + rule, malformed_rule(1, "RewriteCond")},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row. The label is cut
  // to 200 characters because some texts are thousands of bytes long.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text.substr(0, 200);
}

TEST(RewriteCompile, TooManyConditionParts) {
  std::string sixty_four, sixty_five;
  // Each "a%1" adds two parts, a literal and a condition capture, so 32 rounds make exactly 64.
  // The string is only 96 characters long, far below the TestString length limit, which leaves the
  // part count as the only limit in play.
  for (int i = 0; i < 32; ++i) sixty_four += "a%1";
  // The "b" follows a capture, so it cannot join an earlier literal and becomes part 65.
  sixty_five = sixty_four + "b";
  EXPECT_EQ(outcome("RewriteCond " + sixty_four + " x\nRewriteRule ^ - [L]"), "ok");
  EXPECT_EQ(outcome("RewriteCond " + sixty_five + " x\nRewriteRule ^ - [L]"),
            "RewriteCond at line 1: too many RewriteCond expansion parts");
}

TEST(RewriteCompile, RuleRecords) {
  auto file = parse_access_file(
      "RewriteCond %{HTTP_HOST} ^www\\.(.+)$ [NC,OR]\n"
      "RewriteCond \\$1%1x%{HTTPS}$9\\%% $ [nocase]\n"
      "RewriteRule ^(.*)$ https://%1/$1 [R=301,last,qsappend,NE,QSD]\n"
      "RewriteRule ^api/ - [E=MY_FLAG:1,E=!OTHER,E=EMPTY,E=HTTP_AUTHORIZATION:%{HTTP:Authorization},S=2]\n"
      "RewriteCond %{REQUEST_FILENAME} !-f\n"
      "RewriteCond %{REQUEST_URI} >=/m\n"
      "RewriteRule ^Index$ index.php [PT,NC,END,F,G]\n",
      nullptr);
  // The rest of the test dereferences the result, so a failed parse has to stop here and print its
  // error chain.
  ASSERT_TRUE(file) << error_chain_text(file.error());
  // Conditions are stored inside the rule that follows them, so seven lines give three records.
  ASSERT_EQ(file->rewrite_rules.size(), 3u);

  const RewriteRule& redirect = file->rewrite_rules[0];
  EXPECT_EQ(redirect.redirect, 301);
  // The rule mixes long and short spellings: "last" and "qsappend" must set the same fields as L
  // and QSA would.
  EXPECT_TRUE(redirect.last && redirect.qsappend && redirect.noescape && redirect.qsdiscard);
  EXPECT_FALSE(redirect.passthrough || redirect.end || redirect.forbidden || redirect.gone);
  ASSERT_EQ(redirect.conditions.size(), 2u);
  const RewriteCond& host = redirect.conditions[0];
  EXPECT_TRUE(host.or_next && host.nocase && !host.negated);
  // The regex is optional, so its presence is asserted before the next line dereferences it.
  ASSERT_TRUE(host.regex);
  EXPECT_TRUE(*host.regex->matches("WWW.example.com"));
  using K = ConditionPart::Kind;
  // The TestString reads \$1%1x%{HTTPS}$9\%% once the C++ escapes are gone. The escaped dollar
  // joins the following 1 as the literal "$1", and %1, x, %{HTTPS} and $9 give one part each. At
  // the end, the escaped percent and a bare percent with nothing after it merge into the single
  // literal "%%".
  const std::vector<ConditionPart> parts = {
      {K::Literal, "$1", 0},  {K::CondCapture, "", 1}, {K::Literal, "x", 0},
      {K::Variable, "HTTPS", 0}, {K::RuleCapture, "", 9}, {K::Literal, "%%", 0},
  };
  EXPECT_EQ(redirect.conditions[1].parts, parts);
  EXPECT_FALSE(redirect.conditions[1].or_next);
  EXPECT_EQ(redirect.conditions[1].pattern, "$");

  const RewriteRule& env = file->rewrite_rules[1];
  // The first rule used up both conditions written before it; none carry over to the next rule.
  EXPECT_TRUE(env.conditions.empty());
  // The HTTP_AUTHORIZATION assignment turns into this flag, which is why the env list below has
  // three entries although the line has four E flags.
  EXPECT_TRUE(env.pass_authorization);
  // The count is kept as written, even though only one rule follows.
  EXPECT_EQ(env.skip, 2u);
  // E=!OTHER yields nullopt and E=EMPTY an empty string. The two must stay distinct, since one has
  // no value at all and the other has an empty one.
  const std::vector<EnvAssignment> assignments = {{"MY_FLAG", "1"}, {"OTHER", std::nullopt}, {"EMPTY", ""}};
  EXPECT_EQ(env.env, assignments);

  const RewriteRule& flags = file->rewrite_rules[2];
  // The line has no L, yet last is set as well; the redirect rule above shows that last does not
  // set end in return.
  EXPECT_TRUE(flags.passthrough && flags.last && flags.end && flags.forbidden && flags.gone);
  EXPECT_TRUE(*flags.pattern.matches("INDEX"));
  ASSERT_EQ(flags.conditions.size(), 2u);
  // The "!" is taken off into negated, so the stored pattern is the bare test.
  EXPECT_EQ(flags.conditions[0].pattern, "-f");
  EXPECT_TRUE(flags.conditions[0].negated);
  EXPECT_FALSE(flags.conditions[0].regex);
  // A comparison keeps its operator in the pattern text and, like a file test, has no compiled
  // regex.
  EXPECT_EQ(flags.conditions[1].pattern, ">=/m");
  EXPECT_FALSE(flags.conditions[1].regex);

  // Without NC a pattern is case-sensitive; R alone is 302; the later R wins.
  auto plain = parse_access_file("RewriteRule ^Index$ /x [R]\nRewriteRule ^a /b [R=308,R]", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain->rewrite_rules[0].pattern.matches("INDEX"));
  EXPECT_EQ(plain->rewrite_rules[0].redirect, 302);
  EXPECT_EQ(plain->rewrite_rules[1].redirect, 302);
}

}  // namespace
}  // namespace kestro
