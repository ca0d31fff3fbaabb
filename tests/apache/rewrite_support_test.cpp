// The rewrite engine's building blocks: variables, substitution and RedirectMatch expansion, the
// merge of per-directory rules, and RewriteCond lists.
#include <gtest/gtest.h>

#include "apache/rewrite_site.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

using testing::RewriteSiteFixture;

// A context over the fixture's request for the path "/a" and query "b=1".
struct Variables : RewriteSiteFixture {
  // Contexts only point at this map, so entries a test adds later are seen by contexts that
  // already exist.
  RewriteEnvironment environment{{"SET", "yes"}};
  // Builds a fresh context on each call, with pointers to this object's environment, facts and
  // site. The fixture must outlive the context, and changes to those three show through it. Flags
  // set on one returned context, such as tls, do not reach the next one.
  RewriteContext context() {
    RewriteContext c;
    c.path = "/a";
    c.query = "b=1";
    c.environment = &environment;
    c.request = &facts;
    c.host = "example.test";
    c.method = "GET";
    c.request_filename = "/srv/site/a";
    c.site = &site;
    return c;
  }
  // Both capture sources are null, so $N and %N expand to nothing here while variables still work.
  std::string expand(std::string_view text) {
    RewriteContext c = context();
    return expand_rewrite_substitution(text, nullptr, nullptr, c);
  }
};

TEST(RewriteVariables, Table) {
  Variables v;
  v.header("User-Agent", "curl/8");
  v.header("Accept", "text/html");
  v.header("accept", "*/*");
  v.header("X-Bin", "caf\xc3\xa9");
  v.header("X-Bin", "plain");
  // THE_REQUEST is built from this target, whereas REQUEST_URI and QUERY_STRING come from the
  // context's own path and query.
  v.facts.target = "/a?b=1";
  struct Case {
    std::string text;
    std::string expected;
  };
  // An unknown variable name stays in the text as written, but an unset ENV name or an absent
  // header becomes empty. In the escape row the two escaped markers survive as "$1 %1", and the
  // two unescaped ones vanish, leaving their separating spaces at the end.
  const std::vector<Case> cases = {
      {"%{ENV:SET}", "yes"},
      {"%{ENV:NOPE}", ""},
      {"%{NOPE}", "%{NOPE}"},
      {"%{HTTP_USER_AGENT}|%{HTTP:user-agent}", "curl/8|curl/8"},
      {"%{HTTP_ACCEPT}", "text/html, */*"},
      {"%{HTTP:X-Missing}", ""},
      {"%{HTTP:X-Bin}", "plain"},  // values that are not visible ASCII are left out
      {"%{HTTPS}", "off"},
      {"%{HTTP_HOST} %{REQUEST_URI} %{QUERY_STRING} %{REQUEST_METHOD}", "example.test /a b=1 GET"},
      {"%{REQUEST_FILENAME}", "/srv/site/a"},
      {"%{REQUEST_SCHEME}", "http"},
      {"%{DOCUMENT_ROOT}", "/srv/site"},
      {"%{REMOTE_ADDR}:%{REMOTE_PORT} %{SERVER_PORT}", "192.0.2.7:50123 8080"},
      {"%{THE_REQUEST}", "GET /a?b=1 HTTP/1.1"},
      {"%{SERVER_PROTOCOL}", "HTTP/1.1"},
      {"%{ENV:REDIRECT_STATUS}", ""},
      {"%{https}", "%{https}"},  // names are case-sensitive
      // Escapes, captures without a match, unclosed references and trailing markers.
      {"\\$1 \\%1 $1 %1", "$1 %1  "},
      {"%{HTTPS", "%{HTTPS"},
      {"a$", "a$"},
      {"a%", "a%"},
      {"\\x", "\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.expand(c.text), c.expected) << c.text;

  // Over TLS, with a scheme from ServerName, over HTTP/2, and in an error document.
  v.facts.protocol = "HTTP/2.0";
  RewriteContext c = v.context();
  // Only c is switched to TLS; v.expand builds its own context and would still answer "off".
  c.tls = true;
  EXPECT_EQ(rewrite_variable(c, "HTTPS"), "on");
  EXPECT_EQ(rewrite_variable(c, "REQUEST_SCHEME"), "https");
  // The target is still "/a?b=1", but for HTTP/2.0 the expected request line has the path without
  // the query.
  EXPECT_EQ(rewrite_variable(c, "THE_REQUEST"), "GET /a HTTP/2.0");
  // c points at v.site, so the scheme set here takes effect at once and wins over the TLS flag.
  v.site.server_scheme = "http";
  EXPECT_EQ(rewrite_variable(c, "REQUEST_SCHEME"), "http");
  // REDIRECT_URL is expected without its query: "/x?y=1" is reported as "/x", and the query comes
  // from the second field.
  v.facts.error_redirect = RewriteErrorRedirect{"/x?y=1", "y=1", 404};
  EXPECT_EQ(v.expand("%{ENV:REDIRECT_URL}|%{ENV:REDIRECT_QUERY_STRING}|%{ENV:REDIRECT_STATUS}"), "/x|y=1|404");
  // An entry in the environment takes precedence over the 404 held in the error redirect.
  v.environment["REDIRECT_STATUS"] = "set by E=";
  EXPECT_EQ(v.expand("%{ENV:REDIRECT_STATUS}"), "set by E=");

  // Without request facts only the request line and site variables are known.
  c.request = nullptr;
  EXPECT_EQ(rewrite_variable(c, "HTTP_HOST"), "example.test");
  EXPECT_EQ(rewrite_variable(c, "DOCUMENT_ROOT"), "/srv/site");
  // nullopt means the variable is not known at all, which differs from the empty text that a known
  // but unset variable gives.
  EXPECT_EQ(rewrite_variable(c, "REMOTE_ADDR"), std::nullopt);
  EXPECT_EQ(rewrite_variable(c, "HTTP_USER_AGENT"), std::nullopt);
  EXPECT_EQ(rewrite_variable(c, "ENV:SET"), "yes");
}

TEST(RewriteVariables, CapturesInSubstitutions) {
  Variables v;
  RuleMatch match{"ab", {}};
  // The optional (x)? takes no part in matching "ab", so group 2 is unset while groups 1 and 3 are
  // "a" and "b".
  auto re = Regex::compile("(a)(x)?(b)", false);
  ASSERT_TRUE(re);
  ASSERT_TRUE(*re->match(match.subject, match.groups));
  ConditionCaptures conditions;
  conditions.subject = "k-9";
  auto cre = Regex::compile("(\\w)-(\\d)", false);
  ASSERT_TRUE(*cre->match(conditions.subject, conditions.groups));
  RewriteContext c = v.context();
  // References take a single digit: $10 is $1 followed by a literal 0, giving "a0". The unset $2
  // and the nonexistent $9 both expand to nothing.
  EXPECT_EQ(expand_rewrite_substitution("$0|$1|$2|$3|$10|$9", &match, &conditions, c), "ab|a||b|a0|");
  EXPECT_EQ(expand_rewrite_substitution("%0|%1|%2|%3", &match, &conditions, c), "k-9|k|9|");
  // Inserted values are not expanded again.
  RuleMatch literal{"%{HTTPS}$1", {}};
  auto all = Regex::compile(".*", false);
  ASSERT_TRUE(*all->match(literal.subject, literal.groups));
  // $0 inserts the subject, which itself looks like a variable and a capture. A second expansion
  // pass would wrongly turn it into "off" and more text.
  EXPECT_EQ(expand_rewrite_substitution("$0", &literal, nullptr, c), "%{HTTPS}$1");
  // RedirectMatch targets: no condition captures, variables as written.
  EXPECT_EQ(expand_redirect_target("/new/$1?from=%{HTTP_HOST}&c=%1\\$", match), "/new/a?from=%{HTTP_HOST}&c=$");
}

TEST(RewriteMerge, RewriteOptions) {
  const auto file = [](const std::string& text) { return RewriteSiteFixture::parse(text); };
  // Names must be one character, because merge below identifies a rule by the character after the
  // "^" of its pattern.
  const auto rule = [](const std::string& name) { return "RewriteRule ^" + name + "$ - [L]\n"; };
  // The merged list as the rule names, with the base and engine state; "none" without a merge.
  const auto merge = [](const DirectoryChain& chain, bool force) -> std::string {
    auto merged = merge_rewrite_rules(chain, force, 0);
    if (!merged) return merged.error().message();
    // Success has two forms: an empty value says that no merge applies, and a filled one carries
    // the merged list. Errors were handled on the line above.
    if (!*merged) return "none";
    std::string out;
    for (const RewriteRule* r : (*merged)->rules) out += r->pattern.source().substr(1, 1);
    out += " base=" + std::string((*merged)->base.value_or("-"));
    out += (*merged)->engine_on ? " on" : " off";
    // deepest is a position in the chain, counted from 0, not a number of directories.
    out += " at=" + std::to_string((*merged)->deepest);
    return out;
  };
  struct Case {
    std::string outer;
    std::string inner;
    bool force;
    std::string expected;
  };
  const std::string on = "RewriteEngine On\n";
  // With A in the root and B in docs/, "BA" means the inner rules run first and "AB" that the
  // outer ones do. Two files without any option give "none", and force turns that into a result
  // holding only the deepest file's rules. Rows whose inner file has no RewriteEngine line still
  // expect "on", taken from the outer file.
  const std::vector<Case> cases = {
      {on + rule("A"), on + rule("B"), false, "none"},
      {on + rule("A"), on + rule("B"), true, "B base=- on at=1"},
      {on + rule("A"), on + "RewriteOptions Inherit\n" + rule("B"), false, "BA base=- on at=1"},
      {on + rule("A"), on + "RewriteOptions InheritBefore\n" + rule("B"), false, "AB base=- on at=1"},
      {on + "RewriteOptions InheritDown\n" + rule("A"), rule("B"), false, "BA base=- on at=1"},
      {on + "RewriteOptions InheritDown\n" + rule("A"), "RewriteOptions IgnoreInherit\n" + rule("B"), false,
       "B base=- on at=1"},
      {on + "RewriteOptions InheritDownBefore\n" + rule("A"), rule("B"), false, "AB base=- on at=1"},
      {on + "RewriteOptions InheritDownBefore\n" + rule("A"), "RewriteOptions IgnoreInherit\n" + rule("B"), false,
       "B base=- on at=1"},
      // Engine state and base: the engine is inherited, the base only with MergeBase.
      {on + "RewriteBase /o/\nRewriteOptions Inherit\n" + rule("A"), rule("B"), false, "BA base=- on at=1"},
      {on + "RewriteBase /o/\nRewriteOptions MergeBase\n" + rule("A"), rule("B"), false, "B base=/o/ on at=1"},
      {on + "RewriteBase /o/\nRewriteOptions MergeBase\n" + rule("A"), "RewriteBase /i/\n" + rule("B"), false,
       "B base=/i/ on at=1"},
      {on + rule("A"), "RewriteEngine Off\nRewriteOptions Inherit\n" + rule("B"), false, "BA base=- off at=1"},
  };
  for (const auto& c : cases) {
    // Chains run from the outermost directory to the innermost, so the inner file sits at position
    // 1.
    DirectoryChain chain{{"", file(c.outer)}, {"docs/", file(c.inner)}};
    EXPECT_EQ(merge(chain, c.force), c.expected) << c.outer << "--\n" << c.inner;
  }
  // InheritDown reaches further down through a level without RewriteOptions.
  DirectoryChain three{{"", file(on + "RewriteOptions InheritDown\n" + rule("A"))},
                       {"a/", file(rule("B"))},
                       {"a/b/", file(rule("C"))}};
  // The merge builds up level by level: B goes before A at a/, then C before both at a/b/.
  EXPECT_EQ(merge(three, false), "CBA base=- on at=2");
  // Entries composed in code (Directory policies) are left out; `start` skips positions.
  auto composed = std::make_shared<AccessFile>(*file(on + rule("X")));
  // file returns a const object, so a copy is made first and only that copy is marked as not
  // parsed.
  composed->parsed = false;
  // Inherit on the second entry would pull in X if the first entry counted. X must be missing, yet
  // the first entry still occupies position 0, so the result says at=1.
  DirectoryChain mixed{{"", composed}, {"", file(on + "RewriteOptions Inherit\n" + rule("A"))}};
  EXPECT_EQ(merge(mixed, false), "A base=- on at=1");
  // Starting at 2 skips both entries. Nothing is left to merge, which is an empty success and not
  // an error.
  auto started = merge_rewrite_rules(mixed, false, 2);
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);

  // 2048 merged rules pass; 2049 fail.
  std::string outer = on, inner = "RewriteOptions Inherit\n";
  // Splitting the rules evenly keeps each file at 1024, so the limit is reached only by the merged
  // sum.
  for (int i = 0; i < 1024; ++i) outer += rule("A");
  for (int i = 0; i < 1024; ++i) inner += rule("B");
  auto full = merge_rewrite_rules(DirectoryChain{{"", file(outer)}, {"d/", file(inner)}}, false, 0);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->rules.size(), 2048u);
  // One more B makes 1024 + 1025 = 2049.
  auto over = merge_rewrite_rules(DirectoryChain{{"", file(outer)}, {"d/", file(inner + rule("B"))}}, false, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "merged per-directory rewrite rules exceed 2048");
}

// The conditions of a file's one rule, evaluated against `subject` for the path "/a".
struct Conditions : Variables {
  // Owns the parsed rule for as long as the object lives, so the conditions do not end with the
  // call to eval.
  std::shared_ptr<const AccessFile> rules;
  // Kept after eval so that tests can inspect it. It is not cleared between calls; a later match
  // overwrites it.
  ConditionCaptures captures;
  RewriteFileSlot slot;

  // Puts a catch-all rule after the conditions and evaluates only that rule's condition list. The
  // text in conds must end with a newline, or the rule would run into the last condition. With the
  // default subject, $1 is "a".
  Result<bool> eval(const std::string& conds, std::string_view subject = "a") {
    rules = parse(conds + "RewriteRule ^(.*)$ - [L]\n");
    const RewriteRule& rule = rules->rewrite_rules.at(0);
    RuleMatch match{subject, {}};
    (void)*rule.pattern.match(subject, match.groups);
    // A new slot for each call, so a file lookup remembered by an earlier evaluation cannot be
    // reused.
    slot = RewriteFileSlot{this, false, std::nullopt};
    RewriteContext c = context();
    return eval_rewrite_condition(rule.conditions, match, c, slot, captures);
  }
  // Folds the three possible results into one string, so an evaluation error shows up as its
  // message and not as "false".
  std::string holds(const std::string& conds) {
    auto r = eval(conds);
    if (!r) return r.error().message();
    return *r ? "true" : "false";
  }
};

TEST(RewriteConditions, Tests) {
  struct Case {
    std::string conditions;
    std::string expected;
  };
  // The trailing newline lets several conditions be joined with + into one text.
  const auto cond = [](const std::string& test, const std::string& pattern, const std::string& flags = "") {
    return "RewriteCond " + test + " " + pattern + (flags.empty() ? "" : " [" + flags + "]") + "\n";
  };
  // "10" sorts before "9" because the byte '1' is lower than '9', and "ab" sorts before "abc" as
  // its prefix. In the OR rows the first three conditions form one group and D stands alone: 1=1
  // satisfies the group, but d=e still makes the whole list false.
  const std::vector<Case> cases = {
      {"", "true"},
      // Lexical comparisons are byte comparisons.
      {cond("10", "<9"), "true"},
      {cond("ABC", "=abc", "NC"), "true"},
      {cond("ABC", "=abc"), "false"},
      {cond("abc", ">=abc"), "true"},
      {cond("abc", "<abc"), "false"},
      {cond("abc", "<=abc"), "true"},
      {cond("abd", ">abc"), "true"},
      {cond("ab", "<abc"), "true"},
      {cond("abc", "=ab"), "false"},
      {cond("x", "!=x"), "false"},
      // Regular expressions search anywhere; NC; negation.
      {cond("%{REQUEST_URI}", "a$"), "true"},
      {cond("%{REQUEST_URI}", "A$"), "false"},
      {cond("%{REQUEST_URI}", "A$", "NC"), "true"},
      {cond("%{REQUEST_URI}", "!^/b"), "true"},
      {cond("$1", "^a$"), "true"},
      {cond("%{HTTP:X-Missing}", "^$"), "true"},
      {cond("%{HTTPS}", "=off"), "true"},
      // OR groups: A [OR], B [OR], C, D.
      {cond("1", "=1", "OR") + cond("x", "=y", "OR") + cond("x", "=y") + cond("d", "=d"), "true"},
      {cond("1", "=1", "OR") + cond("x", "=y", "OR") + cond("x", "=y") + cond("d", "=e"), "false"},
      {cond("1", "=0", "OR") + cond("x", "=y", "OR") + cond("c", "=c") + cond("d", "=d"), "true"},
      {cond("1", "=0", "OR") + cond("x", "=y", "OR") + cond("c", "=x") + cond("d", "=d"), "false"},
      {cond("1", "=0") + cond("x", "=x"), "false"},
      // File tests on the current path.
      {cond("%{REQUEST_FILENAME}", "-f"), "false"},
      {cond("%{REQUEST_FILENAME}", "!-f") + cond("%{REQUEST_FILENAME}", "!-d"), "true"},
  };
  for (const auto& c : cases) {
    // A fresh object per row keeps captures and the file tree from leaking into the next one.
    Conditions k;
    EXPECT_EQ(k.holds(c.conditions), c.expected) << c.conditions;
  }

  // -f, -d and -s by what the path is; one lookup per rule.
  struct FileCase {
    std::string test;
    std::optional<FileKind> kind;
    std::uint64_t size;
    bool expected;
  };
  const std::vector<FileCase> files = {
      {"-f", FileKind::regular, 0, true},   {"-s", FileKind::regular, 0, false}, {"-s", FileKind::regular, 5, true},
      {"-d", FileKind::directory, 0, true}, {"-s", FileKind::directory, 4096, false},
      {"-f", FileKind::directory, 0, false}, {"-f", std::nullopt, 0, false},    {"-d", FileKind::other, 0, false},
  };
  // When kind is empty, none of the three comparisons holds and the tree stays empty, which is the
  // case of a path that does not exist.
  for (const auto& f : files) {
    Conditions k;
    if (f.kind == FileKind::regular) k.file("a", f.size);
    if (f.kind == FileKind::directory) k.directory("a");
    // Written straight into the tree, since the fixture's helpers only create regular files and
    // directories.
    if (f.kind == FileKind::other) k.tree["a"].kind = FileKind::other;
    // The same test is given twice. When the first one holds, the second has to be evaluated too,
    // and it must reuse the first lookup for the count below to stay at 1.
    EXPECT_EQ(k.holds(cond("%{REQUEST_FILENAME}", f.test) + cond("%{REQUEST_FILENAME}", f.test)),
              f.expected ? "true" : "false")
        << f.test;
    EXPECT_EQ(k.stat_calls, 1) << f.test;
  }
}

TEST(RewriteConditions, Captures) {
  Conditions k;
  // "zzz" does not match ^(q), so the negated condition holds, but it has no groups to offer and
  // the captures of the first condition remain.
  auto held = k.eval("RewriteCond abc-42 ^(\\w+)-(\\d+)$\nRewriteCond zzz !^(q)\n");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(k.captures.text(0), "abc-42");
  EXPECT_EQ(k.captures.text(1), "abc");
  EXPECT_EQ(k.captures.text(2), "42");
  // The pattern has two groups; asking for a higher number gives empty text.
  EXPECT_EQ(k.captures.text(3), "");
  // A later matching condition replaces the captures; %N reads the earlier ones.
  held = k.eval("RewriteCond abc-42 ^(\\w+)-(\\d+)$\nRewriteCond %2/%1 ^(\\d)\n");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(k.captures.text(0), "4");
  EXPECT_EQ(k.captures.text(1), "4");
  EXPECT_EQ(k.captures.text(2), "");
  // Conditions skipped inside a satisfied OR group change nothing.
  held = k.eval("RewriteCond a (a) [OR]\nRewriteCond b (b)\n");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(k.captures.text(1), "a");
}

TEST(RewriteConditions, TestStringsAreBoundedTo64KiB) {
  struct Case {
    std::size_t first;
    std::size_t second;
    bool fits;
  };
  // The first row totals 65536 bytes and passes, the second is one byte over. Both consist of
  // parts that would fit alone, so the sum is what counts; the last row exceeds the limit with one
  // value.
  for (const Case& c : std::vector<Case>{{32768, 32768, true}, {32768, 32769, false}, {70000, 0, false}}) {
    Conditions k;
    k.header("X-A", std::string(c.first, 'a'));
    k.header("X-B", std::string(c.second, 'b'));
    // The "." matches any nonempty text, so a result other than "true" can only come from the size
    // limit.
    EXPECT_EQ(k.holds("RewriteCond %{HTTP:X-A}%{HTTP:X-B} .\n"),
              c.fits ? "true" : "expanded RewriteCond TestString exceeds 64 KiB")
        << c.first << "+" << c.second;
  }
}

}  // namespace
}  // namespace kestro
