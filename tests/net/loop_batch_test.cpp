// The loop's receives into lent buffers and the sends handed to it, on real sockets (Unix pairs
// and TCP loopback), in both batching modes: one turn's lent receives and handed sends go in one
// submission, a send handed outside a turn gets one, bytes a full socket takes in part go on in
// order, a reset peer fails the send and tells its owner, and a waiting receive holds no buffer
// while buffers come back on close, cancel and give-back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/handed_send.hpp"
#include "net/net.hpp"
#include "net/socket_pair.hpp"

namespace kestro::net {
namespace {

using namespace std::chrono_literals;

class LoopBatch : public ::testing::TestWithParam<Batching> {
 protected:
  Loop loop{LoopOptions{GetParam()}};
  bool ring() const { return GetParam() == Batching::io_uring; }
};

std::string batch_mode_name(const ::testing::TestParamInfo<Batching>& info) {
  return info.param == Batching::io_uring ? "IoUring" : "Direct";
}

bool hand(HandedSend& handed, Socket& socket, const std::string& bytes) {
  const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return handed.append(socket, &piece, 1);
}

std::string as_text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the peer `fd` has received so far, without waiting.
std::string drain(int fd) {
  std::string got;
  char bytes[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(bytes, static_cast<std::size_t>(n));
  }
}

TEST_P(LoopBatch, ATurnsLentReceivesAndHandedSendsGoInOneSubmission) {
  constexpr std::size_t kPairs = 4;
  std::vector<NetPair> pairs(kPairs);
  std::vector<Socket> sockets;
  for (NetPair& pair : pairs) sockets.push_back(*Socket::adopt(loop, pair.ours));
  // Sockets 0 and 1 have a request waiting; 2 and 3 get an answer handed over.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string request = "request " + std::to_string(i);
    ASSERT_EQ(::write(pairs[i].theirs, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  std::vector<std::string> received(2);
  auto receive = [&](std::size_t i) -> Task<void> {
    const IoResult got = co_await sockets[i].receive_lent();
    EXPECT_EQ(got.count(), sockets[i].lent().size());
    received[i] = as_text(sockets[i].lent());
    sockets[i].give_back_lent();
  };
  loop.spawn(receive(0));
  loop.spawn(receive(1));
  HandedSend handed[2];
  ASSERT_TRUE(hand(handed[0], sockets[2], "answer two"));
  ASSERT_TRUE(hand(handed[1], sockets[3], "answer three"));
  EXPECT_EQ(handed[0].waiting(), 10u);

  const LoopCounters before = loop.counters();
  loop.poll();
  const LoopCounters& after = loop.counters();
  if (ring()) {
    EXPECT_EQ(after.submissions - before.submissions, 1u);
    EXPECT_EQ(after.batched_operations - before.batched_operations, 4u);
    EXPECT_EQ(after.direct_operations, before.direct_operations);
  } else {
    EXPECT_EQ(after.submissions, 0u);
    EXPECT_EQ(after.direct_operations - before.direct_operations, 4u);
  }
  EXPECT_EQ(received[0], "request 0");
  EXPECT_EQ(received[1], "request 1");
  EXPECT_EQ(drain(pairs[2].theirs), "answer two");
  EXPECT_EQ(drain(pairs[3].theirs), "answer three");
  EXPECT_TRUE(handed[0].empty());
  EXPECT_TRUE(handed[1].empty());
  EXPECT_EQ(after.lent_out, 0u);
  EXPECT_LE(after.lent_buffers, 2u);
}

TEST_P(LoopBatch, ASendHandedOutsideATurnAsksForOneAndGoesOutWithoutAnotherEvent) {
  NetPair pair;
  Socket socket = *Socket::adopt(loop, pair.ours);
  int wakes = 0;
  loop.set_host({[](void* count) noexcept { ++*static_cast<int*>(count); }, &wakes});
  loop.poll();
  wakes = 0;
  HandedSend handed;
  ASSERT_TRUE(hand(handed, socket, "first "));
  EXPECT_EQ(wakes, 1);
  // More before the turn: the same send takes it.
  ASSERT_TRUE(hand(handed, socket, "second"));
  EXPECT_EQ(drain(pair.theirs), "");
  // One turn, as a host runs when woken; no readiness report is needed.
  loop.run_turn();
  EXPECT_EQ(drain(pair.theirs), "first second");
  loop.run_turn();  // the send's callback
  EXPECT_TRUE(handed.empty());
  // Handed from within a turn (a coroutine), the turn makes it itself.
  wakes = 0;
  auto within = [&]() -> Task<void> {
    EXPECT_TRUE(hand(handed, socket, "third"));
    co_return;
  };
  loop.spawn(within());
  loop.poll();
  EXPECT_EQ(drain(pair.theirs), "third");
  EXPECT_EQ(wakes, 1);  // the spawn's, none for the send
  loop.set_host({});
}

// A peer that reads slowly: the socket takes the handed bytes in parts, the loop goes on with the
// rest as room comes, more bytes handed meanwhile and some taken back and sent directly keep
// their order, and no more than the limit ever waits.
TEST_P(LoopBatch, BytesAFullSocketTakesInPartsGoOnInOrderAsThePeerReads) {
  NetPair pair;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Socket socket = *Socket::adopt(loop, pair.ours);
  std::string expected;
  std::string got;
  std::thread reader([&] {
    char bytes[1024];
    for (;;) {
      const ssize_t n = ::read(pair.theirs, bytes, sizeof bytes);
      if (n <= 0) return;
      got.append(bytes, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(50us);
    }
  });
  HandedSend handed;
  std::size_t waited_most = 0;
  for (int i = 0; i < 400; ++i) {
    std::string chunk = "<" + std::to_string(i) + ":" + std::string(static_cast<std::size_t>(100 + i * 37 % 1500), 'a' + i % 26) + ">";
    while (!handed.fits(chunk.size())) {
      const std::size_t before = handed.waiting();
      loop.poll();
      std::this_thread::sleep_for(100us);
      // Bytes taken back by send_now below are the caller's to send until more are handed over.
      if (handed.waiting() == before) (void)handed.send_now(socket);
    }
    ASSERT_TRUE(hand(handed, socket, chunk));
    expected += chunk;
    waited_most = std::max(waited_most, handed.waiting());
    if (i % 7 == 0) {
      const int outcome = handed.send_now(socket);
      ASSERT_TRUE(outcome == 0 || outcome == EAGAIN) << outcome;
    }
    loop.poll();
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!handed.empty() && std::chrono::steady_clock::now() < until) {
    // Bytes taken back and left over are the caller's to send.
    if (handed.send_now(socket) == EAGAIN) std::this_thread::sleep_for(100us);
    loop.poll();
  }
  EXPECT_TRUE(handed.empty());
  socket.close();
  reader.join();
  EXPECT_LE(waited_most, HandedSend::kLimit);
  EXPECT_GT(waited_most, 2u * static_cast<std::size_t>(small));  // the socket was full at times
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(handed.error(), 0);
}

TEST_P(LoopBatch, APeerThatResetsFailsTheHandedSendAndItsOwnerIsToldOnce) {
  // A TCP pair on loopback, whose peer resets.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(theirs, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int ours = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(ours, 0);
  ::close(listening);
  Socket socket = *Socket::adopt(loop, ours);
  const linger reset{1, 0};
  ::setsockopt(theirs, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(theirs);
  std::this_thread::sleep_for(20ms);

  struct Owner {
    int told = 0;
  } owner;
  HandedSend handed;
  ASSERT_TRUE(hand(handed, socket, "an answer nobody reads"));
  handed.tell(&owner, [](void* o) noexcept { ++static_cast<Owner*>(o)->told; });
  loop.poll();
  EXPECT_EQ(owner.told, 1);
  EXPECT_TRUE(handed.error() == EPIPE || handed.error() == ECONNRESET) << handed.error();
  // The failure stays: nothing more is taken, and a direct send reports it.
  EXPECT_FALSE(hand(handed, socket, "more"));
  EXPECT_EQ(handed.send_now(socket), handed.error());
  loop.poll();
  EXPECT_EQ(owner.told, 1);
}

// Many sockets waiting with lent receives hold no buffer; those that received hold theirs until
// they give it back, close or receive again, and a cancelled receive holds none. Round after
// round the loop makes no more buffers than one round needed.
TEST_P(LoopBatch, WaitingReceivesHoldNoBufferAndEveryLentOneComesBack) {
  constexpr std::size_t kSockets = 40;
  std::vector<NetPair> pairs(kSockets);
  std::vector<Socket> sockets;
  for (NetPair& pair : pairs) sockets.push_back(*Socket::adopt(loop, pair.ours));
  std::vector<IoResult> outcome(kSockets);
  std::vector<std::string> bytes(kSockets);
  std::vector<bool> ended(kSockets, false);
  auto receive = [&](std::size_t i) -> Task<void> {
    outcome[i] = co_await sockets[i].receive_lent();
    bytes[i] = as_text(sockets[i].lent());
    ended[i] = true;
  };
  for (std::size_t i = 0; i < kSockets; ++i) loop.spawn(receive(i));
  loop.poll();
  EXPECT_EQ(loop.counters().lent_out, 0u);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), true), 0);

  // Ten peers write: their sockets hold a buffer each until it is given back.
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string message = "message " + std::to_string(i);
    ASSERT_EQ(::write(pairs[i].theirs, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  }
  loop.poll();
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(ended[i]);
    EXPECT_EQ(bytes[i], "message " + std::to_string(i));
    EXPECT_EQ(outcome[i].count(), bytes[i].size());
  }
  EXPECT_EQ(loop.counters().lent_out, 10u);
  for (std::size_t i = 0; i < 5; ++i) sockets[i].close();  // closing gives it back
  for (std::size_t i = 5; i < 10; ++i) sockets[i].give_back_lent();
  EXPECT_EQ(loop.counters().lent_out, 0u);

  // Ten more are cancelled, ten closed while they wait: none held a buffer.
  for (std::size_t i = 10; i < 20; ++i) sockets[i].cancel();
  for (std::size_t i = 20; i < 30; ++i) sockets[i].close();
  loop.poll();
  for (std::size_t i = 10; i < 30; ++i) {
    EXPECT_TRUE(ended[i]);
    EXPECT_EQ(outcome[i].error(), ECANCELED);
    EXPECT_EQ(bytes[i], "");
  }
  EXPECT_EQ(loop.counters().lent_out, 0u);

  // Rounds of the remaining ten: a receive started again drops bytes not taken (the buffer comes
  // back), and the loop makes no new buffers after the first round.
  std::uint64_t made_after_first = 0;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 30; i < kSockets; ++i) {
      // (the first round's receives are those still waiting from the start)
      if (round > 0) {
        ended[i] = false;
        loop.spawn(receive(i));
      }
      const std::string message = "r" + std::to_string(round);
      ASSERT_EQ(::write(pairs[i].theirs, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    }
    loop.poll();
    for (std::size_t i = 30; i < kSockets; ++i) {
      ASSERT_TRUE(ended[i]);
      EXPECT_EQ(bytes[i], "r" + std::to_string(round));
    }
    EXPECT_LE(loop.counters().lent_out, 10u);
    if (round == 0) made_after_first = loop.counters().lent_buffers;
  }
  EXPECT_EQ(loop.counters().lent_buffers, made_after_first);
  // The end of the stream: no buffer is kept for it.
  for (std::size_t i = 30; i < kSockets; ++i) {
    ended[i] = false;
    loop.spawn(receive(i));
    ::shutdown(pairs[i].theirs, SHUT_WR);
  }
  loop.poll();
  for (std::size_t i = 30; i < kSockets; ++i) {
    EXPECT_TRUE(ended[i]);
    EXPECT_EQ(outcome[i].value, 0);
  }
  EXPECT_EQ(loop.counters().lent_out, 0u);
}

// Requests reported by one wait are received in one batch, and the answers their coroutines send
// go in the next batch of the same turn: one turn after the report does both.
TEST_P(LoopBatch, ATurnAnswersWhatItsBatchReceivedInABatchOfItsOwn) {
  constexpr std::size_t kPairs = 3;
  std::vector<NetPair> pairs(kPairs);
  std::vector<Socket> sockets;
  for (NetPair& pair : pairs) sockets.push_back(*Socket::adopt(loop, pair.ours));
  std::size_t answered = 0;
  auto serve = [&](std::size_t i) -> Task<void> {
    const IoResult got = co_await sockets[i].receive_lent();
    const std::string reply = "re: " + as_text(sockets[i].lent().first(got.count()));
    sockets[i].give_back_lent();
    const IoResult sent = co_await sockets[i].send(reply.data(), reply.size());
    EXPECT_EQ(sent.count(), reply.size());
    ++answered;
  };
  for (std::size_t i = 0; i < kPairs; ++i) loop.spawn(serve(i));
  loop.poll();  // all wait for a report (their first attempts found nothing)
  for (std::size_t i = 0; i < kPairs; ++i) {
    const std::string request = "q" + std::to_string(i);
    ASSERT_EQ(::write(pairs[i].theirs, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  std::this_thread::sleep_for(5ms);
  loop.run_turn();  // the wait reports the three sockets
  const LoopCounters before = loop.counters();
  loop.run_turn();
  EXPECT_EQ(answered, kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) EXPECT_EQ(drain(pairs[i].theirs), "re: q" + std::to_string(i));
  if (ring()) {
    EXPECT_EQ(loop.counters().submissions - before.submissions, 2u);
    EXPECT_EQ(loop.counters().batched_operations - before.batched_operations, 2 * kPairs);
  }
  EXPECT_EQ(loop.counters().turns - before.turns, 1u);
}

// A socket destroyed while its handed bytes wait in the loop (queued, waiting for room, or
// completed with the callback not run yet) leaves nothing behind for the loop to touch.
TEST_P(LoopBatch, AHandedSendLetGoOfInAnyStateLeavesTheLoopClean) {
  for (int state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    NetPair pair;
    Socket socket = *Socket::adopt(loop, pair.ours);
    auto handed = std::make_unique<HandedSend>();
    if (state == 1) {
      const int small = 4096;
      ASSERT_EQ(::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      ASSERT_TRUE(hand(*handed, socket, std::string(HandedSend::kLimit, 'x')));
      loop.run_turn();  // sent in part: waits for room
      EXPECT_GT(handed->waiting(), 0u);
    } else {
      ASSERT_TRUE(hand(*handed, socket, "bytes"));
      if (state == 2) {
        // Made in a turn that the callback has not followed yet.
        auto make = [&]() -> Task<void> { co_return; };
        loop.spawn(make());
        loop.run_turn();
        EXPECT_EQ(drain(pair.theirs), "bytes");
      }
    }
    handed.reset();
    socket.close();
    loop.poll();
  }
}

// Descriptors given to close_soon within a turn are closed with the turn's operations: in their
// submission when the turn makes one (no system call of their own), else before the loop waits;
// outside a turn, at once. None stays open, whatever the turn did.
TEST_P(LoopBatch, DescriptorsClosedSoonGoWithTheTurnsOperationsAndNoneStaysOpen) {
  const auto open_file = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  struct Case {
    const char* name;
    int sends;          // handed sends made in the same turn
    bool in_turn;       // close_soon called from a coroutine of the turn
    bool in_submission; // the closes ride in the turn's submission (io_uring mode)
  };
  const Case cases[] = {
      {"beside one send", 1, true, true},
      {"beside two sends", 2, true, true},
      {"in a turn that sends nothing", 0, true, false},
      {"outside a turn", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NetPair> pairs(static_cast<std::size_t>(c.sends));
    std::vector<Socket> sockets;
    for (NetPair& pair : pairs) sockets.push_back(*Socket::adopt(loop, pair.ours));
    std::vector<HandedSend> handed(pairs.size());
    const int files[] = {open_file(), open_file(), open_file()};
    for (const int fd : files) ASSERT_GE(fd, 0);
    auto work = [&]() -> Task<void> {
      for (std::size_t i = 0; i < sockets.size(); ++i) EXPECT_TRUE(hand(handed[i], sockets[i], "answer"));
      for (const int fd : files) loop.close_soon(fd);
      // Nothing is closed before the turn's operations are made.
      for (const int fd : files) EXPECT_TRUE(is_open(fd));
      co_return;
    };
    const LoopCounters before = loop.counters();
    if (c.in_turn) {
      loop.spawn(work());
    } else {
      for (const int fd : files) loop.close_soon(fd);
      for (const int fd : files) EXPECT_FALSE(is_open(fd));
      for (std::size_t i = 0; i < sockets.size(); ++i) EXPECT_TRUE(hand(handed[i], sockets[i], "answer"));
    }
    loop.poll();
    for (const int fd : files) EXPECT_FALSE(is_open(fd)) << fd;
    const LoopCounters& after = loop.counters();
    const bool batched = ring() && c.in_submission;
    EXPECT_EQ(after.batched_closes - before.batched_closes, batched ? 3u : 0u);
    if (batched) {
      EXPECT_EQ(after.submissions - before.submissions, 1u);
    }
    for (const NetPair& pair : pairs) EXPECT_EQ(drain(pair.theirs), "answer");
    for (Socket& socket : sockets) socket.close();
    loop.poll();
  }
}

INSTANTIATE_TEST_SUITE_P(Batching, LoopBatch, ::testing::Values(Batching::io_uring, Batching::direct), batch_mode_name);

}  // namespace
}  // namespace kestro::net
