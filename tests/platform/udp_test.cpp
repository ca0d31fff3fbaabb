// Batched UDP sends: every datagram of a batch reaches the peer whole and in order, whatever the
// batch's total size (the system refuses one send call of more than 65507 bytes).
#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::platform {
namespace {

// A UDP socket bound to 127.0.0.1 on a port of its own.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  LoopbackSocket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a loopback UDP socket");
    size_socket_buffers(fd, 4 << 20);
  }
  ~LoopbackSocket() { ::close(fd); }
};

TEST(UdpBatches, EveryDatagramOfABatchArrivesWholeAndInOrder) {
  struct Case {
    std::size_t segment;
    std::size_t total;
  };
  // Batches under and over 65507 bytes (the QUIC endpoint's 64 packets of 1200, 1452 or 4096
  // bytes), and one whose last datagram is shorter.
  const std::vector<Case> cases{{1452, 1452 * 64}, {1200, 1200 * 64}, {4096, 4096 * 20}, {1000, 2500}, {1452, 1452 * 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.segment) + " x " + std::to_string(c.total));
    LoopbackSocket sender, receiver;
    std::vector<std::uint8_t> data(c.total);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / c.segment);
    send_datagrams(sender.fd, data, c.segment, reinterpret_cast<const sockaddr*>(&receiver.address),
                   sizeof receiver.address);
    std::vector<std::uint8_t> received;
    std::size_t datagrams = 0;
    std::vector<std::uint8_t> buffer(65536);
    pollfd p{receiver.fd, POLLIN, 0};
    while (received.size() < data.size() && ::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::recv(receiver.fd, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0);
      const std::size_t expected = std::min(c.segment, data.size() - received.size());
      EXPECT_EQ(static_cast<std::size_t>(n), expected);
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
      ++datagrams;
    }
    EXPECT_EQ(datagrams, (c.total + c.segment - 1) / c.segment);
    EXPECT_TRUE(received == data);
  }
}

}  // namespace
}  // namespace kestro::platform
