// The running server's admin pipe and reload, driven through the built binary's admin commands
// (--cache-status, --cache-purge, --reload-config) and raw clients on the pipe's Unix socket:
// generation counters, start-up-only changes refused with their names, a PHP-FPM site removed while
// one of its requests is in flight (real php-fpm), certificates rewritten on disk and served to
// openssl s_client, malformed requests, the purge, a reload that outlasts the exchange, and a client
// of another user refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "support/certs.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPipeName = "kestro-reload-test";
constexpr uid_t kNobody = 65534;

// A site directory, a configuration file and a private runtime directory for the admin socket.
class ReloadFixture {
 public:
  ReloadFixture() {
    // Readable by an unprivileged client, as a real installation's configuration would be.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    dir_.write("public/index.html", "hello\n");
    dir_.write("public/.htaccess", "DirectoryIndex index.html\n");
    dir_.write("other/index.html", "other\n");
    run_dir_ = dir_.path() / "run";
  }

  const TempDir& dir() const { return dir_; }
  std::filesystem::path socket_path() const { return run_dir_ / std::string(kPipeName); }

  // The configuration: a plain listener, the admin socket and `body` (sites, tables).
  void write_config(const std::string& body) {
    const std::string text = "listen = \"127.0.0.1:" + std::to_string(port_) + "\"\nadmin_socket = '\\\\.\\pipe\\" +
                             std::string(kPipeName) + "'\n" + body;
    config_ = dir_.write("kestrohttp.toml", text);
  }

  std::string site(const std::string& host, const std::string& root, const std::string& extra = "") const {
    return "[[sites]]\nhosts = [\"" + host + "\"]\nroot = \"" + (dir_.path() / root).string() + "\"\n" + extra;
  }

  void start() {
    RunOptions run;
    run.env["KESTRO_LOG"] = "kestrohttpd=info";
    run.env["RUNTIME_DIRECTORY"] = run_dir_.string();
    server_.emplace(std::vector<std::string>{kestro_binary(), "--config", config_.string()}, run);
    auto out = server_->wait_for_output(R"("KestroHTTP ready")", 60s);
    ASSERT_TRUE(out) << server_->out() << server_->err();
  }

  int port() const { return port_; }
  std::string log() { return server_ ? server_->out() + server_->err() : ""; }

  // One admin command through the built binary (`--cache-status`, ...), optionally as another user.
  RunResult admin(const std::string& option, std::optional<uid_t> as_user = std::nullopt) {
    RunOptions options;
    options.env["RUNTIME_DIRECTORY"] = run_dir_.string();
    options.timeout = 20s;
    std::vector<std::string> argv = {kestro_binary(), "--config", client_config_.value_or(config_).string(), option};
    if (as_user) {
      const std::string id = std::to_string(*as_user);
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
      options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    return run(argv, options);
  }

  // The JSON document an admin command printed.
  Json admin_json(const std::string& option) {
    RunResult r = admin(option);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    Result<Json> parsed = parse_json(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? *parsed : Json::object();
  }

  Json reload_status() { return admin_json("--cache-status")["reload"]; }

  // Admin commands read `path` from now on instead of the server's configuration file (a copy
  // that names the same pipe).
  void use_client_config(const std::filesystem::path& path) { client_config_ = path; }

  // Waits until the server's log holds `text`.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) {
    return server_ && server_->wait_for_output(text, limit).has_value();
  }

 private:
  TempDir dir_;
  std::filesystem::path run_dir_;
  std::filesystem::path config_;
  std::optional<std::filesystem::path> client_config_;
  int port_ = free_tcp_port();
  std::optional<Child> server_;
};

// Sends `pieces` (one write each, 50 ms apart) on a new connection to the admin socket, optionally
// ends the sending side, and returns everything the server sent until it closed (or 5 s passed).
std::string raw_exchange(const std::filesystem::path& socket_path, const std::vector<std::string>& pieces,
                         bool end_sending = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to " << socket_path << ": " << std::strerror(errno);
    return {};
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    if (::write(fd, pieces[i].data(), pieces[i].size()) != static_cast<ssize_t>(pieces[i].size()))
      ADD_FAILURE() << "short write";
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string reply_bytes(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AdminPipe, StatusReportGenerationCountersAndPurge) {
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();

  RunResult status = f.admin("--cache-status");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // Compact, keys in byte order at every level: engine_version first, the stats object last.
  EXPECT_TRUE(status.out.starts_with(R"({"engine_version":"0.4.0","htaccess":[{"bytes":)")) << status.out;
  EXPECT_NE(status.out.find(R"("managed_php":[],)"), std::string::npos);
  EXPECT_NE(status.out.find(R"("php_backend_pools":{},)"), std::string::npos);
  EXPECT_NE(status.out.find(
                R"("reload":{"generation":1,"last_failure":null,"reload_failures":0,"reload_successes":0},"schema":"zorv-web-engine-cache/1","server_ready":true,"stats":{"bytes":)"),
            std::string::npos)
      << status.out;
  EXPECT_TRUE(status.out.ends_with("}}\n")) << status.out;
  Json report = *parse_json(status.out);
  for (const char* key : {"logging", "php_buffer_budget", "protection"}) EXPECT_TRUE(report[key].is_object()) << key;
  EXPECT_EQ(report["pid"], Json(report["pid"].get<std::uint32_t>()));

  // An unchanged file commits the next generation.
  Json reloaded = f.admin_json("--reload-config");
  EXPECT_EQ(reloaded.dump(),
            R"({"generation":2,"reload":{"generation":2,"last_failure":null,"reload_failures":0,"reload_successes":1}})");
  EXPECT_NE(f.log().find(R"("message":"Configuration generation committed","event":"config_reload","trigger":"operator","generation":2})"),
            std::string::npos)
      << f.log();

  // A site whose root is missing passes the client's own load but not the server's validation: the
  // reload is rejected and the site keeps being served.
  f.write_config(f.site("a.test", "public") + f.site("b.test", "missing"));
  RunResult rejected = f.admin("--reload-config");
  EXPECT_NE(rejected.exit_code, 0);
  EXPECT_EQ(rejected.out, "");
  const auto failed_at = rejected.err.find("control command failed: {\"error\":\"");
  ASSERT_NE(failed_at, std::string::npos) << rejected.err;
  const std::string failure = rejected.err.substr(failed_at + 34, rejected.err.find('"', failed_at + 34) - failed_at - 34);
  EXPECT_FALSE(failure.empty()) << rejected.err;
  EXPECT_NE(f.log().find(R"("message":"Configuration reload rejected; current generation retained","event":"config_reload","trigger":"operator","error":")" +
                         failure),
            std::string::npos)
      << f.log();
  CurlReply page = curl_fetch({"-H", "Host: a.test"}, "http://127.0.0.1:" + std::to_string(f.port()) + "/");
  EXPECT_EQ(page.body, "hello\n");

  // A later commit keeps the last failure's text.
  f.write_config(f.site("a.test", "public"));
  Json again = f.admin_json("--reload-config");
  EXPECT_EQ(again["generation"], 3);
  Json counters = again["reload"];
  EXPECT_EQ(counters["reload_failures"], 1);
  EXPECT_EQ(counters["reload_successes"], 2);
  EXPECT_EQ(counters["last_failure"], failure) << counters;

  // The new generation's site table starts with empty access-file caches; a request fills the
  // site's, then two purges in a row: the second finds nothing.
  EXPECT_EQ(curl_fetch({"-H", "Host: a.test"}, "http://127.0.0.1:" + std::to_string(f.port()) + "/").status, 200);
  RunResult first = f.admin("--cache-purge");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_GT((*parse_json(first.out))["purged_entries"].get<std::uint64_t>(), 0u) << first.out;
  RunResult second = f.admin("--cache-purge");
  EXPECT_EQ(second.out, "{\"purged_entries\":0}\n");
  EXPECT_EQ(f.admin_json("--cache-status")["htaccess"][0]["entries"], 0);
}

TEST(AdminPipe, StartupOnlyChangesAreRefusedWithTheirNamesAndSiteChangesCommit) {
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();

  f.write_config("php_timeout_seconds = 31\nmax_body_bytes = 1\n" + f.site("a.test", "public") +
                 "[cache]\nmax_entries = 100\n");
  RunResult refused = f.admin("--reload-config");
  EXPECT_NE(refused.exit_code, 0);
  const std::string text = "restart required: startup-only settings changed: max_body_bytes, php_timeout_seconds, cache";
  EXPECT_NE(refused.err.find("control command failed: {\"error\":\"" + text +
                             "\",\"reload\":{\"generation\":1,\"last_failure\":\"" + text +
                             "\",\"reload_failures\":1,\"reload_successes\":0}}"),
            std::string::npos)
      << refused.err;

  // Hosts and sites may change: the new site is served at once, the old one is gone.
  f.write_config(f.site("b.test", "other"));
  EXPECT_EQ(f.admin_json("--reload-config")["generation"], 2);
  const std::string url = "http://127.0.0.1:" + std::to_string(f.port()) + "/";
  EXPECT_EQ(curl_fetch({"-H", "Host: b.test"}, url).body, "other\n");
  EXPECT_NE(curl_fetch({"-H", "Host: a.test"}, url).body, "hello\n");
}

TEST(AdminPipe, MalformedRequestsAreAnsweredAsTheyDeserve) {
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();

  const std::string unknown = reply_bytes("HTTP/1.1 404 Not Found", R"({"error":"unknown control command"})");
  const std::string incomplete = reply_bytes("HTTP/1.1 400 Bad Request", R"({"error":"incomplete control request"})");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string expected;  // "status" for a status report
  };
  const std::vector<Case> cases = {
      {"bare status line", {"GET /cache/status HTTP/1.1\r\n\r\n"}, "status"},
      {"HTTP/1.0", {"GET /cache/status HTTP/1.0\r\n\r\n"}, "status"},
      {"two writes", {"GET /cache/status HTTP/1.1\r\n", "\r\n"}, "status"},
      {"first line ends in a bare LF", {"GET /cache/status HTTP/1.1\nHost: x\r\n\r\n"}, "status"},
      {"lower-case method", {"get /cache/status HTTP/1.1\r\n\r\n"}, unknown},
      {"HTTP/2.0", {"GET /cache/status HTTP/2.0\r\n\r\n"}, unknown},
      {"doubled space", {"GET  /cache/status HTTP/1.1\r\n\r\n"}, unknown},
      {"trailing space", {"GET /cache/status HTTP/1.1 \r\n\r\n"}, unknown},
      {"status path with POST", {"POST /cache/status HTTP/1.1\r\n\r\n"}, unknown},
      {"reload path with GET", {"GET /config/reload HTTP/1.1\r\n\r\n"}, unknown},
      {"begins with an empty line", {"\r\n\r\n"}, unknown},
      {"no end of head", {"GET /cache/status HTTP/1.1\r\n"}, incomplete},
      {"not UTF-8", {"GET /cache/status HTTP/1.1\r\nX: \xff\r\n\r\n"}, incomplete},
      {"end of head past 2048 bytes",
       {"GET /cache/status HTTP/1.1\r\nX: " + std::string(2100, 'a') + "\r\n\r\n" + std::string(860, 'b')},
       incomplete},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(f.socket_path(), c.pieces, true);
    if (c.expected == "status")
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") &&
                  reply.find("\"schema\":\"zorv-web-engine-cache/1\"") != std::string::npos)
          << c.name << ": " << reply;
    else
      EXPECT_EQ(reply, c.expected) << c.name;
  }

  // Bytes after the head in the same write, the sender still open: the server waits for the end of
  // the head until the exchange limit and closes without a reply.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(f.socket_path(), {"GET /cache/status HTTP/1.1\r\n\r\nmore"}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  // And the pipe serves the next client.
  EXPECT_EQ(f.admin("--cache-status").exit_code, 0);
}

TEST(AdminPipe, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();

  // As installed, the private directory keeps other users away from the socket altogether.
  RunResult locked_out = f.admin("--cache-status", kNobody);
  EXPECT_NE(locked_out.exit_code, 0);
  EXPECT_NE(locked_out.err.find("Permission denied"), std::string::npos) << locked_out.err;

  // Opened up on the file system, the server itself still refuses a peer of another uid: the
  // connection ends without a reply.
  std::filesystem::permissions(f.socket_path().parent_path(), std::filesystem::perms(0711));
  std::filesystem::permissions(f.socket_path(), std::filesystem::perms(0666));
  RunResult refused = f.admin("--cache-status", kNobody);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  // Depending on when the server's close reaches it, the client fails on its write or its read.
  EXPECT_TRUE(refused.err.find("unexpected end of file") != std::string::npos ||
              refused.err.find("Connection reset by peer") != std::string::npos ||
              refused.err.find("Broken pipe") != std::string::npos)
      << refused.err;
  EXPECT_EQ(f.admin("--cache-status").exit_code, 0);
}

TEST(AdminPipe, OneClientServedOneWaitingAndAThirdTurnedAway) {
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();

  // Two silent clients: the first holds the exchange, the second waits in the queue; a third
  // connect, made at once and without waiting as the admin client makes it, finds no room.
  auto connect_to_pipe = [&](bool nonblocking) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    f.socket_path().native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return std::pair<int, int>{fd, rc == 0 ? 0 : errno};
  };
  auto [first, first_errno] = connect_to_pipe(false);
  ASSERT_EQ(first_errno, 0);
  // The server accepts the first before the second arrives.
  std::this_thread::sleep_for(200ms);
  auto [second, second_errno] = connect_to_pipe(true);
  EXPECT_EQ(second_errno, 0);
  auto [third, third_errno] = connect_to_pipe(true);
  EXPECT_EQ(third_errno, EAGAIN) << std::strerror(third_errno);
  for (int fd : {first, second, third}) ::close(fd);
  // Once the server has seen both go, the pipe serves the next client.
  int exit_code = -1;
  for (int attempt = 0; attempt < 25 && exit_code != 0; ++attempt) {
    if (attempt) std::this_thread::sleep_for(200ms);
    exit_code = f.admin("--cache-status").exit_code;
  }
  EXPECT_EQ(exit_code, 0);
}

// A reload still running when the 2-second exchange ends: the admin client gets a reply that says
// so (never a bare close) and the reload runs on to its commit. The server's configuration file is
// swapped for a FIFO, so the reload waits in its read until the test writes the new text; the
// admin client reads a copy that names the same pipe.
TEST(AdminPipe, ReloadOutlastingTheExchangeIsReportedAndStillCommits) {
  ReloadFixture f;
  f.write_config(f.site("a.test", "public"));
  f.start();
  const std::filesystem::path config = f.dir().path() / "kestrohttp.toml";
  const std::string text = read_file(config);
  f.use_client_config(f.dir().write("client.toml", text));
  const std::filesystem::path fifo = f.dir().path() / "next.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::filesystem::rename(fifo, config);

  RunResult late = f.admin("--reload-config");
  EXPECT_NE(late.exit_code, 0);
  EXPECT_EQ(late.out, "");
  EXPECT_NE(late.err.find(
                R"x(control command failed: {"error":"reload did not finish within the 2-second admin exchange limit; it runs to its end and is committed or rejected as a whole (see --cache-status)","reload":{"generation":1,"last_failure":null,"reload_failures":0,"reload_successes":0}})x"),
            std::string::npos)
      << late.err;
  EXPECT_NE(f.log().find(R"("message":"Configuration reload outlasted the admin exchange limit","event":"config_reload","trigger":"operator")"),
            std::string::npos)
      << f.log();
  // Meanwhile the current generation serves and the pipe answers the next client.
  const std::string url = "http://127.0.0.1:" + std::to_string(f.port()) + "/";
  EXPECT_EQ(curl_fetch({"-H", "Host: a.test"}, url).body, "hello\n");
  EXPECT_EQ(f.reload_status()["generation"], 1);

  // The reload still waits to read: the new text reaches it and is committed as a whole.
  const int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no reload reads the configuration: " << std::strerror(errno);
  const std::string next = text + f.site("b.test", "other");
  EXPECT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
  ::close(fd);
  EXPECT_TRUE(f.wait_for_log(
      R"("message":"Configuration generation committed","event":"config_reload","trigger":"operator","generation":2})",
      30s))
      << f.log();
  EXPECT_EQ(curl_fetch({"-H", "Host: b.test"}, url).body, "other\n");
  Json counters = f.reload_status();
  EXPECT_EQ(counters["generation"], 2) << counters;
  EXPECT_EQ(counters["reload_successes"], 1) << counters;
}

TEST(Reload, RemovedPhpFpmSiteCommitsWhileItsRequestCompletes) {
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  ReloadFixture f;
  f.dir().write("php/slow.php", "<?php usleep(2500000); echo 'late';");
  const std::string php_site = f.site("php.test", "php", "php_fpm_socket = \"" + fpm.endpoint() + "\"\n");
  f.write_config(f.site("a.test", "public") + php_site);
  f.start();

  const std::string key = "fpm:" + fpm.endpoint();
  Json pools = f.admin_json("--cache-status")["php_backend_pools"];
  ASSERT_TRUE(pools.contains(key)) << pools;
  EXPECT_EQ(pools[key]["endpoint"], fpm.endpoint());

  auto in_flight = std::async(std::launch::async, [&] {
    return curl_fetch({"-H", "Host: php.test"}, "http://127.0.0.1:" + std::to_string(f.port()) + "/slow.php");
  });
  std::this_thread::sleep_for(700ms);
  f.write_config(f.site("a.test", "public"));
  Json reloaded = f.admin_json("--reload-config");
  EXPECT_EQ(reloaded["generation"], 2) << reloaded;
  EXPECT_EQ(f.admin_json("--cache-status")["php_backend_pools"], Json::object());

  CurlReply reply = in_flight.get();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "late");
  // The site is gone for new requests.
  EXPECT_NE(curl_fetch({"-H", "Host: php.test"}, "http://127.0.0.1:" + std::to_string(f.port()) + "/slow.php").body,
            "late");
}

// The subject line openssl s_client reports for the certificate served on 127.0.0.1:`port`.
std::string served_subject(int port) {
  RunOptions options;
  options.stdin_text = "";
  options.timeout = 10s;
  RunResult r = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "a.test"},
                    options);
  const auto at = r.out.find("subject=");
  return at == std::string::npos ? r.out + r.err : r.out.substr(at, r.out.find('\n', at) - at);
}

TEST(CertificateWatcher, RewrittenCertificateIsServedWithinThreeSecondsAndABadOneChangesNothing) {
  ReloadFixture f;
  const auto certs = f.dir().mkdir("certs");
  const auto scratch = f.dir().mkdir("scratch");
  CertFiles live = make_certificate(certs, "live", CertOptions{{"a.test"}, "first.a.test"});
  const int tls_port = free_tcp_port();
  f.write_config(f.site("a.test", "public") + tls_table_toml(tls_port, live));
  f.start();
  EXPECT_NE(served_subject(tls_port).find("first.a.test"), std::string::npos);

  // Renewed in place: written whole, then moved over the old files, as certificate tools do.
  CertFiles renewed = make_certificate(scratch, "renewed", CertOptions{{"a.test"}, "second.a.test"});
  std::filesystem::rename(renewed.key, live.key);
  std::filesystem::rename(renewed.fullchain, live.fullchain);
  const auto renewed_at = std::chrono::steady_clock::now();
  std::string subject;
  while (std::chrono::steady_clock::now() - renewed_at < 3s) {
    subject = served_subject(tls_port);
    if (subject.find("second.a.test") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(subject.find("second.a.test"), std::string::npos) << subject;
  EXPECT_NE(f.log().find(R"("trigger":"certificate-change","generation":2)"), std::string::npos) << f.log();

  // A broken key is rejected as a whole: the renewed certificate stays in service.
  Json counters = f.reload_status();
  const std::uint64_t generation = counters["generation"].get<std::uint64_t>();
  const std::uint64_t failures = counters["reload_failures"].get<std::uint64_t>();
  f.dir().write("certs/live.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  for (int i = 0; i < 40; ++i) {
    counters = f.reload_status();
    if (counters["reload_failures"] == failures + 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(counters["reload_failures"], failures + 1) << counters;
  EXPECT_EQ(counters["generation"], generation) << counters;
  EXPECT_TRUE(counters["last_failure"].is_string() &&
              counters["last_failure"].get<std::string>().starts_with("invalid TLS certificate bundle for 127.0.0.1:" +
                                                                      std::to_string(tls_port) + ": "))
      << counters;
  EXPECT_NE(served_subject(tls_port).find("second.a.test"), std::string::npos);
}

}  // namespace
}  // namespace kestro::testing
