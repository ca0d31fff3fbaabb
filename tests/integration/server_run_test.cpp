// The built kestrohttpd serving: start-up on port 0, bind failures, keep-alive, request-head and
// connection limits, TLS with curl and openssl s_client, and a clean end on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "support/certs.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A kestrohttpd serving a temporary configuration, with the bound ports read from its log.
class Server {
 public:
  explicit Server(const std::string& extra_toml, const std::string& listen = "127.0.0.1:0") {
    dir_.mkdir("public");
    dir_.write("public/index.html", "hello\n");
    config_ = dir_.write("kestrohttp.toml", "listen = \"" + listen + "\"\n" + extra_toml +
                                                "\n[[sites]]\nhosts = [\"localhost\", \"127.0.0.1\"]\nroot = \"" +
                                                (dir_.path() / "public").string() + "\"\n");
  }

  // Starts the server and waits for the ready line of the plain listener and, with `tls`, of the
  // TLS listener.
  void start(bool tls = false) {
    RunOptions options;
    options.env["KESTRO_LOG"] = "kestrohttpd=debug";
    std::vector<std::string> argv{kestro_binary(), "--config", config_.string()};
    child_.emplace(argv, options);
    std::optional<std::string> out;
    for (const char* line : {R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)",
                             R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":true)"}) {
      if (std::string_view(line).ends_with("true") && !tls) break;
      out = child_->wait_for_output(line, 60s);
      ASSERT_TRUE(out) << child_->out() << child_->err();
    }
    const BoundPorts ports = bound_ports(*out);
    port_ = ports.plain;
    tls_port_ = ports.tls;
  }

  Child& child() { return *child_; }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const TempDir& dir() const { return dir_; }
  const std::filesystem::path& config() const { return config_; }

  // Open descriptors of the server process.
  int open_descriptors() const {
    int n = 0;
    const std::string path = "/proc/" + std::to_string(child_->pid()) + "/fd";
    if (DIR* d = ::opendir(path.c_str())) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  }

  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::optional<Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

TEST(ServerRun, PortZeroStartUpKeepAliveAndCleanSigint) {
  Server server("");
  server.start();
  ASSERT_GT(server.port(), 0);
  EXPECT_NE(server.child().out().find(R"("message":"KestroHTTP ready","listen":"127.0.0.1:0","tls":false)"),
            std::string::npos)
      << server.child().out();

  auto curl = run({"curl", "-sv", "--max-time", "20", server.url("/a"), server.url("/b")});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_NE(curl.err.find("Re-using existing connection"), std::string::npos) << curl.err;
  EXPECT_EQ(Server::count(curl.err, "Connected to"), 1) << curl.err;

  // A 40 KiB request head is refused; one of 30 KiB is served.
  for (auto [bytes, status] :
       std::vector<std::pair<std::size_t, std::string>>{{40 * 1024, "431"}, {30 * 1024, "200"}}) {
    auto big = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-H",
                    "X-Big: " + std::string(bytes, 'a'), server.url("/")});
    EXPECT_EQ(big.out, status) << bytes;
  }

  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

TEST(ServerRun, APortInUseFailsStartUpWithTheOsError) {
  std::optional<HeldTcpPort> holder(std::in_place);
  Server server("", "127.0.0.1:" + std::to_string(holder->port()));
  auto result = run_kestro({"--config", server.config().string()});
  holder.reset();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(result.out.find("KestroHTTP ready"), std::string::npos) << result.out;
}

TEST(ServerRun, StartUpFailuresEndTheRunWithTheirError) {
  TempDir files;
  const CertFiles cert = make_certificate(files.path(), "site", {"localhost"});
  const std::string not_a_directory = files.write("plain-file", "x").string();
  const int port = free_tcp_port();
  struct Case {
    std::string extra_toml;
    std::string listen;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"trusted_proxy_cidrs = [\"10.0.0.0/8\", \"10.0.0.0\"]\n", "127.0.0.1:0", "invalid IP address syntax"},
      {"acme_root = \"" + not_a_directory + "\"\n", "127.0.0.1:0", "Not a directory (os error 20)"},
      {"acme_root = \"" + (files.path() / "missing").string() + "\"\n", "127.0.0.1:0",
       "No such file or directory (os error 2)"},
      // Two listeners on one address: the second bind fails (no SO_REUSEPORT) after the first
      // listener is already up, and the run still fails as a whole.
      {"[tls]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\nfullchain = \"" + cert.fullchain.string() +
           "\"\nprivate_key = \"" + cert.key.string() + "\"\n",
       "127.0.0.1:" + std::to_string(port), "Address already in use (os error 98)"},
  };
  for (const Case& c : cases) {
    Server server(c.extra_toml, c.listen);
    auto result = run_kestro({"--config", server.config().string()});
    EXPECT_EQ(result.exit_code, 1) << c.extra_toml;
    EXPECT_EQ(result.err, "Error: " + c.error + "\n") << c.extra_toml;
  }
}

TEST(ServerRun, MaxConnectionsOneRejectsTheSecondConnection) {
  Server server("[protection]\nmax_connections = 1\nconnections_per_ip = 1\n");
  server.start();
  {
    RawClient first(server.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(first.read(10s, "\r\n").empty());  // served: the first connection holds the slot

    RawClient second(server.port());
    ASSERT_TRUE(second.connected());
    EXPECT_TRUE(second.closed_by_peer(10s));
  }
  // Both clients have gone, so the server has no idle keep-alive connection to wait out (up to
  // the idle limit) at shutdown.
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

TEST(ServerRun, TheConnectionGateClosesADeniedPeerInEnforceModeOnly) {
  struct Case {
    std::string protection;
    bool served;
  };
  const std::vector<Case> cases = {
      {"deny_cidrs = [\"127.0.0.0/8\"]", false},
      {"deny_cidrs = [\"10.0.0.0/8\", \"::/0\"]", true},
      {"mode = \"observe\"\ndeny_cidrs = [\"127.0.0.0/8\"]", true},
      {"mode = \"off\"\ndeny_cidrs = [\"127.0.0.0/8\"]", true},
  };
  for (const Case& c : cases) {
    Server server("[protection]\n" + c.protection + "\n");
    server.start();
    auto curl = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", server.url()});
    if (c.served) {
      EXPECT_EQ(curl.out, "200") << c.protection << curl.err;
    } else {
      // Closed without an answer: an empty reply or a reset.
      EXPECT_TRUE(curl.exit_code == 52 || curl.exit_code == 56) << c.protection << " exit " << curl.exit_code;
    }
    server.child().signal(SIGTERM);
    EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  }
}

TEST(ServerRun, ConnectionsPerClientAreHeldToTheLimitAndComeBack) {
  Server server("[protection]\nconnections_per_ip = 2\n");
  server.start();
  auto served = [](RawClient& client) {
    return client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") && !client.read(10s, "\r\n").empty();
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(served(*held.back()));
  }
  // A third connection from the same address is closed at once.
  {
    RawClient third(server.port());
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.closed_by_peer(10s));
  }

  // A connection that ends gives its place back.
  held.pop_back();
  bool admitted = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    admitted = served(client);
    if (!admitted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
  held.clear();

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

TEST(ServerRun, TlsListenerWithCurlAndOpensslAndASilentClient) {
  TempDir certs;
  const CertFiles cert = make_certificate(certs.path(), "site", {"localhost"});
  Server server(
      "[protection]\nhandshake_seconds = 1\nidle_connection_seconds = 2\n\n[tls]\nlisten = \"127.0.0.1:0\"\n"
      "fullchain = \"" +
      cert.fullchain.string() + "\"\nprivate_key = \"" + cert.key.string() + "\"\n");
  server.start(true);
  ASSERT_GT(server.tls_port(), 0) << server.child().out();
  const std::string port = std::to_string(server.tls_port());

  {
    RawClient silent(server.tls_port());
    ASSERT_TRUE(silent.connected());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_peer(15s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }

  const std::string url = "https://localhost:" + port + "/";
  auto curl = run({"curl", "-s", "--http1.1", "-o", "/dev/null", "-o", "/dev/null", "-w",
                   "%{http_code} %{num_connects}\n", "--cacert", cert.cert.string(), "--resolve",
                   "localhost:" + port + ":127.0.0.1", "--max-time", "20", url, url});
  EXPECT_EQ(curl.out, "200 1\n200 0\n") << curl.err;

  RunOptions input;
  input.stdin_text = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto s_client = run({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port, "-servername", "localhost",
                       "-alpn", "http/1.1", "-CAfile", cert.cert.string(), "-verify_return_error"},
                      input);
  EXPECT_NE(s_client.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << s_client.out << s_client.err;

  EXPECT_NE(server.child().out().find("TLS handshake rejected or timed out"), std::string::npos);
  server.child().signal(SIGINT);
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
}

TEST(ServerRun, NoDescriptorOutlivesItsConnectionAndShutdownDrains) {
  Server server("[protection]\nidle_connection_seconds = 2\nconnections_per_ip = 256\n");
  server.start();
  // Each event loop keeps a few descriptors of its own once it has served a request (its watch on
  // the site's directories): warm every loop up first. A connection goes to the loop that accepts
  // it first unless that loop holds four or more and more than another, so bursts of connections
  // held open at once reach every loop. (The server's log is read as it goes, so that its pipe never
  // fills and holds the server up.)
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (unsigned i = 0; i < 4 * loops; ++i) held.push_back(std::make_unique<RawClient>(server.port()));
    for (auto& client : held) {
      ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      ASSERT_GT(read_http1_response(*client, "GET").status, 0);
      server.child().out();
    }
  }
  std::this_thread::sleep_for(200ms);
  const int baseline = server.open_descriptors();
  ASSERT_GT(baseline, 0);
  for (int i = 0; i < 20; ++i) {
    auto curl = run({"curl", "-s", "-o", "/dev/null", "--max-time", "20", server.url("/"), server.url("/again")});
    ASSERT_EQ(curl.exit_code, 0);
    server.child().out();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.open_descriptors() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(server.open_descriptors(), baseline);

  // An idle keep-alive connection is still open at SIGTERM: the listener drains it (it ends by
  // its idle limit), then the server exits cleanly.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  server.child().signal(SIGTERM);
  EXPECT_TRUE(idle.closed_by_peer(15s));
  EXPECT_EQ(server.child().wait(60s), 0) << server.child().err();
  EXPECT_EQ(server.child().err(), "");
}

}  // namespace
}  // namespace kestro::testing
