/*
 * Sets up UDP sockets that share one address and moves datagrams through them in batches. The
 * order of set-up matters: the address is shared before bind, and the steering program is attached
 * afterwards. Sending hands the kernel a large buffer to cut up, and falls back to one call per
 * datagram once the kernel refuses; a process-wide flag remembers that for every socket. Receiving
 * fills the caller's buffer and descriptors, then takes each destination address from the control
 * data. The file descriptors stay the caller's: nothing here closes them.
 */
#include "platform/udp.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Linux's option number, for system headers that do not define it; whether the running kernel
// accepts it only shows when a send is tried.
#define UDP_SEGMENT 103
#endif

namespace kestro::platform {

namespace {

// Callers pass errno as an argument so that it is read before building the Error can change it.
Error os_error(const char* what, int code) {
  return Error(what).caused_by(Error(std::strerror(code)));
}

// Cleared once the kernel refuses UDP_SEGMENT; every later send goes one datagram at a time.
std::atomic<bool> segmentation_works{true};

// `segment` must not be zero, or the offset would never advance. With 2500 bytes and a segment of
// 1200 the datagrams are 1200, 1200 and 100 bytes.
void send_one_by_one(int fd, std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to,
                     socklen_t to_length) noexcept {
  for (std::size_t offset = 0; offset < data.size(); offset += segment) {
    const std::size_t length = std::min(segment, data.size() - offset);
    // A full socket buffer ends the loop and drops the rest; after another error only this
    // datagram is lost and the next is still tried.
    if (::sendto(fd, data.data() + offset, length, MSG_DONTWAIT, to, to_length) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
  }
}

}  // namespace

Status share_udp_address(int fd) noexcept {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return os_error("cannot share the UDP address", errno);
  return ok();
}

Status steer_by_connection_id(int fd, std::size_t sockets) noexcept {
  // Zero would make the program divide by zero. The steering value is a single byte, so a group
  // much larger than this would have sockets that no value reaches.
  if (sockets == 0 || sockets > 255) return Error("cannot steer UDP datagrams").caused_by(Error("bad socket count"));
  // The program sees the UDP payload. A long header (first bit set) has its destination
  // connection ID at byte 6, a short header at byte 1; a datagram too short for the load ends the
  // program with 0, the first socket.
  std::array<sock_filter, 7> program{{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(sockets)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  // The kernel copies the program during setsockopt, so the local array need not outlive the call.
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0)
    return os_error("cannot steer UDP datagrams", errno);
  return ok();
}

void size_socket_buffers(int fd, int bytes) noexcept {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void send_datagrams(int fd, std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to,
                    socklen_t to_length) noexcept {
  if (data.empty()) return;
  if (data.size() <= segment || !segmentation_works.load(std::memory_order_relaxed)) {
    send_one_by_one(fd, data, segment, to, to_length);
    return;
  }
  // One call sends at most one IPv4 datagram's worth of payload (65535 bytes less the IP and UDP
  // headers); the kernel refuses a larger one whole (EMSGSIZE).
  constexpr std::size_t kMaxSendBytes = 65535 - 20 - 8;
  // A segment of 1200 gives 65507 / 1200 = 54 datagrams a call, one of 1000 gives 65, cut to 64.
  // The lower bound of 1 keeps the loop advancing when a segment exceeds the limit.
  const std::size_t per_call = std::clamp<std::size_t>(kMaxSendBytes / segment, 1, kMaxSegments);
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t length = std::min(data.size() - offset, segment * per_call);
    iovec iov{const_cast<std::uint8_t*>(data.data() + offset), length};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = to_length;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // A final piece of one segment or less is a plain datagram and needs no split size. When there
    // is one, at least two segments fit in a call, so `segment` also fits the 16-bit field.
    if (length > segment) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(header), &size, sizeof size);
    }
    if (::sendmsg(fd, &message, MSG_DONTWAIT) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (length > segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // No segmentation offload here (or not for this device): datagram by datagram from now on.
        segmentation_works.store(false, std::memory_order_relaxed);
        // The refused call sent nothing, so resending starts at its own offset; earlier pieces are
        // not repeated.
        send_one_by_one(fd, data.subspan(offset), segment, to, to_length);
        return;
      }
    }
    // Also reached after other errors: that piece is dropped and the next one tried.
    offset += length;
  }
}

Status receive_destination_addresses(int fd, bool ipv6) noexcept {
  const int on = 1;
  // On an IPv6 socket this option is only an extra, so its refusal is ignored there; on an IPv4
  // socket it is the sole source of the address.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 && !ipv6)
    return os_error("cannot receive UDP destination addresses", errno);
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
    return os_error("cannot receive UDP destination addresses", errno);
  return ok();
}

namespace {

// The destination address of a received message from its control data, if it carries one.
void read_destination(msghdr& message, ReceivedDatagram& datagram) noexcept {
  datagram.to_length = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      // Copied out because control data is raw bytes, not an object of this type.
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = info.ipi6_addr;
      std::memcpy(&datagram.to, &to, sizeof to);
      datagram.to_length = sizeof to;
      // An IPv6 entry is final, while the IPv4 branch keeps looping, so a later IPv6 entry
      // replaces its result.
      return;
    }
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = info.ipi_addr;
      std::memcpy(&datagram.to, &to, sizeof to);
      datagram.to_length = sizeof to;
    }
  }
}

}  // namespace

Result<std::size_t> receive_datagrams(int fd, std::span<std::uint8_t> buffer, std::size_t slot,
                                      std::span<ReceivedDatagram> out) noexcept {
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
  // `slot` must not be zero. A 65536-byte buffer with slots of 2048 holds 32 datagrams, even if
  // `out` has room for more.
  const std::size_t count = std::min({out.size(), buffer.size() / slot, kBatch});
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> iovs{};
  // Left uninitialised to spare clearing it on each call; the kernel writes the entries and sets
  // msg_controllen to the part that is valid.
  alignas(cmsghdr) std::array<std::array<char, kControl>, kBatch> controls;
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{buffer.data() + i * slot, slot};
    out[i].from_length = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_name = &out[i].from;
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_iov = &iovs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].data();
    messages[i].msg_hdr.msg_controllen = kControl;
  }
  const int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t(0);
    return os_error("cannot receive UDP datagrams", errno);
  }
  for (int i = 0; i < n; ++i) {
    out[i].offset = static_cast<std::size_t>(i) * slot;
    // Counts the bytes stored, so it never exceeds `slot`.
    out[i].length = messages[i].msg_len;
    out[i].from_length = messages[i].msg_hdr.msg_namelen;
    read_destination(messages[i].msg_hdr, out[i]);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace kestro::platform
