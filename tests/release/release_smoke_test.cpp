// The release build of kestrohttpd (optimised, no sanitizers: what users run), which the other
// tests never start: a static file and a PHP page over HTTP/1.1 (curl), HTTP/2 over TLS (curl) and
// HTTP/3 (our ngtcp2/nghttp3 client), then SIGTERM, a clean exit and nothing left running.
//
// The binary is $KESTRO_RELEASE_BINARY, or build/release/src/kestrohttpd in the source tree
// (scripts/build-server, which ./test runs before this test); without one the test is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "support/certs.hpp"
#include "support/h3_client.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path release_binary() {
  const char* configured = std::getenv("KESTRO_RELEASE_BINARY");
  if (configured && *configured) return configured;
  return source_dir() / "build/release/src/kestrohttpd";
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 generator(73);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(ReleaseSmoke, ServesFilesAndPhpOverEveryProtocolAndStopsCleanly) {
  const std::filesystem::path binary = release_binary();
  if (::access(binary.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no release build at " << binary.string()
                 << " (./test builds it with scripts/build-server; KESTRO_RELEASE_BINARY names another)";
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 missing";

  // Whatever the server starts and leaves behind comes to this process when the server ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  const std::vector<int> own_children = children_of(::getpid());

  TempDir dir;
  const CertFiles cert = make_certificate(dir.path(), "site", {"localhost"});
  const std::string file = random_bytes(300 * 1024);
  dir.write("public/file.bin", file);
  dir.write("public/page.php",
            "<?php echo 'sum=', 6 * 7, ' sapi=', PHP_SAPI, ' ', $_SERVER['REQUEST_METHOD'], ' ', "
            "$_SERVER['REQUEST_URI'], ' body=', strlen(file_get_contents('php://input'));");
  const auto config =
      dir.write("kestrohttp.toml",
                "listen = \"127.0.0.1:0\"\nhttp3 = true\n\n[tls]\nlisten = \"127.0.0.1:0\"\n"
                "fullchain = \"" +
                    cert.fullchain.string() + "\"\nprivate_key = \"" + cert.key.string() +
                    "\"\n\n[[sites]]\nhosts = [\"localhost\"]\nroot = \"" + (dir.path() / "public").string() +
                    "\"\nphp_fpm_socket = \"" + fpm.endpoint() + "\"\n");

  Child server({binary.string(), "--config", config.string()});
  std::optional<std::string> out = server.wait_for_output("\"HTTP/3 UDP listener ready\"", 30s);
  ASSERT_TRUE(out) << server.out() << server.err();
  // Each listener logs its ready line on its own; the TLS one names the port QUIC shares.
  for (const char* line : {R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", R"("tls":true)"}) {
    out = server.wait_for_output(line, 30s);
    ASSERT_TRUE(out) << server.out() << server.err();
  }
  const BoundPorts ports = bound_ports(*out);
  ASSERT_NE(ports.plain, 0) << *out;
  ASSERT_NE(ports.tls, 0) << *out;
  const std::string plain = std::to_string(ports.plain);
  const std::string tls = std::to_string(ports.tls);

  struct Case {
    std::string name;
    std::string path;
    std::string body;  // sent as a POST when not empty
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"static file", "/file.bin", "", file},
      {"PHP page", "/page.php?x=1", "", "sum=42 sapi=fpm-fcgi GET /page.php?x=1 body=0"},
      {"PHP form", "/page.php", "a=1&b=22", "sum=42 sapi=fpm-fcgi POST /page.php body=8"},
  };

  // curl: HTTP/1.1 on the plain listener, HTTP/2 over TLS.
  struct Tcp {
    std::string status_line;
    std::vector<std::string> args;
    std::string origin;
  };
  const std::vector<Tcp> tcp = {
      {"http/1.1 200", {"--http1.1", "--resolve", "localhost:" + plain + ":127.0.0.1"}, "http://localhost:" + plain},
      {"http/2 200",
       {"--http2", "--cacert", cert.cert.string(), "--resolve", "localhost:" + tls + ":127.0.0.1"},
       "https://localhost:" + tls},
  };
  for (const Tcp& protocol : tcp) {
    for (const Case& c : cases) {
      std::vector<std::string> args = protocol.args;
      if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
      const CurlReply reply = curl_fetch(args, protocol.origin + c.path);
      ASSERT_EQ(reply.exit_code, 0) << protocol.status_line << " " << c.name << ": " << reply.error;
      EXPECT_EQ(reply.headers.rfind(protocol.status_line, 0), 0u) << c.name << "\n" << reply.headers;
      EXPECT_TRUE(reply.body == c.expected) << protocol.status_line << " " << c.name << ": " << reply.body.size()
                                            << " bytes, " << reply.body.substr(0, 200);
    }
  }

  {
    H3Client client(ports.tls);
    for (const Case& c : cases) {
      H3Request request = h3_get(ports.tls, c.path);
      if (!c.body.empty()) {
        request.fields[0].second = "POST";
        request.fields.emplace_back("content-type", "application/x-www-form-urlencoded");
        request.body = c.body;
      }
      const H3Reply reply = client.fetch(request, 20s);
      EXPECT_TRUE(reply.complete) << "h3 " << c.name;
      EXPECT_EQ(reply.status, 200) << "h3 " << c.name;
      EXPECT_TRUE(reply.body == c.expected)
          << "h3 " << c.name << ": " << reply.body.size() << " bytes, " << reply.body.substr(0, 200);
    }
    // The connection stays open into the shutdown, which ends it with no error.
    server.signal(SIGTERM);
    const std::optional<H3Close> close = client.wait_closed(20s);
    ASSERT_TRUE(close) << "the server did not close the HTTP/3 connection";
    EXPECT_TRUE(close->application);
    EXPECT_EQ(close->code, 0x100u) << close->reason;
  }
  EXPECT_EQ(server.wait(45s), 0) << server.err();

  // Nothing the server started outlives it: once it is reaped, a new child of this process would
  // be one of its orphans. One that is on its way out gets a moment to finish.
  std::vector<int> left;
  for (const auto deadline = std::chrono::steady_clock::now() + 2s;;) {
    left.clear();
    for (int pid : children_of(::getpid()))
      if (std::find(own_children.begin(), own_children.end(), pid) == own_children.end()) left.push_back(pid);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << "left running after the server's exit: " << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace kestro::testing
