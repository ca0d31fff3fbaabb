// Rewrite rules of real .htaccess files served by the built binary and read with curl: a front
// controller, Redirect and RedirectMatch, F and G, query merging, an HTTPS redirect, a condition
// on a request header with its Vary, a rewrite loop, rewrites into denied, password-protected or
// escaping places.
// The same tree and access files are then served by Debian's apache2 on loopback, and status
// and Location compared; where this server deliberately answers otherwise, the case says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/apache_peer.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A site tree with access files, and the configurations that serve it from both servers.
class RewriteTree {
 public:
  RewriteTree() {
    tmp_.write("public/index.html", "home\n");
    tmp_.write("public/mobile.html", "mobile\n");
    tmp_.write("public/app/index.html", "front\n");
    tmp_.write("public/app/style.css", "body{}\n");
    tmp_.mkdir("public/app/assets");
    tmp_.write("public/app/.htaccess",
               "RewriteEngine On\n"
               "RewriteCond %{REQUEST_FILENAME} !-f\n"
               "RewriteCond %{REQUEST_FILENAME} !-d\n"
               "RewriteRule ^ index.html [L]\n");
    tmp_.write("public/redir/.htaccess",
               "Redirect 301 /redir/old /redir/new\n"
               "RedirectMatch 302 ^/redir/m/(.*)$ /redir/target/$1\n"
               "Redirect gone /redir/gone\n");
    tmp_.write("public/rules/.htaccess",
               "RewriteEngine On\n"
               "RewriteRule ^forbidden$ - [F]\n"
               "RewriteRule ^gone$ - [G]\n"
               "RewriteRule ^qsa$ /index.html?x=1 [QSA,R]\n"
               "RewriteRule ^perm$ /index.html [R=301,L]\n"
               "RewriteCond %{HTTPS} off\n"
               "RewriteRule ^secure$ https://%{HTTP_HOST}/rules/secure [R=301,L]\n"
               "RewriteCond %{HTTP:X-Mode} =mobile\n"
               "RewriteRule ^mode$ /mobile.html [L]\n"
               "RewriteRule ^mode$ /index.html [L]\n"
               "RewriteRule ^private$ /private/page.html [L]\n"
               "RewriteRule ^escape$ /escape.txt [L]\n"
               "RewriteRule ^members$ /members/page.html [L]\n");
    tmp_.write("public/members/page.html", "members\n");
    tmp_.write("public/members/.htaccess",
               "AuthType Basic\nAuthName \"members\"\nAuthUserFile " +
                   (tmp_.path() / "outside" / "htpasswd").string() +
                   "\nRequire valid-user\nRewriteEngine On\nRewriteRule ^blocked$ - [F]\n");

    tmp_.write("public/private/.htaccess", "Require all denied\n");
    tmp_.write("public/private/page.html", "private\n");
    tmp_.write("public/loop/.htaccess", "RewriteEngine On\nRewriteRule ^(.*)$ $1x [L]\n");
    tmp_.write("outside/secret.txt", "secret outside the root\n");
    const RunResult users =
        run({"htpasswd", "-cbB", (tmp_.path() / "outside" / "htpasswd").string(), "alice", "secret"});
    if (users.exit_code != 0) throw std::runtime_error("htpasswd failed: " + users.err);
    fs::create_symlink(tmp_.path() / "outside" / "secret.txt", tmp_.path() / "public" / "escape.txt");
    root_ = fs::canonical(tmp_.path() / "public").string();
  }

  const TempDir& tmp() const { return tmp_; }

  fs::path kestro_config(int port) const {
    return tmp_.write("kestrohttp.toml", "listen = \"127.0.0.1:" + std::to_string(port) +
                                             "\"\n[[sites]]\nhosts = [\"shop.test\"]\nroot = \"" + root_ + "\"\n");
  }

  fs::path apache_site(int port) const {
    const std::string p = std::to_string(port);
    return tmp_.write("apache-site.conf",
                      "Listen 127.0.0.1:" + p + "\n<VirtualHost 127.0.0.1:" + p +
                          ">\n    ServerName shop.test\n    DocumentRoot \"" + root_ +
                          "\"\n    DirectoryIndex index.php index.html\n    <Directory \"" + root_ +
                          "\">\n        AllowOverride All\n        Options FollowSymLinks\n"
                          "        Require all granted\n    </Directory>\n</VirtualHost>\n");
  }

 private:
  TempDir tmp_;
  std::string root_;
};

struct RewriteCase {
  std::string target;
  std::vector<std::string> headers;
  int status;
  std::string location = {};  // expected exactly; empty: none
  std::string body = {};      // expected exactly when not empty
  std::string vary = {};      // expected exactly when not empty
  // Set where apache2 deliberately answers otherwise: its status and the reason.
  int apache_status = 0;
  std::string apache_differs = {};
};

const std::string alice = "Authorization: Basic YWxpY2U6c2VjcmV0";  // alice:secret

const std::vector<RewriteCase>& rewrite_cases() {
  static const std::vector<RewriteCase> table = {
      // A front controller settles on its second pass; real files and directories pass through.
      {"/app/some/route?page=2", {}, 200, "", "front\n"},
      {"/app/style.css", {}, 200, "", "body{}\n"},
      {"/app/assets/", {}, 403, "", "Directory listing disabled\n"},
      // Redirect keeps the query; RedirectMatch substitutes its group; "gone" is 410.
      {"/redir/old?x=1", {}, 301, "/redir/new?x=1"},
      {"/redir/old/deeper", {}, 301, "/redir/new/deeper"},
      {"/redir/m/a/b", {}, 302, "/redir/target/a/b"},
      {"/redir/gone", {}, 410, "", "Gone\n"},
      // Rule flags.
      {"/rules/forbidden", {}, 403, "", "Forbidden\n"},
      {"/rules/gone", {}, 410, "", "Gone\n"},
      {"/rules/qsa?a=2", {}, 302, "/index.html?x=1&a=2"},
      {"/rules/perm?k=v", {}, 301, "/index.html?k=v"},
      {"/rules/secure?q=1", {}, 301, "https://shop.test/rules/secure?q=1"},
      // A condition on a request header: the header joins Vary whether or not the condition held.
      {"/rules/mode", {"X-Mode: mobile"}, 200, "", "mobile\n", "accept-encoding, x-mode"},
      {"/rules/mode", {}, 200, "", "home\n", "accept-encoding, x-mode", 0,
       "apache2 names a header in Vary only when its condition held"},
      // The access rules of the directory a rewrite leads into apply to the new path.
      {"/rules/private", {}, 403, "", "Forbidden\n"},
      // A rewrite never leaves the site root, not even through a link that the root's
      // FollowSymLinks would let apache2 follow.
      {"/rules/escape", {}, 403, "", "Forbidden\n", "", 200,
       "links are followed only while they stay inside the site root"},
      // The access check runs for the requested path before rewriting and again for the target
      // a rewrite moved to; a directory's own F rule runs only once its access check passed.
      {"/members/page.html", {}, 401, "", "Authentication required\n"},
      {"/rules/members", {}, 401, "", "Authentication required\n"},
      {"/rules/members", {alice}, 200, "", "members\n"},
      {"/members/blocked", {}, 401, "", "Authentication required\n"},
      {"/members/blocked", {alice}, 403, "", "Forbidden\n"},
      // A rule that always changes the path ends after eight passes.
      {"/loop/a", {}, 500, "", "Server configuration or routing error\n"},
  };
  return table;
}

TEST(RewriteServing, AccessFileOutcomesThroughTheBinary) {
  if (!have_program("curl") || !have_program("htpasswd")) GTEST_SKIP() << "curl or htpasswd not installed";
  RewriteTree tree;
  const int port = free_tcp_port();
  KestroServer server(tree.kestro_config(port), port);
  ASSERT_TRUE(server.ready()) << server.output();

  for (const RewriteCase& c : rewrite_cases()) {
    SCOPED_TRACE(c.target);
    const CurlAnswer answer = curl_get(port, "shop.test", c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.location, c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    if (!c.vary.empty()) {
      EXPECT_EQ(answer.vary, c.vary);
    }
    EXPECT_EQ(answer.body.find("secret outside"), std::string::npos);
  }
  EXPECT_NE(server.output().find("rewrite loop"), std::string::npos) << server.output();

}

// The table's answers are apache2's too, apart from the deliberate differences it names.
TEST(RewriteServing, ApacheAnswersTheSameTable) {
  if (!have_program("curl") || !have_program("htpasswd")) GTEST_SKIP() << "curl or htpasswd not installed";
  if (!have_apache2()) GTEST_SKIP() << "apache2 not installed";
  RewriteTree tree;
  make_world_readable(tree.tmp().path());
  const int port = free_tcp_port();
  ApachePeer apache(tree.tmp().path() / "apache", tree.apache_site(port), port);
  ASSERT_TRUE(apache.ready()) << apache.error_log();

  for (const RewriteCase& c : rewrite_cases()) {
    SCOPED_TRACE(c.target + (c.apache_differs.empty() ? "" : " (differs: " + c.apache_differs + ")"));
    const CurlAnswer theirs = curl_get(port, "shop.test", c.target, c.headers);
    EXPECT_EQ(theirs.status, c.apache_status ? c.apache_status : c.status) << apache.error_log();
    EXPECT_EQ(location_on_host_as_path(theirs.location, "shop.test"), c.location);
  }
}

// A pattern that reaches PCRE2's match limit (nested alternatives backtracking over a long run of
// "a" that ends in "c") never lets a request past the rule it belongs to: the request gets 500 and
// one WARN that names the access file and the line of the pattern, never an ERROR line.
TEST(RewriteServing, APatternAtItsMatchLimitRefusesTheRequestAndNamesItsLine) {
  if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
  TempDir tmp;
  tmp.write("public/index.html", "home\n");
  tmp.write("public/guard/page.html", "guarded\n");
  tmp.write("public/guard/.htaccess",
            "RewriteEngine On\n"
            "RewriteCond %{HTTP:X-Probe} ^(a|aa)+$\n"
            "RewriteRule ^page\\.html$ - [F]\n"
            "RewriteRule ^(a|aa)+$ - [F]\n"
            "RedirectMatch 301 ^/guard/r/(a|aa)+$ /index.html\n");
  const std::string root = fs::canonical(tmp.path() / "public").string();
  const int port = free_tcp_port();
  const fs::path config = tmp.write("kestrohttp.toml", "listen = \"127.0.0.1:" + std::to_string(port) +
                                                           "\"\n[[sites]]\nhosts = [\"shop.test\"]\nroot = \"" +
                                                           root + "\"\n");
  KestroServer server(config, port);
  ASSERT_TRUE(server.ready()) << server.output();

  const std::string runaway = std::string(40, 'a') + "c";
  struct LimitCase {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string location;  // of the WARN; empty: no limit reached
  };
  const std::string file = root + "/guard/.htaccess";
  const std::vector<LimitCase> limit_cases = {
      // The condition of an [F] rule, on a request header.
      {"/guard/page.html", {"X-Probe: " + runaway}, 500, "Server configuration or routing error\n", file + ":2"},
      // The rule's own pattern, on the path.
      {"/guard/" + runaway, {}, 500, "Server configuration or routing error\n", file + ":4"},
      // A RedirectMatch pattern.
      {"/guard/r/" + runaway, {}, 500, "Server configuration or routing error\n", file + ":5"},
      // Within the limits the rules answer as written.
      {"/guard/page.html", {"X-Probe: aaa"}, 403, "Forbidden\n", ""},
      {"/guard/page.html", {"X-Probe: b"}, 200, "guarded\n", ""},
  };
  std::size_t limited = 0;
  for (const LimitCase& c : limit_cases) {
    SCOPED_TRACE(c.target);
    const CurlAnswer answer = curl_get(port, "shop.test", c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.location.empty()) continue;
    ++limited;
    const std::string expected = "\"location\":\"" + c.location + "\"";
    std::optional<std::string> log;
    for (int i = 0; i < 100 && !(log && log->find(expected) != std::string::npos); ++i) {
      log = server.output();
      if (log->find(expected) == std::string::npos) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(log->find(expected), std::string::npos) << *log;
  }
  const std::string log = server.output();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("regular expression limit reached"); at != std::string::npos;
       at = log.find("regular expression limit reached", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, limited) << log;
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
}

}  // namespace
}  // namespace kestro::testing
