// Sends and receives on connected sockets that never wait, for layers (TLS) that drive a socket
// themselves and wait for readiness through the event loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro::platform {

// Sends up to `size` bytes on the connected socket `socket_fd` without waiting and without
// SIGPIPE for a peer that is gone. Returns the count sent, or -1 with errno set (EAGAIN when the
// send buffer is full).
std::ptrdiff_t socket_send_nowait(int socket_fd, const void* data, std::size_t size) noexcept;
// Receives up to `size` bytes without waiting: the count, 0 at the peer's end of the stream, or
// -1 with errno set (EAGAIN when nothing has arrived).
std::ptrdiff_t socket_receive_nowait(int socket_fd, void* data, std::size_t size) noexcept;

// Whether the connected socket `socket_fd` holds received bytes (or its peer's end of the stream)
// that a read would return now; false when nothing has arrived or on an error.
bool socket_has_input(int socket_fd) noexcept;

// Makes the TCP socket `socket_fd` acknowledge what it has received now (TCP_QUICKACK), instead
// of holding the acknowledgement back for data of its own to carry it: a peer whose next segment
// waits for that acknowledgement (Nagle) sends it at once. Errors are ignored.
void socket_acknowledge_now(int socket_fd) noexcept;

// Makes the TCP socket `socket_fd` take new bytes only while fewer than `bytes` of what it holds
// are still unsent, and report itself writable only then (TCP_NOTSENT_LOWAT). Errors are ignored.
void socket_limit_unsent(int socket_fd, std::size_t bytes) noexcept;

}  // namespace kestro::platform
