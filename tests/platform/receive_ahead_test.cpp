// Receiving ahead against real loopback TCP connections and a real epoll set waited on through
// the program's epoll_wait: every expecting socket that a wait reports finds exactly its own
// bytes (or its end, or its failure), a reader that left is never received for, a socket whose
// number and key are reused by the next connection never gets the old reader's bytes (nor the old
// reader its bytes), and a report that comes after the receive is passed on to the reader.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/receive_ahead.hpp"

namespace kestro {
namespace {

using platform::ReceiveAhead;

// A listening socket on loopback that hands out connected pairs: `ours` non-blocking, as the
// server's sockets are.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(listener_, 512), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
  }
  ~Loopback() { ::close(listener_); }

  struct Pair {
    int ours = -1;
    int peer = -1;
    Pair() = default;
    Pair(const Pair&) = delete;
    ~Pair() {
      if (ours >= 0) ::close(ours);
      if (peer >= 0) ::close(peer);
    }
  };

  std::unique_ptr<Pair> connect() const { return accept(dial()); }
  // The peer's end of a connection not yet accepted.
  int dial() const {
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    return peer;
  }
  std::unique_ptr<Pair> accept(int peer) const {
    auto pair = std::make_unique<Pair>();
    pair->peer = peer;
    pair->ours = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(pair->ours, 0);
    return pair;
  }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
};

// An epoll set that reports sockets edge-triggered, as the event loop's does, each with a key.
class EdgeWaitSet {
 public:
  EdgeWaitSet() : set_(::epoll_create1(EPOLL_CLOEXEC)) { EXPECT_GE(set_, 0); }
  ~EdgeWaitSet() { ::close(set_); }
  void add(int fd, const void* key) const {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET;
    event.data.ptr = const_cast<void*>(key);
    ASSERT_EQ(::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event), 0);
  }
  void remove(int fd) const { ::epoll_ctl(set_, EPOLL_CTL_DEL, fd, nullptr); }
  // Waits as the event loop does (at most 128 reports a wait) until a wait reports nothing.
  int drain() const {
    int reports = 0;
    epoll_event events[128];
    for (int timeout = 1000;; timeout = 0) {
      const int n = ::epoll_wait(set_, events, 128, timeout);
      if (n <= 0) return reports;
      reports += n;
    }
  }

 private:
  int set_;
};

// Waits until `fd` is readable, so that a wait reports it.
void until_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

// What the socket holds now (it is not waited for).
std::string rest_of(int fd) {
  std::string got;
  char bytes[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(bytes, static_cast<std::size_t>(n));
  }
}

std::string take_bytes(ReceiveAhead& ahead) {
  std::string out(ReceiveAhead::kSize, '\0');
  const long n = ahead.take(out.data());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string message_for(int i) {
  // Sizes from a few bytes to beyond one receive (the rest stays in the socket).
  const std::size_t size = i % 7 == 0 ? ReceiveAhead::kSize + 100 + i : 20 + static_cast<std::size_t>(i * 37 % 3000);
  std::string message = "#" + std::to_string(i) + ":";
  while (message.size() < size) message += static_cast<char>('a' + (message.size() + i) % 26);
  return message;
}

// Keys as the event loop's are: distinct, aligned addresses.
struct Keys {
  explicit Keys(std::size_t n) : slots(n) {}
  const void* operator[](std::size_t i) const { return &slots[i]; }
  std::vector<std::uint64_t> slots;
};

// Every waiting plain connection holds one, idle or not: it must cost no more than a pointer.
static_assert(sizeof(ReceiveAhead) == sizeof(void*));

TEST(ReceiveAhead, EveryReportedSocketFindsExactlyItsOwnBytes) {
  if (!ReceiveAhead::available()) GTEST_SKIP() << "no batched receive on this system";
  // More sockets than one wait reports, and more than the first table holds.
  constexpr int kSockets = 300;
  Loopback loopback;
  EdgeWaitSet set;
  Keys keys(kSockets);
  std::vector<std::unique_ptr<Loopback::Pair>> pairs;
  std::vector<std::unique_ptr<ReceiveAhead>> aheads;
  for (int i = 0; i < kSockets; ++i) {
    pairs.push_back(loopback.connect());
    aheads.push_back(std::make_unique<ReceiveAhead>());
    set.add(pairs[i]->ours, keys[i]);
  }
  set.drain();  // the new sockets' first reports (writable)
  for (int i = 0; i < kSockets; ++i) aheads[i]->expect(keys[i], pairs[i]->ours);
  // Every third reader's wait ended before the report (cancelled, say): it is not received for.
  for (int i = 0; i < kSockets; i += 3) aheads[i]->done();
  for (int i = 0; i < kSockets; ++i) {
    const std::string message = message_for(i);
    ASSERT_EQ(::send(pairs[i]->peer, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  }
  for (int i = 0; i < kSockets; ++i) until_readable(pairs[i]->ours);
  EXPECT_GE(set.drain(), kSockets);

  int received = 0;
  for (int i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    const std::string message = message_for(i);
    if (i % 3 == 0) {
      EXPECT_FALSE(aheads[i]->holds());
      EXPECT_EQ(rest_of(pairs[i]->ours), message);
      continue;
    }
    ASSERT_TRUE(aheads[i]->holds());
    EXPECT_FALSE(aheads[i]->more_reported());
    aheads[i]->done();
    const std::string first = take_bytes(*aheads[i]);
    EXPECT_EQ(first.size(), std::min(message.size(), ReceiveAhead::kSize));
    EXPECT_EQ(first + rest_of(pairs[i]->ours), message);
    EXPECT_FALSE(aheads[i]->holds());
    ++received;
  }
  EXPECT_EQ(received, kSockets - (kSockets + 2) / 3);

  // Taken and left, the readers are not received for again.
  for (int i = 0; i < kSockets; ++i) ASSERT_EQ(::send(pairs[i]->peer, "x", 1, 0), 1);
  for (int i = 0; i < kSockets; ++i) until_readable(pairs[i]->ours);
  set.drain();
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_FALSE(aheads[i]->holds()) << i;
    EXPECT_EQ(rest_of(pairs[i]->ours), "x") << i;
  }
}

TEST(ReceiveAhead, TheEndAndFailuresOfAConnectionAreItsOutcome) {
  if (!ReceiveAhead::available()) GTEST_SKIP() << "no batched receive on this system";
  enum class Peer { writes, closes, writes_and_closes, resets };
  struct Case {
    const char* name;
    Peer peer;
    long outcome;  // what take() gives: bytes, 0 for the end, or -errno
  };
  const std::vector<Case> cases = {
      {"bytes", Peer::writes, 5},
      {"end", Peer::closes, 0},
      {"bytes then end", Peer::writes_and_closes, 5},
      {"reset", Peer::resets, -ECONNRESET},
  };
  Loopback loopback;
  EdgeWaitSet set;
  Keys keys(cases.size());
  std::vector<std::unique_ptr<Loopback::Pair>> pairs;
  std::vector<std::unique_ptr<ReceiveAhead>> aheads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    pairs.push_back(loopback.connect());
    aheads.push_back(std::make_unique<ReceiveAhead>());
    set.add(pairs[i]->ours, keys[i]);
  }
  set.drain();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    aheads[i]->expect(keys[i], pairs[i]->ours);
    Loopback::Pair& pair = *pairs[i];
    switch (cases[i].peer) {
      case Peer::writes:
        ASSERT_EQ(::send(pair.peer, "hello", 5, 0), 5);
        break;
      case Peer::writes_and_closes:
        ASSERT_EQ(::send(pair.peer, "hello", 5, 0), 5);
        [[fallthrough]];
      case Peer::closes:
        ::close(std::exchange(pair.peer, -1));
        break;
      case Peer::resets: {
        const linger abort_close{1, 0};
        ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
        ::close(std::exchange(pair.peer, -1));
        break;
      }
    }
    until_readable(pair.ours);
  }
  set.drain();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(aheads[i]->holds());
    aheads[i]->done();
    char out[ReceiveAhead::kSize];
    EXPECT_EQ(aheads[i]->take(out), cases[i].outcome);
    if (cases[i].outcome > 0) {
      EXPECT_EQ(std::string(out, 5), "hello");
    }
    EXPECT_FALSE(aheads[i]->holds());
  }
  // The bytes before the end were taken: what follows is the end.
  char one;
  EXPECT_EQ(::recv(pairs[2]->ours, &one, 1, MSG_DONTWAIT), 0);
}

TEST(ReceiveAhead, ASocketReportedAloneIsLeftToItsReader) {
  if (!ReceiveAhead::available()) GTEST_SKIP() << "no batched receive on this system";
  Loopback loopback;
  EdgeWaitSet set;
  Keys keys(2);
  auto quiet = loopback.connect();
  auto busy = loopback.connect();
  set.add(quiet->ours, keys[0]);
  set.add(busy->ours, keys[1]);
  set.drain();
  ReceiveAhead quiet_ahead;
  ReceiveAhead busy_ahead;
  quiet_ahead.expect(keys[0], quiet->ours);
  busy_ahead.expect(keys[1], busy->ours);
  ASSERT_EQ(::send(busy->peer, "alone", 5, 0), 5);
  until_readable(busy->ours);
  set.drain();
  EXPECT_FALSE(busy_ahead.holds());
  EXPECT_FALSE(quiet_ahead.holds());
  EXPECT_EQ(rest_of(busy->ours), "alone");
}

// The event loop's record of a closed socket is reused for the next socket, which the system
// gives the closed one's number: a reader leaves before its socket closes (its destruction does
// that), so the new connection's bytes are never received for the old reader.
TEST(ReceiveAhead, ANumberAndKeyReusedByTheNextConnectionNeverMixReaders) {
  if (!ReceiveAhead::available()) GTEST_SKIP() << "no batched receive on this system";
  Loopback loopback;
  EdgeWaitSet set;
  Keys keys(3);
  // Two other connections whose readers wait all along (a batch is made for two or more).
  std::vector<std::unique_ptr<Loopback::Pair>> others;
  std::vector<std::unique_ptr<ReceiveAhead>> other_aheads;
  for (std::size_t i = 1; i <= 2; ++i) {
    others.push_back(loopback.connect());
    set.add(others.back()->ours, keys[i]);
    other_aheads.push_back(std::make_unique<ReceiveAhead>());
  }
  auto old_pair = loopback.connect();
  set.add(old_pair->ours, keys[0]);
  set.drain();
  auto old_ahead = std::make_unique<ReceiveAhead>();
  old_ahead->expect(keys[0], old_pair->ours);
  const int old_number = old_pair->ours;

  // The old connection ends with its reader waiting: the reader goes first, then the socket,
  // whose number the next connection accepted takes.
  const int new_peer = loopback.dial();
  old_ahead.reset();
  ::close(std::exchange(old_pair->ours, -1));
  auto new_pair = loopback.accept(new_peer);
  EXPECT_EQ(new_pair->ours, old_number);
  set.add(new_pair->ours, keys[0]);
  ReceiveAhead new_ahead;  // the new connection's reader: not waiting yet

  // Round 0: only the others' readers wait; round 1: the new reader waits too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) new_ahead.expect(keys[0], new_pair->ours);
    const std::string mine = "new " + std::to_string(round);
    ASSERT_EQ(::send(new_pair->peer, mine.data(), mine.size(), 0), static_cast<ssize_t>(mine.size()));
    for (std::size_t i = 0; i < others.size(); ++i) {
      other_aheads[i]->expect(keys[i + 1], others[i]->ours);
      ASSERT_EQ(::send(others[i]->peer, "other", 5, 0), 5);
      until_readable(others[i]->ours);
    }
    until_readable(new_pair->ours);
    set.drain();
    if (round == 0) {
      EXPECT_FALSE(new_ahead.holds());
      EXPECT_EQ(rest_of(new_pair->ours), mine);
    } else {
      ASSERT_TRUE(new_ahead.holds());
      new_ahead.done();
      EXPECT_EQ(take_bytes(new_ahead), mine);
    }
    for (auto& other : other_aheads) {
      ASSERT_TRUE(other->holds());
      other->done();
      EXPECT_EQ(take_bytes(*other), "other");
    }
  }
}

// A report that comes while the reader still holds what was received for it is an edge spent:
// the reader learns that the socket may hold more than it took.
TEST(ReceiveAhead, AReportAfterTheReceiveTellsTheReaderThereMayBeMore) {
  if (!ReceiveAhead::available()) GTEST_SKIP() << "no batched receive on this system";
  Loopback loopback;
  EdgeWaitSet set;
  Keys keys(2);
  auto a = loopback.connect();
  auto b = loopback.connect();
  set.add(a->ours, keys[0]);
  set.add(b->ours, keys[1]);
  set.drain();
  ReceiveAhead ahead_a;
  ReceiveAhead ahead_b;
  ahead_a.expect(keys[0], a->ours);
  ahead_b.expect(keys[1], b->ours);
  ASSERT_EQ(::send(a->peer, "first", 5, 0), 5);
  ASSERT_EQ(::send(b->peer, "first", 5, 0), 5);
  until_readable(a->ours);
  until_readable(b->ours);
  set.drain();
  ASSERT_TRUE(ahead_a.holds());
  ASSERT_TRUE(ahead_b.holds());
  ASSERT_EQ(::send(a->peer, "second", 6, 0), 6);
  until_readable(a->ours);
  set.drain();
  EXPECT_TRUE(ahead_a.more_reported());
  EXPECT_FALSE(ahead_b.more_reported());
  ahead_a.done();
  EXPECT_EQ(take_bytes(ahead_a), "first");
  EXPECT_EQ(rest_of(a->ours), "second");
  // A reader that leaves holding an outcome gives its buffer back when destroyed (the leak check
  // of sanitized builds sees it otherwise).
  ahead_b.done();
}

TEST(ReceiveAhead, SwitchedOffNothingIsReceivedAhead) {
  platform::set_receive_ahead_enabled(false);
  // A thread whose batch is set up after the switch.
  std::thread([] {
    EXPECT_FALSE(ReceiveAhead::available());
    Loopback loopback;
    EdgeWaitSet set;
    Keys keys(2);
    auto a = loopback.connect();
    auto b = loopback.connect();
    set.add(a->ours, keys[0]);
    set.add(b->ours, keys[1]);
    set.drain();
    ReceiveAhead ahead_a;
    ReceiveAhead ahead_b;
    ahead_a.expect(keys[0], a->ours);
    ahead_b.expect(keys[1], b->ours);
    ASSERT_EQ(::send(a->peer, "a", 1, 0), 1);
    ASSERT_EQ(::send(b->peer, "b", 1, 0), 1);
    until_readable(a->ours);
    until_readable(b->ours);
    set.drain();
    EXPECT_FALSE(ahead_a.holds());
    EXPECT_FALSE(ahead_b.holds());
    EXPECT_EQ(rest_of(a->ours), "a");
  }).join();
  platform::set_receive_ahead_enabled(true);
}

}  // namespace
}  // namespace kestro
