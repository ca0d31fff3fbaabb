// The access-log handler and body wrapper behind the real TCP listener and HTTP/1.1 layer, with
// curl and raw sockets as clients: a client that goes away mid-body, a body that ends short of
// its content-length, and a complete download.
#include <gtest/gtest.h>

#include <boost/beast/http/status.hpp>
#include <cstdlib>

#include "common/json.hpp"
#include "common/log.hpp"
#include "operations/operations.hpp"
#include "server/server_fixture.hpp"
#include "support/stdout_capture.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using testing::ListenerFixture;
using testing::RawClient;
using testing::StdoutCapture;

constexpr std::size_t kFrame = 65536;
constexpr std::size_t kFrames = 1024;  // 64 MiB: more than any socket buffers hold

// `frames` frames of kFrame bytes.
class FramesBody final : public ResponseBody {
 public:
  explicit FramesBody(std::size_t frames) : left_(frames) {}
  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (left_ == 0) co_return std::optional<BodyFrame>();
    --left_;
    co_return std::optional<BodyFrame>(BodyFrame::bytes(frame_));
  }
  bool is_end_stream() const noexcept override { return left_ == 0; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::size_t left_;
  SharedBytes frame_ = SharedBytes::from_string(std::string(kFrame, 'f'));
};

// "/big": 64 MiB with its content-length; "/short": declares 10 frames, sends 1.
class BigHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    const bool is_short = request.path == "/short";
    HttpResponse response;
    response.head.result(http::status::ok);
    response.head.set(http::field::content_length, std::to_string((is_short ? 10 : kFrames) * kFrame));
    response.body = std::make_unique<FramesBody>(is_short ? 1 : kFrames);
    co_return response;
  }
};

class LoggingWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv(log::kFilterVariable);
    static auto guard = log::init_logging(false);
  }

  ListenerFixture::Options options() {
    ListenerFixture::Options o;
    o.handler = make_access_log_handler(std::make_shared<BigHandler>());
    return o;
  }
};

Json only_record(const StdoutCapture& capture) {
  const auto lines = capture.wait_lines("\"event\":\"http_request\"", 1);
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? Json() : Json::parse(lines[0])["fields"];
}

TEST_F(LoggingWire, ClientResetMidBodyIsInterruptedWithTheFramesTaken) {
  StdoutCapture capture;
  ListenerFixture server(options());
  ASSERT_TRUE(server.bound());
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string start = client.read(std::chrono::seconds(30), "\r\n\r\n");
    ASSERT_TRUE(start.starts_with("HTTP/1.1 200")) << start.substr(0, 80);
    ASSERT_NE(start.find("x-request-id: "), std::string::npos);
    // Reset rather than close, so the server's next write fails at once.
    const linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const Json f = only_record(capture);
  capture.restore();
  EXPECT_EQ(f["result"], "interrupted");
  EXPECT_EQ(f["body_expected_bytes"], "Some(" + std::to_string(kFrames * kFrame) + ")");
  const auto sent = f["body_bytes"].get<std::uint64_t>();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, kFrames * kFrame);
  EXPECT_EQ(sent % kFrame, 0u);  // whole frames, as the protocol layer took them
}

TEST_F(LoggingWire, BodyEndingShortOfItsLengthIsInterrupted) {
  StdoutCapture capture;
  ListenerFixture server(options());
  ASSERT_TRUE(server.bound());
  const auto r = testing::run({"curl", "-s", "-o", "/dev/null", "--max-time", "30", server.url("/short")});
  EXPECT_NE(r.exit_code, 0);  // curl sees the connection end before the declared length
  const Json f = only_record(capture);
  capture.restore();
  EXPECT_EQ(f["result"], "interrupted");
  EXPECT_EQ(f["body_bytes"], kFrame);
  EXPECT_EQ(f["body_expected_bytes"], "Some(" + std::to_string(10 * kFrame) + ")");
}

TEST_F(LoggingWire, CompleteDownloadIsCompleted) {
  StdoutCapture capture;
  ListenerFixture server(options());
  ASSERT_TRUE(server.bound());
  const auto r =
      testing::run({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "60", server.url("/big")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(kFrames * kFrame));
  const Json f = only_record(capture);
  capture.restore();
  EXPECT_EQ(f["result"], "completed");
  EXPECT_EQ(f["body_bytes"], kFrames * kFrame);
  EXPECT_EQ(f["status"], 200);
}

}  // namespace
}  // namespace kestro
