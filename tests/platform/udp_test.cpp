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

// A socket bound to the wildcard address learns the address each datagram was sent to: for IPv4
// that address itself, for an IPv6 socket that also takes IPv4 its IPv4-mapped form; a socket that
// did not ask learns nothing.
TEST(UdpBatches, DatagramsToAWildcardBindReportTheAddressTheyReached) {
  struct Case {
    const char* name;
    int family;
    bool ask;
    std::string expected;  // the destination as text, empty: none reported
  };
  const std::vector<Case> cases{{"IPv4 wildcard", AF_INET, true, "127.0.0.1"},
                                {"IPv6 wildcard, an IPv4 sender", AF_INET6, true, "::ffff:127.0.0.1"},
                                {"not asked", AF_INET, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage bound{};
    socklen_t length = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bound.ss_family = static_cast<sa_family_t>(c.family);
    if (c.family == AF_INET6) {
      const int both = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    if (c.ask) {
      ASSERT_TRUE(receive_destination_addresses(fd, c.family == AF_INET6));
    }
    const std::uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                   : reinterpret_cast<sockaddr_in6&>(bound).sin6_port;
    LoopbackSocket sender;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(sender.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::vector<std::uint8_t> buffer(2048);
    std::vector<ReceivedDatagram> received(1);
    Result<std::size_t> got = receive_datagrams(fd, buffer, 2048, received);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, 1u);
    char text[INET6_ADDRSTRLEN] = {};
    if (received[0].to_length == sizeof(sockaddr_in)) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(received[0].to).sin_addr, text, sizeof text);
    } else if (received[0].to_length == sizeof(sockaddr_in6)) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(received[0].to).sin6_addr, text, sizeof text);
    }
    EXPECT_EQ(std::string(text), c.expected);
    ::close(fd);
  }
}

}  // namespace
}  // namespace kestro::platform
