// The FastCGI reader, exchange and preflight against a scripted back end, for the answers a real
// PHP never gives: malformed, truncated, oversized or hostile records.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"
#include "php_gateway/gateway_test.hpp"
#include "support/scripted_peer.hpp"
#include "support/stdout_capture.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using testing::fastcgi_record;
using testing::make_request;
using testing::PeerScript;
using testing::PeerStep;
using testing::ScriptedPeer;

// Drives the FastCGI client with byte-exact answers from a scripted peer and checks the response
// or the error that comes back. The helpers out, err and end build single records, answering puts
// them behind a peer, and exchange_with connects, encodes a request with id 1 and runs the
// exchange to its end. Tests that need other timing script their own peer. The preflight tests use
// the same connection step but ask for a management reply first, and look at what may come before
// or after it. Payload reservations are read back from the budget that a Limits value carries.
std::string out(std::string_view content, int id = 1) { return fastcgi_record(6, id, content); }
// The id is fixed at 1, the id exchange_with encodes; with any other id the reader would stop at
// the id check before it looked at the content.
std::string err(std::string_view content) { return fastcgi_record(7, 1, content); }
// Builds the eight-byte END_REQUEST body: the application status in four bytes, highest first,
// then the protocol status, then three reserved bytes left at zero. end(255) therefore sets only
// content[3], and end(0, 1) only content[4].
std::string end(std::uint32_t app_status = 0, int protocol_status = 0) {
  std::string content(8, '\0');
  content[0] = static_cast<char>(app_status >> 24);
  content[1] = static_cast<char>(app_status >> 16);
  content[2] = static_cast<char>(app_status >> 8);
  content[3] = static_cast<char>(app_status);
  content[4] = static_cast<char>(protocol_status);
  return fastcgi_record(3, 1, content);
}

// A back end that reads the request, sends `answer` and closes.
std::unique_ptr<ScriptedPeer> answering(std::string answer) {
  // The read step comes first so that the client's request has been taken in before the answer and
  // the close; closing a socket with unread input can turn the close into a reset and lose the
  // answer.
  return std::make_unique<ScriptedPeer>(
      std::vector<PeerScript>{{PeerStep::read_request(), PeerStep::send(std::move(answer)), PeerStep::close()}},
      testing::fastcgi_request_end);
}

// A new Limits makes its own budget, so reservations of one case cannot show up in the next. A
// copy shares the budget through the pointer, which is why tests can pass Limits by value and
// still read the counters afterwards.
struct Limits {
  std::uint64_t output = 1 << 20;
  std::shared_ptr<PhpPayloadBudget> budget = new_payload_budget(1 << 24);
};

// The parameters are taken by value because a coroutine keeps its own copies of them in its frame,
// while references to a caller's temporaries could dangle once it suspends. The endpoint must
// parse, as the result is dereferenced unchecked.
asio::awaitable<PhpExchangeOutcome> exchange_with(std::string endpoint, PhpRequest request, Limits limits) {
  auto connected = co_await connect_php_backend(*parse_php_endpoint(endpoint));
  // A failed connection is folded into the outcome with an incomplete write, so the calling test
  // sees it as an ordinary response error.
  if (!connected) co_return PhpExchangeOutcome{std::move(connected).error(), false};
  // Request id 1 has to agree with the records the helpers build, and with the id given to the
  // exchange below. Flags of 0 leave the keep-connection bit unset.
  auto encoded = encode_fastcgi_request(request, false, 1, 0);
  co_return co_await fastcgi_exchange(*connected, *encoded, limits.output, limits.budget, 1,
                                      "FastCGI request write ended early");
}

// Blocking form for the tests: it runs the coroutine above to completion, so the peer, held by
// reference, is alive for the whole exchange.
PhpExchangeOutcome exchange_with(const ScriptedPeer& peer, Limits limits = {}) {
  return testing::run_task(exchange_with(peer.endpoint(), make_request("/x.php"), limits));
}

TEST(FastcgiReader, MalformedAnswersEndTheExchangeWithTheirError) {
  struct Case {
    std::string name;
    std::string answer;
    std::string message;
    std::vector<std::string> causes;
  };
  std::string stderr_flood;
  // Two records are needed because the 16-bit length field caps one record at 65535 bytes.
  // Together they hold 65536 bytes, exactly the stderr limit, so the single "e" added in the table
  // is the byte that breaks it.
  for (int i = 0; i < 2; ++i) stderr_flood += err(std::string(32768, 'e'));
  // A cut inside the eight-byte record header reads as a closed connection, while a cut after it
  // is a truncated record: one case announces 0x64, or 100, content bytes and sends ten. Both
  // header cases reach 65537 bytes, 60000 + 5537 without any line end and 3 + 60000 + 5534 before
  // the blank line. A second empty STDOUT record is already an error, unlike a second empty STDERR
  // record.
  const std::vector<Case> cases = {
      {"nothing", "", "FastCGI connection closed before END_REQUEST", {"early eof"}},
      {"half a header", "\x01\x06\x00", "FastCGI connection closed before END_REQUEST", {"early eof"}},
      {"wrong request id", out("X: 1\n\n", 2), "unexpected FastCGI request id 2", {}},
      {"management record", fastcgi_record(10, 0, ""), "unexpected FastCGI request id 0", {}},
      {"version 2", std::string("\x02\x06\x00\x01\x00\x00\x00\x00", 8), "unsupported FastCGI version 2", {}},
      {"content beyond the record", std::string("\x01\x06\x00\x01\x00\x64\x00\x00", 8) + "0123456789",
       "truncated FastCGI record", {"early eof"}},
      {"padding cut off", std::string("\x01\x06\x00\x01\x00\x01\x07\x00", 8) + "\n\0\0",
       "truncated FastCGI record", {"early eof"}},
      {"no blank line", out("X: 1\n") + end(), "FastCGI ended without complete response headers", {}},
      {"headers never end", out(std::string(60000, 'h')) + out(std::string(5537, 'h')),
       "PHP response headers too large", {}},
      {"header block of 65537 bytes",
       out("X: " + std::string(60000, 'a')) + out(std::string(5534, 'a') + "\n\nbody") + end(),
       "PHP response headers too large", {}},
      {"stderr flood", stderr_flood + err("e"), "PHP stderr limit exceeded", {}},
      {"stderr after its end", err("") + err("x"), "FastCGI stderr after end of stream", {}},
      {"stdout after its end", out("\n") + out("") + out(""), "FastCGI stdout after end of stream", {}},
      {"END_REQUEST of 9 bytes", fastcgi_record(3, 1, std::string(9, '\0')), "malformed FastCGI END_REQUEST", {}},
      {"refused by the back end", out("\n") + end(0, 1), "PHP-FPM rejected request (protocol status 1)", {}},
      {"DATA record", fastcgi_record(8, 1, "d"), "unexpected FastCGI record type 8", {}},
      {"unknown type", fastcgi_record(11, 1, ""), "unexpected FastCGI record type 11", {}},
      {"ends after the headers", out("X: 1\n\nbody"), "FastCGI connection closed before END_REQUEST", {"early eof"}},
  };
  for (const Case& c : cases) {
    auto peer = answering(c.answer);
    Limits limits;
    PhpExchangeOutcome outcome = exchange_with(*peer, limits);
    ASSERT_FALSE(outcome.response) << c.name;
    EXPECT_EQ(outcome.response.error().message(), c.message) << c.name;
    // The cause list is filled only in the cases where the stream ended too soon; a broken
    // protocol rule is reported by its message alone.
    EXPECT_EQ(outcome.response.error().causes(), c.causes) << c.name;
    // A failed exchange must give back what it had reserved, including in the cases that had
    // already received body bytes, or the shared budget would shrink with each bad answer.
    EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 0u) << c.name;
  }
}

TEST(FastcgiReader, HeadersAndBodyComeBackWhole) {
  // The blank line and the first body bytes share a record; the rest follows in two records with
  // odd padding; STDERR and an empty STDOUT come between.
  auto peer = answering(out("Status: 201 Created\r\nX-A: 1\r\nSet-Cookie: a\r", 1) + out("\n\r\nfirst-") + err("warn") +
                        fastcgi_record(6, 1, "second-", 200) + out("third") + out("") + end());
  Limits limits;
  // The first record stops between the \r and \n of the Set-Cookie line, so the end of the headers
  // can be found only by looking across the record border. The empty STDOUT before END_REQUEST
  // ends the body without adding to it.
  PhpExchangeOutcome outcome = exchange_with(*peer, limits);
  ASSERT_TRUE(outcome.response) << outcome.response.error().message();
  EXPECT_TRUE(outcome.write_complete);
  PhpResponse& r = *outcome.response;
  EXPECT_EQ(r.status, 201);
  // The Status line sets the status code and is not kept as a header, which leaves X-A and
  // Set-Cookie.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(*r.headers.find("x-a"), "1");
  EXPECT_EQ(*r.headers.find("set-cookie"), "a");
  EXPECT_EQ(testing::to_text(r.body), "first-second-third");
  // The charge covers the body alone: 6 + 7 + 5 bytes for "first-", "second-" and "third".
  // Headers, stderr and the 200 bytes of padding are not counted.
  EXPECT_EQ(r.payload_charge.bytes(), 18u);
  EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 18u);  // held until the body goes
  // Assigning an empty response destroys the old charge, and that is what returns the bytes to the
  // budget; the peak counter keeps its 18.
  r = PhpResponse{};
  EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 0u);
  EXPECT_EQ(limits.budget->peak_payload_bytes.load(), 18u);
}

TEST(FastcgiReader, OutputLimitAndBudgetCountEveryBodyByte) {
  // The leading newline is an empty header block, so the body is exactly ten bytes, five in each
  // record.
  const std::string answer = out("\nabcde") + out("fghij") + end();
  struct Case {
    std::uint64_t output_limit;
    std::uint64_t budget;
    std::string message;  // empty: succeeds
  };
  // A limit of 10 is just enough. With 9 the first five bytes fit and the second record fails;
  // with 4 the bytes that share a record with the blank line already fail. Limit and budget are
  // varied separately, so the message tells which one stopped the exchange.
  const std::vector<Case> cases = {
      {10, 100, ""},
      {9, 100, "PHP output limit exceeded"},
      {4, 100, "PHP output limit exceeded"},  // the bytes that follow the blank line count too
      {100, 10, ""},
      {100, 9, "aggregate PHP payload budget exhausted"},
      {100, 4, "aggregate PHP payload budget exhausted"},
  };
  for (const Case& c : cases) {
    auto peer = answering(answer);
    Limits limits{c.output_limit, new_payload_budget(c.budget)};
    // A reservation of zero bytes is held across the exchange; it takes nothing from the budget,
    // so a budget of 10 still has room for the ten body bytes.
    auto before = try_reserve(limits.budget, 0);
    PhpExchangeOutcome outcome = exchange_with(*peer, limits);
    EXPECT_EQ(outcome.response.has_value(), c.message.empty()) << c.output_limit << "/" << c.budget;
    if (!outcome.response) {
      EXPECT_EQ(outcome.response.error().message(), c.message);
      EXPECT_EQ(is_payload_budget_exhausted(outcome.response.error()), c.message.starts_with("aggregate"));
      EXPECT_EQ(limits.budget->reserved_payload_bytes.load(), 0u);
      // Only a refusal by the budget counts as a rejection. Running into the output limit leaves
      // this counter at zero.
      EXPECT_EQ(limits.budget->rejections.load(), c.message.starts_with("aggregate") ? 1u : 0u);
    }
  }
}

TEST(FastcgiReader, LimitsAreInclusive) {
  struct Case {
    std::string name;
    std::string answer;
  };
  std::string stderr_total;
  for (int i = 0; i < 2; ++i) stderr_total += err(std::string(32768, 'e'));
  std::string many_records = out("\n");
  // With the first STDOUT record and the final END_REQUEST this makes 1 + 262142 + 1 = 262144
  // records. Empty STDERR records are used because they may repeat and add nothing to the stderr
  // total.
  for (int i = 0; i < 262142; ++i) many_records += err("");
  // The largest accepted header block is 3 + 60000 + 5533 = 65536 bytes; the blank line after it
  // is not part of the count. A non-zero application status does not make the response fail.
  const std::vector<Case> cases = {
      {"header block of 65536 bytes", out("X: " + std::string(60000, 'a')) + out(std::string(5533, 'a')) +
                                          out("\n\nbody") + end()},
      {"65536 bytes of stderr", out("\n") + stderr_total + end()},
      {"262144 records", many_records + end()},
      {"a second empty STDERR", out("\n") + err("") + err("") + end()},
      {"application status 255", out("\n") + end(255)},
  };
  for (const Case& c : cases) {
    auto peer = answering(c.answer);
    PhpExchangeOutcome outcome = exchange_with(*peer);
    EXPECT_TRUE(outcome.response) << c.name << ": " << outcome.response.error().message();
  }
  // One more empty record brings the total to 262145, so the limit is on the number of records and
  // not on their content.
  auto peer = answering(many_records + err("") + end());
  PhpExchangeOutcome outcome = exchange_with(*peer);
  ASSERT_FALSE(outcome.response);
  EXPECT_EQ(outcome.response.error().message(), "too many FastCGI records");
}

TEST(FastcgiReader, StderrAndApplicationStatusAreWarnedWithoutContent) {
  testing::enable_gateway_logs();
  testing::StdoutCapture capture;
  auto peer = answering(out("\n") + err("secret text") + err("more") + end(255));
  PhpExchangeOutcome outcome = exchange_with(*peer);
  ASSERT_TRUE(outcome.response);
  // Each STDERR record gets its own warning, so two lines are awaited for the two records.
  const auto stderr_lines = capture.wait_lines("PHP emitted stderr (content omitted)", 2);
  ASSERT_EQ(stderr_lines.size(), 2u);
  // "secret text" is 11 bytes long; the log carries this length in place of the text.
  EXPECT_NE(stderr_lines[0].find("\"bytes\":11"), std::string::npos) << stderr_lines[0];
  EXPECT_NE(stderr_lines[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(stderr_lines[0].find("\"target\":\"kestrohttpd::fastcgi\""), std::string::npos);
  const auto status_lines = capture.wait_lines("PHP-FPM reported non-zero application status", 1);
  ASSERT_EQ(status_lines.size(), 1u);
  EXPECT_NE(status_lines[0].find("\"app_status\":255"), std::string::npos);
  // Looks through all captured lines, not just the two warnings, so the text must not slip out
  // through another message either.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(FastcgiExchange, AResponseBeforeTheWholeRequestIsReturnedButTheWriteIsIncomplete) {
  // The back end answers after 100 bytes of a 32 MiB upload and never reads the rest.
  ScriptedPeer peer({{PeerStep::read_bytes(100), PeerStep::send(out("\nearly") + end()),
                      PeerStep::pause(std::chrono::milliseconds(300)), PeerStep::reset()}},
                    testing::fastcgi_request_end);
  // 32 MiB is far more than socket buffers normally hold, so the write is still going on when
  // END_REQUEST arrives. The pause before the reset gives the client time to read the answer,
  // since a reset may discard bytes that are still waiting.
  PhpExchangeOutcome outcome = testing::run_task(
      exchange_with(peer.endpoint(), make_request("/x.php", "POST", {}, std::string(32 << 20, 'u')), Limits{}));
  ASSERT_TRUE(outcome.response) << outcome.response.error().message();
  EXPECT_EQ(testing::to_text(outcome.response->body), "early");
  // The response is good, but part of the request never left; the flag carries that fact apart
  // from the result.
  EXPECT_FALSE(outcome.write_complete);
}

TEST(FastcgiExchange, AFailedWriteIsLoggedAndTheResponseStillRead) {
  testing::enable_gateway_logs();
  testing::StdoutCapture capture;
  // The answer is sent without waiting for a request, because the client's sending side is shut
  // down and a request would never arrive.
  ScriptedPeer peer({{PeerStep::send(out("\nanswer") + end()), PeerStep::read_until_closed()}},
                    testing::fastcgi_request_end);
  // The lambda captures by reference and its coroutine uses those captures after suspending, so
  // both the lambda object and the peer must outlive run_task.
  auto task = [&]() -> asio::awaitable<PhpExchangeOutcome> {
    auto connected = co_await connect_php_backend(*parse_php_endpoint(peer.endpoint()));
    ::shutdown(connected->socket().native_handle(), SHUT_WR);  // every write now fails
    auto encoded = encode_fastcgi_request(make_request("/x.php"), false, 1, 0);
    // Passes no budget at all, which the exchange accepts. The last argument is the text logged
    // when the write fails, and the test waits for that same text.
    co_return co_await fastcgi_exchange(*connected, *encoded, 1 << 20, nullptr, 1, "FastCGI request write ended early");
  };
  PhpExchangeOutcome outcome = testing::run_task(task());
  ASSERT_TRUE(outcome.response) << outcome.response.error().message();
  EXPECT_EQ(testing::to_text(outcome.response->body), "answer");
  EXPECT_FALSE(outcome.write_complete);
  const auto lines = capture.wait_lines("FastCGI request write ended early", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"DEBUG\""), std::string::npos);
  // 32 is EPIPE on Linux, the error for writing to a socket whose sending side is shut down.
  EXPECT_NE(lines[0].find("\"error\":\"Broken pipe (os error 32)\""), std::string::npos) << lines[0];
}

// Runs the preflight on a connection to a back end that plays `script` after the GET_VALUES
// record arrives; gives its outcome, or "no answer" when it was still waiting after `limit`.
Status preflight_against(PeerScript script, std::string before = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace asio::experimental::awaitable_operators;
  // Puts the leftover bytes ahead of the script's own steps. The script is a by-value copy, so the
  // caller's table is not changed.
  if (!before.empty()) script.insert(script.begin(), PeerStep::send(before));
  // A script that reads nothing has played to its end (its bytes and any FIN are in our socket)
  // before the preflight starts; one that waits for the management request cannot, and its
  // earlier bytes come first on the stream anyway.
  const bool plays_first = std::none_of(script.begin(), script.end(),
                                        [](const PeerStep& s) { return s.kind == PeerStep::Kind::read_request; });
  ScriptedPeer peer({script}, testing::fastcgi_request_end);
  auto task = [&]() -> asio::awaitable<Status> {
    auto connected = co_await connect_php_backend(*parse_php_endpoint(peer.endpoint()));
    if (!before.empty() && plays_first) {
      // A close step waits for our side to close before its script counts as done; its FIN has
      // reached our socket once it is counted as sent.
      const bool closes =
          std::any_of(script.begin(), script.end(), [](const PeerStep& s) { return s.kind == PeerStep::Kind::close; });
      // A peer that did not get that far ends the run with its own message, so a setup failure
      // cannot pass for an answer of the preflight.
      if (!(closes ? peer.wait_fins_sent(1) : peer.wait_scripts_done(1))) co_return Error("the peer did not play");
    }
    if (!before.empty() && !plays_first) {
      // Such a script cannot be waited for, as it stops at its read step until the preflight
      // writes. The short delay gives the leftover bytes time to arrive first.
      asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first operation to finish wins and the other is cancelled. An error from the preflight
    // comes back as a Status value and not as an exception, so it ends the race too; index 1 means
    // that the timer won.
    auto raced = co_await (fastcgi_reuse_preflight(*connected) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return Error("no answer");
    co_return std::get<0>(std::move(raced));
  };
  return testing::run_task(task());
}

TEST(FastcgiPreflight, AcceptsOnlyACleanManagementReply) {
  const std::string empty_reply = fastcgi_record(10, 0, "");
  // The pair is 1 + 1 + 14 + 1 = 17 bytes: two length bytes, the name and the value "1". The
  // literal is split because the F of the name would otherwise be read as another hex digit of
  // \x01.
  const std::string listed = fastcgi_record(10, 0, std::string("\x0e\x01" "FCGI_MAX_CONNS" "1", 17));
  struct Case {
    std::string name;
    std::string before;  // left on the connection by an earlier exchange
    PeerScript script;
    std::string message;  // empty: passes
  };
  // Leftover records fail because the first record read must be the management reply, and bytes or
  // a close behind the reply mean that the connection cannot be used again. In "bad pairs" the
  // byte 0x80 opens a four-byte length of which only two bytes are there.
  const std::vector<Case> cases = {
      {"empty reply", "", {PeerStep::read_request(), PeerStep::send(empty_reply)}, ""},
      {"reply with variables", "", {PeerStep::read_request(), PeerStep::send(listed)}, ""},
      {"stale STDOUT first", out("stale"), {PeerStep::read_request(), PeerStep::send(empty_reply)},
       "invalid FastCGI management result"},
      {"stale END_REQUEST first", end(), {PeerStep::read_request(), PeerStep::send(empty_reply)},
       "invalid FastCGI management result"},
      // The reply is already there when the preflight starts, so what follows it is too.
      {"a byte after the reply", empty_reply + "x", {},
       "FastCGI management result left a dirty or closed connection"},
      {"closed after the reply", empty_reply, {PeerStep::close()},
       "FastCGI management result left a dirty or closed connection"},
      {"closed before the reply", "", {PeerStep::read_request(), PeerStep::close()}, "early eof"},
      {"bad pairs", "", {PeerStep::read_request(), PeerStep::send(fastcgi_record(10, 0, std::string("\x80\x00", 2)))},
       "truncated FastCGI management length"},
  };
  for (const Case& c : cases) {
    Status status = preflight_against(c.script, c.before);
    EXPECT_EQ(status.has_value(), c.message.empty()) << c.name << ": " << (status ? "" : status.error().message());
    if (!status) {
      EXPECT_EQ(status.error().message(), c.message) << c.name;
    }
  }
  // A back end that never answers keeps the preflight waiting; its caller's limit ends it.
  Status silent = preflight_against({PeerStep::read_request()}, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  // The text comes from the helper's timer branch; the preflight itself had not returned by then.
  EXPECT_EQ(silent.error().message(), "no answer");
}

// An exchange behind the preflight on TCP: whatever comes after the management reply (the
// response with it, the response later, a reset, a close) reaches the reader as it came, including
// a reset that is already there when the reply has been read.
TEST(FastcgiExchange, WhatFollowsThePreflightAnswerReachesTheReader) {
  const std::string reply = fastcgi_record(10, 0, "");
  struct Case {
    std::string name;
    PeerScript script;  // after the GET_VALUES record has arrived
    std::string body;   // the body read, or
    std::string error;  // a text the error's chain holds
  };
  // Bytes that arrive together with the reply must not be lost: in the first case the whole
  // response comes in the same send. The last two differ only in how the connection ends, and the
  // reader has to report which of the two it was.
  const std::vector<Case> cases = {
      {"response with the reply", {PeerStep::send(reply + out("\nwith") + end())}, "with", ""},
      {"response later",
       {PeerStep::send(reply), PeerStep::pause(std::chrono::milliseconds(100)), PeerStep::send(out("\nlater") + end())},
       "later",
       ""},
      {"reset right after the reply", {PeerStep::send(reply), PeerStep::reset()}, "", "reset by peer"},
      {"closed right after the reply", {PeerStep::send(reply), PeerStep::close()}, "", "early eof"},
  };
  for (const Case& c : cases) {
    PeerScript script = c.script;
    // The table lists only what happens after the management record, so the read step is added in
    // front of each script.
    script.insert(script.begin(), PeerStep::read_request());
    ScriptedPeer peer({script}, testing::fastcgi_request_end);
    auto task = [&]() -> asio::awaitable<php_io::BehindPreflightOutcome> {
      auto connected = co_await connect_php_backend(*parse_php_endpoint(peer.endpoint()));
      if (!connected) co_return php_io::BehindPreflightOutcome{PhpExchangeOutcome{connected.error(), false}, false};
      // The request is encoded behind the GET_VALUES record in one buffer, so the client does not
      // wait for the management reply before it has a request to send.
      auto encoded = fcgi::encode_request_after(fcgi::kGetValuesRecord, make_request("/x.php"), false, 1, 0);
      co_return co_await php_io::fastcgi_exchange_behind_preflight(*connected, *encoded, 1 << 20, nullptr, 1, true);
    };
    php_io::BehindPreflightOutcome outcome = testing::run_task(task());
    // Holds for the failing cases as well: the management reply was good, so the later reset or
    // close belongs to the exchange and not to the preflight.
    EXPECT_FALSE(outcome.preflight_failed) << c.name;
    const Result<PhpResponse>& response = outcome.exchange.response;
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message();
      EXPECT_EQ(testing::to_text(response->body), c.body) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      // The reset or end-of-stream text can sit in a cause below the top message, so the whole
      // chain is searched.
      const std::string chain = error_chain_text(response.error());
      EXPECT_NE(chain.find(c.error), std::string::npos) << c.name << ": " << chain;
    }
  }
}

TEST(FastcgiOpenAndSend, EndpointIsCheckedBeforeAnythingOpens) {
  struct Case {
    std::string endpoint;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unix:/run/php.sock", "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"tcp:10.0.0.1:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:localhost:9000", "PHP-FPM tcp: endpoint must be a literal IP:port"},
  };
  for (const Case& c : cases) {
    // Nothing listens for these endpoints in the test; the exact parser message shows that the
    // text was refused before a connection was tried.
    auto response = testing::run_task(fastcgi_open_and_send(make_request("/x.php"), c.endpoint, 100, nullptr, false));
    ASSERT_FALSE(response) << c.endpoint;
    EXPECT_EQ(response.error().message(), c.message);
  }
  // The encoder's refusal comes before any connection.
  ScriptedPeer peer({}, testing::fastcgi_request_end);
  // An empty request has no SCRIPT_FILENAME, so the encoder refuses it. The endpoint is a real
  // listening peer this time, and its connection count of zero shows the order of the steps.
  PhpRequest bad;
  auto response = testing::run_task(fastcgi_open_and_send(std::move(bad), peer.endpoint(), 100, nullptr, false));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "missing PHP env SCRIPT_FILENAME");
  EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace
}  // namespace kestro
