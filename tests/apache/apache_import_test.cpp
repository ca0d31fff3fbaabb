// Importing Apache-style configurations: the directive handler's messages, the listener and site
// assembly, and the server-scope rewrite rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "apache/import_internal.hpp"
#include "common/common.hpp"
#include "config/config.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// A tree with two document roots (www, www/sub below it, other beside it), a key pair outside
// them, and main.conf written per case.
class ImportFixture {
 public:
  // Builds the tree on disk before any case runs. The path is made canonical last, after the
  // directories exist, because a temporary directory may be reached through a symbolic link.
  // Expectations such as `f.dir() + "/www"` compare plain strings with paths the importer reports,
  // so both must be the resolved spelling.
  ImportFixture() {
    tmp_.mkdir("www/sub/deep");
    tmp_.mkdir("other");
    tmp_.write("keys/a.key", "key");
    tmp_.write("keys/a.crt", "crt");
    // A key inside www, for the case where one site's private key lies below another site's
    // DocumentRoot.
    tmp_.write("www/in.key", "key");
    // Empty, but present, so a ZorvPHPWorker line can name an existing file and the case still
    // turns on scope or conflict.
    tmp_.write("worker.toml", "");
    dir_ = std::filesystem::canonical(tmp_.path()).string();
  }
  const std::string& dir() const { return dir_; }
  const TempDir& tmp() const { return tmp_; }

  // Rewrites main.conf and loads it again, so one fixture serves a whole table of cases. Relative
  // paths in the text, such as `www` or `keys/a.key`, resolve against the fixture directory, where
  // main.conf lies. It can be const because it changes the file on disk and no member.
  Result<Config> import(const std::string& text) const {
    tmp_.write("main.conf", text);
    return load_config_for_setup(dir_ + "/main.conf", "apache");
  }
  // "ok", or the error chain with the directory written "{dir}".
  std::string outcome(const std::string& text) const {
    auto config = import(text);
    if (config) return "ok";
    std::string error = error_chain_text(config.error());
    // Replaces each occurrence, since an error chain may name the directory more than once. The
    // loop ends because "{dir}" does not contain the directory's path, so each pass leaves one
    // occurrence fewer. For example, "/tmp/t1/main.conf:4: x" becomes "{dir}/main.conf:4: x",
    // which the expected strings can spell without knowing the real path.
    for (std::size_t at; (at = error.find(dir_)) != std::string::npos;) error.replace(at, dir_.size(), "{dir}");
    return error;
  }

 private:
  TempDir tmp_;
  // Canonical form of the temporary path. outcome() searches for this exact spelling, so a
  // different one would leave the real path in the message and fail the comparison.
  std::string dir_;
};

// A plain VirtualHost on *:80 for www, with `body` after its three opening lines (so the body's
// first line is line 4 when the VirtualHost opens the file).
std::string vhost(const std::string& body, const std::string& address = "*:80", const std::string& name = "a.test",
                  const std::string& root = "www") {
  return "<VirtualHost " + address + ">\nServerName " + name + "\nDocumentRoot " + root + "\n" + body +
         "</VirtualHost>\n";
}

// Expected text for an error raised while main.conf is being read line by line. Errors found once
// all lines are known carry no such prefix, so those cases spell the bare message instead.
std::string at(int line, const std::string& message) {
  return "{dir}/main.conf:" + std::to_string(line) + ": " + message;
}

std::string unsupported(int line, const std::string& name) {
  return at(line, "unsupported Apache directive " + name + "; no directive is silently ignored");
}

std::string tls_vhost(const std::string& address, const std::string& name, const std::string& extra = "") {
  return "<VirtualHost " + address + ">\nServerName " + name +
         "\nDocumentRoot www\nSSLEngine On\nSSLCertificateFile keys/a.crt\nSSLCertificateKeyFile keys/a.key\n" + extra +
         "</VirtualHost>\n";
}

// Checks complete error texts, including the line number, so a message that moves to another line
// fails too. Reading stops at the first bad line, which is why many cases leave their sections
// open: the error on the reported line comes before the end of the file could complain about them.
TEST(ApacheDirectives, Messages) {
  ImportFixture f;
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  std::string many_listens;
  for (int i = 1; i <= 9; ++i) many_listens += "Listen 127.0.0." + std::to_string(i) + ":80\n";
  std::string many_globals;
  for (int i = 0; i < 65; ++i) many_globals += "<Directory www>\n</Directory>\n";
  std::string aliases = "ServerAlias";
  // Thirty-three names in a single directive, which shows that the limit of 32 counts names and
  // not ServerAlias lines.
  for (int i = 0; i < 33; ++i) aliases += " a" + std::to_string(i) + ".test";

  const std::vector<Case> cases = {
      {"Listen 0", "Listen 0\n" + vhost(""), at(1, "Listen port must be nonzero")},
      {"Listen protocol", "Listen 80 ftp\n" + vhost(""), at(1, "Listen protocol must be http or https")},
      {"Listen name", "Listen shop.test:80\n" + vhost(""), at(1, "invalid socket address syntax")},
      {"ninth Listen", many_listens + vhost(""), at(9, "at most eight listeners")},
      {"Listen in a VirtualHost", vhost("Listen 80\n"), unsupported(4, "Listen")},
      {"VirtualHost by name", "<VirtualHost shop.local:80>\n</VirtualHost>\n",
       at(1, "VirtualHost requires literal IP:port or *:port; DNS addresses are unsupported: invalid socket address syntax")},
      {"VirtualHost without >", "<VirtualHost *:80\n", at(1, "VirtualHost needs closing >")},
      {"VirtualHost port 0", "<VirtualHost *:0>\n", at(1, "VirtualHost port must be nonzero")},
      {"VirtualHost port text", "<VirtualHost *:http>\n", at(1, "invalid digit found in string")},
      {"nine addresses",
       "<VirtualHost *:1 *:2 *:3 *:4 *:5 *:6 *:7 *:8 *:9>\n", at(1, "too many virtual hosts/addresses")},
      {"nested VirtualHost", vhost("<VirtualHost *:81>\n"), at(4, "nested/malformed VirtualHost")},
      {"VirtualHost close inside Directory", "<VirtualHost *:80>\n<Directory www>\n</VirtualHost>\n",
       at(3, "unclosed section inside VirtualHost")},
      {"stray VirtualHost close", "</VirtualHost>\n", at(1, "unmatched VirtualHost close")},
      {"Directory glob", "<Directory /srv/a*>\n", at(1, "Directory glob paths require future migration support")},
      {"Directory without >", "<Directory www\n", at(1, "Directory needs closing >")},
      {"nested Directory", "<Directory www>\n<Directory other>\n", at(2, "Directory requires a literal path and balanced scope")},
      {"stray Directory close", "</Directory>\n", at(1, "unmatched Directory close")},
      {"65th global Directory", many_globals + vhost(""), at(130, "at most 64 global Directory scopes")},
      {"33rd ServerAlias name", vhost(aliases + "\n"), at(4, "at most 32 ServerAlias entries per virtual host")},
      {"ServerAlias outside", "ServerAlias a.test\n", at(1, "ServerAlias must be in VirtualHost")},
      {"ServerAlias pattern", vhost("ServerAlias a/b\n"), at(4, "invalid ServerName/ServerAlias host pattern")},
      {"DocumentRoot outside", "DocumentRoot www\n", at(1, "DocumentRoot must be in VirtualHost")},
      {"DocumentRoot twice", vhost("DocumentRoot www\n"), at(4, "duplicate DocumentRoot")},
      {"ServerName in a Directory", "<Directory www>\nServerName a\n", unsupported(2, "ServerName")},
      {"SSLEngine value", vhost("SSLEngine yes\n"), at(4, "expected On or Off")},
      {"SSLEngine outside", "SSLEngine On\n", at(1, "SSLEngine must be in VirtualHost")},
      {"certificate outside", "SSLCertificateFile x\n", at(1, "certificate must be in VirtualHost")},
      {"AllowOverride outside", "AllowOverride None\n", at(1, "AllowOverride must be in Directory")},
      {"AllowOverrideList outside", "AllowOverrideList Header\n", at(1, "AllowOverrideList must be in Directory")},
      {"AllowOverride value", "<Directory www>\nAllowOverride Nonfatal=All\n",
       at(2, "unsupported/mixed AllowOverride class; Nonfatal modes are not enabled")},
      {"AuthMerging On", "<Directory www>\nAuthMerging On\n", at(2, "AuthMerging requires Off, And or Or")},
      {"AuthMerging two words", "<Directory www>\nAuthMerging And Or\n",
       at(2, "AuthMerging requires Off, And or Or in a literal Directory section")},
      {"AuthMerging outside", vhost("AuthMerging And\n"),
       at(4, "AuthMerging is currently supported only in literal Directory sections")},
      {"RewriteBase at server scope", "RewriteBase /\n", at(1, "RewriteBase is per-directory only")},
      {"RewriteOptions outside", "RewriteOptions Inherit\n", at(1, "RewriteOptions Inherit/InheritBefore requires VirtualHost")},
      {"RewriteOptions value", vhost("RewriteOptions MergeBase\n"),
       at(4, "unsupported server RewriteOptions; supported: Inherit, InheritBefore")},
      {"LimitRequestBody 0", "LimitRequestBody 0\n", at(1, "LimitRequestBody must be 1..67108864")},
      {"LimitRequestBody over", "LimitRequestBody 67108865\n", at(1, "LimitRequestBody must be 1..67108864")},
      {"LimitRequestBody 1k", "LimitRequestBody 1k\n", at(1, "invalid digit found in string")},
      {"LimitRequestBody in a VirtualHost", vhost("LimitRequestBody 10\n"), unsupported(4, "LimitRequestBody")},
      {"buffer budget", "KestroPHPBufferBudget 8589934593\n", at(1, "KestroPHPBufferBudget must be 1..8589934592")},
      {"pool value", "KestroPHPBackendMaxRequests 4294967296\n", at(1, "number too large to fit in target type")},
      {"pool switch", "KestroPHPBackendPool maybe\n", at(1, "expected On or Off")},
      {"HTTP/3 switch", "ZorvHTTP3 1\n", at(1, "expected On or Off")},
      {"streaming mode", vhost("KestroPHPStreaming fast\n"), at(4, "PHP streaming requires On, Off, Auto or KestroCache")},
      {"admin socket twice", "ZorvAdminSocket /run/a\nKestroAdminSocket /run/b\n", at(2, "duplicate ZorvAdminSocket")},
      {"admin socket relative", "KestroAdminSocket run/a\n", at(1, "ZorvAdminSocket must be absolute")},
      {"admin socket, a relative backslash path", "KestroAdminSocket \"\\pipe\\a\"\n",
       at(1, "ZorvAdminSocket must be absolute")},
      {"worker outside", "ZorvPHPWorker worker.toml\n", at(1, "ZorvPHPWorker must be in VirtualHost")},
      {"LSAPI endpoint outside", "ZorvLSAPIEndpoint tcp:127.0.0.1:9000\n", at(1, "ZorvLSAPIEndpoint must be in VirtualHost")},
      {"LSAPI endpoint not loopback", vhost("KestroLSAPIEndpoint tcp:10.0.0.1:9000\n"),
       at(4, "PHP-FPM TCP endpoint must be loopback with a non-zero port")},
      {"PHP handler path", vhost("<FilesMatch \\.php$>\nSetHandler proxy:fcgi://127.0.0.1:9000/app\n</FilesMatch>\n"),
       at(5, "FastCGI handler must have no path or user info")},
      {"PHP handler on a Unix socket", vhost("<FilesMatch \\.php$>\nSetHandler \"proxy:unix:/run/php.sock|fcgi://php/\"\n</FilesMatch>\n"),
       at(5, "Unix PHP sockets are unavailable on this platform; use loopback tcp:")},
      {"PHP handler without placeholder", vhost("<FilesMatch \\.php$>\nSetHandler proxy:unix:/run/php.sock\n"),
       at(5, "Unix PHP-FPM handler requires |fcgi://placeholder/")},
      {"PHP handler, other proxy", vhost("<FilesMatch \\.php$>\nSetHandler proxy:http://127.0.0.1:80/\n"),
       at(5, "only PHP FastCGI handlers are supported")},
      {"PHP handler, not a proxy", vhost("<FilesMatch \\.php$>\nSetHandler application/x-httpd-php\n"),
       at(5, "SetHandler supports only proxy:fcgi or proxy:unix PHP-FPM")},
      {"PHP section holds only SetHandler", vhost("<FilesMatch \\.php$>\nHeader set X y\n"),
       at(5, "PHP FilesMatch currently supports SetHandler only")},
      {"PHP section outside a VirtualHost", "<FilesMatch \\.php$>\n", at(1, "invalid PHP handler scope")},
      {"two PHP back ends",
       vhost("<FilesMatch \\.php$>\nSetHandler proxy:fcgi://127.0.0.1:9000\n</FilesMatch>\n"
             "<FilesMatch \\.php$>\nSetHandler proxy:fcgi://127.0.0.1:9001\n</FilesMatch>\n"),
       at(8, "conflicting PHP backends")},
      {"LSAPI after SetHandler",
       vhost("<FilesMatch \\.php$>\nSetHandler proxy:fcgi://127.0.0.1:9000\n</FilesMatch>\nZorvLSAPIEndpoint tcp:127.0.0.1:9001\n"),
       at(7, "conflicting PHP backends")},
      {"worker after LSAPI", vhost("ZorvLSAPIEndpoint tcp:127.0.0.1:9001\nZorvPHPWorker worker.toml\n"),
       at(5, "conflicting PHP configuration")},
      {"Files closing FilesMatch", vhost("<FilesMatch \\.png$>\n</Files>\n"), at(5, "mismatched section close")},
      {"stray close", vhost("</RequireAll>\n"), at(4, "mismatched section close")},
      {"Location", vhost("<Location /x>\n"), at(4, "unsupported Apache section <Location")},
      {"Alias", vhost("Alias /x /y\n"), unsupported(4, "Alias")},
      {"IfModule crossing a Directory", "<IfModule ssl>\n<Directory www>\n</IfModule>\n",
       at(3, "IfModule crosses an unclosed configuration section")},
      // The preprocessor sees a malformed close first.
      {"IfModule close with words", "<IfModule ssl>\n</IfModule> x\n", "malformed conditional close"},
      {"unclosed Directory", "<Directory www>\n", "unclosed Apache configuration section"},
      {"no VirtualHost", "Listen 80\n", "Apache configuration needs at least one VirtualHost"},
      {"false IfModule ignores everything", "<IfModule !rewrite_module>\nAlias /x /y\nBogus\n</IfModule>\n" + vhost(""),
       "ok"},
      {"directives inside a nested section", vhost("<FilesMatch \\.(jpg|png)$>\nHeader set Cache-Control max-age=60\n</FilesMatch>\n"),
       "ok"},
      {"bad global directory-style text", "Options Bogus\n" + vhost(""),
       "unsupported global directory-style defaults: unsupported or malformed directive at line 2: Options"},
      {"bad VirtualHost text", vhost("Header set\n"),
       "unsupported VirtualHost policy: unsupported or malformed directive at line 2: Header"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since the comparison alone would not tell which row it came
    // from. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.outcome(c.text), c.outcome);
  }

  // Nine nested sections: the ninth fails.
  std::string nested;
  for (int i = 0; i < 9; ++i) nested += "<RequireAny>\n";
  EXPECT_EQ(f.outcome(vhost(nested)), at(12, "unsupported Apache section <RequireAny>"));
}

// Covers checks that need the whole configuration, because they compare Listen lines with
// VirtualHosts or look at a finished VirtualHost. No single directive is to blame, so none of
// these messages has a file and line prefix.
TEST(ApacheImport, ListenerMessages) {
  ImportFixture f;
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  // On one port, a wildcard overlaps a specific address, and the IPv4 and IPv6 wildcards overlap
  // each other, while two different specific addresses do not. A TLS and a plain VirtualHost on
  // *:443 give this message when no Listen is written, because each derives its own listener. With
  // an explicit `Listen 443` they meet on one listener and get the HTTP and TLS message instead.
  const std::string overlap = "overlapping Listen addresses";
  // Several rows also pin the order of checks. The TLS site without ServerName names files `a` and
  // `b` that don't exist, yet the missing name is what gets reported. The row with a missing key
  // also has an absent certificate, and the key is reported. In the row with the key inside a
  // DocumentRoot, the TLS site serves `other` and the key lies in `www`, the root of the second
  // site, so the check must look at the roots of all sites, not just the key's own.
  const std::vector<Case> cases = {
      {"specific and wildcard derived", vhost("", "127.0.0.1:80") + vhost("", "*:80", "b.test"), overlap},
      {"Listen 80 twice", "Listen 80\nListen 80\n" + vhost(""), overlap},
      {"IPv4 and IPv6 wildcards", "Listen 0.0.0.0:443\nListen [::]:443\n" + vhost("", "*:443"), overlap},
      {"TLS and plain derived on one port", tls_vhost("*:443", "a.test") + vhost("", "*:443", "b.test"), overlap},
      {"two specific addresses", "Listen 127.0.0.1:80\nListen 127.0.0.2:80\n" + vhost(""), "ok"},
      {"Listen without VirtualHost", "Listen 80\nListen 81\n" + vhost(""), "Listen address has no matching VirtualHost"},
      {"VirtualHost without Listen", "Listen 80\n" + vhost("") + vhost("", "*:81", "b.test"),
       "VirtualHost has no matching Listen"},
      {"TLS and plain on one listener", "Listen 443\n" + tls_vhost("*:443", "a.test") + vhost("", "*:443", "b.test"),
       "HTTP and TLS VirtualHost cannot share the same listener"},
      {"Listen http for TLS", "Listen 443 http\n" + tls_vhost("*:443", "a.test"),
       "HTTP and TLS VirtualHost cannot share the same listener"},
      {"wildcard Listen, IP-specific TLS", "Listen 443\n" + tls_vhost("10.0.0.1:443", "a.test"),
       "TLS IP-specific vhosts need explicit Listen addresses; wildcard Listen with IP-specific TLS bindings is "
       "unsupported"},
      {"specific Listen, IP-specific TLS", "Listen 10.0.0.1:443\n" + tls_vhost("10.0.0.1:443", "a.test"), "ok"},
      {"TLS without ServerName",
       "<VirtualHost *:443>\nDocumentRoot www\nSSLEngine On\nSSLCertificateFile a\nSSLCertificateKeyFile b\n</VirtualHost>\n",
       "VirtualHost needs ServerName"},
      {"plain without ServerName", "<VirtualHost *:80>\nDocumentRoot www\n</VirtualHost>\n",
       "VirtualHost needs explicit or global ServerName"},
      {"global ServerName", "ServerName Main.Test\n<VirtualHost *:80>\nDocumentRoot www\n</VirtualHost>\n", "ok"},
      {"TLS without certificate", "<VirtualHost *:443>\nServerName a\nDocumentRoot www\nSSLEngine On\n</VirtualHost>\n",
       "SSLEngine On needs SSLCertificateFile"},
      {"TLS without key",
       "<VirtualHost *:443>\nServerName a\nDocumentRoot www\nSSLEngine On\nSSLCertificateFile a\n</VirtualHost>\n",
       "SSLEngine On needs SSLCertificateKeyFile"},
      {"key inside a DocumentRoot",
       "<VirtualHost *:443>\nServerName a\nDocumentRoot other\nSSLEngine On\nSSLCertificateFile keys/a.crt\n"
       "SSLCertificateKeyFile www/in.key\n</VirtualHost>\n" + vhost(""),
       "SSLCertificateKeyFile must be outside every served DocumentRoot"},
      {"missing key", "<VirtualHost *:443>\nServerName a\nDocumentRoot other\nSSLEngine On\nSSLCertificateFile a\n"
       "SSLCertificateKeyFile keys/none.key\n</VirtualHost>\n",
       "cannot inspect TLS private key: No such file or directory (os error 2)"},
      {"nine derived listeners", [] {
         std::string s;
         // Ports 8001 to 8009 on one address give nine distinct listeners without a Listen line.
         // The limit of eight holds for derived listeners too, but here it is found after reading,
         // so the message has no line number, unlike the ninth Listen in the Messages test.
         for (int i = 1; i <= 9; ++i) s += vhost("", "127.0.0.1:" + std::to_string(8000 + i), "h" + std::to_string(i));
         return s;
       }(), "at most eight listeners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.outcome(c.text), c.outcome);
  }
}

// Looks at the imported Config instead of messages: which listeners result, which certificates
// each one offers and how VirtualHost addresses become site bindings.
TEST(ApacheImport, ListenersAndCertificates) {
  ImportFixture f;
  // Two VirtualHosts on *:80 share one derived listener.
  auto plain = f.import(vhost("") + vhost("", "*:80", "b.test"));
  // ASSERT, not EXPECT: the following lines dereference the result, which holds no Config after a
  // failed import. The streamed error chain shows why it failed.
  ASSERT_TRUE(plain) << error_chain_text(plain.error());
  ASSERT_EQ(plain->explicit_listeners.size(), 1u);
  // With no Listen line, the listener comes from the VirtualHost address, and `*` becomes the IPv4
  // wildcard 0.0.0.0.
  EXPECT_EQ(plain->explicit_listeners[0].listen.to_string(), "0.0.0.0:80");
  EXPECT_FALSE(plain->explicit_listeners[0].tls);
  // The single listen address is filled in as well and agrees with the one explicit listener.
  EXPECT_EQ(plain->listen.to_string(), "0.0.0.0:80");
  EXPECT_TRUE(plain->use_explicit_listeners);
  ASSERT_EQ(plain->sites.size(), 2u);

  // An exact TLS binding wins on its specific listener; without it the wildcard one serves.
  const std::string wildcard = tls_vhost("*:443", "w.test", "ServerAlias *.W.test.\n");
  auto exact = f.import("Listen 10.0.0.1:443\n" + tls_vhost("10.0.0.1:443", "e.test") + wildcard);
  ASSERT_TRUE(exact) << error_chain_text(exact.error());
  ASSERT_EQ(exact->explicit_listeners.size(), 1u);
  // Refers into `exact`, which lives until the end of the test, so the reference stays valid for
  // the checks below.
  const auto& tls = *exact->explicit_listeners[0].tls;
  ASSERT_EQ(tls.certificates.size(), 1u);
  EXPECT_EQ(tls.certificates[0].hosts, std::vector<std::string>{"e.test"});
  EXPECT_TRUE(tls.ordered_sni);
  EXPECT_FALSE(tls.redirect_http);
  EXPECT_EQ(tls.fullchain, f.dir() + "/keys/a.crt");
  EXPECT_EQ(tls.listen.to_string(), "10.0.0.1:443");

  auto fallback = f.import("Listen 10.0.0.1:443 https\n" + wildcard);
  ASSERT_TRUE(fallback) << error_chain_text(fallback.error());
  // ServerName comes first and the aliases follow. The alias was written `*.W.test.`, so this also
  // shows that names are put in lower case and lose their trailing dot, while the leading `*.` is
  // kept.
  EXPECT_EQ(fallback->explicit_listeners[0].tls->certificates[0].hosts,
            (std::vector<std::string>{"w.test", "*.w.test"}));
  const SiteConfig& site = fallback->sites[0];
  ASSERT_EQ(site.bindings.size(), 1u);
  EXPECT_TRUE(site.bindings[0].tls);
  // A binding without an address stands for `*`. The site keeps this wildcard form even though the
  // listener that serves it is bound to 10.0.0.1.
  EXPECT_FALSE(site.bindings[0].address);

  // IPv6 and _default_ addresses.
  auto v6 = f.import("Listen [::1]:8443 https\n" + tls_vhost("[::1]:8443 _default_:8443", "six.test"));
  ASSERT_TRUE(v6) << error_chain_text(v6.error());
  EXPECT_EQ(v6->explicit_listeners[0].listen.to_string(), "[::1]:8443");
  // One VirtualHost line with two addresses gives two bindings in the order written, while the
  // single Listen line still gives one listener. `[::1]` keeps its address, and `_default_` has
  // none, just like `*`. The brackets belong to the address with a port, so the binding's bare
  // address prints as "::1".
  ASSERT_EQ(v6->sites[0].bindings.size(), 2u);
  EXPECT_EQ(v6->sites[0].bindings[0].address->to_string(), "::1");
  EXPECT_FALSE(v6->sites[0].bindings[1].address);
}

TEST(ApacheImport, AdminSocketForms) {
  ImportFixture f;
  // A path from "/", or the pipe form the configuration's admin_socket takes, quoted or not.
  struct Case {
    std::string line;
    std::string admin_socket;
  };
  // After C++ unescaping, the quoted line in main.conf reads "\\.\pipe\zorvweb-php-0a1b", and the
  // same characters are expected back without the quotes. Backslashes inside quotes must therefore
  // pass through unchanged; treating them as escapes would turn the leading pair into one and
  // break the pipe form. A path with a single leading backslash is refused in the Messages test.
  // Both directive names fill the same admin_socket setting.
  for (const Case& c : std::vector<Case>{{"KestroAdminSocket /run/k.sock", "/run/k.sock"},
                                         {"KestroAdminSocket \"\\\\.\\pipe\\zorvweb-php-0a1b\"",
                                          "\\\\.\\pipe\\zorvweb-php-0a1b"},
                                         {"ZorvAdminSocket \\\\.\\pipe\\site", "\\\\.\\pipe\\site"}}) {
    SCOPED_TRACE(c.line);
    auto config = f.import(c.line + "\n" + vhost(""));
    ASSERT_TRUE(config) << error_chain_text(config.error());
    EXPECT_EQ(config->admin_socket, c.admin_socket);
  }
}

// Sends one large configuration through the importer and checks how global settings, VirtualHost
// settings and Directory scopes end up in the Config and its site.
TEST(ApacheImport, SiteAssembly) {
  ImportFixture f;
  // LimitRequestBody and KestroPHPBufferBudget use the largest accepted values; the Messages test
  // refuses each with one added. Streaming is On globally and Auto in the VirtualHost, so the two
  // levels can be told apart. Both pairs of Directory sections are written deeper path first, so
  // the expected order of policies, shallower first, can't come from file order.
  const std::string text =
      "LimitRequestBody 67108864\nKestroPHPBufferBudget 8589934592\nKestroPHPStreaming On\nZorvHTTP3 on\n"
      "KestroPHPBackendConnections 9\nKestroAdminSocket /run/k.sock\nHeader set X-Global 1\n"
      "<Directory " + f.dir() + ">\nAllowOverride None\n</Directory>\n"
      "<Directory />\nRequire all denied\n</Directory>\n"
      "<VirtualHost *:80 *:8080>\nServerName https://Shop.Test.:443\nServerAlias Www.Shop.Test.\n"
      "DocumentRoot www\nKestroPHPStreaming Auto\n"
      "<Directory www/sub>\nAllowOverride FileInfo\nAuthMerging and\nRequire ip 10.0.0.0/8\n"
      "<FilesMatch \\.php$>\nSetHandler proxy:fcgi://localhost:9000/\n</FilesMatch>\n</Directory>\n"
      "<Directory www>\nAllowOverrideList Header\n</Directory>\n"
      "Header set X-Site 1\n</VirtualHost>\n";
  // A PHP handler below the root is refused; moved to the root scope it is accepted.
  EXPECT_EQ(f.outcome(text), "directory-specific PHP worker overrides are unsupported; configure SetHandler at "
                             "DocumentRoot scope");
  std::string fixed = text;
  // Swaps the two paths so that the section with the PHP handler names the root. The slash in
  // `www/` matters: without it, the next search for `<Directory www>` would find the section just
  // renamed instead of the later one. The counts 19 and 15 are the lengths of the tags being
  // replaced, and must change with them.
  fixed.replace(fixed.find("<Directory www/sub>"), 19, "<Directory www/>");
  fixed.replace(fixed.find("<Directory www>"), 15, "<Directory www/sub>");
  auto config = f.import(fixed);
  ASSERT_TRUE(config) << error_chain_text(config.error());

  EXPECT_EQ(config->max_body_bytes, 67108864u);
  EXPECT_EQ(config->max_buffered_php_bytes, 8589934592u);
  // The global value stays On; the VirtualHost's Auto applies to the site and does not write back
  // here.
  EXPECT_EQ(config->php_fpm_streaming, PhpStreamingMode::On);
  EXPECT_TRUE(config->http3);
  EXPECT_EQ(config->php_pool.max_connections, 9u);
  EXPECT_EQ(config->admin_socket, "/run/k.sock");

  const SiteConfig& site = config->sites.at(0);
  EXPECT_EQ(site.hosts, (std::vector<std::string>{"shop.test", "www.shop.test"}));
  EXPECT_EQ(site.server_name_scheme, "https");
  EXPECT_EQ(site.root, f.dir() + "/www");
  EXPECT_EQ(site.php_fpm_socket, "tcp:127.0.0.1:9000");
  EXPECT_EQ(site.php_fpm_streaming, PhpStreamingMode::Auto);
  EXPECT_FALSE(site.read_htaccess);
  EXPECT_FALSE(site.acme_root);
  // Order matters here: the DirectoryIndex line, then global text, then the VirtualHost's own. The
  // first line is why errors in this text are counted from 2 for the first directive written by
  // the user.
  EXPECT_EQ(site.rewrite_rules, "DirectoryIndex index.html\nHeader set X-Global 1\nHeader set X-Site 1\n");
  EXPECT_EQ(site.bindings.size(), 2u);

  // Global scopes first (fewest components first), then the VirtualHost's own by depth.
  ASSERT_EQ(site.directory_policies.size(), 4u);
  // `/` was written after the fixture directory but has fewer components, so it sorts first.
  EXPECT_EQ(site.directory_policies[0].path, "/");
  EXPECT_EQ(site.directory_policies[1].path, f.dir());
  // AllowOverride None is stored as an empty set of classes, which is still a set value and not an
  // absent one.
  EXPECT_EQ(site.directory_policies[1].allow_override, OverrideClasses{});
  EXPECT_EQ(site.directory_policies[2].path, f.dir() + "/www");
  EXPECT_EQ(site.directory_policies[2].auth_merging, AuthMerging::And);
  // Only the Require line remains as directive text. AuthMerging went to its own field, and the
  // FilesMatch section with SetHandler became the site's PHP back end.
  EXPECT_EQ(site.directory_policies[2].directives, "Require ip 10.0.0.0/8\n");
  EXPECT_EQ(site.directory_policies[3].path, f.dir() + "/www/sub");
  EXPECT_EQ(site.directory_policies[3].allow_override_list, std::vector<std::string>{"header"});
}

// Directory paths are resolved and compared with DocumentRoot after reading, so these errors have
// no main.conf line either.
TEST(ApacheImport, DirectoryScopes) {
  ImportFixture f;
  std::string scopes64;
  // The same path 64 times: repeated sections are accepted and counted one by one, so the limit is
  // on sections and not on distinct directories.
  for (int i = 0; i < 64; ++i) scopes64 += "<Directory www/sub>\n</Directory>\n";
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"beside the root", vhost("<Directory other>\n</Directory>\n"),
       "vhost Directory must be at, below or an ancestor of DocumentRoot"},
      {"missing", vhost("<Directory none>\n</Directory>\n"), "Directory path must exist: No such file or directory (os error 2)"},
      {"a file", vhost("<Directory keys/a.key>\n</Directory>\n"), "Directory path is not a directory"},
      {"bad body", vhost("<Directory www>\nOptions Bogus\n</Directory>\n"),
       "unsupported Directory policy: unsupported or malformed directive at line 1: Options"},
      {"rewrite rules above the root", vhost("<Directory .>\nRewriteRule ^ - [F]\n</Directory>\n"),
       "rewrite rules in an ancestor Directory need separate prefix semantics; use a DocumentRoot Directory"},
      {"global rewrite rules above the root", "<Directory />\nRewriteRule ^ - [F]\n</Directory>\n" + vhost(""),
       "rewrite rules in an ancestor Directory need separate prefix semantics; use a DocumentRoot Directory"},
      {"global beside every root, with rules", "<Directory other>\nRewriteRule ^ - [F]\n</Directory>\n" + vhost(""), "ok"},
      {"global missing", "<Directory none>\n</Directory>\n" + vhost(""),
       "global Directory path must exist: No such file or directory (os error 2)"},
      {"rules at the root", vhost("<Directory www>\nRewriteEngine On\nRewriteRule ^x$ y [L]\n</Directory>\n"), "ok"},
      {"64 scopes", vhost(scopes64), "ok"},
      {"65 scopes", vhost(scopes64 + "<Directory www>\n</Directory>\n"), "at most 64 Directory scopes per vhost"},
      {"missing DocumentRoot", "<VirtualHost *:80>\nServerName a\n</VirtualHost>\n", "VirtualHost needs DocumentRoot"},
      {"DocumentRoot absent", vhost("", "*:80", "a", "none"), "DocumentRoot must exist: No such file or directory (os error 2)"},
      {"DocumentRoot a file", vhost("", "*:80", "a", "keys/a.key"), "DocumentRoot is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.outcome(c.text), c.outcome);
  }
}

TEST(ApacheImport, ServerRewrites) {
  ImportFixture f;
  // Has no RewriteEngine line of its own. When a VirtualHost inherits this rule, the VirtualHost's
  // `RewriteEngine On` is enough for it to be kept.
  const std::string global = "RewriteRule ^/a$ /g [PT]\n";
  const std::string own = "RewriteEngine On\nRewriteRule ^/b$ /v [PT]\n";
  struct Order {
    std::string options;
    std::vector<std::string> substitutions;
  };
  // The order of substitutions shows where the global rule goes: Inherit appends it after the
  // VirtualHost's own rule, InheritBefore puts it in front, and with no option it is left out.
  for (const Order& o : std::vector<Order>{{"RewriteOptions Inherit\n", {"/v", "/g"}},
                                           {"RewriteOptions InheritBefore\n", {"/g", "/v"}},
                                           {"", {"/v"}}}) {
    SCOPED_TRACE(o.options);
    auto config = f.import(global + vhost(own + o.options));
    ASSERT_TRUE(config) << error_chain_text(config.error());
    // Must stop the test on failure, because the loop below dereferences vhost_rewrites.
    ASSERT_TRUE(config->sites[0].vhost_rewrites);
    std::vector<std::string> got;
    for (const RewriteRule& rule : config->sites[0].vhost_rewrites->rewrite_rules) got.push_back(rule.substitution);
    EXPECT_EQ(got, o.substitutions);
  }
  // Rules without RewriteEngine On are never run.
  auto off = f.import(vhost("RewriteRule ^/b$ /v [PT]\n"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->sites[0].vhost_rewrites);

  struct Case {
    std::string rules;
    std::string outcome;
  };
  const std::string file_test = "server file tests/look-ahead are unsupported; REQUEST_FILENAME is a URI before mapping";
  const std::string url_path =
      "internal server rewrites require an absolute URL-path and PT; filesystem substitutions are unsupported";
  const std::vector<Case> cases = {
      {"RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^ /x [PT]\n", file_test},
      {"RewriteCond %{REQUEST_FILENAME} -d\nRewriteRule ^ /x [PT]\n", file_test},
      {"RewriteRule ^/x$ /y [END]\n", "server END requires separate qualification; use L"},
      {"RewriteRule ^ index.php [L]\n", url_path},
      {"RewriteRule ^/x$ /y [L]\n", url_path},
      {"RewriteRule ^/old$ /new [PT]\n", "ok"},
      {"RewriteRule ^/x$ - [F]\n", "ok"},
      {"RewriteRule ^/x$ http://a.test/ [L]\n", "ok"},
      {"RewriteRule ^/x$ https://a.test/ [L]\n", "ok"},
      {"RewriteRule ^/x$ y [R=301,L]\n", "ok"},
      {"RewriteRule ^ x [Bogus]\n", "invalid server/vhost rewrite rules: unsupported or malformed directive at line 1: RewriteRule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // Each set of rules is tried inside a VirtualHost here and at global scope below. The outcome
    // must be identical, which also means that the messages can't depend on the rule's position in
    // main.conf.
    EXPECT_EQ(f.outcome(vhost(c.rules)), c.outcome);
    // Global rules are compiled even when no VirtualHost inherits them.
    EXPECT_EQ(f.outcome(c.rules + vhost("")), c.outcome);
  }
}

}  // namespace
}  // namespace kestro
