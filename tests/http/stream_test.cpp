// The request driver over a codec's writer: what it asks of the writer for each kind of answer,
// in order, whichever half (at once or in a task) carries the answer to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/stream.hpp"
#include "support/bodies.hpp"

namespace kestro {
// Named, not anonymous: the driver's coroutine frames, made for a type of a header, hold it.
namespace driver_test {

namespace asio = boost::asio;

// A writer that does its framing as a transcript: one entry per call the driver makes.
class TranscriptWriter {
 public:
  std::string log;
  int blocked_sends = 0;  // send_now() reports blocked this many times before it is done
  bool drains = true;
  std::optional<bool> drained;
  std::optional<Error> error;

  void write_head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request) {
    log += "head ";
    log += finalized.valid ? std::to_string(response.head.result_int()) : std::string("invalid");
    if (request == nullptr) log += " refusal";
    if (finalized.write_body) log += " +body";
    log += ";";
  }
  void write_data(BodyFrame&& frame, bool last) {
    log += "data " + std::string(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
    if (last) log += " last";
    log += ";";
  }
  void end(std::optional<HttpHeaders>& trailers) {
    log += "end";
    if (trailers) {
      for (const auto& field : *trailers) log += " " + std::string(field.name_string()) + "=" + std::string(field.value());
    }
    log += ";";
  }
  void reset(Error&& failure) {
    log += "reset " + failure.message() + ";";
    error.emplace(std::move(failure));
  }
  SendProgress send_now(std::chrono::steady_clock::time_point) {
    if (blocked_sends == 0) return SendProgress::done;
    --blocked_sends;
    log += "blocked;";
    return SendProgress::blocked;
  }
  asio::awaitable<Status> send_waiting() { co_return ok(); }
  Error take_error() { return std::move(*error); }
  bool drains_unread_body() const noexcept { return drains; }
  void unread_body_drained(bool ended) noexcept { drained = ended; }
};

}  // namespace driver_test

namespace {

namespace asio = boost::asio;
using driver_test::TranscriptWriter;
using testing::ScriptedBody;

// A request body of `size` bytes that nobody has read yet.
class UnreadBody final : public RequestBody {
 public:
  explicit UnreadBody(std::uint64_t size) : size_(size), left_(size) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
    left_ -= n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const noexcept override { return size_; }
  bool finished() const noexcept override { return left_ == 0; }
  std::uint64_t left() const noexcept { return left_; }

 private:
  std::uint64_t size_;
  std::uint64_t left_;
};

// One trip round the event loop.
asio::awaitable<int> driver_round_trip() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 0;
}

Step<HttpResponse> answer_now(const std::function<HttpResponse()>& make) { co_return make(); }

Step<HttpResponse> answer_after_a_wait() {
  co_await wait_for(driver_round_trip());
  co_return constant_text_response(200, "late\n");
}

// Answers every request with what `make` gives, as a step at once (or, when `step_waits`, a step
// that waits and then answers "late").
class DriverHandler final : public RequestHandler {
 public:
  std::function<HttpResponse()> make;
  bool step_waits = false;
  int handled = 0;  // handle_request() calls

  asio::awaitable<HttpResponse> handle_request(HttpRequest&) override {
    ++handled;
    co_return make();
  }
  Step<HttpResponse> start_request(HttpRequest& request) override {
    static_cast<void>(request);
    if (step_waits) return answer_after_a_wait();
    return answer_now(make);
  }
};

HttpResponse scripted(std::vector<std::string> pieces, std::optional<HttpHeaders> trailers = std::nullopt,
                      bool fail = false) {
  HttpResponse response;
  response.head.result(200u);
  response.body = std::make_unique<ScriptedBody>(std::move(pieces), std::move(trailers), fail);
  return response;
}

// Runs `work` to its end on a loop of its own.
template <class T>
T run_driver(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

TEST(RequestDriver, AnswersReachTheWriterInOrderWithTheirEnd) {
  HttpHeaders trailers;
  trailers.insert("x-check", "7");
  struct Case {
    const char* name;
    HttpMethod method;
    std::function<HttpResponse()> make;
    int blocked_sends;
    std::string transcript;
    std::string failure;  // empty: the answer ends well
  };
  const std::vector<Case> cases = {
      {"frames, the last one marked", HttpMethod::get, [] { return scripted({"ab", "cd"}); }, 0,
       "head 200 +body;data ab;data cd last;end;", ""},
      {"trailers come with the end, after a frame that is not the last",
       HttpMethod::get, [&] { return scripted({"ab"}, trailers); }, 0, "head 200 +body;data ab;end x-check=7;", ""},
      {"a body that fails resets the answer after what it gave", HttpMethod::get,
       [] { return scripted({"ab"}, std::nullopt, true); }, 0, "head 200 +body;data ab;reset response body failed;",
       "response body failed"},
      {"HEAD gets the head alone", HttpMethod::head, [] { return scripted({"ab"}); }, 0, "head 200;", ""},
      {"a head that cannot be sent is the writer's to replace", HttpMethod::get,
       [] {
         HttpResponse response = scripted({"ab"});
         response.head.result(150u);  // not a final status
         return response;
       },
       0, "head invalid;", ""},
      {"a writer that has to wait goes on where it stopped", HttpMethod::get, [] { return scripted({"ab", "cd"}); },
       2, "head 200 +body;blocked;blocked;data ab;data cd last;end;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHandler handler;
    handler.make = c.make;
    HttpRequest request;
    request.method = c.method;
    UnreadBody body(0);
    request.body = &body;
    TranscriptWriter writer;
    writer.blocked_sends = c.blocked_sends;
    OutgoingResponse out;
    std::optional<Step<HttpResponse>> step;
    Status answered = run_driver(answer_request(writer, handler, request, step, out, ResponseSetup{}));
    EXPECT_EQ(writer.log, c.transcript);
    if (c.failure.empty()) {
      EXPECT_TRUE(answered);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message(), c.failure);
    }
    EXPECT_EQ(handler.handled, 1);
  }
}

// The at-once half writes what the body has without waiting and stops at the first frame that
// would wait; the task half then goes on from there with the same state, and the handling is
// never run twice.
TEST(RequestDriver, TheTaskHalfGoesOnFromWhereTheAtOnceHalfStopped) {
  struct Case {
    const char* name;
    bool step_waits;
    std::function<HttpResponse()> make;
    SendProgress at_once;
    std::string after_at_once;
    std::string transcript;
  };
  const std::vector<Case> cases = {
      {"a body in memory is written at once", false, [] { return constant_text_response(200, "now\n"); },
       SendProgress::done, "head 200 +body;data now\n last;end;", "head 200 +body;data now\n last;end;"},
      {"a streamed body stops at its first frame", false, [] { return scripted({"ab"}); }, SendProgress::frame,
       "head 200 +body;", "head 200 +body;data ab last;end;"},
      {"a handling that waits is finished by the task", true, [] { return constant_text_response(500, "no\n"); },
       SendProgress::frame, "", "head 200 +body;data late\n last;end;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHandler handler;
    handler.make = c.make;
    handler.step_waits = c.step_waits;
    HttpRequest request;
    request.method = HttpMethod::get;
    UnreadBody body(0);
    request.body = &body;
    TranscriptWriter writer;
    OutgoingResponse out;
    std::optional<Step<HttpResponse>> step;
    std::optional<HttpResponse> response = handle_at_once(handler, request, step);
    EXPECT_EQ(response.has_value(), !c.step_waits);
    SendProgress progress = SendProgress::frame;
    if (response) {
      begin_response(writer, out, std::move(*response), &request, ResponseSetup{});
      progress = send_at_once(writer, out, std::chrono::steady_clock::now());
    }
    EXPECT_EQ(progress, c.at_once);
    EXPECT_EQ(writer.log, c.after_at_once);
    if (progress != SendProgress::done) {
      EXPECT_TRUE(run_driver(answer_request(writer, handler, request, step, out, ResponseSetup{})));
    }
    EXPECT_EQ(writer.log, c.transcript);
    EXPECT_FALSE(step.has_value());
    // The at-once half starts the handling as a step; handle_request() never runs for it.
    EXPECT_EQ(handler.handled, 0);
  }
}

TEST(RequestDriver, AnUnreadRequestBodyIsDroppedOnlyWhenTheWriterWantsItAndOnlyUpToTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t unread;
    bool drains;
    std::optional<bool> drained;
    bool body_left;
  };
  const std::vector<Case> cases = {
      {"a small rest is read to its end", 10, true, true, false},
      {"a rest beyond the limit is given up", kUnreadBodyDrainLimit + 4096 + 1, true, false, true},
      {"a writer that closes anyway leaves the body alone", 10, false, std::nullopt, true},
      {"a body read to its end needs nothing", 0, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHandler handler;
    handler.make = [] { return constant_text_response(200, "ok\n"); };
    HttpRequest request;
    request.method = HttpMethod::post;
    UnreadBody body(c.unread);
    request.body = &body;
    TranscriptWriter writer;
    writer.drains = c.drains;
    OutgoingResponse out;
    std::optional<Step<HttpResponse>> step;
    EXPECT_TRUE(run_driver(answer_request(writer, handler, request, step, out, ResponseSetup{})));
    EXPECT_EQ(writer.log, "head 200 +body;data ok\n last;end;");
    EXPECT_EQ(writer.drained, c.drained);
    EXPECT_EQ(body.left() > 0, c.body_left);
  }
}

// A refused head is answered in full whatever its method: the writer sees no request.
TEST(RequestDriver, RefusalsAreAnsweredInFullWithoutARequest) {
  const struct {
    HeadRefusal refusal;
    std::string transcript;
  } cases[] = {
      {HeadRefusal::bad_head, "head 400 refusal +body;data Bad Request\n last;end;"},
      {HeadRefusal::head_too_large,
       "head 431 refusal +body;data Request Header Fields Too Large\n last;end;"},
  };
  for (const auto& c : cases) {
    TranscriptWriter writer;
    OutgoingResponse out;
    EXPECT_TRUE(run_driver(answer_refusal(writer, out, c.refusal, ResponseSetup{})));
    EXPECT_EQ(writer.log, c.transcript);
    EXPECT_FALSE(out.body_open);
  }
}

}  // namespace
}  // namespace kestro
