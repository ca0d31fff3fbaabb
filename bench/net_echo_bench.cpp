// A keep-alive HTTP/1.1 answerer on 127.0.0.1, one thread per CPU, each with its own listening
// socket on one shared port: every request head (up to its blank line) gets one small fixed
// answer. It runs on the server's own event loop (src/net) or on Boost.Asio with C++20
// coroutines, so that bench/net_echo.sh can put the two side by side under one load generator.
//
//   net_echo_bench (loop|loop-direct|asio) THREADS
//
// Prints "port N" once every thread listens, then serves until killed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "net/net.hpp"

namespace {

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
constexpr std::size_t kBuffer = 4096;

// How many complete request heads `data` holds past `*carry` bytes already scanned for their
// blank line; keeps in `*carry` the bytes of a head not yet complete.
std::size_t count_heads(const char* data, std::size_t size, std::size_t* tail) {
  std::size_t heads = 0;
  std::size_t run = *tail;  // how much of "\r\n\r\n" the previous bytes ended with
  static constexpr char kEnd[] = "\r\n\r\n";
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kEnd[run]) {
      if (++run == 4) {
        ++heads;
        run = 0;
      }
    } else {
      run = data[i] == '\r' ? 1 : 0;
    }
  }
  *tail = run;
  return heads;
}

// The server's own loop.

kestro::net::Task<void> serve_connection(kestro::net::Loop& loop, int fd) {
  auto socket = kestro::net::Socket::adopt(loop, fd);
  if (!socket) co_return;
  char buffer[kBuffer];
  std::string answers;
  std::size_t tail = 0;
  for (;;) {
    const kestro::net::IoResult got = co_await socket->receive(buffer, sizeof buffer);
    if (got.count() == 0) co_return;
    const std::size_t heads = count_heads(buffer, got.count(), &tail);
    if (heads == 0) continue;
    answers.clear();
    for (std::size_t i = 0; i < heads; ++i) answers.append(kAnswer);
    if (!(co_await socket->send(answers.data(), answers.size())).ok()) co_return;
  }
}

kestro::net::Task<void> accept_loop(kestro::net::Loop& loop, kestro::net::Listener& listener) {
  for (;;) {
    const kestro::net::Accepted accepted = co_await listener.accept();
    if (accepted.fd >= 0) loop.spawn(serve_connection(loop, accepted.fd));
  }
}

// Boost.Asio.

namespace asio = boost::asio;

asio::awaitable<void> asio_connection(asio::ip::tcp::socket socket) {
  char buffer[kBuffer];
  std::string answers;
  std::size_t tail = 0;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || got == 0) co_return;
    const std::size_t heads = count_heads(buffer, got, &tail);
    if (heads == 0) continue;
    answers.clear();
    for (std::size_t i = 0; i < heads; ++i) answers.append(kAnswer);
    co_await asio::async_write(socket, asio::buffer(answers), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> asio_accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), asio_connection(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s loop|loop-direct|asio THREADS\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  std::uint16_t port = 0;
  std::vector<std::thread> running;

  if (mode == "asio") {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    for (int i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*contexts.back());
      acceptor->open(asio::ip::tcp::v4());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      const int on = 1;
      ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      acceptor->bind({asio::ip::make_address_v4("127.0.0.1"), port});
      acceptor->listen(128);
      port = acceptor->local_endpoint().port();
      asio::co_spawn(*contexts.back(), asio_accept(*acceptor), asio::detached);
      acceptors.push_back(std::move(acceptor));
    }
    std::printf("port %u\n", port);
    std::fflush(stdout);
    for (auto& context : contexts) running.emplace_back([&context] { context->run(); });
    for (auto& thread : running) thread.join();
    return 0;
  }

  const kestro::net::Batching batching =
      mode == "loop-direct" ? kestro::net::Batching::direct : kestro::net::Batching::io_uring;
  std::vector<std::unique_ptr<kestro::net::Loop>> loops;
  std::vector<std::unique_ptr<kestro::net::Listener>> listeners;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<kestro::net::Loop>(kestro::net::LoopOptions{batching}));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto listener = kestro::net::Listener::open(*loops.back(), reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address, {.reuse_port = true});
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().message().c_str());
      return 1;
    }
    sockaddr_storage bound = *listener->local_address();
    port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    listeners.push_back(std::make_unique<kestro::net::Listener>(std::move(*listener)));
    loops.back()->spawn(accept_loop(*loops.back(), *listeners.back()));
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  for (auto& loop : loops) running.emplace_back([&loop] { loop->run(); });
  for (auto& thread : running) thread.join();
  return 0;
}
