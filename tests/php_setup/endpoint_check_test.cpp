// The endpoint check against loopback listeners: reachable, refused, unanswered, and the endpoint
// texts it refuses before connecting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "php_setup/php_setup.hpp"

namespace kestro::php_setup {
namespace {

// Runs one check to its end.
Result<EndpointReport> check_endpoint_now(const std::string& endpoint, const std::string& backend) {
  // A context of its own for each call keeps checks apart; run() returns once the coroutine has
  // ended and no work is left.
  boost::asio::io_context context;
  // Stays empty until the coroutine has finished the check, and is read after run() has returned.
  std::optional<Result<EndpointReport>> out;
  // The lambda outlives the run of the context, so its captures do too.
  auto check = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await check_php_endpoint(endpoint, backend)); };
  // An exception inside the coroutine arrives here as a pointer. Rethrowing it sends it out
  // through context.run(), so the empty result below is not dereferenced.
  boost::asio::co_spawn(context, check(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
  return std::move(*out);
}

// A listening socket on a loopback address with a kernel-chosen port.
struct LoopbackListener {
  int fd = -1;
  // Stays 0 when any step of the setup fails, which is how the tests recognize a listener that
  // could not be made.
  int port = 0;
  LoopbackListener(int family, int backlog) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed so that the port in it is 0, which asks the kernel to choose a free one. The storage
    // type has room for either address family.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    // A failed socket() leaves fd at -1, so bind fails on it and the same return covers that case.
    // After success getsockname overwrites the address with the port that was chosen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order, at a place that depends on the family.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) ::close(fd);
  }
};

// What the listener's next accepted connection delivers before its end: -1 when none arrives.
long bytes_until_end(const LoopbackListener& listener) {
  // This call blocks while nothing is pending, so it belongs after a check that has connected.
  const int connection = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return -1;
  char buffer[64];
  long total = 0;
  // A read of 0 is the peer's orderly close. An error ends the loop as well, and the bytes counted
  // so far are returned.
  for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) total += n;
  ::close(connection);
  return total;
}

TEST(PhpEndpointCheck, ReachableOverIpv4AndIpv6) {
  struct Case {
    int family;
    std::string prefix;
  };
  for (const Case& c : {Case{AF_INET, "tcp:127.0.0.1:"}, Case{AF_INET6, "tcp:[::1]:"}}) {
    // Nobody accepts while the check runs. The kernel completes the handshake into the backlog,
    // which lets one thread play both sides.
    LoopbackListener listener(c.family, 8);
    // Skipping leaves the whole test, so IPv4 stands first in the list and has been checked by
    // then. For IPv4 a port of 0 is a failure, not a skip.
    if (c.family == AF_INET6 && listener.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_NE(listener.port, 0);
    const std::string endpoint = c.prefix + std::to_string(listener.port);
    SCOPED_TRACE(endpoint);
    auto report = check_endpoint_now(endpoint, "lsapi");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(*report, (EndpointReport{endpoint, "lsapi", true, std::string(kEndpointVerification), std::nullopt}));
    // Connected and closed without a byte.
    EXPECT_EQ(bytes_until_end(listener), 0);
  }
}

// A worker that cannot be reached is still a successful check: the result holds a report with
// reachable false and a diagnostic, not an error.
TEST(PhpEndpointCheck, RefusedAndUnanswered) {
  int closed_port = 0;
  {
    // Leaving the block closes the socket, so its port was free a moment ago and has no listener
    // now. The kernel then refuses the connection at once.
    LoopbackListener gone(AF_INET, 1);
    closed_port = gone.port;
  }
  auto refused = check_endpoint_now("tcp:127.0.0.1:" + std::to_string(closed_port), "fpm");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->reachable);
  EXPECT_EQ(refused->diagnostic,
            "cannot connect: Connection refused (os error 111); start the worker and check socket permissions");
  EXPECT_EQ(refused->verification, kEndpointVerification);

  // Backlog 0 holds one connection that nobody accepts; the next SYN goes unanswered.
  LoopbackListener full(AF_INET, 0);
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(full.port));
  // Succeeds without an accept, because the handshake ends in the backlog. The socket must stay
  // open until the check is over, or the place it holds could become free.
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto started = std::chrono::steady_clock::now();
  auto unanswered = check_endpoint_now("tcp:127.0.0.1:" + std::to_string(full.port), "fpm");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ::close(waiting);
  ASSERT_TRUE(unanswered) << unanswered.error().message();
  EXPECT_FALSE(unanswered->reachable);
  EXPECT_EQ(unanswered->diagnostic, "connection timed out; check the worker's listen setting");
  // Just a lower bound: a busy machine may take longer than the limit, but an earlier end would
  // mean that something other than the timeout ended the check.
  EXPECT_GE(elapsed, kEndpointTimeLimit);
}

TEST(PhpEndpointCheck, RefusedTexts) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tcp:localhost:9000", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"tcp:127.0.0.1", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"tcp:", "PHP-FPM tcp: endpoint must be a literal IP:port"},
      {"tcp:192.168.1.5:9000", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"tcp:127.0.0.1:0", "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"unix:/run/php/fpm.sock", "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"TCP:127.0.0.1:9000", "php_fpm_socket must begin unix:/ or tcp:"},
      {"tc", "php_fpm_socket must begin unix:/ or tcp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto report = check_endpoint_now(c.endpoint, "fpm");
    // Unlike a refused connection, a refused text is an error and gives no report.
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestro::php_setup
