// The buffered LSAPI client against the fake LSAPI responder over loopback TCP.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/validate.hpp"
#include "php_gateway/gateway_test.hpp"
#include "support/fake_lsapi.hpp"
#include "support/stdout_capture.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
namespace fake = testing::lsapi_fake;
using testing::make_request;
using testing::PeerScript;
using testing::PeerStep;

// The defaults are far above what the small answers use. The budget is a shared pointer, so a copy
// of this struct still counts on the same budget, and a test can read from its own copy what the
// client has reserved.
struct LsapiLimits {
  std::uint64_t output = 1 << 20;
  std::shared_ptr<PhpPayloadBudget> budget = new_payload_budget(1 << 24);
};

// The request is read to its end before the answer goes out, and the close follows at once. An
// answer without END therefore shows the client an early end of the connection and not a silence.
std::unique_ptr<testing::ScriptedPeer> lsapi_answering(std::string answer) {
  return fake::responder({{PeerStep::read_request(), PeerStep::send(std::move(answer)), PeerStep::close()}});
}

Result<PhpResponse> send_to(const testing::ScriptedPeer& peer, LsapiLimits limits = {},
                            PhpRequest request = make_request("/s/x.php")) {
  return testing::run_task(lsapi_open_and_send(peer.endpoint(), std::move(request), limits.output, limits.budget));
}

// In both byte orders, the acknowledgement in front and the empty body packet in the middle must
// leave no trace in the joined body.
TEST(LsapiClient, AnswerOfHeadersAndBodies) {
  for (bool big_endian : {false, true}) {
    auto peer = lsapi_answering(fake::packet(fake::kAck, "", big_endian) +
                          fake::header_packet(201, {"Content-Type: text/plain", "X-A: 1"}, big_endian) +
                          fake::body("hello ", big_endian) + fake::body("", big_endian) +
                          fake::body("world", big_endian) + fake::end(big_endian));
    LsapiLimits limits;
    auto response =
        send_to(*peer, limits, make_request("/s/x.php", "POST", {{"Host", "h"}, {"X-Custom", "c"}}, "payload"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(*response->headers.find("content-type"), "text/plain");
    EXPECT_EQ(*response->headers.find("x-a"), "1");
    EXPECT_EQ(testing::to_text(response->body), "hello world");
    // The charge travels with the response: 6 + 0 + 5 = 11 bytes stay reserved while `response`
    // lives, so the shared budget still shows them here.
    EXPECT_EQ(response->payload_charge.bytes(), 11u);
    EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 11u);

    // What the responder received is the request packet and then the body.
    ASSERT_TRUE(peer->wait_scripts_done(1));
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string why;
    auto request = fake::decode_request(requests[0], &why);
    ASSERT_TRUE(request) << why;
    EXPECT_EQ(request->body, "payload");
    // Positions 0 and 3 match the first and fourth variables that make_request adds,
    // SCRIPT_FILENAME and REQUEST_METHOD. Below, known header 10 carries Host and known header 7
    // the content-length, whose value is also 7, the size of "payload".
    EXPECT_EQ(request->value_at(0), "/s/x.php");
    EXPECT_EQ(request->value_at(3), "POST");
    EXPECT_EQ(request->known(10), "h");
    EXPECT_EQ(request->known(7), "7");
  }
}

TEST(LsapiClient, MalformedAnswersFailTheExchange) {
  struct Case {
    std::string name;
    std::string answer;  // then the responder closes
    std::string message;
  };
  const std::string head = fake::header_packet(200, {"X: 1"});
  // 65536 bytes and then one more, in two packets: the limit is on the sum. LimitsAreInclusive
  // shows that the first packet alone is accepted.
  std::string stderr_flood = fake::packet(fake::kStderr, std::string(65536, 'e')) + fake::packet(fake::kStderr, "e");
  // Packets built by hand start with 8 bytes, the last four a little-endian length. "closed
  // mid-body" announces 32 bytes and stops after 11; "oversize packet" announces 0x40001, which is
  // 262145. Their sizes are passed because the strings hold zero bytes and would otherwise end at
  // the first one. "cut" is a literal of its own because its c would be taken as one more digit of
  // the hex escape.
  const std::vector<Case> cases = {
      {"end without headers", fake::end(), "LSAPI ended without headers"},
      {"closed after the headers", head, "early eof"},
      {"closed mid-body", head + fake::body("partial") + std::string("LS\x04\x00\x20\x00\x00\x00" "cut", 11),
       "early eof"},
      {"closed inside a packet header", head + "LS\x04", "early eof"},
      {"second header packet", head + head, "invalid LSAPI response headers"},
      {"body before headers", fake::body("x"), "LSAPI body before headers"},
      {"end with a payload", head + fake::packet(fake::kEnd, "x"), "malformed LSAPI response END"},
      {"acknowledgement with a payload", fake::packet(fake::kAck, "x"), "malformed LSAPI request acknowledgement"},
      {"peer close packet", head + fake::packet(fake::kClose, "bye"), "LSAPI connection closed before response END"},
      {"begin packet from the peer", fake::packet(1, ""), "LSAPI error or unexpected packet type 1"},
      {"type 9", fake::packet(9, ""), "LSAPI error or unexpected packet type 9"},
      {"bad magic", "LX" + fake::end().substr(2), "invalid LSAPI packet"},
      {"oversize packet", std::string("LS\x03\x00\x01\x00\x04\x00", 8), "invalid LSAPI packet size"},
      {"oversize header block", fake::header_packet(200, std::vector<std::string>(257, "X: 1")),
       "invalid header count"},
      {"stderr flood", stderr_flood, "PHP stderr limit exceeded"},
      {"interim status", fake::header_packet(103, {"Link: </a>"}) + fake::end(),
       "LSAPI response status is not a final status: 103"},
      {"status above 599", fake::header_packet(600, {}) + fake::end(),
       "LSAPI response status is not a final status: 600"},
  };
  for (const Case& c : cases) {
    auto peer = lsapi_answering(c.answer);
    LsapiLimits limits;
    auto response = send_to(*peer, limits);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().message(), c.message) << c.name;
    // A failure gives everything back, also where a full body packet came before the fault, as
    // "partial" does. The budget is new for each case, so a leak shows under its own name.
    EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 0u) << c.name;
  }
}

TEST(LsapiClient, LimitsAreInclusive) {
  const std::string head = fake::header_packet(200, {});
  struct Case {
    std::string name;
    std::string answer;
    std::uint64_t output_limit;
    std::uint64_t budget;
    std::string message;  // empty: succeeds
  };
  std::string empties_ok, empties_over;
  // The header packet and END count too: 65534 + 2 = 65536 packets, which is accepted, and one
  // more is refused. Empty bodies add no bytes, so the output limit of 10 stays untouched.
  for (int i = 0; i < 65534; ++i) empties_ok += fake::body("");
  empties_over = empties_ok + fake::body("");
  const std::string stderr_total = fake::packet(fake::kStderr, std::string(65536, 'e'));
  // 5 + 5 = 10 meets the limit and passes, 5 + 6 = 11 is over the output limit, and 5 + 5 is over
  // a budget of 9. In these cases the other limit is 100, so it cannot be the one that refuses.
  const std::vector<Case> cases = {
      {"body at the output limit", head + fake::body("12345") + fake::body("67890") + fake::end(), 10, 100, ""},
      {"one byte over", head + fake::body("12345") + fake::body("678901") + fake::end(), 10, 100,
       "PHP output limit exceeded"},
      {"budget for the whole body", head + fake::body("12345") + fake::body("67890") + fake::end(), 100, 10, ""},
      {"budget for part of it", head + fake::body("12345") + fake::body("67890") + fake::end(), 100, 9,
       "aggregate PHP payload budget exhausted"},
      {"65536 packets", head + empties_ok + fake::end(), 10, 10, ""},
      {"65537 packets", head + empties_over + fake::end(), 10, 10, "too many LSAPI packets"},
      {"65536 stderr bytes", stderr_total + head + fake::end(), 10, 10, ""},
  };
  for (const Case& c : cases) {
    auto peer = lsapi_answering(c.answer);
    LsapiLimits limits{c.output_limit, new_payload_budget(c.budget)};
    auto response = send_to(*peer, limits);
    // The budget is checked for failures alone, since a successful response still holds its charge
    // here.
    EXPECT_EQ(response.has_value(), c.message.empty()) << c.name;
    if (!response) {
      EXPECT_EQ(response.error().message(), c.message) << c.name;
      EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 0u) << c.name;
    }
  }
}

TEST(LsapiClient, EndpointForms) {
  struct Case {
    std::string endpoint;
    std::string message;
  };
  // The prefix is compared with case, and "unix" and "tc", shorter than the prefix they resemble,
  // get the same error as a wrong one.
  const std::vector<Case> cases = {
      {"unix:/run/lsphp.sock", "Unix LSAPI sockets unavailable; use loopback TCP"},
      {"unix", "lsphp_socket must begin unix: or tcp:"},
      {"TCP:127.0.0.1:9000", "lsphp_socket must begin unix: or tcp:"},
      {"tc", "lsphp_socket must begin unix: or tcp:"},
      // The prefix alone passes the prefix check and fails where the address is read.
      {"tcp:", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"tcp:10.0.0.1:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
  };
  for (const Case& c : cases) {
    auto response = testing::run_task(lsapi_open_and_send(c.endpoint, make_request("/x.php"), 10, nullptr));
    ASSERT_FALSE(response) << c.endpoint;
    EXPECT_EQ(response.error().message(), c.message) << c.endpoint;
  }
}

// Shutting down the sending side before the exchange makes the write fail with EPIPE, error 32.
// The peer sends nothing, so no answer can decide the outcome instead.
TEST(LsapiExchange, WriteFailureFailsTheExchange) {
  auto peer = fake::responder({{PeerStep::read_until_closed()}});
  // The coroutine reaches `peer` through the lambda's captures, so the lambda must live until the
  // coroutine ends. It does, because run_task blocks until then.
  auto task = [&]() -> asio::awaitable<PhpExchangeOutcome> {
    auto connected = co_await connect_php_backend(*parse_php_endpoint(peer->endpoint()));
    ::shutdown(connected->socket().native_handle(), SHUT_WR);
    auto encoded = encode_lsapi_request(make_request("/x.php"));
    co_return co_await lsapi_exchange(*connected, *encoded, 100, nullptr);
  };
  PhpExchangeOutcome outcome = testing::run_task(task());
  ASSERT_FALSE(outcome.response);
  EXPECT_EQ(outcome.response.error().message(), "LSAPI request write failed");
  EXPECT_EQ(outcome.response.error().causes(), std::vector<std::string>{"Broken pipe (os error 32)"});
  EXPECT_FALSE(outcome.write_complete);
}

TEST(LsapiExchange, AnAnswerBeforeTheWholeRequestLeavesTheWriteIncomplete) {
  // After 64 bytes of a 32 MiB request the peer stops reading, so the write is still pending when
  // END arrives. The pause keeps the connection up while the client reads the answer, which an
  // immediate reset could discard.
  auto peer = fake::responder({{PeerStep::read_bytes(64), PeerStep::send(fake::header_packet(200, {}) + fake::end()),
                                PeerStep::pause(std::chrono::milliseconds(300)), PeerStep::reset()}});
  auto task = [&]() -> asio::awaitable<PhpExchangeOutcome> {
    auto connected = co_await connect_php_backend(*parse_php_endpoint(peer->endpoint()));
    auto encoded = encode_lsapi_request(make_request("/x.php", "POST", {}, std::string(32 << 20, 'u')));
    co_return co_await lsapi_exchange(*connected, *encoded, 100, nullptr);
  };
  PhpExchangeOutcome outcome = testing::run_task(task());
  ASSERT_TRUE(outcome.response) << outcome.response.error().message();
  EXPECT_FALSE(outcome.write_complete);

  // A complete write and a complete answer: the connection could be kept.
  auto kept = fake::responder({{PeerStep::read_request(), PeerStep::send(fake::header_packet(200, {}) + fake::end())}});
  auto again = [&]() -> asio::awaitable<PhpExchangeOutcome> {
    auto connected = co_await connect_php_backend(*parse_php_endpoint(kept->endpoint()));
    auto encoded = encode_lsapi_request(make_request("/x.php"));
    co_return co_await lsapi_exchange(*connected, *encoded, 100, nullptr);
  };
  outcome = testing::run_task(again());
  ASSERT_TRUE(outcome.response);
  EXPECT_TRUE(outcome.write_complete);
}

TEST(LsapiClient, StderrIsWarnedWithoutContent) {
  testing::enable_gateway_logs();
  testing::StdoutCapture capture;
  auto peer = lsapi_answering(fake::header_packet(200, {}) + fake::packet(fake::kStderr, "secret") + fake::end());
  ASSERT_TRUE(send_to(*peer));
  const auto lines = capture.wait_lines("PHP emitted stderr (content omitted)", 1);
  ASSERT_EQ(lines.size(), 1u);
  // 6 is the length of "secret": the size is logged and the text is not. The loop below searches
  // every captured line, not just the warning.
  EXPECT_NE(lines[0].find("\"bytes\":6"), std::string::npos);
  EXPECT_NE(lines[0].find("\"target\":\"kestrohttpd::lsapi\""), std::string::npos);
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kestro
