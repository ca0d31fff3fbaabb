// async_wait_drained on a real loopback TCP connection: a wait begun after a receive that found
// the socket empty completes for bytes that arrive after that receive (even before the wait
// began) and for the peer's close, stays pending while nothing arrives, ends with
// operation_aborted when cancelled, and gives its handler back when the loop goes away with it
// queued.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/drained_wait.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A loopback connection: `socket` on the test's loop, `peer` a plain blocking descriptor.
struct LoopbackConnection {
  explicit LoopbackConnection(asio::io_context& io) : socket(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    acceptor.accept(socket);
    socket.non_blocking(true);
  }
  ~LoopbackConnection() {
    if (peer >= 0) ::close(peer);
  }

  void send(const std::string& text) const { ASSERT_EQ(::send(peer, text.data(), text.size(), 0), ssize_t(text.size())); }
  // A receive that finds the socket empty (the reader's state before every drained wait).
  void expect_empty() {
    char byte;
    error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    ASSERT_EQ(ec, asio::error::would_block);
  }

  tcp::socket socket;
  int peer = -1;
};

// Runs the loop until `done` holds or a limit that only a lost wake-up reaches.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(100ms);
  }
  io.restart();
}

TEST(DrainedWait, CompletesForBytesAndCloseThatFollowTheEmptyReceive) {
  struct Case {
    const char* name;
    // What the peer does, and whether it happens before the wait begins (right after the empty
    // receive, with no look for edges by the loop in between) or while it is queued.
    bool close;
    bool before_wait;
  };
  const Case cases[] = {
      {"bytes between the empty receive and the wait", false, true},
      {"bytes while the wait is queued", false, false},
      {"close between the empty receive and the wait", true, true},
      {"close while the wait is queued", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    LoopbackConnection connection(io);
    connection.expect_empty();
    auto act = [&] {
      if (c.close) {
        ::close(std::exchange(connection.peer, -1));
      } else {
        connection.send("ping");
      }
    };
    if (c.before_wait) act();
    std::optional<error_code> result;
    async_wait_drained(connection.socket, [&](error_code ec) { result = ec; });
    if (!c.before_wait) {
      // Nothing has arrived: the wait stays queued however often the loop looks.
      io.poll();
      io.restart();
      EXPECT_FALSE(result) << "the wait completed with nothing to read";
      act();
    }
    run_until(io, [&] { return result.has_value(); });
    ASSERT_TRUE(result) << "the wait was not woken";
    EXPECT_FALSE(*result) << result->message();
    char buffer[8];
    error_code ec;
    const std::size_t n = connection.socket.read_some(asio::buffer(buffer), ec);
    if (c.close) {
      EXPECT_EQ(ec, asio::error::eof);
    } else {
      EXPECT_EQ(std::string(buffer, n), "ping");
    }
  }
}

TEST(DrainedWait, CancellationEndsTheWaitAndLeavesTheSocketUsable) {
  struct Case {
    const char* name;
    bool by_slot;  // the handler's cancellation slot, else socket::cancel()
  };
  for (const Case& c : {Case{"cancellation slot", true}, Case{"socket cancel", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    LoopbackConnection connection(io);
    connection.expect_empty();
    asio::cancellation_signal signal;
    std::optional<error_code> result;
    async_wait_drained(connection.socket,
                       asio::bind_cancellation_slot(signal.slot(), [&](error_code ec) { result = ec; }));
    io.poll();
    io.restart();
    ASSERT_FALSE(result);
    if (c.by_slot) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      connection.socket.cancel();
    }
    run_until(io, [&] { return result.has_value(); });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);

    // A later wait on the same socket still wakes for bytes.
    result.reset();
    connection.expect_empty();
    async_wait_drained(connection.socket, [&](error_code ec) { result = ec; });
    connection.send("x");
    run_until(io, [&] { return result.has_value(); });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
}

TEST(DrainedWait, ALoopThatEndsWithTheWaitQueuedDestroysItsHandler) {
  auto owned = std::make_shared<int>(0);
  bool called = false;
  {
    asio::io_context io(1);
    LoopbackConnection connection(io);
    connection.expect_empty();
    async_wait_drained(connection.socket, [&called, owned](error_code) { called = true; });
    io.poll();
    EXPECT_EQ(owned.use_count(), 2);
    // The socket closes first (its queued wait becomes a completion the loop never runs), then
    // the loop ends.
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace kestro
