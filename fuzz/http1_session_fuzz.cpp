// One plain HTTP/1.1 connection as the server serves it, from the accepted socket to its close:
// the input is everything a client sends (pipelined request heads, bodies of known length or
// chunked, a preface that turns the connection into HTTP/2, anything at all), over a socket whose
// client end stops sending once it has sent it all and reads every answer until the server
// closes. Whatever arrives, the connection ends, its entry in the task set ends with it, and no
// byte is read or written out of bounds. Requests without a body are answered at once; a body is
// read to its end by the handler, except on /unread, whose body nobody reads.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "server/http1.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

class SessionHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    std::array<std::byte, 4096> buffer;
    std::uint64_t total = 0;
    // The request bodies of one input are small; a bounded loop keeps a stuck body from spinning.
    for (int reads = 0; request.path != "/unread" && reads < 4096; ++reads) {
      Result<std::size_t> n = co_await request.body->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return answer(request, total);
  }

  // A request whose body has been read (or that has none) is answered without waiting.
  Step<HttpResponse> start_request(HttpRequest& request) override {
    if (request.body && !request.body->finished()) return RequestHandler::start_request(request);
    return answer_at_once(request);
  }

 private:
  static HttpResponse answer(const HttpRequest& request, std::uint64_t body_bytes) {
    return plain_text_response(request.path == "/empty" ? 204 : 200,
                               request.method_text + " " + request.path + " " + std::to_string(body_bytes) + "\n");
  }
  static Step<HttpResponse> answer_at_once(const HttpRequest& request) { co_return answer(request, 0); }
};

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
    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    // Short limits: a connection whose client has stopped sending ends within them.
    const ConnectionLimits limits{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::seconds(2)};
    TaskSet connections(io.get_executor(), false);
    SessionHandler handler;
    ConnectionTaskInput input{
        std::move(socket), limits, nullptr, ConnectionSlots::Permit(), &handler, Connection{}, nullptr, nullptr, nullptr};
    start_plain_connection(std::move(input), connections.adopt(io.get_executor()));
    // The loop runs out of work once the connection has ended and its deadlines are gone.
    io.run();
    fuzz::require(connections.running() == 0);
  }
  client.join();
  ::close(fds[1]);
  return 0;
}
