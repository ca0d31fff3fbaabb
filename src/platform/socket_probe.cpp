/*
 * Peeks at one byte to tell whether a receive would wait; end of stream and other errors answer
 * false.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace kestro::platform {

bool socket_receive_would_block(int fd) noexcept {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace kestro::platform
