// The built kestrohttpd's admission gate, driven with curl over HTTP/1.1 and HTTP/2: rate limits
// with their exact rejection, observe mode, routes by longest prefix, the deny list behind a
// trusted proxy, request capacity held by response bodies that are still being sent, permits
// given back after a storm of aborted requests, two servers sharing limits on one real
// redis-server; and Basic authentication from .htaccess files against password files made by
// Debian's htpasswd.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "support/raw_client.hpp"
#include "support/redis.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A kestrohttpd on 127.0.0.1 (port chosen by the system) serving one site with an index page,
// with `protection` as the body of its [protection] table.
class GatedServer {
 public:
  GatedServer(const std::string& protection, const std::string& top_level = "",
              const std::map<std::string, std::string>& env = {}) {
    dir_.mkdir("public");
    dir_.write("public/index.html", "hello\n");
    const auto config = dir_.write("kestrohttp.toml", "listen = \"127.0.0.1:0\"\n" + top_level +
                                                          "\n[protection]\n" + protection +
                                                          "\n[[sites]]\nhosts = [\"localhost\", \"127.0.0.1\"]\n"
                                                          "root = \"" + (dir_.path() / "public").string() + "\"\n");
    RunOptions options;
    options.env = env;
    options.env["KESTRO_LOG"] = "kestrohttpd=info";
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", config.string()}, options);
    const auto out = child_->wait_for_output(R"("KestroHTTP ready","listen":"127.0.0.1:0","tls":false)", 60s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
  }

  // A large file whose response stays in flight while its client does not read.
  void add_big_file() const { dir_.write("public/big.bin", std::string(64 << 20, 'b')); }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Child& child() { return *child_; }

 private:
  TempDir dir_;
  std::optional<Child> child_;
  int port_ = 0;
};

// One response as curl printed it with -i.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

Answer parse_answer(const std::string& text) {
  Answer answer;
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.body = text.substr(end + 4);
  std::size_t at = text.find(' ');
  answer.status = std::atoi(text.c_str() + at + 1);
  for (at = text.find("\r\n") + 2; at < end;) {
    const std::size_t line_end = text.find("\r\n", at);
    const std::string line = text.substr(at, line_end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = line_end + 2;
  }
  return answer;
}

enum class Protocol { http1, h2c };

// One request with curl (HTTP/1.1, or HTTP/2 with prior knowledge), extra options appended.
Answer fetch(const std::string& url, Protocol protocol = Protocol::http1, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30",
                                   protocol == Protocol::h2c ? "--http2-prior-knowledge" : "--http1.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << url << "\n" << r.err;
  return parse_answer(r.out);
}

// The exact rejection: status, the three headers, the fixed body and no server headers.
void expect_rejection(const Answer& answer, int status, const std::string& reason, bool head = false) {
  SCOPED_TRACE(reason);
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.header("x-zorv-protection"), reason);
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.header("content-length"), "27");
  EXPECT_EQ(answer.header("server"), "<none>");
  EXPECT_EQ(answer.header("x-request-id"), "<none>");
  EXPECT_EQ(answer.body, head ? "" : "Request admission rejected\n");
}

// A request for the large file whose response stays in flight while the client does not read.
std::unique_ptr<RawClient> hold_big_response(int port) {
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(client->send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = client->read(20s, "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
  return client;
}

TEST(AdmissionGate, RateLimitRejectsBeyondTheBurstExactlyOverHttp1AndHttp2) {
  for (Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    SCOPED_TRACE(protocol == Protocol::h2c ? "h2c" : "http/1.1");
    GatedServer server("per_ip = {requests_per_second = 0.1, burst = 3}\n");
    for (int i = 0; i < 3; ++i) {
      const Answer served = fetch(server.url("/"), protocol);
      EXPECT_EQ(served.status, 200);
      EXPECT_EQ(served.header("server"), "KestroHTTP/0.4.0");
    }
    const Answer refused = fetch(server.url("/"), protocol);
    expect_rejection(refused, 429, "rate_limit");
    // One token comes back every ten seconds.
    const int wait = std::atoi(refused.header("retry-after").c_str());
    EXPECT_TRUE(wait >= 1 && wait <= 10) << refused.header("retry-after");
    expect_rejection(fetch(server.url("/"), protocol, {"-I"}), 429, "rate_limit", true);
    // No access-log line for the rejections: three requests were logged.
    std::this_thread::sleep_for(200ms);
    int logged = 0;
    const std::string log = server.child().out();
    for (std::size_t at = log.find("kestrohttpd::access_log"); at != std::string::npos;
         at = log.find("kestrohttpd::access_log", at + 1))
      ++logged;
    EXPECT_EQ(logged, 3) << log;
  }
}

TEST(AdmissionGate, H2loadGetsTheBurstAndThenRateLimits) {
  if (!have_program("h2load")) GTEST_SKIP() << "h2load is not installed";
  GatedServer server("per_ip = {requests_per_second = 0.1, burst = 10}\n");
  const RunResult load = run({"h2load", "-n", "30", "-c", "2", "-m", "5", server.url("/")});
  ASSERT_EQ(load.exit_code, 0) << load.out << load.err;
  EXPECT_NE(load.out.find("status codes: 10 2xx, 0 3xx, 20 4xx, 0 5xx"), std::string::npos) << load.out;
}

TEST(AdmissionGate, ObserveModeServesWhatEnforceRefuses) {
  // Beyond the burst and on the deny list: served and only counted.
  GatedServer server("mode = \"observe\"\nper_ip = {requests_per_second = 0.1, burst = 1}\n"
                     "deny_cidrs = [\"127.0.0.0/8\"]\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(server.url("/")).status, 200) << i;
}

TEST(AdmissionGate, RoutesTakeTheLongestMatchingPrefix) {
  GatedServer server(
      "routes = [{prefix = \"/api\", rate = {requests_per_second = 0.1, burst = 1}},\n"
      "          {prefix = \"/api/v1/\", rate = {requests_per_second = 0.1, burst = 2}}]\n");
  struct Step {
    std::string path;
    int status;  // 404: admitted (no such file)
  };
  const std::vector<Step> steps = {
      {"/api", 404},      {"/api/", 429},       // one bucket for /api and /api/
      {"/apix", 404},     {"/apix", 404},       // no route: only the client's own bucket
      {"/api/v1/x", 404}, {"/API//v1/y", 404},  // /api/v1/, normalised
      {"/api/v1/z", 429}, {"/api/v2", 429},     // /api/v1/ spent; /api/v2 falls under /api
  };
  for (const Step& step : steps) {
    const Answer answer = fetch(server.url(step.path), Protocol::http1, {"--path-as-is"});
    EXPECT_EQ(answer.status, step.status) << step.path;
    if (step.status == 429) {
      EXPECT_EQ(answer.header("x-zorv-protection"), "rate_limit") << step.path;
    }
  }
}

TEST(AdmissionGate, DenyListJudgesTheClientNamedByATrustedProxy) {
  GatedServer server("deny_cidrs = [\"203.0.113.0/24\"]\n", "trusted_proxy_cidrs = [\"127.0.0.0/8\"]\n");
  for (Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    expect_rejection(fetch(server.url("/"), protocol, {"-H", "cf-connecting-ip: 203.0.113.7"}), 403, "deny_list");
    expect_rejection(fetch(server.url("/"), protocol, {"-H", "cf-connecting-ip: ::ffff:203.0.113.9"}), 403,
                     "deny_list");
    EXPECT_EQ(fetch(server.url("/"), protocol, {"-H", "cf-connecting-ip: 198.51.100.1"}).status, 200);
    EXPECT_EQ(fetch(server.url("/"), protocol).status, 200);
  }
}

TEST(AdmissionGate, RequestCapacityHoldsUntilTheBodyIsSentEvenInModeOff) {
  GatedServer server("mode = \"off\"\nmax_inflight_requests = 1\ninflight_per_ip = 1\n");
  server.add_big_file();
  auto holder = hold_big_response(server.port());
  for (Protocol protocol : {Protocol::http1, Protocol::h2c})
    expect_rejection(fetch(server.url("/"), protocol), 503, "request_capacity");
  // The client goes away: the dropped body gives its permit back.
  holder.reset();
  std::optional<int> status;
  for (int i = 0; i < 50 && status != 200; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    status = fetch(server.url("/")).status;
  }
  EXPECT_EQ(status, 200);
  // Bodies that end give the permit back too: requests in turn on one kept-alive connection.
  const RunResult r = run({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                           "-w", "%{http_code} %{num_connects}\n", server.url("/"), server.url("/"), server.url("/")});
  EXPECT_EQ(r.out, "200 1\n200 0\n200 0\n") << r.err;
  if (have_program("h2load")) {
    const RunResult load = run({"h2load", "-n", "20", "-c", "1", "-m", "1", server.url("/")});
    EXPECT_NE(load.out.find("status codes: 20 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << load.out;
  }
}

TEST(AdmissionGate, AStormOfAbortedRequestsLeavesEveryPermitFree) {
  GatedServer server("max_inflight_requests = 4\ninflight_per_ip = 4\n");
  server.add_big_file();
  // Twenty clients over HTTP/1.1 and HTTP/2 start the large file and give up.
  std::vector<std::thread> storm;
  for (int i = 0; i < 20; ++i) {
    storm.emplace_back([&, i] {
      run({"curl", "-s", "-o", "/dev/null", "--max-time", "1", "--limit-rate", "64k",
           i % 2 ? "--http2-prior-knowledge" : "--http1.1", server.url("/big.bin")});
    });
  }
  for (std::thread& t : storm) t.join();
  // Every permit is back (globally and for the client): four bodies in flight at once, and the
  // fifth request is refused.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<RawClient> holder;
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto client = std::make_unique<RawClient>(server.port());
      client->send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (client->read(20s, "\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0) {
        holder = std::move(client);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(holder) << "permit " << i << " never came back";
    holders.push_back(std::move(holder));
  }
  expect_rejection(fetch(server.url("/")), 503, "request_capacity");
}

// Two servers limited together through one redis-server with a password.
TEST(AdmissionGate, TwoServersShareLimitsThroughRedis) {
  if (!have_program("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis("s3cret-limiter");
  const std::map<std::string, std::string> env = {{"KESTRO_TEST_REDIS_PASSWORD", redis.password()}};
  auto settings = [&](bool fail_closed) {
    return "per_ip = {requests_per_second = 0.1, burst = 10}\n"
           "[protection.redis]\nendpoint = \"" +
           redis.endpoint() +
           "\"\npassword_env = \"KESTRO_TEST_REDIS_PASSWORD\"\nnamespace = \"shared-test\"\ntimeout_ms = 1000\n"
           "fail_closed = " +
           (fail_closed ? "true" : "false") + "\n";
  };
  GatedServer closed(settings(true), "", env);
  GatedServer open(settings(false), "", env);

  // Ten requests spread over both pass; the eleventh, on either, is over the shared burst while
  // each server alone has seen five.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fetch((i % 2 ? open : closed).url("/")).status, 200) << i;
  expect_rejection(fetch(closed.url("/")), 429, "shared_rate_limit");

  // Redis stopped: refused where it fails closed, admitted where it fails open.
  redis.stop();
  expect_rejection(fetch(closed.url("/")), 503, "redis_unavailable");
  EXPECT_EQ(fetch(open.url("/")).status, 200);

  // Redis back (empty): used again without a restart of either server.
  redis.start();
  int status = 0;
  for (int attempt = 0; attempt < 3 && status != 200; ++attempt) status = fetch(closed.url("/")).status;
  EXPECT_EQ(status, 200);
  EXPECT_NE(redis.cli({"--scan", "--pattern", "zorv:{shared-test}:*"}), "");

  // The password never reaches the log.
  EXPECT_EQ(closed.child().out().find(redis.password()), std::string::npos);
  EXPECT_EQ(closed.child().err().find(redis.password()), std::string::npos);
}


// ---------------------------------------------------------------------------------------------
// Basic authentication

// Adds `user` with `password` to the password file at `file` (created when missing); `flags`
// choose the hash kind.
void add_user(const std::filesystem::path& file, const std::vector<std::string>& flags, const std::string& user,
              const std::string& password) {
  std::vector<std::string> argv{"htpasswd", "-b"};
  if (!std::filesystem::exists(file)) argv.push_back("-c");
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {file.string(), user, password});
  const RunResult r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string auth_rules(const std::filesystem::path& users, const std::string& require) {
  return "AuthType Basic\nAuthName \"Private Area\"\nAuthUserFile " + users.string() + "\n" + require + "\n";
}

TEST(BasicAuthentication, ChallengesVerifiesEveryHashKindAndAppliesTheRules) {
  if (!have_program("htpasswd")) GTEST_SKIP() << "htpasswd is not installed";
  GatedServer server("");
  const TempDir& dir = server.dir();
  const auto users = dir.path() / "users";
  add_user(users, {"-B", "-C", "5"}, "alice", "pw-alice");
  add_user(users, {"-m"}, "bob", "pw-bob");
  add_user(users, {"-s"}, "carol", "pw-carol");
  add_user(users, {"-2"}, "dave", "pw-dave");
  add_user(users, {"-5"}, "erin", "pw-erin");
  const auto plain = dir.path() / "plain-users";
  add_user(plain, {"-p"}, "alice", "pw-alice");
  dir.write("public/open.html", "open\n");
  dir.write("public/private/index.html", "secret\n");
  dir.write("public/private/.htaccess", auth_rules(users, "Require valid-user"));
  dir.write("public/alice/index.html", "alice's\n");
  dir.write("public/alice/.htaccess", auth_rules(users, "Require user alice"));
  dir.write("public/denied/index.html", "denied\n");
  dir.write("public/denied/.htaccess", "Order Deny,Allow\nDeny from 127.0.0.1\n" + auth_rules(users, "Require valid-user"));
  dir.write("public/plain/index.html", "plain\n");
  dir.write("public/plain/.htaccess", auth_rules(plain, "Require valid-user"));

  struct Case {
    std::string path;
    std::string credentials;  // user:password; empty: none
    int status;
    std::string body;
  };
  const std::string required = "Authentication required\n";
  const std::vector<Case> cases = {
      {"/open.html", "", 200, "open\n"},
      {"/private/", "", 401, required},
      {"/private/", "alice:pw-alice", 200, "secret\n"},  // bcrypt, for the index file too
      {"/private/index.html", "bob:pw-bob", 200, "secret\n"},  // APR1
      {"/private/index.html", "carol:pw-carol", 200, "secret\n"},  // {SHA}
      {"/private/index.html", "dave:pw-dave", 200, "secret\n"},  // SHA-256-crypt
      {"/private/index.html", "erin:pw-erin", 200, "secret\n"},  // SHA-512-crypt
      {"/private/index.html", "alice:pw-bob", 401, required},
      {"/private/index.html", "mallory:pw-alice", 401, required},
      {"/private/index.html", "Alice:pw-alice", 401, required},
      {"/alice/", "bob:pw-bob", 403, "Forbidden\n"},
      {"/alice/", "alice:pw-alice", 200, "alice's\n"},
      {"/denied/", "alice:pw-alice", 403, "Forbidden\n"},
      {"/plain/", "alice:pw-alice", 500, "Server configuration or routing error\n"},
  };
  for (Protocol protocol : {Protocol::http1, Protocol::h2c}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " " + c.credentials + (protocol == Protocol::h2c ? " h2c" : " http/1.1"));
      std::vector<std::string> extra;
      if (!c.credentials.empty()) extra = {"-u", c.credentials};
      const Answer answer = fetch(server.url(c.path), protocol, extra);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      if (c.status == 401) {
        EXPECT_EQ(answer.header("www-authenticate"), R"(Basic realm="Private Area", charset="UTF-8")");
        EXPECT_EQ(answer.header("cache-control"), "private, no-store");
      }
    }
  }
  // No password reaches the log.
  EXPECT_EQ(server.child().out().find("pw-"), std::string::npos);
  EXPECT_EQ(server.child().err().find("pw-"), std::string::npos);
}

TEST(BasicAuthentication, TwentyConcurrentLoginsAreAnsweredWithoutHoldingOthersUp) {
  if (!have_program("htpasswd")) GTEST_SKIP() << "htpasswd is not installed";
  GatedServer server("inflight_per_ip = 64\n");
  const auto users = server.dir().path() / "users";
  add_user(users, {"-B", "-C", "11"}, "alice", "pw-alice");
  server.dir().write("public/open.html", "open\n");
  server.dir().write("public/private/index.html", "secret\n");
  server.dir().write("public/private/.htaccess", auth_rules(users, "Require valid-user"));

  std::vector<Answer> answers(20);
  std::vector<std::thread> logins;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    logins.emplace_back([&, i] {
      answers[i] = fetch(server.url("/private/"), i % 2 ? Protocol::h2c : Protocol::http1, {"-u", "alice:pw-alice"});
    });
  }
  // An unrestricted request is served while the logins run.
  EXPECT_EQ(fetch(server.url("/open.html")).status, 200);
  for (std::thread& t : logins) t.join();
  int served = 0;
  for (const Answer& answer : answers) {
    if (answer.status == 200) {
      ++served;
      EXPECT_EQ(answer.body, "secret\n");
    } else {
      EXPECT_EQ(answer.status, 429);
      EXPECT_EQ(answer.body, "Authentication busy\n");
    }
  }
  EXPECT_GE(served, 1);
}

}  // namespace
}  // namespace kestro::testing
