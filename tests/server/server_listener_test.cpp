// The TCP listener and the connection task against real clients: curl, openssl s_client and raw
// sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <mutex>

#include "server/http1.hpp"
#include "server/server_fixture.hpp"
#include "server/waiting_connections.hpp"
#include "support/certs.hpp"
#include "support/h2_client.hpp"
#include "support/support.hpp"

namespace {
// While set, every accept of the process fails as when it has no descriptor left (EMFILE). Used up
// for real, the descriptors would be missing for the sanitizers' own checks as well.
std::atomic<bool> accepts_out_of_descriptors{false};
}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (accepts_out_of_descriptors.load()) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
}

namespace kestro {
namespace {

using testing::ListenerFixture;
using testing::RawClient;
using testing::run;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace asio = boost::asio;

// A body of the given pieces, each after `delay`, with no known length; `forever` repeats them.
class PiecesBody final : public ResponseBody {
 public:
  PiecesBody(std::vector<std::string> pieces, std::chrono::milliseconds delay, bool forever = false)
      : pieces_(std::move(pieces)), delay_(delay), forever_(forever) {}
  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (is_end_stream()) co_return std::optional<BodyFrame>();
    if (delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::string& piece = pieces_[next_++ % pieces_.size()];
    co_return std::optional<BodyFrame>(BodyFrame::bytes(SharedBytes::copy_of(piece)));
  }
  bool is_end_stream() const noexcept override { return !forever_ && next_ >= pieces_.size(); }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds delay_;
  bool forever_;
  std::size_t next_ = 0;
};

constexpr std::size_t kBigBody = 8 << 20;

// Answers by target: "/echo" reads the body and reports its size, "/chunks" streams three pieces
// of unknown length, "/head" has a reason of its own and fields named in mixed case, "/short" declares more bytes than it sends, "/big" is kBigBody bytes of 'b',
// "/forever" never ends; anything else is "hello\n". Records the connection facts of every
// request.
class TestHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request.connection);
    }
    const std::string_view target = request.path;
    HttpResponse response;
    response.head.result(http::status::ok);
    if (target == "/echo") {
      std::vector<std::byte> buffer(7000);
      std::uint64_t total = 0;
      for (;;) {
        Result<std::size_t> n = co_await request.body->read(buffer);
        if (!n) co_return plain(http::status::bad_request, "broken body\n");
        if (*n == 0) break;
        total += *n;
      }
      co_return plain(http::status::ok, "read " + std::to_string(total) + " bytes\n");
    }
    if (target == "/chunks") {
      response.body = std::make_unique<PiecesBody>(std::vector<std::string>{"one", "two", "three"}, 0ms);
      co_return response;
    }
    if (target == "/short") {
      response.head.set(http::field::content_length, "10");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("12345"));
      co_return response;
    }
    if (target == "/sized") {
      response.head.set(http::field::content_type, "text/plain");
      response.head.set(http::field::content_length, "5");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("12345"));
      co_return response;
    }
    if (target == "/big") {
      response.body = std::make_unique<FullBody>(SharedBytes::from_string(std::string(kBigBody, 'b')));
      co_return response;
    }
    if (target == "/head") {
      response.head.reason("Fine Indeed");
      response.head.set("X-Mixed-Case", "kept");
      response.head.set("CONTENT-TYPE", "text/plain");
      response.head.set("x-empty", "");
      // Names of eight bytes and around sixteen, with the bytes next to 'A' and 'Z' and bytes
      // above 0x7f whose low seven bits are 'A' and 'Z'.
      response.head.set("ABCD-XYZ", "8");
      response.head.set("X-@AZ[`az{^_|~09", "16");
      response.head.set("X-High-\xC1\xDA-Bytes-Z", "17");
      response.body = std::make_unique<FullBody>(SharedBytes::copy_of("hi"));
      co_return response;
    }
    if (target == "/forever") {
      response.body = std::make_unique<PiecesBody>(std::vector<std::string>{"tick\n"}, 100ms, true);
      co_return response;
    }
    co_return plain(http::status::ok, "hello\n");
  }

  std::vector<Connection> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static HttpResponse plain(http::status status, std::string text) {
    HttpResponse response;
    response.head.result(status);
    response.head.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body = std::make_unique<FullBody>(SharedBytes::from_string(std::move(text)));
    return response;
  }
  std::mutex mutex_;
  std::vector<Connection> seen_;
};

// Polls `done` until it holds or `limit` passes; whether it held.
bool listener_wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ListenerFixture::Options with_handler(std::shared_ptr<RequestHandler> handler) {
  ListenerFixture::Options options;
  options.handler = std::move(handler);
  return options;
}

TEST(ServerListener, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto handler = std::make_shared<TestHandler>();
  ListenerFixture server(with_handler(handler));
  ASSERT_TRUE(server.bound());
  auto result = run({"curl", "-s", "--max-time", "20", server.url("/a"), server.url("/b"), server.url("/chunks")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "hello\nhello\nonetwothree");
  const auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const Connection& c : seen) {
    EXPECT_EQ(c.peer_addr, seen[0].peer_addr);
    EXPECT_FALSE(c.tls);
    EXPECT_EQ(c.local_addr.port, server.port());
    EXPECT_EQ(c.client_ip, c.peer_addr.ip);
    EXPECT_FALSE(c.client_ip_from_header);
  }
}

// Records the thread that served each connection (by the client's port).
class ThreadRecorder final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    std::lock_guard lock(mutex);
    threads[request.connection.peer_addr.port].insert(std::this_thread::get_id());
    co_return plain_text_response(200, "ok\n");
  }
  std::mutex mutex;
  std::map<int, std::set<std::thread::id>> threads;
};

// Every request of a connection runs on the one event loop the connection was given; the
// connections are spread over all the loops.
TEST(ServerListener, EachConnectionStaysOnOneEventLoop) {
  auto handler = std::make_shared<ThreadRecorder>();
  auto options = with_handler(handler);
  options.event_loops = 3;
  ListenerFixture server(std::move(options));
  // A loop keeps its first four connections whatever the others hold; twelve reach all three.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& client : clients) {
      ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nhost: t\r\n\r\n"));
      EXPECT_EQ(testing::read_http1_response(*client, "GET").status, 200);
    }
  }
  std::set<std::thread::id> all;
  std::lock_guard lock(handler->mutex);
  ASSERT_EQ(handler->threads.size(), 12u);
  for (const auto& [port, threads] : handler->threads) {
    EXPECT_EQ(threads.size(), 1u) << port;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 3u);
}

// Every loop accepts for itself; a burst of connections opened before any request (a client
// filling its pool) must still be spread over all the loops, not left to the one that woke first.
// A loop keeps the first few connections it accepts whatever the others hold, but ten connections
// over two loops (a load generator's usual pool) must still end close to five each.
TEST(ServerListener, ABurstOfConnectionsIsSpreadOverEveryLoop) {
  struct Case {
    std::size_t loops;
    int clients;
    int most_per_loop;
  };
  for (const Case c : {Case{4, 32, 16}, Case{2, 10, 6}}) {
    SCOPED_TRACE(std::to_string(c.clients) + " connections over " + std::to_string(c.loops) + " loops");
    auto handler = std::make_shared<ThreadRecorder>();
    auto options = with_handler(handler);
    options.event_loops = c.loops;
    ListenerFixture server(std::move(options));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.clients; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
    for (auto& client : clients) {
      ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nhost: t\r\n\r\n"));
      EXPECT_EQ(testing::read_http1_response(*client, "GET").status, 200);
    }
    std::map<std::thread::id, int> per_loop;
    std::lock_guard lock(handler->mutex);
    ASSERT_EQ(handler->threads.size(), static_cast<std::size_t>(c.clients));
    for (const auto& [port, threads] : handler->threads) {
      ASSERT_EQ(threads.size(), 1u) << port;
      ++per_loop[*threads.begin()];
    }
    EXPECT_EQ(per_loop.size(), c.loops);
    for (const auto& [thread, count] : per_loop) EXPECT_LE(count, c.most_per_loop);
  }
}

// Answers every request with how often the thread that serves it has waited for readiness.
class WaitCounter final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    const LoopFigures* loop = request.connection.loop;
    co_return plain_text_response(200, std::to_string(loop != nullptr && loop->has_loop() ? *loop->waits : 0));
  }
};

// A loop that cannot take a waiting connection (no descriptor left) pauses its accepts and tries
// again after a back-off. The connection stays queued meanwhile; the loop must neither spin on it
// (it still serves its other connections and sleeps between them) nor forget it: once descriptors
// are free again, the connection is accepted and answered.
TEST(ServerListener, AnAcceptThatRunsOutOfDescriptorsPausesAndResumes) {
  auto options = with_handler(std::make_shared<WaitCounter>());
  options.event_loops = 1;
  ListenerFixture server(std::move(options));
  RawClient served(server.port());
  auto waits = [&] {
    EXPECT_TRUE(served.send("GET / HTTP/1.1\r\nhost: t\r\n\r\n"));
    const testing::Http1Response response = testing::read_http1_response(served, "GET");
    EXPECT_EQ(response.status, 200);
    return std::stoull(response.body.empty() ? "0" : response.body);
  };
  waits();
  accepts_out_of_descriptors = true;
  RawClient waiting(server.port());
  const std::uint64_t first = waits();
  std::this_thread::sleep_for(400ms);
  const std::uint64_t second = waits();
  // The back-off's pauses (10, 20, 40, ... ms) and the two requests make a handful of waits; a
  // loop woken for the queued connection at every wait makes them by the thousand.
  EXPECT_LT(second - first, 200u);
  accepts_out_of_descriptors = false;
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nhost: t\r\n\r\n"));
  EXPECT_EQ(testing::read_http1_response(waiting, "GET").status, 200);
  EXPECT_GT(waits(), second);
}

// A new connection reads its socket at once, or (when its loop's recent first reads mostly found
// nothing) waits for the loop to report the socket, which joins the loop's reactor only then; each
// loop waits for the listening socket's next connection without registering the socket again: a
// wait that missed its edge would leave a connection unserved (or waiting in the backlog) for
// good. So however the
// first bytes come (at once, after every loop has gone idle, in pieces, or only a close) and however
// connections follow each other (one at a time after idle gaps, in bursts), each is answered, or
// closed when it closes first.
TEST(ServerListener, EveryNewConnectionIsServedHoweverItsFirstBytesCome) {
  auto options = with_handler(std::make_shared<TestHandler>());
  options.event_loops = 3;
  ListenerFixture server(std::move(options));
  const std::string request = "GET / HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;     // before each round's connections are opened
    std::chrono::milliseconds before;  // between the connect and the first byte
    std::size_t first_piece;           // 0: the request in one piece
    bool sends;                        // false: the client only closes its side
    int burst;                         // connections opened together
    bool at_connect;                   // each sends right after its own connect, not after all
  };
  const Case cases[] = {
      {"at once, one connection at a time after idle gaps", 30ms, 0ms, 0, true, 1, false},
      {"after the loops have gone idle", 0ms, 50ms, 0, true, 1, false},
      {"in two pieces", 0ms, 0ms, 20, true, 1, false},
      {"after an idle gap, late and in pieces", 20ms, 30ms, 5, true, 1, false},
      {"nothing but a close", 0ms, 20ms, 0, false, 1, false},
      {"bursts of twelve", 20ms, 0ms, 0, true, 12, false},
      {"bursts of twelve, late", 0ms, 40ms, 0, true, 12, false},
      // By now most first reads on every loop have found nothing, so new connections wait for
      // their socket's first report instead of reading at once (every sixteenth still reads):
      // requests that are there before that wait begins, on the loop that accepted them or on
      // the one it handed them to, must still be seen.
      {"bursts of twelve, at once after late ones", 20ms, 0ms, 0, true, 12, false},
      {"at once, one connection at a time after late bursts", 30ms, 0ms, 0, true, 1, false},
      {"bursts of twelve, late again", 0ms, 40ms, 0, true, 12, false},
      {"bursts of twelve, in two pieces", 0ms, 0ms, 20, true, 12, false},
      // Each request follows its own connect at once, a burst at a time, while the loops wait
      // first: many are there before the loop that serves them (often not the one that accepted
      // them) has even seen the connection.
      {"bursts of twelve, each sent as it connects", 20ms, 0ms, 0, true, 12, true},
      {"bursts of twelve, each sent as it connects, in two pieces", 20ms, 0ms, 20, true, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 6; ++round) {
      std::this_thread::sleep_for(c.gap);
      std::vector<std::unique_ptr<RawClient>> clients;
      std::size_t sent = 0;  // clients whose first bytes went with their connect
      for (int i = 0; i < c.burst; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        if (!c.at_connect) continue;
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(c.first_piece == 0 ? std::string_view(request)
                                                            : std::string_view(request).substr(0, c.first_piece)));
        ++sent;
      }
      std::this_thread::sleep_for(c.before);
      for (std::size_t k = 0; k < clients.size(); ++k) {
        auto& client = clients[k];
        ASSERT_TRUE(client->connected());
        if (k < sent) {
          if (c.first_piece != 0) {
            if (k == 0) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(client->send(std::string_view(request).substr(c.first_piece)));
          }
          continue;
        }
        if (!c.sends) {
          ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
          continue;
        }
        if (c.first_piece == 0) {
          ASSERT_TRUE(client->send(request));
          continue;
        }
        ASSERT_TRUE(client->send(std::string_view(request).substr(0, c.first_piece)));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client->send(std::string_view(request).substr(c.first_piece)));
      }
      for (auto& client : clients) {
        if (c.sends) {
          const testing::Http1Response response = testing::read_http1_response(*client, "GET");
          EXPECT_EQ(response.status, 200);
          EXPECT_EQ(response.body, "hello\n");
        }
        EXPECT_TRUE(client->closed_by_peer(10s));
      }
    }
  }
}

// Many clients connecting at the same moment from several threads, accepted by several loops at
// once, each asking for an answer that never ends (so none waits for a request, and no slot can
// be taken from it): exactly max_connections of them are served, every other one is closed and
// counted, and the slots all come back once the served ones close.
TEST(ServerListener, TheConnectionLimitHoldsExactlyUnderConcurrentConnects) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.max_connections = 10;
  options.settings.mode = Mode::off;
  options.event_loops = 4;
  ListenerFixture server(options);

  // Connects `count` clients from each of `threads` threads at once and asks each for "/"; returns
  // the clients that were answered (left open) and the number closed without an answer.
  auto connect_all = [&](int threads, int count) {
    std::mutex mutex;
    std::vector<std::unique_ptr<RawClient>> served;
    int refused = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<std::unique_ptr<RawClient>> mine;
        for (int i = 0; i < count; ++i) mine.push_back(std::make_unique<RawClient>(server.port()));
        for (auto& client : mine) {
          client->send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
          const bool answered = client->read(20s, "tick\n").find("tick\n") != std::string::npos;
          std::lock_guard lock(mutex);
          if (answered) {
            served.push_back(std::move(client));
          } else {
            ++refused;
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    return std::pair{std::move(served), refused};
  };

  auto [served, refused] = connect_all(6, 6);
  EXPECT_EQ(served.size(), 10u);
  EXPECT_EQ(refused, 26);
  EXPECT_EQ(server.gate().connection_rejected(), 26u);
  EXPECT_EQ(server.slots().available(), 0u);

  served.clear();
  ASSERT_TRUE(server.wait_free_slots(10, 20s));
  auto [again, refused_again] = connect_all(4, 3);
  EXPECT_EQ(again.size(), 10u);
  EXPECT_EQ(refused_again, 2);
  EXPECT_EQ(server.gate().connection_rejected(), 28u);
}

// The server's own descriptor of the connection whose client end is `client_fd` (the listener
// runs in this process), or -1.
int server_end_of(int client_fd) {
  auto port_of = [](const sockaddr_storage& address) -> int {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  };
  sockaddr_storage client{};
  socklen_t size = sizeof client;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &size) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (fd == client_fd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (port_of(peer) == port_of(client)) return fd;
  }
  return -1;
}

// Nagle's algorithm is off on every served connection, whichever loop accepted it, on a listener
// bound to one address and on a dual-stack wildcard one.
TEST(ServerListener, EveryServedConnectionHasNagleOff) {
  for (const std::string listen : {"127.0.0.1:0", "[::]:0"}) {
    ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
    options.listen = listen;
    options.event_loops = 3;
    ListenerFixture server(options);
    if (!server.bound()) continue;  // no IPv6 here
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(clients.back()->read(10s, "hello\n").find("hello\n"), std::string::npos) << listen;
    }
    for (auto& client : clients) {
      const int fd = server_end_of(client->fd());
      ASSERT_GE(fd, 0) << listen;
      int nodelay = 0;
      socklen_t size = sizeof nodelay;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
      EXPECT_EQ(nodelay, 1) << listen;
    }
  }
}

TEST(ServerListener, MinimalHandlerAnswersNotFound) {
  ListenerFixture server({});
  auto result = run({"curl", "-s", "-i", "--max-time", "20", server.url("/anything")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\r\n\r\nNot Found\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("content-length: 10\r\n"), std::string::npos) << result.out;
}

TEST(ServerListener, RequestHeadsAreLimitedTo32KiB) {
  struct Case {
    std::size_t header_bytes;
    std::string status;
  };
  const std::vector<Case> cases = {{30 * 1024, "200"}, {40 * 1024, "431"}};
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  for (const Case& c : cases) {
    const std::string header = "X-Big: " + std::string(c.header_bytes, 'a');
    auto result =
        run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-H", header, server.url("/")});
    EXPECT_EQ(result.out, c.status) << c.header_bytes;
  }
}

TEST(ServerListener, MalformedRequestsAreRefused) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string reply = client.read(10s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << reply;  // nothing after the refusal
    EXPECT_TRUE(client.closed_by_peer(10s));
  }
}

// When the server ends a connection while the client may still be sending (a request body it did
// not read, a refused request, a close the client did not ask for), what the client sends after
// the last answer is read and dropped: the client sees the answer and a clean end, never a reset.
// A client that asked for the close sends nothing more, and its connection is closed at once: a
// later send meets a reset.
// The exact head bytes: status line with the response's own reason, field names in lower case
// (known and unknown ones, of every length around a word, bytes other than letters kept), an
// empty value, the fields finalisation adds (the date last, or before a content-length it adds),
// and the framing fields the connection adds for each version and keep-alive choice.
TEST(ServerListener, ResponseHeadsAreWrittenByteForByte) {
  struct Case {
    std::string name;
    std::string request;  // answered first; a closing request follows it
    std::string head;     // "<date>" stands for the date value
    std::string body;
  };
  const std::string fields =
      "x-mixed-case: kept\r\ncontent-type: text/plain\r\nx-empty: \r\nabcd-xyz: 8\r\nx-@az[`az{^_|~09: 16\r\n"
      "x-high-\xC1\xDA-bytes-z: 17\r\ndate: <date>\r\n";
  const std::vector<Case> cases = {
      {"HTTP/1.1 keep-alive", "GET /head HTTP/1.1\r\nhost: t\r\n\r\n",
       "HTTP/1.1 200 Fine Indeed\r\n" + fields + "content-length: 2\r\n\r\n", "hi"},
      {"HTTP/1.1 close", "GET /head HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 200 Fine Indeed\r\n" + fields + "content-length: 2\r\nconnection: close\r\n\r\n", "hi"},
      {"HTTP/1.0 keep-alive", "GET /head HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 Fine Indeed\r\n" + fields + "content-length: 2\r\nconnection: keep-alive\r\n\r\n", "hi"},
      {"HTTP/1.0", "GET /head HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 Fine Indeed\r\n" + fields + "content-length: 2\r\nconnection: close\r\n\r\n", "hi"},
      {"chunked", "GET /chunks HTTP/1.1\r\nhost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\ndate: <date>\r\ntransfer-encoding: chunked\r\n\r\n", "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"},
      {"length given", "GET /sized HTTP/1.1\r\nhost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\ndate: <date>\r\n\r\n", "12345"},
      {"length given, close", "GET /sized HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\ndate: <date>\r\nconnection: close\r\n\r\n",
       "12345"},
      {"length given, HEAD", "HEAD /sized HTTP/1.1\r\nhost: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\ndate: <date>\r\n\r\nHTTP/1.1 200 OK\r\n", ""},
  };
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request + "GET /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n"));
    std::string reply = client.read(10s);
    // The date is the one value that changes.
    const std::size_t date = reply.find("date: ");
    ASSERT_NE(date, std::string::npos) << reply;
    const std::size_t date_end = reply.find("\r\n", date);
    reply.replace(date + 6, date_end - date - 6, "<date>");
    EXPECT_TRUE(reply.starts_with(c.head + c.body)) << reply;
  }
}

TEST(ServerListener, AClosingConnectionDropsWhatTheClientStillSends) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
    std::string more;  // sent in pieces after the answer
    bool reset;
  };
  const std::string body_piece(16384, 'x');
  const std::vector<Case> cases = {
      {"unread large body", "POST /hello HTTP/1.1\r\nhost: t\r\ncontent-length: 4194304\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "hello\n", body_piece, false},
      {"refused head", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n",
       "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n", false},
      {"HTTP/1.0 keep-alive answered until the close", "GET /chunks HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "onetwothree", "GET /hello HTTP/1.0\r\n\r\n", false},
      {"close asked for", "GET /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "hello\n", "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n", true},
  };
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    // The whole answer, up to the server's end of sending.
    const std::string reply = client.read(10s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;

    bool reset = false;
    for (int i = 0; i < 8 && !reset; ++i) {
      reset = !client.send(c.more);
      std::this_thread::sleep_for(20ms);
    }
    ::shutdown(client.fd(), SHUT_WR);
    pollfd p{client.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    const ssize_t n = ::recv(client.fd(), &byte, 1, 0);
    if (n < 0) reset = true;
    EXPECT_LE(n, 0);
    EXPECT_EQ(reset, c.reset);
  }
}

// The last bytes of an answer after which the connection closes wait in the socket for the close
// to send them together with the end of the stream: whatever the answer's shape, every byte of it
// reaches the client before the end.
TEST(ServerListener, AnAnswerBeforeTheCloseArrivesWhole) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"small body", "GET /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "hello\n"},
      {"body larger than the socket takes at once", "GET /big HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", std::string(kBigBody, 'b')},
      {"chunked body", "GET /chunks HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"},
      {"HTTP/1.0, ended by the close", "GET /chunks HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "onetwothree"},
      {"head only", "HEAD /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"unread body, lingering close", "POST /hello HTTP/1.1\r\nhost: t\r\ncontent-length: 4194304\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "hello\n"},
  };
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string reply = client.read(30s);
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply.substr(0, 200);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 200);
    const std::string_view body = std::string_view(reply).substr(head_end + 4);
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body) << body.substr(0, 200);
    EXPECT_TRUE(client.closed_by_peer(10s));
  }
}

TEST(ServerListener, TheHttp2PrefaceIsNotTakenForAnHttp1Request) {
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(std::string(kHttp2Preface) + std::string("\0\0\0\4\0\0\0\0\0", 9)));
  // No HTTP/1.1 refusal: the connection went to the HTTP/2 side, which opens with its SETTINGS.
  const std::string answer = client.read(10s, std::string("\x04\0\0\0\0\0", 6));
  ASSERT_GE(answer.size(), 9u);
  EXPECT_EQ(answer.substr(3, 6), std::string("\x04\0\0\0\0\0", 6));
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
}

// A connection in the middle of a request keeps its slot: with max_connections 1, a second
// connection is closed at once and counted. Once the first waits for its next request, a new
// connection takes its slot, and it is closed without an answer (and counted too).
TEST(ServerListener, MaxConnectionsOneRejectsTheSecondConnection) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.max_connections = 1;
  options.settings.mode = Mode::off;
  ListenerFixture server(options);

  RawClient first(server.port());
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // the head is not complete yet

  RawClient second(server.port());
  EXPECT_TRUE(second.closed_by_peer(10s));
  EXPECT_EQ(server.gate().connection_rejected(), 1u);

  // The first connection keeps being served.
  ASSERT_TRUE(first.send("\r\n"));
  ASSERT_NE(first.read(10s, "hello\n").find("hello\n"), std::string::npos);
  auto third = run({"curl", "-s", "--max-time", "20", server.url("/")});
  EXPECT_EQ(third.out, "hello\n");
  EXPECT_EQ(first.read(10s), "");
  EXPECT_EQ(server.gate().connection_rejected(), 2u);
  EXPECT_TRUE(server.wait_free_slots(1, 10s));
}

// When every slot is taken, a new connection takes the slot of the connection that has waited
// longest for a request: one silent since it connected, one between keep-alive requests over
// HTTP/1.1, one with no stream open over HTTP/2. That one is closed without an answer; connections
// in the middle of an answer keep their slots, and a newcomer finds none to take once no connection
// waits.
TEST(ServerListener, NewConnectionsTakeTheSlotsOfConnectionsWaitingForARequest) {
  struct Victim {
    std::string name;
    std::function<std::function<bool()>(int port)> open;  // gives a check that the victim is closed
  };
  const std::vector<Victim> victims = {
      {"silent since it connected",
       [](int port) {
         auto client = std::make_shared<RawClient>(port);
         return [client] { return client->closed_by_peer(10s); };
       }},
      {"between keep-alive requests",
       [](int port) {
         auto client = std::make_shared<RawClient>(port);
         EXPECT_TRUE(client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
         EXPECT_NE(client->read(10s, "hello\n").find("hello\n"), std::string::npos);
         return [client] { return client->read(10s).empty() && client->closed_by_peer(1s); };
       }},
      {"HTTP/2 with no stream open",
       [](int port) {
         auto client = std::make_shared<testing::H2Client>(port);
         EXPECT_TRUE(client->finish(client->request("GET", "/")));
         return [client] { return client->run_until([] { return false; }, 10s), client->ended; };
       }},
  };
  for (const Victim& victim : victims) {
    SCOPED_TRACE(victim.name);
    ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
    options.settings.max_connections = 2;
    options.settings.mode = Mode::off;
    ListenerFixture server(options);

    RawClient busy(server.port());
    ASSERT_TRUE(busy.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(busy.read(10s, "tick\n").find("tick\n"), std::string::npos);
    const auto closed = victim.open(server.port());
    ASSERT_TRUE(listener_wait_until([&] { return server.slots().waiting().waiting_count() == 1; }, 10s));

    auto newcomer = run({"curl", "-s", "--max-time", "20", server.url("/")});
    EXPECT_EQ(newcomer.out, "hello\n");
    EXPECT_TRUE(closed());
    EXPECT_EQ(server.gate().connection_rejected(), 1u);
    const std::string streamed = busy.read(1s);
    EXPECT_NE(streamed.find("tick\n\r\n5\r\ntick\n"), std::string::npos) << streamed;

    // Two busy connections: nothing waits, and the next newcomer is refused.
    ASSERT_TRUE(server.wait_free_slots(1, 10s));
    RawClient second_busy(server.port());
    ASSERT_TRUE(second_busy.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(second_busy.read(10s, "tick\n").find("tick\n"), std::string::npos);
    RawClient refused(server.port());
    ASSERT_TRUE(refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(refused.read(10s), "");
    EXPECT_EQ(server.gate().connection_rejected(), 2u);
  }
}

// The one that has waited longest goes first.
TEST(ServerListener, TheConnectionWaitingLongestGivesItsSlotUpFirst) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.max_connections = 2;
  options.settings.mode = Mode::off;
  options.event_loops = 2;
  ListenerFixture server(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(client.read(10s, "hello\n").find("hello\n"), std::string::npos);
    ASSERT_TRUE(listener_wait_until([&] { return server.slots().waiting().waiting_count() == clients.size(); }, 10s));
    std::this_thread::sleep_for(20ms);
  }
  auto newcomer = run({"curl", "-s", "--max-time", "20", server.url("/")});
  EXPECT_EQ(newcomer.out, "hello\n");
  EXPECT_TRUE(clients[0]->closed_by_peer(10s));
  ASSERT_TRUE(clients[1]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(clients[1]->read(10s, "hello\n").find("hello\n"), std::string::npos);
}

// A connection that sends nothing is held by the kernel, in no slot of the server, until about a
// second has passed: a client that sends its request at once is served beside it even when the
// only slot would otherwise be gone. Then the silent one is accepted, takes the slot and is
// closed at its head limit, and the slot serves again.
TEST(ServerListener, SilentConnectionsTakeNoSlotUntilTheKernelHandsThemOver) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.max_connections = 1;
  options.settings.header_seconds = 1;
  options.settings.mode = Mode::off;
  ListenerFixture server(options);

  const auto start = std::chrono::steady_clock::now();
  RawClient silent(server.port());
  RawClient talking(server.port());
  ASSERT_TRUE(talking.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(talking.read(10s, "hello\n").find("hello\n"), std::string::npos);
  EXPECT_TRUE(talking.closed_by_peer(10s));
  EXPECT_EQ(server.gate().connection_rejected(), 0u);

  EXPECT_TRUE(silent.closed_by_peer(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(server.gate().connection_rejected(), 0u);
  EXPECT_TRUE(server.wait_free_slots(1, 10s));
  auto after = run({"curl", "-s", "--max-time", "20", server.url("/")});
  EXPECT_EQ(after.out, "hello\n");
}

TEST(ServerListener, ConnectionTimeLimits) {
  struct Case {
    std::string name;
    std::function<void(ProtectionSettings&)> configure;
    std::string send;  // sent at once; the server must then close the connection by itself
  };
  const std::vector<Case> cases = {
      {"idle", [](ProtectionSettings& s) { s.idle_connection_seconds = 1; }, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header", [](ProtectionSettings& s) { s.header_seconds = 1; }, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"silent", [](ProtectionSettings& s) { s.header_seconds = 1; }, ""},
      {"lifetime", [](ProtectionSettings& s) { s.connection_lifetime_seconds = 1; },
       "GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
    c.configure(options.settings);
    ListenerFixture server(options);
    RawClient client(server.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(c.send));
    EXPECT_TRUE(client.closed_by_peer(15s)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << c.name;
  }
}

// The idle, head and lifetime limits of some connections end them at their time while other
// connections on the same loops stay busy with one request after another (busy neighbours must
// neither hold the limits back nor be cut by them).
TEST(ServerListener, TimeLimitsHoldBesideBusyConnections) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.idle_connection_seconds = 1;
  options.settings.header_seconds = 2;
  options.settings.connection_lifetime_seconds = 3;
  ListenerFixture server(options);

  std::atomic<bool> done = false;
  std::atomic<int> busy_failures = 0;
  std::atomic<long> busy_answers = 0;
  std::vector<std::thread> busy;
  for (int i = 0; i < 8; ++i) {
    busy.emplace_back([&] {
      // A new connection each second keeps every busy client below the lifetime limit.
      while (!done) {
        RawClient client(server.port());
        for (auto until = std::chrono::steady_clock::now() + 1s; !done && std::chrono::steady_clock::now() < until;) {
          if (!client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") ||
              testing::read_http1_response(client, "GET", 5s).status != 200) {
            ++busy_failures;
            return;
          }
          ++busy_answers;
        }
      }
    });
  }

  struct Case {
    std::string name;
    std::string first;  // sent at once
    std::string trickle;  // then sent a byte at a time, every 250 ms, until the server closes
    std::chrono::milliseconds earliest;
    std::chrono::milliseconds latest;
  };
  const std::vector<Case> cases = {
      {"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", 900ms, 2500ms},
      // Silent, it is handed over by the kernel about a second after it was made.
      {"idle before a request", "", "", 900ms, 3500ms},
      {"slow request head", "GET / HTTP/1.1\r\n", std::string(64, 'x'), 1900ms, 3500ms},
      {"lifetime", "GET /forever HTTP/1.1\r\nHost: x\r\n\r\n", "", 2900ms, 4500ms},
  };
  std::vector<std::thread> watchers;
  std::vector<std::chrono::milliseconds> took(cases.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    watchers.emplace_back([&, i] {
      RawClient client(server.port());
      const Case& c = cases[i];
      if (!c.first.empty()) client.send(c.first);
      bool closed = false;
      for (std::size_t k = 0; !closed && k < 40; ++k) {
        if (!c.trickle.empty()) client.send(c.trickle.substr(k % c.trickle.size(), 1));
        closed = client.closed_by_peer(250ms);
      }
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  for (auto& watcher : watchers) watcher.join();
  done = true;
  for (auto& thread : busy) thread.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_GE(took[i], cases[i].earliest) << cases[i].name;
    EXPECT_LE(took[i], cases[i].latest) << cases[i].name;
  }
  EXPECT_EQ(busy_failures, 0);
  EXPECT_GT(busy_answers, 100);
}

// Answers every request from a step that is done at once, so that HTTP/1.1 serves it without a
// coroutine.
class ReadyHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return answer(request); }
  Step<HttpResponse> start_request(HttpRequest& request) override { co_return answer(request); }

 private:
  static HttpResponse answer(const HttpRequest& request) {
    return plain_text_response(200, "ready " + request.path + "\n");
  }
};

// Many keep-alive connections left waiting after their answers (ready at once, or from a
// coroutine) all end at the idle limit, or at the lifetime limit when that comes first, and the
// server serves on and stops cleanly.
TEST(ServerListener, ManyIdleConnectionsEndAtTheirTimeLimits) {
  struct Case {
    std::string name;
    std::shared_ptr<RequestHandler> handler;
    std::uint64_t idle_seconds;
    std::uint64_t lifetime_seconds;
    std::chrono::milliseconds earliest;  // after the connection's last answer (idle) or its start
    std::chrono::milliseconds latest;
  };
  const std::vector<Case> cases = {
      {"ready, idle limit", std::make_shared<ReadyHandler>(), 1, 60, 900ms, 3000ms},
      {"waiting, idle limit", std::make_shared<TestHandler>(), 1, 60, 900ms, 3000ms},
      {"ready, lifetime limit", std::make_shared<ReadyHandler>(), 60, 2, 1900ms, 5000ms},
      {"waiting, lifetime limit", std::make_shared<TestHandler>(), 60, 2, 1900ms, 5000ms},
  };
  constexpr int kConnections = 100;
  for (const Case& c : cases) {
    ListenerFixture::Options options = with_handler(c.handler);
    options.settings.idle_connection_seconds = c.idle_seconds;
    options.settings.connection_lifetime_seconds = c.lifetime_seconds;
    ListenerFixture server(options);
    const bool by_lifetime = c.lifetime_seconds < c.idle_seconds;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::chrono::steady_clock::time_point> since;
    for (int i = 0; i < kConnections; ++i) {
      const auto opened = std::chrono::steady_clock::now();
      auto& client = *clients.emplace_back(std::make_unique<RawClient>(server.port()));
      // Two pipelined requests, then nothing.
      ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")) << c.name;
      const auto answers = testing::read_http1_responses(client, {"GET", "GET"}, 10s);
      ASSERT_EQ(answers.size(), 2u) << c.name;
      for (const auto& answer : answers) {
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_TRUE(answer.complete && !answer.closed) << c.name;
      }
      since.push_back(by_lifetime ? opened : std::chrono::steady_clock::now());
    }
    // Wait for every connection's close, all at once.
    std::vector<std::optional<std::chrono::steady_clock::time_point>> closed(clients.size());
    for (std::size_t left = clients.size(); left > 0;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (closed[i]) continue;
        fds.push_back(pollfd{clients[i]->fd(), POLLIN, 0});
        which.push_back(i);
      }
      ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0) << c.name << ": " << left << " connections stay open";
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        char byte;
        EXPECT_LE(::recv(fds[k].fd, &byte, 1, 0), 0) << c.name << ": bytes on an idle connection";
        closed[which[k]] = now;
        --left;
      }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*closed[i] - since[i]);
      EXPECT_GE(took, c.earliest) << c.name << " " << i;
      EXPECT_LE(took, c.latest) << c.name << " " << i;
    }
    RawClient late(server.port());
    ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(testing::read_http1_response(late, "GET", 10s).status, 200) << c.name;
    auto outcome = server.stop(20s);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_TRUE(outcome->has_value()) << c.name;
  }
}

// Requests that arrive in one burst beyond what one read takes are all answered, and the
// connection then waits for the next: pipelined requests of 128 bytes each (so that reads of any
// power-of-two size end on request boundaries and the connection has to notice the bytes left in
// the socket without a new arrival), and one request whose head spans several reads. Answered at
// once and from a coroutine alike.
TEST(ServerListener, RequestsBeyondOneReadAreAllAnswered) {
  struct Case {
    std::string name;
    std::shared_ptr<RequestHandler> handler;
    std::string body_prefix;  // the answer's body before the path, "" for a fixed body
  };
  const std::vector<Case> cases = {
      {"ready", std::make_shared<ReadyHandler>(), "ready "},
      {"waiting", std::make_shared<TestHandler>(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerFixture server(with_handler(c.handler));
    RawClient client(server.port());

    constexpr int kRequests = 100;
    std::string burst;
    std::vector<std::string> paths;
    for (int i = 0; i < kRequests; ++i) {
      std::string request = "GET /p" + std::to_string(1000 + i) + " HTTP/1.1\r\nhost: x\r\nx-pad: ";
      request += std::string(128 - request.size() - 4, 'a') + "\r\n\r\n";
      ASSERT_EQ(request.size(), 128u);
      burst += request;
      paths.push_back("/p" + std::to_string(1000 + i));
    }
    ASSERT_TRUE(client.send(burst));
    const auto answers =
        testing::read_http1_responses(client, std::vector<std::string_view>(kRequests, "GET"), 20s);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_EQ(answers[i].status, 200) << i;
      EXPECT_EQ(answers[i].body, c.body_prefix.empty() ? "hello\n" : c.body_prefix + paths[i] + "\n") << i;
      EXPECT_TRUE(answers[i].complete && !answers[i].closed) << i;
    }

    ASSERT_TRUE(client.send("GET /long HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(20000, 'b') + "\r\n\r\n"));
    const auto long_head = testing::read_http1_response(client, "GET");
    EXPECT_EQ(long_head.status, 200);
    EXPECT_EQ(long_head.body, c.body_prefix.empty() ? "hello\n" : c.body_prefix + "/long\n");
    EXPECT_FALSE(long_head.closed);
  }
}

// Answers of 8000 bytes and the request's path, ready at once.
class LargeReadyHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return answer(request); }
  Step<HttpResponse> start_request(HttpRequest& request) override { co_return answer(request); }

 private:
  static HttpResponse answer(const HttpRequest& request) {
    return plain_text_response(200, std::string(8000, 'a') + request.path + "\n");
  }
};

// Answers sent at the end of their loop's turn, to a client that sends request after request
// without reading: once the sockets are full (more answers than the kernel buffers on both sides
// hold) the answers wait with the server, and when the client reads, every answer arrives whole
// and in order; the last request asks for the close, which follows the last answer.
TEST(ServerListener, AnswersToAClientThatDoesNotReadAllArriveInOrderLater) {
  ListenerFixture server(with_handler(std::make_shared<LargeReadyHandler>()));
  const std::string script = R"(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", int(sys.argv[1])))
n = 800
for i in range(n):
    close = b"Connection: close\r\n" if i == n - 1 else b""
    s.sendall(b"GET /%04d HTTP/1.1\r\nHost: x\r\n%s\r\n" % (i, close))
    time.sleep(0.001)
s.settimeout(30)
bodies = [b"a" * 8000 + b"/%04d\n" % i for i in range(n)]
chunks = []
while True:
    d = s.recv(1 << 20)
    if not d:
        break
    chunks.append(d)
got = b"".join(chunks)
at = 0
for i, body in enumerate(bodies):
    head_end = got.find(b"\r\n\r\n", at)
    if head_end < 0 or not got.startswith(b"HTTP/1.1 200", at) or got[head_end + 4:head_end + 4 + len(body)] != body:
        print("answer", i, "wrong")
        sys.exit(1)
    at = head_end + 4 + len(body)
print("answers", n, "rest", len(got) - at)
)";
  auto result = run({"python3", "-c", script, std::to_string(server.port())});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "answers 800 rest 0\n") << result.err;
}

TEST(ServerListener, ProgressKeepsAConnectionPastTheIdleLimit) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.idle_connection_seconds = 1;
  ListenerFixture server(options);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.send("x"));
  }
  EXPECT_NE(client.read(10s, "read 8 bytes\n").find("read 8 bytes\n"), std::string::npos);
}

TEST(ServerListener, StreamedBodies) {
  ListenerFixture server(with_handler(std::make_shared<TestHandler>()));
  testing::TempDir dir;
  const auto upload = dir.write("upload.bin", std::string(300000, 'u'));

  auto chunked = run({"curl", "-s", "-i", "--max-time", "20", server.url("/chunks")});
  EXPECT_NE(chunked.out.find("transfer-encoding: chunked\r\n"), std::string::npos) << chunked.out;
  EXPECT_TRUE(chunked.out.ends_with("\r\n\r\nonetwothree")) << chunked.out;

  auto old_client = run({"curl", "-s", "--http1.0", "--max-time", "20", server.url("/chunks")});
  EXPECT_EQ(old_client.out, "onetwothree");

  auto echo = run({"curl", "-s", "--max-time", "20", "-H", "Expect: 100-continue", "--data-binary",
                   "@" + upload.string(), server.url("/echo")});
  EXPECT_EQ(echo.out, "read 300000 bytes\n");

  // A body shorter than its declared length is never passed off as complete.
  auto short_body = run({"curl", "-s", "--max-time", "20", server.url("/short")});
  EXPECT_EQ(short_body.exit_code, 18) << short_body.err;
}

TEST(ServerListener, SilentTlsClientIsDroppedAfterTheHandshakeLimit) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);

  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.handshake_seconds = 1;
  options.tls = tls;
  ListenerFixture server(options);

  RawClient silent(server.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(15s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  auto curl = run({"curl", "-s", "--http1.1", "--cacert", cert.cert.string(), "--resolve",
                   "localhost:" + std::to_string(server.port()) + ":127.0.0.1", "--max-time", "20", url, url});
  EXPECT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_EQ(curl.out, "hello\nhello\n");

  testing::RunOptions input;
  input.stdin_text = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto s_client = run({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                       "-servername", "localhost", "-alpn", "http/1.1"},
                      input);
  EXPECT_NE(s_client.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << s_client.out << s_client.err;
  EXPECT_TRUE(s_client.out.ends_with("hello\n")) << s_client.out;
}

// TLS runs straight on the socket: requests that arrive as several records in one segment are
// all answered (the records OpenSSL read ahead are served before the connection waits on the
// socket again), a client that reads slowly gets a large body whole, and an idle TLS connection
// is closed at the idle limit.
TEST(ServerListener, TlsConnections) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.idle_connection_seconds = 2;
  options.tls = tls;
  options.event_loops = 2;
  ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  const std::string port = std::to_string(server.port());

  // Three requests, each its own record, leave in one send; then the client waits for the close.
  const std::string pipelined = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(outgoing.read())
        incoming.write(sock.recv(65536))
for path, last in (("/a", False), ("/b", False), ("/c", True)):
    close = "Connection: close\r\n" if last else ""
    tls.write(("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path, close)).encode())
sock.sendall(outgoing.read())
sock.settimeout(20)
got = b""
done = False
while not done:
    data = sock.recv(65536)
    if not data:
        break
    incoming.write(data)
    try:
        while not done:
            text = tls.read(65536)
            got += text
            done = not text  # the server's close_notify
    except ssl.SSLWantReadError:
        pass
    except ssl.SSLZeroReturnError:
        done = True
print(got.count(b"HTTP/1.1 200 OK"), got.count(b"\r\n\r\nhello\n"))
)";
  auto result = run({"python3", "-c", pipelined, port, cert.cert.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "3 3\n") << result.err;

  const std::string url = "https://localhost:" + port + "/big";
  auto slow = run({"curl", "-s", "--http1.1", "--cacert", cert.cert.string(), "--resolve",
                   "localhost:" + port + ":127.0.0.1", "--limit-rate", "16M", "--max-time", "30", url});
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(slow.out.size(), kBigBody);
  EXPECT_EQ(slow.out.find_first_not_of('b'), std::string::npos);

  testing::RunOptions idle;
  idle.stdin_text = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  // s_client keeps the connection open after its input ends (-ign_eof) until the server closes it.
  auto s_client = run({"openssl", "s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:" + port,
                       "-servername", "localhost", "-alpn", "http/1.1"},
                      idle);
  EXPECT_TRUE(s_client.out.ends_with("hello\n")) << s_client.out << s_client.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Answers "/echo" (which reads the request body) from a coroutine; every other request at once.
// Counts the answers made at once.
class ReadyOrEchoHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    if (request.path != "/echo") co_return answer(request);
    std::vector<std::byte> buffer(4096);
    std::uint64_t total = 0;
    for (;;) {
      Result<std::size_t> n = co_await request.body->read(buffer);
      if (!n) co_return plain_text_response(400, "broken body\n");
      if (*n == 0) break;
      total += *n;
    }
    co_return plain_text_response(200, "read " + std::to_string(total) + " bytes\n");
  }
  Step<HttpResponse> start_request(HttpRequest& request) override {
    if (request.path == "/echo") return RequestHandler::start_request(request);
    ++ready_answers;
    return ready(request);
  }
  std::atomic<int> ready_answers = 0;

 private:
  static Step<HttpResponse> ready(HttpRequest& request) { co_return answer(request); }
  static HttpResponse answer(const HttpRequest& request) {
    return plain_text_response(200, "ready " + request.path + "\n");
  }
};

// A TLS client (Python's ssl) that runs one of a few conversations and prints what it got: the
// bodies of the answers in order, then how the connection ended ("close_notify" when the server
// said goodbye properly, "eof" when it just closed).
const std::string kTlsConversation = R"(
import socket, ssl, struct, sys, time
port, cafile, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=cafile)
if name != 'preface without alpn':
    context.set_alpn_protocols(['http/1.1'])
sock = socket.create_connection(('127.0.0.1', port))
sock.settimeout(20)
tls = context.wrap_socket(sock, server_hostname='localhost', suppress_ragged_eofs=False)
got = b''

def answers(n):
    global got
    bodies = []
    while len(bodies) < n:
        end = got.find(b'\r\n\r\n')
        if end >= 0:
            head = got[:end].decode().lower()
            length = int(head.split('content-length: ')[1].split('\r\n')[0])
            if len(got) >= end + 4 + length:
                bodies.append(got[end + 4:end + 4 + length].decode().strip())
                got = got[end + 4 + length:]
                continue
        data = tls.recv(65536)
        if not data:
            sys.exit('closed early')
        got += data
    print(' '.join(bodies))

def ending():
    try:
        while tls.recv(65536):
            pass
        print('close_notify')
    except ssl.SSLEOFError:
        print('eof')
    except ConnectionResetError:
        print('reset')

def get(path, close=False):
    return ('GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n' % (path, 'Connection: close\r\n' if close else '')).encode()

if name == 'idle gaps':
    for path in ('/a', '/b', '/c'):
        tls.sendall(get(path))
        answers(1)
        time.sleep(0.3)
    tls.sendall(get('/d', close=True))
    answers(1)
    ending()
elif name == 'one record':
    # One record: a ready request, one whose body a coroutine reads, another ready one, and the
    # head of a fourth, whose rest comes in a record of its own after a pause.
    echo = b'POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello'
    tls.sendall(get('/a') + echo + get('/b') + b'GET /c HTTP/1.1\r\n')
    answers(3)
    time.sleep(0.3)
    tls.sendall(b'Host: localhost\r\n\r\n')
    answers(1)
    time.sleep(0.3)
    # Two requests in one record after an idle gap.
    tls.sendall(get('/d') + get('/e', close=True))
    answers(2)
    ending()
elif name == 'client close_notify':
    tls.sendall(get('/a'))
    answers(1)
    time.sleep(0.3)
    tls.unwrap()
    print('close_notify')
elif name == 'idle until closed':
    tls.sendall(get('/a'))
    answers(1)
    ending()
elif name == 'preface without alpn':
    tls.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + struct.pack('!I', 0)[1:] + bytes([4, 0]) + struct.pack('!I', 0))
    header = b''
    while len(header) < 9:
        header += tls.recv(9 - len(header))
    print('frame type', header[3])
)";

// HTTP/1.1 over TLS served from callbacks while idle, with a coroutine only for what waits:
// keep-alive requests with idle gaps between them; requests pipelined in one record (a ready one,
// one whose body a coroutine reads, a head cut between records), and two in one record after a
// gap, all answered in order; close_notify from either side; the idle and lifetime limits ending
// an idle connection without one; HTTP/2 from its preface on a connection without ALPN.
TEST(ServerListener, TlsConnectionsWaitWithoutACoroutine) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  struct Case {
    std::string conversation;
    std::uint64_t idle_seconds;
    std::uint64_t lifetime_seconds;
    std::string expected;
    std::chrono::milliseconds earliest;  // the shortest the conversation may take
  };
  const std::vector<Case> cases = {
      {"idle gaps", 30, 300, "ready /a\nready /b\nready /c\nready /d\nclose_notify\n", 900ms},
      {"one record", 30, 300, "ready /a read 5 bytes ready /b\nready /c\nready /d ready /e\nclose_notify\n", 600ms},
      {"client close_notify", 30, 300, "ready /a\nclose_notify\n", 300ms},
      {"idle until closed", 1, 300, "ready /a\neof\n", 900ms},
      {"idle until closed", 300, 2, "ready /a\neof\n", 1900ms},
      {"preface without alpn", 30, 300, "frame type 4\n", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation + " (idle " + std::to_string(c.idle_seconds) + " s)");
    ListenerFixture::Options options = with_handler(std::make_shared<ReadyOrEchoHandler>());
    options.settings.idle_connection_seconds = c.idle_seconds;
    options.settings.connection_lifetime_seconds = c.lifetime_seconds;
    options.tls = tls;
    ListenerFixture server(options);
    ASSERT_TRUE(server.bound());
    const auto start = std::chrono::steady_clock::now();
    auto result = run({"python3", "-c", kTlsConversation, std::to_string(server.port()), cert.cert.string(),
                       c.conversation});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.expected) << result.err;
    EXPECT_GE(took, c.earliest);
    EXPECT_LT(took, 15s);
    auto outcome = server.stop(20s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
  }
}

// A key update the client asks for between two requests of a keep-alive TLS connection (OpenSSL
// answers it while the connection reads) leaves the connection serving: the request after it,
// under the client's new key, is answered.
TEST(ServerListener, ATlsKeyUpdateBetweenRequestsKeepsTheConnectionServing) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  ListenerFixture::Options options = with_handler(std::make_shared<ReadyOrEchoHandler>());
  options.tls = tls;
  ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  // s_client takes a line "K" as its command to send a key update that asks for the peer's; each
  // piece of input has to arrive in a read of its own (the first after the handshake).
  const std::string script =
      "(sleep 1; printf 'GET /a HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'; sleep 1; echo K; sleep 1; "
      "printf 'GET /b HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n'; sleep 1) | "
      "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
      " -servername localhost -alpn http/1.1 -CAfile " + cert.cert.string();
  auto result = run({"sh", "-c", script});
  EXPECT_NE(result.err.find("KEYUPDATE"), std::string::npos) << result.err;
  const std::size_t first = result.out.find("ready /a\n");
  EXPECT_NE(first, std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ready /b\n", first), std::string::npos) << result.out << result.err;
}

// An idle TLS connection holds the drain at shutdown until its idle limit ends it; then the
// listener ends with success.
TEST(ServerListener, ShutdownWaitsForIdleTlsConnections) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  const auto handler = std::make_shared<ReadyOrEchoHandler>();
  ListenerFixture::Options options = with_handler(handler);
  options.settings.idle_connection_seconds = 2;
  options.tls = tls;
  ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  auto client = std::async(std::launch::async, [&] {
    return run({"python3", "-c", kTlsConversation, std::to_string(server.port()), cert.cert.string(),
                "idle until closed"});
  });
  // Once its request has been answered, the connection waits idle.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       handler->ready_answers == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(handler->ready_answers, 1);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = server.stop(20s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  auto result = client.get();
  EXPECT_EQ(result.out, "ready /a\neof\n") << result.err;
}

TEST(ServerListener, ShutdownDrainsOpenConnections) {
  {
    ListenerFixture server({});
    auto outcome = server.stop(10s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
  }
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.idle_connection_seconds = 2;
  ListenerFixture server(options);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(client.read(10s, "hello\n").find("hello\n"), std::string::npos);
  auto stopped = std::async(std::launch::async, [&] { return server.stop(60s); });
  // The open keep-alive connection ends by its idle limit; then the listener ends with success.
  EXPECT_TRUE(client.closed_by_peer(15s));
  auto outcome = stopped.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

// Once shutdown begins no loop accepts any more: a connection made during the drain is never
// served, and it is closed with the listening socket when the drain ends.
TEST(ServerListener, ShutdownStopsAcceptingOnEveryLoop) {
  ListenerFixture::Options options = with_handler(std::make_shared<TestHandler>());
  options.settings.idle_connection_seconds = 5;
  options.event_loops = 3;
  ListenerFixture server(options);
  RawClient open(server.port());
  ASSERT_TRUE(open.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(open.read(10s, "hello\n").find("hello\n"), std::string::npos);

  auto stopped = std::async(std::launch::async, [&] { return server.stop(60s); });
  // Time for the loops to hear of the shutdown; the open connection holds the drain until its
  // idle limit.
  std::this_thread::sleep_for(1s);
  std::vector<std::unique_ptr<RawClient>> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(std::make_unique<RawClient>(server.port()));
    late.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& client : late) {
    // Nothing is answered; the connection ends when the listener closes its socket.
    EXPECT_EQ(client->read(30s, "hello\n"), "");
  }
  auto outcome = stopped.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

TEST(ServerListener, AnAddressInUseFailsTheBindReport) {
  ListenerFixture first({});
  ListenerFixture::Options options;
  options.listen = "127.0.0.1:" + std::to_string(first.port());
  ListenerFixture second(options);
  ASSERT_FALSE(second.bound());
  EXPECT_EQ(std::get<std::string>(second.report()), "Address already in use (os error 98)");
  auto outcome = second.wait_end(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message(), "Address already in use (os error 98)");
}

TEST(ServerListener, DualStackListenerSeesMappedPeersAsIpv4Clients) {
  auto handler = std::make_shared<TestHandler>();
  ListenerFixture::Options options = with_handler(handler);
  options.listen = "[::]:0";
  ListenerFixture server(options);
  if (!server.bound()) GTEST_SKIP() << "no IPv6 here";
  auto result = run({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  EXPECT_EQ(result.out, "hello\n");
  const auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer_addr.ip.to_string(), "::ffff:127.0.0.1");
  EXPECT_EQ(seen[0].client_ip.to_string(), "127.0.0.1");
  EXPECT_TRUE(seen[0].client_ip.is_v4());
}

}  // namespace
}  // namespace kestro
