// The response and request-body rules every protocol shares, checked over HTTP/1.1, HTTP/2 (prior
// knowledge) and HTTP/3 alike: the same handler answers, at once or after a wait, and every
// protocol must frame its responses the same way.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>
#include <optional>

#include "server/server_fixture.hpp"
#include "support/bodies.hpp"
#include "support/h2_client.hpp"
#include "support/h3_client.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::H3Client;
using testing::ListenerFixture;
using testing::QuicServer;
using testing::RawClient;
using testing::ScriptedBody;
namespace http = boost::beast::http;

// A file with known bytes, for file-region bodies.
struct FileFixture {
  testing::TempDir tmp;
  std::shared_ptr<const FileHandle> file;
  FileFixture() {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
    const auto path = tmp.write("region.txt", text);
    file = std::make_shared<const FileHandle>(std::move(*open_regular_file(path.string())));
  }
};

class FileRegionBody final : public ResponseBody {
 public:
  FileRegionBody(std::shared_ptr<const FileHandle> file, std::uint64_t offset, std::uint64_t length)
      : region_{std::move(file), offset, length} {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    done_ = true;
    co_return std::optional<BodyFrame>(BodyFrame::region(region_));
  }
  bool is_end_stream() const noexcept override { return done_; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(region_.length); }

 private:
  FileRegion region_;
  bool done_ = false;
};

// Answers by path; with `at_once` the handling is done at once (start_request gives a finished
// step, as the request pipeline's does for a cached file), otherwise after a wait.
class ContractHandler final : public RequestHandler {
 public:
  std::shared_ptr<const FileHandle> file;
  std::atomic<bool> at_once{false};

  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return respond(request); }
  Step<HttpResponse> start_request(HttpRequest& request) override {
    if (!at_once) return RequestHandler::start_request(request);
    return respond_at_once(request);
  }

 private:
  Step<HttpResponse> respond_at_once(HttpRequest& request) { co_return respond(request); }

  HttpResponse respond(const HttpRequest& request) {
    const std::string& path = request.path;
    HttpResponse response;
    response.head.result(http::status::ok);
    if (path == "/short") {
      response.head.set(http::field::content_length, "10");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("12345"));
    } else if (path == "/long") {
      response.head.set(http::field::content_length, "3");
      response.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"12", "345"}, std::nullopt, false);
    } else if (path == "/interim-final") {
      response.head.result(103);
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("early\n"));
    } else if (path == "/pseudo-field") {
      response.head.set(":status", "200");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("x\n"));
    } else if (path == "/no-content") {
      response.head.result(http::status::no_content);
      response.head.set(http::field::content_length, "7");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("dropped"));
    } else if (path == "/not-modified") {
      response.head.result(http::status::not_modified);
      response.head.set(http::field::content_length, "1234");
    } else if (path == "/bad-length") {
      response.head.set(http::field::content_length, "+5");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("hello"));
    } else if (path == "/empty") {
    } else if (path == "/file") {
      response.body = std::make_unique<FileRegionBody>(file, 26, 70000);
    } else if (path == "/file-past-end") {
      response.body = std::make_unique<FileRegionBody>(file, 99990, 20);
    } else {
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("hello\n"));
    }
    return response;
  }
};

// What a client saw of one exchange.
struct Seen {
  int status = 0;
  std::string body;
  std::string content_length;  // "" when absent
  bool complete = false;       // the body ended as declared and the connection or stream is fine
};

enum class Protocol { http1, http2, http3 };

class ProtocolContract : public ::testing::TestWithParam<Protocol> {
 protected:
  ProtocolContract() : server_(options()) {
    // The test clients go away without closing: a short idle limit lets the endpoint's drain
    // end soon after them.
    ProtectionSettings quic_settings = options().settings;
    quic_settings.idle_connection_seconds = 3;
    if (GetParam() == Protocol::http3) quic_.emplace(quic_settings, handler_);
  }

  ListenerFixture::Options options() {
    handler_->file = files_.file;
    ListenerFixture::Options o;
    o.handler = handler_;
    o.settings.max_connections = 16;
    return o;
  }

  // One request on a fresh connection (HTTP/3: a fresh stream), and whether a second request on
  // the same connection is still answered after it.
  Seen exchange(const std::string& method, const std::string& path, const std::string& upload = {},
                bool* reusable = nullptr) {
    Seen seen;
    if (GetParam() == Protocol::http1) {
      RawClient client(server_.port());
      std::string request = method + " " + path + " HTTP/1.1\r\nhost: t\r\n";
      if (!upload.empty()) request += "content-length: " + std::to_string(upload.size()) + "\r\n";
      client.send(request + "\r\n" + upload);
      const auto r = testing::read_http1_response(client, method);
      seen = {r.status, r.body, r.header("content-length"), r.complete && !r.closed};
      if (reusable) {
        client.send("GET /again HTTP/1.1\r\nhost: t\r\n\r\n");
        *reusable = testing::read_http1_response(client, "GET").status == 200;
      }
      return seen;
    }
    if (GetParam() == Protocol::http3) {
      // One connection for every exchange: a stream's reset leaves the connection alone.
      if (!h3_) h3_.emplace(quic_->port());
      H3Client& client = *h3_;
      testing::H3Request request = testing::h3_get(quic_->port(), path);
      request.fields.front().second = method;
      if (!upload.empty()) {
        request.fields.emplace_back("content-length", std::to_string(upload.size()));
        request.body = upload;
      }
      const testing::H3Reply r = client.fetch(request);
      seen = {r.status, r.body, r.header("content-length"), r.complete && !r.reset_code};
      if (reusable) *reusable = client.fetch(testing::h3_get(quic_->port(), "/again")).status == 200;
      return seen;
    }
    H2Client client(server_.port());
    std::optional<std::string> body;
    if (!upload.empty()) body = upload;
    const auto id = client.request(method, path, {{"content-length", std::to_string(upload.size())}}, body);
    client.finish(id);
    const auto& r = client.responses[id];
    seen = {r.status, r.body, r.header("content-length"), r.closed && r.error_code == 0};
    if (reusable) {
      const auto again = client.request("GET", "/again");
      *reusable = client.finish(again) && client.responses[again].status == 200;
    }
    return seen;
  }

  FileFixture files_;
  std::shared_ptr<ContractHandler> handler_ = std::make_shared<ContractHandler>();
  ListenerFixture server_;
  std::optional<QuicServer> quic_;
  std::optional<H3Client> h3_;
};

TEST_P(ProtocolContract, ResponsesAreFramedAlike) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string content_length;
    bool complete;
  };
  std::string file_part;
  for (int i = 26; i < 26 + 70000; ++i) file_part += static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"GET", "/hello", 200, "hello\n", "6", true},
      {"HEAD", "/hello", 200, "", "6", true},
      {"GET", "/short", 200, "12345", "10", false},  // ends short of its length: aborted
      {"GET", "/long", 200, "", "3", false},         // says more than declared: aborted
      {"GET", "/interim-final", 500, "Internal Server Error\n", "22", true},
      {"GET", "/pseudo-field", 500, "Internal Server Error\n", "22", true},
      {"HEAD", "/interim-final", 500, "", "22", true},  // the 500 that replaces a head: no body for HEAD
      {"HEAD", "/pseudo-field", 500, "", "22", true},
      {"GET", "/no-content", 204, "", "", true},
      {"GET", "/not-modified", 304, "", "1234", true},
      {"GET", "/bad-length", 200, "hello", "5", true},  // an unreadable length is replaced
      {"GET", "/empty", 200, "", "0", true},
      {"GET", "/file", 200, file_part, "70000", true},
      {"GET", "/file-past-end", 200, "", "20", false},  // the file holds only 10 of them
  };
  for (const bool at_once : {false, true}) {
    handler_->at_once = at_once;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (at_once ? " (handled at once)" : ""));
      const Seen seen = exchange(c.method, c.path);
      if (c.complete) {
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.content_length, c.content_length);
      } else {
        // Never passed off as whole: HTTP/1.1 cuts the connection after what it had, HTTP/2 and
        // HTTP/3 reset the stream (before its head when the body ends short at once).
        EXPECT_LT(seen.body.size(), std::stoul(c.content_length));
      }
      // 500 over HTTP/1.1 closes the connection after the answer; the body is still whole.
      if (GetParam() != Protocol::http1 || c.status != 500) {
        EXPECT_EQ(seen.complete, c.complete);
      }
    }
  }
}

// A request body nobody reads: a small one is taken in and dropped so the connection (HTTP/1.1)
// or stream (HTTP/2) ends normally and the connection goes on; a large one is not waited for.
// HTTP/3 stops the upload (STOP_SENDING) once the answer is out, whatever its size.
TEST_P(ProtocolContract, UnreadRequestBodiesAreDroppedUpToALimit) {
  bool reusable = false;
  Seen small = exchange("POST", "/hello", std::string(100000, 'x'), &reusable);
  EXPECT_EQ(small.status, 200);
  EXPECT_TRUE(small.complete);
  EXPECT_TRUE(reusable);

  Seen large = exchange("POST", "/hello", std::string(3 << 20, 'x'), &reusable);
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, "hello\n");
  // HTTP/1.1 closes the connection; HTTP/2 and HTTP/3 stop the stream and the connection goes on.
  EXPECT_EQ(reusable, GetParam() != Protocol::http1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolContract,
                         ::testing::Values(Protocol::http1, Protocol::http2, Protocol::http3), [](const auto& info) {
                           switch (info.param) {
                             case Protocol::http1:
                               return "Http1";
                             case Protocol::http2:
                               return "Http2";
                             case Protocol::http3:
                               break;
                           }
                           return "Http3";
                         });

// HTTP/2 streams reset while their file is being read on the blocking pool: each read finishes
// on its own buffer, and the connection goes on serving.
TEST(ProtocolFileReads, StreamsResetDuringPooledFileReadsLeaveTheServerSound) {
  FileFixture files;
  auto handler = std::make_shared<ContractHandler>();
  handler->file = files.file;
  ListenerFixture::Options options;
  options.handler = handler;
  options.settings.max_connections = 16;
  options.blocking = std::make_shared<BlockingPool>(2);
  ListenerFixture server(options);
  for (int round = 0; round < 20; ++round) {
    H2Client client(server.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(client.request("GET", "/file"));
    // Some streams are reset before their first read, some during it, some after.
    client.run_until([&] { return client.responses[ids[round % 16]].body.size() > 0; }, std::chrono::seconds(5));
    for (const auto id : ids) client.cancel(id);
    client.round_trip();
  }
  H2Client client(server.port());
  const auto id = client.request("GET", "/file");
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body.size(), 70000u);
}

}  // namespace
}  // namespace kestro
