// The request driver over a codec's sink: what it asks of the sink for each kind of answer, in
// order, whichever half (at once or in a task) carries the answer to its end, and how a refusal
// is carried out by a sink that answers it and by one that resets the stream.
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

#include "http/request_driver.hpp"
#include "support/bodies.hpp"

namespace kestro {
// Named, not anonymous: the driver's coroutine frames, made for a type of a header, hold it.
namespace driver_test {

namespace asio = boost::asio;

// A sink that does its framing as a transcript: one entry per call the driver makes.
// `kResets`: it refuses heads by resetting the stream, as HTTP/3 does.
template <bool kResets>
class TranscriptSink {
 public:
  static constexpr bool kPassFileRegions = false;
  static constexpr bool kDateByWriter = false;
  static constexpr bool kResetsRefusals = kResets;

  OutgoingResponse out;
  std::string log;
  int blocked_sends = 0;  // send_now() reports blocked this many times before it is done
  bool drains = true;
  std::optional<bool> drained;
  std::optional<Error> stop;      // what stopped() says once a frame has been awaited
  std::optional<Error> withheld;  // what withhold() says
  bool delivered_at_once = true;

  OutgoingResponse& response() noexcept { return out; }
  BlockingPool* blocking() const noexcept { return nullptr; }
  void head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request, bool replaced) {
    log += "head " + std::to_string(response.head.result_int());
    if (request == nullptr) log += " refusal";
    if (replaced) log += " replaced";
    if (finalized.write_body) log += " +body";
    log += ";";
  }
  void data(BodyFrame&& frame, bool last) {
    log += "data " + std::string(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
    if (last) log += " last";
    log += ";";
  }
  void end(std::optional<HttpHeaders>& trailers) {
    log += "end";
    if (trailers) {
      for (const auto& field : *trailers)
        log += " " + std::string(field.name_string()) + "=" + std::string(field.value());
    }
    log += ";";
  }
  void fail(const Error& failure) { log += "fail " + failure.message() + ";"; }
  void refuse(StreamRefusal code) {
    log += code == StreamRefusal::request_rejected ? "reset rejected;" : "reset malformed;";
  }
  SendProgress send_now(std::chrono::steady_clock::time_point) {
    if (blocked_sends == 0) return SendProgress::done;
    --blocked_sends;
    log += "blocked;";
    return SendProgress::blocked;
  }
  SendProgress frame_awaited() {
    awaited = true;
    return SendProgress::done;
  }
  asio::awaitable<Status> wait_for_room() { co_return ok(); }
  std::optional<Error> stopped() const { return awaited ? stop : std::nullopt; }
  std::optional<Error> withhold() const { return withheld; }
  bool delivered() const noexcept { return delivered_at_once; }
  asio::awaitable<Status> delivery() {
    log += "delivery;";
    co_return ok();
  }
  bool drains_unread_body() const noexcept { return drains; }
  void unread_body_drained(bool ended) noexcept { drained = ended; }

 private:
  bool awaited = false;
};

}  // namespace driver_test

namespace {

namespace asio = boost::asio;
using AnsweringSink = driver_test::TranscriptSink<false>;
using ResettingSink = driver_test::TranscriptSink<true>;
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

// The driver's outcome: success when `failure` is empty, else an error with that message.
void expect_outcome(const Status& answered, const std::string& failure) {
  if (failure.empty()) {
    EXPECT_TRUE(answered);
  } else {
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), failure);
  }
}

HttpResponse with_length(HttpResponse response, std::string_view length) {
  response.head.set(boost::beast::http::field::content_length, length);
  return response;
}

TEST(RequestDriver, AnswersReachTheSinkInOrderWithTheirEnd) {
  HttpHeaders trailers;
  trailers.insert("x-check", "7");
  const auto unsendable = [] {
    HttpResponse response = scripted({"ab"});
    response.head.result(150u);  // not a final status
    return response;
  };
  struct Case {
    const char* name;
    HttpMethod method;
    std::function<HttpResponse()> make;
    int blocked_sends;
    std::string transcript;
    std::string failure;  // empty: the answer ends well
  };
  const std::vector<Case> cases = {
      {"frames, the last one marked, the end with it", HttpMethod::get, [] { return scripted({"ab", "cd"}); }, 0,
       "head 200 +body;data ab;data cd last;end;", ""},
      {"trailers come with the end, after a frame that is not the last", HttpMethod::get,
       [&] { return scripted({"ab"}, trailers); }, 0, "head 200 +body;data ab;end x-check=7;", ""},
      {"a body that fails breaks the answer off after what it gave", HttpMethod::get,
       [] { return scripted({"ab"}, std::nullopt, true); }, 0, "head 200 +body;data ab;fail response body failed;",
       "response body failed"},
      {"a body short of its length fails with its last frame", HttpMethod::get,
       [] { return with_length(scripted({"ab"}), "5"); }, 0,
       "head 200 +body;data ab last;fail response ended before declared length;",
       "response ended before declared length"},
      {"a body beyond its length fails before the excess is handed over", HttpMethod::get,
       [] { return with_length(scripted({"ab", "cd"}), "3"); }, 0,
       "head 200 +body;data ab;fail response exceeds declared length;", "response exceeds declared length"},
      {"HEAD gets the head alone", HttpMethod::head, [] { return scripted({"ab"}); }, 0, "head 200;", ""},
      {"a head that cannot be sent is replaced by a 500 with its text", HttpMethod::get, unsendable, 0,
       "head 500 replaced +body;data Internal Server Error\n last;end;", ""},
      {"HEAD gets the replacing 500 without its text", HttpMethod::head, unsendable, 0, "head 500 replaced;", ""},
      {"a sink that has to wait goes on where it stopped", HttpMethod::get, [] { return scripted({"ab", "cd"}); },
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
    AnsweringSink sink;
    sink.blocked_sends = c.blocked_sends;
    std::optional<Step<HttpResponse>> step;
    Status answered = run_driver(answer_request(sink, handler, request, step));
    EXPECT_EQ(sink.log, c.transcript);
    expect_outcome(answered, c.failure);
    EXPECT_FALSE(sink.out.body_open);
    EXPECT_EQ(handler.handled, 1);
  }
}

// The at-once half hands over what the body has without waiting and stops at the first frame
// that would wait; the task half then goes on from there with the same state, and the handling
// is never run twice.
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
      {"a body in memory is handed over at once", false, [] { return constant_text_response(200, "now\n"); },
       SendProgress::done, "head 200 +body;data now\n last;end;", "head 200 +body;data now\n last;end;"},
      {"a streamed body stops at its first frame", false, [] { return scripted({"ab"}); }, SendProgress::frame,
       "head 200 +body;", "head 200 +body;data ab last;end;"},
      {"a handling that waits is finished by the task", true, [] { return constant_text_response(500, "no\n"); },
       SendProgress::handling, "", "head 200 +body;data late\n last;end;"},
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
    AnsweringSink sink;
    std::optional<Step<HttpResponse>> step;
    const SendProgress progress = answer_at_once(sink, handler, request, step, std::chrono::steady_clock::now());
    EXPECT_EQ(progress, c.at_once);
    EXPECT_EQ(step.has_value(), c.step_waits);
    EXPECT_EQ(sink.log, c.after_at_once);
    if (progress != SendProgress::done) {
      EXPECT_TRUE(run_driver(answer_request(sink, handler, request, step)));
    }
    EXPECT_EQ(sink.log, c.transcript);
    EXPECT_FALSE(step.has_value());
    // The at-once half starts the handling as a step; handle_request() never runs for it.
    EXPECT_EQ(handler.handled, 0);
  }
}

// Where the sink ends the answer its own way, the driver stops there with the sink's reason: a
// request it answers nothing for, a client that stopped reading while a frame was awaited; an
// answer whose delivery the codec learns of is awaited.
TEST(RequestDriver, TheSinkEndsTheAnswerWhereItSaysSo) {
  struct Case {
    const char* name;
    std::optional<Error> withheld;
    std::optional<Error> stop;
    bool delivered_at_once;
    std::string transcript;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"nothing is answered for a withheld request", Error("malformed body"), std::nullopt, true, "",
       "malformed body"},
      {"a stopped stream takes no frame after the awaited one", std::nullopt, Error("stopped"), true,
       "head 200 +body;", "stopped"},
      {"an answer handed over whole waits for its delivery", std::nullopt, std::nullopt, false,
       "head 200 +body;data ab last;end;delivery;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverHandler handler;
    handler.make = [] { return scripted({"ab"}); };
    HttpRequest request;
    request.method = HttpMethod::get;
    UnreadBody body(0);
    request.body = &body;
    AnsweringSink sink;
    sink.withheld = c.withheld;
    sink.stop = c.stop;
    sink.delivered_at_once = c.delivered_at_once;
    std::optional<Step<HttpResponse>> step;
    Status answered = run_driver(answer_request(sink, handler, request, step));
    EXPECT_EQ(sink.log, c.transcript);
    expect_outcome(answered, c.failure);
  }
}

TEST(RequestDriver, AnUnreadRequestBodyIsDroppedOnlyWhenTheSinkWantsItAndOnlyUpToTheLimit) {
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
      {"a sink that closes anyway leaves the body alone", 10, false, std::nullopt, true},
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
    AnsweringSink sink;
    sink.drains = c.drains;
    std::optional<Step<HttpResponse>> step;
    EXPECT_TRUE(run_driver(answer_request(sink, handler, request, step)));
    EXPECT_EQ(sink.log, "head 200 +body;data ok\n last;end;");
    EXPECT_EQ(sink.drained, c.drained);
    EXPECT_EQ(body.left() > 0, c.body_left);
  }
}

// One table decides every refusal: a sink that answers it sends the refusal's status and text in
// full, whatever the method (it sees no request); a sink that resets sends the refusal's stream
// code and reports its reason (the codec's own, when it gives one).
TEST(RequestDriver, RefusalsAreDecidedOnceAndCarriedOutByEachSink) {
  const struct {
    HeadRefusal refusal;
    std::string reason;  // given by the codec
    std::string answered;
    std::string reset;
    std::string failure;
  } cases[] = {
      {HeadRefusal::bad_head, "", "head 400 refusal +body;data Bad Request\n last;end;", "reset malformed;",
       "malformed request head"},
      {HeadRefusal::head_too_large, "", "head 431 refusal +body;data Request Header Fields Too Large\n last;end;",
       "reset malformed;", "request header section too large"},
      {HeadRefusal::bad_pseudo_header, "", "head 400 refusal +body;data Bad Request\n last;end;",
       "reset malformed;", "malformed request pseudo-header"},
      {HeadRefusal::bad_content_length, "duplicate Content-Length",
       "head 400 refusal +body;data Bad Request\n last;end;", "reset malformed;", "duplicate Content-Length"},
      {HeadRefusal::connect, "", "head 400 refusal +body;data Bad Request\n last;end;", "reset rejected;",
       "HTTP/3 requires HTTPS and ordinary requests; CONNECT is not implemented"},
      {HeadRefusal::bad_scheme, "", "head 400 refusal +body;data Bad Request\n last;end;", "reset malformed;",
       "HTTP/3 requires HTTPS and ordinary requests; CONNECT is not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    AnsweringSink answering;
    EXPECT_TRUE(run_driver(answer_refusal(answering, c.refusal, c.reason)));
    EXPECT_EQ(answering.log, c.answered);
    EXPECT_FALSE(answering.out.body_open);

    ResettingSink resetting;
    EXPECT_EQ(refuse_at_once(resetting, c.refusal, c.reason, std::chrono::steady_clock::now()), SendProgress::failed);
    EXPECT_EQ(resetting.log, c.reset);
    ASSERT_TRUE(resetting.out.error);
    EXPECT_EQ(resetting.out.error->message(), c.failure);
    EXPECT_FALSE(resetting.out.begun);
  }
}

}  // namespace
}  // namespace kestro
