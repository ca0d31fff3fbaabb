// Feeds fuzz input to the gateway's real connection readers: the bytes go into one end of a
// socket pair (from a thread, so that any length fits), the reader runs on the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <span>
#include <thread>

#include "php_gateway/php_gateway.hpp"

namespace kestro::fuzzing {

// Runs `read(connection)` to its end over a connection whose peer sends `input` and closes.
template <class Read>
void read_from_peer(std::span<const std::uint8_t> input, Read read) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::send(fds[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
    PhpConnection connection(std::move(socket));
    boost::asio::co_spawn(io, read(connection), boost::asio::detached);
    io.run();
  }
  writer.join();
  ::close(fds[1]);
}

}  // namespace kestro::fuzzing
