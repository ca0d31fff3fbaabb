/*
 * Single non-waiting calls on a connected socket, repeated only when a signal interrupts them, so
 * that EINTR never reaches a caller, plus two TCP settings whose failure is ignored.
 */
#include "platform/socket_io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace kestro::platform {

std::ptrdiff_t socket_send_nowait(int socket_fd, const void* data, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::send(socket_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t socket_receive_nowait(int socket_fd, void* data, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::recv(socket_fd, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool socket_has_input(int socket_fd) noexcept {
  char byte;
  ssize_t n;
  do {
    n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Zero counts as input too: it is the end of the stream, which a read would return at once.
  return n >= 0;
}

void socket_acknowledge_now(int socket_fd) noexcept {
  const int on = 1;
  (void)::setsockopt(socket_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void socket_limit_unsent(int socket_fd, std::size_t bytes) noexcept {
  // The option takes an int, so a larger limit is cut to INT_MAX rather than wrapping to a
  // negative number.
  const int limit = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
  (void)::setsockopt(socket_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

}  // namespace kestro::platform
