// Feeds fuzz input to the gateway's real connection readers: the bytes go into one end of a
// socket pair (from a thread, so that any length fits), the reader runs on the other end.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <cstdlib>
#include <span>

#include "fuzz_support.hpp"
#include "php_gateway/php_io.hpp"

namespace kestro::fuzzing {

// Runs `read(connection)` to its end over a connection whose peer sends `input` and closes.
template <class Read>
void read_from_peer(std::span<const std::uint8_t> input, Read read) {
  const fuzz::SocketPeer peer(input);
  {
    boost::asio::io_context io;
    const int fd = peer.server_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto socket = net::AsioSocket::adopt(net::host_for(io), fd);
    if (!socket) std::abort();
    PhpConnection connection(std::move(*socket));
    boost::asio::co_spawn(io, read(connection), boost::asio::detached);
    io.run();
  }
}

// A streaming state over `executor` whose chunks a detached consumer takes and drops as they come,
// so that a streaming reader never waits on a full chunk queue.
inline PhpStream draining_php_stream(boost::asio::any_io_executor executor, std::shared_ptr<PhpPayloadBudget> budget) {
  PhpStream stream;
  stream.head_slot = std::make_shared<PhpHeadSlot>(std::make_shared<PhpHeadChannel>(executor, 1));
  stream.chunks = std::make_shared<PhpChunkChannel>(executor, 2);
  stream.consumer = std::make_shared<PhpConsumerWatch>(executor, 1);
  stream.budget = std::move(budget);
  stream.max_output_bytes = 1 << 19;
  auto consume = [](std::shared_ptr<PhpChunkChannel> chunks) -> boost::asio::awaitable<void> {
    while (true) {
      auto [ec, chunk] = co_await chunks->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || !chunk) co_return;
    }
  };
  boost::asio::co_spawn(executor, consume(stream.chunks), boost::asio::detached);
  return stream;
}

}  // namespace kestro::fuzzing
