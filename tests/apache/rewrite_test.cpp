// The rewrite engine over in-memory sites: passes and their limit, the flags, RewriteBase,
// Redirect entries, composition of the access files, server-level rules and the Vary names.
#include <gtest/gtest.h>

#include "apache/rewrite_site.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

using testing::RewriteSiteFixture;

const std::string front_controller =
    "RewriteEngine On\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\n"
    "RewriteRule ^ index.php [L]\n";

TEST(Rewrite, FrontControllerSettlesOnItsSecondPass) {
  RewriteSiteFixture s;
  s.access("", front_controller);
  s.file("index.php");
  s.file("style.css");
  s.directory("assets");

  auto out = s.run("/a/b", "x=1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/index.php");
  EXPECT_EQ(out->query, "x=1");
  // Pass 0 walks /a/b, pass 1 the new path; each pass looks the file up once for both tests.
  EXPECT_EQ(s.chain_paths, (std::vector<std::string>{"/a/b", "/index.php"}));
  EXPECT_EQ(s.stat_calls, 2);
  ASSERT_EQ(out->chain.size(), 1u);
  EXPECT_EQ(*out->directory_index, (std::vector<std::string>{"index.php", "index.html"}));

  EXPECT_EQ(s.summary("/style.css"), "/style.css");
  EXPECT_EQ(s.summary("/assets"), "/assets");
  // Without the script the rewrite produces the same path again and stops all the same.
  s.tree.erase("index.php");
  EXPECT_EQ(s.summary("/missing"), "/index.php");
}

TEST(Rewrite, APathThatKeepsChangingEndsInARewriteLoop) {
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^(.*)$ /$1x [L]\n");
  auto out = s.run("/a");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "rewrite loop");
  EXPECT_EQ(s.chain_calls, 8);  // passes 0 to 7 ran
  // Seven changes settle on the eighth pass.
  RewriteSiteFixture t;
  t.access("", "RewriteEngine On\nRewriteRule ^(.{0,6})$ /$1x [L]\n");
  EXPECT_EQ(t.summary("/"), "/xxxxxxx");
}

TEST(Rewrite, QueriesOfInternalRewrites) {
  struct Case {
    std::string flags_and_target;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/new?x=1 [QSA,L]", "a=2", "/new?x=1&a=2"},
      {"/new? [QSA,L]", "a=2", "/new?a=2"},
      {"/new? [L]", "a=2", "/new"},
      {"/new [QSD,L]", "a=2", "/new"},
      {"/new [L]", "a=2", "/new?a=2"},
      {"/new?x=1 [L]", "a=2", "/new?x=1"},
      {"/new?x=1 [QSA,L]", "", "/new?x=1"},
      {"- [QSD]", "a=2", "/old"},
      {"- [QSD,L]", "a=2", "/old"},
  };
  for (const auto& c : cases) {
    RewriteSiteFixture s;
    s.access("", "RewriteEngine On\nRewriteRule ^old$ " + c.flags_and_target + "\n");
    EXPECT_EQ(s.summary("/old", c.query), c.expected) << c.flags_and_target;
  }
}

TEST(Rewrite, ExternalRedirects) {
  struct Case {
    std::string dir;
    std::string file;
    std::string path;
    std::string query;
    std::string expected;
  };
  const std::string on = "RewriteEngine On\n";
  const std::vector<Case> cases = {
      {"", on + "RewriteRule ^old$ https://example.com/new", "/old", "", "302 https://example.com/new"},
      {"", on + "RewriteRule ^old$ https://example.com/new [R=301]", "/old", "q=1", "301 https://example.com/new?q=1"},
      {"", on + "RewriteRule ^old$ /new?a=1 [R=303,QSA]", "/old", "b=2", "303 /new?a=1&b=2"},
      {"", on + "RewriteRule ^old$ /new [R,QSD]", "/old", "b=2", "302 /new"},
      {"", on + "RewriteRule ^(.*)$ /a\\ b#c% [R]", "/x", "", "302 /a%20b%23c%25"},
      {"", on + "RewriteRule ^(.*)$ /a\\ b#c% [R,NE]", "/x", "", "302 /a b#c%"},
      {"", on + "RewriteRule ^(.*)$ /%1%{QUERY_STRING} [R]", "/x", "q=%41", "302 /q=%2541?q=%2541"},
      {"", on + "RewriteRule ^x$ page.php [R]", "/x", "", "302 /page.php"},
      {"docs/", on + "RewriteRule ^x$ page.php [R]", "/docs/x", "", "302 /docs/page.php"},
      {"docs/", on + "RewriteBase /blog/\nRewriteRule ^x$ page.php [R]", "/docs/x", "", "302 /blog/page.php"},
      // A relative target with a query keeps the query after the base.
      {"docs/", on + "RewriteRule ^x$ p?y=1 [R=307]", "/docs/x", "", "307 /docs/p?y=1"},
      // %{HTTPS} off on a plain connection: the classic HTTPS redirect.
      {"", on + "RewriteCond %{HTTPS} off\nRewriteRule ^(.*)$ https://%{HTTP_HOST}/$1 [R=301,L]", "/p", "a=b",
       "301 https://example.test/p?a=b"},
  };
  for (const auto& c : cases) {
    RewriteSiteFixture s;
    s.access(c.dir, c.file);
    EXPECT_EQ(s.summary(c.path, c.query), c.expected) << c.file;
  }
  // The same HTTPS rule leaves a TLS request alone.
  RewriteSiteFixture s;
  s.access("", cases.back().file);
  EXPECT_EQ(s.summary("/p", "", true), "/p");
}

TEST(Rewrite, ARedirectLocationThatIsNoHeaderValueFails) {
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^(.*)$ /go?$1 [R,NE]\n");
  EXPECT_EQ(s.summary("/a\tb"), "302 /go?a\tb");  // a tab is allowed in a header value
  EXPECT_EQ(s.summary("/a\x01" "b"), "invalid HTTP header value");
  EXPECT_EQ(s.summary("/a\x7f"), "invalid HTTP header value");
}

TEST(Rewrite, RelativeSubstitutionsAndSubjects) {
  struct Case {
    std::string dir;
    std::string file;
    std::string path;
    std::string expected;
  };
  const std::string on = "RewriteEngine On\n";
  const std::vector<Case> cases = {
      {"blog/", on + "RewriteBase /blog/\nRewriteRule ^x$ page.php [L]", "/blog/x", "/blog/page.php"},
      {"docs/", on + "RewriteRule ^x$ page.php [L]", "/docs/x", "/docs/page.php"},
      {"", on + "RewriteRule ^x$ page.php [L]", "/x", "/page.php"},
      {"docs/", on + "RewriteBase /other/\nRewriteRule ^x$ /abs.php [L]", "/docs/x", "/abs.php"},
      // A directory level's subject is the path below its directory.
      {"blog/", on + "RewriteRule ^post/(\\d+)$ /show.php?id=$1 [L]", "/blog/post/12", "/show.php?id=12"},
      {"blog/", on + "RewriteRule ^blog/ /wrong.php [L]", "/blog/blog/x", "/wrong.php"},
      {"blog/", on + "RewriteRule ^blog/ /wrong.php [L]", "/blog/x", "/blog/x"},
      // A leading '!' belongs to the expression.
      {"", on + "RewriteRule !^a /neg.php [L]", "/b", "/b"},
  };
  for (const auto& c : cases) {
    RewriteSiteFixture s;
    s.access(c.dir, c.file);
    EXPECT_EQ(s.summary(c.path), c.expected) << c.file << " " << c.path;
  }
}

TEST(Rewrite, RewrittenPathsPassThePathCheck) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RewriteRule ^x$ /.env [L]", "unsafe path"},
      {"RewriteRule ^x$ /a/../../etc/passwd [L]", "unsafe path"},
      {"RewriteRule ^x$ /php.ini [L]", "unsafe path"},
      {"RewriteRule ^x$ /aux.txt [L]", "unsafe Windows path"},
      {"RewriteRule ^(.*)$ /$1 [END]", "/x"},
  };
  for (const auto& [rule, expected] : cases) {
    RewriteSiteFixture s;
    s.access("", "RewriteEngine On\n" + rule + "\n");
    EXPECT_EQ(s.summary("/x"), expected) << rule;
  }
}

TEST(Rewrite, EngineOffStillComposesTheLevel) {
  RewriteSiteFixture s;
  s.access("",
           "RewriteEngine Off\nRewriteRule ^ /other.php [L]\nHeader set X-Root 1\nAddType text/x-foo .foo\n"
           "DirectoryIndex home.html\nCGIPassAuth On\n");
  s.access("docs/", "Header set X-Docs 1\nRedirect 301 /docs/old /docs/new\n");
  auto out = s.run("/docs/a.foo");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/docs/a.foo");
  ASSERT_EQ(out->header_rules.size(), 2u);
  EXPECT_EQ(out->header_rules[0].header, "X-Root");
  EXPECT_EQ(out->header_rules[1].header, "X-Docs");
  ASSERT_EQ(out->add_types.size(), 1u);
  EXPECT_EQ(out->add_types[0].extension, "foo");
  EXPECT_EQ(*out->directory_index, std::vector<std::string>{"home.html"});
  EXPECT_TRUE(out->pass_authorization);
  EXPECT_EQ(s.summary("/docs/old/x", "q=1"), "301 /docs/new/x?q=1");
}

TEST(Rewrite, RedirectEntries) {
  struct Case {
    std::string file;
    std::string path;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Redirect 301 /old /new", "/old", "q=1", "301 /new?q=1"},
      {"Redirect 301 /old /new", "/old/a b", "", "301 /new/a%20b"},
      {"Redirect 301 /old /new", "/older", "", "/older"},
      {"Redirect /dir/ https://example.com/d/", "/dir/x#y", "", "302 https://example.com/d/x%23y"},
      {"Redirect 301 /old /new?k=v", "/old", "q=1", "301 /new?k=v"},
      {"Redirect gone /g", "/g", "", "gone"},
      {"Redirect 410 /g", "/g/x", "", "gone"},
      {"Redirect 403 /f", "/f", "", "forbidden"},
      {"Redirect 404 /n", "/n", "", "not found"},
      {"RedirectMatch 308 ^/p/(\\d+)$ /post/$1?from=%{HTTP_HOST}", "/p/7", "", "308 /post/7?from=%{HTTP_HOST}"},
      {"RedirectMatch ^/a(.*)$ /b$1%1", "/a-z", "", "302 /b-z"},
      // The first entry that matches decides.
      {"Redirect 301 /a /one\nRedirect 302 /a /two", "/a", "", "301 /one"},
  };
  for (const auto& c : cases) {
    RewriteSiteFixture s;
    s.access("", c.file);
    EXPECT_EQ(s.summary(c.path, c.query), c.expected) << c.file;
  }
}

TEST(Rewrite, RuleFlags) {
  struct Case {
    std::string rules;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RewriteRule ^secret - [F]\nRewriteRule ^ /never.php [L]", "/secret", "forbidden"},
      {"RewriteRule ^old - [G]", "/old", "gone"},
      {"RewriteRule ^old /x.php [G]", "/old", "gone"},
      // S=2 passes over the next two rules untried; the third is tried again.
      {"RewriteRule ^a - [S=2]\nRewriteRule ^a /one [L]\nRewriteRule ^a /two [L]\nRewriteRule ^a /three [L]", "/a",
       "/three"},
      {"RewriteRule ^b - [S=2]\nRewriteRule ^a /one [L]\nRewriteRule ^a /two [L]", "/a", "/one"},
      // "-" without L goes on with the next rule; with L it ends the rule set.
      {"RewriteRule ^a -\nRewriteRule ^a /next [L]", "/a", "/next"},
      {"RewriteRule ^a - [L]\nRewriteRule ^a /next [L]", "/a", "/a"},
      // A change at directory level starts a new pass whatever L says.
      {"RewriteRule ^a$ /b [L]\nRewriteRule ^b$ /c [L]", "/a", "/c"},
      // Rules are case-sensitive unless NC.
      {"RewriteRule ^A$ /upper [L]", "/a", "/a"},
      {"RewriteRule ^A$ /upper [L,NC]", "/a", "/upper"},
  };
  for (const auto& c : cases) {
    RewriteSiteFixture s;
    s.access("", "RewriteEngine On\n" + c.rules + "\n");
    EXPECT_EQ(s.summary(c.path), c.expected) << c.rules;
  }
}

TEST(Rewrite, EndWalksTheFinalChainAndChecksItsDenials) {
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^a$ /private/x [END]\nRewriteRule ^b$ /pub/y [END]\n");
  s.access("private/", "Require all denied\n");
  s.access("pub/", "<Files \"*.bak\">\nRequire all denied\n</Files>\nHeader set X-Pub 1\n");
  auto out = s.run("/a");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/private/x");
  EXPECT_TRUE(out->forbidden);
  EXPECT_EQ(s.chain_paths, (std::vector<std::string>{"/a", "/private/x"}));  // no second pass

  out = s.run("/b");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->forbidden);
  ASSERT_EQ(out->chain.size(), 2u);
  EXPECT_EQ(out->chain[1].dir, "pub/");
  EXPECT_TRUE(out->header_rules.empty());  // composition saw the chain of /b

  // Denials on the final chain also apply without END, file patterns by the final file name.
  RewriteSiteFixture t;
  t.access("", "RewriteEngine On\nRewriteRule ^x$ /pub/y.bak [L]\n");
  t.access("pub/", "<FilesMatch \"\\.bak$\">\nRequire all denied\n</FilesMatch>\n");
  EXPECT_EQ(t.summary("/x"), "forbidden");
  EXPECT_EQ(t.summary("/pub/z.txt"), "/pub/z.txt");
}

TEST(Rewrite, ServerRulesRunUntilADirectoryRuleMovesThePathAgain) {
  RewriteSiteFixture s;
  s.server("RewriteEngine On\nRewriteRule ^/old$ /new [PT]\nRewriteRule ^/loop$ /x [PT]\n");
  s.access("", "RewriteEngine On\nRewriteRule ^new$ /loop [L]\n");
  // /old: server rules move it to /new; pass 1 runs without them, and the root's rule moves
  // /new to /loop; pass 2 brings the server rules back, which move /loop to /x.
  auto out = s.run("/old");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/x");
  EXPECT_EQ(s.chain_paths, (std::vector<std::string>{"/old", "/new", "/loop", "/x"}));

  // Server rules see the path with its leading '/' and REQUEST_FILENAME is that URL path.
  RewriteSiteFixture u;
  u.server("RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} ^/f(.*)$\nRewriteRule ^ /g%1 [PT]\n");
  EXPECT_EQ(u.summary("/f12"), "/g12");
}

TEST(Rewrite, Environment) {
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^(\\w+)$ - [E=PAGE:$1,E=!NOPE,E=EMPTY]\n");
  auto out = s.run("/home");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->environment, (RewriteEnvironment{{"EMPTY", ""}, {"PAGE", "home"}}));

  // E=!name removes what an earlier rule set.
  RewriteSiteFixture r;
  r.access("", "RewriteEngine On\nRewriteRule ^ - [E=A:1,E=B:2]\nRewriteRule ^ - [E=!A]\n");
  out = r.run("/x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->environment, (RewriteEnvironment{{"B", "2"}}));

  // 32 entries pass; a 33rd fails.
  std::string rules = "RewriteEngine On\n";
  for (int i = 0; i < 33; ++i) rules += "RewriteRule ^ - [E=V" + std::to_string(i) + ":x]\n";
  RewriteSiteFixture t;
  t.access("", rules);
  EXPECT_EQ(t.summary("/x"), "rewrite environment exceeds 32 application fields");
  rules.erase(rules.rfind("RewriteRule"));
  RewriteSiteFixture t2;
  t2.access("", rules);
  out = t2.run("/x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->environment.size(), 32u);

  // Expanded values are bounded like written ones.
  const std::string too_long = "expanded rewrite environment exceeds supported bounds";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(1024, 'v'), ""},
      {std::string(1025, 'v'), too_long},
      {"a\x7f", too_long},
      {"a\x01", too_long},
  };
  for (const auto& [value, error] : cases) {
    RewriteSiteFixture u;
    u.access("", "RewriteEngine On\nRewriteRule ^(.*)$ - [E=COPY:$1]\n");
    EXPECT_EQ(u.summary("/" + value), error.empty() ? "/" + value : error) << value.size();
  }
}

TEST(Rewrite, AuthorizationPassThrough) {
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^api/ - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n");
  auto out = s.run("/api/x");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->pass_authorization);
  EXPECT_TRUE(out->environment.empty());
  out = s.run("/web/x");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->pass_authorization);
  // The innermost CGIPassAuth decides.
  RewriteSiteFixture t;
  t.access("", "CGIPassAuth On\n");
  t.access("closed/", "CGIPassAuth Off\n");
  EXPECT_TRUE(t.run("/x")->pass_authorization);
  EXPECT_FALSE(t.run("/closed/x")->pass_authorization);
}

TEST(Rewrite, ConditionHeadersWhetherOrNotTheConditionsHeld) {
  RewriteSiteFixture s;
  s.access("",
           "RewriteEngine On\n"
           "RewriteCond %{HTTP:X-Variant} ^mobile$\n"
           "RewriteCond %{HTTP_USER_AGENT} Phone [OR]\n"
           "RewriteCond %{HTTP:Accept-Language} ^de\n"
           "RewriteRule ^page$ /mobile.php [L]\n"
           "RewriteCond %{HTTP:X-Unmatched} .\n"
           "RewriteRule ^never$ - [L]\n");
  auto out = s.run("/page");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, "/page");  // X-Variant absent: the conditions failed
  EXPECT_EQ(out->condition_headers, (std::vector<std::string>{"x-variant", "user-agent", "accept-language"}));

  s.header("x-variant", "mobile");
  s.header("User-Agent", "Phone 3");
  out = s.run("/page");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, "/mobile.php");
  // Names gathered in the first pass stay when the second pass runs no such condition.
  EXPECT_EQ(out->condition_headers.size(), 3u);
}

TEST(Rewrite, MergedRulesRunAtTheDeepestLevel) {
  // The inner file inherits the outer rules after its own; the merged list runs once, at docs/,
  // with the subject of docs/.
  RewriteSiteFixture s;
  s.access("", "RewriteEngine On\nRewriteRule ^(.*)$ - [E=OUTER:$1]\n");
  s.access("docs/", "RewriteEngine On\nRewriteOptions Inherit\nRewriteRule ^(.*)$ - [E=INNER:$1]\n");
  auto out = s.run("/docs/a");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->environment, (RewriteEnvironment{{"INNER", "a"}, {"OUTER", "a"}}));
  // Without RewriteOptions each level runs its own rules on its own subject.
  RewriteSiteFixture t;
  t.access("", "RewriteEngine On\nRewriteRule ^(.*)$ - [E=OUTER:$1]\n");
  t.access("docs/", "RewriteEngine On\nRewriteRule ^(.*)$ - [E=INNER:$1]\n");
  out = t.run("/docs/a");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->environment, (RewriteEnvironment{{"INNER", "a"}, {"OUTER", "docs/a"}}));
  // An imported configuration always merges: the inner list alone runs.
  t.site.imported_from_apache = true;
  out = t.run("/docs/a");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->environment, (RewriteEnvironment{{"INNER", "a"}}));
}

TEST(Rewrite, PriorChainIsTakenOverByTheFirstPass) {
  RewriteSiteFixture s;
  s.access("", front_controller);
  s.file("index.php");
  RewriteInput input;
  input.path = "/index.php";
  input.host = "example.test";
  input.method = "GET";
  input.request = &s.facts;
  input.prior_chain = DirectoryChain{ChainEntry{"", s.files[""]}};
  auto out = apply_rewrite_rules(s.site, std::move(input), s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, "/index.php");
  EXPECT_EQ(s.chain_calls, 0);
}

}  // namespace
}  // namespace kestro
