// The event loop hosted in an io_context: real socket pairs, Asio's timers and handlers beside the
// loop's, and coroutines of either kind awaiting each other.
#include "net/asio_host.hpp"
#include "net/asio_socket.hpp"
#include "net/socket_pair.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


// Resumes the awaiting coroutine in the loop's next turn (a coroutine that keeps the loop busy).
struct HostYield {
  Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) { loop.make_ready(handle); }
  void await_resume() const noexcept {}
};

// Sets a flag when a coroutine's frame goes.
struct HostMark {
  bool* gone;
  ~HostMark() { *gone = true; }
};

class AsioHostModes : public ::testing::TestWithParam<Batching> {};

std::string host_mode_name(const ::testing::TestParamInfo<Batching>& info) {
  return info.param == Batching::io_uring ? "IoUring" : "Direct";
}

TEST_P(AsioHostModes, HostedLoopEchoesWhileAsioHandlersAndBusyCoroutinesRun) {
  asio::io_context context;
  Loop loop(LoopOptions{GetParam()});
  AsioHost host(context, loop);

  constexpr std::size_t kConnections = 4;
  std::vector<NetPair> pairs(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) {
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_EQ(::write(pairs[i].theirs, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  }
  std::size_t echoed = 0;
  auto echo = [&](std::size_t i) -> Task<void> {
    Socket socket = *Socket::adopt(loop, pairs[i].ours);
    char buffer[7];
    const IoResult got = co_await socket.receive(buffer, sizeof buffer);
    const std::string reply = "echo " + std::string(buffer, got.count());
    const IoResult sent = co_await socket.send(reply.data(), reply.size());
    EXPECT_EQ(sent.count(), reply.size());
    ++echoed;
  };
  for (std::size_t i = 0; i < kConnections; ++i) loop.spawn(echo(i));

  // A coroutine of the loop that never waits keeps yielding until Asio's own handlers (a chain of
  // posts and a timer) have run: a busy loop must not starve them.
  int posts = 0;
  bool timer_fired = false;
  std::size_t yields = 0;
  auto busy = [&]() -> Task<void> {
    while (posts < 100 || !timer_fired) {
      ++yields;
      co_await HostYield{loop};
    }
    loop.stop();
  };
  loop.spawn(busy());
  std::function<void()> chain = [&] {
    if (++posts < 100) asio::post(context, chain);
  };
  asio::post(context, chain);
  asio::steady_timer timer(context, 2ms);
  timer.async_wait([&](const boost::system::error_code& error) { timer_fired = !error; });

  context.run();  // ends when the loop is stopped (the host's waits end with it)
  EXPECT_TRUE(host.stopped());
  EXPECT_EQ(echoed, kConnections);
  EXPECT_EQ(posts, 100);
  EXPECT_TRUE(timer_fired);
  EXPECT_GT(yields, 0u);
  for (std::size_t i = 0; i < kConnections; ++i) {
    const std::string expected = "echo hello " + std::to_string(i);
    EXPECT_EQ(net_read_exactly(pairs[i].theirs, expected.size()), expected);
  }
  // The four greetings were waiting before the first turn: their receives went in one
  // submission, and so did the echoes.
  const LoopCounters& counters = loop.counters();
  if (GetParam() == Batching::io_uring && loop.batched()) {
    EXPECT_GE(counters.submissions, 2u);
    EXPECT_GE(counters.batched_operations, 2 * kConnections);
    EXPECT_EQ(counters.direct_operations, 0u);
  } else {
    EXPECT_FALSE(loop.batched());
    EXPECT_EQ(counters.submissions, 0u);
    EXPECT_EQ(counters.direct_operations, 2 * kConnections);
  }
}

INSTANTIATE_TEST_SUITE_P(Batching, AsioHostModes, ::testing::Values(Batching::io_uring, Batching::direct),
                         host_mode_name);

TEST(AsioHost, LoopTimersFireWhenDueWithoutAnyOtherEvent) {
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  // A far timer first, then a near one armed later: the host must move its wait to the earlier.
  Timer far(loop);
  Timer near(loop);
  bool far_fired = false;
  Clock::time_point due{};
  Clock::time_point fired_at{};
  auto far_waiter = [&]() -> Task<void> { far_fired = co_await far.wait_for(60s); };
  auto near_waiter = [&]() -> Task<void> {
    due = Clock::now() + 30ms;
    const bool fired = co_await near.wait_until(due);
    fired_at = Clock::now();
    EXPECT_TRUE(fired);
    far.cancel();
    loop.stop();
  };
  loop.spawn(far_waiter());
  loop.spawn(near_waiter());
  context.run();
  EXPECT_GE(fired_at, due);
  EXPECT_FALSE(far_fired);
  // A timer armed from Asio's side, outside the loop's turns, is waited for too.
  asio::io_context context2;
  Loop loop2;
  AsioHost host2(context2, loop2);
  Timer later(loop2);
  Clock::time_point called_at{};
  const Clock::time_point deadline = Clock::now() + 20ms;
  asio::post(context2, [&] {
    later.arm(
        deadline, [](void* argument) noexcept { *static_cast<Clock::time_point*>(argument) = Clock::now(); },
        &called_at);
  });
  asio::steady_timer check(context2, 10ms);
  std::function<void(const boost::system::error_code&)> poll = [&](const boost::system::error_code&) {
    if (called_at != Clock::time_point{}) {
      loop2.stop();
      return;
    }
    check.expires_after(1ms);
    check.async_wait(poll);
  };
  check.async_wait(poll);
  context2.run();
  EXPECT_GE(called_at, deadline);
}

TEST(AsioHost, PostFromAnotherThreadWakesTheHostedLoop) {
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  struct Seen {
    Loop* loop;
    std::thread::id thread;
  } seen{&loop, {}};
  std::thread poster([&] {
    loop.post(
        [](void* argument) noexcept {
          auto* s = static_cast<Seen*>(argument);
          s->thread = std::this_thread::get_id();
          s->loop->stop();
        },
        &seen);
  });
  context.run();  // nothing but the host waits: only the post can end it
  poster.join();
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST(AsioHost, AsioAndLoopCoroutinesAwaitEachOtherAndPassValuesBack) {
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  NetPair pair;
  ASSERT_EQ(::write(pair.theirs, "ping", 4), 4);
  Socket socket = *Socket::adopt(loop, pair.ours);

  // Asio coroutine -> loop task -> Asio coroutine -> loop task on a socket, and back.
  auto receive = [&]() -> Task<std::string> {
    char buffer[16];
    const IoResult got = co_await socket.receive(buffer, sizeof buffer);
    co_return std::string(buffer, got.count());
  };
  auto asio_middle = [&]() -> asio::awaitable<std::string> {
    std::string got = co_await await_on(host, receive(), asio::use_awaitable);
    co_return got + " via asio";
  };
  auto loop_middle = [&]() -> Task<std::string> {
    std::string got = co_await await_asio(host, asio_middle());
    co_return got + " via the loop";
  };
  std::string result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result = co_await await_on(host, loop_middle(), asio::use_awaitable);
        // A task without a value, and one that is done before it is awaited.
        co_await await_on(
            host, []() -> Task<void> { co_return; }(), asio::use_awaitable);
        loop.stop();
      },
      asio::detached);
  context.run();
  EXPECT_EQ(result, "ping via asio via the loop");
}

TEST(AsioHost, ExceptionsPassThroughTheBridgeBothWays) {
  struct Case {
    const char* name;
    bool thrown_by_loop_task;  // else by the Asio coroutine in the middle
  };
  const Case cases[] = {{"loop task", true}, {"asio coroutine", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    Loop loop;
    AsioHost host(context, loop);
    auto innermost = [&]() -> Task<int> {
      if (c.thrown_by_loop_task) throw std::runtime_error("from the loop");
      co_return 1;
    };
    auto asio_middle = [&]() -> asio::awaitable<int> {
      const int value = co_await await_on(host, innermost(), asio::use_awaitable);
      if (!c.thrown_by_loop_task) throw std::runtime_error("from asio");
      co_return value;
    };
    std::string seen_by_loop;
    auto loop_middle = [&]() -> Task<int> {
      try {
        co_return co_await await_asio(host, asio_middle());
      } catch (const std::runtime_error& error) {
        seen_by_loop = error.what();
        throw;
      }
    };
    std::string seen_by_asio;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          try {
            (void)co_await await_on(host, loop_middle(), asio::use_awaitable);
          } catch (const std::runtime_error& error) {
            seen_by_asio = error.what();
          }
          loop.stop();
        },
        asio::detached);
    context.run();
    const std::string expected = c.thrown_by_loop_task ? "from the loop" : "from asio";
    EXPECT_EQ(seen_by_loop, expected);
    EXPECT_EQ(seen_by_asio, expected);
  }
}

TEST(AsioHost, CancelledAsioAwaitEndsTheLoopTaskAtOnceAndLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  NetPair pair;
  Socket socket = *Socket::adopt(loop, pair.ours);
  bool task_gone = false;
  auto receive = [&](bool* gone) -> Task<std::string> {
    HostMark mark{gone};
    char buffer[16];
    const IoResult got = co_await socket.receive(buffer, sizeof buffer);
    co_return std::string(buffer, got.count());
  };
  std::size_t winner = 99;
  std::string after;
  bool after_gone = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        const auto first = co_await (await_on(host, receive(&task_gone), asio::use_awaitable) ||
                                     timer.async_wait(asio::use_awaitable));
        winner = first.index();
        // The receive was withdrawn with its task: bytes sent now go to the next one.
        EXPECT_TRUE(task_gone);
        EXPECT_EQ(::write(pair.theirs, "after", 5), 5);
        after = co_await await_on(host, receive(&after_gone), asio::use_awaitable);
        loop.stop();
      },
      asio::detached);
  context.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(task_gone);
  EXPECT_EQ(after, "after");
}

// The frames still waiting on either side when everything goes: each is destroyed (the sanitizer
// reports any frame or bridge left behind).
TEST(AsioHost, WaitingFramesOnBothSidesGoWithTheHostLoopAndContext) {
  for (const bool stop_context_first : {false, true}) {
    SCOPED_TRACE(stop_context_first ? "io_context stopped first" : "io_context still running");
    auto context = std::make_unique<asio::io_context>();
    auto loop = std::make_unique<Loop>();
    auto host = std::make_unique<AsioHost>(*context, *loop);
    bool top_gone = false;
    bool task_gone = false;
    bool inner_gone = false;
    bool inner_waiting = false;
    auto inner = [&]() -> asio::awaitable<int> {
      HostMark mark{&inner_gone};
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      inner_waiting = true;
      co_await timer.async_wait(asio::use_awaitable);
      co_return 1;
    };
    auto task = [&]() -> Task<int> {
      HostMark mark{&task_gone};
      co_return co_await await_asio(*host, inner());
    };
    asio::co_spawn(
        *context,
        [&]() -> asio::awaitable<void> {
          HostMark mark{&top_gone};
          (void)co_await await_on(*host, task(), asio::use_awaitable);
          ADD_FAILURE() << "the awaited task cannot end";
        },
        asio::detached);
    while (!inner_waiting) context->run_one();
    if (stop_context_first) context->stop();
    host.reset();  // ends the task at once, and the Asio coroutine awaiting it
    EXPECT_TRUE(task_gone);
    if (!stop_context_first) {
      // Asio unwinds a coroutine's frames through its executor.
      context->poll();
      EXPECT_TRUE(top_gone);
      EXPECT_TRUE(inner_gone);
    }
    loop.reset();
    context.reset();  // what is left goes with the io_context
    EXPECT_TRUE(top_gone);
    EXPECT_TRUE(inner_gone);
  }
}

TEST(AsioHost, LoopAndContextStopInEitherOrder) {
  for (const bool loop_first : {true, false}) {
    SCOPED_TRACE(loop_first ? "loop first" : "io_context first");
    asio::io_context context;
    Loop loop;
    AsioHost host(context, loop);
    bool asio_timer_fired = false;
    asio::steady_timer timer(context, 5ms);
    timer.async_wait([&](const boost::system::error_code& error) {
      asio_timer_fired = !error;
      if (!loop_first) context.stop();
    });
    if (loop_first) {
      // The loop stops at once; the io_context goes on with its own work, then returns.
      asio::post(context, [&] { loop.stop(); });
      context.run();
      EXPECT_TRUE(host.stopped());
      EXPECT_TRUE(asio_timer_fired);
    } else {
      // The io_context stops with the host still waiting; the loop's stop request is taken
      // when it runs again.
      context.run();
      EXPECT_TRUE(asio_timer_fired);
      EXPECT_FALSE(host.stopped());
      bool task_ran = false;
      loop.spawn([](bool* ran, Loop* l) -> Task<void> {
        *ran = true;
        l->stop();
        co_return;
      }(&task_ran, &loop));
      context.restart();
      context.run();
      EXPECT_TRUE(task_ran);
      EXPECT_TRUE(host.stopped());
    }
  }
}

// A task whose operation has just ended (its coroutine is ready, not yet resumed) can still be
// cancelled from Asio's side: its frame goes, and the loop never resumes it.
TEST(AsioHost, TaskCancelledAfterItsOperationEndedIsNeverResumed) {
  struct Case {
    const char* name;
    bool timer;  // else a receive
  };
  const Case cases[] = {{"receive ended by cancel", false}, {"timer cancelled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    Loop loop;
    AsioHost host(context, loop);
    NetPair pair;
    Socket socket = *Socket::adopt(loop, pair.ours);
    Timer timer(loop);
    bool waiting = false;
    bool resumed = false;
    bool gone = false;
    auto task = [&]() -> Task<void> {
      HostMark mark{&gone};
      waiting = true;
      if (c.timer) {
        (void)co_await timer.wait_for(60s);
      } else {
        char buffer[8];
        (void)co_await socket.receive(buffer, sizeof buffer);
      }
      resumed = true;
    };
    asio::cancellation_signal signal;
    std::string outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          try {
            co_await await_on(host, task(), asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
            outcome = "completed";
          } catch (const boost::system::system_error& error) {
            outcome = error.code() == asio::error::operation_aborted ? "aborted" : error.what();
          }
          loop.stop();
        },
        asio::detached);
    while (!waiting) context.run_one();
    asio::post(context, [&] {
      // Both in one handler: the task is made ready, then destroyed before any turn.
      if (c.timer) {
        timer.cancel();
      } else {
        socket.cancel();
      }
      signal.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(gone);
    });
    context.run();
    EXPECT_TRUE(gone);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(outcome, "aborted");
  }
}

// More sockets reported at once than one readiness wait takes: those left over are taken by the
// next turns without a new report from the kernel (here the one socket that matters comes last).
TEST(AsioHost, MoreReadySocketsThanOneWaitTakesAreAllTaken) {
  constexpr std::size_t kIdle = 300;
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  std::vector<NetPair> idle_pairs(kIdle);
  std::vector<Socket> idle;
  for (NetPair& pair : idle_pairs) idle.push_back(*Socket::adopt(loop, pair.ours));
  NetPair pair;
  Socket socket = *Socket::adopt(loop, pair.ours);
  std::string got;
  auto receive = [&]() -> Task<void> {
    char buffer[8];
    const IoResult r = co_await socket.receive(buffer, sizeof buffer);
    got.assign(buffer, r.count());
    loop.stop();
  };
  loop.spawn(receive());
  context.poll();  // the host runs the loop until its receive waits, and waits itself
  for (NetPair& p : idle_pairs) ASSERT_EQ(::write(p.theirs, "x", 1), 1);
  ASSERT_EQ(::write(pair.theirs, "last", 4), 4);
  asio::steady_timer guard(context, 20s);
  guard.async_wait([&](const boost::system::error_code& error) {
    if (error) return;
    ADD_FAILURE() << "the last socket's report was never taken";
    loop.stop();
  });
  while (!host.stopped()) context.run_one();
  guard.cancel();
  EXPECT_EQ(got, "last");
}
}  // namespace
}  // namespace kestro::net

namespace kestro::net {
namespace {

TEST(AsioHost, AHostThatCountsOperationsLetsRunReturnOnceTheyHaveEnded) {
  using Clock = std::chrono::steady_clock;
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop, HostWork::operations);
  EXPECT_TRUE(host.counts_operations());
  // Nothing pending: run() returns at once, though the host waits for its loop.
  auto started = Clock::now();
  context.run_for(5s);
  EXPECT_LT(Clock::now() - started, 2s);

  // A read pending: run() goes on until it has completed and its handler has run.
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  std::string got;
  char buffer[16];
  socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    got.assign(buffer, n);
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    (void)!::write(pair.theirs, "late", 4);
  });
  context.restart();
  started = Clock::now();
  context.run_for(5s);
  writer.join();
  EXPECT_EQ(got, "late");
  EXPECT_LT(Clock::now() - started, 2s);

  // A wait that a handler of the io_context ends by closing the socket ends the run too.
  std::optional<boost::system::error_code> waited;
  socket.async_wait(asio::socket_base::wait_read, [&](boost::system::error_code ec) { waited = ec; });
  asio::post(context, [&] { socket.close(); });
  context.restart();
  started = Clock::now();
  context.run_for(5s);
  EXPECT_EQ(waited, asio::error::operation_aborted);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(AsioHost, AServerThreadsHostKeepsItsContextRunningUntilItStops) {
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  EXPECT_FALSE(host.counts_operations());
  const auto started = std::chrono::steady_clock::now();
  context.run_for(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  host.stop();
  context.restart();
  context.run_for(5s);  // returns once the host's waits have ended
}

TEST(AsioHost, HostForFindsTheHostedLoopOrGivesThePlainContextOneOfItsOwn) {
  // A context with a host: that host, through its executor and a strand of it alike.
  {
    asio::io_context context;
    Loop loop;
    AsioHost host(context, loop);
    EXPECT_EQ(&host_for(context), &host);
    EXPECT_EQ(host_for(asio::any_io_executor(context.get_executor())), &host);
    EXPECT_EQ(host_for(asio::any_io_executor(asio::make_strand(context))), &host);
    // (a strand made over the type-erased executor, as tasks handed an any_io_executor make)
    EXPECT_EQ(host_for(asio::any_io_executor(asio::make_strand(asio::any_io_executor(context.get_executor())))), &host);
    host.stop();
  }
  // An executor of something other than an io_context has none, bare or under a strand.
  asio::thread_pool pool(1);
  EXPECT_EQ(host_for(asio::any_io_executor(pool.get_executor())), nullptr);
  EXPECT_EQ(host_for(asio::any_io_executor(asio::make_strand(asio::any_io_executor(pool.get_executor())))), nullptr);

  // A plain context gets one of its own, the same every time; its sockets work, and the context
  // may go with a coroutine still waiting on one of them: the coroutine's frame goes with it, its
  // socket closed on a loop that is still there.
  bool frame_gone = false;
  NetPair pair;
  {
    asio::io_context context;
    AsioHost& owned = host_for(context);
    EXPECT_EQ(&host_for(context), &owned);
    EXPECT_TRUE(owned.counts_operations());
    auto echo = [&](int fd) -> asio::awaitable<void> {
      HostMark mark{&frame_gone};
      AsioSocket socket = *AsioSocket::adopt(*host_for(co_await asio::this_coro::executor), fd);
      char buffer[16];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(buffer, n), asio::use_awaitable);
      }
    };
    asio::co_spawn(context, echo(pair.ours), asio::detached);
    ASSERT_EQ(::write(pair.theirs, "ping", 4), 4);
    // run() goes on while the read waits: the echo comes back before the test stops it.
    std::string got;
    std::thread reader([&] { got = net_read_exactly(pair.theirs, 4); });
    context.run_for(300ms);
    reader.join();
    EXPECT_EQ(got, "ping");
    EXPECT_FALSE(frame_gone);
  }
  EXPECT_TRUE(frame_gone);
  // The socket went with the frame: the peer reads the end of the stream.
  char byte;
  EXPECT_EQ(::read(pair.theirs, &byte, 1), 0);
}

}  // namespace
}  // namespace kestro::net
