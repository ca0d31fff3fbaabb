#include "platform/socket_accept.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestro::platform {

int duplicate_socket(int socket_fd) noexcept { return ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0); }

int accept_connection(int listen_fd, void* peer, std::uint32_t* peer_size) noexcept {
  socklen_t size;
  int fd;
  do {
    size = *peer_size;
    fd = ::accept4(listen_fd, static_cast<sockaddr*>(peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) *peer_size = size;
  return fd;
}

bool disable_nagle_for_accepted(int listen_fd) noexcept {
  const int on = 1;
  return ::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

}  // namespace kestro::platform
