// The batched send against real loopback TCP connections: every connection's bytes arrive whole
// and in order, bytes a full socket cannot take stay with their connection (whose owner is told,
// without the batch ever waiting), a failed send is kept as the error, and a connection that
// leaves the batch is not sent for.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/deferred_send.hpp"

namespace kestro {
namespace {

using platform::DeferredSend;
using platform::send_deferred_before_wait;

// A connected pair on loopback: `ours` is non-blocking, as the server's sockets are.
struct TcpPair {
  int ours = -1;
  int peer = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(ours, 0);
    ::close(listener);
  }
  ~TcpPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // Everything the peer can read until `limit` bytes came or nothing more arrives for a while.
  std::string read_peer(std::size_t limit) const {
    std::string got;
    char bytes[65536];
    while (got.size() < limit) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(peer, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      got.append(bytes, static_cast<std::size_t>(n));
    }
    return got;
  }
};

struct Owner {
  int told = 0;
  static void stuck(void* self) noexcept { ++static_cast<Owner*>(self)->told; }
};

// Appends as a connection does: the pieces, then who is told when they cannot all go out.
bool append(DeferredSend& deferred, Owner& owner, int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> vectors;
  for (const std::string& piece : pieces) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  if (!deferred.append(fd, vectors.data(), vectors.size())) return false;
  deferred.tell(&owner, &Owner::stuck);
  return true;
}

// Every plain connection holds one, idle or not: it must cost no more than a pointer.
static_assert(sizeof(DeferredSend) == sizeof(void*));

TEST(DeferredSend, EveryConnectionsBytesArriveWholeAndInOrder) {
  if (!DeferredSend::available()) GTEST_SKIP() << "no batched send on this system";
  constexpr int kConnections = 300;  // more than one submission round
  std::vector<std::unique_ptr<TcpPair>> pairs;
  std::vector<std::unique_ptr<Owner>> owners;
  std::vector<std::unique_ptr<DeferredSend>> sends;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<TcpPair>());
    owners.push_back(std::make_unique<Owner>());
    sends.push_back(std::make_unique<DeferredSend>());
  }
  // Two answers per connection, the second in three pieces (one empty), of growing sizes so that
  // the second append outgrows the first buffer on some connections.
  std::vector<std::string> expected(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const std::string first = "first " + std::to_string(i) + "\n";
    const std::string big(static_cast<std::size_t>(i * 40), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(append(*sends[i], *owners[i], pairs[i]->ours, {first}));
    ASSERT_TRUE(sends[i]->fits(big.size() + 6));
    ASSERT_TRUE(append(*sends[i], *owners[i], pairs[i]->ours, {"head:", "", big + "\n"}));
    expected[i] = first + "head:" + big + "\n";
    EXPECT_EQ(sends[i]->waiting(), expected[i].size());
  }
  EXPECT_FALSE(send_deferred_before_wait());
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(sends[i]->empty()) << i;
    EXPECT_EQ(owners[i]->told, 0) << i;
    ASSERT_EQ(pairs[i]->read_peer(expected[i].size()), expected[i]) << i;
  }
  // Nothing was left in the batch: a second call sends nothing and tells no one.
  EXPECT_FALSE(send_deferred_before_wait());
  // The same connections join the next batch again.
  ASSERT_TRUE(append(*sends[7], *owners[7], pairs[7]->ours, {"again"}));
  EXPECT_FALSE(send_deferred_before_wait());
  EXPECT_EQ(pairs[7]->read_peer(5), "again");
}

TEST(DeferredSend, BytesAFullSocketCannotTakeStayAndTheOwnerIsTold) {
  if (!DeferredSend::available()) GTEST_SKIP() << "no batched send on this system";
  TcpPair pair;
  const int small = 4096;
  ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Owner owner;
  DeferredSend deferred;
  // Numbered lines until the socket is full: the peer reads nothing meanwhile, and the batch must
  // come back each time (a batch that waited for room would hang here).
  std::string expected;
  int line = 0;
  for (int round = 0; round < 1000 && owner.told == 0; ++round) {
    std::string chunk;
    while (chunk.size() < 8000) chunk += "line " + std::to_string(line++) + "\n";
    ASSERT_TRUE(deferred.fits(chunk.size()));
    ASSERT_TRUE(append(deferred, owner, pair.ours, {chunk}));
    expected += chunk;
    send_deferred_before_wait();
  }
  ASSERT_EQ(owner.told, 1);
  EXPECT_FALSE(deferred.empty());
  EXPECT_EQ(deferred.error(), 0);
  EXPECT_EQ(deferred.send_now(), EAGAIN);
  // Out of the batch now: the owner writes the rest itself as the peer reads.
  std::string got;
  char bytes[65536];
  while (got.size() < expected.size()) {
    const ssize_t n = ::recv(pair.peer, bytes, sizeof bytes, 0);
    ASSERT_GT(n, 0);
    got.append(bytes, static_cast<std::size_t>(n));
    const int sent = deferred.send_now();
    ASSERT_TRUE(sent == 0 || sent == EAGAIN) << sent;
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(deferred.empty());
  EXPECT_FALSE(send_deferred_before_wait());
  EXPECT_EQ(owner.told, 1);
}

TEST(DeferredSend, AFailedSendIsKeptAsTheError) {
  if (!DeferredSend::available()) GTEST_SKIP() << "no batched send on this system";
  TcpPair pair;
  // The peer goes away with a reset: our side's sends then fail.
  const linger abort{1, 0};
  ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(pair.peer);
  pair.peer = -1;
  pollfd p{pair.ours, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Owner owner;
  DeferredSend deferred;
  ASSERT_TRUE(append(deferred, owner, pair.ours, {"answer"}));
  EXPECT_TRUE(send_deferred_before_wait());
  EXPECT_EQ(owner.told, 1);
  EXPECT_TRUE(deferred.error() == ECONNRESET || deferred.error() == EPIPE) << deferred.error();
  EXPECT_EQ(deferred.waiting(), 6u);
  const int again = deferred.send_now();
  EXPECT_TRUE(again == ECONNRESET || again == EPIPE) << again;
}

TEST(DeferredSend, AConnectionThatLeavesIsNotSentFor) {
  if (!DeferredSend::available()) GTEST_SKIP() << "no batched send on this system";
  TcpPair kept;
  TcpPair dropped;
  TcpPair gone;
  Owner owner;
  DeferredSend keep;
  DeferredSend drop;
  auto destroyed = std::make_unique<DeferredSend>();
  ASSERT_TRUE(append(drop, owner, dropped.ours, {"dropped"}));
  ASSERT_TRUE(append(*destroyed, owner, gone.ours, {"destroyed"}));
  ASSERT_TRUE(append(keep, owner, kept.ours, {"kept"}));
  drop.clear();
  destroyed.reset();
  EXPECT_FALSE(send_deferred_before_wait());
  EXPECT_EQ(kept.read_peer(4), "kept");
  ::shutdown(dropped.ours, SHUT_WR);
  ::shutdown(gone.ours, SHUT_WR);
  EXPECT_EQ(dropped.read_peer(100), "");
  EXPECT_EQ(gone.read_peer(100), "");
  EXPECT_EQ(owner.told, 0);
}

TEST(DeferredSend, SwitchedOffTheThreadSendsDirectly) {
  platform::set_deferred_sends_enabled(false);
  bool available = true;
  bool appended = true;
  std::thread([&] {
    TcpPair pair;
    Owner owner;
    DeferredSend deferred;
    available = DeferredSend::available();
    appended = append(deferred, owner, pair.ours, {"x"});
  }).join();
  platform::set_deferred_sends_enabled(true);
  EXPECT_FALSE(available);
  EXPECT_FALSE(appended);
}

}  // namespace
}  // namespace kestro
