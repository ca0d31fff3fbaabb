// Accepting from a listening socket that several event loops share, each through a descriptor of
// its own.
#pragma once

#include <cstdint>

namespace kestro::platform {

// A second descriptor (close-on-exec) for the socket `socket_fd`, so that another event loop can
// register it; -1 with errno set on failure.
int duplicate_socket(int socket_fd) noexcept;

// Takes the next connection waiting on the listening socket `listen_fd` without waiting. Returns
// its descriptor, already non-blocking and close-on-exec, with the peer's address in `peer` (at
// most `*peer_size` bytes; `*peer_size` becomes the address's length); -1 with errno set
// otherwise (EAGAIN when no connection waits).
int accept_connection(int listen_fd, void* peer, std::uint32_t* peer_size) noexcept;

// Registers `socket_fd` with the epoll instance `epoll_fd` again, level-triggered for readability
// with `tag` as its event data: the instance reports the socket at every wait for as long as a
// connection is waiting on it. With `one_of_several` (several instances wait on the socket), a
// connection arriving while they wait wakes one of them rather than all; instances that are not
// waiting still see it when they next look. Returns false with errno set when that fails; the
// socket is then registered as before (with `events`) whenever it can be.
bool report_while_waiting(int epoll_fd, int socket_fd, bool one_of_several, std::uint32_t events, void* tag) noexcept;

// Takes `socket_fd` out of the epoll instance `epoll_fd`, so that its waiting connections are not
// reported while nobody accepts them. Returns false with errno set when that fails (ENOENT when it
// was not registered).
bool stop_reporting(int epoll_fd, int socket_fd) noexcept;

// Switches Nagle's algorithm off on the listening socket `listen_fd`. On Linux every connection
// it accepts from then on starts with Nagle's algorithm off too, so nothing needs setting per
// connection. Returns false with errno set when the option could not be set.
bool disable_nagle_for_accepted(int listen_fd) noexcept;

// Has the listening socket `listen_fd` hand over a connection only once its first bytes have
// arrived, or once about `seconds` have passed without any (the kernel then hands it over when
// the client answers the handshake's repeated last step, which every TCP client does). A client
// that sends at once is accepted as before; one that stays silent is accepted that much later,
// and until then holds no descriptor and no slot of the server. Returns false with errno set when
// the option could not be set: connections are then handed over as soon as they are made.
bool accept_after_first_bytes(int listen_fd, int seconds) noexcept;

}  // namespace kestro::platform
