// Streamed PHP responses through the built kestrohttpd from a real php-fpm pool (started by the
// test on loopback), over HTTP/1.1 and HTTP/2 with curl: output that PHP flushes reaches the client
// while the script still sleeps, auto mode sends a small page whole with its length, a client that
// goes away aborts the exchange (PHP sees its connection closed), the PHP time limit gives 504
// before the head and a cut response after it, a back end that dies mid-stream gives a cut
// response, and 100 MiB streamed to a slow reader pass under a 1 MiB PHP buffer budget while the
// server's memory stays flat.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

void write_streaming_site(TempDir& dir) {
  dir.write("public/flush.php",
            "<?php header('X-Stream: yes'); echo \"first\\n\"; flush(); sleep(3); echo \"second\\n\";");
  dir.write("public/page.php", "<?php echo str_repeat('a', 1000);");
  dir.write("public/nothing.php", "<?php http_response_code(204);");
  dir.write("public/hello.php", "<?php echo 'hello';");
  // Writes until PHP notices that nobody reads any more, then leaves a mark.
  dir.write("public/endless.php", R"(<?php
ignore_user_abort(true);
$mark = $_GET['mark'];
for ($i = 0; $i < 600; $i++) {
  echo str_repeat('x', 8192), "\n";
  flush();
  if (connection_aborted()) { file_put_contents($mark, 'aborted'); exit; }
  usleep(50000);
}
file_put_contents($mark, 'finished');
)");
  dir.write("public/slow_head.php", "<?php sleep(4); echo 'late';");
  dir.write("public/slow_tail.php", "<?php echo 'part'; flush(); sleep(4); echo 'rest';");
  // Leaves its pid for the test to kill it mid-stream.
  dir.write("public/dies.php",
            "<?php file_put_contents($_GET['pid'], getmypid()); echo 'before'; flush(); sleep(20); echo 'after';");
  // `mib` MiB in 64 KiB pieces.
  dir.write("public/big.php", R"(<?php
$piece = str_repeat('b', 65536);
for ($i = 0, $n = 16 * (int)$_GET['mib']; $i < $n; $i++) { echo $piece; flush(); }
)");
}

// kestrohttpd with two sites on one php-fpm pool: "on.test" streams at once, "auto.test" in auto
// mode; `extra` adds top-level TOML lines.
class StreamingServer {
 public:
  StreamingServer(TempDir& dir, const std::string& fpm_endpoint, const std::string& extra = "",
                  const RunOptions& run = {}) {
    const std::string root = (dir.path() / "public").string();
    std::string config = "listen = \"127.0.0.1:0\"\n" + extra + "\n[php_streaming]\nwait_ms = 200\n";
    for (const auto& [host, mode] : {std::pair{"on.test", "true"}, std::pair{"auto.test", "\"auto\""}})
      config += std::string("\n[[sites]]\nhosts = [\"") + host + "\"]\nroot = \"" + root + "\"\nphp_fpm_socket = \"" +
                fpm_endpoint + "\"\nphp_fpm_streaming = " + mode + "\n";
    const auto path = dir.write("kestrohttp.toml", config);
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", path.string()}, run);
    auto out = child_->wait_for_output(R"("KestroHTTP ready")", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
  }
  int port() const { return port_; }
  int pid() const { return child_->pid(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};


// curl with the response head and body on its standard output as they arrive.
std::vector<std::string> streaming_curl(const std::string& protocol, const std::string& host, const std::string& url) {
  return {"curl", "-sS", "-N", "-i", "--max-time", "30", protocol, "-H", "Host: " + host, url};
}

CurlReply fetch(const StreamingServer& server, const std::string& protocol, const std::string& host,
                const std::string& path) {
  return curl_fetch({protocol, "-H", "Host: " + host}, server.url(path));
}

class PhpStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 missing";
    write_streaming_site(dir_);
    PhpFpm::Options options;
    options.max_children = 4;
    fpm_.emplace(options);
    ASSERT_TRUE(fpm_->ready()) << fpm_->log();
  }
  TempDir dir_;
  std::optional<PhpFpm> fpm_;
};

TEST_F(PhpStreaming, FlushedOutputArrivesWhileTheScriptStillRuns) {
  StreamingServer server(dir_, fpm_->endpoint());
  // Every protocol and host at once, each on a PHP worker of its own: the scripts sleep side by side.
  struct Stream {
    std::string name;
    std::string protocol;
    std::unique_ptr<Child> curl;
  };
  std::vector<Stream> streams;
  for (const std::string& protocol : curl_cleartext_protocols)
    for (const std::string host : {"on.test", "auto.test"})
      streams.push_back({protocol + " " + host, protocol,
                         std::make_unique<Child>(streaming_curl(protocol, host, server.url("/flush.php")))});
  for (Stream& s : streams) {
    SCOPED_TRACE(s.name);
    auto early = s.curl->wait_for_output("first\n", 20s);
    ASSERT_TRUE(early) << s.curl->out() << s.curl->err();
    for (char& c : *early) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(early->find("x-stream: yes"), std::string::npos) << *early;
    EXPECT_EQ(early->find("second"), std::string::npos) << *early;
    EXPECT_EQ(early->find("content-length"), std::string::npos) << *early;
    if (s.protocol == "--http1.1") {
      EXPECT_NE(early->find("transfer-encoding: chunked"), std::string::npos) << *early;
    }
  }
  for (Stream& s : streams) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.curl->wait(20s), 0) << s.curl->err();
    EXPECT_NE(s.curl->out().find("first\nsecond\n"), std::string::npos) << s.curl->out();
  }
}

TEST_F(PhpStreaming, AutoModeSendsWhatEndsAtOnceWholeWithItsLength) {
  StreamingServer server(dir_, fpm_->endpoint());
  struct Case {
    std::string host;
    std::string path;
    int status;
    std::string length;  // the content-length header, "" for none
  };
  const std::vector<Case> cases = {
      {"auto.test", "/page.php", 200, "1000"},
      {"auto.test", "/nothing.php", 204, ""},
      {"on.test", "/page.php", 200, ""},
  };
  for (const std::string& protocol : curl_cleartext_protocols) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protocol + " " + c.host + c.path);
      CurlReply reply = fetch(server, protocol, c.host, c.path);
      EXPECT_EQ(reply.exit_code, 0) << reply.error;
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.status == 200 ? std::string(1000, 'a') : "");
      const std::size_t at = reply.headers.find("content-length: ");
      const std::string length =
          at == std::string::npos ? "" : reply.headers.substr(at + 16, reply.headers.find('\r', at) - at - 16);
      EXPECT_EQ(length, c.length) << reply.headers;
      if (!c.length.empty()) {
        EXPECT_EQ(reply.headers.find("transfer-encoding"), std::string::npos) << reply.headers;
      }
    }
  }
}

// A streamed PHP answer that an error document replaces is cancelled, and gives its PHP request
// permit back, before the document's own request runs: with one permit in all, a PHP error
// document still comes; a document that cannot be served gives "Error document could not be
// served" with the status, never PHP's own body.
TEST_F(PhpStreaming, AnErrorDocumentReplacesAStreamedAnswerAfterItsExchangeEnded) {
  dir_.write("public/errors/.htaccess", "ErrorDocument 404 /errors/missing-page.html\nErrorDocument 410 /doc.php\n");
  dir_.write("public/errors/not_found.php",
             "<?php http_response_code(404); echo \"php's own body\\n\"; flush(); usleep(300000); echo \"more\\n\";");
  dir_.write("public/errors/gone.php",
             "<?php http_response_code(410); echo \"php's own body\\n\"; flush(); usleep(300000); echo \"more\\n\";");
  dir_.write("public/doc.php", "<?php echo 'document for ', $_SERVER['REDIRECT_STATUS'], \"\\n\";");
  const std::string root = (dir_.path() / "public").string();
  const auto path = dir_.write("one-permit.toml", "listen = \"127.0.0.1:0\"\nmax_php_requests = 1\n"
                                                  "\n[[sites]]\nhosts = [\"on.test\"]\nroot = \"" + root +
                                                  "\"\nphp_fpm_socket = \"" + fpm_->endpoint() +
                                                  "\"\nphp_fpm_streaming = true\n");
  Child server({kestro_binary(), "--config", path.string()});
  const auto out = server.wait_for_output(R"("KestroHTTP ready")", 60s);
  ASSERT_TRUE(out) << server.out() << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(bound_ports(*out).plain);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/errors/not_found.php", 404, "Error document could not be served\n"},
      {"/errors/gone.php", 410, "document for 410\n"},
  };
  for (const std::string& protocol : curl_cleartext_protocols) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protocol + " " + c.path);
      const CurlReply reply = curl_fetch({protocol, "-H", "Host: on.test"}, base + c.path);
      EXPECT_EQ(reply.exit_code, 0) << reply.error;
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(PhpStreaming, AClientThatGoesAwayAbortsTheExchange) {
  StreamingServer server(dir_, fpm_->endpoint());
  for (const std::string& protocol : curl_cleartext_protocols) {
    SCOPED_TRACE(protocol);
    const std::string mark = (dir_.path() / ("mark" + std::to_string(protocol.size()))).string();
    // curl reads the first pieces and then stops at its time limit, closing the connection.
    RunResult cut = run({"curl", "-sS", "-o", "/dev/null", "--max-time", "1", protocol, "-H", "Host: on.test",
                         server.url("/endless.php?mark=" + mark)});
    EXPECT_EQ(cut.exit_code, 28) << cut.err;
    // The server closes its back-end connection, so PHP's next writes fail: it notices long
    // before its 30 seconds of output are done.
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         seen.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
      if (std::filesystem::exists(mark)) seen = read_file(mark);
    EXPECT_EQ(seen, "aborted");
  }
  // The pool still serves.
  for (const std::string& protocol : curl_cleartext_protocols)
    EXPECT_EQ(fetch(server, protocol, "on.test", "/hello.php").body, "hello");
}

TEST_F(PhpStreaming, ThePhpTimeLimitGives504BeforeTheHeadAndACutResponseAfterIt) {
  StreamingServer server(dir_, fpm_->endpoint(), "php_timeout_seconds = 2\n");
  // Each protocol's two requests at once, each on a PHP worker of its own, so the time limits
  // run out side by side.
  const std::vector<std::string>& protocols = curl_cleartext_protocols;
  std::vector<CurlReply> early(protocols.size());
  std::vector<CurlReply> late(protocols.size());
  std::vector<std::thread> fetches;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    fetches.emplace_back([&, i] { early[i] = fetch(server, protocols[i], "on.test", "/slow_head.php"); });
    fetches.emplace_back([&, i] { late[i] = fetch(server, protocols[i], "on.test", "/slow_tail.php"); });
  }
  for (std::thread& t : fetches) t.join();
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    SCOPED_TRACE(protocols[i]);
    EXPECT_EQ(early[i].exit_code, 0) << early[i].error;
    EXPECT_EQ(early[i].status, 504);
    EXPECT_EQ(early[i].body, "PHP timeout\n");

    // The head went out: the body is broken off, never ended as if it were complete.
    EXPECT_NE(late[i].exit_code, 0);
    EXPECT_EQ(late[i].status, 200);
    EXPECT_EQ(late[i].body.substr(0, 4), "part") << late[i].body;
    EXPECT_EQ(late[i].body.find("rest"), std::string::npos) << late[i].body;
  }
}

TEST_F(PhpStreaming, ABackEndThatDiesMidStreamGivesACutResponse) {
  StreamingServer server(dir_, fpm_->endpoint());
  for (const std::string& protocol : curl_cleartext_protocols) {
    SCOPED_TRACE(protocol);
    const std::string pid_file = (dir_.path() / ("pid" + std::to_string(protocol.size()))).string();
    Child curl(streaming_curl(protocol, "on.test", server.url("/dies.php?pid=" + pid_file)));
    ASSERT_TRUE(curl.wait_for_output("before", 20s)) << curl.out() << curl.err();
    const int php = std::stoi(read_file(pid_file));
    ASSERT_EQ(::kill(php, SIGKILL), 0);
    const std::optional<int> exit_code = curl.wait(20s);
    ASSERT_TRUE(exit_code);
    EXPECT_NE(*exit_code, 0) << curl.out();
    EXPECT_EQ(curl.out().find("after"), std::string::npos) << curl.out();
  }
}

// The resident memory of a process, in KiB.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(PhpStreaming, AHundredMebibytesToASlowReaderPassUnderASmallBudget) {
  // Every chunk between php-fpm and the client is charged to the budget until it has been sent,
  // so the response can only pass if the server holds well under 1 MiB of it at any time. A small
  // allocator quarantine keeps the sanitizer's own holdings out of the resident memory.
  RunOptions run;
  run.env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=16";
  StreamingServer server(
      dir_, fpm_->endpoint(),
      "max_buffered_php_bytes = 1048576\nmax_php_output_bytes = 134217728\nphp_timeout_seconds = 120\n", run);
  for (const std::string& protocol : curl_cleartext_protocols) {
    SCOPED_TRACE(protocol);
    const long before = resident_kib(server.pid());
    Child curl({"curl", "-sS", "--max-time", "100", "--limit-rate", "25M", "-o", "/dev/null", "-w",
                "%{http_code} %{size_download}", protocol, "-H", "Host: on.test", server.url("/big.php?mib=100")});
    long peak = before;
    std::optional<int> exit_code;
    while (!(exit_code = curl.wait(200ms))) peak = std::max(peak, resident_kib(server.pid()));
    EXPECT_EQ(*exit_code, 0) << curl.err();
    EXPECT_EQ(curl.out(), "200 104857600");
    EXPECT_LT(peak - before, 48 * 1024) << "resident KiB before " << before << ", peak " << peak;
    std::cout << protocol << ": 100 MiB streamed, server resident memory " << before << " KiB before, peak " << peak
              << " KiB\n";
  }
}

}  // namespace
}  // namespace kestro::testing
