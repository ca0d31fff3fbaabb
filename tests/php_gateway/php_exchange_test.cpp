// The buffered exchange over pooled connections to scripted FastCGI and LSAPI back ends: the
// preflight and its one retry, the keep-or-close verdict, refused encodings and abandonment.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "php_gateway/gateway_test.hpp"
#include "support/fake_lsapi.hpp"
#include "support/scripted_peer.hpp"
#include "support/stdout_capture.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
namespace fake = testing::lsapi_fake;
using namespace std::chrono_literals;
using testing::fastcgi_record;
using testing::make_request;
using testing::PeerScript;
using testing::PeerStep;
using testing::ScriptedPeer;
using clock = std::chrono::steady_clock;

// A whole FastCGI answer "ok" for request `id`.
std::string fcgi_answer(int id) {
  return fastcgi_record(6, id, "Status: 200\r\n\r\nok") + fastcgi_record(3, id, std::string(8, '\0'));
}

PhpPoolSettings pool_settings() {
  PhpPoolSettings s;
  s.lsapi_enabled = true;
  s.idle_timeout_ms = 10000;
  s.max_connection_age_ms = 10000;
  return s;
}

// What a run of exchanges through one pool gave.
struct Exchanges {
  std::vector<std::string> answers;  // body, or "error: ..."
  Json pool_status;
  std::uint64_t reserved_after = 0;
};

// The whole body of a streamed answer, or "error: ..." when it ended with an error.
asio::awaitable<std::string> read_streamed(ResponseBody& body) {
  std::string text;
  while (true) {
    auto frame = co_await body.next_frame();
    if (!frame) co_return "error: " + frame.error().message();
    if (!*frame) co_return text;
    text.append((*frame)->data.text());
  }
}

// One FastCGI exchange streamed in mode on, its body read whole: as php_exchange_buffered gives it.
asio::awaitable<Result<std::string>> streamed_exchange(PhpRequest request, const PhpExchangeTarget& target,
                                                       std::chrono::milliseconds limit) {
  PhpStreamOptions options;
  options.deadline = clock::now() + limit;
  auto answer = co_await stream_php_fastcgi(std::move(request), target, std::move(options));
  if (!answer) co_return std::move(answer).error();
  co_return co_await read_streamed(*answer->body);
}

// Runs one exchange per request in turn through a new pool to `endpoint`; `limit` bounds each
// exchange as the caller's time limit would. `after_each`, when given, runs after every exchange
// (on the pool's thread, which it may block). With `streamed`, the FastCGI exchanges are streamed.
Exchanges exchanges(PhpBackendKind kind, const std::string& endpoint, std::vector<PhpRequest> requests,
                    std::chrono::milliseconds limit = 10s, const std::function<void()>& after_each = {},
                    bool streamed = false) {
  using namespace asio::experimental::awaitable_operators;
  auto budget = new_payload_budget(1 << 24);
  Exchanges run;
  testing::run_task([&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto pool = *new_php_pool(executor, endpoint, pool_settings(), 4, true);
    for (PhpRequest& request : requests) {
      PhpExchangeTarget target{kind, pool, endpoint, std::nullopt, false, 1 << 20, budget, false};
      if (streamed) {
        auto body = co_await streamed_exchange(std::move(request), target, limit);
        run.answers.push_back(body ? *body : "error: " + body.error().message());
        if (after_each) after_each();
        continue;
      }
      asio::steady_timer timer(executor, limit);
      auto raced =
          co_await (php_exchange_buffered(std::move(request), target) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        run.answers.push_back("timeout");
      } else if (auto& response = std::get<0>(raced); response) {
        run.answers.push_back(testing::to_text(response->body));
      } else {
        run.answers.push_back("error: " + response.error().message());
      }
      if (after_each) {
        after_each();
        // The loop, which `after_each` may have held up, learns of what came meanwhile (a kept
        // connection's close) from its next wait on.
        asio::steady_timer turn(executor, 20ms);
        co_await turn.async_wait(asio::use_awaitable);
      }
    }
    run.pool_status = php_pool_status_json(*pool);
    close_php_pool(*pool);
    co_return true;
  }());
  run.reserved_after = budget->reserved_payload_bytes.load();
  return run;
}

std::vector<PhpRequest> requests(std::size_t n, std::string_view body = {}) {
  std::vector<PhpRequest> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make_request("/x.php", "POST", {}, body));
  return out;
}

// The request ids and the BEGIN_REQUEST flags of an encoded FastCGI request, record by record.
std::string ids_and_flags(std::string_view request) {
  std::string out;
  for (std::size_t at = 0; at + 8 <= request.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(request[at + i]); };
    out += std::to_string(byte(2) << 8 | byte(3));
    if (byte(1) == 1) out += "/" + std::to_string(byte(8 + 2));
    out += ' ';
    at += 8 + static_cast<std::size_t>(byte(4) << 8 | byte(5)) + byte(6);
  }
  return out;
}

// A kept connection whose preflight gets no answer, or a wrong one, costs one fresh connection,
// and the request goes once more there. A POST is sent only after the answer, so the stale
// connection never gets it; a GET rides behind the preflight in the same write (and is given the
// fresh connection's id when it goes again).
TEST(PhpExchange, AStalePreflightCostsOneFreshConnectionAndTheRequestGoesOnce) {
  testing::enable_gateway_logs();
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "buffered");
    const std::string stray_end = fastcgi_record(3, 1, std::string(8, '\0'));
    struct Case {
      std::string method;
      std::vector<PeerStep> answer;  // what the kept connection does after the preflight's record
      bool slow;
    };
    const std::vector<Case> cases = {
        {"POST", {PeerStep::pause(2s)}, true},
        {"GET", {PeerStep::pause(2s)}, true},
        {"POST", {PeerStep::send(stray_end), PeerStep::pause(2s)}, false},
        {"GET", {PeerStep::send(stray_end), PeerStep::pause(2s)}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (c.slow ? " silent" : " stray answer"));
      testing::StdoutCapture capture;
      // The first connection answers one request, then fails the preflight; the second answers.
      PeerScript kept = {PeerStep::read_request(), PeerStep::send(fcgi_answer(1)), PeerStep::read_request()};
      kept.insert(kept.end(), c.answer.begin(), c.answer.end());
      ScriptedPeer peer({kept, {PeerStep::read_request(), PeerStep::send(fcgi_answer(1)), PeerStep::pause(2s)}},
                        testing::fastcgi_request_end);
      std::vector<PhpRequest> sent;
      for (int i = 0; i < 2; ++i) sent.push_back(make_request("/x.php", c.method));
      const auto started = clock::now();
      Exchanges run = exchanges(PhpBackendKind::fastcgi, peer.endpoint(), std::move(sent), 10s, {}, streamed);
      if (c.slow) {
        EXPECT_GE(clock::now() - started, 250ms);
      }
      EXPECT_EQ(run.answers, (std::vector<std::string>{"ok", "ok"}));
      const auto received = peer.requests();
      ASSERT_EQ(received.size(), 3u);
      EXPECT_EQ(received[1], std::string("\x01\x09\0\0\0\0\0\0", 8));  // GET_VALUES on the kept connection
      EXPECT_EQ(ids_and_flags(received[2]), "1/1 1 1 1 ");             // the fresh connection starts at id 1, kept
      EXPECT_EQ(run.pool_status["connections_opened"], 2);
      EXPECT_EQ(run.pool_status["connections_reused"], 1);
      const auto lines = capture.wait_lines(
          "FastCGI reuse preflight failed; opening a fresh connection before application request", 1);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"level\":\"DEBUG\""), std::string::npos);
    }
  }
}

// A GET or HEAD on a kept connection: the preflight's record and the request arrive together, the
// answer to the preflight is read first (also when it comes alone, ahead of the response), and the
// request keeps the connection's next id.
TEST(PhpExchange, AGetRidesBehindThePreflightOnAKeptConnection) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "buffered");
    ScriptedPeer peer({{PeerStep::read_request(), PeerStep::send(fcgi_answer(1)), PeerStep::read_request(),
                        PeerStep::read_request(), PeerStep::send(fastcgi_record(10, 0, "") + fcgi_answer(2)),
                        PeerStep::read_request(), PeerStep::read_request(), PeerStep::send(fastcgi_record(10, 0, "")),
                        PeerStep::pause(50ms), PeerStep::send(fcgi_answer(3)), PeerStep::pause(1s)}},
                      testing::fastcgi_request_end);
    std::vector<PhpRequest> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(make_request("/x.php", i == 1 ? "HEAD" : "GET"));
    Exchanges run = exchanges(PhpBackendKind::fastcgi, peer.endpoint(), std::move(sent), 10s, {}, streamed);
    EXPECT_EQ(run.answers, (std::vector<std::string>{"ok", "ok", "ok"}));
    const auto received = peer.requests();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[1], std::string("\x01\x09\0\0\0\0\0\0", 8));
    EXPECT_EQ(ids_and_flags(received[2]), "2/1 2 2 2 ");
    EXPECT_EQ(received[3], std::string("\x01\x09\0\0\0\0\0\0", 8));
    EXPECT_EQ(ids_and_flags(received[4]), "3/1 3 3 3 ");
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(run.pool_status["connections_reused"], 2);
    EXPECT_EQ(run.pool_status["preflight_discards"], 0);
    EXPECT_EQ(run.pool_status["idle_connections"], 1);
  }
}

TEST(PhpExchange, KeepOrCloseVerdicts) {
  // The answer arrives before the back end has read the whole request: never kept.
  const std::string large(32 << 20, 'u');
  struct Case {
    std::string name;
    PhpBackendKind kind;
    std::vector<PeerScript> scripts;
    std::vector<PhpRequest> requests;
    std::vector<std::string> answers;
    int opened, reused, idle;
    // The next request waits until the first connection's FIN is in the client's socket, so
    // that the check-out sees it.
    bool after_first_fin = false;
  };
  std::vector<Case> cases;
  cases.push_back({"fastcgi kept",
                   PhpBackendKind::fastcgi,
                   {{PeerStep::read_request(), PeerStep::send(fcgi_answer(1)), PeerStep::read_request(),
                     PeerStep::send(fastcgi_record(10, 0, "")), PeerStep::read_request(),
                     PeerStep::send(fcgi_answer(2)), PeerStep::pause(1s)}},
                   requests(2),
                   {"ok", "ok"},
                   1,
                   1,
                   1});
  cases.push_back(
      {"fastcgi answered early",
       PhpBackendKind::fastcgi,
       {{PeerStep::read_bytes(64), PeerStep::send(fcgi_answer(1)), PeerStep::pause(300ms), PeerStep::reset()}},
       requests(1, large),
       {"ok"},
       1,
       0,
       0});
  const std::string lsapi_answer = fake::header_packet(200, {}) + fake::body("ok") + fake::end();
  cases.push_back({"lsapi kept",
                   PhpBackendKind::lsapi,
                   {{PeerStep::read_request(), PeerStep::send(lsapi_answer), PeerStep::read_request(),
                     PeerStep::send(lsapi_answer), PeerStep::pause(1s)}},
                   requests(2),
                   {"ok", "ok"},
                   1,
                   1,
                   1});
  cases.push_back(
      {"lsapi answered early",
       PhpBackendKind::lsapi,
       {{PeerStep::read_bytes(64), PeerStep::send(lsapi_answer), PeerStep::pause(300ms), PeerStep::reset()}},
       requests(1, large),
       {"ok"},
       1,
       0,
       0});
  cases.push_back({"lsapi closed after answering",
                   PhpBackendKind::lsapi,
                   {{PeerStep::read_request(), PeerStep::send(lsapi_answer), PeerStep::close()},
                    {PeerStep::read_request(), PeerStep::send(lsapi_answer), PeerStep::pause(1s)}},
                   requests(2),
                   {"ok", "ok"},
                   2,
                   0,
                   1,
                   true});
  for (Case& c : cases) {
    ScriptedPeer peer(c.scripts, c.kind == PhpBackendKind::fastcgi ? testing::RequestEnd(testing::fastcgi_request_end)
                                                                   : testing::RequestEnd(fake::request_end));
    std::function<void()> after_each;
    if (c.after_first_fin) after_each = [&] { EXPECT_TRUE(peer.wait_fins_sent(1)) << c.name; };
    Exchanges run = exchanges(c.kind, peer.endpoint(), std::move(c.requests), 10s, after_each);
    EXPECT_EQ(run.answers, c.answers) << c.name;
    EXPECT_EQ(run.pool_status["connections_opened"], c.opened) << c.name;
    EXPECT_EQ(run.pool_status["connections_reused"], c.reused) << c.name;
    EXPECT_EQ(run.pool_status["idle_connections"], c.idle) << c.name;
    EXPECT_EQ(run.reserved_after, 0u) << c.name;
  }
}

TEST(PhpExchange, FailuresCloseTheConnectionAndGiveEverythingBack) {
  PhpRequest no_method = make_request("/x.php");
  no_method.env.erase(no_method.env.begin() + 3);
  struct Case {
    std::string name;
    PhpBackendKind kind;
    PeerScript script;
    PhpRequest request;
    std::string answer;
    int opened;
  };
  std::vector<Case> cases;
  // A FastCGI request is encoded after the checkout (its id comes from the connection), so the
  // connection is opened and closed without a byte; an LSAPI one before, so nothing is opened.
  cases.push_back({"fastcgi encoding refused",
                   PhpBackendKind::fastcgi,
                   {PeerStep::read_until_closed()},
                   PhpRequest(no_method),
                   "error: missing PHP env REQUEST_METHOD",
                   1});
  cases.push_back({"lsapi encoding refused",
                   PhpBackendKind::lsapi,
                   {PeerStep::read_until_closed()},
                   PhpRequest(no_method),
                   "error: missing PHP env",
                   0});
  cases.push_back({"fastcgi malformed answer",
                   PhpBackendKind::fastcgi,
                   {PeerStep::read_request(), PeerStep::send(fastcgi_record(6, 2, "\r\n")), PeerStep::pause(1s)},
                   make_request("/x.php"),
                   "error: unexpected FastCGI request id 2",
                   1});
  cases.push_back({"time limit while reading",
                   PhpBackendKind::fastcgi,
                   {PeerStep::read_request(), PeerStep::send(fastcgi_record(6, 1, "\r\npart")), PeerStep::pause(2s)},
                   make_request("/x.php"),
                   "timeout",
                   1});
  for (Case& c : cases) {
    ScriptedPeer peer({c.script}, c.kind == PhpBackendKind::fastcgi ? testing::RequestEnd(testing::fastcgi_request_end)
                                                                    : testing::RequestEnd(fake::request_end));
    std::vector<PhpRequest> one;
    one.push_back(std::move(c.request));
    Exchanges run = exchanges(c.kind, peer.endpoint(), std::move(one), 300ms);
    EXPECT_EQ(run.answers, std::vector<std::string>{c.answer}) << c.name;
    EXPECT_EQ(run.pool_status["connections_opened"], c.opened) << c.name;
    EXPECT_EQ(run.pool_status["connections_closed"], c.opened) << c.name;
    EXPECT_EQ(run.pool_status["idle_connections"], 0) << c.name;
    EXPECT_EQ(run.pool_status["active_requests"], 0) << c.name;
    EXPECT_EQ(run.reserved_after, 0u) << c.name;
    if (c.opened == 1 && c.name.find("encoding") != std::string::npos) {
      ASSERT_TRUE(peer.wait_scripts_done(1));
      EXPECT_EQ(peer.received()[0], "") << c.name;
    }
  }
}

}  // namespace
}  // namespace kestro
