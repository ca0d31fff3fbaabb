// Real TLS handshakes: a handshake-only listener built on Boost.Asio with the listener's TLS
// configuration, and `openssl s_client` as the client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "server/tls.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::CertFiles;
using testing::CertOptions;
using testing::KeyType;
using testing::TempDir;

// Accepts TCP connections on 127.0.0.1, runs the TLS server handshake with the configuration that
// the cell holds at accept time, records what the server side saw, and closes the connection.
class HandshakeListener {
 public:
  struct Seen {
    std::string server_name;  // "" without SNI
    std::string alpn;
  };

  explicit HandshakeListener(std::shared_ptr<TlsConfigCell> cell)
      : cell_(std::move(cell)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HandshakeListener() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto config = current_tls_config(*cell_);
    if (!config) co_return;
    asio::ssl::stream<tcp::socket> tls(std::move(socket), (*config)->asio_context());
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Seen seen;
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) seen.server_name = name;
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &alpn, &alpn_length);
    seen.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::shared_ptr<TlsConfigCell> cell_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

struct ClientResult {
  bool connected = false;  // the handshake completed
  std::string peer_cn;
  std::string alpn;  // "" when none was negotiated
  std::string cipher;
  std::string output;
};

// Runs openssl s_client against the listener. `args` are added to the command line.
ClientResult s_client(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto r = testing::run(argv, options);
  ClientResult result;
  result.output = r.out + r.err;
  auto value_after = [&](const std::string& key) -> std::string {
    auto at = r.out.find(key);
    if (at == std::string::npos) return {};
    auto end = r.out.find('\n', at);
    return r.out.substr(at + key.size(), end - at - key.size());
  };
  result.peer_cn = value_after("subject=CN = ");
  result.alpn = value_after("ALPN protocol: ");
  // "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"
  std::string line = value_after("New, ");
  if (auto at = line.find("Cipher is "); at != std::string::npos) result.cipher = line.substr(at + 10);
  result.connected = !result.cipher.empty() && result.cipher != "(NONE)";
  return result;
}

class TlsHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto d = dir_->path();
    default_ =
        new CertFiles(testing::make_certificate(d, "default", CertOptions{{"default.test"}, "", KeyType::rsa2048}));
    a_ = new CertFiles(testing::make_certificate(d, "a", {"a.example"}));
    shop_ = new CertFiles(testing::make_certificate(d, "shop", {"*.shop.local"}));
  }
  static void TearDownTestSuite() {
    delete default_;
    delete a_;
    delete shop_;
    delete dir_;
  }

  static TlsConfig record(bool ordered) {
    TlsConfig r;
    r.fullchain = default_->fullchain.string();
    r.private_key = default_->key.string();
    r.certificates = {Certificate{{"a.example"}, a_->fullchain.string(), a_->key.string()},
                      Certificate{{"*.shop.local"}, shop_->fullchain.string(), shop_->key.string()}};
    r.ordered_sni = ordered;
    if (!ordered) r.certificates.pop_back();  // an exact-name record cannot hold a pattern
    return r;
  }

  static inline TempDir* dir_ = nullptr;
  static inline CertFiles* default_ = nullptr;
  static inline CertFiles* a_ = nullptr;
  static inline CertFiles* shop_ = nullptr;
};

TEST_F(TlsHandshake, ServerNameChoosesTheCertificateAndAlpnPrefersH2) {
  ASSERT_TRUE(testing::have_program("openssl"));
  auto exact = build_certificate_resolver(record(false));
  ASSERT_TRUE(exact) << exact.error().message();
  auto cell = std::make_shared<TlsConfigCell>(*exact);
  HandshakeListener listener(cell);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string cn;
    std::string alpn;
  };
  const std::vector<Case> cases = {
      {"no SNI gets the default", {"-noservername", "-alpn", "h2,http/1.1"}, "default.test", "h2"},
      {"exact name", {"-servername", "a.example", "-alpn", "http/1.1,h2"}, "a.example", "h2"},
      {"exact name in another case", {"-servername", "A.Example", "-alpn", "http/1.1"}, "a.example", "http/1.1"},
      {"unknown name gets the default", {"-servername", "other.example"}, "default.test", ""},
      {"TLS 1.2 with an EC certificate after an RSA default",
       {"-servername", "a.example", "-tls1_2", "-alpn", "h2"},
       "a.example",
       "h2"},
      {"TLS 1.2 default RSA certificate", {"-noservername", "-tls1_2"}, "default.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResult r = s_client(listener.port(), c.args);
    ASSERT_TRUE(r.connected) << r.output;
    EXPECT_EQ(r.peer_cn, c.cn) << r.output;
    EXPECT_EQ(r.alpn, c.alpn) << r.output;
  }
  // The server side saw the names and protocols the client sent.
  auto seen = listener.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].server_name, "");
  EXPECT_EQ(seen[2].server_name, "A.Example");
  EXPECT_EQ(seen[2].alpn, "http/1.1");

  // After a replacement the next connection gets the new configuration.
  auto ordered = build_certificate_resolver(record(true));
  ASSERT_TRUE(ordered) << ordered.error().message();
  cell->replace(*ordered);
  ClientResult r = s_client(listener.port(), {"-servername", "deep.sub.SHOP.local", "-alpn", "h2"});
  ASSERT_TRUE(r.connected) << r.output;
  EXPECT_EQ(r.peer_cn, "*.shop.local");
  EXPECT_EQ(r.alpn, "h2");
  r = s_client(listener.port(), {"-servername", "shop.local"});
  ASSERT_TRUE(r.connected) << r.output;
  EXPECT_EQ(r.peer_cn, "default.test");
}

TEST_F(TlsHandshake, VersionsSuitesAndProtocolsOutsideTheListAreRefused) {
  auto config = build_certificate_resolver(record(false));
  ASSERT_TRUE(config) << config.error().message();
  HandshakeListener listener(std::make_shared<TlsConfigCell>(*config));

  // The server's order of preference decides among the suites both sides have.
  ClientResult r = s_client(listener.port(), {"-servername", "a.example", "-tls1_3"});
  ASSERT_TRUE(r.connected) << r.output;
  EXPECT_EQ(r.cipher, "TLS_AES_256_GCM_SHA384");
  r = s_client(listener.port(), {"-servername", "a.example", "-tls1_2", "-cipher",
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"});
  ASSERT_TRUE(r.connected) << r.output;
  EXPECT_EQ(r.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
  r = s_client(listener.port(), {"-noservername", "-tls1_3", "-groups", "P-384"});
  ASSERT_TRUE(r.connected) << r.output;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string alert;  // part of the client's error output
  };
  const std::vector<Case> refused = {
      {"ALPN without h2 or http/1.1", {"-servername", "a.example", "-alpn", "spdy/3,h3"}, "no application protocol"},
      {"TLS 1.1", {"-servername", "a.example", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
      {"TLS 1.2 suite outside the list", {"-servername", "a.example", "-tls1_2", "-cipher", "AES128-SHA"}, ""},
      {"TLS 1.3 suite outside the list",
       {"-servername", "a.example", "-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"},
       ""},
      {"group outside the list", {"-servername", "a.example", "-tls1_3", "-groups", "ffdhe2048"}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ClientResult result = s_client(listener.port(), c.args);
    EXPECT_FALSE(result.connected) << result.output;
    if (!c.alert.empty()) {
      EXPECT_NE(result.output.find(c.alert), std::string::npos) << result.output;
    }
  }
}

}  // namespace
}  // namespace kestro
