// HTTP/2 on the TCP listener and the connection task, against nghttp's library as a hand-steered
// client (flow-control windows, pings, the stream limit), curl and nghttp.
#include "server/http2.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/status.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "server/server_fixture.hpp"
#include "support/bodies.hpp"
#include "support/h2_client.hpp"
#include "support/heap.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::H2Client;
using testing::live_heap_bytes;
using testing::ListenerFixture;
using testing::RawClient;
using testing::ScriptedBody;
using testing::run;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace asio = boost::asio;

constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::uint32_t kInternalError = 0x2;

// The byte at `offset` of a generated body.
char pattern_at(std::uint64_t offset) {
  return static_cast<char>('a' + offset % 26);
}

// What the flow-control checks share between the test's client and the server's body producer.
struct FlowProbe {
  std::atomic<std::uint64_t> granted{0};  // bytes the client's window has allowed on the stream so far
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint64_t> violations{0};  // frames asked for while more had been produced than granted
};

// A generated body of `total` bytes in frames of `frame` bytes. Every call first checks that the
// bytes produced so far fit in what the client has granted: a server that pulls frames the window
// cannot carry yet fails the check.
class ProbedBody final : public ResponseBody {
 public:
  ProbedBody(std::uint64_t total, std::size_t frame, FlowProbe& probe) : total_(total), frame_(frame), probe_(probe) {}
  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (sent_ > probe_.granted.load()) probe_.violations.fetch_add(1);
    if (sent_ == total_) co_return std::optional<BodyFrame>();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame_, total_ - sent_));
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern_at(sent_ + i);
    sent_ += n;
    probe_.produced.store(sent_);
    co_return std::optional<BodyFrame>(BodyFrame::bytes(SharedBytes::from_string(std::move(bytes))));
  }
  bool is_end_stream() const noexcept override { return sent_ == total_; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::uint64_t total_;
  std::size_t frame_;
  FlowProbe& probe_;
  std::uint64_t sent_ = 0;
};


// A latch that handlers wait on until the test opens it.
class Gate {
 public:
  void open() { open_ = true; }
  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open_) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::atomic<bool> open_{false};
};

HttpResponse plain(http::status status, std::string text) {
  HttpResponse response;
  response.head.result(status);
  response.head.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body = std::make_unique<FullBody>(SharedBytes::from_string(std::move(text)));
  return response;
}

// The name of the k-th extra field of "/echo?names" for a request whose value starts with `tag`.
std::string name_of_field(const std::string& tag, int k) {
  return "X-Field-" + tag + "-" + std::to_string(k) + (k % 4 == 0 ? std::string(70, 'Q') : std::string());
}

// Answers by path; see the cases below.
class Handler final : public RequestHandler {
 public:
  FlowProbe probe;
  Gate gate;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};  // handler calls that returned or were abandoned
  std::atomic<std::uint64_t> stream_total{4 << 20};
  std::atomic<std::size_t> stream_frame{16384};

  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    ++started;
    struct Leave {
      std::atomic<int>& ended;
      ~Leave() { ++ended; }
    } leave{ended};
    const std::string path = request.path;
    if (path == "/hello") co_return plain(http::status::ok, "hello\n");
    if (path == "/id") {
      // A request id of its own, as the request pipeline gives every response.
      HttpResponse response = plain(http::status::ok, "id\n");
      response.head.set("X-Request-Id", "req-" + request.query.value_or(""));
      co_return response;
    }
    if (path == "/head") {
      std::string text = "method=" + request.method_text + "\nscheme=" + request.scheme +
                         "\nauthority=" + request.authority + "\npath=" + request.path +
                         "\nquery=" + request.query.value_or("(none)") + "\nversion=" + std::to_string(request.version);
      for (const auto& f : request.fields) text += "\n" + std::string(f.name_string()) + "=" + std::string(f.value());
      co_return plain(http::status::ok, text + "\n");
    }
    if (path == "/upload" || path == "/upload-gated") {
      if (path == "/upload-gated") co_await gate.wait();
      Sha256 hash;
      std::vector<std::byte> buffer(10000);
      std::uint64_t total = 0;
      for (;;) {
        Result<std::size_t> n = co_await request.body->read(buffer);
        if (!n) co_return plain(http::status::bad_request, n.error().message());
        if (*n == 0) break;
        hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
        total += *n;
      }
      co_return plain(http::status::ok, std::to_string(total) + " " + to_hex(hash.finish()));
    }
    if (path == "/echo" || path == "/echo-later") {
      // The status and field values come from the request; "/echo-later" answers after a wait.
      if (path == "/echo-later") {
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      const std::string value(request.fields["x-value"]);
      HttpResponse response =
          plain(static_cast<http::status>(std::stoi(std::string(request.fields["x-status"]))), "echo\n");
      if (const std::string_view id = request.fields["x-id"]; !id.empty()) response.head.set("X-Request-Id", id);
      response.head.set("X-Echo", value);
      response.head.set("x-echo-lower", value + "-lower");
      response.head.set(http::field::etag, "\"" + value + "\"");
      // "/echo?names": also a dozen names of its own per request, some of them long.
      if (request.query == "names") {
        for (int k = 0; k < 12; ++k) {
          response.head.set(name_of_field(value.substr(0, value.find('-', 2)), k), value + "-" + std::to_string(k));
        }
      }
      co_return response;
    }
    if (path == "/ignore-body") co_return plain(http::status::ok, "ignored\n");
    if (path == "/block") {
      const int now = ++in_flight;
      for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
      }
      co_await gate.wait();
      --in_flight;
      co_return plain(http::status::ok, "released\n");
    }
    if (path == "/stream") {
      HttpResponse response;
      response.head.result(http::status::ok);
      response.body = std::make_unique<ProbedBody>(stream_total.load(), stream_frame.load(), probe);
      co_return response;
    }
    HttpResponse response;
    response.head.result(http::status::ok);
    if (path == "/trailers") {
      HttpHeaders trailers;
      trailers.set("x-checksum", "abc");
      response.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"one", "two", "three"}, trailers, false);
    } else if (path == "/fail-midway") {
      response.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"partial"}, std::nullopt, true);
    } else if (path == "/short") {
      response.head.set(http::field::content_length, "10");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("12345"));
    } else if (path == "/long") {
      response.head.set(http::field::content_length, "3");
      response.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"12", "345"}, std::nullopt, false);
    } else if (path == "/bad-head") {
      response.head.set("x-broken", "one\r\nx-injected: two");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("never\n"));
    } else if (path == "/no-content") {
      response.head.result(http::status::no_content);
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("dropped"));
    } else if (path == "/hop-by-hop") {
      response.head.set(http::field::connection, "close");
      response.head.set(http::field::transfer_encoding, "chunked");
      response.head.set("X-Mixed-Case", "kept");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("fine\n"));
    } else {
      co_return plain(http::status::not_found, "Not Found\n");
    }
    co_return response;
  }
};

ListenerFixture::Options http2_options_with(std::shared_ptr<RequestHandler> handler) {
  ListenerFixture::Options options;
  options.handler = std::move(handler);
  options.settings.max_connections = 64;
  return options;
}

std::string payload(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131) & 0xff);
  return text;
}

std::string upload_answer(const std::string& body) {
  return std::to_string(body.size()) + " " + to_hex(sha256(body));
}

TEST(Http2, RequestHeadReachesTheHandlerAsHttp11WouldCarryIt) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  ASSERT_TRUE(client.connected());
  const auto id = client.request("GET", "/head?q=1", {{"cookie", "a=1"}, {"x-one", "1"}, {"cookie", "b=2"}});
  ASSERT_TRUE(client.finish(id));
  const auto& response = client.responses[id];
  EXPECT_EQ(response.status, 200);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(response.body,
            "method=GET\nscheme=http\nauthority=127.0.0.1:" + port +
                "\npath=/head\nquery=q=1\nversion=20\nx-one=1\ncookie=a=1; b=2\n");
  EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
  EXPECT_FALSE(response.header("date").empty());

  // The server announces its stream limit.
  EXPECT_EQ(nghttp2_session_get_remote_settings(client.session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 32u);

  // The target splits at its first "?"; an empty query is still a query. The streams go on one
  // connection, each request's fields its own.
  struct Case {
    std::string target, path, query;
  };
  const Case cases[] = {
      {"/head", "/head", "(none)"},
      {"/head?", "/head", ""},
      {"/head?a=1?b=2", "/head", "a=1?b=2"},
      {"/head?q=1", "/head", "q=1"},
  };
  std::vector<std::int32_t> ids;
  for (const Case& c : cases) ids.push_back(client.request("GET", c.target));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(client.finish(ids[i])) << cases[i].target;
    const std::string& body = client.responses[ids[i]].body;
    EXPECT_NE(body.find("\npath=" + cases[i].path + "\nquery=" + cases[i].query + "\n"), std::string::npos)
        << cases[i].target << ": " << body;
    EXPECT_EQ(body.find("cookie="), std::string::npos) << cases[i].target;
  }
}

// Requests that break HTTP/2's message rules are reset (PROTOCOL_ERROR) before any handler sees
// them; the connection goes on.
TEST(Http2, MalformedRequestsAreResetBeforeTheHandler) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  struct Case {
    std::string path;
    H2Client::Fields fields;
  };
  const std::vector<Case> cases = {
      {"hello", {}},                             // a path that does not begin with "/"
      {"/hello", {{"connection", "close"}}},     // a connection-specific field
      {"/hello", {{"te", "gzip"}}},              // "te" other than "trailers"
      {"/hello", {{"x-split", "a\r\nb: c"}}},    // a line break in a value
      {"/hello", {{":protocol", "websocket"}}},  // an extended CONNECT field that was not offered
  };
  for (const Case& c : cases) {
    const auto id = client.request("GET", c.path, c.fields);
    ASSERT_TRUE(client.finish(id)) << c.path;
    const std::string name = c.fields.empty() ? c.path : c.fields[0].first;
    EXPECT_EQ(client.responses[id].status, 0) << name;
    EXPECT_EQ(client.responses[id].error_code, 1u) << name;  // PROTOCOL_ERROR
  }
  EXPECT_EQ(handler->started.load(), 0);
  const auto id = client.request("GET", "/hello", {{"te", "trailers"}});
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].body, "hello\n");
}

TEST(Http2, ResponseBodiesEndAsTheyDeclareOrTheStreamIsReset) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::uint32_t reset;  // RST_STREAM error code, 0 for a stream that ends normally
    std::string content_length;
  };
  const std::vector<Case> cases = {
      {"GET", "/hello", 200, "hello\n", 0, "6"},
      {"HEAD", "/hello", 200, "", 0, "6"},
      {"GET", "/trailers", 200, "onetwothree", 0, ""},
      {"GET", "/fail-midway", 200, "partial", kInternalError, ""},
      {"GET", "/short", 0, "", kInternalError, ""},
      {"GET", "/long", 200, "", kInternalError, "3"},
      {"GET", "/bad-head", 500, "Internal Server Error\n", 0, "22"},
      {"GET", "/no-content", 204, "", 0, ""},
      {"GET", "/hop-by-hop", 200, "fine\n", 0, "5"},
  };
  // All on one connection: a reset stream leaves the others alone.
  for (const Case& c : cases) {
    const auto id = client.request(c.method, c.path);
    ASSERT_TRUE(client.finish(id)) << c.path;
    const auto& response = client.responses[id];
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.error_code, c.reset) << c.method << " " << c.path;
    if (c.path != "/long") {
      EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(response.header("content-length"), c.content_length) << c.method << " " << c.path;
  }
  EXPECT_FALSE(client.ended);

  const auto trailers = client.request("GET", "/trailers");
  ASSERT_TRUE(client.finish(trailers));
  EXPECT_EQ(client.responses[trailers].trailers, (H2Client::Fields{{"x-checksum", "abc"}}));

  const auto hop = client.request("GET", "/hop-by-hop");
  ASSERT_TRUE(client.finish(hop));
  EXPECT_EQ(client.responses[hop].header("connection"), "");
  EXPECT_EQ(client.responses[hop].header("transfer-encoding"), "");
  EXPECT_EQ(client.responses[hop].header("x-mixed-case"), "kept");
  EXPECT_EQ(client.responses[hop].header("x-injected"), "");
}

// Responses answered at once and after a wait, many in flight on one connection and sent in the
// same writes, each keep their own status and field values (known names, and other names in
// lower and mixed case) however long they are.
TEST(Http2, ConcurrentResponsesCarryTheirOwnStatusAndFields) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  struct Sent {
    std::int32_t id;
    std::string value;
    int status;
  };
  const int statuses[] = {200, 404, 203, 410, 503};
  std::vector<Sent> sent;
  // The third round's responses carry far more names of their own than a connection keeps
  // lower-case forms of.
  for (int round = 0; round < 3; ++round) {
    sent.clear();
    for (int i = 0; i < 30; ++i) {
      std::string value = std::to_string(round) + "-" + std::to_string(i) + "-" +
                          std::string(static_cast<std::size_t>(1 + i * 331 % 3000), static_cast<char>('a' + i % 26));
      const int status = statuses[(i + round) % 5];
      const std::string path = (i + round) % 3 == 0 ? "/echo-later" : "/echo";
      const auto id = client.request("GET", round == 2 ? path + "?names" : path,
                                     {{"x-value", value}, {"x-status", std::to_string(status)}});
      sent.push_back({id, std::move(value), status});
    }
    for (const Sent& s : sent) {
      ASSERT_TRUE(client.finish(s.id)) << s.id;
      const auto& response = client.responses[s.id];
      EXPECT_EQ(response.status, s.status) << s.id;
      EXPECT_EQ(response.header("x-echo"), s.value) << s.id;
      EXPECT_EQ(response.header("x-echo-lower"), s.value + "-lower") << s.id;
      EXPECT_EQ(response.header("etag"), "\"" + s.value + "\"") << s.id;
      EXPECT_EQ(response.body, "echo\n") << s.id;
      if (round == 2) {
        for (int k = 0; k < 12; ++k) {
          const std::string name = ascii_lower(name_of_field(s.value.substr(0, s.value.find('-', 2)), k));
          EXPECT_EQ(response.header(name), s.value + "-" + std::to_string(k)) << s.id << " " << name;
        }
      }
    }
  }
  EXPECT_FALSE(client.ended);
}

// A field whose value differs in every response (x-request-id) leaves each value out of the
// header table: after hundreds of responses on one connection the client's table holds a few
// entries, not hundreds, and every value still decodes as it was sent. Only the first value is
// entered (for its name): the table does not grow after the first responses, beyond the date
// entry of a new second.
TEST(Http2, ValuesOfTheirOwnInEveryResponseStayOutOfTheHeaderTable) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  int next = 0;
  std::size_t after_first_round = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<std::int32_t, std::string>> sent;
    for (int i = 0; i < 20; ++i, ++next) {
      const std::string id = std::to_string(next * 7919);
      sent.emplace_back(client.request("GET", "/id?" + id), "req-" + id);
    }
    for (const auto& [stream, value] : sent) {
      ASSERT_TRUE(client.finish(stream)) << value;
      EXPECT_EQ(client.responses[stream].status, 200) << value;
      EXPECT_EQ(client.responses[stream].header("x-request-id"), value);
    }
    if (round == 0) after_first_round = nghttp2_session_get_hd_inflate_dynamic_table_size(client.session());
  }
  // Entering each value would fill the table (4,096 bytes) with entries of about 50; entering one
  // now and then (every 32nd) would add some 650 bytes over these 380 responses.
  const std::size_t table = nghttp2_session_get_hd_inflate_dynamic_table_size(client.session());
  EXPECT_LT(table, 1024u);
  EXPECT_LE(table, after_first_round + 2 * 70);
  EXPECT_FALSE(client.ended);
}

// Where the entries made since push the entered x-request-id out of the table, its name is
// entered again once a head shows it gone: late heads are as small as the early ones (each value
// written after the name's entry) but for the few that leave before the loss is seen.
TEST(Http2, TheNameOfValuesOfTheirOwnIsEnteredAgainOnceItLeavesTheHeaderTable) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  std::vector<std::size_t> blocks;
  for (int i = 0; i < 300; ++i) {
    // Values of one length each time, entered (x-echo, x-echo-lower): the table of 4,096 bytes
    // turns over every 40 responses or so.
    const std::string digits = std::to_string(100000 + i * 7);
    const std::int32_t stream = client.request(
        "GET", "/echo", {{"x-value", std::string("v") + digits}, {"x-status", "200"}, {"x-id", std::string("r") + digits}});
    ASSERT_TRUE(client.finish(stream)) << i;
    const auto& response = client.responses[stream];
    ASSERT_EQ(response.status, 200) << i;
    EXPECT_EQ(response.header("x-request-id"), std::string("r") + digits);
    blocks.push_back(response.head_block);
  }
  // The second to the twentieth heads carry the name as an entry's; the name written out costs
  // ten bytes more, the values' own coding two or three at most.
  const std::size_t reference = *std::min_element(blocks.begin() + 1, blocks.begin() + 20);
  std::size_t larger = 0;
  for (std::size_t i = 100; i < blocks.size(); ++i) larger += blocks[i] > reference + 6 ? 1 : 0;
  EXPECT_LE(larger, 50u) << "of 200 heads";
  EXPECT_FALSE(client.ended);
}

TEST(Http2, RequestHeadsAreLimitedLikeHttp11) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  for (auto [bytes, status] : std::vector<std::pair<std::size_t, int>>{{40 * 1024, 431}, {30 * 1024, 200}}) {
    const int before = handler->started.load();
    const auto id = client.request("GET", "/hello", {{"x-big", std::string(bytes, 'a')}});
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.responses[id].status, status) << bytes;
    EXPECT_EQ(handler->started.load() - before, status == 200 ? 1 : 0) << bytes;
    if (status == 431) {
      EXPECT_EQ(client.responses[id].body, "Request Header Fields Too Large\n");
    }
  }
}

TEST(Http2, AHeaderBlockThatDecodesFarBeyondTheLimitEndsTheConnection) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  // One 3,000-byte field enters the table once and is then referenced by two bytes: about 7 KB on
  // the wire that decode to 6 MB, a hundred times the limit. (A bigger bomb proves no more and
  // costs the test's own client seconds of encoding on a loaded machine.)
  H2Client::Fields bomb(2000, {"x-bomb", std::string(3000, 'b')});
  const auto id = client.request("GET", "/hello", bomb);
  ASSERT_TRUE(client.run_until([&] { return client.ended; }));
  ASSERT_TRUE(client.goaway.has_value());
  EXPECT_EQ(client.goaway->error_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(client.responses[id].status, 0);
  EXPECT_EQ(handler->started.load(), 0);

  // The server itself goes on serving.
  H2Client next(server.port());
  const auto ok = next.request("GET", "/hello");
  ASSERT_TRUE(next.finish(ok));
  EXPECT_EQ(next.responses[ok].status, 200);
}

TEST(Http2, TheThirtyThirdConcurrentStreamIsRefused) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  // All 33 requests leave with the preface, before the server's SETTINGS can arrive.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(client.request("GET", "/block"));
  ASSERT_TRUE(client.run_until([&] { return client.responses[ids.back()].closed && handler->in_flight == 32; }));
  EXPECT_EQ(client.responses[ids.back()].error_code, kRefusedStream);
  EXPECT_EQ(client.responses[ids.back()].status, 0);

  handler->gate.open();
  ASSERT_TRUE(client.run_until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.responses[id].closed; }); }));
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    EXPECT_EQ(client.responses[ids[i]].status, 200) << i;
    EXPECT_EQ(client.responses[ids[i]].body, "released\n") << i;
  }
  EXPECT_EQ(handler->max_in_flight.load(), 32);
  EXPECT_EQ(handler->started.load(), 32);

  // The connection goes on: the refused request can be sent again.
  const auto again = client.request("GET", "/hello");
  ASSERT_TRUE(client.finish(again));
  EXPECT_EQ(client.responses[again].status, 200);
}

// A slow reader: the client opens its window only as it consumes, a little at a time. The body is
// asked for a frame only while the bytes produced so far fit in the window granted so far, so a
// client that stops reading holds the producer at one frame beyond its window.
TEST(Http2, LargeBodyToASlowReaderIsPulledNoFasterThanTheWindowAllows) {
  struct Case {
    std::size_t frame;
    std::uint64_t total;
  };
  // 21845 frames fill the 65535-byte window exactly: the window then opens when no frame is in
  // hand, and the next one has to be fetched without anything being written first. Small DATA
  // payloads are copied in with the frame headers, larger ones sent from the body's bytes: 1025
  // is just above that limit, and 16385 leaves a one-byte rest after a full DATA frame.
  for (const Case c : {Case{1000, 1 << 20}, Case{1025, 1 << 20}, Case{16384, 4 << 20}, Case{16385, 1 << 20},
                       Case{21845, 1 << 20}, Case{100000, 4 << 20}, Case{1 << 20, 4 << 20}}) {
    SCOPED_TRACE(c.frame);
    auto handler = std::make_shared<Handler>();
    handler->stream_total = c.total;
    handler->stream_frame = c.frame;
    handler->probe.granted = 65535;  // the client's initial stream window
    ListenerFixture server(http2_options_with(handler));
    H2Client::Options options;
    options.manual_window = true;
    options.on_window_update = [&](std::int32_t stream, std::int32_t increment) {
      if (stream != 0) handler->probe.granted += static_cast<std::uint64_t>(increment);
    };
    H2Client client(server.port(), options);
    const auto id = client.request("GET", "/stream");
    auto& response = client.responses[id];

    // First the reader takes nothing: the producer stops at the window.
    ASSERT_TRUE(client.run_until([&] { return response.body.size() == 65535; }));
    ASSERT_TRUE(client.round_trip());
    EXPECT_LE(handler->probe.produced.load(), 65535 + c.frame);

    // Each step is given less than the 15-second keep-alive interval: a ping's write would also
    // wake a stream whose frame was asked for and forgotten, and hide the stall.
    std::size_t consumed = 0;
    while (!response.closed) {
      ASSERT_TRUE(client.run_until([&] { return response.body.size() - consumed >= 16384 || response.closed; }, 10s));
      std::this_thread::sleep_for(1ms);
      client.consume(id, response.body.size() - consumed);
      consumed = response.body.size();
    }
    EXPECT_EQ(response.error_code, 0u);
    ASSERT_EQ(response.body.size(), c.total);
    bool intact = true;
    for (std::size_t i = 0; i < response.body.size() && intact; ++i) intact = response.body[i] == pattern_at(i);
    EXPECT_TRUE(intact);
    EXPECT_EQ(handler->probe.violations.load(), 0u);
  }
}

// Request bodies: the client may send only as far as the stream window reaches until the handler
// reads; the bytes then arrive whole and in order.
TEST(Http2, RequestBodyIsHeldBackByFlowControlUntilTheHandlerReads) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  ASSERT_TRUE(client.round_trip());  // the server's SETTINGS (its stream window) are in force
  const std::string body = payload(3 << 20);
  const auto id = client.request("POST", "/upload-gated", {}, body);
  ASSERT_TRUE(client.run_until([&] { return client.send_window(id) == 0; }));
  ASSERT_TRUE(client.round_trip());
  EXPECT_EQ(client.send_window(id), 0);  // no WINDOW_UPDATE while the handler has not read
  EXPECT_FALSE(client.responses[id].closed);

  handler->gate.open();
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body, upload_answer(body));
}

// A client that resets its streams: the waiting handler is abandoned, the body producer stops
// being asked, and the connection serves on.
TEST(Http2, AResetStreamAbandonsItsRequestAndTheConnectionGoesOn) {
  auto handler = std::make_shared<Handler>();
  handler->probe.granted = std::numeric_limits<std::uint64_t>::max();
  handler->stream_total = std::uint64_t(1) << 40;  // never ends by itself
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());

  const auto blocked = client.request("GET", "/block");
  ASSERT_TRUE(client.run_until([&] { return handler->in_flight == 1; }));
  client.cancel(blocked);
  ASSERT_TRUE(client.run_until([&] { return handler->ended == 1; }));
  EXPECT_EQ(handler->in_flight.load(), 1);  // it never got past the gate

  const auto endless = client.request("GET", "/stream");
  ASSERT_TRUE(client.run_until([&] { return client.responses[endless].body.size() >= 100000; }));
  client.cancel(endless);
  ASSERT_TRUE(client.run_until([&] { return handler->ended == 2; }));
  ASSERT_TRUE(client.round_trip());
  const auto produced = handler->probe.produced.load();
  ASSERT_TRUE(client.round_trip());
  EXPECT_EQ(handler->probe.produced.load(), produced);

  const auto id = client.request("GET", "/hello");
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].body, "hello\n");
}

// The connection's lifetime limit drops it at once, in the middle of a request, whose handler is
// abandoned with it.
TEST(Http2, TheLifetimeLimitDropsTheConnectionAndItsRequests) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture::Options options = http2_options_with(handler);
  options.settings.connection_lifetime_seconds = 1;
  ListenerFixture server(options);
  H2Client client(server.port());
  client.request("GET", "/block");
  ASSERT_TRUE(client.run_until([&] { return handler->in_flight == 1; }));
  ASSERT_TRUE(client.run_until([&] { return client.ended; }, 20s));
  EXPECT_FALSE(client.goaway.has_value());
  ASSERT_TRUE(client.run_until([&] { return handler->ended == 1; }, 20s));
  EXPECT_EQ(handler->in_flight.load(), 1);
}

// "expect: 100-continue": the interim 100 goes out when the handler first reads a body that has
// not begun to arrive.
TEST(Http2, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  const auto head_only = client.request("POST", "/upload-gated", {{"expect", "100-continue"}});
  ASSERT_TRUE(client.run_until([&] { return handler->started == 1; }));
  handler->gate.open();
  ASSERT_TRUE(client.finish(head_only));
  // The request ended with its head: there is no body to wait for, so no 100.
  EXPECT_EQ(client.responses[head_only].interim, 0);
  EXPECT_EQ(client.responses[head_only].body, upload_answer(""));

  // This client holds its body back until the 100 arrives.
  const std::string body = payload(100000);
  const auto id = client.request("POST", "/upload", {{"expect", "100-continue"}}, body, true);
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].interim, 1);
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body, upload_answer(body));
}

// A handler that answers without reading the body: the rest of a small upload is taken in and
// dropped, so the client finishes its request; a large one is stopped with RST_STREAM NO_ERROR.
// Either way the response arrives whole, and what was dropped does not eat up the connection's
// window for the requests after it.
TEST(Http2, UnreadRequestBodiesAreDroppedOrStoppedAndGiveTheirWindowBack) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  struct Case {
    std::size_t size;
    bool declared;  // with a content-length field
    bool finished;  // the client got to send it all
  };
  for (const Case c : {Case{512 << 10, false, true}, Case{512 << 10, true, true}, Case{3 << 20, false, false},
                       Case{3 << 20, true, false}, Case{3 << 20, false, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : ""));
    H2Client::Fields fields;
    if (c.declared) fields.emplace_back("content-length", std::to_string(c.size));
    const auto id = client.request("POST", "/ignore-body", fields, payload(c.size));
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.responses[id].status, 200);
    EXPECT_EQ(client.responses[id].body, "ignored\n");
    EXPECT_EQ(client.responses[id].error_code, 0u);
    EXPECT_EQ(client.uploaded(id) == c.size, c.finished) << client.uploaded(id);
  }
  const std::string body = payload(2 << 20);
  const auto id = client.request("POST", "/upload", {}, body);
  ASSERT_TRUE(client.finish(id, 60s));
  EXPECT_EQ(client.responses[id].body, upload_answer(body));
}

TEST(Http2, ShutdownSendsGoawayAndFinishesTheOpenStreams) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  H2Client client(server.port());
  const auto id = client.request("GET", "/block");
  ASSERT_TRUE(client.run_until([&] { return handler->in_flight == 1; }));

  auto stopped = std::async(std::launch::async, [&] { return server.stop(30s); });
  ASSERT_TRUE(client.run_until([&] { return client.goaway.has_value(); }));
  EXPECT_EQ(client.goaway->error_code, 0u);
  EXPECT_EQ(client.goaway->last_stream_id, id);
  EXPECT_FALSE(client.responses[id].closed);

  handler->gate.open();
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body, "released\n");
  EXPECT_TRUE(client.run_until([&] { return client.ended; }));
  auto outcome = stopped.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

// Real clients over TLS (ALPN "h2") and in cleartext (prior knowledge), uploading and downloading.
TEST(Http2, CurlAndNghttpOverTlsAndPriorKnowledge) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);

  auto handler = std::make_shared<Handler>();
  handler->probe.granted = std::numeric_limits<std::uint64_t>::max();
  ListenerFixture::Options options = http2_options_with(handler);
  options.tls = tls;
  ListenerFixture tls_server(options);
  ListenerFixture plain_server(http2_options_with(handler));

  const std::string body = payload(5 << 20);
  const auto upload = dir.write("upload.bin", body);
  const std::string tls_port = std::to_string(tls_server.port());
  const std::string https = "https://localhost:" + tls_port;
  const std::vector<std::string> tls_flags = {"--cacert", cert.cert.string(), "--resolve",
                                              "localhost:" + tls_port + ":127.0.0.1"};
  const std::string http = "http://127.0.0.1:" + std::to_string(plain_server.port());

  struct Case {
    std::vector<std::string> flags;
    std::string base;
  };
  for (const Case& c : {Case{{"--http2"}, https}, Case{{"--http2-prior-knowledge"}, http}}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_version}"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    if (c.base == https) argv.insert(argv.end(), tls_flags.begin(), tls_flags.end());
    std::vector<std::string> get = argv;
    get.push_back(c.base + "/hello");
    auto fetched = run(get);
    EXPECT_EQ(fetched.out, "hello\n\n2") << c.base << fetched.err;

    std::vector<std::string> post = argv;
    post.insert(post.end(), {"--data-binary", "@" + upload.string(), c.base + "/upload"});
    auto posted = run(post);
    EXPECT_EQ(posted.out, upload_answer(body) + "\n2") << c.base << posted.err;

    std::vector<std::string> big = argv;
    big.insert(big.end(), {"-o", (dir.path() / "down.bin").string(), c.base + "/stream"});
    auto downloaded = run(big);
    EXPECT_EQ(downloaded.out, "\n2") << c.base << downloaded.err;
    EXPECT_EQ(testing::read_file(dir.path() / "down.bin").size(), handler->stream_total.load());

    // A client that reads slowly: the server's socket fills again and again, and each write goes
    // on exactly where the last one stopped (over TLS, inside the record it had begun). Over TLS
    // two bodies go at once on one connection. In cleartext one body goes: this curl (7.88)
    // cannot multiplex transfers over prior knowledge with --parallel and fails with "Error in
    // the HTTP2 framing layer" against any server.
    const bool multiplexed = c.base == https;
    std::vector<const char*> names = {"slow1.bin"};
    if (multiplexed) names.push_back("slow2.bin");
    std::vector<std::string> slow = argv;
    if (multiplexed) slow.push_back("--parallel");
    slow.insert(slow.end(), {"--limit-rate", "6M"});
    for (const char* name : names) slow.insert(slow.end(), {"-o", (dir.path() / name).string(), c.base + "/stream"});
    auto throttled = run(slow);
    EXPECT_EQ(throttled.exit_code, 0) << c.base << throttled.err;
    for (const char* name : names) {
      const std::string got = testing::read_file(dir.path() / name);
      ASSERT_EQ(got.size(), handler->stream_total.load()) << c.base << " " << name;
      std::size_t wrong = 0;
      while (wrong < got.size() && got[wrong] == pattern_at(wrong)) ++wrong;
      EXPECT_EQ(wrong, got.size()) << c.base << " " << name << ": first wrong byte";
    }
  }

  // nghttp: ALPN over TLS, then an upload in cleartext.
  auto alpn = run({"nghttp", "-nv", https + "/hello"});
  EXPECT_NE(alpn.out.find("The negotiated protocol: h2"), std::string::npos) << alpn.out;
  EXPECT_NE(alpn.out.find(":status: 200"), std::string::npos) << alpn.out;
  auto posted = run({"nghttp", "-d", upload.string(), http + "/upload"});
  EXPECT_EQ(posted.out, upload_answer(body)) << posted.err;
}

// The keep-alive ping, with short limits on a connection served directly.
class DirectServer {
 public:
  DirectServer(std::shared_ptr<RequestHandler> handler, Http2Settings settings, ConnectionLimits limits = {})
      : handler_(std::move(handler)), limits_(limits), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    outcome_ = asio::co_spawn(asio::make_strand(io_), serve_one(settings), asio::use_future);
    thread_ = std::thread([this] {
      const ThreadLoopHost host(io_, &loop_);
      io_.run();
    });
  }
  ~DirectServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::optional<Status> outcome(std::chrono::milliseconds limit) {
    if (outcome_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  asio::awaitable<Status> serve_one(Http2Settings settings) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
    if (ec) co_return Error(ec.message());
    DeadlineSweep& sweep = DeadlineSweep::of(socket.get_executor());
    socket.non_blocking(true);
    PlainStream stream(*net::AsioSocket::adopt(*current_loop_host(), socket.release()), 300s, sweep);
    std::array<std::byte, 24> preface;
    auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(preface), use_nothrow);
    if (read_ec) co_return Error(read_ec.message());
    const Connection connection{};
    const ServeContext context{*handler_, connection, limits_, nullptr};
    co_return co_await serve_http2(stream, context, preface, settings);
  }

  std::shared_ptr<RequestHandler> handler_;
  ConnectionLimits limits_;
  // Outlives the io_context: a connection still served when the server is stopped goes with it.
  net::Loop loop_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::future<Status> outcome_;
  std::thread thread_;
};

TEST(Http2, KeepAlivePingsAQuietClientAndDropsOneThatNeverAnswers) {
  Http2Settings settings;
  settings.ping_interval = 100ms;
  settings.ping_ack_limit = 300ms;
  {
    // A client that answers pings stays.
    DirectServer server(std::make_shared<Handler>(), settings);
    H2Client client(server.port());
    EXPECT_FALSE(client.run_until([] { return false; }, 1s));
    EXPECT_FALSE(client.ended);
    EXPECT_GE(client.pings_received, 3);
    const auto id = client.request("GET", "/hello");
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.responses[id].body, "hello\n");
  }
  {
    // One that never does is dropped once the acknowledgement limit has passed.
    DirectServer server(std::make_shared<Handler>(), settings);
    RawClient silent(server.port());
    ASSERT_TRUE(silent.send(std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
    const auto outcome = server.outcome(10s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message(), "keep-alive timed out");
    const std::string seen = silent.read(5s);
    // The server's frames: SETTINGS, WINDOW_UPDATE, then a PING (type 6) with our opaque data.
    EXPECT_NE(seen.find(std::string("\0\0\x08\x06\0\0\0\0\0keepalve", 17)), std::string::npos);
  }
}

TEST(Http2, IdleAndHeadLimitsHoldWhilePingsAndContinuationsArrive) {
  Http2Settings settings;
  settings.ping_interval = 100ms;
  settings.ping_ack_limit = 300ms;
  {
    // A client that answers every keep-alive PING but sends nothing else is idle: after its
    // request, the idle limit ends the connection with a GOAWAY.
    ConnectionLimits limits;
    limits.idle = 1s;
    DirectServer server(std::make_shared<Handler>(), settings, limits);
    H2Client client(server.port());
    const auto id = client.request("GET", "/hello");
    ASSERT_TRUE(client.finish(id));
    ASSERT_TRUE(client.run_until([&] { return client.ended; }, 10s));
    EXPECT_GE(client.pings_received, 3);
    ASSERT_TRUE(client.goaway.has_value());
    EXPECT_EQ(client.goaway->error_code, 0u);
    const auto outcome = server.outcome(5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << outcome->error().message();
  }
  {
    // A request head whose CONTINUATION frames keep coming, slowly, is held to the head limit
    // while the idle limit is far away.
    ConnectionLimits limits;
    limits.header = 1s;
    Http2Settings quiet;  // no keep-alive PING due while the head arrives
    DirectServer server(std::make_shared<Handler>(), quiet, limits);
    RawClient slow(server.port());
    // SETTINGS, then HEADERS on stream 1 without END_HEADERS: GET http /.
    ASSERT_TRUE(slow.send(std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                          std::string("\0\0\x03\x01\x01\0\0\0\x01\x82\x86\x84", 12)));
    std::optional<Status> outcome;
    for (int i = 0; i < 40 && !outcome; ++i) {
      // One more field (a: b) in a CONTINUATION without END_HEADERS.
      if (!slow.send(std::string("\0\0\x05\x09\0\0\0\0\x01\0\x01" "a\x01" "b", 14))) break;
      outcome = server.outcome(200ms);
    }
    if (!outcome) outcome = server.outcome(5s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message(), "request head timed out");
  }
}

TEST(Http2, AClientThatSendsRequestsAndNeverReadsCannotGrowTheServersMemory) {
  auto handler = std::make_shared<Handler>();
  ListenerFixture server(http2_options_with(handler));
  RawClient flood(server.port());
  const int small = 4096;
  ::setsockopt(flood.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(flood.send(std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  const std::size_t before = live_heap_bytes();

  // GET http / on streams 1, 3, 5, ...: 12 bytes each; never a byte read back. The kernel alone
  // holds megabytes of them unread (the server's receive buffer grows up to tcp_rmem's maximum,
  // 32 MiB here, while the server reads fast at first): sending stops only once more than that
  // has gone out unread, or the server has stopped taking them.
  int max_receive_buffer = 32 << 20;
  if (std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem"); rmem) {
    int low = 0, initial = 0;
    rmem >> low >> initial >> max_receive_buffer;
  }
  const std::size_t frame_cap = (static_cast<std::size_t>(max_receive_buffer) + (8u << 20)) / 12;
  std::string batch;
  std::uint32_t stream = 1;
  std::size_t sent_frames = 0;
  bool stalled = false;
  while (sent_frames < frame_cap && !stalled) {
    batch.clear();
    for (int i = 0; i < 1000; ++i, stream += 2) {
      const char head[9] = {0, 0, 3, 1, 5, static_cast<char>((stream >> 24) & 0x7f), static_cast<char>(stream >> 16),
                            static_cast<char>(stream >> 8), static_cast<char>(stream)};
      batch.append(head, 9);
      batch.append("\x82\x86\x84", 3);
    }
    std::size_t offset = 0;
    while (offset < batch.size()) {
      const ssize_t n = ::send(flood.fd(), batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        stalled = true;  // the server ended the connection
        break;
      }
      pollfd ready{flood.fd(), POLLOUT, 0};
      if (::poll(&ready, 1, 2000) <= 0) {
        stalled = true;  // the server stopped reading
        break;
      }
    }
    sent_frames += 1000;
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t after = live_heap_bytes();
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "sent " << sent_frames << " requests; heap " << before << " -> "
                                              << after;
  EXPECT_TRUE(stalled) << "the server read every request of a client that never reads";
}

}  // namespace
}  // namespace kestro
