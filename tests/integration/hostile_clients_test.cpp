// Hostile clients against the built kestrohttpd: each attack runs from addresses of its own on
// loopback (127.0.0.10 and up) while a probe from 127.0.0.2 keeps asking for a page, and every
// test shows the limit that holds the attack and the probe still being answered. Nothing here
// measures time: bench/hostile_clients.sh gives the figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/certs.hpp"
#include "support/h2_client.hpp"
#include "support/h3_client.hpp"
#include "support/php_backends.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port from the loopback address `source`.
class SourcedConnection {
 public:
  SourcedConnection(const std::string& source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~SourcedConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourcedConnection(const SourcedConnection&) = delete;
  SourcedConnection& operator=(const SourcedConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the server has closed it (end of stream or reset), without waiting.
  bool closed_by_server() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

// The loopback address of attacker `i`.
std::string hostile_source(int i) { return "127.0.0." + std::to_string(10 + i); }

// One GET from 127.0.0.2 (the probe) with curl: the status, or 0 when none came within 10 s.
// `extra` are further curl arguments (TLS options, say).
int hostile_probe(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--interface", "127.0.0.2", "--max-time", "10"};
  args.insert(args.end(), extra.begin(), extra.end());
  return curl_fetch(args, url).status;
}

// kestrohttpd on a plain and a TLS listener for the site "localhost" over `dir`/public, with the
// given lines in its [protection] table, at the top of the configuration and in the site's table.
class HostileServer {
 public:
  HostileServer(const TempDir& dir, const std::string& protection, const std::string& top = {},
                const std::string& site = {}) {
    cert_ = make_certificate(dir.path(), "site", {"localhost"});
    tls_port_ = free_tcp_port();
    std::string config = "listen = \"127.0.0.1:0\"\n" + top + tls_table_toml(tls_port_, cert_);
    config += "\n[protection]\n" + protection;
    config += "\n[[sites]]\nhosts = [\"localhost\", \"127.0.0.1\"]\nroot = \"" + (dir.path() / "public").string() + "\"\n" + site;
    const auto path = dir.write("kestrohttp.toml", config);
    RunOptions options;
    options.env["KESTRO_LOG"] = "kestrohttpd=info";
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", path.string()}, options);
    const std::string tls_ready = R"("KestroHTTP ready","listen":"127.0.0.1:)" + std::to_string(tls_port_) + "\"";
    auto out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0")", 60s);
    if (out) out = child_->wait_for_output(tls_ready, 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }
  std::string tls_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }
  // curl arguments for the TLS listener.
  std::vector<std::string> tls_args() const {
    return {"--cacert", cert_.cert.string(), "--resolve", "localhost:" + std::to_string(tls_port_) + ":127.0.0.1"};
  }
  std::string log() { return child_->out() + child_->err(); }

 private:
  CertFiles cert_;
  std::optional<Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

// Sixteen addresses open connections to both listeners and never send a byte, far more than the
// server has slots for. Each connection the server accepts takes the slot of the one that has
// waited longest, so at most max_connections stay open, and the probe (plain and TLS) takes one
// too and is answered.
TEST(HostileClients, SilentConnectionsKeepNoOneOut) {
  TempDir dir;
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "max_connections = 8\nconnections_per_ip = 8\nheader_seconds = 60\nhandshake_seconds = 60\n");

  constexpr int kAddresses = 16;
  constexpr int kPerAddress = 3;
  std::vector<std::unique_ptr<SourcedConnection>> silent;
  for (int round = 0; round < kPerAddress; ++round) {
    for (int a = 0; a < kAddresses; ++a) {
      const int port = (a + round) % 2 == 0 ? server.port() : server.tls_port();
      silent.push_back(std::make_unique<SourcedConnection>(hostile_source(a), port));
      ASSERT_TRUE(silent.back()->connected()) << hostile_source(a) << " " << port << ": " << std::strerror(errno);
    }
  }
  // The kernel hands a silent connection over after about a second; then the server closes all
  // but max_connections of them, long before their head and handshake limits.
  auto closed = [&] {
    std::size_t n = 0;
    for (const auto& c : silent) n += c->closed_by_server() ? 1 : 0;
    return n;
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (closed() < silent.size() - 8 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_GE(closed(), silent.size() - 8);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hostile_probe(server.url("/")), 200);
    EXPECT_EQ(hostile_probe(server.tls_url("/"), server.tls_args()), 200);
  }
}

// HTTP/2 streams that can never be sent DATA (a stream window of 0) from a client that keeps its
// connection busy with PINGs: every request permit is held, and other clients are refused, until
// the idle limit resets the streams; then the probe is served again, and the connection, with
// nothing but PINGs left on it, ends as an idle one does.
TEST(HostileClients, StalledHttp2StreamsAreResetAtTheIdleLimit) {
  TempDir dir;
  dir.write("public/big.bin", std::string(4 << 20, 'b'));  // beyond the shared cache: read from the file
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "idle_connection_seconds = 2\nmax_inflight_requests = 8\ninflight_per_ip = 8\n");

  H2Client::Options options;
  options.source = hostile_source(0);
  options.initial_window = 0;
  H2Client attacker(server.port(), options);
  ASSERT_TRUE(attacker.connected());
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(attacker.request("GET", "/big.bin"));
  // The heads of the answers come (they need no window); their bodies never can.
  ASSERT_TRUE(attacker.run_until([&] {
    for (std::int32_t id : streams)
      if (attacker.responses[id].status != 200) return false;
    return true;
  }, 10s));
  EXPECT_EQ(hostile_probe(server.url("/")), 503);  // every request permit is the attacker's

  auto all_reset = [&] {
    for (std::int32_t id : streams)
      if (!attacker.responses[id].closed) return false;
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!all_reset() && !attacker.ended && std::chrono::steady_clock::now() < give_up) attacker.round_trip(1s);
  ASSERT_TRUE(all_reset());
  for (std::int32_t id : streams) {
    EXPECT_EQ(attacker.responses[id].error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(attacker.responses[id].body, "");
  }
  EXPECT_EQ(hostile_probe(server.url("/")), 200);
  while (!attacker.ended && !attacker.goaway && std::chrono::steady_clock::now() < give_up) attacker.round_trip(1s);
  EXPECT_TRUE(attacker.ended || attacker.goaway);
}

// The same over HTTP/3: a client that never extends the credit of its streams has them reset at
// the idle limit, and its connection then ends as an idle one.
TEST(HostileClients, StalledHttp3StreamsAreResetAtTheIdleLimit) {
  TempDir dir;
  dir.write("public/big.bin", std::string(4 << 20, 'b'));  // beyond the shared cache: read from the file
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "idle_connection_seconds = 2\nmax_inflight_requests = 8\ninflight_per_ip = 8\n",
                       "http3 = true\n");
  H3ClientOptions options;
  options.stream_window = 16384;
  options.read_bodies = false;
  // The client keeps its connection alive with PINGs, so only the server's limits end anything.
  options.keep_alive = 300ms;
  H3Client attacker(server.tls_port(), options);
  attacker.send(std::vector<H3Request>(8, h3_get(server.tls_port(), "/big.bin")));
  const auto heads_by = std::chrono::steady_clock::now() + 10s;
  auto all_answered = [&] {
    for (const H3Reply& reply : attacker.replies())
      if (reply.status != 200) return false;
    return true;
  };
  while (!all_answered() && std::chrono::steady_clock::now() < heads_by) attacker.step(100ms);
  ASSERT_TRUE(all_answered());
  EXPECT_EQ(hostile_probe(server.url("/")), 503);

  const auto give_up = std::chrono::steady_clock::now() + 20s;
  auto all_reset = [&] {
    for (const H3Reply& reply : attacker.replies())
      if (!reply.reset_code) return false;
    return true;
  };
  while (!all_reset() && !attacker.closed() && std::chrono::steady_clock::now() < give_up) attacker.step(100ms);
  ASSERT_TRUE(all_reset());
  for (const H3Reply& reply : attacker.replies()) {
    EXPECT_EQ(*reply.reset_code, 0x10cu);  // H3_REQUEST_CANCELLED
    EXPECT_FALSE(reply.complete);
  }
  EXPECT_EQ(hostile_probe(server.url("/")), 200);
  const std::optional<H3Close> closed = attacker.wait_closed(15s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 0x100u);
}

// Ranges that overlap, or ask for more than the file, are answered with the file once: eight
// whole copies of a 4 MiB file come back as 4 MiB, and the probe is answered meanwhile.
TEST(HostileClients, OverlappingRangesGetTheFileOnce) {
  TempDir dir;
  constexpr std::size_t kLength = 4 << 20;
  dir.write("public/big.bin", std::string(kLength, 'r'));
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "");

  std::atomic<int> amplified{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> attackers;
  for (int a = 0; a < 4; ++a) {
    attackers.emplace_back([&, a] {
      for (int i = 0; i < 3; ++i) {
        const RunResult r = run({"curl", "-s", "-o", "/dev/null", "--interface", hostile_source(a), "--max-time", "20",
                                 "-w", "%{http_code} %{size_download}", "-H", "Range: bytes=0-,0-,0-,0-,0-,0-,0-,0-",
                                 server.url("/big.bin")});
        (r.out == "200 " + std::to_string(kLength) ? amplified : wrong)++;
      }
    });
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hostile_probe(server.url("/")), 200);
  for (auto& t : attackers) t.join();
  EXPECT_EQ(amplified, 12);
  EXPECT_EQ(wrong, 0);
}

// A site whose access file holds hundreds of rules that each backtrack just within the limit of one
// match: the request's matches share one budget, which runs out after a few of them, and the
// request is refused with 500 instead of holding a thread for seconds, with one WARN naming the
// access file and the rule where it ran out (never an ERROR). Its ordinary pages and another site
// are served meanwhile.
TEST(HostileClients, BacktrackingRewriteRulesShareOneBudgetPerRequest) {
  TempDir dir;
  dir.write("public/index.html", "probe page\n");
  std::string rules = "RewriteEngine On\n";
  for (int i = 0; i < 300; ++i) rules += "RewriteRule ^(\\w+\\s?)*$ -\n";
  dir.write("evil/.htaccess", rules);
  dir.write("evil/page.html", "evil page\n");
  HostileServer server(dir, "", "", "\n[[sites]]\nhosts = [\"evil.test\"]\nroot = \"" + (dir.path() / "evil").string() + "\"\n");

  std::atomic<int> refused{0};
  std::vector<std::thread> attackers;
  for (int a = 0; a < 4; ++a) {
    attackers.emplace_back([&, a] {
      for (int i = 0; i < 3; ++i) {
        // Eighteen letters and a '!': about 786,000 steps for each rule.
        const CurlReply reply = curl_fetch({"--interface", hostile_source(a), "-H", "Host: evil.test"},
                                           server.url("/" + std::string(18, 'a') + "!"));
        if (reply.status == 500 && reply.body == "Server configuration or routing error\n") ++refused;
      }
    });
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hostile_probe(server.url("/")), 200);
  for (auto& t : attackers) t.join();
  EXPECT_EQ(refused, 12);
  const CurlReply page = curl_fetch({"-H", "Host: evil.test"}, server.url("/page.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "evil page\n");

  // One warning per refused request, each at a rule of the access file.
  const std::string at_rule = "\"location\":\"" + std::filesystem::canonical(dir.path() / "evil").string() + "/.htaccess:";
  auto count = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  std::string log = server.log();
  for (int i = 0; i < 100 && count(log, at_rule) < 12; ++i) {
    std::this_thread::sleep_for(50ms);
    log = server.log();
  }
  EXPECT_EQ(count(log, "regular expression limit reached; request refused"), 12u) << log;
  EXPECT_EQ(count(log, at_rule), 12u) << log;
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
}

// A path deeper than the directory walk allows is refused without an ERROR line: a client cannot
// fill the server's error log at will.
TEST(HostileClients, TooDeepPathsWriteNoErrorLines) {
  TempDir dir;
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "");
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "/d";
  for (int i = 0; i < 20; ++i) {
    const CurlReply reply = curl_fetch({"--interface", hostile_source(0)}, server.url(deep + "/x.html"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Server configuration or routing error\n");
  }
  EXPECT_EQ(hostile_probe(server.url("/")), 200);
  EXPECT_EQ(server.log().find("\"level\":\"ERROR\""), std::string::npos) << server.log();
}

// A chunk announced beyond max_body_bytes is refused with 413 when its size arrives, without
// waiting for its bytes (or for the body time limit); a body within the limit, chunked as well,
// reaches PHP.
TEST(HostileClients, AChunkBeyondTheBodyLimitIsRefusedAtOnce) {
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 missing";
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  TempDir dir;
  dir.write("public/length.php", "<?php echo strlen(file_get_contents('php://input')), \"\\n\";");
  dir.write("public/index.html", "probe page\n");
  HostileServer server(dir, "body_seconds = 60\n", "max_body_bytes = 1024\n",
                       "php_fpm_socket = \"" + fpm.endpoint() + "\"\n");

  struct Case {
    std::string name;
    std::string body;  // chunked, as sent
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a chunk of 4 GiB and no bytes", "FFFFFFFF\r\n", 413, "Body too large\n"},
      {"a chunk just over the limit", "401\r\n", 413, "Body too large\n"},
      {"two chunks over the limit together", "200\r\n" + std::string(512, 'a') + "\r\n201\r\n", 413,
       "Body too large\n"},
      {"the limit exactly", "400\r\n" + std::string(1024, 'a') + "\r\n0\r\n\r\n", 200, "1024\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /length.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            c.body));
    const Http1Response response = read_http1_response(client, "POST", 20s);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  EXPECT_EQ(hostile_probe(server.url("/")), 200);
}

}  // namespace
}  // namespace kestro::testing
