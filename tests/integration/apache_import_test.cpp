// Apache-style configurations through the built binary: --check and --check-vhosts, refusals with
// their file and line, serving an imported TLS listener whose certificate is chosen by SNI, and a
// set of vhost files that Debian's apache2 accepts as well (apache2 -t with its own ServerRoot).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "common/json.hpp"
#include "support/apache_peer.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tree with a document root and two certificates outside it.
class ImportTree {
 public:
  ImportTree() {
    tmp_.write("www/index.html", "hello\n");
    // The canonical path is kept because the tests compare it as text with paths the binary
    // prints; a symlink in the temporary directory's path would give a second spelling of the same
    // place.
    dir_ = fs::canonical(tmp_.path()).string();
    a_ = make_certificate(tmp_.path() / "certs", "a", {"a.test"});
    // The wildcard lets x.b.test verify against this certificate, in step with the ServerAlias in
    // two_listeners.
    b_ = make_certificate(tmp_.path() / "certs", "b", {"b.test", "*.b.test"});
  }
  const std::string& dir() const { return dir_; }
  const TempDir& tmp() const { return tmp_; }
  const CertFiles& a() const { return a_; }
  const CertFiles& b() const { return b_; }

  // Writes `name` with "@DIR@", "@P1@" and "@P2@" replaced.
  std::string write(const std::string& name, const std::string& text, int p1 = 8081, int p2 = 8443) const {
    // Text without markers passes through unchanged, so plain file contents can be written this
    // way too. The default ports are the ones CheckModes expects in its listener report; the
    // serving test passes ports of its own. An existing file of the same name is replaced, which
    // the loops over cases rely on.
    std::string body = replace_all(text, "@DIR@", dir_);
    body = replace_all(body, "@P1@", std::to_string(p1));
    body = replace_all(body, "@P2@", std::to_string(p2));
    return tmp_.write(name, body).string();
  }

 private:
  TempDir tmp_;
  std::string dir_;
  CertFiles a_, b_;
};

// One plain listener and one TLS listener with two name-based VirtualHosts.
constexpr const char* two_listeners = R"(Listen 127.0.0.1:@P1@
Listen 127.0.0.1:@P2@ https
<VirtualHost 127.0.0.1:@P1@>
    ServerName plain.test
    DocumentRoot www
</VirtualHost>
<VirtualHost 127.0.0.1:@P2@>
    ServerName a.test
    DocumentRoot www
    SSLEngine On
    SSLCertificateFile certs/a.fullchain.pem
    SSLCertificateKeyFile certs/a.key
</VirtualHost>
<VirtualHost 127.0.0.1:@P2@>
    ServerName b.test
    ServerAlias *.b.test
    DocumentRoot www
    SSLEngine On
    SSLCertificateFile certs/b.fullchain.pem
    SSLCertificateKeyFile certs/b.key
</VirtualHost>
)";

// One configuration is checked under its .conf name, under a name that says nothing of the format,
// and through the JSON report.
TEST(ApacheImportBinary, CheckModes) {
  ImportTree tree;
  const std::string conf = tree.write("site.conf", two_listeners);

  RunResult check = run_kestro({"--check", "--config", conf});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // The count goes by host names, not by VirtualHost blocks: plain.test, a.test, b.test and
  // *.b.test make 4, while the report below lists the three blocks as three sites.
  EXPECT_EQ(check.out, "Configuration valid; 4 virtual hosts\n");

  // The same file under another name needs the format named.
  const std::string renamed = tree.write("site.txt", two_listeners);
  EXPECT_EQ(run_kestro({"--check", "--config", renamed, "--config-format", "apache"}).out, check.out);

  RunResult vhosts = run_kestro({"--check-vhosts", "--config", conf});
  ASSERT_EQ(vhosts.exit_code, 0) << vhosts.err;
  const Json report = Json::parse(vhosts.out);
  EXPECT_EQ(report["format"], "apache");
  // The dumped text is compared, so the order of the keys and of the listeners is part of what is
  // checked.
  EXPECT_EQ(report["listeners"].dump(),
            R"([{"address":"127.0.0.1:8081","tls":false},{"address":"127.0.0.1:8443","tls":true}])");
  // Stops the test here on a wrong count, before index 2 is used. Sites keep the order of the
  // file: plain.test, a.test, b.test.
  ASSERT_EQ(report["sites"].size(), 3u);
  // The ServerName comes first and the aliases follow it.
  EXPECT_EQ(report["sites"][2]["names"].dump(), R"(["b.test","*.b.test"])");
  EXPECT_EQ(report["sites"][2]["bindings"].dump(), R"([{"ip":"127.0.0.1","port":8443,"tls":true}])");
  // The file says only "DocumentRoot www"; the relative path is resolved to the directory that
  // holds the configuration.
  EXPECT_EQ(report["sites"][0]["document_root"], tree.dir() + "/www");
  EXPECT_EQ(report["sites"][0]["htaccess_default"], false);
}

// The whole error text is compared rather than a fragment, so a change of wording, line number or
// layout in a refusal shows up here.
TEST(ApacheImportBinary, RefusalsNameTheFileAndLine) {
  ImportTree tree;
  struct Case {
    std::string name;
    // The map is walked in name order, so a.conf is written before site.conf. The order makes no
    // difference, since the binary starts only after all files of the case exist.
    std::map<std::string, std::string> files;  // site.conf first
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unsupported directive in an included file",
       {{"site.conf", "Include conf.d/*.conf\n"},
        {"conf.d/a.conf", "<VirtualHost *:80>\n  ServerName a.test\n  Alias /x /y\n</VirtualHost>\n"}},
       "Error: @DIR@/conf.d/a.conf:3\n\nCaused by:\n    unsupported Apache directive Alias; no directive is "
       "silently ignored\n"},
      {"include cycle", {{"site.conf", "Include a.conf\n"}, {"a.conf", "Include site.conf\n"}},
       "Error: include recursion/depth/file limit exceeded\n"},
      {"unterminated section", {{"site.conf", "<VirtualHost *:80>\nServerName a\nDocumentRoot www\n"}},
       "Error: unclosed Apache configuration section\n"},
      {"unterminated quote", {{"site.conf", "\n<VirtualHost *:80>\nServerName \"a\n"}},
       "Error: @DIR@/site.conf:3\n\nCaused by:\n    unclosed quote\n"},
      {"invalid UTF-8", {{"site.conf", "ServerName \xc3\n"}}, "Error: stream did not contain valid UTF-8\n"},
      {"include of a directory", {{"site.conf", "Include www\n"}}, "Error: not a regular file\n"},
      {"no VirtualHost", {{"site.conf", "ServerName a.test\n"}}, "Error: Apache configuration needs at least one VirtualHost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree. Each replaces site.conf, and files left by earlier cases have no
    // effect because no later site.conf includes them.
    for (const auto& [name, text] : c.files) tree.write(name, text);
    RunResult r = run_kestro({"--check", "--config", tree.dir() + "/site.conf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, replace_all(c.err, "@DIR@", tree.dir()));
  }
  // A FIFO named as an include is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((tree.tmp().path() / "pipe.conf").c_str(), 0600), 0);
  tree.write("site.conf", "Include pipe.conf\n");
  RunOptions options;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The limit turns such a hang into a failed timed_out check instead of a stuck test run.
  options.timeout = 20s;
  RunResult fifo = run_kestro({"--check", "--config", tree.dir() + "/site.conf"}, options);
  EXPECT_FALSE(fifo.timed_out);
  EXPECT_EQ(fifo.err, "Error: not a regular file\n");
}

TEST(ApacheImportBinary, ServesTheImportedListenersWithSniCertificates) {
  if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
  ImportTree tree;
  const int p1 = free_tcp_port();
  // Asking twice can yield the same number, and the two listeners need different ports, hence the
  // loop below.
  int p2 = free_tcp_port();
  while (p2 == p1) p2 = free_tcp_port();
  // The ports go into both the Listen lines and the VirtualHost addresses; the two must agree for
  // a block to belong to its listener.
  const std::string conf = tree.write("site.conf", two_listeners, p1, p2);

  RunOptions options;
  options.env["KESTRO_LOG"] = "kestrohttpd=debug";
  Child server({kestro_binary(), "--config", conf}, options);
  // Port and "tls":true together match only the TLS listener's line, not the plain one's.
  const std::string ready = R"("KestroHTTP ready","listen":"127.0.0.1:)" + std::to_string(p2) + R"(","tls":true)";
  ASSERT_TRUE(server.wait_for_output(ready, 60s)) << server.out() << server.err();

  // The plain listener answers HTTP.
  RunResult plain = run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: plain.test",
                         "http://127.0.0.1:" + std::to_string(p1) + "/"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // Any three-digit status will do; the exit code above shows that an HTTP answer arrived.
  EXPECT_EQ(plain.out.size(), 3u) << plain.out;

  // Each name gets its VirtualHost's certificate (curl verifies it against that CA file alone);
  // an alias pattern selects b's; an unknown name falls back to the first VirtualHost's.
  struct Case {
    std::string host;
    // Points into the tree, which outlives the cases.
    const CertFiles* cert;
  };
  const std::vector<Case> cases = {{"a.test", &tree.a()}, {"b.test", &tree.b()}, {"x.b.test", &tree.b()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string port = std::to_string(p2);
    RunResult r = run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", c.cert->cert.string(),
                       "--resolve", c.host + ":" + port + ":127.0.0.1", "https://" + c.host + ":" + port + "/"});
    // Without --fail curl exits with 0 for an HTTP error status as well, so this judges the
    // connection and the certificate, not the page.
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  RunOptions no_input;
  // After the handshake s_client goes on reading its input and can keep the connection open, so
  // its run time is bounded.
  no_input.timeout = 20s;
  RunResult fallback = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(p2), "-servername",
                            "unknown.test"},
                           no_input);
  // By default s_client reports a certificate it cannot verify and carries on, so the subject it
  // prints is the evidence here, not its exit code. The match depends on the spacing around the
  // second equals sign.
  EXPECT_NE(fallback.out.find("subject=CN = a.test"), std::string::npos) << fallback.out;
  // The counterpart to the loop above: the same kind of request with the wrong CA file has to
  // fail, or the successes there would prove nothing about which certificate was sent.
  RunResult wrong = run({"curl", "-sS", "-o", "/dev/null", "--cacert", tree.b().cert.string(), "--resolve",
                         "a.test:" + std::to_string(p2) + ":127.0.0.1", "https://a.test:" + std::to_string(p2) + "/"});
  EXPECT_NE(wrong.exit_code, 0) << "b's CA must not verify a.test's certificate";
}

// Each text goes to both servers, so a configuration that only one of them accepts fails the test.
TEST(ApacheImportBinary, VhostFilesApacheAlsoAccepts) {
  if (!have_apache2()) GTEST_SKIP() << "apache2 not installed";
  ImportTree tree;
  tree.write("www/sub/page.html", "sub\n");
  // Read only by the third case, through its IncludeOptional. Its port 8082 is used by no other
  // block.
  tree.write("conf.d/10-extra.conf", "<VirtualHost *:8082>\n    ServerName extra.test\n    DocumentRoot www/sub\n</VirtualHost>\n");
  struct Case {
    std::string name;
    std::string text;
  };
  // In the second case ${ROOT} expands to www through Define. In the third, NEVER is not defined,
  // so <IfDefine !NEVER> holds and the include is read. The rule for /blog/ carries PT, the form
  // of internal rewrite that the import accepts. These are raw strings, so a closing parenthesis
  // directly followed by a double quote would end the text early; in the FilesMatch pattern a $
  // stands between the two.
  const std::vector<Case> cases = {
      {"TLS and plain, with listeners", two_listeners},
      {"directory policy",
       R"(Define ROOT www
<VirtualHost *:8081>
    ServerName shop.test
    ServerAlias www.shop.test *.shop.test
    DocumentRoot ${ROOT}
    Header always set X-Frame-Options "SAMEORIGIN"
    ErrorDocument 404 /missing.html
    <Directory @DIR@/www>
        AllowOverride FileInfo Indexes
        Options -Indexes
        DirectoryIndex index.html index.php
        Require all granted
        RewriteEngine On
        RewriteRule ^old$ /new [R=301,L]
        ExpiresActive On
        ExpiresByType text/css "access plus 1 day"
        <FilesMatch "\.(bak|sql)$">
            Require all denied
        </FilesMatch>
    </Directory>
    <Directory @DIR@/www/sub>
        AuthMerging And
        AuthType Basic
        AuthName "members"
        AuthUserFile @DIR@/htpasswd
        Require valid-user
    </Directory>
    <FilesMatch \.php$>
        SetHandler proxy:fcgi://127.0.0.1:9000
    </FilesMatch>
</VirtualHost>
)"},
      {"server rewrites, conditions and includes",
       R"(<IfModule mod_rewrite.c>
    RewriteEngine On
    RewriteRule ^/legacy$ https://shop.test/ [R=302,L]
</IfModule>
<IfDefine !NEVER>
    IncludeOptional conf.d/*.conf
</IfDefine>
LimitRequestBody 1048576
<VirtualHost *:8081>
    ServerName shop.test
    DocumentRoot www
    RewriteEngine On
    RewriteOptions Inherit
    RewriteCond %{HTTP_HOST} ^www\. [NC]
    RewriteRule ^/(.*)$ https://shop.test/$1 [R=301,L]
    RewriteRule ^/blog/(.*)$ /sub/$1 [PT]
    Redirect permanent /moved /sub/page.html
    RedirectMatch 410 ^/gone
    SetEnv APP_MODE production
    <Directory www>
        Order Deny,Allow
        Deny from 192.0.2.0/24
    </Directory>
</VirtualHost>
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string site = tree.write("site.conf", c.text);
    // Run first on the same file, to show that the text is valid Apache configuration before the
    // import is judged by it.
    RunResult apache = apache_syntax_check(tree.dir(), site);
    EXPECT_EQ(apache.exit_code, 0) << apache.out << apache.err;
    // The verdict is looked for in the error stream, where apache2 writes it.
    EXPECT_NE(apache.err.find("Syntax OK"), std::string::npos) << apache.err;
    RunResult ours = run_kestro({"--check", "--config", site});
    EXPECT_EQ(ours.exit_code, 0) << ours.err;
  }

  // Where this server deliberately differs, apache2 accepts what the import refuses by name.
  const std::vector<std::pair<std::string, std::string>> differs = {
      {"<VirtualHost *:8081>\n    ServerName a.test\n    DocumentRoot www\n    Alias /x @DIR@/www/sub\n</VirtualHost>\n",
       "unsupported Apache directive Alias; no directive is silently ignored"},
      {"<VirtualHost *:8081>\n    ServerName a.test\n    DocumentRoot www\n    <Location /x>\n        Require all denied\n"
       "    </Location>\n</VirtualHost>\n",
       "unsupported Apache section <Location"},
      {"<VirtualHost *:8081>\n    ServerName a.test\n    DocumentRoot www\n    RewriteEngine On\n"
       "    RewriteRule ^/x$ /index.html [L]\n</VirtualHost>\n",
       "internal server rewrites require an absolute URL-path and PT; filesystem substitutions are unsupported"},
  };
  // The apache2 check passing shows that each refusal is a limit of the import and not a mistake
  // in the text. The last rule maps /x to /index.html with L but without PT, and that is what sets
  // it apart from the accepted /blog/ rule.
  for (const auto& [text, message] : differs) {
    SCOPED_TRACE(message);
    const std::string site = tree.write("site.conf", text);
    RunResult apache = apache_syntax_check(tree.dir(), site);
    EXPECT_EQ(apache.exit_code, 0) << apache.err;
    RunResult ours = run_kestro({"--check", "--config", site});
    EXPECT_EQ(ours.exit_code, 1);
    // Only a part of the error is matched, since the directory and line in front of it vary; the
    // <Location message is cut short on purpose and fits whatever follows the section name.
    EXPECT_NE(ours.err.find(message), std::string::npos) << ours.err;
  }
}

}  // namespace
}  // namespace kestro::testing
