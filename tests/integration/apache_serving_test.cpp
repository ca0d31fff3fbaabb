// Small vhost files that Debian's apache2 accepts, imported by the built binary and served by
// both servers on loopback from the same tree: status, Location and media type are compared
// request by request. Where this server deliberately answers otherwise, the case says why.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/apache_peer.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

struct Request {
  std::string host;
  std::string target;
  int status;
  std::string location = {};  // as this server sends it; empty: none
  // Compared for answers with a body of the site; refusals are short plain texts here and HTML
  // pages in apache2. Empty: not checked.
  std::string media_type = {};
  // Set where apache2 deliberately answers otherwise: its status and the reason.
  int apache_status = 0;
  std::string differs = {};
};

struct VhostFile {
  std::string name;
  std::string text;  // "@DIR@" is the tree, "@P@" the port
  std::vector<Request> requests;
};

const std::vector<VhostFile>& vhost_files() {
  static const std::vector<VhostFile> files = {
      {"two name-based hosts on one listener",
       R"(Listen 127.0.0.1:@P@
<VirtualHost 127.0.0.1:@P@>
    ServerName shop.test
    DocumentRoot @DIR@/www
</VirtualHost>
<VirtualHost 127.0.0.1:@P@>
    ServerName blog.test
    ServerAlias *.blog.test
    DocumentRoot @DIR@/blog
    DirectoryIndex start.html
</VirtualHost>
)",
       {
           {"shop.test", "/", 200, "", "text/html"},
           {"shop.test", "/file.txt", 200, "", "text/plain"},
           {"shop.test", "/style.css", 200, "", "text/css"},
           {"shop.test", "/missing.html", 404, ""},
           {"shop.test", "/sub", 301, "/sub/"},
           {"shop.test", "/sub/?a=1", 200, "", "text/html"},
           {"blog.test", "/", 200, "", "text/html"},
           {"www.blog.test", "/post.html", 200, "", "text/html"},
           // An unknown name gets the first VirtualHost of the address, as in apache2 (421 is for
           // configurations without VirtualHost bindings).
           {"unknown.test", "/file.txt", 200, "", "text/plain"},
       }},
      {"directory policy with rules, denials and an index list",
       R"(Listen 127.0.0.1:@P@
<VirtualHost 127.0.0.1:@P@>
    ServerName shop.test
    DocumentRoot @DIR@/www
    <Directory @DIR@/www>
        Options -Indexes
        DirectoryIndex index.html
        Require all granted
        RewriteEngine On
        RewriteRule ^old$ /file.txt [R=301,L]
        RewriteCond %{REQUEST_FILENAME} !-f
        RewriteCond %{REQUEST_FILENAME} !-d
        RewriteRule ^app/ index.html [L]
        RewriteRule ^sub/page\.html$ - [F]
        <FilesMatch "\.(bak|sql)$">
            Require all denied
        </FilesMatch>
    </Directory>
    <Directory @DIR@/www/sub>
        RewriteEngine On
        RewriteRule ^x$ /file.txt [R=302,L]
    </Directory>
</VirtualHost>
)",
       {
           {"shop.test", "/old?k=v", 301, "/file.txt?k=v"},
           {"shop.test", "/app/any/route", 200, "", "text/html"},
           {"shop.test", "/dump.sql", 403, ""},
           {"shop.test", "/empty/", 403, ""},
           // The deeper Directory's rules replace its parent's, as in apache2.
           {"shop.test", "/sub/page.html", 200, "", "text/html"},
           {"shop.test", "/sub/x", 302, "/file.txt"},
       }},
      {"server rewrites and redirects",
       R"(Listen 127.0.0.1:@P@
<VirtualHost 127.0.0.1:@P@>
    ServerName shop.test
    ServerAlias www.shop.test
    DocumentRoot @DIR@/www
    RewriteEngine On
    RewriteCond %{HTTP_HOST} ^www\. [NC]
    RewriteRule ^/(.*)$ http://shop.test/$1 [R=301,L]
    RewriteRule ^/legacy$ /sub/page.html [PT]
    Redirect permanent /moved /file.txt
    RedirectMatch 410 ^/gone
</VirtualHost>
)",
       {
           {"www.shop.test", "/x?y=1", 301, "http://shop.test/x?y=1"},
           {"shop.test", "/legacy", 200, "", "text/html"},
           {"shop.test", "/moved", 301, "/file.txt"},
           {"shop.test", "/gone/now", 410, ""},
           {"shop.test", "/file.txt", 200, "", "text/plain"},
       }},
  };
  return files;
}

TEST(ApacheServing, ImportedVhostsAnswerLikeApache) {
  if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
  if (!have_apache2()) GTEST_SKIP() << "apache2 not installed";
  TempDir tmp;
  tmp.write("www/index.html", "home\n");
  tmp.write("www/file.txt", "text\n");
  tmp.write("www/style.css", "body{}\n");
  tmp.write("www/dump.sql", "select 1;\n");
  tmp.write("www/sub/index.html", "sub\n");
  tmp.write("www/sub/page.html", "page\n");
  tmp.mkdir("www/empty");
  tmp.write("blog/start.html", "blog\n");
  tmp.write("blog/post.html", "post\n");
  make_world_readable(tmp.path());
  const std::string dir = fs::canonical(tmp.path()).string();

  for (const VhostFile& file : vhost_files()) {
    SCOPED_TRACE(file.name);
    const int ours_port = free_tcp_port();
    int apache_port = free_tcp_port();
    while (apache_port == ours_port) apache_port = free_tcp_port();
    const std::string text = replace_all(file.text, "@DIR@", dir);
    const fs::path ours_conf = tmp.write("ours.conf", replace_all(text, "@P@", std::to_string(ours_port)));
    const fs::path apache_conf = tmp.write("apache.conf", replace_all(text, "@P@", std::to_string(apache_port)));

    const RunResult check = apache_syntax_check(tmp.path() / "apache", apache_conf);
    ASSERT_NE(check.err.find("Syntax OK"), std::string::npos) << check.err;
    KestroServer ours(ours_conf, ours_port);
    ASSERT_TRUE(ours.ready()) << ours.output();
    ApachePeer apache(tmp.path() / "apache", apache_conf, apache_port);
    ASSERT_TRUE(apache.ready()) << apache.error_log();

    for (const Request& r : file.requests) {
      SCOPED_TRACE(r.host + r.target + (r.differs.empty() ? "" : " (differs: " + r.differs + ")"));
      const CurlAnswer mine = curl_get(ours_port, r.host, r.target);
      const CurlAnswer theirs = curl_get(apache_port, r.host, r.target);
      EXPECT_EQ(mine.status, r.status);
      EXPECT_EQ(mine.location, r.location);
      EXPECT_EQ(theirs.status, r.apache_status ? r.apache_status : r.status) << apache.error_log();
      EXPECT_EQ(location_on_host_as_path(theirs.location, r.host), r.location);
      if (!r.media_type.empty()) {
        EXPECT_EQ(media_type(mine.content_type), r.media_type);
        EXPECT_EQ(media_type(theirs.content_type), r.media_type);
      }
    }
  }
}

}  // namespace
}  // namespace kestro::testing
