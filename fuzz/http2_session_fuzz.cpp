// One HTTP/2 connection as the server serves it: the input is what a client sends after the
// preface, over a socket whose client end closes once it has sent everything. Whatever the frames
// say, the session ends (with success or a connection error), every stream task finishes, and no
// byte is read or written out of bounds. The handler reads each request body and answers it.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "server/http2.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

class EchoSizeHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    std::array<std::byte, 4096> buffer;
    std::uint64_t total = 0;
    // The request bodies of one input are small; a bounded loop keeps a stuck body from spinning.
    for (int reads = 0; reads < 4096; ++reads) {
      Result<std::size_t> n = co_await request.body->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return plain_text_response(request.path == "/empty" ? 204 : 200,
                                  request.method_text + " " + request.path + " " + std::to_string(total) + "\n");
  }
};

// Serves the connection and lets the stream go as soon as serving ends, as the connection task
// does.
asio::awaitable<void> serve_once(asio::ip::tcp::socket socket, const ServeContext& context, Http2Settings settings) {
  DeadlineSweep& sweep = DeadlineSweep::of(socket.get_executor());
  PlainStream stream(std::move(socket), std::chrono::seconds(1), sweep);
  const std::span<const std::byte> preface(reinterpret_cast<const std::byte*>(kHttp2Preface.data()),
                                           kHttp2Preface.size());
  co_await serve_http2(stream, context, preface, settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The client: sends the input, closes its sending side, and drains what the server answers
  // until the server closes too.
  std::thread client([&] {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char sink[16384];
    while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
    }
  });
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    EchoSizeHandler handler;
    const Connection connection{};
    const ConnectionLimits limits{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::seconds(1)};
    const ServeContext context{handler, connection, limits, nullptr};
    // Short keep-alive limits: a session whose client has stopped sending ends within them.
    Http2Settings settings;
    settings.max_concurrent_streams = 8;
    settings.ping_interval = std::chrono::milliseconds(20);
    settings.ping_ack_limit = std::chrono::milliseconds(20);
    // The loop's deadline sweep ticks a little longer than the connection lives: the loop stops
    // once serving has ended.
    asio::co_spawn(io, serve_once(std::move(socket), context, settings), [&io](std::exception_ptr) { io.stop(); });
    io.run();
  }
  client.join();
  ::close(fds[1]);
  return 0;
}
