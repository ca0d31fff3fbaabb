// The server threads' net::Loops: each thread of EventLoops (and a home thread that runs its
// io_context through run_event_loop) has its own loop, reachable from code on that thread, and
// the threads stop and join while tasks of their loops still wait on open sockets (the tasks go
// with their loops, and the sockets close).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "net/asio_host.hpp"
#include "server/runtime.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// The home loop's context runs on a thread of its own, as run_foreground runs it.
struct LoopHomeThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { run_event_loop(context); }};
  ~LoopHomeThread() {
    work.reset();
    context.stop();
    thread.join();
  }
};

// What a task on a loop saw of its thread.
struct ThreadView {
  net::AsioHost* host = nullptr;
  net::Loop* loop_ran = nullptr;
  std::thread::id thread;
};

net::Task<net::Loop*> wait_on_thread_loop(net::Loop& loop) {
  net::Timer timer(loop);
  co_await timer.wait_for(5ms);
  co_return &loop;
}

asio::awaitable<ThreadView> look_at_thread_loop() {
  ThreadView seen;
  seen.thread = std::this_thread::get_id();
  seen.host = current_loop_host();
  if (seen.host != nullptr)
    seen.loop_ran = co_await net::await_on(*seen.host, wait_on_thread_loop(seen.host->loop()), asio::use_awaitable);
  co_return seen;
}

TEST(ServerThreadLoops, EveryThreadHasItsOwnLoopThatItsCodeReaches) {
  EXPECT_EQ(current_loop_host(), nullptr);  // not a server thread
  LoopHomeThread home;
  std::optional<EventLoops> loops(std::in_place, home.context.get_executor(), 3);
  std::set<net::AsioHost*> hosts;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < loops->size(); ++i) {
    std::future<ThreadView> future = asio::co_spawn(loops->at(i), look_at_thread_loop(), asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "loop " << i;
    const ThreadView seen = future.get();
    ASSERT_NE(seen.host, nullptr) << "loop " << i;
    EXPECT_EQ(seen.loop_ran, &seen.host->loop()) << "loop " << i;
    hosts.insert(seen.host);
    threads.insert(seen.thread);
  }
  EXPECT_EQ(hosts.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Opens a UDP socket on the thread's loop and waits for a datagram that never comes.
net::Task<void> hold_loop_socket(net::Loop& loop, std::promise<int>& opened) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Result<net::DatagramSocket> socket =
      net::DatagramSocket::open(loop, reinterpret_cast<const sockaddr*>(&address), sizeof address, false);
  if (!socket) {
    opened.set_value(-1);
    co_return;
  }
  opened.set_value(socket->fd());
  std::array<std::uint8_t, 2048> buffer;
  std::array<net::ReceivedDatagram, 1> received;
  (void)co_await socket->receive(buffer, buffer.size(), received);
}


TEST(ServerThreadLoops, ThreadsStopAndJoinWhileTheirLoopsHoldOpenSockets) {
  LoopHomeThread home;
  std::optional<EventLoops> loops(std::in_place, home.context.get_executor(), 3);
  std::vector<std::promise<int>> opened(loops->size() - 1);
  std::vector<int> descriptors;
  for (std::size_t i = 1; i < loops->size(); ++i) {
    // A task of the loop itself, as a connection is (no Asio coroutine waits for it).
    asio::post(loops->at(i), [&promise = opened[i - 1]] {
      net::Loop& loop = current_loop_host()->loop();
      loop.spawn(hold_loop_socket(loop, promise));
    });
    std::future<int> fd = opened[i - 1].get_future();
    ASSERT_EQ(fd.wait_for(10s), std::future_status::ready);
    descriptors.push_back(fd.get());
    ASSERT_GE(descriptors.back(), 0);
  }
  // The waits on the sockets do not keep the threads running; the sockets close with their loops.
  auto joined = std::async(std::launch::async, [&] { loops.reset(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  for (int fd : descriptors) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
}

}  // namespace
}  // namespace kestro
