// The event loop hosted in an io_context: real socket pairs, Asio's timers and handlers beside the
// loop's, and coroutines of either kind awaiting each other.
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
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_host.hpp"

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected pair: `ours` for the loop (non-blocking), `theirs` for the test's blocking calls.
struct HostPair {
  int ours = -1;
  int theirs = -1;
  HostPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  }
  ~HostPair() {
    if (theirs >= 0) ::close(theirs);
  }
};

std::string host_read_exactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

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
  std::vector<HostPair> pairs(kConnections);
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
    EXPECT_EQ(host_read_exactly(pairs[i].theirs, expected.size()), expected);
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

}  // namespace
}  // namespace kestro::net
