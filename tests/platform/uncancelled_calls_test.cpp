// The program's recv, send, sendmsg and epoll_pwait against real sockets and wait sets: what they move, what they return and
// the errno they leave, as the C library's entries do.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kestro {
namespace {

// Both ends are non-blocking, which receive_all relies on to stop. A test that closes an end
// itself must set it to -1, or the destructor would close that number a second time, when it may
// already belong to another descriptor.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    a = ends[0];
    b = ends[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Reads until recv gives 0 or fails, so an empty socket ends the loop with EAGAIN. On a blocking
// socket with a living peer it would wait forever.
std::string receive_all(int fd) {
  std::string out;
  char chunk[64];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(UncancelledCalls, BytesGoThroughSendSendmsgAndRecv) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.a, "head ", 5, MSG_NOSIGNAL), 5);
  char first[] = "GET / ";
  char second[] = "HTTP/1.1";
  iovec parts[2] = {{first, std::strlen(first)}, {second, std::strlen(second)}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // The two parts go out as one run of bytes: 6 + 8 = 14.
  ASSERT_EQ(::sendmsg(pair.a, &message, MSG_NOSIGNAL), 14);

  // A peek leaves the bytes for the next receive; a short buffer takes part of them.
  char peeked[5];
  ASSERT_EQ(::recv(pair.b, peeked, sizeof peeked, MSG_PEEK), 5);
  EXPECT_EQ(std::string_view(peeked, 5), "head ");
  char part[3];
  ASSERT_EQ(::recv(pair.b, part, sizeof part, 0), 3);
  EXPECT_EQ(std::string_view(part, 3), "hea");
  // The peek took nothing and the short receive took "hea", so "d " comes first. A stream socket
  // keeps no boundary between the two sends.
  EXPECT_EQ(receive_all(pair.b), "d GET / HTTP/1.1");
}

TEST(UncancelledCalls, FailuresReturnMinusOneWithTheSystemsErrno) {
  struct Case {
    const char* name;
    // -2: the receiving end of an empty pair; -3: the sending end of a pair whose peer is gone;
    // -4: a pipe
    int fd;
    enum { receive, send_bytes, send_message } call;
    int flags;
    int expected_errno;
  };
  // The cases with a vanished peer pass MSG_NOSIGNAL, because SIGPIPE would otherwise end the test
  // program before EPIPE could be seen. A descriptor of -1 is used as it stands.
  const Case cases[] = {
      {"receive on an empty non-blocking socket", -2, Case::receive, 0, EAGAIN},
      {"receive on a closed descriptor", -1, Case::receive, 0, EBADF},
      {"send on a closed descriptor", -1, Case::send_bytes, 0, EBADF},
      {"sendmsg on a closed descriptor", -1, Case::send_message, 0, EBADF},
      {"send to a peer that has gone", -3, Case::send_bytes, MSG_NOSIGNAL, EPIPE},
      {"sendmsg to a peer that has gone", -3, Case::send_message, MSG_NOSIGNAL, EPIPE},
      {"receive on a descriptor that is no socket", -4, Case::receive, 0, ENOTSOCK},
      {"send on a descriptor that is no socket", -4, Case::send_bytes, 0, ENOTSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    int fd = c.fd;
    if (fd == -2) fd = pair.b;
    int pipe_ends[2] = {-1, -1};
    if (fd == -4) {
      ASSERT_EQ(::pipe(pipe_ends), 0);
      fd = pipe_ends[1];
    }
    if (fd == -3) {
      ::close(pair.b);
      pair.b = -1;
      fd = pair.a;
    }
    char bytes[8] = "x";
    iovec part{bytes, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Cleared so that an errno left by an earlier case cannot pass for this one's.
    errno = 0;
    ssize_t result = 0;
    switch (c.call) {
      case Case::receive: result = ::recv(fd, bytes, sizeof bytes, c.flags); break;
      case Case::send_bytes: result = ::send(fd, bytes, 1, c.flags); break;
      case Case::send_message: result = ::sendmsg(fd, &message, c.flags); break;
    }
    EXPECT_EQ(result, -1);
    // Read before the pipe is closed, since close may change errno.
    EXPECT_EQ(errno, c.expected_errno);
    for (int end : pipe_ends)
      if (end >= 0) ::close(end);
  }
}

TEST(UncancelledCalls, AnEndedPeerReadsAsZeroBytes) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.a, "last", 4, MSG_NOSIGNAL), 4);
  ::close(pair.a);
  pair.a = -1;
  char bytes[16];
  // Bytes sent before the close are still delivered. Only then does the end show, as 0 and not as
  // the EAGAIN of an empty socket with a living peer.
  ASSERT_EQ(::recv(pair.b, bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(::recv(pair.b, bytes, sizeof bytes, 0), 0);
}

TEST(UncancelledCalls, AWaitSetReportsThroughEpollPwait) {
  SocketPair pair;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(set, 0);
  epoll_event event{};
  event.events = EPOLLIN;
  // The kernel hands this value back untouched, which ties the event reported below to this
  // registration.
  event.data.u64 = 42;
  ASSERT_EQ(::epoll_ctl(set, EPOLL_CTL_ADD, pair.b, &event), 0);
  epoll_event reported[4]{};
  // Nothing has been sent yet, so a timeout of 0 returns at once with no events.
  EXPECT_EQ(::epoll_pwait(set, reported, 4, 0, nullptr), 0);
  ASSERT_EQ(::send(pair.a, "x", 1, MSG_NOSIGNAL), 1);
  // A signal mask is passed through too (an empty one changes nothing here).
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(::epoll_pwait(set, reported, 4, 1000, &none), 1);
  EXPECT_EQ(reported[0].data.u64, 42u);
  EXPECT_TRUE(reported[0].events & EPOLLIN);
  ::close(set);
  errno = 0;
  EXPECT_EQ(::epoll_pwait(set, reported, 4, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  // The two failures differ: the closed set is no descriptor at all and gives EBADF, while a
  // socket is an open descriptor but no wait set and gives EINVAL.
  EXPECT_EQ(::epoll_pwait(pair.a, reported, 4, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace kestro
