// The built kestrohttpd answering requests through the whole pipeline, driven by curl over
// HTTP/1.1 and HTTP/2 (prior knowledge in cleartext): site selection, hostile paths, symbolic
// links, directories and index files, the ACME webroot, the HTTPS redirect and error documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "support/certs.hpp"
#include "support/gzip.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A kestrohttpd serving the site "shop.test" from a generated tree.
class PipelineServer {
 public:
  // `redirect_http` turns on the HTTPS redirect of the plain listener.
  explicit PipelineServer(bool redirect_http = false) {
    const auto root = dir_.mkdir("public");
    dir_.write("public/index.html", "home\n");
    dir_.write("public/file.txt", "plain text\n");
    dir_.write("public/docs/readme.txt", "docs\n");
    dir_.write("public/withindex/index.html", "<p>index</p>\n");
    dir_.write("public/page.phtml", "<?php echo 1;");
    dir_.write("public/script.php", "<?php echo 1;");
    dir_.write("public/script.php.bak", "<?php echo 1;");
    dir_.write("public/errors/missing.html", "custom missing page\n");
    dir_.write("public/err/.htaccess", "ErrorDocument 404 /errors/missing.html\n");
    dir_.write("public/ext/.htaccess", "ErrorDocument 403 https://errors.example/denied\n");
    dir_.write("public/ext/page.phtml", "<?php echo 1;");
    dir_.write("public/nolinks/.htaccess", "Options -FollowSymLinks\n");
    dir_.write("public/nolinks/real.txt", "real\n");
    std::filesystem::create_symlink(root / "nolinks" / "real.txt", root / "nolinks" / "link.txt");
    dir_.write("outside/secret.txt", "secret outside the root\n");
    std::filesystem::create_symlink(dir_.path() / "outside" / "secret.txt", root / "escape.txt");
    std::filesystem::create_symlink(dir_.path() / "outside", root / "escape-dir");
    std::filesystem::create_symlink("../outside/secret.txt", root / "relative-escape.txt");
    dir_.write("acme/.well-known/acme-challenge/tok-EN_1", "challenge answer");
    dir_.write("acme/.well-known/acme-challenge/big", std::string(4097, 'x'));
    dir_.write("acme/.well-known/acme-challenge/exact", std::string(4096, 'y'));

    cert_ = make_certificate(dir_.path(), "site", {"shop.test"});
    tls_port_ = free_tcp_port();
    std::string config = "listen = \"127.0.0.1:0\"\n";
    config += tls_table_toml(tls_port_, cert_);
    if (redirect_http) config += "redirect_http = true\n";
    config += "\n[[sites]]\nhosts = [\"shop.test\", \"::1\"]\nroot = \"" + root.string() + "\"\nacme_root = \"" +
              (dir_.path() / "acme").string() + "\"\n";
    const auto path = dir_.write("kestrohttp.toml", config);
    RunOptions options;
    options.env["KESTRO_LOG"] = "kestrohttpd=info";
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", path.string()}, options);
    auto out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
    // The TLS listener reports on its own; a client may connect to it only after that.
    const std::string tls_ready =
        R"("KestroHTTP ready","listen":"127.0.0.1:)" + std::to_string(tls_port_) + R"(","tls":true)";
    if (!child_->wait_for_output(tls_ready, 60s)) {
      throw std::runtime_error("TLS listener did not start: " + child_->out() + child_->err());
    }
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  const TempDir& dir() const { return dir_; }
  // Reads what the server has written so far, so that a long run of requests never fills the
  // pipe its access log goes to and stalls it.
  void drain_output() { child_->out(); }

 private:
  TempDir dir_;
  CertFiles cert_;
  std::optional<Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

using Reply = CurlReply;

// One request with curl: `protocol` is "--http1.1" or "--http2-prior-knowledge".
Reply fetch(const PipelineServer& server, const std::string& protocol, const std::string& path,
            std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {protocol};
  bool host_given = false;
  for (const std::string& arg : extra) host_given = host_given || arg.rfind("Host:", 0) == 0;
  if (!host_given) {
    args.push_back("-H");
    args.push_back("Host: shop.test");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  Reply reply = curl_fetch(args, "http://127.0.0.1:" + std::to_string(server.port()) + path);
  EXPECT_EQ(reply.exit_code, 0) << reply.error;
  return reply;
}


struct PipelineCase {
  std::string path;
  int status;
  std::string body;  // exact body; empty: not checked
  std::vector<std::string> extra = {};
  std::string header = {};  // a header line that must appear (lower case), e.g. "location: /docs/"
};

void expect_cases(const PipelineServer& server, const std::vector<PipelineCase>& cases) {
  for (const std::string& protocol : curl_cleartext_protocols) {
    for (const PipelineCase& c : cases) {
      SCOPED_TRACE(protocol + " " + c.path);
      const Reply reply = fetch(server, protocol, c.path, c.extra);
      EXPECT_EQ(reply.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
      }
      if (!c.header.empty()) {
        EXPECT_NE(reply.headers.find(c.header + "\r\n"), std::string::npos) << reply.headers;
      }
      EXPECT_EQ(reply.body.find("secret outside"), std::string::npos);
    }
  }
}

TEST(RequestPipeline, SitesFilesAndDirectories) {
  PipelineServer server;
  // Backup names in any letter case, and names that only look like them (each asked twice, so
  // that the second finds the file hot).
  for (const char* name :
       {"Script.PHP.ORIG", "old.PhTmL.Bak", "photo.php5.swp", "ed.PHP.SAVE", "y.php.Old", "note.p.bak", "a.ph", "x.phx.old"})
    server.dir().write(std::string("public/") + name, "text\n");
  for (int i = 0; i < 2; ++i) {
    expect_cases(server, {
                             {"/Script.PHP.ORIG", 403, "PHP backup source denied\n"},
                             {"/old.PhTmL.Bak", 403, "PHP backup source denied\n"},
                             {"/photo.php5.swp", 403, "PHP backup source denied\n"},
                             {"/ed.PHP.SAVE", 403, "PHP backup source denied\n"},
                             {"/y.php.Old", 403, "PHP backup source denied\n"},
                             {"/note.p.bak", 200, "text\n"},
                             {"/a.ph", 200, "text\n"},
                             {"/x.phx.old", 200, "text\n"},
                         });
  }
  expect_cases(server, {
                           {"/", 200, "home\n"},
                           {"/file.txt", 200, "plain text\n", {}, "content-type: text/plain"},
                           {"/file.txt", 200, "plain text\n", {"-H", "Host: SHOP.test:8080"}},
                           {"/file.txt", 200, "plain text\n", {"-H", "Host: [0:0::1]:8080"}},
                           {"/file.txt", 421, "Unknown host\n", {"-H", "Host: nobody.test"}},
                           {"/docs", 301, "", {}, "location: /docs/"},
                           {"/docs?x=1", 301, "", {}, "location: /docs/?x=1"},
                           {"//docs", 301, "", {}, "location: /docs/"},
                           {"/docs/", 403, "Directory listing disabled\n"},
                           {"/withindex/", 200, "<p>index</p>\n"},
                           {"/docs/readme.txt/more", 404, "Not found\n"},
                           {"/missing.txt", 404, "Not found\n"},
                           {"/page.phtml", 403, "Unsupported PHP extension\n"},
                           {"/script.php.bak", 403, "PHP backup source denied\n"},
                           {"/script.php", 503, "PHP backend not configured\n"},
                           {"/file.txt", 405, "Method not allowed\n", {"-X", "PUT"}},
                       });
}

TEST(RequestPipeline, HostilePathsNeverLeaveTheRoot) {
  PipelineServer server;
  const std::string forbidden = "Forbidden\n";
  std::vector<PipelineCase> cases;
  for (const char* path : {"/.git/config", "/a%5Cb", "/php.ini.bak", "/file.txt::$DATA", "/con", "/a%FFb",
                           "/%2e%2e/outside/secret.txt", "/docs/%2E%2E/%2e%2e/outside/secret.txt",
                           "/docs%2F..%2F..%2Foutside%2Fsecret.txt", "/file.txt%00.html", "/%C0%AE%C0%AE/x",
                           "/COM1.txt", "/file.txt.", "/PROGRA~1/x", "/.htaccess"})
    cases.push_back({path, 403, forbidden});
  // Symbolic links that lead out of the root are refused (a directory on the way out already fails
  // the directory chain's lookup of its access file, which answers with its own text).
  for (const char* path : {"/escape.txt", "/relative-escape.txt"}) cases.push_back({path, 403, forbidden});
  cases.push_back({"/escape-dir/secret.txt", 403, ""});
  cases.push_back({"/nolinks/link.txt", 403, "Symlink following disabled\n"});
  cases.push_back({"/nolinks/real.txt", 200, "real\n"});
  // A link with a plain name to a PHP configuration file inside the root: the file it leads to is
  // judged by its own path (asked for twice per protocol, so that the second finds it hot).
  server.dir().write("public/conf/php.ini", "memory_limit = 1G\n");
  std::filesystem::create_symlink("conf/php.ini", server.dir().path() / "public" / "settings.txt");
  for (int i = 0; i < 2; ++i) cases.push_back({"/settings.txt", 403, "Configuration document denied\n"});
  expect_cases(server, cases);
}

TEST(RequestPipeline, AcmeWebroot) {
  PipelineServer server;
  expect_cases(server, {
                           {"/.well-known/acme-challenge/tok-EN_1", 200, "challenge answer", {}, "cache-control: no-store"},
                           {"/.well-known/acme-challenge/exact", 200, std::string(4096, 'y')},
                           {"/.well-known/acme-challenge/big", 404, "Challenge not found\n"},
                           {"/.well-known/acme-challenge/none", 404, "Challenge not found\n"},
                           {"/.well-known/acme-challenge/" + std::string(257, 'a'), 403, "Invalid challenge token\n"},
                           {"/.well-known/acme-challenge/%41bc", 403, "Invalid challenge token\n"},
                           {"/.well-known/acme-challenge/abc", 405, "Method not allowed\n", {"-X", "POST"}},
                       });
  const Reply head = fetch(server, "--http1.1", "/.well-known/acme-challenge/tok-EN_1", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("content-length: 16\r\n"), std::string::npos) << head.headers;
}

TEST(RequestPipeline, ErrorDocuments) {
  PipelineServer server;
  expect_cases(server, {
                           // A local document keeps the status and sends the document's body.
                           {"/err/nothing-here", 404, "custom missing page\n"},
                           {"/nothing-here", 404, "Not found\n"},
                           // An external document for 403 is a 302 to it with an empty body.
                           {"/ext/page.phtml", 302, "", {}, "location: https://errors.example/denied"},
                       });
  // HEAD gets the local document's head without its body.
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /err/nothing-here HTTP/1.1\r\nHost: shop.test\r\n\r\n"));
  const Http1Response head = read_http1_response(client, "HEAD");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.header("content-type"), "text/html");
  EXPECT_EQ(client.read(500ms), "");
}

TEST(RequestPipeline, RedirectToTheTlsPort) {
  PipelineServer server(true);
  const std::string port = std::to_string(server.tls_port());
  expect_cases(server, {
                           {"/a?b=1", 308, "", {}, "location: https://shop.test:" + port + "/a?b=1"},
                           {"/", 308, "", {"-H", "Host: [::1]"}, "location: https://[::1]:" + port + "/"},
                           // ACME answers on the plain listener even with the redirect on.
                           {"/.well-known/acme-challenge/tok-EN_1", 200, "challenge answer"},
                       });
}

TEST(RequestPipeline, HostHeadersMustBeOneAndValid) {
  PipelineServer server;
  struct Case {
    std::string head;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /file.txt HTTP/1.1\r\nHost: shop.test\r\nHost: shop.test\r\n", 400, "Multiple Host headers\n"},
      {"GET /file.txt HTTP/1.1\r\n", 400, "Invalid Host authority\n"},
      {"GET /file.txt HTTP/1.1\r\nHost: shop.test:99999\r\n", 400, "Invalid Host authority\n"},
      // An absolute target names the host; the Host header gives way to it.
      {"GET http://shop.test/file.txt HTTP/1.1\r\nHost: other.test\r\n", 200, "plain text\n"},
      {"GET http://other.test/file.txt HTTP/1.1\r\nHost: shop.test\r\n", 421, "Unknown host\n"},
      {"GET http://SHOP.Test:8080/file.txt HTTP/1.1\r\nHost: other.test\r\nHost: other.test\r\n", 400,
       "Multiple Host headers\n"},
      {"GET http://SHOP.Test:8080/file.txt HTTP/1.1\r\nHost: other.test\r\n", 200, "plain text\n"},
      {"GET http://shop.test:99999/file.txt HTTP/1.1\r\nHost: shop.test\r\n", 400, "Invalid Host authority\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head + "Connection: close\r\n\r\n"));
    const Http1Response response = read_http1_response(client, "GET");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

// A file served often is answered from what earlier requests proved about it, so every change
// that matters must still be seen at once: a file replaced or rewritten, a symbolic link swapped
// in for a file or a directory, an access file added, the root itself moved away. Small files
// whole in the shared cache are answered from it after a lookup of their facts alone: ".bin"
// ones (checked to be HITs), and ".txt" ones, compressible, since curl here takes no coding.
void expect_hot_files_notice_every_change(const std::string& extension) {
  PipelineServer server;
  const TempDir& dir = server.dir();
  const auto root = dir.path() / "public";
  const std::string page = "hot/page" + extension;
  const std::string other = "hot/other" + extension;
  const std::string nolinks = "nolinks/hot" + extension;
  const std::string plain = "file" + extension;
  dir.write("public/" + page, "first\n");
  dir.write("public/" + other, "other\n");
  dir.write("public/" + nolinks, "hot\n");
  dir.write("public/" + plain, "plain text\n");
  dir.write("outside/" + page, "secret outside\n");
  dir.write("outside/page" + extension, "secret outside\n");
  const bool from_cache = extension == ".bin";
  // Many times over both protocols, so the answers come from what is already proven.
  auto expect_hot = [&](const std::string& relative, int status, const std::string& body) {
    server.drain_output();
    for (int i = 0; i < 4; ++i) {
      for (const std::string& protocol : curl_cleartext_protocols) {
        SCOPED_TRACE(protocol + " /" + relative + " #" + std::to_string(i));
        const Reply reply = fetch(server, protocol, "/" + relative);
        EXPECT_EQ(reply.status, status);
        if (!body.empty()) {
          EXPECT_EQ(reply.body, body);
        }
        EXPECT_EQ(reply.body.find("secret outside"), std::string::npos);
        if (from_cache && status == 200 && i > 0) {
          EXPECT_NE(reply.headers.find("x-zorv-cache: hit\r\n"), std::string::npos) << reply.headers;
        }
      }
    }
  };
  expect_hot(page, 200, "first\n");
  expect_hot(other, 200, "other\n");
  expect_hot(nolinks, 200, "hot\n");

  // Replaced by a rename, as editors and deploy tools do; rewritten in place at the same length.
  dir.write("public/" + page + ".new", "second\n");
  std::filesystem::rename(root / (page + ".new"), root / page);
  expect_hot(page, 200, "second\n");
  dir.write("public/" + page, "SECOND\n");
  expect_hot(page, 200, "SECOND\n");

  // Symbolic links swapped in for a file: out of the root, and inside it where links are off.
  std::filesystem::remove(root / other);
  std::filesystem::create_symlink(dir.path() / "outside" / ("page" + extension), root / other);
  expect_hot(other, 403, "Forbidden\n");
  std::filesystem::remove(root / nolinks);
  std::filesystem::create_symlink(root / "nolinks" / "real.txt", root / nolinks);
  expect_hot(nolinks, 403, "Symlink following disabled\n");

  // An access file added above a hot file governs it from the next request on.
  dir.write("public/hot/.htaccess", "RewriteEngine On\nRewriteRule ^page\\" + extension + "$ - [G]\n");
  expect_hot(page, 410, "Gone\n");
  std::filesystem::remove(root / "hot" / ".htaccess");
  expect_hot(page, 200, "SECOND\n");

  // The directory swapped for a link out of the root.
  std::filesystem::rename(root / "hot", root / "hot-old");
  std::filesystem::create_symlink(dir.path() / "outside" / "hot", root / "hot");
  expect_hot(page, 403, "");

  // The root moved away and another put in its place: what the server opened no longer lies
  // below the configured root, which every proof older than a second has to show again.
  expect_hot(plain, 200, "plain text\n");
  std::filesystem::rename(root, dir.path() / "moved");
  dir.write("public/" + plain, "new root\n");
  std::this_thread::sleep_for(1100ms);
  expect_hot(plain, 403, "");
}

TEST(RequestPipeline, HotFilesNoticeEveryChange) { expect_hot_files_notice_every_change(".txt"); }

TEST(RequestPipeline, HotCachedFilesNoticeEveryChange) { expect_hot_files_notice_every_change(".bin"); }

// A change on disk, and what the requests for `path` that follow it must get.
struct ChangeStep {
  std::string what;
  std::function<void()> change;
  std::string path;
  int status;
  std::string body;
  std::vector<std::string> extra = {};  // request options (curl)
};

// What hot requests find missing (access files, index files, compressed siblings, the file
// itself) is answered from memory after the first lookups; every change on disk must still be
// seen by the first request after it, in the file's own directory or any above it.
TEST(RequestPipeline, MissingFilesNoticeEveryChange) {
  PipelineServer server;
  const TempDir& dir = server.dir();
  const auto root = dir.path() / "public";
  dir.write("public/deep/a/b/page.txt", "deep page\n");
  dir.write("public/idx/other.txt", "other\n");
  dir.write("public/css/app.css", "body { color: red }\n");
  dir.mkdir("public/swap/empty");
  const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
  const std::vector<std::string> br_or_gzip = {"-H", "Accept-Encoding: br, gzip"};
  // Several times over both protocols, so the later answers come from what is remembered. A body
  // "gzip:TEXT" is the on-the-fly gzip of TEXT, from the shared cache after the first answer.
  auto expect_hot = [&](const std::string& path, int status, const std::string& body,
                        const std::vector<std::string>& extra = {}) {
    server.drain_output();
    for (int i = 0; i < 3; ++i) {
      for (const std::string& protocol : curl_cleartext_protocols) {
        SCOPED_TRACE(protocol + " " + path + " #" + std::to_string(i));
        const Reply reply = fetch(server, protocol, path, extra);
        EXPECT_EQ(reply.status, status);
        if (body.starts_with("gzip:")) {
          EXPECT_EQ(reply.body.substr(0, 2), "\x1f\x8b");
          EXPECT_EQ(gunzip(reply.body), body.substr(5));
          EXPECT_NE(reply.headers.find("content-encoding: gzip\r\n"), std::string::npos) << reply.headers;
          if (i > 0) {
            EXPECT_NE(reply.headers.find("x-zorv-cache: hit\r\n"), std::string::npos) << reply.headers;
          }
        } else {
          EXPECT_EQ(reply.body, body);
        }
      }
    }
  };
  const std::string css = "gzip:body { color: red }\n";
  const std::string deep = "/deep/a/b/page.txt";
  expect_hot(deep, 200, "deep page\n");
  expect_hot("/new/file.txt", 404, "Not found\n");
  expect_hot("/idx/", 403, "Directory listing disabled\n");
  expect_hot("/css/app.css", 200, css, gzip);
  expect_hot("/css/app.css", 200, css, br_or_gzip);
  expect_hot("/swap/empty/page.txt", 404, "Not found\n");

  const std::vector<ChangeStep> steps = {
      {"an access file in the file's own directory",
       [&] { dir.write("public/deep/a/b/.htaccess", "Require all denied\n"); }, deep, 403, "Forbidden\n"},
      {"removed", [&] { std::filesystem::remove(root / "deep/a/b/.htaccess"); }, deep, 200, "deep page\n"},
      {"an access file two levels up, put there by a rename",
       [&] {
         dir.write("public/deep/.htaccess.new", "RewriteEngine On\nRewriteRule ^a/b/page\\.txt$ - [G]\n");
         std::filesystem::rename(root / "deep/.htaccess.new", root / "deep/.htaccess");
       },
       deep, 410, "Gone\n"},
      {"replaced by a rename",
       [&] {
         dir.write("public/deep/.htaccess.new", "Require all denied\n");
         std::filesystem::rename(root / "deep/.htaccess.new", root / "deep/.htaccess");
       },
       deep, 403, "Forbidden\n"},
      {"removed", [&] { std::filesystem::remove(root / "deep/.htaccess"); }, deep, 200, "deep page\n"},
      {"an access file in the root", [&] { dir.write("public/.htaccess", "Require all denied\n"); }, deep, 403,
       "Forbidden\n"},
      {"removed", [&] { std::filesystem::remove(root / ".htaccess"); }, deep, 200, "deep page\n"},
      {"a missing directory and file made", [&] { dir.write("public/new/file.txt", "new\n"); }, "/new/file.txt", 200,
       "new\n"},
      {"removed", [&] { std::filesystem::remove_all(root / "new"); }, "/new/file.txt", 404, "Not found\n"},
      {"an index file appearing", [&] { dir.write("public/idx/index.html", "index\n"); }, "/idx/", 200, "index\n"},
      {"disappearing", [&] { std::filesystem::remove(root / "idx/index.html"); }, "/idx/", 403,
       "Directory listing disabled\n"},
      {"a compressed sibling appearing", [&] { dir.write("public/css/app.css.gz", "sibling bytes"); }, "/css/app.css",
       200, "sibling bytes", gzip},
      {"disappearing", [&] { std::filesystem::remove(root / "css/app.css.gz"); }, "/css/app.css", 200, css, gzip},
      {"one for brotli appearing, for a client that takes both",
       [&] { dir.write("public/css/app.css.br", "brotli bytes"); }, "/css/app.css", 200, "brotli bytes", br_or_gzip},
      {"disappearing", [&] { std::filesystem::remove(root / "css/app.css.br"); }, "/css/app.css", 200, css,
       br_or_gzip},
      {"the compressible file replaced by a rename",
       [&] {
         dir.write("public/css/app.css.new", "body { color: blue }\n");
         std::filesystem::rename(root / "css/app.css.new", root / "css/app.css");
       },
       "/css/app.css", 200, "gzip:body { color: blue }\n", gzip},
      {"rewritten in place at the same length", [&] { dir.write("public/css/app.css", "body { color: gray }\n"); },
       "/css/app.css", 200, "gzip:body { color: gray }\n", br_or_gzip},
      {"its directory renamed away", [&] { std::filesystem::rename(root / "css", root / "css-old"); }, "/css/app.css",
       404, "Not found\n", gzip},
      {"and another put in its place with a sibling",
       [&] {
         dir.write("public/css/app.css", "body { color: red }\n");
         dir.write("public/css/app.css.gz", "new sibling");
       },
       "/css/app.css", 200, "new sibling", gzip},
      {"a directory renamed over another",
       [&] {
         dir.write("public/swap/full/page.txt", "full\n");
         std::filesystem::rename(root / "swap/full", root / "swap/empty");
       },
       "/swap/empty/page.txt", 200, "full\n"},
      {"the directory above renamed away", [&] { std::filesystem::rename(root / "deep", root / "deep-old"); }, deep,
       404, "Not found\n"},
      {"and another put in its place with an access file",
       [&] {
         dir.write("public/deep/a/b/page.txt", "deep page\n");
         dir.write("public/deep/a/.htaccess", "Require all denied\n");
       },
       deep, 403, "Forbidden\n"},
  };
  for (const ChangeStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_hot(step.path, step.status, step.body, step.extra);
  }
}

// An HTTP/1.1 connection over TLS kept open from one request to the next (the server's
// certificate is the test's own and is not checked).
class TlsKeepAlive {
 public:
  explicit TlsKeepAlive(int port) : raw_(port) {
    const timeval limit{30, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = context_ ? SSL_new(context_) : nullptr;
    ready_ = ssl_ && raw_.connected() && SSL_set_fd(ssl_, raw_.fd()) == 1 &&
             SSL_set_tlsext_host_name(ssl_, "shop.test") == 1 && SSL_connect(ssl_) == 1;
  }
  ~TlsKeepAlive() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsKeepAlive(const TlsKeepAlive&) = delete;
  TlsKeepAlive& operator=(const TlsKeepAlive&) = delete;
  bool ready() const { return ready_; }

  // GET `path`: the status and the body its content-length delimits; status 0 when the
  // connection failed first.
  std::pair<int, std::string> get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: shop.test\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return {0, ""};
    std::string in;
    char buffer[4096];
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("\r\ncontent-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
        if (in.size() >= end + 4 + length) {
          const int status = std::stoi(in.substr(9, 3));
          return {status, in.substr(end + 4, length)};
        }
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return {0, in};
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  RawClient raw_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
};

// A plain HTTP/1.1 connection kept open from one request to the next.
class PlainKeepAlive {
 public:
  explicit PlainKeepAlive(int port) : raw_(port) {}
  bool ready() const { return raw_.connected(); }

  // GET `path`: the status and the body; status 0 when the connection failed first.
  std::pair<int, std::string> get(const std::string& path) {
    if (!raw_.send("GET " + path + " HTTP/1.1\r\nHost: shop.test\r\n\r\n")) return {0, ""};
    const Http1Response response = read_http1_response(raw_, "GET");
    if (!response.complete || response.closed) return {0, response.body};
    return {response.status, response.body};
  }

 private:
  RawClient raw_;
};

using ConnectionGet = std::function<std::pair<int, std::string>(int, const std::string&)>;

// Makes each step's change, then asks for its path three times on every connection: every answer
// must be the step's.
void run_change_steps(PipelineServer& server, int connections, const std::vector<ChangeStep>& steps,
                      const ConnectionGet& get) {
  for (const ChangeStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    server.drain_output();
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < connections; ++c) {
        const auto [status, body] = get(c, step.path);
        EXPECT_EQ(status, step.status) << "request " << i << " on connection " << c;
        EXPECT_EQ(body, step.body) << "request " << i << " on connection " << c;
      }
    }
  }
}

// Every change below is made between two requests on the same kept-open connections; each
// request after it must see it. `get(i, path)` asks on connection i (of `connections`).
void expect_changes_seen_between_requests(PipelineServer& server, int connections,
                                          const ConnectionGet& get) {
  const TempDir& dir = server.dir();
  const auto root = dir.path() / "public";
  dir.write("public/kept/page.txt", "kept page\n");
  const std::vector<ChangeStep> steps = {
      {"as it is", [] {}, "/kept/page.txt", 200, "kept page\n"},
      {"an access file in the file's directory", [&] { dir.write("public/kept/.htaccess", "Require all denied\n"); },
       "/kept/page.txt", 403, "Forbidden\n"},
      {"removed", [&] { std::filesystem::remove(root / "kept/.htaccess"); }, "/kept/page.txt", 200, "kept page\n"},
      {"one in the root", [&] { dir.write("public/.htaccess", "Require all denied\n"); }, "/kept/page.txt", 403,
       "Forbidden\n"},
      {"removed", [&] { std::filesystem::remove(root / ".htaccess"); }, "/kept/page.txt", 200, "kept page\n"},
      {"a missing file made", [&] { dir.write("public/kept/new.txt", "new\n"); }, "/kept/new.txt", 200, "new\n"},
      {"removed", [&] { std::filesystem::remove(root / "kept/new.txt"); }, "/kept/new.txt", 404, "Not found\n"},
      {"made again", [&] { dir.write("public/kept/new.txt", "again\n"); }, "/kept/new.txt", 200, "again\n"},
      {"a missing directory made with the file", [&] { dir.write("public/kept/sub/new.txt", "sub\n"); },
       "/kept/sub/new.txt", 200, "sub\n"},
  };
  // The paths are asked for on every connection first, so that each step's answer before the
  // change comes from what is remembered.
  for (int c = 0; c < connections; ++c) {
    for (const char* path : {"/kept/new.txt", "/kept/sub/new.txt"}) EXPECT_EQ(get(c, path).first, 404) << path;
  }
  run_change_steps(server, connections, steps, get);
}

// Over TLS, requests whose bytes arrived together share one read of the change notices; a change
// made between two requests on one connection is still seen by the second.
TEST(RequestPipeline, MissingFilesNoticeChangesBetweenRequestsOnOneTlsConnection) {
  PipelineServer server;
  TlsKeepAlive client(server.tls_port());
  ASSERT_TRUE(client.ready());
  expect_changes_seen_between_requests(server, 1, [&](int, const std::string& path) { return client.get(path); });
}

// The same over several TLS connections, whose requests that arrived before their loop last asked
// for readiness share the notices read since as plain ones do.
TEST(RequestPipeline, MissingFilesNoticeChangesBetweenRequestsOnTlsConnections) {
  PipelineServer server;
  std::vector<std::unique_ptr<TlsKeepAlive>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<TlsKeepAlive>(server.tls_port()));
    ASSERT_TRUE(clients.back()->ready());
  }
  expect_changes_seen_between_requests(server, 3, [&](int c, const std::string& path) { return clients[c]->get(path); });
}

// On plain connections, a request that arrived before its loop last asked for readiness shares
// the notices read since; a change made between two requests on the same connections (several,
// so that one loop turn may hold requests of more than one) is still seen by the next ones.
TEST(RequestPipeline, MissingFilesNoticeChangesBetweenRequestsOnPlainConnections) {
  PipelineServer server;
  std::vector<std::unique_ptr<PlainKeepAlive>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<PlainKeepAlive>(server.port()));
    ASSERT_TRUE(clients.back()->ready());
  }
  expect_changes_seen_between_requests(server, 3, [&](int c, const std::string& path) { return clients[c]->get(path); });
}

// Puts a new file with `content` in the place of `relative` (a rename over it) with the old file's
// modification time: the same validators if the length is the same, but another file.
void replace_keeping_time(const TempDir& dir, const std::string& relative, std::string_view content) {
  const auto target = dir.path() / relative;
  const auto time = std::filesystem::last_write_time(target);
  const auto fresh = dir.write(relative + ".new", content);
  std::filesystem::last_write_time(fresh, time);
  std::filesystem::rename(fresh, target);
}

// A static file answered from the shared cache on kept-open connections: a change made between
// two requests is seen by the second. `get(i, path)` asks on connection i (of `connections`).
void expect_cached_changes_seen_between_requests(PipelineServer& server, int connections, const ConnectionGet& get) {
  const TempDir& dir = server.dir();
  const auto file = dir.path() / "public" / "kept" / "cached.txt";
  dir.write("public/kept/cached.txt", "first\n");
  const std::vector<ChangeStep> steps = {
      {"as it is", [] {}, "/kept/cached.txt", 200, "first\n"},
      {"rewritten", [&] { dir.write("public/kept/cached.txt", "the second\n"); }, "/kept/cached.txt", 200,
       "the second\n"},
      {"removed", [&] { std::filesystem::remove(file); }, "/kept/cached.txt", 404, "Not found\n"},
      {"made again", [&] { dir.write("public/kept/cached.txt", "the third one\n"); }, "/kept/cached.txt", 200,
       "the third one\n"},
      {"rewritten at the same length", [&] { dir.write("public/kept/cached.txt", "a fourth text\n"); },
       "/kept/cached.txt", 200, "a fourth text\n"},
      {"replaced by a file of the same length and modification time",
       [&] { replace_keeping_time(dir, "public/kept/cached.txt", "the fifth one\n"); }, "/kept/cached.txt", 200,
       "the fifth one\n"},
  };
  run_change_steps(server, connections, steps, get);

  // A file large enough to go out as a file region (over plain HTTP/1.1, from the file the record
  // was read from, kept open with it).
  const auto big_file = dir.path() / "public" / "kept" / "big.bin";
  auto big = [](char c) { return std::string(100003, c); };
  dir.write("public/kept/big.bin", big('a'));
  const std::vector<ChangeStep> big_steps = {
      {"a large file as it is", [] {}, "/kept/big.bin", 200, big('a')},
      {"rewritten at the same length", [&] { dir.write("public/kept/big.bin", big('b')); }, "/kept/big.bin", 200,
       big('b')},
      {"replaced by a file of the same length and modification time",
       [&] { replace_keeping_time(dir, "public/kept/big.bin", big('c')); }, "/kept/big.bin", 200, big('c')},
      {"removed", [&] { std::filesystem::remove(big_file); }, "/kept/big.bin", 404, "Not found\n"},
      {"made again", [&] { dir.write("public/kept/big.bin", big('d')); }, "/kept/big.bin", 200, big('d')},
  };
  run_change_steps(server, connections, big_steps, get);
}

// Over one TLS connection: requests of one read may share a lookup of the file; requests of
// different reads never do.
TEST(RequestPipeline, CachedFilesNoticeChangesBetweenRequestsOnOneTlsConnection) {
  PipelineServer server;
  TlsKeepAlive client(server.tls_port());
  ASSERT_TRUE(client.ready());
  expect_cached_changes_seen_between_requests(server, 1,
                                              [&](int, const std::string& path) { return client.get(path); });
}

// On plain connections (several, so that one loop turn may hold requests of more than one):
// requests that arrived before their loop last asked for readiness may share a lookup made since;
// a request that arrived after a change never takes a lookup made before it.
TEST(RequestPipeline, CachedFilesNoticeChangesBetweenRequestsOnPlainConnections) {
  PipelineServer server;
  std::vector<std::unique_ptr<PlainKeepAlive>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<PlainKeepAlive>(server.port()));
    ASSERT_TRUE(clients.back()->ready());
  }
  expect_cached_changes_seen_between_requests(
      server, 3, [&](int c, const std::string& path) { return clients[c]->get(path); });
}

// Writes the configuration of a server on 127.0.0.1:`port` serving shop.test from dir/public, with
// `top` (settings and tables) before the site and `site` (its own settings) in it; returns its path.
std::string shop_config(const TempDir& dir, int port, const std::string& top, const std::string& site = "") {
  return dir
      .write("kestrohttp.toml", "listen = \"127.0.0.1:" + std::to_string(port) + "\"\n" + top +
                                    "\n[[sites]]\nhosts = [\"shop.test\"]\nroot = \"" +
                                    (dir.path() / "public").string() + "\"\n" + site)
      .string();
}

// A text file below `root` whose canonical path is 4,094 bytes long, with a precompressed ".gz"
// sibling whose path (4,097 bytes) is longer than the kernel reports for an open file, so that
// nothing can show where the open sibling lies. The sibling is made and removed through its
// directory's descriptor: its path is too long for a call by path.
class SiblingPastThePathBound {
 public:
  explicit SiblingPastThePathBound(const std::filesystem::path& root) {
    const std::filesystem::path canonical = std::filesystem::canonical(root);
    constexpr std::size_t length = 4094;
    constexpr std::size_t piece = 150;
    const std::size_t room = length - canonical.string().size() - 1;
    for (std::size_t level = 0; level < (room - 60) / (piece + 1); ++level)
      relative_ += std::string(piece, static_cast<char>('a' + level % 26)) + "/";
    relative_ += std::string(room - relative_.size() - 4, 'f') + ".txt";
    const std::filesystem::path file = canonical / relative_;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "plain\n";
    directory_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sibling_ = file.filename().string() + ".gz";
    const int fd = ::openat(directory_, sibling_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "\x1f\x8b", 2) != 2) throw std::runtime_error("cannot write the .gz sibling");
    ::close(fd);
  }
  ~SiblingPastThePathBound() {
    ::unlinkat(directory_, sibling_.c_str(), 0);
    ::close(directory_);
  }
  SiblingPastThePathBound(const SiblingPastThePathBound&) = delete;
  SiblingPastThePathBound& operator=(const SiblingPastThePathBound&) = delete;

  const std::string& relative() const { return relative_; }

 private:
  std::string relative_;
  std::string sibling_;
  int directory_ = -1;
};

// Answers that only some requests reach, each through the binary over a raw HTTP/1.1 connection:
// the PHP body's time limit, a broken chunked body and a full payload budget (all before any PHP
// back end is asked: none listens), the request limits, path information, a missing ACME webroot
// and a precompressed sibling that cannot be shown to lie below the root.
TEST(RequestPipeline, AnswersOfLimitsAndRefusalsThroughTheBinary) {
  TempDir dir;
  dir.write("public/script.php", "<?php echo 1;");
  const SiblingPastThePathBound deep(dir.path() / "public");
  const int port = free_tcp_port();
  Child server({kestro_binary(), "--config",
                shop_config(dir, port, "max_buffered_php_bytes = 1000\n\n[protection]\nbody_seconds = 1\n",
                            "php_fpm_socket = \"tcp:127.0.0.1:9\"\n")});
  ASSERT_TRUE(server.wait_for_output(R"("KestroHTTP ready")", 60s)) << server.out() << server.err();

  std::string many_fields;
  for (int i = 0; i < 129; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  struct Answer {
    std::string name;
    std::string request;
    int status;
    std::string body;
    std::string header = {};  // name and value that must be present
  };
  const std::string host = "Host: shop.test\r\n";
  const std::vector<Answer> answers = {
      {"a body slower than body_seconds", "POST /script.php HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nabc", 408,
       "Body timeout\n"},
      {"a chunked body that breaks its framing",
       "POST /script.php HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nabc", 400,
       "Malformed request body\n"},
      {"a body the payload budget cannot hold",
       "POST /script.php HTTP/1.1\r\n" + host + "Content-Length: 600\r\n\r\n" + std::string(600, 'p'), 503,
       "PHP payload buffers busy\n", "retry-after: 1"},
      {"more than 128 header fields", "GET /script.php HTTP/1.1\r\n" + host + many_fields + "\r\n", 431,
       "Request too large\n"},
      {"a target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431,
       "Request too large\n"},
      {"path information behind a script", "GET /script.php/extra HTTP/1.1\r\n" + host + "\r\n", 404,
       "Path information disabled\n"},
      {"an ACME challenge without a webroot",
       "GET /.well-known/acme-challenge/token-1 HTTP/1.1\r\n" + host + "\r\n", 404, "ACME webroot not configured\n"},
      {"the file itself, its path within the bound", "GET /" + deep.relative() + " HTTP/1.1\r\n" + host + "\r\n", 200,
       "plain\n"},
      {"its gzip sibling, whose path is past the bound",
       "GET /" + deep.relative() + " HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n", 403,
       "Representation target denied\n"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(a.request));
    // A broken chunk only shows once more bytes come: a line that is no chunk size.
    if (a.status == 400) {
      ASSERT_TRUE(client.send("\r\nzz\r\n"));
    }
    const Http1Response response = read_http1_response(client, "POST", 30s);
    EXPECT_EQ(response.status, a.status);
    EXPECT_EQ(response.body, a.body);
    if (!a.header.empty()) {
      const std::size_t colon = a.header.find(": ");
      EXPECT_EQ(response.header(a.header.substr(0, colon)), a.header.substr(colon + 2));
    }
  }
}

// On-the-fly gzip runs at most four compressions at once and never waits for one: a request that
// finds none free gets 503 "Compression busy" when it refuses identity, and the file as it is when
// it does not. Bursts of requests for a large file (never cached: no-store) on connections opened
// beforehand, until both answers were seen; every other answer is the file gzipped.
TEST(RequestPipeline, OnTheFlyGzipBeyondItsPermitsThroughTheBinary) {
  TempDir dir;
  std::string content(2097152, '\0');
  std::mt19937 random(51);
  for (char& c : content) c = static_cast<char>(random());
  dir.write("public/big.txt", content);
  const int port = free_tcp_port();
  Child server({kestro_binary(), "--config", shop_config(dir, port, "[cache]\nmax_file_bytes = 2097152\n")});
  ASSERT_TRUE(server.wait_for_output(R"("KestroHTTP ready")", 60s)) << server.out() << server.err();

  const std::string request = "GET /big.txt HTTP/1.1\r\nHost: shop.test\r\nCache-Control: no-store\r\n";
  const std::string refusing = request + "Accept-Encoding: gzip, identity;q=0\r\n\r\n";
  const std::string accepting = request + "Accept-Encoding: gzip\r\n\r\n";
  bool busy = false, identity = false, unpacked = false;
  for (int burst = 0; burst < 20 && !(busy && identity); ++burst) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->connected());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->send(i % 2 ? accepting : refusing));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE("burst " + std::to_string(burst) + ", request " + std::to_string(i));
      const Http1Response response = read_http1_response(*clients[i], "GET", 60s);
      ASSERT_TRUE(response.complete) << response.status;
      const bool identity_acceptable = i % 2 == 1;
      if (response.status == 200 && response.header("content-encoding") == "gzip") {
        EXPECT_EQ(response.header("vary"), "Accept-Encoding");
        // One body is unpacked whole: the others are made from the same file.
        if (!unpacked) {
          EXPECT_TRUE(gunzip(response.body) == content);
          unpacked = true;
        }
      } else if (response.status == 503 && !identity_acceptable) {
        EXPECT_EQ(response.body, "Compression busy\n");
        busy = true;
      } else if (response.status == 200 && identity_acceptable) {
        EXPECT_EQ(response.header("content-encoding"), "");
        EXPECT_TRUE(response.body == content);
        identity = true;
      } else {
        ADD_FAILURE() << "unexpected answer " << response.status << ": " << response.body.substr(0, 100);
      }
    }
  }
  EXPECT_TRUE(busy) << "no request found every compression permit taken";
  EXPECT_TRUE(identity) << "no request that accepts identity found every compression permit taken";
}

}  // namespace
}  // namespace kestro::testing
