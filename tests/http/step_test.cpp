#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

#include "http/step.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

// One trip round the event loop, then `value`.
asio::awaitable<int> later(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// A stage that waits only when told to; `trace` records the order the stages ran in.
Step<int> stage(int value, bool waits, std::string& trace) {
  trace += "<" + std::to_string(value);
  int got = value;
  if (waits) got = co_await wait_for(later(value * 10));
  trace += ">";
  co_return got;
}

Step<int> pipeline(bool first_waits, bool second_waits, std::string& trace) {
  const int a = co_await stage(1, first_waits, trace);
  const int b = co_await stage(2, second_waits, trace);
  co_return a + b;
}

Step<int> failing(bool waits) {
  if (waits) co_await wait_for(later(0));
  throw std::runtime_error("stage failed");
  co_return 0;
}

Step<int> catches(bool waits) {
  try {
    co_return co_await failing(waits);
  } catch (const std::runtime_error&) {
  }
  co_return -1;
}

// The same chain gives the same result and runs its stages in the same order whether it is done
// at once or stops at waits and is finished in a coroutine; it is done at once exactly when no
// stage waits.
TEST(Step, DoneAtOnceOrFinishedInACoroutineWithTheSameOutcome) {
  struct Case {
    bool first_waits, second_waits;
    bool done_at_once;
    int result;
  };
  const Case cases[] = {
      {false, false, true, 3},
      {true, false, false, 12},
      {false, true, false, 21},
      {true, true, false, 30},
  };
  for (const Case& c : cases) {
    std::string trace;
    Step<int> step = pipeline(c.first_waits, c.second_waits, trace);
    const bool done = step.start();
    EXPECT_EQ(done, c.done_at_once) << c.first_waits << c.second_waits;
    int result = 0;
    if (done) {
      result = step.take();
    } else {
      asio::io_context io;
      asio::co_spawn(io, Step<int>::finish(std::move(step)), [&](std::exception_ptr e, int value) {
        EXPECT_FALSE(e);
        result = value;
      });
      io.run();
    }
    EXPECT_EQ(result, c.result) << c.first_waits << c.second_waits;
    EXPECT_EQ(trace, "<1><2>");

    // finish() also starts a step that was never started.
    std::string again;
    asio::io_context io;
    int finished = 0;
    asio::co_spawn(io, Step<int>::finish(pipeline(c.first_waits, c.second_waits, again)),
                   [&](std::exception_ptr, int value) { finished = value; });
    io.run();
    EXPECT_EQ(finished, c.result);
    EXPECT_EQ(again, "<1><2>");
  }
}

TEST(Step, ExceptionsReachTheAwaitingStageEitherWay) {
  for (bool waits : {false, true}) {
    Step<int> step = catches(waits);
    if (!waits) {
      ASSERT_TRUE(step.start());
      EXPECT_EQ(step.take(), -1);
      Step<int> bare = failing(false);
      ASSERT_TRUE(bare.start());
      EXPECT_THROW(bare.take(), std::runtime_error);
      continue;
    }
    asio::io_context io;
    int result = 0;
    asio::co_spawn(io, Step<int>::finish(std::move(step)), [&](std::exception_ptr, int value) { result = value; });
    io.run();
    EXPECT_EQ(result, -1);
  }
}

// A step stopped at a wait whose coroutine is dropped (the io_context ends with the wait
// pending) frees its frames: the sanitizer's leak check sees none.
TEST(Step, AStepDroppedAtItsWaitFreesItsChain) {
  std::string trace;
  {
    asio::io_context io;
    asio::steady_timer never(io, std::chrono::hours(1));
    auto waits_forever = [&]() -> asio::awaitable<int> {
      co_await never.async_wait(asio::use_awaitable);
      co_return 0;
    };
    auto chain = [&]() -> Step<int> {
      trace += "a";
      const int v = co_await wait_for(waits_forever());
      trace += "b";
      co_return v;
    };
    Step<int> step = chain();
    EXPECT_FALSE(step.start());
    asio::co_spawn(io, Step<int>::finish(std::move(step)), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(trace, "a");
}

}  // namespace
}  // namespace kestro
