// Static files through the built kestrohttpd, fetched with curl over HTTP/1.1, HTTP/2 in
// cleartext (prior knowledge) and HTTP/2 over TLS: validators and conditional requests, HEAD,
// 405 and 406, single and multipart ranges, precompressed siblings and the on-the-fly gzip
// (checked with gzip itself), the shared cache's MISS/HIT/BYPASS, and the response policy of real
// access files (charsets, expiry, header edits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "support/certs.hpp"
#include "support/gzip.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* jan_2024 = "@1704067200";  // 2024-01-01T00:00:00Z

// Sets a file's modification time (`when` as touch -d takes it).
void set_mtime(const std::filesystem::path& file, const std::string& when) {
  ASSERT_EQ(run({"touch", "-m", "-d", when, file.string()}).exit_code, 0);
}

std::string ten_kib_text() {
  std::string text;
  for (int i = 0; text.size() < 10240; ++i) text += "line " + std::to_string(i) + " of some compressible text\n";
  return text;
}

class StaticServer {
 public:
  // `tables`: more configuration tables (a [cache] table, say), placed before the site.
  explicit StaticServer(const std::string& tables = "") {
    const auto root = dir_.mkdir("public");
    set_mtime(dir_.write("public/etag.bin", std::string(1234, 'e')), jan_2024);
    set_mtime(dir_.write("public/ten.bin", "0123456789"), jan_2024);
    dir_.write("public/empty.txt", "");
    dir_.write("public/report", "no extension");
    dir_.write("public/INDEX.HTML", "<p>upper</p>");
    dir_.write("public/app.mjs", "export {};");
    dir_.write("public/image.png", "not really a png");
    dir_.write("public/app.js", ten_kib_text());
    set_mtime(dir_.write("public/style.css", "body { color: red }\n"), jan_2024);
    dir_.write("public/style.css.gz", "precompressed bytes");  // newer than style.css
    set_mtime(dir_.write("public/old.css", "old { }\n"), "@1735689600");
    set_mtime(dir_.write("public/old.css.gz", "stale sibling"), jan_2024);  // older: ignored
    dir_.write("public/private/page.txt", "private page\n");
    dir_.write("public/private/.htaccess", "Header set Cache-Control \"private\"\n");
    dir_.write("public/filtered/.htaccess",
               "<Files \"other.txt\">\nHeader set Cache-Control \"no-store\"\n</Files>\n");
    dir_.write("public/filtered/page.txt", "filtered page\n");
    dir_.write("public/policy/.htaccess",
               "AddCharset utf-8 .txt\n"
               "AddDefaultCharset iso-8859-1\n"
               "ExpiresActive On\n"
               "ExpiresDefault \"access plus 1 hour\"\n"
               "ExpiresByType text/css \"access plus 2 hours\"\n"
               "Header set X-Plain \"plain\"\n"
               "Header always set X-Always \"always\"\n"
               "Header merge Cache-Control \"public\"\n"
               "Header unset X-Content-Type-Options\n"
               "<Files \"*.html\">\nHeader set X-Html \"html only\"\n</Files>\n");
    dir_.write("public/policy/notes.TXT", "notes\n");
    dir_.write("public/policy/page.html", "<p>page</p>\n");
    dir_.write("public/policy/data.bin", "data");
    dir_.write("public/policy/site.css", "p { }\n");

    cert_ = make_certificate(dir_.path(), "site", {"shop.test"});
    tls_port_ = free_tcp_port();
    std::string config = "listen = \"127.0.0.1:0\"\n";
    config += tls_table_toml(tls_port_, cert_);
    config += "\n" + tables;
    config += "\n[[sites]]\nhosts = [\"shop.test\"]\nroot = \"" + root.string() + "\"\n";
    const auto path = dir_.write("kestrohttp.toml", config);
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", path.string()});
    auto out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
  }

  const TempDir& dir() const { return dir_; }
  int pid() const { return child_->pid(); }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }

 private:
  TempDir dir_;
  CertFiles cert_;
  std::optional<Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

enum class Transport { http1, h2c, h2_tls };
const Transport transports[] = {Transport::http1, Transport::h2c, Transport::h2_tls};

std::string transport_name(Transport t) {
  return t == Transport::http1 ? "HTTP/1.1" : t == Transport::h2c ? "h2c" : "h2 over TLS";
}

struct StaticReply {
  int status = 0;
  std::string version;  // "1.1" or "2"
  std::string raw_headers;
  std::string headers;  // lower case
  std::string body;

  // Whether a header line appears, compared without regard to case.
  bool has(std::string line) const {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return headers.find(line + "\r\n") != std::string::npos;
  }
  // The value of the first header `name` (lower case) as sent; empty when absent.
  std::string header(const std::string& name) const {
    const std::size_t at = headers.find("\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 3;
    return raw_headers.substr(start, raw_headers.find("\r\n", start) - start);
  }
};

StaticReply fetch(const StaticServer& server, Transport transport, const std::string& path,
            const std::vector<std::string>& extra = {}) {
  TempDir scratch;
  const auto headers = scratch.path() / "headers";
  const auto body = scratch.path() / "body";
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-D", headers.string(), "-o", body.string(),
                                   "-w", "%{http_code} %{http_version}"};
  std::string url;
  switch (transport) {
    case Transport::http1:
      argv.insert(argv.end(), {"--http1.1", "-H", "Host: shop.test"});
      url = "http://127.0.0.1:" + std::to_string(server.port());
      break;
    case Transport::h2c:
      argv.insert(argv.end(), {"--http2-prior-knowledge", "-H", "Host: shop.test"});
      url = "http://127.0.0.1:" + std::to_string(server.port());
      break;
    case Transport::h2_tls: {
      const std::string port = std::to_string(server.tls_port());
      argv.insert(argv.end(), {"--http2", "-k", "--resolve", "shop.test:" + port + ":127.0.0.1"});
      url = "https://shop.test:" + port;
      break;
    }
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url + path);
  const RunResult result = run(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  StaticReply reply;
  reply.status = std::atoi(result.out.c_str());
  reply.version = result.out.substr(result.out.find(' ') + 1);
  reply.raw_headers = read_file(headers);
  reply.headers = reply.raw_headers;
  for (char& c : reply.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // curl -I writes the head where the body would go: a HEAD answer has no body to check.
  const bool head = std::find(extra.begin(), extra.end(), "-I") != extra.end();
  if (!head && std::filesystem::exists(body)) reply.body = read_file(body);
  if (transport != Transport::http1) {
    EXPECT_EQ(reply.version, "2");
  }
  return reply;
}

// One request and what its answer must show.
struct DeliveryCase {
  std::string path;
  std::vector<std::string> extra;
  int status;
  std::string body;                         // exact; "-" skips the check
  std::vector<std::string> lines = {};      // header lines that must appear (lower case)
  std::vector<std::string> absent = {};     // header names that must not appear
};

void expect_cases(const StaticServer& server, const std::vector<DeliveryCase>& cases) {
  for (Transport transport : transports) {
    for (const DeliveryCase& c : cases) {
      std::string trace = transport_name(transport) + " " + c.path;
      for (const std::string& arg : c.extra) trace += " " + arg;
      SCOPED_TRACE(trace);
      const StaticReply reply = fetch(server, transport, c.path, c.extra);
      EXPECT_EQ(reply.status, c.status);
      if (c.body != "-") {
        EXPECT_EQ(reply.body, c.body);
      }
      for (const std::string& line : c.lines) EXPECT_TRUE(reply.has(line)) << line << "\n" << reply.headers;
      for (const std::string& name : c.absent) EXPECT_EQ(reply.header(name), "") << name << "\n" << reply.headers;
    }
  }
}

TEST(StaticDelivery, ValidatorsAndConditionalRequests) {
  StaticServer server;
  const std::string etag = "W/\"4d2-17a6101701650000\"";
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string body(1234, 'e');
  expect_cases(server, {
      {"/etag.bin", {}, 200, body, {"etag: " + etag, "last-modified: " + date, "accept-ranges: bytes",
                                   "content-length: 1234", "content-type: application/octet-stream"}, {"vary"}},
      {"/etag.bin", {"-H", "If-None-Match: *"}, 304, "", {"etag: " + etag, "last-modified: " + date}},
      {"/etag.bin", {"-H", "If-None-Match: W/\"4d2-17a6101701650000\""}, 304, ""},
      {"/etag.bin", {"-H", "If-None-Match: \"4d2-17a6101701650000\""}, 304, ""},
      {"/etag.bin", {"-H", "If-None-Match: \"x\", W/\"4d2-17a6101701650000\" , \"y\""}, 304, ""},
      // If-Modified-Since counts only without If-None-Match.
      {"/etag.bin", {"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200, body},
      {"/etag.bin", {"-H", "If-Modified-Since: " + std::string("Mon, 01 Jan 2024 00:00:00 GMT")}, 304, ""},
      {"/etag.bin", {"-H", "If-Modified-Since: Sun, 31 Dec 2023 23:59:59 GMT"}, 200, body},
      {"/etag.bin", {"-H", "If-Modified-Since: yesterday-ish"}, 200, body},
      // A value with a byte beyond visible ASCII is not read at all, "*" or not.
      {"/etag.bin", {"-H", "If-None-Match: \"\xe9\", *"}, 200, body},
      // Only the first If-None-Match counts; If-Modified-Since still does not.
      {"/etag.bin", {"-H", "If-None-Match: \"other\"", "-H", "If-None-Match: *"}, 200, body},
      {"/etag.bin", {"-H", "If-None-Match: *", "-H", "If-None-Match: \"other\""}, 304, ""},
      {"/etag.bin", {"-H", "If-None-Match: \"other\"", "-H", "If-None-Match: *", "-H",
                     "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200, body},
      // A compressible type names Accept-Encoding in Vary, on the 304 too.
      {"/style.css", {"-H", "If-None-Match: *"}, 304, "", {"vary: accept-encoding"}},
      {"/empty.txt", {}, 200, "", {"content-length: 0"}},
  });
}

TEST(StaticDelivery, MethodsTypesAndEncodingsRefused) {
  StaticServer server;
  expect_cases(server, {
      {"/image.png", {"-X", "POST"}, 405, "Method not allowed\n"},
      {"/image.png", {"-X", "OPTIONS"}, 405, "Method not allowed\n"},
      {"/report", {}, 200, "no extension", {"content-type: application/octet-stream"}},
      {"/INDEX.HTML", {}, 200, "<p>upper</p>", {"content-type: text/html", "vary: accept-encoding"}},
      {"/app.mjs", {}, 200, "export {};", {"content-type: application/javascript"}},
      {"/image.png", {"-H", "Accept-Encoding: identity;q=0"}, 406, "No acceptable encoding\n"},
      {"/app.js", {"-H", "Accept-Encoding: *;q=0"}, 406, "No acceptable encoding\n"},
      // Every Accept-Encoding value counts, however many there are.
      {"/image.png", {"-H", "Accept-Encoding: gzip", "-H", "Accept-Encoding: identity;q=0"}, 406,
       "No acceptable encoding\n"},
  });
  std::vector<std::string> many;
  for (int i = 0; i < 11; ++i) many.insert(many.end(), {"-H", "Accept-Encoding: x-coding-" + std::to_string(i)});
  std::vector<std::string> refused = many;
  refused.insert(refused.end(), {"-H", "Accept-Encoding: identity;q=0"});
  expect_cases(server, {
      {"/image.png", many, 200, "not really a png"},
      {"/image.png", refused, 406, "No acceptable encoding\n"},
  });
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply head = fetch(server, transport, "/etag.bin", {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.has("content-length: 1234")) << head.headers;
    EXPECT_TRUE(head.has("x-zorv-cache: BYPASS")) << head.headers;
  }
}

TEST(StaticDelivery, SingleRangesAndRefusals) {
  StaticServer server;
  std::vector<DeliveryCase> cases = {
      {"/ten.bin", {"-H", "Range: bytes=0-0"}, 206, "0", {"content-range: bytes 0-0/10", "content-length: 1"}},
      {"/ten.bin", {"-H", "Range: bytes=9-"}, 206, "9", {"content-range: bytes 9-9/10"}},
      {"/ten.bin", {"-H", "Range: bytes=-3"}, 206, "789", {"content-range: bytes 7-9/10", "x-zorv-cache: bypass"}},
      {"/ten.bin", {"-H", "Range: bytes=-20"}, 206, "0123456789", {"content-range: bytes 0-9/10"}},
      {"/ten.bin", {"-H", "Range: bytes=3-100"}, 206, "3456789", {"content-range: bytes 3-9/10"}},
      {"/ten.bin", {"-H", "Range: bytes=+1-+2"}, 206, "12", {"content-range: bytes 1-2/10"}},
      // Not a byte range this server honours: the whole file.
      {"/ten.bin", {"-H", "Range: Bytes=0-1"}, 200, "0123456789"},
      {"/ten.bin", {"-H", "Range: items=0-1"}, 200, "0123456789"},
      {"/ten.bin", {"-H", "Range: bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8"}, 200, "0123456789"},
      // Ranges that overlap, or ask for more than the file, get the whole file once.
      {"/ten.bin", {"-H", "Range: bytes=0-0,0-0,0-0"}, 200, "0123456789", {"content-length: 10"}},
      {"/ten.bin", {"-H", "Range: bytes=0-,0-,0-,0-,0-,0-,0-,0-"}, 200, "0123456789", {"content-length: 10"}},
      {"/ten.bin", {"-H", "Range: bytes=5-,-6"}, 200, "0123456789"},
      // If-Range: an entity tag never keeps the range; a date must reach the modification second.
      {"/ten.bin", {"-H", "Range: bytes=0-1", "-H", "If-Range: W/\"a-17a6101701650000\""}, 200, "0123456789"},
      {"/ten.bin", {"-H", "Range: bytes=0-1", "-H", "If-Range: Sun, 31 Dec 2023 23:59:59 GMT"}, 200, "0123456789"},
      {"/ten.bin", {"-H", "Range: bytes=0-1", "-H", "If-Range: Mon, 01 Jan 2024 00:00:00 GMT"}, 206, "01"},
      // The first Range and the first If-Range count.
      {"/ten.bin", {"-H", "Range: bytes=2-3", "-H", "Range: bytes=5-6"}, 206, "23", {"content-range: bytes 2-3/10"}},
      {"/ten.bin", {"-H", "Range: bytes=0-1", "-H", "If-Range: Mon, 01 Jan 2024 00:00:00 GMT", "-H",
                    "If-Range: Sun, 31 Dec 2023 23:59:59 GMT"}, 206, "01"},
      // A compressible file with a range goes out uncompressed, still varying on Accept-Encoding.
      {"/app.js", {"-H", "Range: bytes=0-3", "-H", "Accept-Encoding: gzip"}, 206, "line",
       {"vary: accept-encoding"}, {"content-encoding"}},
  };
  for (const char* range : {"bytes=10-", "bytes=5-2", "bytes=-0", "bytes=-", "bytes=abc", "bytes= 1-2", "bytes=1--2",
                            "bytes=20-30,40-50", "bytes=99999999999999999999-"})
    cases.push_back({"/ten.bin", {"-H", std::string("Range: ") + range}, 416, "", {"content-range: bytes */10"}});
  cases.push_back({"/empty.txt", {"-H", "Range: bytes=0-"}, 416, "", {"content-range: bytes */0"}});
  expect_cases(server, cases);
}

// The parts of a multipart/byteranges body: each part's Content-Range and bytes, checked against
// the boundary's framing.
std::vector<std::pair<std::string, std::string>> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = 0;
  while (body.compare(at, delimiter.size() + 4, delimiter + "--\r\n") != 0) {
    EXPECT_EQ(body.compare(at, delimiter.size() + 2, delimiter + "\r\n"), 0) << body.substr(at);
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(at, head_end - at);
    const std::size_t range_at = head.find("Content-Range: bytes ");
    EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << head;
    if (range_at == std::string::npos) break;
    const std::string range = head.substr(range_at + 21);
    const std::size_t first = std::stoull(range);
    const std::size_t last = std::stoull(range.substr(range.find('-') + 1));
    const std::size_t data = head_end + 4;
    parts.emplace_back(range, body.substr(data, last - first + 1));
    at = data + (last - first + 1);
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    at += 2;
  }
  EXPECT_EQ(at + delimiter.size() + 4, body.size()) << "nothing may follow the closing delimiter";
  return parts;
}

TEST(StaticDelivery, MultipartRanges) {
  StaticServer server;
  struct Want {
    std::string range;
    std::vector<std::pair<std::string, std::string>> parts;
  };
  const std::vector<Want> wants = {
      {"bytes=0-1,4-5", {{"0-1/10", "01"}, {"4-5/10", "45"}}},
      {"bytes=0-1,5-3", {{"0-1/10", "01"}}},
      {"bytes=0-1,", {{"0-1/10", "01"}}},
      {"bytes=8-9,0-0,2-3", {{"8-9/10", "89"}, {"0-0/10", "0"}, {"2-3/10", "23"}}},
      {"bytes=-2, 3-4", {{"8-9/10", "89"}, {"3-4/10", "34"}}},
  };
  for (Transport transport : transports) {
    std::set<std::string> boundaries;
    for (const Want& want : wants) {
      SCOPED_TRACE(transport_name(transport) + " " + want.range);
      const StaticReply reply = fetch(server, transport, "/ten.bin", {"-H", "Range: " + want.range});
      ASSERT_EQ(reply.status, 206);
      const std::string type = reply.header("content-type");
      ASSERT_EQ(type.rfind("multipart/byteranges; boundary=zorv-", 0), 0u) << type;
      const std::string boundary = type.substr(type.find('=') + 1);
      EXPECT_TRUE(boundaries.insert(boundary).second) << "every response draws a new boundary";
      EXPECT_NE(reply.header("x-request-id"), boundary.substr(5));
      EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
      EXPECT_EQ(reply.header("x-zorv-cache"), "");
      EXPECT_TRUE(reply.has("accept-ranges: bytes"));
      EXPECT_EQ(parse_multipart(reply.body, boundary), want.parts);
    }
    const StaticReply head = fetch(server, transport, "/ten.bin", {"-I", "-H", "Range: bytes=0-1,4-5"});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-type").rfind("multipart/byteranges; boundary=zorv-", 0), 0u);
    EXPECT_NE(head.header("content-length"), "");
  }
}

TEST(StaticDelivery, PrecompressedSiblingsAndOnTheFlyGzip) {
  StaticServer server;
  const std::string source = read_file(server.dir().path() / "public/app.js");
  expect_cases(server, {
      {"/style.css", {"-H", "Accept-Encoding: gzip"}, 200, "precompressed bytes",
       {"content-encoding: gzip", "content-type: text/css", "vary: accept-encoding"}},
      {"/style.css", {"-H", "Accept-Encoding: br;q=0.5, gzip;q=0.5"}, 200, "precompressed bytes",
       {"content-encoding: gzip"}},
      {"/style.css", {}, 200, "body { color: red }\n", {"vary: accept-encoding"}, {"content-encoding"}},
      {"/style.css", {"-H", "Accept-Encoding: gzip;level=9"}, 200, "body { color: red }\n", {}, {"content-encoding"}},
  });
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    // A sibling older than its file is ignored: the file is compressed on the fly instead.
    const StaticReply old = fetch(server, transport, "/old.css", {"-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(gunzip(old.body), "old { }\n");

    const StaticReply gz = fetch(server, transport, "/app.js", {"-H", "Accept-Encoding: gzip"});
    ASSERT_EQ(gz.status, 200);
    ASSERT_GE(gz.body.size(), 10u);
    EXPECT_EQ(gz.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
    EXPECT_EQ(gunzip(gz.body), source);
    EXPECT_LT(gz.body.size(), source.size());
    EXPECT_EQ(gz.header("content-length"), std::to_string(gz.body.size()));
    EXPECT_TRUE(gz.has("content-encoding: gzip") && gz.has("content-type: text/javascript")) << gz.headers;
    EXPECT_EQ(gz.header("accept-ranges"), "");
    const std::string etag = gz.header("etag");
    EXPECT_EQ(etag.substr(etag.size() - 6), "-gzip\"");

    // The plain ETag does not match the gzip body's; the gzip ETag does, and 304 has no length.
    const std::string plain_etag = fetch(server, transport, "/app.js").header("etag");
    EXPECT_EQ(fetch(server, transport, "/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + plain_etag})
                  .status,
              200);
    const StaticReply not_modified =
        fetch(server, transport, "/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + etag});
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.header("content-length"), "");
    EXPECT_EQ(not_modified.header("content-encoding"), "gzip");
  }
  // The first compression of a file is a MISS (the transports above already filled the cache),
  // later ones HIT; credentials and cookies neither look up nor store.
  const StaticReply hit = fetch(server, Transport::http1, "/app.js", {"-H", "Accept-Encoding: gzip"});
  EXPECT_TRUE(hit.has("x-zorv-cache: hit") && hit.has("x-kestrohttp-cache: hit")) << hit.headers;
  server.dir().write("public/fresh.json", "{\"fresh\": [1, 2, 3]}");
  EXPECT_TRUE(fetch(server, Transport::h2c, "/fresh.json", {"-H", "Accept-Encoding: gzip", "-H", "Cookie: a=b"})
                  .has("x-zorv-cache: bypass"));
  EXPECT_TRUE(fetch(server, Transport::h2c, "/fresh.json", {"-H", "Accept-Encoding: gzip"}).has("x-zorv-cache: miss"));
  EXPECT_TRUE(fetch(server, Transport::h2c, "/fresh.json", {"-H", "Accept-Encoding: gzip"}).has("x-zorv-cache: hit"));
}

TEST(StaticDelivery, SharedCacheFollowsTheFile) {
  StaticServer server;
  const auto file = server.dir().write("public/cached.txt", "first version\n");
  set_mtime(file, jan_2024);
  const StaticReply first = fetch(server, Transport::http1, "/cached.txt");
  EXPECT_TRUE(first.has("x-zorv-cache: miss") && first.has("x-kestrohttp-cache: miss")) << first.headers;
  for (Transport transport : transports) {
    const StaticReply again = fetch(server, transport, "/cached.txt");
    EXPECT_TRUE(again.has("x-zorv-cache: hit")) << again.headers;
    EXPECT_EQ(again.body, "first version\n");
    EXPECT_EQ(again.header("etag"), first.header("etag"));
  }
  // A changed file (new length and time) is read afresh and stored again.
  server.dir().write("public/cached.txt", "the second version\n");
  const StaticReply changed = fetch(server, Transport::h2_tls, "/cached.txt");
  EXPECT_TRUE(changed.has("x-zorv-cache: miss")) << changed.headers;
  EXPECT_EQ(changed.body, "the second version\n");
  EXPECT_NE(changed.header("etag"), first.header("etag"));
  EXPECT_TRUE(fetch(server, Transport::h2c, "/cached.txt").has("x-zorv-cache: hit"));

  // A large record goes out from its file: by the kernel over plain HTTP/1.1, read from it
  // elsewhere; the same bytes every way, and a replaced file's new bytes at once.
  std::string large(200 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  server.dir().write("public/large.bin", large);
  EXPECT_TRUE(fetch(server, Transport::h2c, "/large.bin").has("x-zorv-cache: miss"));
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply again = fetch(server, transport, "/large.bin");
    EXPECT_TRUE(again.has("x-zorv-cache: hit")) << again.headers;
    EXPECT_EQ(again.body, large);
  }
  std::reverse(large.begin(), large.end());
  large.append("tail");
  server.dir().write("public/large.bin", large);
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    EXPECT_EQ(fetch(server, transport, "/large.bin").body, large);
  }
  EXPECT_TRUE(fetch(server, Transport::http1, "/large.bin").has("x-zorv-cache: hit"));

  // Requests that may not share, and files whose access files make them private.
  expect_cases(server, {
      {"/cached.txt", {"-H", "Cookie: session=1"}, 200, "the second version\n", {"x-zorv-cache: bypass"}},
      {"/cached.txt", {"-H", "Authorization: Basic eDp5"}, 200, "-", {"x-zorv-cache: bypass"}},
      {"/cached.txt", {"-H", "Cache-Control: no-cache"}, 200, "-", {"x-zorv-cache: bypass"}},
      {"/cached.txt", {"-H", "Cache-Control: No-Cache"}, 200, "-", {"x-zorv-cache: hit"}},
      {"/cached.txt", {"-H", "Range: bytes=0-2"}, 206, "the", {"x-zorv-cache: bypass"}},
      {"/private/page.txt", {}, 200, "private page\n", {"x-zorv-cache: bypass", "cache-control: private"}},
      {"/filtered/page.txt", {}, 200, "filtered page\n", {}, {"cache-control"}},
  });
  EXPECT_TRUE(fetch(server, Transport::http1, "/filtered/page.txt").has("x-zorv-cache: hit"));
}

// Writes back `file` and asks the kernel to drop its pages from `from` on out of the page cache
// (a file system that keeps its files in memory keeps them: the reads are then warm ones).
void drop_cached_pages(const std::filesystem::path& file, off_t from) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, from, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

std::string patterned_bytes(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093 + seed * 7) % 251);
  return bytes;
}

// The server's open descriptors whose file is `file` (as the kernel names it: a file removed
// since is named with " (deleted)" after it).
std::size_t descriptors_of(int pid, const std::filesystem::path& file, bool deleted = false) {
  const std::string name = file.string() + (deleted ? " (deleted)" : "");
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == name) ++n;
  }
  return n;
}

// Waits (a little) until the server holds exactly `count` descriptors of `file`: a response lets
// go of its file just after its last bytes went out.
bool holds_descriptors(int pid, const std::filesystem::path& file, std::size_t count, bool deleted = false) {
  for (int i = 0; i < 100; ++i) {
    if (descriptors_of(pid, file, deleted) == count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A cached large file stays open in the server between requests, and its hits go out from that
// file over every transport; cutting it short in place or putting another file in its place is a
// MISS with the new bytes at once, and the record of the old one closes its file.
TEST(StaticDelivery, CachedFilesStayOpenAndFollowTruncationAndReplacement) {
  StaticServer server;
  const std::string original = patterned_bytes(150 * 1024, 1);
  const auto file = server.dir().write("public/held.bin", original);
  EXPECT_TRUE(fetch(server, Transport::http1, "/held.bin").has("x-zorv-cache: miss"));
  EXPECT_TRUE(holds_descriptors(server.pid(), file, 1));
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply hit = fetch(server, transport, "/held.bin");
    EXPECT_TRUE(hit.has("x-zorv-cache: hit")) << hit.headers;
    EXPECT_TRUE(hit.body == original);
    EXPECT_EQ(hit.header("content-length"), std::to_string(original.size()));
  }
  EXPECT_TRUE(holds_descriptors(server.pid(), file, 1));

  // Cut short in place (the same inode): every transport gets the shorter file.
  std::filesystem::resize_file(file, 50 * 1024);
  const std::string cut = original.substr(0, 50 * 1024);
  const StaticReply truncated = fetch(server, Transport::h2_tls, "/held.bin");
  EXPECT_TRUE(truncated.has("x-zorv-cache: miss")) << truncated.headers;
  EXPECT_TRUE(truncated.body == cut);
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply hit = fetch(server, transport, "/held.bin");
    EXPECT_TRUE(hit.has("x-zorv-cache: hit")) << hit.headers;
    EXPECT_TRUE(hit.body == cut);
  }
  EXPECT_TRUE(holds_descriptors(server.pid(), file, 1));

  // Another file renamed into its place with the same length and time: served at once, and the
  // old file, now removed, is closed.
  const std::string replacement = patterned_bytes(cut.size(), 2);
  const auto fresh = server.dir().write("public/held.bin.new", replacement);
  std::filesystem::last_write_time(fresh, std::filesystem::last_write_time(file));
  std::filesystem::rename(fresh, file);
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply replaced = fetch(server, transport, "/held.bin");
    EXPECT_TRUE(replaced.body == replacement) << "old file served";
  }
  EXPECT_TRUE(holds_descriptors(server.pid(), file, 0, true));
  EXPECT_TRUE(holds_descriptors(server.pid(), file, 1));
}

// Files answered from memory, around the sizes where a head and body are handed to the event loop
// in one piece or no longer fit it, asked for again and again on one keep-alive connection with
// the requests pipelined: every answer is whole and in order, the first a MISS and the rest HITs,
// and the descriptor each request opened is closed.
TEST(StaticDelivery, PipelinedHitsOfSmallFilesArriveWholeAndLeaveNoFileOpen) {
  StaticServer server;
  const std::size_t sizes[] = {1, 4095, 4096, 4097, 16 * 1024 - 200, 16 * 1024, 16 * 1024 + 1, 60 * 1024};
  struct Served {
    std::string path;
    std::string bytes;
    std::filesystem::path file;
  };
  std::vector<Served> files;
  int seed = 10;
  for (const std::size_t size : sizes) {
    const std::string name = "sized-" + std::to_string(size) + ".bin";
    std::string bytes = patterned_bytes(size, ++seed);
    const auto file = server.dir().write("public/" + name, bytes);
    files.push_back(Served{"/" + name, std::move(bytes), file});
  }
  constexpr int kRounds = 3;
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::string requests;
  std::vector<std::string_view> methods;
  for (int round = 0; round < kRounds; ++round) {
    for (const Served& f : files) {
      requests += "GET " + f.path + " HTTP/1.1\r\nHost: shop.test\r\n\r\n";
      methods.push_back("GET");
    }
  }
  ASSERT_TRUE(client.send(requests));
  const std::vector<Http1Response> answers = read_http1_responses(client, methods, 30s);
  ASSERT_EQ(answers.size(), methods.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Served& f = files[i % files.size()];
    SCOPED_TRACE(f.path + " round " + std::to_string(i / files.size()));
    const Http1Response& answer = answers[i];
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.complete);
    EXPECT_FALSE(answer.closed);
    EXPECT_EQ(answer.header("content-length"), std::to_string(f.bytes.size()));
    EXPECT_EQ(answer.header("x-kestrohttp-cache"), i < files.size() ? "MISS" : "HIT");
    EXPECT_TRUE(answer.body == f.bytes) << "body of " << answer.body.size() << " bytes differs";
  }
  // The same files over HTTP/2, in cleartext and over TLS: HITs with the same bytes.
  for (Transport transport : {Transport::h2c, Transport::h2_tls}) {
    SCOPED_TRACE(transport_name(transport));
    for (const Served& f : files) {
      const StaticReply hit = fetch(server, transport, f.path);
      EXPECT_TRUE(hit.has("x-kestrohttp-cache: hit")) << f.path << "\n" << hit.headers;
      EXPECT_TRUE(hit.body == f.bytes) << f.path;
    }
  }
  // Bodies up to 16 KiB are copied into their records: no descriptor of theirs stays open. A
  // record of a larger file keeps that one file open, and the requests' own are closed.
  for (const Served& f : files) {
    if (f.bytes.size() <= 16 * 1024) {
      EXPECT_TRUE(holds_descriptors(server.pid(), f.file, 0)) << f.path;
    } else {
      EXPECT_LE(descriptors_of(server.pid(), f.file), 1u) << f.path;
    }
  }
}

// A site many times larger than the shared cache (4 entries): every file, fetched in a mixed
// order over every transport, arrives whole and right and counts as a MISS or a HIT, whether the
// page cache holds all of it, only its first half or none of it, and whatever its size (small
// ones are read for the cache on the event loop, large ones on the blocking pool).
TEST(StaticDelivery, ACacheSmallerThanTheSiteServesEveryFileRight) {
  StaticServer server("[cache]\nmax_entries = 4\nmax_bytes = 2097152\n");
  enum class Warmth { warm, half, cold };
  struct SiteFile {
    std::size_t size;
    Warmth warmth;
  };
  const std::vector<SiteFile> table = {
      {1, Warmth::warm},           {2048, Warmth::cold},        {4096, Warmth::warm},
      {16 * 1024 + 1, Warmth::half}, {65535, Warmth::warm},     {65536, Warmth::cold},
      {100 * 1024, Warmth::half},  {200 * 1024, Warmth::warm},  {256 * 1024, Warmth::cold},
      {256 * 1024 + 1, Warmth::warm}, {400 * 1024, Warmth::half}, {900 * 1024, Warmth::cold},
  };
  std::vector<std::string> paths, bodies;
  for (std::size_t i = 0; i < table.size(); ++i) {
    paths.push_back("/deep/a/b/c/d/e/f" + std::to_string(i) + ".bin");
    bodies.push_back(patterned_bytes(table[i].size, i));
    server.dir().write("public" + paths.back(), bodies.back());
  }
  std::vector<std::size_t> order(table.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(74);
  for (int pass = 0; pass < 3; ++pass) {
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].warmth == Warmth::warm) continue;
      drop_cached_pages(server.dir().path() / ("public" + paths[i]),
                        table[i].warmth == Warmth::half ? static_cast<off_t>(table[i].size / 2 / 4096 * 4096) : 0);
    }
    for (std::size_t n = 0; n < order.size(); ++n) {
      const std::size_t i = order[n];
      const Transport transport = transports[(n + static_cast<std::size_t>(pass)) % std::size(transports)];
      SCOPED_TRACE(transport_name(transport) + " " + paths[i] + " pass " + std::to_string(pass));
      const StaticReply reply = fetch(server, transport, paths[i]);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body.size(), bodies[i].size());
      EXPECT_TRUE(reply.body == bodies[i]);
      EXPECT_TRUE(reply.has("x-zorv-cache: miss") || reply.has("x-zorv-cache: hit")) << reply.headers;
      EXPECT_EQ(reply.header("content-length"), std::to_string(bodies[i].size()));
    }
    // The file just served is the most recently used: asked again at once, it is a HIT.
    const StaticReply again = fetch(server, Transport::http1, paths[order.back()]);
    EXPECT_TRUE(again.has("x-zorv-cache: hit")) << again.headers;
    EXPECT_TRUE(again.body == bodies[order.back()]);
  }
  // The server keeps no more of the site's files open than the cache has entries.
  std::size_t held = 0;
  for (int i = 0; i < 100; ++i) {
    held = 0;
    for (const std::string& path : paths) held += descriptors_of(server.pid(), server.dir().path() / ("public" + path));
    if (held <= 4) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(held, 4u);
  EXPECT_GT(held, 0u);
}

// A file rewritten in place between two requests, keeping its length and its modification time,
// is never answered with the bytes read before, over any transport, small (answered from a
// thread's own front of the cache) or large (sent from the open file on plain HTTP/1.1).
TEST(StaticDelivery, AFileRewrittenWithItsLengthAndTimeIsNotServedStale) {
  StaticServer server;
  for (const std::size_t size : {std::size_t{2048}, std::size_t{100 * 1024}}) {
    const std::string path = "/same-" + std::to_string(size) + ".bin";
    const auto file = server.dir().path() / ("public" + path);
    std::size_t version = 0;
    std::string body = patterned_bytes(size, version);
    server.dir().write("public" + path, body);
    set_mtime(file, jan_2024);
    for (Transport transport : transports) {
      SCOPED_TRACE(transport_name(transport) + " " + path);
      // Twice, so that the answer before the change comes from the cache.
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(fetch(server, transport, path).body == body);
      body = patterned_bytes(size, ++version);
      server.dir().write("public" + path, body);
      set_mtime(file, jan_2024);
      const StaticReply changed = fetch(server, transport, path);
      EXPECT_TRUE(changed.body == body) << "stale bytes served";
      EXPECT_TRUE(changed.has("x-zorv-cache: miss")) << changed.headers;
    }
  }
}

// Every file served is opened through the confined lookup, also one just served and cached: a
// directory moved out of the root and replaced by a link to its new place is not served through
// the link, however soon after the last answer (its file is the same, unchanged, and a lookup by
// path alone would find it).
TEST(StaticDelivery, AFileMovedOutOfTheRootBehindALinkIsNotServedAgain) {
  StaticServer server;
  server.dir().write("public/moved/page.txt", "inside\n");
  server.dir().mkdir("outside");
  RawClient client(server.port());
  const std::string request = "GET /moved/page.txt HTTP/1.1\r\nHost: shop.test\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send(request));
    const Http1Response served = read_http1_response(client, "GET");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "inside\n");
  }
  std::filesystem::rename(server.dir().path() / "public/moved", server.dir().path() / "outside/moved");
  std::filesystem::create_directory_symlink("../outside/moved", server.dir().path() / "public/moved");
  ASSERT_TRUE(client.send(request));
  // The walk below the root meets the link that leaves it: permission denied.
  const Http1Response refused = read_http1_response(client, "GET");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.find("inside"), std::string::npos) << refused.body;
}

// Files larger than the socket takes at once reach a client that reads slowly whole, one after
// another on one kept-open connection: a file beyond the cache's size limit (sent in several
// regions), a cached one sent from its record, a range across region boundaries. (Debian's curl
// cannot reuse a prior-knowledge h2c connection with any server: there each goes on its own.)
TEST(StaticDelivery, LargeFilesReachASlowReaderWholeOnOneConnection) {
  StaticServer server;
  auto pattern = [](std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65536 + seed) % 251);
    return bytes;
  };
  const std::string big = pattern(3 * 1024 * 1024 + 77, 1);  // over the 1 MiB cache limit
  const std::string mid = pattern(300 * 1024, 2);            // cached after the first request
  server.dir().write("public/big.bin", big);
  server.dir().write("public/mid.bin", mid);
  struct Transfer {
    std::string path;
    std::string range;  // empty: the whole file
    std::string status;
    std::string body;
  };
  const std::vector<Transfer> transfers = {
      {"/big.bin", "", "200", big},
      {"/mid.bin", "", "200", mid},
      {"/mid.bin", "", "200", mid},
      {"/big.bin", "", "200", big},
      {"/big.bin", "1000000-2200000", "206", big.substr(1000000, 2200000 - 1000000 + 1)},
  };
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    TempDir scratch;
    std::vector<std::string> options;
    std::string base;
    if (transport == Transport::h2_tls) {
      const std::string port = std::to_string(server.tls_port());
      options = {"--http2", "-k", "--resolve", "shop.test:" + port + ":127.0.0.1"};
      base = "https://shop.test:" + port;
    } else {
      options = {transport == Transport::http1 ? "--http1.1" : "--http2-prior-knowledge", "-H", "Host: shop.test"};
      base = "http://127.0.0.1:" + std::to_string(server.port());
    }
    const bool one_connection = transport != Transport::h2c;
    std::vector<std::string> argv = {"curl"};
    std::string expected_out, printed;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (i > 0 && one_connection) argv.push_back("--next");
      argv.insert(argv.end(), {"-sS", "--max-time", "60", "--limit-rate", "6M", "-w", "%{http_code} %{num_connects}\n"});
      argv.insert(argv.end(), options.begin(), options.end());
      if (!transfers[i].range.empty()) argv.insert(argv.end(), {"-r", transfers[i].range});
      argv.insert(argv.end(), {"-o", (scratch.path() / std::to_string(i)).string(), base + transfers[i].path});
      expected_out += transfers[i].status + (i == 0 || !one_connection ? " 1\n" : " 0\n");
      if (one_connection && i + 1 < transfers.size()) continue;
      const RunResult result = run(argv);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      printed += result.out;
      argv = {"curl"};
    }
    // Statuses, and over one connection only the first transfer connected.
    EXPECT_EQ(printed, expected_out);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const std::string got = read_file(scratch.path() / std::to_string(i));
      EXPECT_EQ(got.size(), transfers[i].body.size()) << transfers[i].path << " #" << i;
      EXPECT_TRUE(got == transfers[i].body) << transfers[i].path << " #" << i;
    }
  }
}

TEST(StaticDelivery, ResponsePolicyOfAccessFiles) {
  StaticServer server;
  for (Transport transport : transports) {
    SCOPED_TRACE(transport_name(transport));
    const StaticReply notes = fetch(server, transport, "/policy/notes.TXT");
    EXPECT_EQ(notes.status, 200);
    EXPECT_EQ(notes.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(notes.header("x-plain"), "plain");
    EXPECT_EQ(notes.header("x-always"), "always");
    EXPECT_EQ(notes.header("x-html"), "");
    EXPECT_EQ(notes.header("cache-control"), "max-age=3600, public");
    EXPECT_NE(notes.header("expires"), "");
    EXPECT_EQ(notes.header("x-content-type-options"), "nosniff");

    const StaticReply page = fetch(server, transport, "/policy/page.html");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=iso-8859-1");
    EXPECT_EQ(page.header("x-html"), "html only");

    const StaticReply css = fetch(server, transport, "/policy/site.css");
    EXPECT_EQ(css.header("content-type"), "text/css");
    EXPECT_EQ(css.header("cache-control"), "max-age=7200, public");

    const StaticReply data = fetch(server, transport, "/policy/data.bin");
    EXPECT_EQ(data.header("content-type"), "application/octet-stream");

    // Edits without `always` skip error responses, and nothing expires there.
    const StaticReply missing = fetch(server, transport, "/policy/missing.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("x-plain"), "");
    EXPECT_EQ(missing.header("x-always"), "always");
    EXPECT_EQ(missing.header("expires"), "");
    EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");

    // A 304 keeps its own headers: no expiry.
    const StaticReply not_modified = fetch(server, transport, "/policy/data.bin", {"-H", "If-None-Match: *"});
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.header("expires"), "");
  }
}

}  // namespace
}  // namespace kestro::testing
