/*
 * Drives response bodies through wrap_access_log_body and checks the JSON access log records that
 * reach stdout. A wrapped body is pulled by a coroutine on its own io_context and then destroyed,
 * and the captured lines are read after that, because dropping a body early is itself a way to
 * bring out its record. Two further tests call write_access_log directly, to watch a failing write
 * and the route taken inside a log span. The fixture sets up synchronous logging first, since
 * lines are counted as soon as a write returns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "common/json.hpp"
#include "common/log.hpp"
#include "operations/operations.hpp"
#include "support/stdout_capture.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

// A body that hands out fixed chunks, then optionally fails or sends trailers, then ends.
class ScriptedBody final : public ResponseBody {
 public:
  ScriptedBody(std::vector<std::size_t> chunks, bool fail, bool trailers)
      : chunks_(chunks.begin(), chunks.end()), fail_(fail), trailers_(trailers) {}

  // Plays the script in a fixed order: one chunk per call, then the failure or the trailers, then
  // an empty optional for the end. With {10, 10} and no flags, the third call reports the end, and
  // so does each later one.
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (!chunks_.empty()) {
      BodyFrame frame;
      frame.data = SharedBytes::from_string(std::string(chunks_.front(), 'x'));
      chunks_.pop_front();
      co_return std::optional<BodyFrame>(std::move(frame));
    }
    // The flag stays set, so a caller that asks again after the failure gets the same error. It is
    // tested before the trailers, which a failing script therefore never reaches.
    if (fail_) co_return Error("upstream failed");
    if (trailers_) {
      trailers_ = false;
      BodyFrame frame;
      frame.trailers.emplace();
      frame.trailers->set("x-checksum", "abc");
      co_return std::optional<BodyFrame>(std::move(frame));
    }
    co_return std::optional<BodyFrame>();
  }
  bool is_end_stream() const noexcept override { return chunks_.empty() && !fail_ && !trailers_; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::deque<std::size_t> chunks_;
  bool fail_;
  bool trailers_;
};

using testing::StdoutCapture;

class AccessLogBodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The default filter with synchronous output: records are direct lines.
    ::unsetenv(log::kFilterVariable);
    // A function-local static keeps the guard alive after this function returns, while the tests
    // run. The variable is cleared first so that a filter set in the caller's environment does not
    // decide whether records are written.
    static auto guard = log::init_logging(false);
    ASSERT_TRUE(log::direct_access_log_enabled());
  }
};

RequestContext context_for(std::uint16_t status, std::optional<std::uint64_t> expected) {
  RequestContext c;
  c.request_id = new_request_id();
  c.started = std::chrono::steady_clock::now();
  c.method = "GET";
  c.requested_path = "/file.bin";
  c.host = "example.test";
  c.client_ip = IpAddress::v4(127, 0, 0, 1);
  c.peer_ip = c.client_ip;
  c.status = status;
  c.body_expected_bytes = expected;
  return c;
}

// Asks for `pulls` frames (all of them when negative, stopping at the end or an error).
void pull(ResponseBody& body, int pulls) {
  // The io_context is local and run() returns once the coroutine has finished, so the captured
  // references to body and pulls stay valid for as long as the coroutine uses them.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // A negative count keeps the loop condition true, so the break on an error or an empty
        // optional is what ends it.
        for (int i = 0; pulls < 0 || i < pulls; ++i) {
          auto frame = co_await body.next_frame();
          if (!frame || !frame->has_value()) break;
        }
      },
      boost::asio::detached);
  io.run();
}

TEST_F(AccessLogBodyTest, ExactlyOneRecordWithTheRightResult) {
  struct Case {
    std::string name;
    std::vector<std::size_t> chunks;
    bool fail = false;
    bool trailers = false;
    std::uint16_t status = 200;
    std::optional<std::uint64_t> expected;
    int pulls = -1;  // frames asked for before the body is dropped; -1: up to the end or error
    std::string result;
    std::uint64_t bytes = 0;
  };
  // A body dropped early counts as completed when the bytes handed out already reach the expected
  // length: 4096 + 4096 + 1808 is 10000 after three pulls. With no expected length, a drop after
  // 10 bytes is interrupted. Reaching the end is not enough either, as 4096 of 10000 shows.
  const std::vector<Case> cases = {
      {"dropped right after the last data frame", {4096, 4096, 1808}, false, false, 200, 10000, 3, "completed", 10000},
      {"read to the end", {4096, 4096, 1808}, false, false, 200, 10000, -1, "completed", 10000},
      {"client gone after 4096 of 10000", {4096, 4096, 1808}, false, false, 200, 10000, 1, "interrupted", 4096},
      {"inner body fails after 1000", {1000}, true, false, 200, std::nullopt, -1, "body_error", 1000},
      {"HEAD never asked for its body", {4096}, false, false, 200, 0, 0, "completed", 0},
      {"no content-length, dropped early", {10, 10}, false, false, 200, std::nullopt, 1, "interrupted", 10},
      {"no content-length, read to the end", {10, 10}, false, false, 200, std::nullopt, -1, "completed", 20},
      {"ended short of its content-length", {4096}, false, false, 200, 10000, -1, "interrupted", 4096},
      {"trailers are not counted", {5}, false, true, 200, std::nullopt, -1, "completed", 5},
      {"dropped after the data, before the trailers", {5}, false, true, 200, 5, 1, "completed", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture capture;
    RequestContext context = context_for(c.status, c.expected);
    const std::string id = context.request_id.str();
    {
      // The inner block destroys the body before the capture is read, which is what brings out the
      // record for cases that stop pulling early.
      auto body =
          wrap_access_log_body(std::make_unique<ScriptedBody>(c.chunks, c.fail, c.trailers), std::move(context));
      pull(*body, c.pulls);
      if (c.pulls < 0) pull(*body, 1);  // asking again after the end or error writes nothing more
    }
    const auto lines = capture.lines();
    capture.restore();
    ASSERT_EQ(lines.size(), 1u);
    const Json f = Json::parse(lines[0])["fields"];
    EXPECT_EQ(f["request_id"], id);
    EXPECT_EQ(f["result"], c.result);
    EXPECT_EQ(f["body_bytes"], c.bytes);
    EXPECT_EQ(f["body_expected_bytes"], c.expected ? "Some(" + std::to_string(*c.expected) + ")" : "None");
  }
}

TEST_F(AccessLogBodyTest, EmptyBodyIsLoggedWhenTheProtocolLetsItGo) {
  struct Case {
    std::string name;
    bool null_body;
    std::uint16_t status;
    std::optional<std::uint64_t> expected;
    std::string result;
  };
  // No case delivers a byte. The 304 is completed although 1234 bytes are expected, since that
  // status carries no body; the 200 that promised 10 is interrupted.
  const std::vector<Case> cases = {
      {"204", true, 204, std::nullopt, "completed"},
      {"redirect without body", false, 301, 0, "completed"},
      {"304 with a representation length", true, 304, 1234, "completed"},
      {"200 that declared 10 bytes and has none", false, 200, 10, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture capture;
    std::unique_ptr<ResponseBody> inner;
    if (!c.null_body) inner = std::make_unique<FullBody>(SharedBytes());
    auto body = wrap_access_log_body(std::move(inner), context_for(c.status, c.expected));
    // Not before the response has gone out: the protocol may still change what is logged.
    EXPECT_EQ(capture.lines().size(), 0u);
    body.reset();
    const auto lines = capture.lines();
    capture.restore();
    ASSERT_EQ(lines.size(), 1u);
    const Json f = Json::parse(lines[0])["fields"];
    EXPECT_EQ(f["body_bytes"], 0);
    EXPECT_EQ(f["result"], c.result);
  }
}

// The status and expected length come from the framing the protocol reports, not from what the
// head said when the body was wrapped.
TEST_F(AccessLogBodyTest, TheFramingTheProtocolReportsIsWhatIsLogged) {
  struct Case {
    std::string name;
    ResponseFraming framing;
    int pulls;
    std::uint16_t status;
    std::string expected;
    std::string result;
  };
  // The contexts are built with status 200 and no expected length, so 500 and each Some(...) below
  // must come from framed. For HEAD the declared 10 becomes 0, which zero pulled bytes satisfy;
  // the replaced head expects 22, gets none and is interrupted.
  const std::vector<Case> cases = {
      {"length declared from the body's size", {200, 10, false, true}, -1, 200, "Some(10)", "completed"},
      {"HEAD: nothing expected whatever was declared", {200, 10, true, false}, 0, 200, "Some(0)", "completed"},
      {"head refused and replaced", {500, 22, false, true}, 0, 500, "Some(22)", "interrupted"},
      {"chunked: no length", {200, std::nullopt, false, true}, -1, 200, "None", "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture capture;
    {
      auto body = wrap_access_log_body(std::make_unique<ScriptedBody>(std::vector<std::size_t>{4, 6}, false, false),
                                       context_for(200, std::nullopt));
      body->framed(c.framing);
      pull(*body, c.pulls);
    }
    const auto lines = capture.lines();
    capture.restore();
    ASSERT_EQ(lines.size(), 1u);
    const Json f = Json::parse(lines[0])["fields"];
    EXPECT_EQ(f["status"], c.status);
    EXPECT_EQ(f["body_expected_bytes"], c.expected);
    EXPECT_EQ(f["result"], c.result);
  }
}

// A record whose write fails is lost, without retry and without a message; the next one is
// written as usual.
TEST_F(AccessLogBodyTest, FailedWriteLosesOnlyThatRecord) {
  StdoutCapture capture;
  const int saved = ::dup(STDOUT_FILENO);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  ::close(full);
  // Writes to /dev/full fail with ENOSPC, so this record is lost at the descriptor. The statuses
  // differ, 200 here and 404 below, to tell which record survived.
  write_access_log(context_for(200, 5), 5, "completed");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  write_access_log(context_for(404, 9), 9, "completed");
  const auto lines = capture.lines();
  capture.restore();
  ASSERT_EQ(lines.size(), 1u);
  const Json f = Json::parse(lines[0])["fields"];
  EXPECT_EQ(f["status"], 404);
  EXPECT_EQ(f["body_bytes"], 9);
}

TEST_F(AccessLogBodyTest, InsideASpanTheRecordGoesThroughTheLoggerAsAnEvent) {
  StdoutCapture capture;
  {
    const log::Span span(log::Level::info, "kestrohttpd", "request", {{"request_id", "r-1-1"}});
    const auto entered = span.enter();
    write_access_log(context_for(200, 5), 5, "completed");
  }
  // The inner block has already released the entered guard and the span, so this same call now
  // takes the direct path.
  write_access_log(context_for(200, 5), 5, "completed");
  const auto lines = capture.lines();
  capture.restore();
  ASSERT_EQ(lines.size(), 2u);
  const Json event = Json::parse(lines[0]);
  EXPECT_EQ(event["fields"].begin().key(), "message");
  EXPECT_EQ(event["span"], Json::parse(R"({"name":"request","request_id":"r-1-1"})"));
  const Json direct = Json::parse(lines[1]);
  EXPECT_EQ(direct["fields"].begin().key(), "body_bytes");
  EXPECT_FALSE(direct.contains("span"));
  // The same values either way, apart from the time-dependent ones.
  Json a = event["fields"], b = direct["fields"];
  for (const char* k : {"duration_ms", "request_id"}) {
    a.erase(k);
    b.erase(k);
  }
  // nlohmann::json sorts members by key, so parsing both dumps again removes the order difference
  // checked above and leaves the values to compare.
  EXPECT_EQ(nlohmann::json::parse(a.dump()), nlohmann::json::parse(b.dump()));  // member order aside
}

}  // namespace
}  // namespace kestro
