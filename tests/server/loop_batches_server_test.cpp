// Plain HTTP/1.1 connections whose requests their loop receives, and whose answers it sends, many
// in one batch of its turn, against real loopback clients: many connections' requests arriving
// together are all answered whole and in order, ends and resets found together end their
// connections, slow readers get every answer in order, connections closed and opened together
// (descriptor numbers reused) get only their own answers, and an HTTP/2 preface received in a
// batch still starts HTTP/2.
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/server_fixture.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::ListenerFixture;
using testing::RawClient;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Answers with the request's path, at once (no coroutine), or from a coroutine for paths under
// "/later" (a waiting step, then the connection reads through its coroutine); paths under "/big"
// get 8000 bytes before the path.
class PathHandler final : public RequestHandler {
 public:
  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return answer(request); }
  Step<HttpResponse> start_request(HttpRequest& request) override {
    // A step that stops at once on handle_request(): finished by a coroutine.
    if (request.path.starts_with("/later")) return RequestHandler::start_request(request);
    return ready(answer(request));
  }
  static std::string body_for(const std::string& path) {
    return (path.starts_with("/big") ? std::string(8000, 'b') : "") + "path " + path + "\n";
  }

 private:
  static HttpResponse answer(const HttpRequest& request) { return plain_text_response(200, body_for(request.path)); }
  static Step<HttpResponse> ready(HttpResponse response) { co_return response; }
};

ListenerFixture::Options options() {
  ListenerFixture::Options options;
  options.handler = std::make_shared<PathHandler>();
  return options;
}

std::string request_for(const std::string& path, std::size_t pad = 0) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (pad > 0) request += "X-Pad: " + std::string(pad, 'p') + "\r\n";
  return request + "\r\n";
}

// Sends the requests of `paths` in one write and checks that their answers come back in order.
void expect_answers(RawClient& client, const std::vector<std::string>& paths) {
  const auto answers = testing::read_http1_responses(client, std::vector<std::string_view>(paths.size(), "GET"), 30s);
  ASSERT_EQ(answers.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << paths[i];
    EXPECT_EQ(answers[i].body, PathHandler::body_for(paths[i])) << paths[i];
    EXPECT_FALSE(answers[i].closed) << paths[i];
  }
}

// The first `size` bytes the server sends on `client`, within 10 s.
std::string first_bytes(const RawClient& client, std::size_t size) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char bytes[256];
    const ssize_t n = ::recv(client.fd(), bytes, sizeof bytes, 0);
    if (n <= 0) break;
    got.append(bytes, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LoopBatchesServer, RequestsOfManyConnectionsArrivingTogetherAreAllAnsweredInOrder) {
  {
    ListenerFixture server(options());
    constexpr int kClients = 48;
    constexpr int kRounds = 12;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(clients.back()->send(request_for("/hello" + std::to_string(c))));
    }
    for (int c = 0; c < kClients; ++c) expect_answers(*clients[c], {"/hello" + std::to_string(c)});

    for (int round = 0; round < kRounds; ++round) {
      // Every client's requests go out before any answer is read, so that each loop finds many
      // connections readable at once. Clients send one to three pipelined requests; some send
      // more than one read takes, and some ask for an answer from a coroutine.
      std::vector<std::vector<std::string>> paths(kClients);
      for (int c = 0; c < kClients; ++c) {
        std::string bytes;
        const int count = 1 + (c + round) % 3;
        for (int r = 0; r < count; ++r) {
          const std::string kind = (c + r) % 11 == 0 ? "/later" : "/now";
          paths[c].push_back(kind + "/" + std::to_string(c) + "/" + std::to_string(round) + "/" + std::to_string(r));
          bytes += request_for(paths[c].back(), c % 8 == 0 ? 3000 : 0);
        }
        ASSERT_TRUE(clients[c]->send(bytes));
      }
      for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE(c);
        expect_answers(*clients[c], paths[c]);
      }
    }
  }
}

TEST(LoopBatchesServer, EndsAndResetsFoundTogetherEndTheirConnections) {
  ListenerFixture server(options());
  const std::uint64_t free_slots = server.slots().available();
  enum class Next { asks, ends, resets };
  constexpr int kClients = 30;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(request_for("/first")));
  }
  for (auto& client : clients) expect_answers(*client, {"/first"});
  EXPECT_EQ(server.slots().available(), free_slots - kClients);

  // All at once: a third ask again, a third end the connection, a third reset it.
  for (int c = 0; c < kClients; ++c) {
    switch (static_cast<Next>(c % 3)) {
      case Next::asks:
        ASSERT_TRUE(clients[c]->send(request_for("/again/" + std::to_string(c))));
        break;
      case Next::ends:
        clients[c].reset();
        break;
      case Next::resets: {
        const linger abort_close{1, 0};
        ASSERT_EQ(::setsockopt(clients[c]->fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
        clients[c].reset();
        break;
      }
    }
  }
  for (int c = 0; c < kClients; c += 3) expect_answers(*clients[c], {"/again/" + std::to_string(c)});
  // The ended connections give their slots back; the others stay and go on being served.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server.slots().available() != free_slots - kClients / 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.slots().available(), free_slots - kClients / 3);
  for (int c = 0; c < kClients; c += 3) ASSERT_TRUE(clients[c]->send(request_for("/last")));
  for (int c = 0; c < kClients; c += 3) expect_answers(*clients[c], {"/last"});
}

// Clients that send request after request while they read slowly, all at once: their answers
// fill the sockets, so that answers wait with the server (some handed to the loop, some with a
// coroutine) while the next requests are received. Every answer arrives whole and
// in order.
TEST(LoopBatchesServer, AnswersToManyClientsThatReadSlowlyAllArriveInOrder) {
  ListenerFixture server(options());
  const int kClients = 8;
  const int kRequests = 1000;
  std::vector<int> sockets;
  for (int c = 0; c < kClients; ++c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small before the connect, so that the window the client offers stays small.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  std::vector<std::vector<std::string>> paths(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kRequests; ++i) paths[c].push_back("/big/" + std::to_string(c) + "/" + std::to_string(i));
  }
  // Each client reads slowly while it sends: its socket stays about full.
  std::vector<std::thread> readers;
  std::vector<std::size_t> answered(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      std::string got;
      std::size_t at = 0;
      char bytes[65536];
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (answered[c] < paths[c].size() && std::chrono::steady_clock::now() < until) {
        // Each answer: a head with its content length, then the body.
        const std::size_t end = got.find("\r\n\r\n", at);
        const std::size_t length_at = got.find("content-length: ", at);
        if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
          const std::size_t length = std::stoul(got.substr(length_at + 16, got.find("\r\n", length_at) - length_at - 16));
          if (got.size() >= end + 4 + length) {
            if (got.compare(end + 4, length, PathHandler::body_for(paths[c][answered[c]])) != 0) return;
            ++answered[c];
            at = end + 4 + length;
            if (at > (1u << 20)) got.erase(0, std::exchange(at, 0));
            continue;
          }
        }
        pollfd p{sockets[c], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::this_thread::sleep_for(200us);
        const ssize_t n = ::recv(sockets[c], bytes, 4096, 0);
        if (n <= 0) return;
        got.append(bytes, static_cast<std::size_t>(n));
      }
    });
  }
  bool sent = true;
  for (int i = 0; i < kRequests && sent; ++i) {
    for (int c = 0; c < kClients && sent; ++c) {
      const std::string request = request_for(paths[c][i]);
      sent = ::send(sockets[c], request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    }
    std::this_thread::sleep_for(100us);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(sent);
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(answered[c], paths[c].size()) << "client " << c << ": the answers after these are missing or wrong";
    ::close(sockets[c]);
  }
}

// Connections that end while new ones arrive, round after round: the new ones take the ended
// ones' descriptor numbers (and the loop's records of them), and every answer is the answer to
// its own connection's request.
TEST(LoopBatchesServer, ConnectionsClosedAndOpenedTogetherGetOnlyTheirOwnAnswers) {
  ListenerFixture server(options());
  constexpr int kClients = 24;
  constexpr int kRounds = 30;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<RawClient>(server.port()));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> paths(kClients);
    for (int c = 0; c < kClients; ++c) {
      if ((c + round) % 2 == 1) {
        clients[c].reset();
        clients[c] = std::make_unique<RawClient>(server.port());
      }
      paths[c] = "/c" + std::to_string(c) + "/r" + std::to_string(round);
      ASSERT_TRUE(clients[c]->send(request_for(paths[c])));
    }
    for (int c = 0; c < kClients; ++c) {
      SCOPED_TRACE(paths[c]);
      expect_answers(*clients[c], {paths[c]});
    }
  }
}

// Connections opened and left silent until all of them send their first bytes together: the
// HTTP/2 preface starts HTTP/2 (the server's SETTINGS come first), a request is answered.
TEST(LoopBatchesServer, FirstBytesReceivedTogetherTellHttp2FromHttp1) {
  ListenerFixture server(options());
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<RawClient>(server.port()));
  // Each connection has been accepted and waits for its first bytes once a request on a later
  // connection is answered (connections are accepted in order on each loop).
  RawClient probe(server.port());
  ASSERT_TRUE(probe.send(request_for("/probe")));
  expect_answers(probe, {"/probe"});
  RawClient probe2(server.port());
  ASSERT_TRUE(probe2.send(request_for("/probe")));
  expect_answers(probe2, {"/probe"});

  static const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33);
  for (int c = 0; c < kClients; ++c) {
    ASSERT_TRUE(clients[c]->send(c % 2 == 0 ? kPreface : request_for("/one/" + std::to_string(c))));
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    if (c % 2 == 0) {
      const std::string got = first_bytes(*clients[c], 9);
      ASSERT_GE(got.size(), 9u);
      EXPECT_EQ(got[3], '\4');  // a SETTINGS frame
      EXPECT_EQ(got.compare(5, 4, std::string("\0\0\0\0", 4)), 0);  // on stream 0
    } else {
      expect_answers(*clients[c], {"/one/" + std::to_string(c)});
    }
  }
}

}  // namespace
}  // namespace kestro
