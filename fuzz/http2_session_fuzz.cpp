// One HTTP/2 connection as the server serves it: the input is what a client sends after the
// preface, over a socket whose client end closes once it has sent everything. Whatever the frames
// say, the session ends (with success or a connection error), every stream task finishes, and no
// byte is read or written out of bounds. The handler reads each request body and answers it.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_support.hpp"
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
asio::awaitable<void> serve_once(net::AsioSocket socket, const ServeContext& context, Http2Settings settings) {
  DeadlineSweep& sweep = DeadlineSweep::of(socket.get_executor());
  PlainStream stream(std::move(socket), std::chrono::seconds(1), sweep);
  const std::span<const std::byte> preface(reinterpret_cast<const std::byte*>(kHttp2Preface.data()),
                                           kHttp2Preface.size());
  // How the session ended does not matter here, only that it ends soundly.
  static_cast<void>(co_await serve_http2(stream, context, preface, settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SocketPeer peer({data, size});
  {
    asio::io_context io;
    ThreadLoopHost loop(io);
    net::AsioSocket socket = *net::AsioSocket::adopt(loop.host(), peer.server_fd());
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
  return 0;
}
