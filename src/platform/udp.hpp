// UDP sockets of the QUIC endpoint: several sockets on one address with datagrams steered by
// the first byte of the QUIC connection ID, buffers sized for bursts, and datagrams sent and
// received in batches (Linux: SO_REUSEPORT with a classic BPF program, UDP_SEGMENT, recvmmsg).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kestro::platform {

// Lets further sockets of this process bind the UDP address `fd` is about to bind. Call before
// bind on every socket of the group.
Status share_udp_address(int fd) noexcept;

// Steers each datagram that reaches the group of `fd` (bound, shared with share_udp_address) to
// socket number b % `sockets` of the group, in bind order, where b is the first byte of the
// destination connection ID of the QUIC packet it carries. Sockets that join the group later
// (another process of the same user) never receive anything.
Status steer_by_connection_id(int fd, std::size_t sockets) noexcept;

// Asks for send and receive buffers of `bytes` each; the system may grant less.
void size_socket_buffers(int fd, int bytes) noexcept;

// The most datagrams one send_datagrams call passes to the system at once.
inline constexpr std::size_t kMaxSegments = 64;

// Sends `data` to `to` as datagrams of `segment` bytes each (the last one may be shorter), with
// one system call for up to kMaxSegments of them (and at most 65507 bytes) where the system can
// split them itself, else one call per datagram. Never waits: what the socket's buffer cannot
// take is dropped (QUIC sends it again).
void send_datagrams(int fd, std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to,
                    socklen_t to_length) noexcept;

// Asks the system to report each received datagram's destination address (IP_PKTINFO, and
// IPV6_RECVPKTINFO on an IPv6 socket, whose IPv4 datagrams come IPv4-mapped): on a socket bound
// to a wildcard address it tells which local address the client reached.
Status receive_destination_addresses(int fd, bool ipv6) noexcept;

// One received datagram: where it lies in the receive buffer, who sent it and, when the system
// reported it, the address it was sent to (`to_length` 0 when not; the port is not set).
struct ReceivedDatagram {
  std::size_t offset = 0;
  std::size_t length = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;
  sockaddr_storage to{};
  socklen_t to_length = 0;
};

// Reads the datagrams waiting on the non-blocking `fd`, at most out.size() of them, datagram i
// into buffer[i * slot, (i + 1) * slot); one system call. Returns how many were read: 0 when
// none waits. An error of the socket (an ICMP error reported on it included) is returned.
Result<std::size_t> receive_datagrams(int fd, std::span<std::uint8_t> buffer, std::size_t slot,
                                      std::span<ReceivedDatagram> out) noexcept;

}  // namespace kestro::platform
