// The idle deadline of a served stream as its loop's sweep enforces it, over a real TCP pair on one
// io_context: an operation pending when the deadline passes ends with the timed-out error, one
// started after it fails at once without touching the socket, progress moves the deadline, and a
// stream with nothing pending is left alone by the sweep.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "server/deadline_sweep.hpp"
#include "server/idle_stream.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Far below the sweep's tick, so that every deadline in a test passes by the first sweep after it.
constexpr auto kIdle = 30ms;

struct TcpPair {
  asio::io_context io{1};
  tcp::socket server{io};
  tcp::socket client{io};
  TcpPair() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Runs the loop until `done`, or until the loop has nothing left to do, or (a fault: something
  // never completed) a minute has passed.
  template <class Done>
  void run_until(Done done) {
    io.restart();
    asio::steady_timer guard(io, std::chrono::minutes(1));
    bool gave_up = false;
    guard.async_wait([&](error_code ec) { gave_up = !ec; });
    while (!done() && !gave_up && io.run_one() > 0) {
    }
    EXPECT_FALSE(gave_up) << "the awaited completion never came";
    guard.cancel();
    io.poll();
  }
};

struct Outcome {
  std::optional<error_code> ec;
  std::size_t n = 0;
  auto handler() {
    return [this](error_code e, std::size_t bytes) {
      ec = e;
      n = bytes;
    };
  }
};

TEST(IdleTimeoutStream, APendingReadEndsTimedOutAndALaterOneFailsWithoutReading) {
  TcpPair pair;
  DeadlineSweep& sweep = DeadlineSweep::of(pair.io.get_executor());
  IdleTimeoutStream<tcp::socket> stream(std::move(pair.server), kIdle, sweep);
  char bytes[16];

  Outcome first;
  stream.async_read_some(asio::buffer(bytes), first.handler());
  pair.run_until([&] { return first.ec.has_value(); });
  ASSERT_TRUE(first.ec);
  EXPECT_EQ(*first.ec, asio::error::timed_out);
  EXPECT_TRUE(stream.deadline_passed());

  // Bytes that arrive now stay in the socket: the next read fails before it reads.
  asio::write(pair.client, asio::buffer(std::string("late")));
  Outcome second;
  stream.async_read_some(asio::buffer(bytes), second.handler());
  pair.run_until([&] { return second.ec.has_value(); });
  ASSERT_TRUE(second.ec);
  EXPECT_EQ(*second.ec, asio::error::timed_out);
  EXPECT_EQ(second.n, 0u);
  error_code ec;
  EXPECT_EQ(stream.next_layer().available(ec), 4u);
}

TEST(IdleTimeoutStream, AStreamWithNothingPendingIsLeftAlonePastItsDeadline) {
  TcpPair pair;
  DeadlineSweep& sweep = DeadlineSweep::of(pair.io.get_executor());
  IdleTimeoutStream<tcp::socket> stream(std::move(pair.server), kIdle, sweep);

  // A wait on the socket made beside the stream is none of the stream's: the sweeps that pass
  // after the deadline cancel nothing, and the wait ends with the bytes.
  Outcome beside;
  stream.next_layer().async_wait(tcp::socket::wait_read, [&](error_code e) { beside.ec = e; });
  asio::steady_timer pause(pair.io, 3 * DeadlineSweep::kTick);
  bool paused = false;
  pause.async_wait([&](error_code) { paused = true; });
  pair.run_until([&] { return paused; });
  EXPECT_TRUE(stream.deadline_passed());
  EXPECT_FALSE(beside.ec);
  asio::write(pair.client, asio::buffer(std::string("ping")));
  pair.run_until([&] { return beside.ec.has_value(); });
  ASSERT_TRUE(beside.ec);
  EXPECT_FALSE(*beside.ec);
}

TEST(IdleTimeoutStream, AReadThatTakesBytesMovesTheDeadlineAheadOfItsEnd) {
  TcpPair pair;
  DeadlineSweep& sweep = DeadlineSweep::of(pair.io.get_executor());
  constexpr auto idle = 10s;
  IdleTimeoutStream<tcp::socket> stream(std::move(pair.server), idle, sweep);
  // Later than the stream's start: its first deadline lies before `later + idle`.
  const auto later = std::chrono::steady_clock::now();
  EXPECT_TRUE(stream.deadline_passed(later + idle));

  char bytes[16];
  asio::write(pair.client, asio::buffer(std::string("ping")));
  Outcome read;
  stream.async_read_some(asio::buffer(bytes), read.handler());
  pair.run_until([&] { return read.ec.has_value(); });
  ASSERT_TRUE(read.ec);
  EXPECT_FALSE(*read.ec);
  EXPECT_EQ(read.n, 4u);
  EXPECT_FALSE(stream.deadline_passed(later + idle));

  // A read that ends the stream (0 bytes) leaves the deadline where it was.
  const auto after_read = std::chrono::steady_clock::now();
  pair.client.shutdown(tcp::socket::shutdown_send);
  Outcome end;
  stream.async_read_some(asio::buffer(bytes), end.handler());
  pair.run_until([&] { return end.ec.has_value(); });
  ASSERT_TRUE(end.ec);
  EXPECT_EQ(*end.ec, asio::error::eof);
  EXPECT_TRUE(stream.deadline_passed(after_read + idle));
}

TEST(IdleTimeoutStream, AReadinessWaitBesideTheStreamIsHeldToItsDeadline) {
  TcpPair pair;
  DeadlineSweep& sweep = DeadlineSweep::of(pair.io.get_executor());
  IdleTimeoutStream<tcp::socket> stream(std::move(pair.server), kIdle, sweep);

  // Counted as pending from begin_wait() to end_wait(): the sweep cancels it once the deadline
  // has passed, and end_wait() turns the abort into the timed-out error.
  ASSERT_TRUE(stream.begin_wait());
  std::optional<error_code> waited;
  stream.next_layer().async_wait(tcp::socket::wait_read, [&](error_code e) { waited = stream.end_wait(e); });
  pair.run_until([&] { return waited.has_value(); });
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, asio::error::timed_out);
  // Past the deadline no wait begins.
  EXPECT_FALSE(stream.begin_wait());
}

}  // namespace
}  // namespace kestro
