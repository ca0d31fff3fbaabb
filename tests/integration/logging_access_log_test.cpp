// The JSON access log of the built kestrohttpd, driven with curl and raw sockets: exact lines,
// request ids, intents, HEAD, user agents and a client that goes away mid-body.
#include <atomic>
#include <cctype>
#include <csignal>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/logging_server.hpp"
#include "support/php_backends.hpp"

namespace kestro::testing {
namespace {

// True when `text` matches `pattern`, where "@TS@" stands for a timestamp such as
// 2026-12-13T09:13:54.123456Z and "@N@" for a decimal number; everything else is literal.
bool matches_line(std::string_view text, std::string_view pattern) {
  while (!pattern.empty()) {
    if (pattern.starts_with("@TS@")) {
      constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
      if (text.size() < shape.size()) return false;
      for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
      text.remove_prefix(shape.size());
      pattern.remove_prefix(4);
    } else if (pattern.starts_with("@N@")) {
      size_t n = 0;
      while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
      if (n == 0) return false;
      text.remove_prefix(n);
      pattern.remove_prefix(3);
    } else {
      const size_t literal = std::min(pattern.find('@'), pattern.size());
      if (!text.starts_with(pattern.substr(0, literal))) return false;
      text.remove_prefix(literal);
      pattern.remove_prefix(literal);
    }
  }
  return text.empty();
}

std::string hex(long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", value);
  return buf;
}

TEST(LoggingAccessLog, FirstRequestGetsIdEndingInOneAndOneExactLine) {
  LoggingServer server;
  server.start();
  const CurlResponse r = curl_response({"-A", "kestro-test/1.0", server.url("/downloads/app.zip?v=2")});
  ASSERT_GT(r.status, 0);
  // nanoseconds-pid-counter in lower-case hexadecimal; the first request of the process is 1.
  const std::string pid = hex(server.child().pid());
  ASSERT_TRUE(r.request_id.ends_with("-" + pid + "-1")) << r.request_id;

  const std::string line = server.wait_access_line(r.request_id);
  // The stand-in handler sets no content-length of its own; the one the protocol declared from
  // the body's size is the expected length. The handler is "response".
  const std::string expected =
      R"({"timestamp":"@TS@","level":"INFO","fields":{"body_bytes":)" + std::to_string(r.size) +
      ",\"body_expected_bytes\":\"Some(" + std::to_string(r.size) + ")" +
      R"(","cache_status":"BYPASS","client_ip":"127.0.0.1","client_ip_source":"socket",)"
      R"("duration_ms":@N@,"event":"http_request","handler":"response","host":"127.0.0.1:)" +
      std::to_string(server.port()) +
      R"(","intent":"download","message":"HTTP response","method":"GET","peer_ip":"127.0.0.1","request_id":")" +
      r.request_id +
      R"(","requested_path":"/downloads/app.zip","resolved_path":"/downloads/app.zip","result":"completed",)"
      R"("schema_version":1,"status":)" +
      std::to_string(r.status) + R"(,"user_agent":"kestro-test/1.0"},"target":"kestrohttpd::access_log"})";
  EXPECT_TRUE(matches_line(line, expected)) << line << "\n" << expected;

  // The next request counts on.
  const CurlResponse second = curl_response({server.url("/")});
  EXPECT_TRUE(second.request_id.ends_with("-" + pid + "-2")) << second.request_id;
  EXPECT_EQ(server.stop(), 0);
}

TEST(LoggingAccessLog, IntentsByPath) {
  struct Case {
    std::string path;
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"/.well-known/acme-challenge/version.txt", "acme_challenge"},
      {"/version.txt", "update_check"},
      {"/app/latest-linux.yml", "update_check"},
      {"/VERSION.TXT", "web_request"},
      {"/latest.JSON", "web_request"},
      {"/updates/app.zip", "update_download"},
      {"/updates", "web_request"},
      {"/static/app.ZIP", "download"},
      {"/get/tool.AppImage", "download"},
      {"/releases/x/latest.yml", "update_check"},
      {"/file.tar.gz", "download"},
      {"/file.tgz", "web_request"},
      {"/", "web_request"},
  };
  LoggingServer server;
  server.start();
  std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "--path-as-is"};
  for (const Case& c : cases) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(server.url(c.path));
  }
  const RunResult r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Json> records = server.wait_access_records(cases.size());
  for (const Case& c : cases) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const Json& j) { return j["fields"]["requested_path"] == c.path; });
    ASSERT_NE(it, records.end()) << c.path;
    EXPECT_EQ((*it)["fields"]["intent"], c.intent) << c.path;
  }
  // The ACME path is known as such before any handler runs.
  const auto acme = std::find_if(records.begin(), records.end(),
                                 [](const Json& j) { return j["fields"]["intent"] == "acme_challenge"; });
  ASSERT_NE(acme, records.end());
  EXPECT_EQ((*acme)["fields"]["handler"], "acme");
  EXPECT_EQ((*acme)["fields"]["resolved_path"], (*acme)["fields"]["requested_path"]);
}

TEST(LoggingAccessLog, HeadRequestExpectsAndSendsNoBody) {
  LoggingServer server;
  server.start();
  const CurlResponse r = curl_response({"-I", server.url("/index.html")});
  const Json f = Json::parse(server.wait_access_line(r.request_id))["fields"];
  EXPECT_EQ(f["method"], "HEAD");
  EXPECT_EQ(f["body_expected_bytes"], "Some(0)");
  EXPECT_EQ(f["body_bytes"], 0);
  EXPECT_EQ(f["result"], "completed");
  EXPECT_EQ(f["status"], r.status);
}

TEST(LoggingAccessLog, UserAgentIsCutToPrintable512) {
  struct Case {
    std::string name;
    std::vector<std::string> curl_args;
    std::string logged;
  };
  const std::string long_agent(600, 'u');
  const std::vector<Case> cases = {
      {"600 visible characters", {"-A", long_agent}, long_agent.substr(0, 512)},
      {"a byte above 0x7E", {"-A", "agent-\xc3\xa9"}, ""},
      {"no header", {"-H", "User-Agent:"}, ""},
      {"empty header", {"-H", "User-Agent;"}, ""},
      {"tab inside", {"-A", "a\tb"}, "a\tb"},
  };
  LoggingServer server;
  server.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.curl_args;
    args.push_back(server.url("/ua"));
    const CurlResponse r = curl_response(args);
    const Json f = Json::parse(server.wait_access_line(r.request_id))["fields"];
    EXPECT_EQ(f["user_agent"], c.logged);
  }
}

TEST(LoggingAccessLog, HostFromHeaderOrInvalid) {
  struct Case {
    std::vector<std::string> curl_args;
    std::string logged;
  };
  LoggingServer server;
  server.start();
  const std::vector<Case> cases = {
      {{"-H", "Host: example.test:8080"}, "example.test:8080"},
      {{"-H", "Host: user@example.test"}, "invalid"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.curl_args;
    args.push_back(server.url("/host"));
    const CurlResponse r = curl_response(args);
    const Json f = Json::parse(server.wait_access_line(r.request_id))["fields"];
    EXPECT_EQ(f["host"], c.logged);
  }
}

// A client that reads the start of a large response and then resets the connection.
// Several keep-alive clients at once, each sending its requests in one piece: every request gets
// exactly one whole line (lines of the server's threads never interleave), each connection's
// lines come in the order of its requests, and none is missing once the server has stopped.
TEST(LoggingAccessLog, ManyClientsAtOnceGetOneWholeLineEachInOrder) {
  LoggingServer server;
  server.start();
  constexpr int kClients = 8;
  constexpr int kRequests = 30;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
      const timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string requests;
      for (int i = 0; i < kRequests; ++i) {
        requests += "GET /burst/" + std::to_string(c) + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      }
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size())) {
        // Reads until every answer's status line has come.
        std::string got;
        char buf[65536];
        int heads = 0;
        std::size_t looked = 0;
        while (heads < kRequests) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
          for (std::size_t at; (at = got.find("HTTP/1.1 ", looked)) != std::string::npos; looked = at + 1) ++heads;
        }
        answered += heads;
      }
      ::close(fd);
    });
  }
  // The server's output is read meanwhile: a full pipe would stop the server's threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.raw_access_lines().size() < static_cast<std::size_t>(kClients * kRequests) &&
         std::chrono::steady_clock::now() < deadline) {
    server.child().wait_for_output("\x01", std::chrono::milliseconds(50));
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(server.stop(), 0);

  std::vector<int> next(kClients, 0);
  int burst_lines = 0;
  for (const std::string& line : server.raw_access_lines()) {
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    const std::string path = record["fields"]["requested_path"].get<std::string>();
    if (!path.starts_with("/burst/")) continue;
    ++burst_lines;
    const std::size_t slash = path.find('/', 7);
    const int c = std::stoi(path.substr(7, slash - 7));
    const int i = std::stoi(path.substr(slash + 1));
    ASSERT_TRUE(c >= 0 && c < kClients) << path;
    EXPECT_EQ(i, next[c]) << "client " << c;
    next[c] = i + 1;
  }
  EXPECT_EQ(burst_lines, kClients * kRequests);
}

TEST(LoggingAccessLog, ClientGoneMidBodyIsInterruptedWithTheBytesSent) {
  LoggingServer server;
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  server.dir().write("public/big.bin", std::string(kSize, 'b'));
  server.start();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    head.append(buf, static_cast<size_t>(n));
  }
  if (!head.starts_with("HTTP/1.1 200")) ::close(fd);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, head.find('\r'));
  // Reset instead of a clean close: the server's next write fails at once.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  const auto records = server.wait_access_records(1);
  ASSERT_EQ(records.size(), 1u);
  const Json f = records[0]["fields"];
  EXPECT_EQ(f["result"], "interrupted");
  EXPECT_EQ(f["body_expected_bytes"], "Some(" + std::to_string(kSize) + ")");
  EXPECT_GT(f["body_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LT(f["body_bytes"].get<std::uint64_t>(), kSize);
}


// What the log tells of an answer (its handler, the path it was resolved to, the shared cache's
// part) is what the steps that made it learned, never what a response header says: a PHP script
// that sends the static cache's header, or a directory's rule that sets it, changes what the
// client sees and not the log; a script's redirect is a redirect; an error document that
// replaces an answer replaces what the log says of it. Against a real php-fpm.
TEST(LoggingAccessLog, AnswerFactsComeFromTheStepsNotFromResponseHeaders) {
  if (!have_program("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  LoggingServer server(std::nullopt, {}, "php_fpm_socket = \"" + fpm.endpoint() + "\"\n");
  const TempDir& dir = server.dir();
  dir.write("public/claims.php", "<?php header('X-Zorv-Cache: HIT'); echo \"from php\\n\";");
  dir.write("public/moved.php", "<?php header('Location: /page.txt');");
  dir.write("public/page.txt", "a page\n");
  dir.write("public/ruled/page.txt", "a ruled page\n");
  dir.write("public/ruled/.htaccess", "Header set X-Zorv-Cache HIT\n");
  dir.write("public/errors/.htaccess", "ErrorDocument 404 /page.txt\n");
  dir.write("public/gone/.htaccess", "RewriteEngine On\nRewriteRule ^x$ - [G]\nErrorDocument 410 \"Gone for good\"\n");
  server.start();

  struct Case {
    std::string path;
    int status;
    std::string client_cache;  // the x-zorv-cache header the client gets ("" for none)
    std::string handler, resolved_path, cache_status;
  };
  const std::vector<Case> cases = {
      {"/claims.php", 200, "HIT", "fastcgi", "/claims.php", "BYPASS"},
      {"/moved.php", 302, "", "redirect", "/moved.php", "BYPASS"},
      {"/page.txt", 200, "MISS", "static", "/page.txt", "MISS"},
      {"/page.txt", 200, "HIT", "static", "/page.txt", "HIT"},
      {"/ruled/page.txt", 200, "HIT", "static", "/ruled/page.txt", "MISS"},
      // The document's own answer (a file the cache now holds) stands in for the refusal.
      {"/errors/missing.txt", 404, "HIT", "static", "/page.txt", "HIT"},
      // The rewrite's answer (resolved by the site handler) is replaced by the document's text.
      {"/gone/x", 410, "", "response", "/gone/x", "BYPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r =
        run({"curl", "-s", "--max-time", "30", "-H", "Host: localhost", "-D", "-", "-o", "/dev/null", server.url(c.path)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string lower = r.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto header = [&r, &lower](const std::string& name) {
      const size_t at = lower.find("\r\n" + name + ": ");
      if (at == std::string::npos) return std::string();
      const size_t start = at + name.size() + 4;
      return r.out.substr(start, r.out.find('\r', start) - start);
    };
    EXPECT_EQ(r.out.substr(9, 3), std::to_string(c.status)) << r.out;
    EXPECT_EQ(header("x-zorv-cache"), c.client_cache) << r.out;
    const Json f = Json::parse(server.wait_access_line(header("x-request-id")))["fields"];
    EXPECT_EQ(f["status"], c.status);
    EXPECT_EQ(f["handler"], c.handler);
    EXPECT_EQ(f["requested_path"], c.path);
    EXPECT_EQ(f["resolved_path"], c.resolved_path);
    EXPECT_EQ(f["cache_status"], c.cache_status);
  }
  EXPECT_EQ(server.stop(), 0);
}

// Load from h2load on many connections at once, spread over the server's loops, with standard
// output going to a file, and a SIGTERM as soon as the last answer has come: every answered
// request has one whole line in the file, with the status it was answered with, and none is
// left in a loop's batch.
TEST(LoggingAccessLog, EveryAnsweredRequestIsInTheFileAfterLoadAndStop) {
  struct LoadCase {
    const char* name;
    std::size_t requests;
    std::vector<std::string> flags;
  };
  const LoadCase cases[] = {
      {"HTTP/1.1", 3000, {"--h1", "-c", "24"}},
      {"h2c", 6000, {"-c", "12", "-m", "8"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("public/page.html", std::string(700, 'p'));
    const int port = free_tcp_port();
    const auto config = dir.write("kestrohttp.toml", "listen = \"127.0.0.1:" + std::to_string(port) +
                                                         "\"\n[[sites]]\nhosts = [\"127.0.0.1\"]\nroot = \"" +
                                                         (dir.path() / "public").string() + "\"\n");
    const auto log_path = dir.path() / "access.log";
    RunOptions options;
    options.unset_env.push_back("KESTRO_LOG");
    Child server({"sh", "-c", "exec \"$0\" --config \"$1\" >\"$2\"", kestro_binary(), config.string(),
                  log_path.string()},
                 options);
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(log_path).find("\"KestroHTTP ready\"") == std::string::npos &&
           std::chrono::steady_clock::now() < ready_by) {
      server.wait_for_output("\x01", std::chrono::milliseconds(50));
    }
    ASSERT_NE(read_file(log_path).find("\"KestroHTTP ready\""), std::string::npos) << server.err();

    std::vector<std::string> argv{"h2load", "-t", "2", "-n", std::to_string(c.requests)};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/page.html");
    const RunResult load = run(argv);
    ASSERT_EQ(load.exit_code, 0) << load.out << load.err;
    // "status codes: 2990 2xx, 0 3xx, 10 4xx, 0 5xx": the answers by class. The server's rate
    // limits refuse some before they become requests, and such refusals have no line; every
    // served page has.
    std::size_t answered[6] = {};
    std::size_t from = load.out.find("status codes: ");
    ASSERT_NE(from, std::string::npos) << load.out;
    for (int k = 2; k <= 5; ++k) {
      const std::size_t end = load.out.find(" " + std::to_string(k) + "xx", from);
      ASSERT_NE(end, std::string::npos) << load.out;
      answered[k] = std::stoul(load.out.substr(load.out.rfind(' ', end - 1) + 1));
      from = end + 4;
    }
    ASSERT_EQ(answered[2] + answered[3] + answered[4] + answered[5], c.requests) << load.out;

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(std::chrono::seconds(60)), 0) << server.err();

    const std::string text = read_file(log_path);
    EXPECT_TRUE(text.ends_with("\n"));
    std::size_t logged[6] = {};
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      const Json record = Json::parse(line, nullptr, false);
      ASSERT_FALSE(record.is_discarded()) << line;
      if (record["target"] != "kestrohttpd::access_log") continue;
      ASSERT_EQ(record["fields"]["requested_path"], "/page.html") << line;
      const int status = record["fields"]["status"].get<int>();
      ASSERT_TRUE(status >= 200 && status < 600) << line;
      if (status == 200) {
        ASSERT_EQ(record["fields"]["body_bytes"], 700) << line;
      }
      ++logged[status / 100];
    }
    ASSERT_GT(answered[2], 0u);
    EXPECT_EQ(logged[2], answered[2]);
  }
}

}  // namespace
}  // namespace kestro::testing
