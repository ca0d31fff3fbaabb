// The built kestrohttpd serving HTTP/2: ALPN "h2" over TLS and prior knowledge in cleartext with
// curl and nghttp, the 32-stream limit, uploads the handler does not read, h2load, and GOAWAY when
// the server stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>


#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "support/answers.hpp"
#include "support/certs.hpp"
#include "support/php_backends.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// Admission limits that the load these tests put on the server from one client never reaches.
constexpr const char* kLoadLimits =
    "global_rate = {requests_per_second = 1000000.0, burst = 100000}\n"
    "per_ip = {requests_per_second = 1000000.0, burst = 100000}\ninflight_per_ip = 128\n";

// A kestrohttpd with a plain and a TLS listener on ports chosen by the system.
class Http2Server {
 public:
  // `log_filter` is the server's KESTRO_LOG; `site_extra` more lines of the site's table,
  // `protection_extra` of the protection table.
  explicit Http2Server(const std::string& log_filter = "kestrohttpd=debug", const std::string& site_extra = "",
                       const std::string& protection_extra = "") {
    dir_.mkdir("public");
    cert_ = make_certificate(dir_.path(), "site", {"localhost"});
    config_ =
        dir_.write("kestrohttp.toml", "listen = \"127.0.0.1:0\"\n\n[tls]\nlisten = \"127.0.0.1:0\"\nfullchain = \"" +
                                          cert_.fullchain.string() + "\"\nprivate_key = \"" + cert_.key.string() +
                                          "\"\n\n[protection]\n" + kLoadLimits + protection_extra +
                                          "\n[[sites]]\nhosts = [\"localhost\", \"127.0.0.1\"]\nroot = \"" +
                                          (dir_.path() / "public").string() + "\"\n" + site_extra);
    RunOptions options;
    options.env["KESTRO_LOG"] = log_filter;
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", config_.string()}, options);
    auto out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":true)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    const BoundPorts ports = bound_ports(*out);
    port_ = ports.plain;
    tls_port_ = ports.tls;
  }

  Child& child() { return *child_; }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string http(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string https(const std::string& path = "/") const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }
  // curl's options for trusting the test certificate and reaching "localhost" on the TLS port.
  std::vector<std::string> tls_options() const {
    return {"--cacert", cert_.cert.string(), "--resolve", "localhost:" + std::to_string(tls_port_) + ":127.0.0.1"};
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  CertFiles cert_;
  std::filesystem::path config_;
  std::optional<Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

RunResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(ServerHttp2, AlpnOverTlsAndPriorKnowledgeInCleartext) {
  Http2Server server;
  const std::vector<std::string> report = {"-o", "/dev/null", "-w", "%{http_code} %{http_version}\n"};

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{"--http2"}, "404 2\n"},                  // ALPN "h2"
      {{"--http1.1"}, "404 1.1\n"},              // ALPN "http/1.1" on the same listener
      {{"--http2-prior-knowledge"}, "404 2\n"},  // cleartext, the preface first
      {{"--http1.1"}, "404 1.1\n"},              // an HTTP/1.1 request line on the same listener
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i].args;
    if (i < 2) {
      const auto tls = server.tls_options();
      args.insert(args.end(), tls.begin(), tls.end());
    }
    args.insert(args.end(), report.begin(), report.end());
    args.push_back(i < 2 ? server.https("/a") : server.http("/a"));
    auto result = curl(args);
    EXPECT_EQ(result.out, cases[i].expected) << i << result.err;
  }

  // nghttp sees "h2" negotiated and the server's stream limit.
  for (const std::string& url : {server.https("/missing"), server.http("/missing")}) {
    auto nghttp = run({"nghttp", "-nv", url});
    EXPECT_EQ(nghttp.exit_code, 0) << nghttp.out << nghttp.err;
    if (url.starts_with("https")) {
      EXPECT_NE(nghttp.out.find("The negotiated protocol: h2"), std::string::npos) << nghttp.out;
    }
    EXPECT_NE(nghttp.out.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):32]"), std::string::npos) << nghttp.out;
    EXPECT_NE(nghttp.out.find(":status: 404"), std::string::npos) << nghttp.out;
  }

  // Each HTTP/2 response gets its request id and its access-log line, with the authority as host.
  auto logged = curl({"--http2-prior-knowledge", "-D", "-", "-o", "/dev/null", server.http("/h2-logged?x=1")});
  EXPECT_NE(logged.out.find("x-request-id: "), std::string::npos) << logged.out;
  const auto line = server.child().wait_for_output(R"("requested_path":"/h2-logged")", 20s);
  ASSERT_TRUE(line.has_value());
  const std::string access = line->substr(line->rfind('\n', line->find(R"("requested_path":"/h2-logged")")) + 1);
  EXPECT_NE(access.find(R"("body_bytes":10,)"), std::string::npos) << access;
  EXPECT_NE(access.find(R"("host":"127.0.0.1:)" + std::to_string(server.port()) + "\""), std::string::npos) << access;
  EXPECT_NE(access.find(R"("result":"completed")"), std::string::npos) << access;
  EXPECT_NE(access.find(R"("status":404)"), std::string::npos) << access;

  // Request heads are limited as in HTTP/1.1.
  for (auto [bytes, status] :
       std::vector<std::pair<std::size_t, std::string>>{{40 * 1024, "431"}, {30 * 1024, "404"}}) {
    auto big = curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                     "X-Big: " + std::string(bytes, 'a'), server.http("/missing")});
    EXPECT_EQ(big.out, status) << bytes << big.err;
  }

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

// nghttp sends its 33 requests before the server's SETTINGS arrive: 32 are answered, the 33rd is
// refused with REFUSED_STREAM.
TEST(ServerHttp2, TheThirtyThirdConcurrentStreamIsRefused) {
  Http2Server server;
  for (const std::string& url : {server.http("/missing"), server.https("/missing")}) {
    auto nghttp = run({"nghttp", "-nv", "-m", "33", url});
    EXPECT_EQ(count(nghttp.out, ":status: 404"), 32) << url << nghttp.out;
    EXPECT_EQ(count(nghttp.out, "recv RST_STREAM"), 1) << url;
    EXPECT_NE(nghttp.out.find("(error_code=REFUSED_STREAM(0x07))"), std::string::npos) << url;
    EXPECT_NE((nghttp.out + nghttp.err).find("total=33, processed=32"), std::string::npos) << url;
  }
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

// The server's handler answers without reading request bodies: a small upload is still taken in
// to its end, a large one is stopped once the answer is out. The answer arrives either way.
TEST(ServerHttp2, UploadsGetTheirAnswer) {
  Http2Server server;
  const auto small = server.dir().write("small.bin", std::string(300 * 1024, 's'));
  const auto large = server.dir().write("large.bin", std::string(4 << 20, 'l'));

  for (const std::string& url : {server.http("/upload"), server.https("/upload")}) {
    std::vector<std::string> args = {"--http2-prior-knowledge"};
    if (url.starts_with("https")) args = server.tls_options();
    args.insert(args.end(), {"--data-binary", "@" + small.string(), "-w", "%{http_code} %{http_version}", url});
    auto posted = curl(args);
    EXPECT_EQ(posted.exit_code, 0) << url << posted.err;
    EXPECT_EQ(posted.out, "Not found\n404 2") << url;

    for (const auto& file : {small, large}) {
      auto nghttp = run({"nghttp", "-v", "-d", file.string(), url});
      EXPECT_EQ(nghttp.exit_code, 0) << url << nghttp.err;
      EXPECT_NE(nghttp.out.find(":status: 404"), std::string::npos) << url;
      EXPECT_EQ(count(nghttp.out, "Not found\n"), 1) << url;
    }
  }
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

TEST(ServerHttp2, H2loadTenThousandRequestsOverTlsWithoutErrors) {
  if (!have_program("h2load")) GTEST_SKIP() << "h2load is not installed";
  // Nobody reads the server's output while h2load runs: the access log stays quiet.
  Http2Server server("kestrohttpd=info,kestrohttpd::access_log=error");
  // 100 streams at a time over 10 connections.
  RunOptions options;
  options.timeout = 240s;
  auto load = run({"h2load", "-n", "10000", "-c", "10", "-m", "10", server.https("/missing")}, options);
  ASSERT_EQ(load.exit_code, 0) << load.out << load.err;
  EXPECT_NE(load.out.find("requests: 10000 total, 10000 started, 10000 done, 0 succeeded, 10000 failed, 0 errored, "
                          "0 timeout"),
            std::string::npos)
      << load.out;
  EXPECT_NE(load.out.find("status codes: 0 2xx, 0 3xx, 10000 4xx, 0 5xx"), std::string::npos) << load.out;
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

// h2load for a fixed time against files large enough that most streams are cut off when it
// stops: the connections end with file reads still under way on the blocking pool. The server
// stays sound (the sanitizers watch it) and still serves the whole file afterwards.
TEST(ServerHttp2, ConnectionsDroppedMidBodyLeaveTheServerSound) {
  if (!have_program("h2load")) GTEST_SKIP() << "h2load is not installed";
  Http2Server server("kestrohttpd=info,kestrohttpd::access_log=error");
  std::string big;
  for (int i = 0; i < 600 * 1024; ++i) big += static_cast<char>('a' + i % 26);
  server.dir().write("public/big.bin", big);
  RunOptions options;
  options.timeout = 120s;
  // 16 connections x 8 streams: as many requests in flight as the client's admission allows.
  for (const std::string& url : {server.https("/big.bin"), server.http("/big.bin")}) {
    // The streams cut off by the previous run give their admission permits back once their
    // reads on the blocking pool are done, which takes a while on a loaded machine; until then
    // the client's requests in flight are at their limit. Wait for a request to be admitted.
    for (int i = 0; i < 300; ++i) {
      auto probe = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge", server.http("/big.bin")});
      if (probe.out == "200") break;
      std::this_thread::sleep_for(100ms);
    }
    auto load = run({"h2load", "-D", "2", "-c", "16", "-m", "8", url}, options);
    EXPECT_EQ(load.exit_code, 0) << url << load.out << load.err;
    EXPECT_NE(load.out.find(" 0 4xx, 0 5xx"), std::string::npos) << url << load.out;
    EXPECT_EQ(load.out.find("status codes: 0 2xx"), std::string::npos) << url << load.out;
  }
  auto whole = curl({"--http2-prior-knowledge", "-o", "-", server.http("/big.bin")});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_TRUE(whole.out == big) << whole.out.size();
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

// Several requests one after the other on one connection, cleartext and TLS. (curl 7.88's
// --http2-prior-knowledge cannot send a second request on a connection at all, whatever the
// server: it fails with "Error in the HTTP2 framing layer" before the request leaves.)
TEST(ServerHttp2, SeveralRequestsOnOneConnection) {
  Http2Server server;
  server.dir().write("public/a.txt", "first\n");
  server.dir().write("public/b.txt", "second\n");
  for (const std::string scheme : {"http", "https"}) {
    const auto url = [&](const std::string& path) { return scheme == "http" ? server.http(path) : server.https(path); };
    // nghttp sends the second request after the first response's end.
    auto nghttp = run({"nghttp", "-v", url("/a.txt"), url("/b.txt"), url("/missing")});
    EXPECT_EQ(nghttp.exit_code, 0) << scheme << nghttp.err;
    EXPECT_EQ(count(nghttp.out, "recv HEADERS frame"), 3) << scheme << nghttp.out;
    EXPECT_EQ(count(nghttp.out, ":status: 200"), 2) << scheme;
    EXPECT_EQ(count(nghttp.out, ":status: 404"), 1) << scheme;
    EXPECT_EQ(count(nghttp.out, "recv RST_STREAM"), 0) << scheme;
    EXPECT_EQ(count(nghttp.out, "recv GOAWAY"), 0) << scheme;
  }
  // curl reuses the connection over TLS (ALPN "h2"); over cleartext its --http2 asks for an
  // upgrade to h2c, which the server does not offer: both answers come over HTTP/1.1.
  std::vector<std::string> args = server.tls_options();
  args.insert(args.end(), {"--http2", "-w", " %{http_version} %{num_connects}\n", server.https("/a.txt"),
                           server.https("/b.txt")});
  auto tls = curl(args);
  EXPECT_EQ(tls.exit_code, 0) << tls.err;
  EXPECT_EQ(tls.out, "first\n 2 1\nsecond\n 2 0\n");
  auto upgrade = curl({"--http2", "-w", " %{http_version} %{num_connects}\n", server.http("/a.txt"), server.http("/b.txt")});
  EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out, "first\n 1.1 1\nsecond\n 1.1 0\n");
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

// A raw HTTP/2 connection stays open when the server is asked to stop: it gets GOAWAY NO_ERROR at
// once and is closed, long before the listener's drain limit.
TEST(ServerHttp2, StoppingSendsGoawayToOpenConnections) {
  Http2Server server;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

  // Wait for the server's SETTINGS, so the connection is being served before the signal.
  std::string seen;
  char buffer[4096];
  const auto read_some = [&](std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  while (seen.size() < 9) ASSERT_TRUE(read_some(10s));

  const auto start = std::chrono::steady_clock::now();
  server.child().signal(SIGTERM);
  while (read_some(20s)) {
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // GOAWAY (type 7, 8 bytes): last stream 0, NO_ERROR.
  EXPECT_NE(seen.find(std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\0", 17)), std::string::npos);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

// A client that sends its requests with END_STREAM and then shuts its side of the connection (a
// TCP half-close) and stays silent gets every answer, and the session then ends with GOAWAY
// NO_ERROR by the idle rule, long before the connection's lifetime.
TEST(ServerHttp2, AClientThatHalfClosesIsAnsweredAndTheSessionEndsByTheIdleRule) {
  Http2Server server("kestrohttpd=debug", "", "idle_connection_seconds = 2\nconnection_lifetime_seconds = 120\n");
  server.dir().write("public/a.txt", "first\n");
  server.dir().write("public/b.txt", std::string(20000, 'b'));
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // GET of a path on stream `id`: HEADERS with END_STREAM and END_HEADERS, :method GET, :scheme
  // http, then :path and :authority as literals without indexing.
  const auto get = [](std::uint32_t id, const std::string& path) {
    std::string block = "\x82\x86";
    block += '\x04' + std::string(1, static_cast<char>(path.size())) + path;
    block += std::string("\x01\x09") + "127.0.0.1";
    std::string frame = {0, 0, static_cast<char>(block.size()), 1, 5, 0, 0, 0, static_cast<char>(id)};
    return frame + block;
  };
  ASSERT_TRUE(client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                          get(1, "/a.txt") + get(3, "/b.txt") + get(5, "/missing")));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);

  const auto start = std::chrono::steady_clock::now();
  const std::string seen = client.read(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(client.closed_by_peer(1s));

  // The frames: per stream the first byte of its HEADERS block (0x88 is :status 200, 0x8d 404),
  // its DATA, whether it ended, and any RST_STREAM; and the GOAWAY's error code.
  struct Seen {
    int status_byte = 0;
    std::string data;
    bool ended = false;
    bool reset = false;
  };
  std::map<std::uint32_t, Seen> streams;
  std::optional<std::uint32_t> goaway;
  for (std::size_t at = 0; at + 9 <= seen.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(seen[at + i]); };
    const std::size_t length = (std::size_t(byte(0)) << 16) | (std::size_t(byte(1)) << 8) | byte(2);
    const std::uint8_t type = byte(3), flags = byte(4);
    const std::uint32_t id = ((std::uint32_t(byte(5)) & 0x7f) << 24) | (std::uint32_t(byte(6)) << 16) |
                             (std::uint32_t(byte(7)) << 8) | byte(8);
    ASSERT_LE(at + 9 + length, seen.size());
    const std::string payload = seen.substr(at + 9, length);
    if (type == 1 && !payload.empty()) streams[id].status_byte = static_cast<std::uint8_t>(payload[0]);
    if (type == 0) streams[id].data += payload;
    if ((type == 0 || type == 1) && (flags & 1)) streams[id].ended = true;
    if (type == 3) streams[id].reset = true;
    if (type == 7 && payload.size() >= 8)
      goaway = (std::uint32_t(static_cast<std::uint8_t>(payload[4])) << 24) |
               (std::uint32_t(static_cast<std::uint8_t>(payload[5])) << 16) |
               (std::uint32_t(static_cast<std::uint8_t>(payload[6])) << 8) | static_cast<std::uint8_t>(payload[7]);
    at += 9 + length;
  }
  EXPECT_EQ(streams[1].status_byte, 0x88);
  EXPECT_EQ(streams[1].data, "first\n");
  EXPECT_EQ(streams[3].status_byte, 0x88);
  EXPECT_EQ(streams[3].data, std::string(20000, 'b'));
  EXPECT_EQ(streams[5].status_byte, 0x8d);
  for (const std::uint32_t id : {1u, 3u, 5u}) {
    EXPECT_TRUE(streams[id].ended) << id;
    EXPECT_FALSE(streams[id].reset) << id;
  }
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(*goaway, 0u);
}

// The same comparable form of a response read from a raw HTTP/1.1 connection.
std::string comparable_reply(const Http1Response& response) {
  std::vector<std::string> fields;
  static const std::regex varying("^(date|x-request-id|connection|keep-alive|transfer-encoding)$");
  for (const auto& [name, value] : response.headers) {
    if (!std::regex_match(name, varying)) fields.push_back(name + ": " + value);
  }
  // curl_fetch gives the head in lower case.
  for (std::string& field : fields) {
    for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::sort(fields.begin(), fields.end());
  std::string out = std::to_string(response.status) + "\n";
  for (const std::string& field : fields) out += field + "\n";
  return out + "\n" + response.body;
}

// curl sends its GOAWAY (HTTP/2) or TLS close alert and closes as soon as it has its answer, so
// its last bytes and the end of the stream mostly arrive together. The server must see the end
// behind them and close its side at once, in cleartext and over TLS: a connection left in
// CLOSE-WAIT holds its slot until the idle limit, and a client making one connection per request
// soon fills its address's share of the slots.
TEST(ServerHttp2, ClientsThatCloseRightAfterTheirAnswerAreLetGo) {
  Http2Server server("kestrohttpd=info");
  std::vector<std::vector<std::string>> clients{{"--http2-prior-knowledge", server.http("/a")},
                                                {"--http2", server.https("/a")},
                                                {"--http1.1", server.https("/a")}};
  for (auto& client : clients) {
    if (client.back().starts_with("https:"))
      for (const std::string& option : server.tls_options()) client.insert(client.end() - 1, option);
  }
  for (const auto& client : clients) {
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> args{"-o", "/dev/null"};
      args.insert(args.end(), client.begin(), client.end());
      const RunResult result = curl(args);
      ASSERT_EQ(result.exit_code, 0) << client.front() << " " << i << result.err;
    }
  }
  for (const int port : {server.port(), server.tls_port()}) {
    const std::string filter = "( sport = :" + std::to_string(port) + " )";
    std::string held;
    for (int tries = 0; tries < 20; ++tries) {
      held = run({"ss", "-tanH", "state", "close-wait", filter}).out;
      if (held.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(held, "") << "connections the clients closed are still held by the server on port " << port;
  }
}

// Answers that are ready at once (a refusal, a cached small file, a redirect, HEAD) go out
// without a task or coroutine of their own (HTTP/2: from the session's callbacks; HTTP/1.1:
// straight from the connection's read); answers that wait (PHP through php-fpm, a large file read
// on the blocking pool, requests that carry a body) go through one. Either way the client gets the
// same bytes, and the access log the same line, over h2c, over h2 with TLS and over HTTP/1.1: one
// request per connection (curl), all of them pipelined on one connection, and one after the other
// on one keep-alive connection with ready and waiting answers mixed.
TEST(ServerHttp2, ReadyAndWaitingAnswersMatchOverEveryVersion) {
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Http2Server server("kestrohttpd=info", "php_fpm_socket = \"" + fpm.endpoint() + "\"\n");
  const auto upload = write_answer_fixtures(server.dir());

  const std::string upload_body(100 * 1024, 'u');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    std::string method;  // and the body, for the raw HTTP/1.1 requests
    std::string body;
  };
  const std::vector<Case> cases = {
      {"refusal", {}, "/missing", "GET", ""},
      {"hot-file", {}, "/small.txt", "GET", ""},
      {"head", {"-I"}, "/small.txt", "HEAD", ""},
      {"directory-redirect", {}, "/docs?a=1", "GET", ""},
      {"php", {}, "/echo.php?q=1", "GET", ""},
      {"php-upload", {"--data-binary", "@" + upload.string()}, "/echo.php?q=2", "POST", upload_body},
      {"large-file", {}, "/large.bin", "GET", ""},
      {"upload-unread", {"--data-binary", "@" + upload.string()}, "/small.txt", "POST", upload_body},
  };
  // What curl sends, so that the raw requests are logged alike.
  const auto raw_request = [&](const Case& c, const std::string& agent) {
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nUser-Agent: " + agent + "\r\nAccept: */*\r\n";
    if (c.method == "POST") {
      request += "Content-Length: " + std::to_string(c.body.size()) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    }
    return request + "\r\n" + c.body;
  };
  std::vector<std::string> http1_replies, http1_lines;
  // The first fetch warms the shared cache, so that the small file is answered from memory.
  curl_fetch({"--http1.1"}, server.http("/small.txt"));

  int n = 0;
  for (const Case& c : cases) {
    std::map<std::string, std::string> replies, lines;
    for (const std::string version : {"http1.1", "h2c", "h2"}) {
      const std::string agent = "case-" + std::to_string(++n);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-A", agent});
      std::string url;
      if (version == "h2") {
        const auto tls = server.tls_options();
        args.insert(args.end(), tls.begin(), tls.end());
        args.push_back("--http2");
        url = server.https(c.path);
      } else {
        args.push_back(version == "h2c" ? "--http2-prior-knowledge" : "--http1.1");
        url = server.http(c.path);
      }
      const CurlReply reply = curl_fetch(args, url);
      ASSERT_EQ(reply.exit_code, 0) << c.name << " " << version << " " << reply.error;
      replies[version] = comparable_reply(reply);
      lines[version] = comparable_log_line(server.child(), agent);
    }
    EXPECT_EQ(replies["h2c"], replies["http1.1"]) << c.name;
    EXPECT_EQ(replies["h2"], replies["http1.1"]) << c.name;
    EXPECT_EQ(lines["h2c"], lines["http1.1"]) << c.name;
    EXPECT_EQ(lines["h2"], lines["http1.1"]) << c.name;
    EXPECT_NE(lines["http1.1"].find("\"result\":\"completed\""), std::string::npos) << c.name << lines["http1.1"];
    http1_replies.push_back(replies["http1.1"]);
    http1_lines.push_back(lines["http1.1"]);
  }

  // HTTP/1.1 on one connection: every case pipelined in one write (twice over, so that ready
  // answers follow waiting ones and the other way round), then a keep-alive sequence, one
  // request after the other's answer, waiting and ready answers alternating.
  std::vector<std::size_t> pipelined;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) pipelined.push_back(i);
  }
  const std::vector<std::size_t> sequence = {4, 0, 6, 1, 5, 2, 7, 3, 4, 1};
  for (const bool pipelining : {true, false}) {
    const std::vector<std::size_t>& order = pipelining ? pipelined : sequence;
    const std::string how = pipelining ? "pipelined" : "keep-alive";
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::vector<Http1Response> responses;
    std::vector<std::string> agents;
    std::string all;
    std::vector<std::string_view> methods;
    for (const std::size_t i : order) {
      agents.push_back(how + "-" + std::to_string(++n));
      methods.push_back(cases[i].method);
      const std::string request = raw_request(cases[i], agents.back());
      if (pipelining) {
        all += request;
        continue;
      }
      ASSERT_TRUE(client.send(request));
      responses.push_back(read_http1_response(client, cases[i].method, 30s));
    }
    const auto began = std::chrono::steady_clock::now();
    if (pipelining) {
      ASSERT_TRUE(client.send(all));
      // Two 3 MiB files and two PHP answers among them: under a loaded sanitizer build this takes
      // far longer than on an idle machine.
      responses = read_http1_responses(client, methods, 180s);
    }
    ASSERT_EQ(responses.size(), order.size())
        << how << ": the last answer read after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
        << " s: status " << responses.back().status << ", " << responses.back().body.size() << " body bytes"
        << (responses.back().closed ? ", connection ended or limit passed" : "");
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Case& c = cases[order[k]];
      EXPECT_TRUE(responses[k].complete && !responses[k].closed) << how << " " << k << " " << c.name;
      EXPECT_EQ(comparable_reply(responses[k]), http1_replies[order[k]]) << how << " " << k << " " << c.name;
      EXPECT_EQ(comparable_log_line(server.child(), agents[k]), http1_lines[order[k]]) << how << " " << k << " " << c.name;
    }
  }
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

}  // namespace
}  // namespace kestro::testing
