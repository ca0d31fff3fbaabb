// The FastCGI client against real PHP: php-fpm8.2 with a pool of the test's own and php-cgi8.2 -b,
// both on loopback ports started by the tests.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <thread>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/gateway_test.hpp"
#include "support/php_backends.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using testing::make_request;

// The scripts every test serves, in a directory of their own.
class Scripts {
 public:
  Scripts() {
    dir_.write("env.php", "<?php header('Content-Type: application/json'); echo json_encode($_SERVER);");
    // Prints the byte count before the hash. Tests that keep only the first character of the
    // answer therefore need bodies shorter than ten bytes.
    dir_.write("upload.php",
               "<?php $b = file_get_contents('php://input'); echo strlen($b), ' ', hash('sha256', $b);");
    // The false in the second X-Two call makes PHP add a field instead of replacing the first one.
    dir_.write("status.php", "<?php header('Status: 404 Not Found'); header('X-Two: a'); header('X-Two: b', false);"
                             " echo 'missing';");
    dir_.write("redirect.php", "<?php header('Location: /elsewhere'); echo 'moved';");
    // 16 bytes times 65536 is exactly 1 << 20, the size around which the limit test picks its
    // numbers.
    dir_.write("big.php", "<?php echo str_repeat('0123456789abcdef', 65536);");
    dir_.write("pid.php", "<?php echo getmypid();");
    // Appends one line per run to a file beside the script, so a request that ran twice leaves two
    // lines even if only one answer was read.
    dir_.write("count.php", "<?php file_put_contents(__DIR__ . '/runs', $_SERVER['REQUEST_METHOD'] . \"\\n\", FILE_APPEND);"
                            " echo 'ran';");
  }
  // Only joins the names and does not look for the file, which also lets a test ask for "runs"
  // before count.php has created it.
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  testing::TempDir dir_;
};

// A request for `script` with the environment a site handler gives PHP.
PhpRequest php_request(const std::string& script, std::string method = "GET",
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
  PhpRequest request = make_request(script, std::move(method), std::move(headers), body);
  // These entries come after whatever make_request has set. The URI is the same for every script;
  // which one runs depends on the path given to make_request.
  request.env.push_back({PhpText::fixed("REQUEST_URI"), "/env.php?q=1"});
  request.env.push_back({PhpText::fixed("SERVER_SOFTWARE"), "KestroHTTP/0.4.0"});
  request.env.push_back({PhpText::fixed("SERVER_PROTOCOL"), "HTTP/1.1"});
  request.env.push_back({PhpText::fixed("REDIRECT_STATUS"), "200"});
  request.env.push_back({PhpText::fixed("CONTENT_TYPE"), "application/octet-stream"});
  return request;
}

// Runs each test once per back end named at the instantiation below. SetUp starts the one that the
// parameter names and leaves its address in endpoint_, so the test bodies need not know which PHP
// answers.
class FastcgiPhp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "php-fpm") {
      fpm_ = std::make_unique<testing::PhpFpm>();
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a back
      // end that did not start.
      ASSERT_TRUE(fpm_->ready()) << fpm_->log();
      endpoint_ = fpm_->endpoint();
    } else {
      cgi_ = std::make_unique<testing::PhpCgi>();
      ASSERT_TRUE(cgi_->ready());
      endpoint_ = cgi_->endpoint();
    }
  }

  // Sends one request through fastcgi_open_and_send, without a pool, and blocks until the result
  // is there. The output limit is 16 MiB. The default budget of 64 MiB is made anew for each call,
  // so a test that wants to read the counters has to pass its own.
  Result<PhpResponse> send(PhpRequest request, bool pass_authorization = false,
                           std::shared_ptr<PhpPayloadBudget> budget = new_payload_budget(1 << 26)) {
    return testing::run_task(fastcgi_open_and_send(std::move(request), endpoint_, 1 << 24, std::move(budget),
                                                   pass_authorization));
  }

  // Declared before the back ends and therefore destroyed after them, so the script object
  // outlives the PHP processes that serve from it.
  Scripts scripts_;
  std::string endpoint_;
  // One of these two pointers stays null, depending on the parameter.
  std::unique_ptr<testing::PhpFpm> fpm_;
  std::unique_ptr<testing::PhpCgi> cgi_;
};

TEST_P(FastcgiPhp, ScriptSeesTheEnvironmentAndTheHeaders) {
  // Field names are matched without regard to case: the two X-Forwarded-For values join with a
  // comma, the two cookies with a semicolon, as a Cookie header needs. x_custom must not get
  // through, since as HTTP_X_CUSTOM it could not be told from X-Custom. Proxy must not either,
  // since HTTP_PROXY is a name that HTTP clients read as their proxy setting.
  auto response = send(php_request(scripts_.path("env.php"), "GET",
                                   {{"X-Forwarded-For", "a"},
                                    {"Cookie", "c=1"},
                                    {"x-forwarded-for", "b"},
                                    {"cookie", "d=2"},
                                    {"x_custom", "hidden"},
                                    {"Proxy", "p"},
                                    {"Authorization", "Basic dTpw"},
                                    {"User-Agent", "gateway-test"}}),
                       true);
  ASSERT_TRUE(response) << error_chain_text(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(*response->headers.find("content-type"), "application/json");
  auto server = parse_json(testing::to_text(response->body));
  ASSERT_TRUE(server) << testing::to_text(response->body);
  const Json& s = *server;
  EXPECT_EQ(s["SCRIPT_FILENAME"], scripts_.path("env.php"));
  EXPECT_EQ(s["REQUEST_METHOD"], "GET");
  EXPECT_EQ(s["GATEWAY_INTERFACE"], "CGI/1.1");
  EXPECT_EQ(s["SERVER_SOFTWARE"], "KestroHTTP/0.4.0");
  EXPECT_EQ(s["HTTP_X_FORWARDED_FOR"], "a, b");
  EXPECT_EQ(s["HTTP_COOKIE"], "c=1; d=2");
  EXPECT_EQ(s["HTTP_USER_AGENT"], "gateway-test");
  EXPECT_EQ(s["HTTP_AUTHORIZATION"], "Basic dTpw");
  // PHP derives this from the Authorization value, so it shows that the header arrived in a form
  // PHP understands.
  EXPECT_EQ(s["PHP_AUTH_USER"], "u");
  EXPECT_FALSE(s.contains("HTTP_X_CUSTOM"));
  EXPECT_FALSE(s.contains("HTTP_PROXY"));
  EXPECT_FALSE(s.contains("HTTP_CONTENT_LENGTH"));
  // The length is passed under its CGI name without the HTTP_ prefix, and as "0" for a request
  // without a body.
  EXPECT_EQ(s["CONTENT_LENGTH"], "0");

  // Without the flag the credentials stay out.
  response = send(php_request(scripts_.path("env.php"), "GET", {{"Authorization", "Basic dTpw"}}));
  ASSERT_TRUE(response);
  server = parse_json(testing::to_text(response->body));
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->contains("HTTP_AUTHORIZATION"));
  EXPECT_FALSE(server->contains("PHP_AUTH_USER"));
}

TEST_P(FastcgiPhp, OneMebibyteUploadArrivesWhole) {
  std::string body(1 << 20, '\0');
  // A fixed seed gives the same bytes in every run. The top byte of each step is used because the
  // low bits of such a generator repeat after a short period. Unsigned overflow wraps, so the
  // multiplication is well defined.
  std::uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  auto budget = new_payload_budget(1 << 26);
  auto response = send(php_request(scripts_.path("upload.php"), "POST", {}, body), false, budget);
  ASSERT_TRUE(response) << error_chain_text(response.error());
  // A FastCGI record carries at most 65535 bytes of content, so this body needs at least 17
  // records. The hash would change if one of them were lost, repeated or out of order.
  EXPECT_EQ(testing::to_text(response->body), "1048576 " + to_hex(sha256(body)));
  // Only the answer is still counted here: 8 characters of length and space plus 64 hex digits
  // make 72 bytes, not the megabyte that was uploaded.
  EXPECT_EQ(budget->reserved_payload_bytes.load(), response->body.size());
}

TEST_P(FastcgiPhp, StatusLocationAndRepeatedFields) {
  auto response = send(php_request(scripts_.path("status.php")));
  ASSERT_TRUE(response) << error_chain_text(response.error());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->headers.count("x-two"), 2u);
  EXPECT_EQ(testing::to_text(response->body), "missing");
  // PHP sets status 302 itself when a script sends a Location, so no status has to be written in
  // redirect.php.
  response = send(php_request(scripts_.path("redirect.php")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(*response->headers.find("location"), "/elsewhere");
}

TEST_P(FastcgiPhp, OutputLimitAndBudgetStopALargeAnswer) {
  // One byte less than big.php prints, so the answer must fail however its records are cut.
  auto budget = new_payload_budget((1 << 20) - 1);
  auto response = send(php_request(scripts_.path("big.php")), false, budget);
  ASSERT_FALSE(response);
  EXPECT_TRUE(is_payload_budget_exhausted(response.error()));
  // A failed exchange has to give back what it had reserved for the part already read, or the
  // budget would shrink with each failure. The refusal is counted once.
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u);
  EXPECT_EQ(budget->rejections.load(), 1u);

  // Calls the client directly because send() has a fixed output limit. Without a budget, the limit
  // is the only one of the two that can stop the answer.
  auto limited = testing::run_task(fastcgi_open_and_send(php_request(scripts_.path("big.php")), endpoint_,
                                                         (1 << 20) - 1, nullptr, false));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "PHP output limit exceeded");
  // The limit is inclusive: 1048576 bytes pass a limit of 1048576 and fail one of 1048575.
  limited = testing::run_task(
      fastcgi_open_and_send(php_request(scripts_.path("big.php")), endpoint_, 1 << 20, nullptr, false));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->body.size(), 1u << 20);
}

// Two requests on one kept connection with a preflight between them; then a request without the
// keep-connection flag, after which the back end closes and the preflight says so.
TEST_P(FastcgiPhp, PreflightOnAKeptAndOnAClosedConnection) {
  const SocketAddress address = *parse_php_endpoint(endpoint_);
  const std::string script = scripts_.path("upload.php");
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives run_task. A temporary lambda would be gone while the coroutine still ran.
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> steps;
    auto connected = co_await connect_php_backend(address);
    if (!connected) co_return std::vector<std::string>{"connect: " + connected.error().message()};
    PhpConnection& connection = *connected;
    // Does one request and answer on the shared connection. The id goes both into the encoded
    // request and into the exchange that reads the answer, and the two must agree. `encoded` stays
    // in this coroutine's frame while the exchange uses it.
    auto exchange = [&](std::uint16_t id, std::uint8_t flags, std::string body) -> asio::awaitable<std::string> {
      auto encoded = encode_fastcgi_request(php_request(script, "POST", {}, body), false, id, flags);
      auto outcome = co_await fastcgi_exchange(connection, *encoded, 1 << 20, nullptr, id, "write ended early");
      if (!outcome.response) co_return "error: " + outcome.response.error().message();
      // Two characters are the digit and the space after it, hence the double space in "2
      // written".
      co_return testing::to_text(outcome.response->body).substr(0, 2) + (outcome.write_complete ? " written" : "");
    };
    auto preflight = [&]() -> asio::awaitable<std::string> {
      Status status = co_await fastcgi_reuse_preflight(connection);
      co_return status ? "clean" : "failed: " + status.error().message();
    };
    steps.push_back(co_await exchange(1, kFcgiKeepConn, "ab"));
    steps.push_back(co_await preflight());
    steps.push_back(co_await exchange(2, kFcgiKeepConn, "abc"));
    steps.push_back(co_await preflight());
    // Flags of 0 leave out the keep-connection request. The exchange itself must still succeed;
    // only the preflight after it fails.
    steps.push_back(co_await exchange(3, 0, "abcd"));
    // Cuts the text to "failed", so the expectation does not depend on the error with which the
    // close shows up.
    steps.push_back((co_await preflight()).substr(0, 6));
    co_return steps;
  };
  const std::vector<std::string> expected = {"2  written", "clean", "3  written", "clean", "4  written", "failed"};
  EXPECT_EQ(testing::run_task(task()), expected);
}

// Buffered exchanges through one pool: the connection is kept and preflighted between requests,
// so three uploads cost one connection (request ids 1, 2 and 3 on it).
TEST_P(FastcgiPhp, PooledExchangesShareOneKeptConnection) {
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    PhpPoolSettings settings;
    // Ten seconds is far longer than the three exchanges need, so neither limit should retire the
    // connection and spoil the counts.
    settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
    auto pool = *new_php_pool(co_await asio::this_coro::executor, endpoint_, settings, 2, true);
    for (std::string body : {"a", "bb", "ccc"}) {
      // Each exchange gets a budget of its own, so one answer's reservation cannot affect the
      // next.
      PhpExchangeTarget target{PhpBackendKind::fastcgi, pool, endpoint_, std::nullopt, false, 1 << 20,
                               new_payload_budget(1 << 20), false};
      auto response = co_await php_exchange_buffered(php_request(scripts_.path("upload.php"), "POST", {}, body), target);
      out.push_back(response ? testing::to_text(response->body).substr(0, 1) : response.error().message());
    }
    // Read while the pool is still open, because the idle count is about the connection it holds
    // at this point.
    const Json status = php_pool_status_json(*pool);
    out.push_back(compact_json({status["connections_opened"], status["connections_reused"],
                                status["preflight_discards"], status["idle_connections"]}));
    close_php_pool(*pool);
    co_return out;
  };
  // One connection opened, reused for the second and third upload, none discarded by a preflight,
  // and one idle at the end.
  EXPECT_EQ(testing::run_task(task()), (std::vector<std::string>{"1", "2", "3", "[1,2,0,1]"}));
}

// The last argument makes the test names, in which GoogleTest does not allow the hyphen of
// "php-fpm". The values must match the string that SetUp compares with.
INSTANTIATE_TEST_SUITE_P(Backends, FastcgiPhp, ::testing::Values("php-fpm", "php-cgi"),
                         [](const auto& info) { return info.param == "php-fpm" ? "PhpFpm" : "PhpCgi"; });

// php-fpm children that exit after every request close the kept connection: each next request
// finds it closed (or failing its preflight) and gets a fresh one; no answer is lost.
TEST(FastcgiPhpFpm, ConnectionsThatTheBackEndClosedAreNeverReused) {
  // A single child that exits after one request means that no connection can serve a second one.
  testing::PhpFpm fpm({.max_children = 1, .pool = {{"pm.max_requests", "1"}}});
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Scripts scripts;
  // Runs with a body and without one, as the two methods are treated differently on a kept
  // connection. upload.php answers "2" for "xy" and "0" for the empty body.
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    const std::string body = method == "POST" ? "xy" : "";
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      PhpPoolSettings settings;
      settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
      auto pool = *new_php_pool(co_await asio::this_coro::executor, fpm.endpoint(), settings, 1, true);
      for (int i = 0; i < 3; ++i) {
        PhpExchangeTarget target{PhpBackendKind::fastcgi, pool, fpm.endpoint(), std::nullopt, false, 1 << 20, nullptr,
                                 false};
        auto response = co_await php_exchange_buffered(php_request(scripts.path("upload.php"), method, {}, body), target);
        out.push_back(response ? testing::to_text(response->body).substr(0, 1) : response.error().message());
      }
      // Only the opened count is checked. Whether a closed connection is noticed at checkout or by
      // the preflight depends on timing, but three answers need three connections either way.
      out.push_back(std::to_string(php_pool_status_json(*pool)["connections_opened"].get<int>()));
      close_php_pool(*pool);
      co_return out;
    };
    const std::string length = std::to_string(body.size());
    EXPECT_EQ(testing::run_task(task()), (std::vector<std::string>{length, length, length, "3"}));
  }
}

// One pool's GETs while php-fpm is killed and started again on its port: the request made while
// it is down fails, the next one gets a fresh connection, and kept connections carry on after it.
TEST(FastcgiPhpFpm, KilledAndRestartedBackEnd) {
  // Held by pointer so that the test can end php-fpm with reset() while the pool lives on.
  auto fpm = std::make_unique<testing::PhpFpm>(testing::PhpFpm::Options{.max_children = 1, .pool = {}});
  ASSERT_TRUE(fpm->ready()) << fpm->log();
  // Copied out because the object is destroyed below. The new php-fpm must listen on the same
  // port, since the pool keeps its endpoint for life.
  const int port = fpm->port();
  const std::string endpoint = fpm->endpoint();
  Scripts scripts;
  // The test drives this loop by hand instead of using run_task: the pool has to survive several
  // requests, with php-fpm stopped and started between them.
  asio::io_context io{1};
  PhpPoolSettings settings;
  settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
  auto pool = *new_php_pool(io.get_executor(), endpoint, settings, 1, true);
  // Sends one GET and blocks until it is answered. The target and the inner lambda are locals that
  // the coroutine refers to, so this must not return before the coroutine has finished.
  auto get = [&] {
    PhpExchangeTarget target{PhpBackendKind::fastcgi, pool, endpoint, std::nullopt, false, 1 << 20, nullptr, false};
    auto exchange = [&]() -> asio::awaitable<std::string> {
      auto response = co_await php_exchange_buffered(php_request(scripts.path("count.php")), target);
      // The failure is reduced to one word, because its message may depend on where the dead back
      // end was noticed.
      co_return response ? testing::to_text(response->body) : "error";
    };
    auto future = asio::co_spawn(io, exchange(), asio::use_future);
    // The pool's reaper keeps the loop busy: it runs until the answer is there.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return future.get();
  };
  std::vector<std::string> out;
  // Opens the first connection; the next call reuses it.
  out.push_back(get());
  out.push_back(get());
  fpm.reset();
  // Neither the kept connection nor a new one can work now. This attempt does not add to the
  // opened count.
  out.push_back(get());
  fpm = std::make_unique<testing::PhpFpm>(testing::PhpFpm::Options{.max_children = 1, .pool = {}, .port = port});
  ASSERT_TRUE(fpm->ready()) << fpm->log();
  // Opens the second connection, which the next call reuses. After the second restart the third is
  // opened and reused likewise, which gives three opened and at least three reused.
  out.push_back(get());
  out.push_back(get());
  // Restarted while a connection is kept: the kept one is dead, a fresh one serves. The old
  // php-fpm goes first, so that the new one can take its port.
  fpm.reset();
  fpm = std::make_unique<testing::PhpFpm>(testing::PhpFpm::Options{.max_children = 1, .pool = {}, .port = port});
  ASSERT_TRUE(fpm->ready()) << fpm->log();
  out.push_back(get());
  out.push_back(get());
  const Json status = php_pool_status_json(*pool);
  out.push_back(compact_json(status["connections_opened"]));
  close_php_pool(*pool);
  EXPECT_EQ(out, (std::vector<std::string>{"ran", "ran", "error", "ran", "ran", "ran", "ran", "3"}));
  // A dead kept connection is dropped by the checkout's probe or, when its end has not arrived
  // yet, by the preflight after it was taken (one more reuse).
  EXPECT_GE(status["connections_reused"].get<int>(), 3);
}

// A php-fpm child that stops answering on a kept connection (SIGSTOP) costs the preflight's 250 ms
// and one fresh connection to the other child. A POST is sent only after the preflight's answer,
// so when the stopped child wakes up it never runs it; a GET, sent behind the preflight, may run
// there too.
TEST(FastcgiPhpFpm, AStoppedChildCostsOneFreshConnection) {
  // Two children are needed: one is stopped while the other serves the fresh connection. Both
  // methods use the same php-fpm, so the stopped child must be awake again before the next round.
  testing::PhpFpm fpm({.max_children = 2, .pool = {}});
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    // A new directory for each method, so the "runs" file starts out absent and its lines belong
    // to this round alone.
    Scripts scripts;
    const std::filesystem::path runs = std::filesystem::path(scripts.path("runs"));
    pid_t stopped = 0;
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      PhpPoolSettings settings;
      settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
      auto pool = *new_php_pool(co_await asio::this_coro::executor, fpm.endpoint(), settings, 1, true);
      PhpExchangeTarget target{PhpBackendKind::fastcgi, pool, fpm.endpoint(), std::nullopt, false, 1 << 20, nullptr,
                               false};
      // A php-fpm child serves one connection at a time, so the process id printed here belongs to
      // the child that holds the kept connection.
      auto first = co_await php_exchange_buffered(php_request(scripts.path("pid.php")), target);
      if (!first) co_return std::vector<std::string>{first.error().message()};
      stopped = std::stoi(testing::to_text(first->body));
      ::kill(stopped, SIGSTOP);
      // The clock starts once the child has been sent the stop signal and before the checkout, so
      // the measured time includes the whole preflight wait.
      const auto started = std::chrono::steady_clock::now();
      auto second = co_await php_exchange_buffered(php_request(scripts.path("count.php"), method), target);
      out.push_back(second ? testing::to_text(second->body) : second.error().message());
      // Only a lower bound is checked, so a slow machine cannot make this fail.
      out.push_back(std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(250) ? "waited" : "early");
      const Json status = php_pool_status_json(*pool);
      // Taking the kept connection counts as a reuse even though the preflight then gives it up,
      // hence [2,1].
      out.push_back(compact_json({status["connections_opened"], status["connections_reused"]}));
      close_php_pool(*pool);
      co_return out;
    };
    EXPECT_EQ(testing::run_task(task()), (std::vector<std::string>{"ran", "waited", "[2,1]"}));
    // Zero means that the first exchange never named a child. kill() with process id 0 would
    // signal the whole process group of the test.
    ASSERT_NE(stopped, 0);
    ::kill(stopped, SIGCONT);
    // Gives the woken child time to run whatever already waits in its socket. Read any earlier,
    // the file could hold one line merely because the second run had not happened yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string ran = testing::read_file(runs);
    if (method == "POST") {
      EXPECT_EQ(ran, "POST\n");
    } else {
      EXPECT_TRUE(ran == "GET\n" || ran == "GET\nGET\n") << ran;
    }
  }
}

TEST(FastcgiPhpFpm, UnixSocketEndpointsAreRefusedEvenWhenOneListens) {
  testing::PhpFpm::Options options;
  options.unix_socket = true;
  testing::PhpFpm fpm(options);
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  // Shows that the socket is there, so the refusal below comes from the endpoint's form and not
  // from a failed connect.
  ASSERT_TRUE(std::filesystem::exists(fpm.unix_socket()));
  // The script need not exist, as the endpoint is refused before PHP is asked for anything.
  auto response = testing::run_task(fastcgi_open_and_send(make_request("/x.php"),
                                                          "unix:" + fpm.unix_socket().string(), 100, nullptr, false));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Unix PHP sockets are unavailable on this platform; use loopback tcp:");
}

// A managed worker's private socket is reached through a pool made for it, which keeps its
// connection, and by a connection of the exchange's own; a "unix:" endpoint must be an absolute
// path that fits a socket address.
TEST(FastcgiPhpFpm, ManagedWorkerSocketsArePooledAndReachedDirectly) {
  testing::PhpFpm::Options options;
  options.unix_socket = true;
  testing::PhpFpm fpm(options);
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Scripts scripts;
  const std::string endpoint = "unix:" + fpm.unix_socket().string();
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    PhpPoolSettings settings;
    settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
    auto executor = co_await asio::this_coro::executor;
    // The last argument lets the pool take a "unix:" endpoint, and the last field of the targets
    // below does the same for an exchange.
    auto pool = *new_php_pool(executor, endpoint, settings, 2, true, true);
    for (std::string body : {"a", "bb"}) {
      PhpExchangeTarget target{PhpBackendKind::fastcgi, pool, endpoint, 1, false, 1 << 20, nullptr, true};
      auto response = co_await php_exchange_buffered(php_request(scripts.path("upload.php"), "POST", {}, body), target);
      out.push_back(response ? testing::to_text(response->body).substr(0, 1) : response.error().message());
    }
    const Json status = php_pool_status_json(*pool);
    out.push_back(compact_json({status["connections_opened"], status["connections_reused"]}));
    close_php_pool(*pool);
    // With no pool in the target, the exchange has to open a connection of its own. The pool is
    // closed by then and cannot have lent one.
    PhpExchangeTarget own{PhpBackendKind::fastcgi, nullptr, endpoint, 1, false, 1 << 20, nullptr, true};
    auto response = co_await php_exchange_buffered(php_request(scripts.path("upload.php"), "POST", {}, "ccc"), own);
    out.push_back(response ? testing::to_text(response->body).substr(0, 1) : response.error().message());
    // The first path is not absolute. The second is, but at 201 characters it does not fit the 108
    // bytes that a Unix socket address has for its path on Linux.
    for (const std::string& refused : {std::string("unix:relative.sock"), "unix:/" + std::string(200, 'x')}) {
      auto made = new_php_pool(executor, refused, settings, 1, false, true);
      out.push_back(made ? "made" : made.error().message());
    }
    co_return out;
  };
  EXPECT_EQ(testing::run_task(task()),
            (std::vector<std::string>{"1", "2", "[1,1]", "3", "invalid PHP backend endpoint",
                                      "invalid PHP backend endpoint"}));
}

// The server's event loops share one pool: a kept connection checked out on another loop than the
// one that opened it moves to the loop of its exchange (its reads and writes complete there), is
// preflighted and reused there, and stays the one connection the pool keeps. Over TCP and over a
// managed worker's Unix socket.
TEST(FastcgiPhpFpm, KeptConnectionsMoveToTheLoopOfTheirExchange) {
  // This one php-fpm listens on its TCP port and on the Unix socket as well, so both rounds use
  // the same instance.
  testing::PhpFpm fpm({.unix_socket = true, .pool = {}});
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Scripts scripts;
  for (const auto& [endpoint, managed] : {std::pair{fpm.endpoint(), false},
                                          std::pair{"unix:" + fpm.unix_socket().string(), true}}) {
    SCOPED_TRACE(endpoint);
    testing::RunningLoop loops[2];
    PhpPoolSettings settings;
    settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
    // The pool belongs to the first loop, yet half of the checkouts below run on the second.
    auto pool = *new_php_pool(loops[0].io.get_executor(), endpoint, settings, 1, true, managed);
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      auto exchange = [&, i]() -> asio::awaitable<std::string> {
        // Uses checkout, exchange and checkin separately, because php_exchange_buffered would not
        // let the test see the connection's socket.
        auto lease = co_await php_io::checkout_fastcgi_connection(pool);
        if (!lease) co_return lease.error().message();
        const asio::execution_context& own = asio::query(co_await asio::this_coro::executor, asio::execution::context);
        // Compares the execution contexts by address: true only if the soced's context is the loop
        // on which this coroutine runs.
        const bool here = &lease->connection.socket().get_executor().context() == &own;
        // The body has i + 1 bytes, so the answers count 1 to 4. The request id comes from the
        // lease, since ids advance on a kept connection.
        auto encoded = encode_fastcgi_request(php_request(scripts.path("upload.php"), "POST", {}, std::string(i + 1, 'x')),
                                              false, lease->request_id, kFcgiKeepConn);
        auto outcome = co_await fastcgi_exchange(lease->connection, *encoded, 1 << 20, nullptr, lease->request_id,
                                                 "write ended early");
        if (!outcome.response) co_return outcome.response.error().message();
        // Only a successful exchange gives the connection back; the error return above leaves
        // without a checkin. The answer is held by `outcome`, so it can still be read after the
        // lease has moved away.
        checkin_php_connection(std::move(*lease));
        co_return testing::to_text(outcome.response->body).substr(0, 1) + (here ? " here" : " elsewhere");
      };
      // The loops alternate, so every exchange after the first finds the connection on the other
      // loop. Waiting here keeps the exchanges from overlapping, which would need a second
      // connection, and keeps the lambda alive until its coroutine is done.
      out.push_back(asio::co_spawn(loops[i % 2].io, exchange(), asio::use_future).get());
    }
    const Json status = php_pool_status_json(*pool);
    out.push_back(compact_json({status["connections_opened"], status["connections_reused"],
                                status["preflight_discards"], status["idle_connections"]}));
    close_php_pool(*pool);
    // Four exchanges on one connection: opened once, reused three times, never discarded, and idle
    // in the pool at the end.
    EXPECT_EQ(out, (std::vector<std::string>{"1 here", "2 here", "3 here", "4 here", "[1,3,0,1]"}));
  }
}

}  // namespace
}  // namespace kestro
