// One plain HTTP/1.1 connection as the server serves it, from the accepted socket to its close:
// the input is everything a client sends (pipelined request heads, bodies of known length or
// chunked, a preface that turns the connection into HTTP/2, anything at all), over a socket whose
// client end stops sending once it has sent it all and reads every answer until the server
// closes. Whatever arrives, the connection ends, its entry in the task set ends with it, and no
// byte is read or written out of bounds. Requests without a body are answered at once; a body is
// read to its end by the handler, except on /unread, whose body nobody reads. Some paths give
// answers that exercise the response writer: a large body in memory, a file region (sendfile), a
// streamed body with trailers, one that fails mid-way, a 304.
#include <fcntl.h>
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

#include "fuzz_support.hpp"
#include "server/http1.hpp"
#include "support/bodies.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

constexpr std::uint64_t kFileSize = 40000;

// An unlinked file of kFileSize bytes, opened once.
std::shared_ptr<const FileHandle> shared_file() {
  static const std::shared_ptr<const FileHandle> file = [] {
    char pattern[] = "/tmp/kestro-h1fuzz-XXXXXX";
    const int fd = ::mkostemp(pattern, O_CLOEXEC);
    if (fd < 0) std::abort();
    ::unlink(pattern);
    const std::string bytes(kFileSize, 'f');
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    return std::make_shared<const FileHandle>(fd);
  }();
  return file;
}

// One frame: a region of the shared file.
class RegionBody final : public ResponseBody {
 public:
  RegionBody(std::uint64_t offset, std::uint64_t length) : offset_(offset), length_(length) {}
  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    done_ = true;
    co_return std::optional<BodyFrame>(BodyFrame::region(FileRegion{shared_file(), offset_, length_}));
  }
  bool is_end_stream() const noexcept override { return done_; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(done_ ? 0 : length_); }

 private:
  std::uint64_t offset_;
  std::uint64_t length_;
  bool done_ = false;
};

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
    const std::string& path = request.path;
    if (path == "/big") return plain_text_response(200, std::string(96 * 1024, 'b'));
    if (path == "/304") return plain_text_response(304, "");
    if (path == "/file" || path == "/file-part") {
      const bool whole = path == "/file";
      HttpResponse response;
      response.head.result(200);
      response.head.set(boost::beast::http::field::content_length, std::to_string(whole ? kFileSize : 3000));
      response.body = std::make_unique<RegionBody>(whole ? 0 : 1000, whole ? kFileSize : 3000);
      return response;
    }
    if (path == "/stream" || path == "/fail") {
      HttpResponse response;
      response.head.result(200);
      HttpHeaders trailers;
      trailers.set("x-checksum", "1");
      response.body = std::make_unique<testing::ScriptedBody>(
          std::vector<std::string>{"one ", std::string(20000, 's'), "three"},
          path == "/stream" ? std::optional<HttpHeaders>(std::move(trailers)) : std::nullopt, path == "/fail");
      return response;
    }
    return plain_text_response(request.path == "/empty" ? 204 : 200,
                               request.method_text + " " + request.path + " " + std::to_string(body_bytes) + "\n");
  }
  static Step<HttpResponse> answer_at_once(const HttpRequest& request) { co_return answer(request, 0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SocketPeer peer({data, size});
  {
    asio::io_context io(1);
    const ThreadLoopHost loop(io);
    // Short limits: a connection whose client has stopped sending ends within them.
    const ConnectionLimits limits{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::seconds(2)};
    TaskSet connections(io.get_executor(), false);
    SessionHandler handler;
    ConnectionTaskInput input{
        FileHandle(peer.server_fd()), io.get_executor(), limits, nullptr, ConnectionSlots::Permit(), &handler,
        Connection{}, nullptr, nullptr, nullptr};
    start_plain_connection(std::move(input), connections.adopt(io.get_executor()));
    // The loop runs until the connection has ended; the deadline sweep's next tick (up to 100 ms
    // away) is not waited for, which keeps the inputs fast.
    while (connections.running() != 0 && io.run_one() != 0) {
    }
    fuzz::require(connections.running() == 0);
  }
  return 0;
}
