// The built kestrohttpd serving HTTP/3: headless Chromium loads a page and a 1 MiB file over QUIC,
// the TCP answers announce the UDP port in alt-svc; our own ngtcp2/nghttp3 client drives the
// refused requests, the stream limit, connection refusals and the closes at shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/hash.hpp"
#include "support/answers.hpp"
#include "support/certs.hpp"
#include "support/chromium.hpp"
#include "support/h3_client.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A kestrohttpd with `http3` on: a plain listener and a TLS listener that also serves QUIC.
class Http3Server {
 public:
  // `extra_config` adds top-level lines, `site_config` lines to the one site.
  explicit Http3Server(const std::string& extra_config = "", const std::string& site_config = "") {
    dir_.mkdir("public");
    cert_ = make_certificate(dir_.path(), "site", {"localhost"});
    config_ = dir_.write("kestrohttp.toml", "listen = \"127.0.0.1:0\"\nhttp3 = true\n" + extra_config +
                                                "\n[tls]\nlisten = \"127.0.0.1:0\"\nfullchain = \"" +
                                                cert_.fullchain.string() + "\"\nprivate_key = \"" +
                                                cert_.key.string() + "\"\n\n[[sites]]\nhosts = [\"localhost\"]\nroot = \"" +
                                                (dir_.path() / "public").string() + "\"\n" + site_config);
  }

  void start() {
    RunOptions options;
    options.env["KESTRO_LOG"] = "kestrohttpd=debug";
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", config_.string()}, options);
    auto out = child_->wait_for_output("\"HTTP/3 UDP listener ready\"", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    static const std::regex ready(R"re("HTTP/3 UDP listener ready","listen":"127\.0\.0\.1:(\d+)","protocol":"h3")re");
    std::smatch m;
    if (!std::regex_search(*out, m, ready)) throw std::runtime_error("no HTTP/3 port in: " + *out);
    udp_port_ = std::stoi(m[1]);
    // Each listener logs "listener bound" and then its ready line on its own, in either order
    // between the two listeners. The TLS listener's lines name the port it shares with QUIC, so
    // wait for its "tls":true as well before reading the bound TLS port.
    for (const char* line : {R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)",
                             R"("tls":true)"}) {
      out = child_->wait_for_output(line, 60s);
      if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    }
    tls_port_ = bound_ports(*out).tls;
    if (tls_port_ == 0) throw std::runtime_error("no TLS port in: " + *out);
  }

  Child& child() { return *child_; }
  int udp_port() const { return udp_port_; }
  int tls_port() const { return tls_port_; }
  const TempDir& dir() const { return dir_; }
  const CertFiles& cert() const { return cert_; }

 private:
  TempDir dir_;
  CertFiles cert_;
  std::filesystem::path config_;
  std::optional<Child> child_;
  int udp_port_ = 0;
  int tls_port_ = 0;
};

// The page reports the protocol of itself and of a fetched file, with the file's SHA-256.
constexpr const char* kReportPage = R"(<!doctype html><html><body><pre id="out">pending</pre><script>
(async () => {
  const page = performance.getEntriesByType('navigation')[0].nextHopProtocol;
  const r = await fetch('/big.bin');
  const bytes = await r.arrayBuffer();
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  const hex = Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('');
  const file = performance.getEntriesByName(new URL('/big.bin', location).href)[0].nextHopProtocol;
  document.getElementById('out').textContent =
      'page=' + page + ' file=' + file + ' status=' + r.status + ' length=' + bytes.byteLength + ' sha256=' + hex;
})().catch(e => { document.getElementById('out').textContent = 'error ' + e; });
</script></body></html>
)";

std::string random_bytes(std::size_t n) {
  std::mt19937_64 generator(20261214);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(ServerHttp3, ChromiumLoadsAPageAndAOneMebibyteFileOverQuic) {
  if (!have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  Http3Server server;
  server.dir().write("public/index.html", kReportPage);
  const std::string big = random_bytes(1024 * 1024);
  server.dir().write("public/big.bin", big);
  server.start();
  // QUIC and TCP share the port that alt-svc announces.
  EXPECT_EQ(server.udp_port(), server.tls_port());

  const std::optional<std::string> dom =
      chromium_dump_dom(server.udp_port(), "/index.html", spki_hash(server.cert().cert));
  ASSERT_TRUE(dom) << server.child().err();
  const std::string expected =
      "page=h3 file=h3 status=200 length=1048576 sha256=" + to_hex(sha256(std::string_view(big)));
  EXPECT_NE(dom->find(expected), std::string::npos) << *dom << "\nexpected: " << expected;

  // The access log saw both requests complete, the file with every byte.
  const std::string log = server.child().out();
  EXPECT_NE(log.find(R"("requested_path":"/index.html")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"x("body_expected_bytes":"Some(1048576)","body_bytes":1048576)x"), std::string::npos) << log;

  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait(45s), 0) << server.child().err();
}

TEST(ServerHttp3, TcpAnswersAnnounceTheQuicPort) {
  Http3Server server;
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const CurlReply reply = curl_fetch({"--http2", "--cacert", server.cert().cert.string(), "--resolve",
                                      "localhost:" + std::to_string(server.tls_port()) + ":127.0.0.1"},
                                     "https://localhost:" + std::to_string(server.tls_port()) + "/index.html");
  ASSERT_EQ(reply.exit_code, 0) << reply.error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.headers.find("alt-svc: h3=\":" + std::to_string(server.udp_port()) + "\"; ma=300"),
            std::string::npos)
      << reply.headers;
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait(45s), 0) << server.child().err();
}

H3Request with_fields(H3Request request, const H3Fields& fields) {
  for (const auto& field : fields) request.fields.push_back(field);
  return request;
}

TEST(ServerHttp3, RefusedRequestsGetTheirStreamCodesAndNoResponse) {
  Http3Server server;
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const int port = server.udp_port();
  const std::string authority = "localhost:" + std::to_string(port);

  struct Case {
    std::string name;
    H3Request request;
    std::uint64_t code;
  };
  const std::vector<Case> cases = {
      {"CONNECT", {{{":method", "CONNECT"}, {":authority", authority}}, std::nullopt}, 0x10b},
      {"scheme http",
       {{{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/index.html"}}, std::nullopt},
       0x10e},
      {"duplicate content-length",
       {with_fields(h3_get(port, "/index.html"), {{"content-length", "3"}, {"content-length", "3"}}).fields, "abc"},
       0x10e},
      {"non-numeric content-length",
       {with_fields(h3_get(port, "/index.html"), {{"content-length", "3x"}}).fields, "abc"},
       0x10e},
      {"head over the field section limit",
       {with_fields(h3_get(port, "/index.html"), {{"x-large", std::string(33 * 1024, 'a')}}).fields, std::nullopt},
       0x10e},
      {"body longer than its content-length",
       {with_fields(h3_get(port, "/index.html"), {{"content-length", "5"}}).fields, "1234567"},
       0x10e},
  };
  H3Client client(port);
  for (const Case& c : cases) {
    const H3Reply reply = client.fetch(c.request, 20s);
    EXPECT_EQ(reply.status, 0) << c.name;
    ASSERT_TRUE(reply.reset_code) << c.name;
    EXPECT_EQ(*reply.reset_code, c.code) << c.name;
  }
  // The connection still serves an ordinary request afterwards.
  const H3Reply ok = client.fetch(h3_get(port, "/index.html"), 20s);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");
  EXPECT_EQ(ok.header("alt-svc"), "h3=\":" + std::to_string(port) + "\"; ma=300");
  EXPECT_FALSE(ok.reset_code);
  // The requests refused on their fields alone never reach the handler and leave no access-log line.
  // The one whose body overruns its content-length is refused only when the excess arrives, after
  // its answer has begun: its line says it was interrupted. The ordinary request's line is written
  // when its stream has closed, which waits on this client's acknowledgements: it may be there or not.
  const std::string line_of_index = R"("requested_path":"/index.html","resolved_path":"/index.html","handler":"static")";
  const std::string log = server.child().out();
  int completed = 0;
  int interrupted = 0;
  int other = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kestrohttpd::access_log") == std::string::npos) continue;
    if (line.find(line_of_index) == std::string::npos) ++other;
    else if (line.find(R"("result":"completed")") != std::string::npos) ++completed;
    else if (line.find(R"("result":"interrupted")") != std::string::npos) ++interrupted;
    else ++other;
  }
  EXPECT_LE(completed, 1) << log;
  EXPECT_LE(interrupted, 1) << log;
  EXPECT_EQ(other, 0) << log;
}

TEST(ServerHttp3, ThirtyTwoRequestsRunAtOnceAndHeadGetsNoBody) {
  // Admission limits that 32 requests at once from one client stay within.
  Http3Server server("[protection]\ninflight_per_ip = 64\nper_ip = {requests_per_second = 1000.0, burst = 1000}\n");
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const int port = server.udp_port();
  H3Client client(port);
  std::vector<H3Request> requests(32, h3_get(port, "/index.html"));
  client.send(requests);
  // A 33rd stream has no credit until one of the 32 has closed.
  EXPECT_THROW(client.send({h3_get(port, "/index.html")}), std::runtime_error);
  ASSERT_TRUE(client.wait_streams(30s));
  for (const H3Reply& reply : client.replies()) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello\n");
  }
  H3Request head = h3_get(port, "/index.html");
  head.fields[0].second = "HEAD";
  const H3Reply reply = client.fetch(head, 20s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), "6");
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.complete);
}

TEST(ServerHttp3, SegmentedSendsReachAGroClientWholeAndInOrder) {
  // The load generator's client takes the server's segmented sends as one coalesced read each and
  // splits them itself: ten 1 MiB answers at once (sends of many full-size datagrams, the last
  // one of a batch shorter) and a small one must arrive byte for byte.
  Http3Server server("[protection]\ninflight_per_ip = 64\n");
  const std::string big = random_bytes(1 << 20);
  server.dir().write("public/big.bin", big);
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const int port = server.udp_port();
  H3ClientOptions options;
  options.coalesced_receive = true;
  H3Client client(port, options);
  std::vector<H3Request> requests(10, h3_get(port, "/big.bin"));
  requests.push_back(h3_get(port, "/index.html"));
  client.send(requests);
  ASSERT_TRUE(client.wait_streams(60s));
  ASSERT_EQ(client.replies().size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const H3Reply& reply = client.replies()[i];
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_TRUE(reply.complete) << i;
    if (i + 1 < requests.size()) {
      EXPECT_EQ(reply.body.size(), big.size()) << i;
      EXPECT_TRUE(reply.body == big) << i;
    } else {
      EXPECT_EQ(reply.body, "hello\n");
    }
  }
}

// Bytes of `n` for a file of that size (a different stream for every size).
std::string sized_bytes(std::size_t n) {
  std::mt19937_64 generator(n);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(ServerHttp3, BodiesAroundDatagramAndWindowSizesArriveWholeOnEveryKindOfClient) {
  // Sizes on either side of the datagram sizes (the Internet's 1200-1452 bytes, a 4 KiB client's
  // datagrams), of a data piece, of the stream and connection windows
  // and of the server's send buffers, all at once on one connection.
  Http3Server server("[protection]\ninflight_per_ip = 64\nper_ip = {requests_per_second = 1000.0, burst = 1000}\n");
  const std::vector<std::size_t> sizes = {0,     1,     1100,  1453,  4095,   4096,   4097,   16383,
                                          16384, 16385, 65535, 65537, 262143, 262145, 1048577};
  std::map<std::size_t, std::string> files;
  for (const std::size_t size : sizes) {
    files[size] = sized_bytes(size);
    server.dir().write("public/" + std::to_string(size) + ".bin", files[size]);
  }
  server.start();
  const int port = server.udp_port();

  struct Kind {
    std::string name;
    bool coalesced;            // reads up to 64 KiB datagrams (UDP_GRO), else 4 KiB ones
    std::uint64_t window;      // the client's receive window per stream
    std::size_t max_datagram;  // what its transport parameters allow the server to send
    bool qpack_table;          // response heads may use a QPACK dynamic table
  };
  const std::vector<Kind> kinds = {
      {"4 KiB datagrams", false, 1 << 20, 4096, false},
      {"large datagrams", true, 1 << 20, 65527, true},
      // A window below one large datagram: the server must send less than it could.
      {"large datagrams, 8 KiB stream window", true, 8192, 65527, false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    H3ClientOptions options;
    options.coalesced_receive = kind.coalesced;
    options.stream_window = kind.window;
    if (kind.qpack_table) {
      options.qpack_table_capacity = 4096;
      options.qpack_blocked_streams = 100;
    }
    H3Client client(port, options);
    std::vector<H3Request> requests;
    for (const std::size_t size : sizes) requests.push_back(h3_get(port, "/" + std::to_string(size) + ".bin"));
    client.send(requests);
    ASSERT_TRUE(client.wait_streams(120s));
    ASSERT_EQ(client.replies().size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const H3Reply& reply = client.replies()[i];
      EXPECT_EQ(reply.status, 200) << sizes[i];
      EXPECT_TRUE(reply.complete) << sizes[i];
      EXPECT_EQ(reply.header("content-length"), std::to_string(sizes[i]));
      EXPECT_EQ(reply.body.size(), sizes[i]);
      EXPECT_TRUE(reply.body == files[sizes[i]]) << sizes[i];
    }
    // The server keeps to the client's limit.
    EXPECT_LE(client.largest_datagram(), kind.max_datagram);
  }
}

TEST(ServerHttp3, HundredsOfRequestsOnOneConnectionEachGetTheirWholeBody) {
  // Far more requests than the 32 streams of credit, 32 kept in flight as the credit comes back
  // (the load generator's way, replies dropped as they close).
  Http3Server server("[protection]\ninflight_per_ip = 64\nper_ip = {requests_per_second = 1000.0, burst = 1000}\n");
  const std::string body = sized_bytes(20000);
  server.dir().write("public/file.bin", body);
  server.start();
  const int port = server.udp_port();
  int closed = 0, whole = 0;
  H3ClientOptions options;
  options.coalesced_receive = true;
  options.keep_bodies = false;
  options.qpack_table_capacity = 4096;
  options.qpack_blocked_streams = 100;
  options.on_closed = [&](const H3Reply& reply) {
    ++closed;
    if (reply.status == 200 && reply.complete && reply.body_bytes == body.size()) ++whole;
  };
  H3Client client(port, options);
  constexpr int kRequests = 300;
  int sent = 0;
  for (int round = 0; closed < kRequests && round < 100000 && !client.closed(); ++round) {
    const int starting = std::min<int>(static_cast<int>(client.stream_credit()), kRequests - sent);
    if (starting > 0) {
      client.send(std::vector<H3Request>(static_cast<std::size_t>(starting), h3_get(port, "/file.bin")));
      sent += starting;
    }
    client.step(100ms);
    // The server's log lines are read as they come, so that it never waits for room to write them.
    (void)server.child().out();
  }
  EXPECT_FALSE(client.closed()) << std::hex << client.closed()->code << " " << client.closed()->reason << "\n"
                                << server.child().out() << server.child().err();
  EXPECT_EQ(sent, kRequests);
  EXPECT_EQ(closed, kRequests);
  EXPECT_EQ(whole, kRequests);
  EXPECT_TRUE(client.replies().empty());
}

TEST(ServerHttp3, AClientThatReadsLateAndDropsDatagramsStillGetsEveryByte) {
  // A small receive buffer and pauses between reads: large datagrams overflow it and are lost,
  // and the server sends them again until two 1 MiB answers are whole.
  Http3Server server("[protection]\ninflight_per_ip = 64\n");
  const std::string big = sized_bytes(1 << 20);
  server.dir().write("public/big.bin", big);
  server.start();
  const int port = server.udp_port();
  H3ClientOptions options;
  options.coalesced_receive = true;
  options.receive_buffer = 32 * 1024;
  H3Client client(port, options);
  client.send({h3_get(port, "/big.bin"), h3_get(port, "/big.bin")});
  for (int round = 0; round < 20000 && !client.closed(); ++round) {
    const auto& replies = client.replies();
    if (std::all_of(replies.begin(), replies.end(), [](const H3Reply& r) { return r.closed; })) break;
    std::this_thread::sleep_for(2ms);
    client.step(0ms);
  }
  ASSERT_EQ(client.replies().size(), 2u);
  for (const H3Reply& reply : client.replies()) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.body == big);
  }
}

TEST(ServerHttp3, AttemptsWithoutASlotOrWithoutH3AreRefused) {
  Http3Server server("[protection]\nmax_connections = 1\nconnections_per_ip = 1\n");
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const int port = server.udp_port();
  {
    // A client offering only h2 has no protocol in common with the server.
    H3ClientOptions h2_only;
    h2_only.alpn = "h2";
    const std::optional<H3Close> refused = h3_refused(port, h2_only);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->application);
    EXPECT_EQ(refused->code, 0x100u + 120u);  // the TLS alert no_application_protocol
  }
  // The refused attempt held the one connection slot until its connection ended on the server's
  // side, which may come a little after the client saw the close.
  std::optional<H3Client> first;
  for (int attempt = 1; !first; ++attempt) {
    try {
      first.emplace(port);
    } catch (const std::runtime_error&) {
      if (attempt == 50) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(first->fetch(h3_get(port, "/index.html")).status, 200);
  const std::optional<H3Close> refused = h3_refused(port);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->application);
  EXPECT_EQ(refused->code, 0x2u);  // CONNECTION_REFUSED
}

TEST(ServerHttp3, TheLifetimeEndsAcceptingWithGoawayAndTheConnectionCloses) {
  Http3Server server("[protection]\nconnection_lifetime_seconds = 1\n");
  server.dir().write("public/index.html", "hello\n");
  server.start();
  const int port = server.udp_port();
  H3Client client(port);
  EXPECT_EQ(client.fetch(h3_get(port, "/index.html")).status, 200);
  // One second after set-up the server takes no more requests: GOAWAY names the stream after the
  // last one it accepted, and after the close wait the connection ends with no error.
  const std::optional<H3Close> closed = client.wait_closed(20s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(client.goaway(), 4);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 0x100u);
  EXPECT_EQ(closed->reason, "connection complete");
  // A new connection is served as before.
  H3Client next(port);
  EXPECT_EQ(next.fetch(h3_get(port, "/index.html")).status, 200);
}

TEST(ServerHttp3, ShutdownDrainsWithGoawayAndClosesWithNoError) {
  // The stalled connection must outlast the listener's drain without being closed as idle.
  Http3Server server("[protection]\nidle_connection_seconds = 120\n");
  server.dir().write("public/index.html", "hello\n");
  server.dir().write("public/big.bin", random_bytes(1024 * 1024));
  server.start();
  const int port = server.udp_port();

  // An idle connection and one whose client stopped reading a large response.
  H3Client idle(port);
  ASSERT_EQ(idle.fetch(h3_get(port, "/index.html")).status, 200);
  H3ClientOptions stalled_options;
  stalled_options.stream_window = 16384;
  stalled_options.read_bodies = false;
  H3Client stalled(port, stalled_options);
  stalled.send({h3_get(port, "/big.bin")});
  stalled.run_for(1s);
  ASSERT_EQ(stalled.replies()[0].status, 200);

  server.child().signal(SIGINT);
  // The idle connection gets GOAWAY (stream 4: one request was accepted) and, when it does not
  // close itself, the final close after the drain's wait.
  const std::optional<H3Close> idle_close = idle.wait_closed(20s);
  ASSERT_TRUE(idle_close);
  EXPECT_EQ(idle.goaway(), 4);
  EXPECT_TRUE(idle_close->application);
  EXPECT_EQ(idle_close->code, 0x100u);
  EXPECT_EQ(idle_close->reason, "connection complete");
  // The stalled one is still open when the listener's drain runs out and closes it.
  const std::optional<H3Close> stalled_close = stalled.wait_closed(60s);
  ASSERT_TRUE(stalled_close);
  EXPECT_TRUE(stalled_close->application);
  EXPECT_EQ(stalled_close->code, 0x100u);
  EXPECT_EQ(stalled_close->reason, "server stopping") << server.child().out();
  EXPECT_EQ(server.child().wait(30s), 0) << server.child().err();
}

TEST(ServerHttp3, PhpAnswersBodiesOverTheLimitWith413AndStreamsFlushedOutputAsItComes) {
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 missing";
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Http3Server server("max_body_bytes = 100000\n[php_streaming]\nwait_ms = 200\n",
                     "php_fpm_socket = \"" + fpm.endpoint() + "\"\nphp_fpm_streaming = true\n");
  server.dir().write("public/length.php", "<?php echo strlen(file_get_contents('php://input'));");
  server.dir().write("public/.htaccess", "RewriteEngine On\nRewriteRule ^form$ length.php [L]\n");
  server.dir().write("public/page.txt", "page\n");
  server.dir().write("public/flush.php",
                     "<?php header('X-Stream: yes'); echo \"first\\n\"; flush(); sleep(3); echo \"second\\n\";");
  server.start();
  const int port = server.udp_port();
  H3Client client(port);

  struct Case {
    std::string name;
    std::size_t length;
    bool declared;  // with a content-length
    int status;
    std::string body;
    std::string path = "/length.php";
  };
  // The HTTP/3 layer holds every body to the limit itself, in whatever chunks it arrives and
  // whatever handler follows: PHP directly or behind a rewrite, or a static file that reads none.
  const std::vector<Case> cases = {
      {"exactly the limit", 100000, true, 200, "100000"},
      {"the limit without a length", 100000, false, 200, "100000"},
      {"one byte over, declared", 100001, true, 413, "Body too large\n"},
      {"one byte over, undeclared", 100001, false, 413, "Body too large\n"},
      // More than the stream's receive window: the server answers without waiting for the rest.
      {"far over, undeclared", 3 << 20, false, 413, "Body too large\n"},
      {"far over, through a rewrite", 3 << 20, false, 413, "Body too large\n", "/form"},
      {"within the limit, through a rewrite", 5000, false, 200, "5000", "/form"},
      {"far over, to a static file", 3 << 20, false, 405, "Method not allowed\n", "/page.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H3Request post = h3_get(port, c.path);
    post.fields[0].second = "POST";
    if (c.declared) post.fields.emplace_back("content-length", std::to_string(c.length));
    post.body = std::string(c.length, 'p');
    const H3Reply reply = client.fetch(post, 30s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.complete);
  }

  // Flushed output comes with its head while the script still sleeps, then the rest.
  const auto started = std::chrono::steady_clock::now();
  const std::size_t index = client.send({h3_get(port, "/flush.php")}).front();
  while (client.replies()[index].body.empty() && std::chrono::steady_clock::now() - started < 20s) client.run_for(50ms);
  const H3Reply early = client.replies()[index];
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.header("x-stream"), "yes");
  EXPECT_EQ(early.header("content-length"), "");
  EXPECT_EQ(early.body, "first\n");
  EXPECT_FALSE(early.complete);
  ASSERT_TRUE(client.wait_streams(20s));
  EXPECT_EQ(client.replies()[index].body, "first\nsecond\n");
  EXPECT_TRUE(client.replies()[index].complete);
}

// Answers that are ready at once (a refusal, a cached small file, HEAD, a redirect) go out from
// the endpoint's read processing without a task; answers that wait (PHP through php-fpm, a large
// file read on the blocking pool, requests whose body is still arriving) go through a task.
// Either way an HTTP/3 client gets the same bytes, and the access log the same line, as
// HTTP/1.1 and HTTP/2 over TLS.
TEST(ServerHttp3, ReadyAndWaitingAnswersMatchHttp1AndHttp2) {
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Http3Server server("", "php_fpm_socket = \"" + fpm.endpoint() + "\"\n");
  const auto upload_file = write_answer_fixtures(server.dir());
  const std::string upload = read_file(upload_file);
  server.start();
  const int port = server.udp_port();
  const std::vector<std::string> tls = {"--cacert", server.cert().cert.string(), "--resolve",
                                        "localhost:" + std::to_string(server.tls_port()) + ":127.0.0.1"};
  const std::string origin = "https://localhost:" + std::to_string(server.tls_port());

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool with_upload;
  };
  const std::vector<Case> cases = {
      {"refusal", "GET", "/missing", false},
      {"hot-file", "GET", "/small.txt", false},
      {"head", "HEAD", "/small.txt", false},
      {"directory-redirect", "GET", "/docs?a=1", false},
      {"php", "GET", "/echo.php?q=1", false},
      {"php-upload", "POST", "/echo.php?q=2", true},
      {"large-file", "GET", "/large.bin", false},
      {"upload-unread", "POST", "/small.txt", true},
  };
  // The first fetch warms the shared cache, so that the small file is answered from memory.
  curl_fetch(tls, origin + "/small.txt");

  H3Client client(port);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> replies, lines;
    for (const std::string version : {"http1.1", "h2", "h3"}) {
      const std::string agent = "h3-case-" + std::to_string(++n);
      if (version == "h3") {
        H3Request request = h3_get(port, c.path);
        request.fields[0].second = c.method;
        request.fields[4] = {"user-agent", agent};
        request.fields.emplace_back("accept", "*/*");
        if (c.with_upload) {
          request.fields.emplace_back("content-length", std::to_string(upload.size()));
          request.fields.emplace_back("content-type", "application/x-www-form-urlencoded");
          request.body = upload;
        }
        const H3Reply reply = client.fetch(request, 30s);
        ASSERT_TRUE(reply.complete) << version;
        replies[version] = comparable_reply(as_curl_reply(reply));
        // The server logs an answer once the client has acknowledged all of it: the client runs
        // until then.
        const std::string needle = "\"user_agent\":\"" + agent + "\"";
        for (int round = 0; round < 500 && !server.child().wait_for_output(needle, 10ms); ++round) client.run_for(40ms);
      } else {
        std::vector<std::string> args = tls;
        args.insert(args.end(), {version == "h2" ? "--http2" : "--http1.1", "-A", agent});
        if (c.method == "HEAD") args.push_back("-I");
        if (c.with_upload) args.insert(args.end(), {"--data-binary", "@" + upload_file.string()});
        const CurlReply reply = curl_fetch(args, origin + c.path);
        ASSERT_EQ(reply.exit_code, 0) << version << " " << reply.error;
        replies[version] = comparable_reply(reply);
      }
      lines[version] = comparable_log_line(server.child(), agent);
    }
    EXPECT_EQ(replies["h3"], replies["http1.1"]);
    EXPECT_EQ(replies["h3"], replies["h2"]);
    EXPECT_EQ(lines["h3"], lines["http1.1"]);
    EXPECT_NE(lines["h3"].find("\"result\":\"completed\""), std::string::npos) << lines["h3"];
  }
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

}  // namespace
}  // namespace kestro::testing
