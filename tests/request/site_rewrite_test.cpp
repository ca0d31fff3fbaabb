// The rewrite engine on a real site tree: access files read through the site's chain walk, file
// tests through the lookup memo and confined to the site root.
#include <gtest/gtest.h>

#include <filesystem>

#include "request/pipeline.hpp"
#include "request/request.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct RewriteSite {
  explicit RewriteSite(const fs::path& root) {
    entry.root_path = fs::canonical(root).string();
    entry.root_dir = std::move(*open_directory(entry.root_path));
    entry.root_text = std::make_shared<const std::string>(entry.root_path);
    entry.access_file_cache = new_bounded_cache(access_file_cache_max_bytes, access_file_cache_max_entries);
    entry.ini_cache = new_bounded_cache(ini_cache_max_bytes, ini_cache_max_entries);
  }

  Result<RewriteOutcome> run(std::string_view path, std::string_view query = "") {
    LookupMemo memo;
    SiteRewriteHost host(entry, memo);
    RewriteInput input;
    input.path = path;
    input.query = query;
    input.host = "example.test";
    input.method = "GET";
    return apply_rewrite_rules(host.rewrite_site(), std::move(input), host);
  }

  SiteEntry entry;
};

TEST(SiteRewrite, FrontControllerOnARealTree) {
  TempDir tmp;
  tmp.write("site/.htaccess",
            "RewriteEngine On\n"
            "RewriteRule ^ - [E=FILE:%{REQUEST_FILENAME}]\n"
            "RewriteCond %{REQUEST_FILENAME} !-f\n"
            "RewriteCond %{REQUEST_FILENAME} !-d\n"
            "RewriteRule ^ index.php [L]\n");
  tmp.write("site/index.php", "<?php");
  tmp.write("site/style.css", "body{}");
  tmp.write("site/empty.txt", "");
  tmp.mkdir("site/assets");
  tmp.write("outside.txt", "secret");
  fs::create_symlink(tmp.path() / "outside.txt", tmp.path() / "site/escape.txt");
  fs::create_symlink("style.css", tmp.path() / "site/inside.css");
  RewriteSite site(tmp.path() / "site");

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/style.css", "/style.css"},
      {"/empty.txt", "/empty.txt"},
      {"/assets", "/assets"},
      {"/inside.css", "/inside.css"},
      {"/missing/deeper", "/index.php"},
      // A link out of the root is no file of the site.
      {"/escape.txt", "/index.php"},
  };
  for (const auto& c : cases) {
    auto out = site.run(c.path, "q=1");
    ASSERT_TRUE(out) << c.path << ": " << out.error().message();
    EXPECT_EQ(out->path, c.expected) << c.path;
    EXPECT_EQ(out->query, "q=1");
  }
  auto out = site.run("/style.css");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->environment.at("FILE"), site.entry.root_path + "/style.css");
}

TEST(SiteRewrite, RewrittenTargetsMeetTheirOwnAccessFiles) {
  TempDir tmp;
  tmp.write("site/.htaccess",
            "RewriteEngine On\n"
            "RewriteRule ^old/(.*)$ /private/$1 [L]\n"
            "RewriteRule ^go/(.*)$ /public/$1 [END]\n"
            "RewriteRule ^up$ /../x [L]\n");
  tmp.write("site/private/.htaccess", "Require all denied\n");
  tmp.write("site/public/.htaccess", "Header set X-Public 1\nRewriteEngine On\nRewriteRule ^ - [F]\n");
  tmp.write("site/public/a.html", "a");
  RewriteSite site(tmp.path() / "site");

  auto out = site.run("/old/a.html");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/private/a.html");
  EXPECT_TRUE(out->forbidden);
  ASSERT_EQ(out->chain.size(), 2u);
  EXPECT_EQ(out->chain[1].dir, "private/");

  // END: no further pass, so public/'s [F] rule never runs, but the chain is that of the target.
  out = site.run("/go/a.html");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/public/a.html");
  EXPECT_FALSE(out->forbidden);
  ASSERT_EQ(out->chain.size(), 2u);
  EXPECT_EQ(out->chain[1].dir, "public/");
  // Requested directly, the rule runs.
  out = site.run("/public/a.html");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->forbidden);

  out = site.run("/up");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unsafe path");
}

// The pipeline's seam hands the engine the request as the variables read it, and hands the
// site handler the outcome: environment, redirect, Vary names.
TEST(SiteRewrite, RequestFactsReachTheVariables) {
  TempDir tmp;
  tmp.write("site/.htaccess",
            "RewriteEngine On\n"
            "RewriteCond %{HTTP:X-B} .\n"
            "RewriteCond %{HTTP:X-A} (.*)\n"
            "RewriteRule ^facts$ - [E=A:%1,E=LINE:%{THE_REQUEST},E=ADDR:%{REMOTE_ADDR}:%{REMOTE_PORT},"
            "E=PORT:%{SERVER_PORT},E=TLS:%{HTTPS}]\n"
            "RewriteCond %{HTTP_USER_AGENT} bot [OR]\n"
            "RewriteCond %{HTTP:X-A} ^one\n"
            "RewriteRule ^facts$ /moved?z=1 [R=307,QSA]\n");
  RewriteSite site(tmp.path() / "site");

  HttpRequest request;
  request.method = HttpMethod::get;
  request.method_text = "GET";
  request.path = "/facts";
  request.query = "q=1";
  request.version = 11;
  request.fields.insert("X-A", "one");
  request.fields.insert("x-a", "two");
  request.fields.insert("X-B", "b");
  request.connection.client_ip = *parse_ip("192.0.2.7");
  request.connection.peer_addr = SocketAddress{request.connection.client_ip, 40000};
  request.connection.local_addr = SocketAddress{*parse_ip("127.0.0.1"), 8080};
  LookupMemo memo;
  Result<RewriteResult> out =
      rewrite_request(site.entry, request, "/facts", "q=1", "shop.test", std::nullopt, nullptr, memo);
  ASSERT_TRUE(out) << out.error().message();
  const std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
      {"A", "one, two"},
      {"ADDR", "192.0.2.7:40000"},
      {"LINE", "GET /facts?q=1 HTTP/1.1"},
      {"PORT", "8080"},
      {"TLS", "off"},
  };
  EXPECT_EQ(out->environment, environment);
  ASSERT_TRUE(out->redirect_status);
  EXPECT_EQ(*out->redirect_status, 307);
  EXPECT_EQ(out->redirect_location, "/moved?z=1&q=1");
  // Every header the matched rules' conditions name, held or not, once and in order.
  EXPECT_EQ(out->vary, (std::vector<std::string>{"user-agent", "x-a", "x-b"}));
  EXPECT_EQ(*out->directory_index, (std::vector<std::string>{"index.php", "index.html"}));

  // Without a redirect or a rule, the path stays and no status is set.
  out = rewrite_request(site.entry, request, "/other", "", "shop.test", std::nullopt, nullptr, memo);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path, "/other");
  EXPECT_FALSE(out->redirect_status);
  EXPECT_TRUE(out->vary.empty());
}

}  // namespace
}  // namespace kestro
