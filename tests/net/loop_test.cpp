// The event loop on real sockets: socket pairs, loopback TCP and UDP, peers on other threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/net.hpp"
#include "net/socket_pair.hpp"

namespace kestro::net {
namespace {

// Both ways of making a loop's operations.
class NetLoopModes : public ::testing::TestWithParam<Batching> {
 protected:
  LoopOptions options() const { return LoopOptions{GetParam()}; }
};

std::string net_mode_name(const ::testing::TestParamInfo<Batching>& info) {
  return info.param == Batching::io_uring ? "IoUring" : "Direct";
}


sockaddr_in net_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t net_port_of(const sockaddr_storage& address) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

TEST_P(NetLoopModes, OneTurnMakesItsReadyConnectionsReceivesAndSendsTogether) {
  Loop loop(options());
  constexpr std::size_t kConnections = 4;
  std::vector<NetPair> pairs(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) {
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_EQ(::write(pairs[i].theirs, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  }
  std::vector<std::size_t> received_order;
  std::vector<std::size_t> sent_order;
  std::vector<std::string> last(kConnections);
  auto echo = [&](std::size_t i) -> Task<void> {
    Socket socket = *Socket::adopt(loop, pairs[i].ours);
    // Room for exactly the greeting: a full buffer leaves the socket possibly readable, so the
    // next receive is tried at once (and finds nothing).
    char buffer[7];
    const IoResult got = co_await socket.receive(buffer, sizeof buffer);
    received_order.push_back(i);
    EXPECT_EQ(std::string(buffer, got.count()), "hello " + std::to_string(i));
    const std::string reply = "echo " + std::string(buffer, got.count());
    const IoResult sent = co_await socket.send(reply.data(), reply.size());
    EXPECT_EQ(sent.count(), reply.size());
    sent_order.push_back(i);
    const IoResult more = co_await socket.receive(buffer, sizeof buffer);
    last[i].assign(buffer, more.count());
  };
  for (std::size_t i = 0; i < kConnections; ++i) loop.spawn(echo(i));
  loop.poll();

  // The operations complete in the order the coroutines asked for them.
  EXPECT_EQ(received_order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(sent_order, (std::vector<std::size_t>{0, 1, 2, 3}));
  for (std::size_t i = 0; i < kConnections; ++i) {
    const std::string expected = "echo hello " + std::to_string(i);
    EXPECT_EQ(net_read_exactly(pairs[i].theirs, expected.size()), expected);
    ASSERT_EQ(::write(pairs[i].theirs, "bye", 3), 3);
  }
  loop.poll();
  EXPECT_EQ(last, (std::vector<std::string>{"bye", "bye", "bye", "bye"}));
  // Each round of the four connections' operations went in one submission: the greetings, the
  // echoes, the receives that found nothing and waited, and those that found "bye".
  const LoopCounters& counters = loop.counters();
  if (GetParam() == Batching::io_uring && loop.batched()) {
    EXPECT_EQ(counters.submissions, 4u);
    EXPECT_EQ(counters.batched_operations, 4 * kConnections);
    EXPECT_EQ(counters.direct_operations, 0u);
  } else {
    EXPECT_FALSE(loop.batched());
    EXPECT_EQ(counters.submissions, 0u);
    EXPECT_EQ(counters.direct_operations, 4 * kConnections);
  }
}

TEST(NetLoop, MoreOperationsThanTheRingHoldsGoInSeveralSubmissionsInOrder) {
  Loop loop(LoopOptions{Batching::io_uring, 2});
  constexpr std::size_t kConnections = 5;
  std::vector<NetPair> pairs(kConnections);
  std::vector<std::size_t> order;
  auto reader = [&](std::size_t i) -> Task<void> {
    Socket socket = *Socket::adopt(loop, pairs[i].ours);
    char byte;
    if ((co_await socket.receive(&byte, 1)).count() == 1) order.push_back(i);
  };
  for (std::size_t i = 0; i < kConnections; ++i) {
    ASSERT_EQ(::write(pairs[i].theirs, "x", 1), 1);
    loop.spawn(reader(i));
  }
  loop.poll();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  if (loop.batched()) {
    EXPECT_EQ(loop.counters().submissions, 3u);  // two, two and one
    EXPECT_EQ(loop.counters().batched_operations, kConnections);
  }
}

TEST_P(NetLoopModes, CancelledReceiveEndsAtOnceAndLosesNothing) {
  Loop loop(options());
  NetPair pair;
  Socket socket = *Socket::adopt(loop, pair.ours);
  std::vector<IoResult> results;
  std::string later;
  auto reader = [&]() -> Task<void> {
    char buffer[16];
    results.push_back(co_await socket.receive(buffer, sizeof buffer));  // cancelled by the test
    // A deadline that cancels the receive.
    Timer deadline(loop);
    deadline.arm(
        Clock::now(), [](void* s) noexcept { static_cast<Socket*>(s)->cancel(); }, &socket);
    results.push_back(co_await socket.receive(buffer, sizeof buffer));
    const IoResult got = co_await socket.receive(buffer, sizeof buffer);
    results.push_back(got);
    later.assign(buffer, got.count());
  };
  loop.spawn(reader());
  loop.poll();
  ASSERT_TRUE(results.empty());  // nothing to receive: the receive waits
  socket.cancel();
  loop.poll();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].error(), ECANCELED);
  EXPECT_EQ(results[1].error(), ECANCELED);
  ASSERT_EQ(::write(pair.theirs, "after", 5), 5);
  loop.poll();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(later, "after");
}

TEST_P(NetLoopModes, FullSocketsHoldTheirSendsUntilThePeersRead) {
  Loop loop(options());
  // Two connections, so that their sends share the turns' batches.
  constexpr std::size_t kConnections = 2;
  std::vector<NetPair> pairs(kConnections);
  std::vector<Socket> sockets;
  const int small = 16 * 1024;
  for (NetPair& pair : pairs) {
    ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockets.push_back(*Socket::adopt(loop, pair.ours));
  }
  // Two pieces each, far more than a socket holds; the loop keeps no copy of them.
  std::string head(64 * 1024, 'h');
  std::string body(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::size_t done = 0;
  std::vector<IoResult> sent(kConnections);
  auto sender = [&](std::size_t i) -> Task<void> {
    const iovec pieces[] = {{head.data(), head.size()}, {body.data(), body.size()}};
    sent[i] = co_await sockets[i].send(pieces);
    if (++done == kConnections) loop.stop();
  };
  for (std::size_t i = 0; i < kConnections; ++i) loop.spawn(sender(i));
  loop.poll();
  EXPECT_EQ(done, 0u);  // the sockets are full and nobody reads
  // Each send tried at most twice (once, and again on the readiness its registration reported),
  // then waits for room without trying again and again.
  const LoopCounters& counters = loop.counters();
  EXPECT_LE(counters.direct_operations + counters.batched_operations, 2 * kConnections);
  if (GetParam() == Batching::io_uring) {
    EXPECT_GT(counters.batched_operations, 0u);
  }

  std::vector<std::string> got(kConnections);
  std::vector<std::thread> peers;
  for (std::size_t i = 0; i < kConnections; ++i) {
    peers.emplace_back([&, i] { got[i] = net_read_exactly(pairs[i].theirs, head.size() + body.size()); });
  }
  loop.run();
  for (std::thread& peer : peers) peer.join();
  ASSERT_EQ(done, kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) {
    EXPECT_EQ(sent[i].count(), head.size() + body.size());
    EXPECT_TRUE(got[i] == head + body) << i;
  }
}

TEST_P(NetLoopModes, PeerThatResetsEndsTheReceiveAndTheSendWithAnError) {
  Loop loop(options());
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = net_loopback(0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);

  IoResult received{1};
  IoResult sent{1};
  bool connected = false;
  auto client = [&]() -> Task<void> {
    Result<Socket> socket = co_await Socket::connect(loop, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(socket.has_value());
    if (!socket) co_return;
    connected = true;
    char buffer[16];
    received = co_await socket->receive(buffer, sizeof buffer);
    const std::string data(1024, 'x');
    for (int i = 0; i < 4 && sent.ok(); ++i) sent = co_await socket->send(data.data(), data.size());
  };
  loop.spawn(client());
  loop.poll();
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  loop.poll();
  ASSERT_TRUE(connected);
  ASSERT_EQ(received.value, 1);  // still waiting
  const linger reset{1, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(accepted);
  ::close(listening);
  loop.poll();
  EXPECT_EQ(received.error(), ECONNRESET);
  EXPECT_TRUE(sent.error() == EPIPE || sent.error() == ECONNRESET) << sent.value;
}

INSTANTIATE_TEST_SUITE_P(Batching, NetLoopModes, ::testing::Values(Batching::io_uring, Batching::direct),
                         net_mode_name);

TEST(NetLoop, TimersFireByDeadlineThenByArmingAndCancelledOnesNever) {
  Loop loop;
  std::vector<char> fired;
  struct Mark {
    std::vector<char>* fired;
    char name;
  };
  auto note = [](void* mark) noexcept {
    auto* m = static_cast<Mark*>(mark);
    m->fired->push_back(m->name);
  };
  const Clock::time_point now = Clock::now();
  const auto ms = [&](int n) { return now + std::chrono::milliseconds(n); };
  struct Case {
    char name;
    int at_ms;
  };
  const std::vector<Case> cases = {{'a', 3}, {'b', 1}, {'c', 2}, {'d', 1}, {'e', 0}, {'f', -5}};
  std::vector<Mark> marks;
  marks.reserve(cases.size() + 2);
  std::vector<std::unique_ptr<Timer>> timers;
  for (const Case& c : cases) {
    marks.push_back(Mark{&fired, c.name});
    timers.push_back(std::make_unique<Timer>(loop));
    timers.back()->arm(ms(c.at_ms), note, &marks.back());
  }
  // Cancelled, and armed again later: only the last arming counts.
  Timer cancelled(loop);
  marks.push_back(Mark{&fired, 'x'});
  cancelled.arm(ms(1), note, &marks.back());
  cancelled.cancel();
  Timer moved(loop);
  marks.push_back(Mark{&fired, 'm'});
  moved.arm(ms(1), note, &marks.back());
  moved.arm(ms(4), note, &marks.back());

  std::vector<bool> waits;
  Timer waited(loop);
  Timer abandoned(loop);
  Timer stopper(loop);
  auto waiter = [&]() -> Task<void> {
    waits.push_back(co_await waited.wait_until(ms(2)));
    // Cancelled once every other timer has come due.
    stopper.arm(
        ms(5), [](void* t) noexcept { static_cast<Timer*>(t)->cancel(); }, &abandoned);
    waits.push_back(co_await abandoned.wait_for(std::chrono::hours(1)));
    loop.stop();
  };
  loop.spawn(waiter());
  loop.run();
  // Callbacks run as their timers come due, however late the loop looks.
  EXPECT_EQ(std::string(fired.begin(), fired.end()), "febdcam");
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
  EXPECT_FALSE(cancelled.armed());
}

TEST(NetLoop, PostsFromOtherThreadsRunOnTheLoopInOrder) {
  Loop loop;
  const std::thread::id loop_thread = std::this_thread::get_id();
  struct Counter {
    Loop* loop;
    std::vector<int> seen;
    std::atomic<bool> wrong_thread{false};
    std::thread::id expected;
    int next = 0;
  } counter{&loop, {}, {}, loop_thread};
  static constexpr int kPosts = 1000;
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) {
      loop.post(
          [](void* c) noexcept {
            auto* counter = static_cast<Counter*>(c);
            if (std::this_thread::get_id() != counter->expected) counter->wrong_thread = true;
            counter->seen.push_back(counter->next++);
            if (counter->next == kPosts) counter->loop->stop();
          },
          &counter);
    }
  });
  loop.run();
  poster.join();
  EXPECT_FALSE(counter.wrong_thread);
  ASSERT_EQ(counter.seen.size(), static_cast<std::size_t>(kPosts));

  // A coroutine moves to another loop's thread and back.
  Loop other;
  std::thread other_thread([&] { other.run(); });
  const std::thread::id other_id = other_thread.get_id();
  std::vector<std::thread::id> threads;
  auto traveller = [&]() -> Task<void> {
    threads.push_back(std::this_thread::get_id());
    co_await other.enter();
    threads.push_back(std::this_thread::get_id());
    co_await loop.enter();
    threads.push_back(std::this_thread::get_id());
    loop.stop();
  };
  loop.spawn(traveller());
  loop.run();
  other.stop();
  other_thread.join();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], loop_thread);
  EXPECT_EQ(threads[1], other_id);
  EXPECT_EQ(threads[2], loop_thread);
}

TEST(NetLoop, ListenersSharingAPortEachAcceptTheirShare) {
  constexpr int kLoops = 2;
  constexpr int kClients = 32;
  std::array<std::unique_ptr<Loop>, kLoops> loops;
  std::array<Listener, kLoops> listeners;
  std::uint16_t port = 0;
  for (int i = 0; i < kLoops; ++i) {
    loops[i] = std::make_unique<Loop>();
    const sockaddr_in address = net_loopback(port);
    Result<Listener> listener =
        Listener::open(*loops[i], reinterpret_cast<const sockaddr*>(&address), sizeof address, {.reuse_port = true});
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listeners[i] = std::move(*listener);
    port = net_port_of(*listeners[i].local_address());
  }
  std::array<int, kLoops> served{};
  auto acceptor = [&](int i) -> Task<void> {
    for (;;) {
      const Accepted accepted = co_await listeners[i].accept();
      if (accepted.fd < 0) co_return;  // cancelled at the end
      EXPECT_EQ(accepted.peer.ss_family, AF_INET);
      int no_delay = 0;
      socklen_t size = sizeof no_delay;
      ::getsockopt(accepted.fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
      EXPECT_EQ(no_delay, 1);  // taken from the listening socket
      Socket socket = *Socket::adopt(*loops[i], accepted.fd);
      char byte;
      if ((co_await socket.receive(&byte, 1)).count() != 1) continue;
      ++served[i];
      const char reply = static_cast<char>('0' + i);
      co_await socket.send(&reply, 1);
    }
  };
  std::array<std::thread, kLoops> threads;
  for (int i = 0; i < kLoops; ++i) {
    loops[i]->spawn(acceptor(i));
    threads[i] = std::thread([&, i] { loops[i]->run(); });
  }
  std::array<int, kLoops> replies{};
  for (int c = 0; c < kClients; ++c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = net_loopback(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, "?", 1), 1);
    const std::string reply = net_read_exactly(fd, 1);
    ::close(fd);
    ASSERT_EQ(reply.size(), 1u);
    ++replies[reply[0] - '0'];
  }
  for (int i = 0; i < kLoops; ++i) {
    loops[i]->post([](void* l) noexcept { static_cast<Listener*>(l)->cancel(); }, &listeners[i]);
  }
  for (int i = 0; i < kLoops; ++i) {
    loops[i]->post([](void* l) noexcept { static_cast<Loop*>(l)->stop(); }, loops[i].get());
    threads[i].join();
  }
  EXPECT_EQ(replies[0] + replies[1], kClients);
  EXPECT_EQ(served, replies);
  // The kernel spreads connections by their addresses: with this many, both sockets get some.
  EXPECT_GT(replies[0], 0);
  EXPECT_GT(replies[1], 0);
  for (int i = 0; i < kLoops; ++i) listeners[i] = Listener();
}

// One listening socket, a descriptor of it adopted by each of two loops (each accepting from its
// own): connections arriving together from several clients are each served once, none lost.
TEST(NetLoop, OneListeningSocketAdoptedByTwoLoopsServesEveryConnectionOnce) {
  constexpr int kLoops = 2;
  constexpr int kClientThreads = 4;
  constexpr int kPerThread = 16;
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = net_loopback(0);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 128), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::array<std::unique_ptr<Loop>, kLoops> loops;
  std::array<Listener, kLoops> listeners;
  for (int i = 0; i < kLoops; ++i) {
    loops[i] = std::make_unique<Loop>();
    Result<Listener> listener = Listener::adopt(*loops[i], ::fcntl(listening, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listeners[i] = std::move(*listener);
  }
  ::close(listening);  // the loops' descriptors keep it open
  std::array<std::atomic<int>, kLoops> served{};
  auto acceptor = [&](int i) -> Task<void> {
    for (;;) {
      const Accepted accepted = co_await listeners[i].accept();
      if (accepted.fd < 0) co_return;  // cancelled at the end
      Socket socket = *Socket::adopt(*loops[i], accepted.fd);
      char byte;
      if ((co_await socket.receive(&byte, 1)).count() != 1) continue;
      served[i].fetch_add(1);
      co_await socket.send(&byte, 1);
    }
  };
  std::array<std::thread, kLoops> threads;
  for (int i = 0; i < kLoops; ++i) {
    loops[i]->spawn(acceptor(i));
    threads[i] = std::thread([&, i] { loops[i]->run(); });
  }
  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&] {
      std::vector<int> fds;
      for (int c = 0; c < kPerThread; ++c) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) fds.push_back(fd);
      }
      for (int fd : fds) (void)!::write(fd, "!", 1);
      for (int fd : fds) {
        if (net_read_exactly(fd, 1) == "!") echoed.fetch_add(1);
        ::close(fd);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kLoops; ++i) {
    loops[i]->post([](void* l) noexcept { static_cast<Listener*>(l)->cancel(); }, &listeners[i]);
    loops[i]->post([](void* l) noexcept { static_cast<Loop*>(l)->stop(); }, loops[i].get());
    threads[i].join();
  }
  EXPECT_EQ(echoed.load(), kClientThreads * kPerThread);
  EXPECT_EQ(served[0].load() + served[1].load(), kClientThreads * kPerThread);
  for (int i = 0; i < kLoops; ++i) listeners[i] = Listener();
}

TEST(NetLoop, LocalSocketListenerAndClientTalkOnOneLoop) {
  char directory[] = "/tmp/kestro-net-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(directory) + "/channel";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  Loop loop;
  Result<Listener> listener = Listener::open(loop, where, sizeof address, {});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::string heard;
  std::string answer;
  auto server = [&]() -> Task<void> {
    const Accepted accepted = co_await listener->accept();
    EXPECT_GE(accepted.fd, 0) << accepted.error;
    Socket socket = *Socket::adopt(loop, accepted.fd);
    char buffer[32];
    for (IoResult got; (got = co_await socket.receive(buffer, sizeof buffer)).count() > 0;) {
      heard.append(buffer, got.count());
    }
    co_await socket.send("done", 4);
  };
  auto client = [&]() -> Task<void> {
    Result<Socket> socket = co_await Socket::connect(loop, where, sizeof address);
    EXPECT_TRUE(socket.has_value());
    if (!socket) co_return;
    co_await socket->send("status", 6);
    socket->shutdown_send();
    char buffer[32];
    const IoResult got = co_await socket->receive(buffer, sizeof buffer);
    answer.assign(buffer, got.count());
    loop.stop();
  };
  loop.spawn(server());
  loop.spawn(client());
  loop.run();
  EXPECT_EQ(heard, "status");
  EXPECT_EQ(answer, "done");
  ::unlink(path.c_str());
  ::rmdir(directory);
}

TEST(NetLoop, DatagramBatchesRoundTripWithSegmentsSplitByTheKernel) {
  Loop loop;
  const sockaddr_in any = net_loopback(0);
  DatagramSocket client = *DatagramSocket::open(loop, reinterpret_cast<const sockaddr*>(&any), sizeof any, false);
  DatagramSocket server = *DatagramSocket::open(loop, reinterpret_cast<const sockaddr*>(&any), sizeof any, false);
  ASSERT_TRUE(server.report_destinations(false).has_value());
  const sockaddr_in server_address = net_loopback(net_port_of(*server.local_address()));

  // One small datagram, then 3500 bytes as datagrams of 1000 (the last 500), then an empty one.
  std::string small = "initial";
  std::string large(3500, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i / 1000 + 'A');
  const auto* to = reinterpret_cast<const sockaddr*>(&server_address);
  const std::vector<OutgoingDatagrams> out = {
      {small.data(), small.size(), to, sizeof server_address, 0},
      {large.data(), large.size(), to, sizeof server_address, 1000},
      {nullptr, 0, to, sizeof server_address, 0},
  };
  const std::vector<std::string> expected = {
      "initial", std::string(1000, 'A'), std::string(1000, 'B'), std::string(1000, 'C'), std::string(500, 'D'), ""};
  std::vector<std::string> at_server;
  std::vector<std::string> at_client;
  auto serve = [&]() -> Task<void> {
    std::vector<std::uint8_t> buffer(DatagramSocket::kBatch * 2048);
    std::array<ReceivedDatagram, DatagramSocket::kBatch> got;
    std::vector<OutgoingDatagrams> echo;
    while (at_server.size() < expected.size()) {
      const IoResult n = co_await server.receive(buffer, 2048, got);
      EXPECT_TRUE(n.ok()) << n.error();
      if (!n.ok()) co_return;
      for (std::size_t i = 0; i < n.count(); ++i) {
        at_server.emplace_back(reinterpret_cast<char*>(buffer.data() + got[i].offset), got[i].length);
        EXPECT_EQ(got[i].to_length, sizeof(sockaddr_in));  // the destination is reported
        echo.push_back({buffer.data() + got[i].offset, got[i].length, reinterpret_cast<sockaddr*>(&got[i].from),
                        got[i].from_length, 0});
      }
      const IoResult sent = co_await server.send(echo);
      EXPECT_EQ(sent.count(), echo.size());
      echo.clear();
    }
  };
  auto talk = [&]() -> Task<void> {
    const IoResult sent = co_await client.send(out);
    EXPECT_EQ(sent.count(), out.size());
    std::vector<std::uint8_t> buffer(DatagramSocket::kBatch * 2048);
    std::array<ReceivedDatagram, DatagramSocket::kBatch> got;
    while (at_client.size() < expected.size()) {
      const IoResult n = co_await client.receive(buffer, 2048, got);
      if (!n.ok()) break;
      for (std::size_t i = 0; i < n.count(); ++i) {
        at_client.emplace_back(reinterpret_cast<char*>(buffer.data() + got[i].offset), got[i].length);
      }
    }
    loop.stop();
  };
  loop.spawn(serve());
  loop.spawn(talk());
  loop.run();
  EXPECT_EQ(at_server, expected);
  EXPECT_EQ(at_client, expected);
}

// The watched descriptor's reports stay with the loop: its figure moves for each wait that
// reported it or filled its room for reports (and so may have left that report unread), and for
// each new watch; it stands still across waits that looked at the whole set and found nothing.
TEST(NetLoop, TheWatchFigureMovesForEveryWaitThatCouldHaveFoundTheDescriptorReadable) {
  Loop loop;
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
  const auto figure = [&] { return loop.counters().watch_reports; };
  const auto waits = [&] { return loop.counters().waits; };
  ASSERT_TRUE(loop.watch(pipe[0]));
  std::uint64_t last = figure();

  // Nothing ready: waits come and go, the figure stands.
  const std::uint64_t waits_before = waits();
  loop.poll();
  loop.poll();
  EXPECT_GT(waits(), waits_before);
  EXPECT_EQ(figure(), last);

  // Each byte written is an edge its next wait reports, once; unread bytes report nothing more.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    loop.poll();
    EXPECT_EQ(figure(), last + 1) << round;
    last = figure();
    loop.poll();
    EXPECT_EQ(figure(), last) << round;
  }

  // A wait whose room for reports fills (every new socket is reported writable) moves the figure
  // though the watched descriptor has nothing new.
  std::vector<NetPair> pairs(300);
  std::vector<Socket> sockets;
  for (NetPair& pair : pairs) sockets.push_back(*Socket::adopt(loop, pair.ours));
  loop.poll();
  EXPECT_GT(figure(), last);
  loop.poll();
  last = figure();
  loop.poll();
  EXPECT_EQ(figure(), last);

  // A new watch moves it; the old descriptor, closed, reports nothing any more.
  int other[2];
  ASSERT_EQ(::pipe2(other, O_NONBLOCK | O_CLOEXEC), 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
  ASSERT_TRUE(loop.watch(other[0]));
  EXPECT_GT(figure(), last);
  last = figure();
  loop.poll();
  EXPECT_EQ(figure(), last);
  ASSERT_EQ(::write(other[1], "x", 1), 1);
  loop.poll();
  EXPECT_EQ(figure(), last + 1);
  EXPECT_FALSE(loop.watch(-1));
  ::close(other[0]);
  ::close(other[1]);
}

// The work before each readiness wait runs once per wait; when it hands the loop work (here: it
// cancels a pending receive) the wait does not block, and the coroutine goes on in that run.
TEST(NetLoop, TheWorkBeforeAWaitRunsBeforeEachWaitAndCanKeepItFromBlocking) {
  NetPair pair;
  Loop loop;
  Socket socket = *Socket::adopt(loop, pair.ours);
  struct Before {
    Socket* socket;
    int calls = 0;
  } before{&socket};
  loop.set_before_wait({[](void* argument) noexcept {
                          auto* self = static_cast<Before*>(argument);
                          ++self->calls;
                          // (the receive waits: nothing will arrive)
                          if (self->socket->registration()->reader == nullptr) return false;
                          self->socket->cancel();
                          return true;
                        },
                        &before});
  int received = 0;
  auto reader = [&]() -> Task<void> {
    char byte;
    received = (co_await socket.receive(&byte, 1)).error();
    loop.stop();
  };
  Timer guard(loop);
  guard.arm(Clock::now() + std::chrono::seconds(10),
            [](void* argument) noexcept {
              ADD_FAILURE() << "the wait blocked with work queued";
              static_cast<Loop*>(argument)->stop();
            },
            &loop);
  loop.spawn(reader());
  const std::uint64_t waits_before = loop.counters().waits;
  loop.run();
  EXPECT_EQ(received, ECANCELED);
  EXPECT_GE(before.calls, 1);
  EXPECT_EQ(loop.counters().waits - waits_before, static_cast<std::uint64_t>(before.calls));
  loop.set_before_wait({});
}

// Whether `fd` is in the readiness set of `loop` (the set's own account in /proc).
bool net_in_readiness_set(const Loop& loop, int fd) {
  std::FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(loop.descriptor())).c_str(), "r");
  if (info == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    int listed = -1;
    if (std::sscanf(line, "tfd: %d", &listed) == 1 && listed == fd) found = true;
  }
  std::fclose(info);
  return found;
}

// A socket adopted without joining the loop's readiness set joins it only when an operation first
// waits for a report; what arrived before it joined is reported all the same.
TEST(NetLoop, ASocketAdoptedWithoutJoiningJoinsWhenItFirstWaits) {
  Loop loop;
  const auto in_set = [&](int fd) { return net_in_readiness_set(loop, fd); };

  // Receives that find bytes never wait: no join. The one that finds the socket drained joins,
  // and completes with the bytes sent after.
  NetPair pair;
  Socket socket = *Socket::adopt(loop, pair.ours, /*join_now=*/false);
  ASSERT_EQ(::write(pair.theirs, "ab", 2), 2);
  std::string got;
  int step = 0;
  auto reader = [&]() -> Task<void> {
    char buffer[8];
    IoResult r = co_await socket.receive(buffer, 1);
    got.append(buffer, r.count());
    step = 1;
    r = co_await socket.receive(buffer, sizeof buffer);
    got.append(buffer, r.count());
    step = 2;
    r = co_await socket.receive(buffer, sizeof buffer);
    got.append(buffer, r.count());
    step = 3;
  };
  loop.spawn(reader());
  loop.poll();
  EXPECT_EQ(step, 2);
  EXPECT_EQ(got, "ab");
  EXPECT_TRUE(in_set(pair.ours)) << "the waiting receive did not join";
  ASSERT_EQ(::write(pair.theirs, "c", 1), 1);
  loop.poll();
  EXPECT_EQ(step, 3);
  EXPECT_EQ(got, "abc");

  // A socket that never waits stays out; a readiness wait joins, and the bytes that arrived
  // before are reported to it.
  NetPair other;
  Socket quiet = *Socket::adopt(loop, other.ours, /*join_now=*/false);
  ASSERT_EQ(::write(other.theirs, "x", 1), 1);
  loop.poll();
  EXPECT_FALSE(in_set(other.ours));
  bool readable = false;
  auto waiter = [&]() -> Task<void> {
    const IoResult r = co_await quiet.readable();
    readable = r.ok();
  };
  loop.spawn(waiter());
  loop.poll();
  EXPECT_TRUE(in_set(other.ours));
  EXPECT_TRUE(readable) << "what arrived before the socket joined was not reported";
}

// A parked socket stays in its loop's readiness set: the loop takes it up again as it is and
// hears of what arrived meanwhile; another thread takes it out of that set for another loop, or
// closes it, and the loop frees its record; a parked socket outlives its loop as a plain
// descriptor.
TEST(NetLoop, ParkedSocketsStayInTheirLoopsSetUntilTakenOutOrClosed) {
  Loop a;
  Loop b;
  // One receive of up to 8 bytes on `socket`, run on `loop` until it completes.
  const auto receive_on = [](Loop& loop, Socket& socket) {
    std::string got;
    bool done = false;
    auto reader = [&]() -> Task<void> {
      char buffer[8];
      const IoResult r = co_await socket.receive(buffer, sizeof buffer);
      got.assign(buffer, r.count());
      done = true;
    };
    loop.spawn(reader());
    for (int i = 0; i < 100 && !done; ++i) loop.poll();
    return got;
  };

  NetPair pair;
  Socket socket = *Socket::adopt(a, pair.ours);
  const int fd = pair.ours;
  ParkedSocket parked = socket.park();
  EXPECT_FALSE(socket.is_open());
  ASSERT_TRUE(parked.valid());
  EXPECT_EQ(parked.fd(), fd);
  EXPECT_TRUE(parked.parked_on(a));
  EXPECT_FALSE(parked.parked_on(b));
  EXPECT_TRUE(net_in_readiness_set(a, fd));
  // What arrives while it is parked is reported to nobody, and read once it is taken up again.
  ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
  a.poll();
  socket = Socket::unpark(a, parked);
  EXPECT_FALSE(parked.valid());
  ASSERT_TRUE(socket.is_open());
  EXPECT_EQ(receive_on(a, socket), "x");
  // A receive that waits after being taken up is woken by the set it never left.
  ASSERT_EQ(::write(pair.theirs, "y", 1), 1);
  EXPECT_EQ(receive_on(a, socket), "y");

  // Taken out from another thread: out of a's set, adopted by b, and served there.
  parked = socket.park();
  int taken = -1;
  std::thread([&] { taken = parked.take_out(); }).join();
  EXPECT_EQ(taken, fd);
  EXPECT_FALSE(parked.valid());
  EXPECT_FALSE(net_in_readiness_set(a, fd));
  Socket moved = *Socket::adopt(b, taken);
  ASSERT_EQ(::write(pair.theirs, "z", 1), 1);
  EXPECT_EQ(receive_on(b, moved), "z");
  // Reports a's set took before the descriptor left carry a record a frees on its thread.
  a.poll();

  // Closed from another thread: the peer sees the end, and a's later sockets work on.
  parked = moved.park();
  Socket back = Socket::adopt(a, parked.take_out()).value();
  EXPECT_TRUE(net_in_readiness_set(a, fd));
  parked = back.park();
  std::thread([&] { parked.close(); }).join();
  char byte;
  EXPECT_EQ(::read(pair.theirs, &byte, 1), 0);
  NetPair next;
  Socket fresh = *Socket::adopt(a, next.ours);
  ParkedSocket kept = fresh.park();
  fresh = Socket::unpark(a, kept);
  ASSERT_EQ(::write(next.theirs, "n", 1), 1);
  EXPECT_EQ(receive_on(a, fresh), "n");

  // A parked socket outlives its loop: taken out then, it is a plain descriptor.
  NetPair last;
  ParkedSocket survivor;
  {
    Loop gone;
    Socket on_gone = *Socket::adopt(gone, last.ours);
    survivor = on_gone.park();
  }
  EXPECT_FALSE(survivor.parked_on(a));
  Socket adopted = *Socket::adopt(a, survivor.take_out());
  ASSERT_EQ(::write(last.theirs, "s", 1), 1);
  EXPECT_EQ(receive_on(a, adopted), "s");
}

TEST(NetLoop, DestroyedLoopEndsTheTasksStillWaiting) {
  NetPair pair;
  bool ended = false;
  {
    Loop loop;
    auto waiter = [&]() -> Task<void> {
      struct Mark {
        bool* ended;
        ~Mark() { *ended = true; }
      } mark{&ended};
      Socket socket = *Socket::adopt(loop, pair.ours);
      char byte;
      co_await socket.receive(&byte, 1);
      ADD_FAILURE() << "the receive cannot complete";
    };
    loop.spawn(waiter());
    loop.poll();
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
  // The loop's end closed its socket: the peer reads the end of the stream.
  char byte;
  EXPECT_EQ(::read(pair.theirs, &byte, 1), 0);
}

}  // namespace
}  // namespace kestro::net
