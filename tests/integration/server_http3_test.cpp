// The built kestrohttpd serving HTTP/3: headless Chromium loads a page and a 1 MiB file over QUIC,
// the TCP answers announce the UDP port in alt-svc, and the server stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <regex>

#include "common/hash.hpp"
#include "support/certs.hpp"
#include "support/chromium.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A kestrohttpd with `http3` on: a plain listener and a TLS listener that also serves QUIC.
class Http3Server {
 public:
  explicit Http3Server(const std::string& extra_config = "") {
    dir_.mkdir("public");
    cert_ = make_certificate(dir_.path(), "site", {"localhost"});
    config_ = dir_.write("kestrohttp.toml", "listen = \"127.0.0.1:0\"\nhttp3 = true\n" + extra_config +
                                                "\n[tls]\nlisten = \"127.0.0.1:0\"\nfullchain = \"" +
                                                cert_.fullchain.string() + "\"\nprivate_key = \"" +
                                                cert_.key.string() + "\"\n\n[[sites]]\nhosts = [\"localhost\"]\nroot = \"" +
                                                (dir_.path() / "public").string() + "\"\n");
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
    out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    tls_port_ = bound_ports(*out).tls;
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

}  // namespace
}  // namespace kestro::testing
