/*
 * Wrappers around the kernel calls with which several epoll instances share one listening socket.
 * They keep no state of their own, and on failure errno holds the kernel's reason for the caller
 * to read.
 */
#include "platform/socket_accept.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestro::platform {

int duplicate_socket(int socket_fd) noexcept { return ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0); }

int accept_connection(int listen_fd, void* peer, std::uint32_t* peer_size) noexcept {
  socklen_t size;
  int fd;
  do {
    // Set again on each pass because accept4 takes the room from this variable and writes the
    // address's length to it; `*peer_size` itself changes only on success.
    size = *peer_size;
    fd = ::accept4(listen_fd, static_cast<sockaddr*>(peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) *peer_size = size;
  return fd;
}

bool report_while_waiting(int epoll_fd, int socket_fd, bool one_of_several, std::uint32_t events, void* tag) noexcept {
  // The exclusive flag can only be given when the descriptor is added; a descriptor taken out
  // before (a pause of its accepts) is simply added.
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket_fd, nullptr) != 0 && errno != ENOENT) return false;
  epoll_event level{};
  level.events = EPOLLIN | EPOLLERR | EPOLLHUP | (one_of_several ? EPOLLEXCLUSIVE : 0u);
  level.data.ptr = tag;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket_fd, &level) == 0) return true;
  // Kept aside because the attempt to restore the earlier registration can overwrite errno, and
  // the caller needs the reason the level-triggered add failed.
  const int failure = errno;
  epoll_event before{};
  before.events = events;
  before.data.ptr = tag;
  (void)::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket_fd, &before);
  errno = failure;
  return false;
}

bool stop_reporting(int epoll_fd, int socket_fd) noexcept {
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket_fd, nullptr) == 0;
}

bool disable_nagle_for_accepted(int listen_fd) noexcept {
  const int on = 1;
  return ::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool accept_after_first_bytes(int listen_fd, int seconds) noexcept {
  return ::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

}  // namespace kestro::platform
