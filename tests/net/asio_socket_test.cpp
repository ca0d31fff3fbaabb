// The loop's stream socket driven by Asio code: real socket pairs (Unix and TCP loopback), Asio
// coroutines and plain handlers, Beast and asio::async_write composed over it, and OpenSSL's
// stream over it, in both batching modes.
#include "net/asio_socket.hpp"
#include "net/socket_pair.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cstdio>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestro::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A connected TCP pair on loopback: `ours` non-blocking, `theirs` blocking.
struct TcpPair {
  int ours = -1;
  int theirs = -1;
  TcpPair() {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening, 1), 0);
    EXPECT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(theirs, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ours = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(ours, 0);
    ::close(listening);
  }
  ~TcpPair() {
    if (theirs >= 0) ::close(theirs);
  }
  // Closes the peer with a reset (unread bytes or not).
  void reset_theirs() {
    const linger abort{1, 0};
    ::setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(theirs, -1));
  }
};

// Two AsioSockets of one loop joined by a Unix stream pair.
struct LoopPair {
  AsioSocket a;
  AsioSocket b;
  static LoopPair make(AsioHost& host) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return LoopPair{*AsioSocket::adopt(host, fds[0]), *AsioSocket::adopt(host, fds[1])};
  }
};

// Fills the socket's send direction until the system takes no more (the peer reads nothing).
std::size_t fill(int fd) {
  std::vector<char> chunk(64 * 1024, 'f');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

class AsioSocketModes : public ::testing::TestWithParam<Batching> {
 protected:
  asio::io_context context;
  Loop loop{LoopOptions{GetParam()}};
  AsioHost host{context, loop};

  // Runs `body` as an Asio coroutine until it ends (at most 20 s), then stops the host.
  template <class Body>
  void run(Body body) {
    bool ended = false;
    std::exception_ptr failure;
    asio::co_spawn(context, body(), [&](std::exception_ptr e) {
      failure = e;
      ended = true;
      host.stop();
    });
    context.run_for(20s);
    ASSERT_TRUE(ended) << "the coroutine did not end";
    if (failure) std::rethrow_exception(failure);
  }
};

std::string mode_name(const ::testing::TestParamInfo<Batching>& info) {
  return info.param == Batching::io_uring ? "IoUring" : "Direct";
}

TEST_P(AsioSocketModes, ReadsWritesAndWaitsCompleteFromTheLoopsTurn) {
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  ASSERT_EQ(::write(pair.theirs, "ping", 4), 4);
  // A plain handler: called from a turn of the loop, never from within the call that starts it.
  bool started = false;
  bool called_early = false;
  char first[16];
  std::optional<std::pair<error_code, std::size_t>> got;
  socket.async_read_some(asio::buffer(first), [&](error_code ec, std::size_t n) {
    called_early = !started;
    got.emplace(ec, n);
  });
  started = true;
  run([&]() -> asio::awaitable<void> {
    // (the read above completes in the loop's first turn, before this coroutine looks)
    while (!got) co_await asio::post(context, asio::use_awaitable);
    EXPECT_FALSE(called_early);
    EXPECT_EQ(got->first, error_code());
    EXPECT_EQ(std::string(first, got->second), "ping");

    // A read waits for bytes; a level wait sees bytes already there and the end of the stream.
    std::thread writer([&] {
      std::this_thread::sleep_for(20ms);
      (void)!::write(pair.theirs, "later", 5);
    });
    char buffer[16];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    writer.join();
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buffer, n), "later");
    (void)!::write(pair.theirs, "x", 1);
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, nothrow);
    EXPECT_FALSE(waited);
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    EXPECT_EQ(n, 1u);
    // The last read was short: a wait for the next report sees bytes that come later only.
    std::thread late([&] {
      std::this_thread::sleep_for(20ms);
      (void)!::write(pair.theirs, "yz", 2);
    });
    std::tie(waited) = co_await socket.async_wait_reported(asio::socket_base::wait_read, nothrow);
    late.join();
    EXPECT_FALSE(waited);
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    EXPECT_EQ(std::string(buffer, n), "yz");

    // Writes: several buffers in one, and nothing to write (completes at once, no error).
    const std::string one = "he", two = "llo";
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(one), asio::const_buffer(), asio::buffer(two)};
    std::tie(ec, n) = co_await socket.async_write_some(pieces, nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(net_read_exactly(pair.theirs, 5), "hello");
    std::tie(ec, n) = co_await socket.async_write_some(asio::const_buffer(), nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    std::tie(ec, n) = co_await socket.async_read_some(asio::mutable_buffer(), nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);

    // A second read while one is pending is refused; the first goes on.
    std::optional<error_code> pending;
    socket.async_read_some(asio::buffer(first), [&](error_code e, std::size_t) { pending = e; });
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    EXPECT_EQ(ec, boost::system::errc::device_or_resource_busy);
    EXPECT_FALSE(pending);

    // The peer's end of the stream: eof, and a level wait reports it.
    ::shutdown(pair.theirs, SHUT_WR);
    while (!pending) co_await asio::post(context, asio::use_awaitable);
    EXPECT_EQ(*pending, asio::error::eof);
    std::tie(waited) = co_await socket.async_wait(asio::socket_base::wait_read, nothrow);
    EXPECT_FALSE(waited);
  });
}

TEST_P(AsioSocketModes, AFullSocketHoldsTheWriteAndItsWritableWaitUntilThePeerReads) {
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  const std::size_t filled = fill(pair.ours);
  ASSERT_GT(filled, 0u);
  run([&]() -> asio::awaitable<void> {
    const std::string more(300 * 1024, 'm');
    std::thread reader([&] {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(net_read_exactly(pair.theirs, filled), std::string(filled, 'f'));
      EXPECT_EQ(net_read_exactly(pair.theirs, more.size()), more);
    });
    // The level wait looks, finds the socket full, and waits for the report of room.
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_write, nothrow);
    EXPECT_FALSE(waited);
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(more), nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, more.size());
    reader.join();
  });
}

// Cancellation of a pending read, a write on a full socket and a read wait: through the handler's
// slot, through cancel() and through close(). Each ends with operation_aborted from a turn of
// the loop; after a cancellation the socket serves the next operation.
TEST_P(AsioSocketModes, PendingOperationsEndWithOperationAbortedHoweverCancelled) {
  enum class Operation { read, write, wait_read };
  enum class How { slot_terminal, slot_partial, cancel, close };
  struct Case {
    Operation operation;
    How how;
  };
  const Case cases[] = {
      {Operation::read, How::slot_terminal},      {Operation::read, How::slot_partial},
      {Operation::read, How::cancel},             {Operation::read, How::close},
      {Operation::write, How::slot_terminal},     {Operation::write, How::cancel},
      {Operation::write, How::close},             {Operation::wait_read, How::slot_terminal},
      {Operation::wait_read, How::cancel},        {Operation::wait_read, How::close},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "operation " << int(c.operation) << ", how " << int(c.how));
      auto sockets = std::make_unique<NetPair>();
      AsioSocket socket = *AsioSocket::adopt(host, sockets->ours);
      if (c.operation == Operation::write) fill(sockets->ours);
      asio::cancellation_signal signal;
      std::optional<error_code> ended;
      std::size_t moved = 99;
      bool started = false;
      bool early = false;
      auto handler = asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t n) {
        early = !started;
        ended = ec;
        moved = n;
      });
      char buffer[8];
      const std::string payload(64 * 1024, 'p');
      if (c.operation == Operation::read) {
        socket.async_read_some(asio::buffer(buffer), std::move(handler));
      } else if (c.operation == Operation::write) {
        socket.async_write_some(asio::buffer(payload), std::move(handler));
      } else {
        socket.async_wait(asio::socket_base::wait_read,
                          asio::bind_cancellation_slot(signal.slot(), [&](error_code ec) {
                            early = !started;
                            ended = ec;
                            moved = 0;
                          }));
      }
      // Let the operation reach its wait in a turn or two.
      co_await asio::post(context, asio::use_awaitable);
      co_await asio::post(context, asio::use_awaitable);
      EXPECT_FALSE(ended);
      switch (c.how) {
        case How::slot_terminal:
          signal.emit(asio::cancellation_type::terminal);
          break;
        case How::slot_partial:
          signal.emit(asio::cancellation_type::partial);
          break;
        case How::cancel:
          socket.cancel();
          break;
        case How::close:
          socket.close();
          break;
      }
      started = true;
      EXPECT_FALSE(ended) << "completed within the cancelling call";
      while (!ended) co_await asio::post(context, asio::use_awaitable);
      EXPECT_FALSE(early);
      EXPECT_EQ(*ended, asio::error::operation_aborted);
      if (c.operation != Operation::write) {
        EXPECT_EQ(moved, 0u);
      }
      // A signal after the end reaches nothing (the slot was let go of).
      signal.emit(asio::cancellation_type::terminal);
      if (c.how == How::close) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
        EXPECT_EQ(ec, asio::error::bad_descriptor);
        continue;
      }
      if (c.operation == Operation::write) {
        // What the socket took before the cut is the peer's; the rest of the stream stays usable.
        ::close(std::exchange(sockets->theirs, -1));
        continue;
      }
      (void)!::write(sockets->theirs, "ok", 2);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(buffer, n), "ok");
    }
  });
}

TEST_P(AsioSocketModes, DestroyingTheSocketWithOperationsPendingAbortsThemAndLeaksNothing) {
  auto pair = std::make_unique<NetPair>();
  fill(pair->ours);
  std::optional<error_code> read_ended, write_ended;
  const std::string payload(32 * 1024, 'w');
  {
    AsioSocket socket = *AsioSocket::adopt(host, pair->ours);
    char buffer[8];
    socket.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t) { read_ended = ec; });
    socket.async_write_some(asio::buffer(payload), [&](error_code ec, std::size_t) { write_ended = ec; });
    loop.poll();
  }
  run([&]() -> asio::awaitable<void> {
    while (!read_ended || !write_ended) co_await asio::post(context, asio::use_awaitable);
  });
  EXPECT_EQ(*read_ended, asio::error::operation_aborted);
  EXPECT_EQ(*write_ended, asio::error::operation_aborted);
}

TEST_P(AsioSocketModes, APeerThatResetsFailsTheReadAndTheNextWrites) {
  TcpPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  run([&]() -> asio::awaitable<void> {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    EXPECT_FALSE(ec);
    const auto remote = socket.remote_endpoint(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(local.address().is_loopback());
    EXPECT_TRUE(remote.address().is_loopback());
    EXPECT_NE(local.port(), remote.port());

    std::thread resetter([&] {
      std::this_thread::sleep_for(20ms);
      pair.reset_theirs();
    });
    char buffer[8];
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    resetter.join();
    EXPECT_EQ(read_error, asio::error::connection_reset);
    // Writing to the dead connection fails (reset or broken pipe), with no signal.
    const std::string bytes(1024, 'b');
    error_code write_error;
    for (int i = 0; i < 3 && !write_error; ++i) {
      std::tie(write_error, n) = co_await socket.async_write_some(asio::buffer(bytes), nothrow);
    }
    EXPECT_TRUE(write_error == asio::error::connection_reset || write_error == asio::error::broken_pipe)
        << write_error.message();
    socket.shutdown(asio::socket_base::shutdown_both, ec);
  });
}

// A receive into a buffer the loop lends: what arrived (at once, or after the report it waits
// for), the end of the stream, a reset and a cancellation; the socket holds the buffer only while
// bytes wait in it.
TEST_P(AsioSocketModes, ALentReceiveTakesWhatArrivedTheEndOrTheFailure) {
  TcpPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  TcpPair reset_pair;
  AsioSocket reset_socket = *AsioSocket::adopt(host, reset_pair.ours);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(::write(pair.theirs, "hello", 5), 5);
    std::this_thread::sleep_for(10ms);
    auto [ec, n] = co_await socket.async_receive_lent(false, nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(socket.lent().data()), socket.lent().size()), "hello");
    EXPECT_EQ(loop.counters().lent_out, 1u);
    socket.give_back_lent();
    EXPECT_EQ(loop.counters().lent_out, 0u);
    EXPECT_TRUE(socket.lent().empty());

    // Drained: the receive waits for the loop's report of bytes written later.
    std::thread writer([&] {
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::write(pair.theirs, "later", 5), 5);
    });
    std::tie(ec, n) = co_await socket.async_receive_lent(true, nothrow);
    writer.join();
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(socket.lent().data()), n), "later");

    // Cancelled while it waits: no buffer is held (the last one came back with the new receive).
    asio::cancellation_signal cancel;
    asio::steady_timer soon(context, 10ms);
    soon.async_wait([&](error_code) { cancel.emit(asio::cancellation_type::terminal); });
    std::tie(ec, n) = co_await socket.async_receive_lent(true, asio::bind_cancellation_slot(cancel.slot(), nothrow));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(loop.counters().lent_out, 0u);

    // The end of the stream, reported or found behind the last bytes, even when asked to wait.
    ::shutdown(pair.theirs, SHUT_WR);
    std::this_thread::sleep_for(10ms);
    std::tie(ec, n) = co_await socket.async_receive_lent(true, nothrow);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(loop.counters().lent_out, 0u);

    // A reset.
    std::thread resetter([&] {
      std::this_thread::sleep_for(20ms);
      reset_pair.reset_theirs();
    });
    std::tie(ec, n) = co_await reset_socket.async_receive_lent(true, nothrow);
    resetter.join();
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_EQ(loop.counters().lent_out, 0u);
  });
}

// The calls made now, beside the loop's operations (a turn that serves what has arrived): their
// outcomes, and what they tell the loop about the socket.
TEST_P(AsioSocketModes, NonBlockingCallsMoveBytesNowAndTellTheLoopWhenTheSocketDrainsOrFills) {
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  detail::Registration& reg = *socket.socket().registration();
  error_code ec;
  char head[3], rest[16];
  // Nothing there yet.
  EXPECT_EQ(socket.read_some(asio::buffer(rest), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(reg.readable);
  // Two buffers filled in one call; a read that fills them leaves the socket maybe not drained.
  ASSERT_EQ(::write(pair.theirs, "abcdefg", 7), 7);
  const std::array<asio::mutable_buffer, 2> two{asio::buffer(head), asio::buffer(rest, 4)};
  reg.readable = true;  // as a report would set it
  EXPECT_EQ(socket.read_some(two, ec), 7u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(head, 3) + std::string(rest, 4), "abcdefg");
  EXPECT_TRUE(reg.readable);
  // A short read drained it.
  ASSERT_EQ(::write(pair.theirs, "hi", 2), 2);
  EXPECT_EQ(socket.read_some(asio::buffer(rest), ec), 2u);
  EXPECT_FALSE(reg.readable);

  // Writes until the socket is full: the last one is short or refused, and says so.
  const std::string chunk(64 * 1024, 'c');
  std::size_t sent = 0;
  for (;;) {
    const std::size_t n = socket.write_some(asio::buffer(chunk), ec);
    sent += n;
    if (ec || n < chunk.size()) break;
  }
  EXPECT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
  EXPECT_FALSE(reg.writable);
  EXPECT_TRUE(socket.non_blocking());

  run([&]() -> asio::awaitable<void> {
    // The drained socket's read wait takes the next report: bytes written later.
    std::thread peer([&] {
      std::this_thread::sleep_for(20ms);
      (void)!::write(pair.theirs, "z", 1);
      EXPECT_EQ(net_read_exactly(pair.theirs, sent), std::string(sent, 'c'));
    });
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, nothrow);
    EXPECT_FALSE(waited);
    error_code e;
    EXPECT_EQ(socket.read_some(asio::buffer(rest), e), 1u);
    // The full socket's write wait takes the report of room the peer's reads make.
    std::tie(waited) = co_await socket.async_wait(asio::socket_base::wait_write, nothrow);
    EXPECT_FALSE(waited);
    peer.join();
    ::shutdown(pair.theirs, SHUT_WR);
    std::tie(waited) = co_await socket.async_wait(asio::socket_base::wait_read, nothrow);
    EXPECT_EQ(socket.read_some(asio::buffer(rest), e), 0u);
    EXPECT_EQ(e, asio::error::eof);
    socket.close();
    EXPECT_EQ(socket.write_some(asio::buffer(chunk), e), 0u);
    EXPECT_EQ(e, asio::error::bad_descriptor);
  });
}

// Bytes and the peer's end of the stream that arrive together make one report: a read that takes
// the bytes (less than it asked for) leaves the end behind it, which must still be found without
// another report, by the loop's own receive and by a read made now followed by a wait.
TEST_P(AsioSocketModes, TheEndOfTheStreamBehindTheLastBytesIsFoundWithoutAnotherReport) {
  NetPair now_pair, loop_pair;
  for (NetPair* pair : {&now_pair, &loop_pair}) {
    ASSERT_EQ(::write(pair->theirs, "abc", 3), 3);
    ::shutdown(pair->theirs, SHUT_WR);
  }
  AsioSocket now_socket = *AsioSocket::adopt(host, now_pair.ours);
  AsioSocket loop_socket = *AsioSocket::adopt(host, loop_pair.ours);
  loop.poll();  // the one report of each socket is taken before anything reads
  run([&]() -> asio::awaitable<void> {
    char buffer[16];
    error_code ec;
    EXPECT_EQ(now_socket.read_some(asio::buffer(buffer), ec), 3u);
    auto [waited] = co_await now_socket.async_wait_reported(asio::socket_base::wait_read, nothrow);
    EXPECT_FALSE(waited);
    EXPECT_EQ(now_socket.read_some(asio::buffer(buffer), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);

    auto [first, n] = co_await loop_socket.async_read_some(asio::buffer(buffer), nothrow);
    EXPECT_EQ(n, 3u);
    auto [second, m] = co_await loop_socket.async_read_some(asio::buffer(buffer), nothrow);
    EXPECT_EQ(second, asio::error::eof);
  });
}

// A host that goes while operations wait (its io_context stopped, say) lets go of their handlers
// without calling them, as an io_context destroys the handlers it holds; an operation that ended
// before (closed) is still told, through the io_context.
TEST(AsioSocketHost, HandlersOfOperationsLeftWhenTheHostGoesAreDestroyedUncalled) {
  asio::io_context context;
  Loop loop;
  NetPair waiting_pair, done_pair;
  auto held = std::make_shared<int>(0);
  bool waiting_called = false;
  std::optional<error_code> done_ended;
  std::optional<AsioSocket> waiting, done;
  {
    AsioHost host(context, loop);
    waiting.emplace(*AsioSocket::adopt(host, waiting_pair.ours));
    done.emplace(*AsioSocket::adopt(host, done_pair.ours));
    char buffer[4];
    waiting->async_read_some(asio::buffer(buffer),
                             [held, &waiting_called](error_code, std::size_t) { waiting_called = true; });
    done->async_read_some(asio::buffer(buffer), [held, &done_ended](error_code ec, std::size_t) { done_ended = ec; });
    loop.poll();
    done->close();  // completed, not told yet
    EXPECT_EQ(held.use_count(), 3);
  }
  EXPECT_EQ(held.use_count(), 2);  // the closed one's handler waits in the io_context
  context.run();
  EXPECT_FALSE(waiting_called);
  ASSERT_TRUE(done_ended.has_value());
  EXPECT_EQ(*done_ended, asio::error::operation_aborted);
  EXPECT_EQ(held.use_count(), 1);
  // The sockets stay usable to close while the loop lives.
  waiting.reset();
  done.reset();
}

// A cancellation that reaches the loop just before its host stops (an abort posted ahead of the
// stop) still completes its handler: the coroutine waiting on it can end, and the io_context run
// out of work.
TEST(AsioSocketHost, AnOperationCancelledJustBeforeTheHostStopsIsStillTold) {
  asio::io_context context;
  Loop loop;
  AsioHost host(context, loop);
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  asio::cancellation_signal signal;
  std::optional<error_code> ended;
  char buffer[4];
  socket.async_read_some(asio::buffer(buffer), asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
                           ended = ec;
                         }));
  loop.poll();
  asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
  asio::post(context, [&] { host.stop(); });
  context.run_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

// A counting allocator: where the operations' state comes from.
struct Allocations {
  int made = 0;
  int live = 0;
};
template <class T>
struct CountingAllocator {
  using value_type = T;
  Allocations* counts;
  explicit CountingAllocator(Allocations* c) noexcept : counts(c) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) noexcept : counts(other.counts) {}
  T* allocate(std::size_t n) {
    ++counts->made;
    ++counts->live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    --counts->live;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const noexcept {
    return counts == other.counts;
  }
};

TEST_P(AsioSocketModes, AnOperationTakesOneBlockFromTheHandlersAllocatorAndGivesItBackBeforeTheHandler) {
  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(host, pair.ours);
  Allocations counts;
  std::vector<int> live_in_handler;
  char buffer[8];
  const auto note = [&](error_code, std::size_t) { live_in_handler.push_back(counts.live); };
  ASSERT_EQ(::write(pair.theirs, "abc", 3), 3);
  socket.async_read_some(asio::buffer(buffer), asio::bind_allocator(CountingAllocator<void>(&counts), note));
  EXPECT_EQ(counts.made, 1);
  socket.async_write_some(asio::buffer("xyz", 3), asio::bind_allocator(CountingAllocator<void>(&counts), note));
  EXPECT_EQ(counts.made, 2);
  run([&]() -> asio::awaitable<void> {
    while (live_in_handler.size() < 2) co_await asio::post(context, asio::use_awaitable);
  });
  EXPECT_EQ(live_in_handler, (std::vector<int>{1, 0}));
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(net_read_exactly(pair.theirs, 3), "xyz");
}

// Beast writes a response with a large body through the socket to Beast reading on another
// socket of the same loop (the socket fills and empties over and over), and asio::async_write
// sends more buffers than one write takes.
TEST_P(AsioSocketModes, BeastAndComposedWritesCarryLargeMessagesIntact) {
  LoopPair pair = LoopPair::make(host);
  run([&]() -> asio::awaitable<void> {
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::server, "test");
    response.body() = body;
    response.prepare_payload();
    http::response<http::string_body> received;
    bool read_done = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(pair.b, buffer, parser, nothrow);
      EXPECT_FALSE(ec) << ec.message();
      received = parser.release();
      read_done = true;
    }, asio::detached);
    auto [ec, n] = co_await http::async_write(pair.a, response, nothrow);
    EXPECT_FALSE(ec) << ec.message();
    while (!read_done) co_await asio::post(context, asio::use_awaitable);
    EXPECT_EQ(received.result(), http::status::ok);
    EXPECT_TRUE(received.body() == body);

    // 20 buffers (more than one write takes) in order.
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> buffers;
    for (int i = 0; i < 20; ++i) parts.push_back(std::string(1000 + i, static_cast<char>('A' + i)));
    for (const std::string& part : parts) buffers.push_back(asio::buffer(part));
    std::string expected;
    for (const std::string& part : parts) expected += part;
    std::string got(expected.size(), '\0');
    bool got_all = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      auto [e, m] = co_await asio::async_read(pair.b, asio::buffer(got), nothrow);
      EXPECT_FALSE(e);
      got_all = m == got.size();
    }, asio::detached);
    std::tie(ec, n) = co_await asio::async_write(pair.a, buffers, nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, expected.size());
    while (!got_all) co_await asio::post(context, asio::use_awaitable);
    EXPECT_TRUE(got == expected);
  });
  // Both sockets' operations went through the loop: in one submission where it batches.
  if (GetParam() == Batching::io_uring && loop.batched()) {
    EXPECT_GT(loop.counters().batched_operations, 0u);
  } else {
    EXPECT_EQ(loop.counters().batched_operations, 0u);
    EXPECT_GT(loop.counters().direct_operations, 0u);
  }
}

// A self-signed certificate and its key for the TLS test.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST_P(AsioSocketModes, AnSslStreamHandshakesExchangesAndShutsDownOverTheSocket) {
  Certificate certificate;
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_certificate(server_context.native_handle(), certificate.cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(server_context.native_handle(), certificate.key), 1);
  asio::ssl::context client_context(asio::ssl::context::tls_client);
  client_context.set_verify_mode(asio::ssl::verify_none);
  LoopPair pair = LoopPair::make(host);
  asio::ssl::stream<AsioSocket> server(std::move(pair.a), server_context);
  asio::ssl::stream<AsioSocket> client(std::move(pair.b), client_context);
  run([&]() -> asio::awaitable<void> {
    const std::string request(200 * 1024, 'q');
    bool server_done = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, nothrow);
      EXPECT_FALSE(ec) << ec.message();
      std::string got(request.size(), '\0');
      auto [e, n] = co_await asio::async_read(server, asio::buffer(got), nothrow);
      EXPECT_FALSE(e);
      EXPECT_TRUE(got == request);
      std::tie(e, n) = co_await asio::async_write(server, asio::buffer("reply", 5), nothrow);
      EXPECT_FALSE(e);
      auto [shut] = co_await server.async_shutdown(nothrow);
      EXPECT_FALSE(shut) << shut.message();
      server_done = true;
    }, asio::detached);
    auto [ec] = co_await client.async_handshake(asio::ssl::stream_base::client, nothrow);
    EXPECT_FALSE(ec) << ec.message();
    auto [e, n] = co_await asio::async_write(client, asio::buffer(request), nothrow);
    EXPECT_FALSE(e);
    char reply[5];
    std::tie(e, n) = co_await asio::async_read(client, asio::buffer(reply), nothrow);
    EXPECT_EQ(std::string(reply, n), "reply");
    // The server's close_notify: the client's next read ends the stream; the client answers it.
    char more[1];
    std::tie(e, n) = co_await client.async_read_some(asio::buffer(more), nothrow);
    EXPECT_EQ(e, asio::error::eof);
    auto [shut] = co_await client.async_shutdown(nothrow);
    EXPECT_FALSE(shut) << shut.message();
    while (!server_done) co_await asio::post(context, asio::use_awaitable);
  });
}

// A listening socket of `family` on a free loopback port or a fresh Unix path, for connects.
struct Listening {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string path;
  explicit Listening(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_UNIX) {
      auto& un = reinterpret_cast<sockaddr_un&>(address);
      un.sun_family = AF_UNIX;
      path = "/tmp/kestro-net-connect-" + std::to_string(::getpid()) + "-" + std::to_string(fd);
      ::unlink(path.c_str());
      std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
      length = sizeof un;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  }
  ~Listening() {
    close();
    if (!path.empty()) ::unlink(path.c_str());
  }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  const sockaddr* at() const { return reinterpret_cast<const sockaddr*>(&address); }
};

TEST_P(AsioSocketModes, ConnectsOverTcpAndUnixThroughTheLoopAndReportsWhatFails) {
  // (one run: the fixture's host stops when its coroutine ends)
  run([&]() -> asio::awaitable<void> {
    for (const int family : {AF_INET, AF_UNIX}) {
      SCOPED_TRACE(family == AF_UNIX ? "unix" : "tcp");
      Listening listening(family);
      // A connect that works: bytes go both ways on the connected socket.
      AsioSocket socket = *AsioSocket::open(host, family);
      auto [ec] = co_await socket.async_connect(listening.at(), listening.length, nothrow);
      EXPECT_FALSE(ec) << ec.message();
      const int accepted = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(accepted, 0);
      std::size_t n = 0;
      std::tie(ec, n) = co_await socket.async_write_some(asio::buffer(std::string_view("ping")), nothrow);
      EXPECT_EQ(net_read_exactly(accepted, 4), "ping");
      (void)!::write(accepted, "pong", 4);
      char buffer[8];
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
      EXPECT_EQ(std::string(buffer, n), "pong");
      ::close(accepted);

      // A TCP connect closed before the loop reports it ends with operation_aborted; a Unix one
      // has connected at once (its handler still runs from the loop's turn).
      AsioSocket closing = *AsioSocket::open(host, family);
      std::optional<error_code> outcome;
      closing.async_connect(listening.at(), listening.length, [&](error_code e) { outcome = e; });
      EXPECT_FALSE(outcome);
      if (family == AF_INET) closing.close();
      while (!outcome) co_await asio::post(context, asio::use_awaitable);
      EXPECT_EQ(*outcome, family == AF_INET ? error_code(asio::error::operation_aborted) : error_code());

      // Nobody listens any more: refused (TCP) or no such socket (Unix), from the loop's turn.
      listening.close();
      if (family == AF_UNIX) ::unlink(listening.path.c_str());
      AsioSocket refused = *AsioSocket::open(host, family);
      std::tie(ec) = co_await refused.async_connect(listening.at(), listening.length, nothrow);
      if (family == AF_UNIX) {
        EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory) << ec.message();
      } else {
        EXPECT_EQ(ec, boost::system::errc::connection_refused) << ec.message();
      }
      // A closed socket connects to nothing.
      refused.close();
      std::tie(ec) = co_await refused.async_connect(listening.at(), listening.length, nothrow);
      EXPECT_EQ(ec, asio::error::bad_descriptor);
    }
  });
}

TEST(AsioSocketHost, ASocketReleasedFromOneLoopIsAdoptedByAnotherWithItsBytes) {
  asio::io_context first_context;
  asio::io_context second_context;
  Loop first_loop;
  Loop second_loop;
  std::optional<AsioHost> first(std::in_place, first_context, first_loop);
  std::optional<AsioHost> second(std::in_place, second_context, second_loop);
  EXPECT_EQ(AsioHost::of(first_context), &*first);
  EXPECT_EQ(AsioHost::of(second_context), &*second);

  NetPair pair;
  AsioSocket socket = *AsioSocket::adopt(*first, pair.ours);
  // A wait pending on the first loop ends with the release; the descriptor stays open.
  std::optional<error_code> waited;
  socket.async_wait(asio::socket_base::wait_read, [&](error_code e) { waited = e; });
  first_context.run_for(20ms);
  EXPECT_FALSE(waited);
  const int fd = socket.release();
  EXPECT_EQ(fd, pair.ours);
  EXPECT_FALSE(socket.is_open());
  EXPECT_EQ(socket.release(), -1);
  first_context.run_for(20ms);
  EXPECT_EQ(waited, asio::error::operation_aborted);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);

  // Bytes that come now wake the second loop only.
  ASSERT_EQ(::write(pair.theirs, "moved", 5), 5);
  AsioSocket moved = *AsioSocket::adopt(*second, fd);
  std::optional<std::string> got;
  char buffer[16];
  moved.async_read_some(asio::buffer(buffer), [&](error_code e, std::size_t n) {
    EXPECT_FALSE(e);
    got.emplace(buffer, n);
  });
  const auto turns = first_loop.counters().turns;
  second_context.run_for(50ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "moved");
  first_context.run_for(20ms);
  EXPECT_EQ(first_loop.counters().turns, turns) << "the released socket still woke its first loop";

  moved.close();
  first.reset();
  EXPECT_EQ(AsioHost::of(first_context), nullptr);
  second.reset();
}

INSTANTIATE_TEST_SUITE_P(Batching, AsioSocketModes, ::testing::Values(Batching::io_uring, Batching::direct),
                         mode_name);

}  // namespace
}  // namespace kestro::net
