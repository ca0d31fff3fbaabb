// A thread that serves on its net::Loop (as the server's loop threads do, here through
// ThreadLoopHost) has the memo of missing paths follow that loop's readiness waits: a request
// marked as having arrived before the loop's last wait returned sees every change of the tree made
// before that wait, and costs no read of the change notices when no wait could have found one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_host.hpp"
#include "net/socket_pair.hpp"
#include "request/missing_paths.hpp"
#include "request/pipeline.hpp"
#include "request/request.hpp"
#include "server/runtime.hpp"
#include "server/server_fixture.hpp"
#include "server/tls.hpp"
#include "support/certs.hpp"
#include "support/h2_client.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

TEST(LoopMemo, MarkedRequestsSeeEveryChangeMadeBeforeTheLoopsLastWait) {
  testing::TempDir dir;
  const fs::path root_path = fs::canonical(dir.mkdir("site"));
  const DirectoryHandle root = std::move(*open_directory(root_path.string()));
  const FileIdentity identity = file_facts(root)->identity;
  set_missing_paths_watch_budget(1024);

  const auto look_up = [&](bool marked, const std::string& relative) {
    missing_paths_new_request(loop_turn(current_loop_figures(), marked, false));
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        CachedFileWork scope;
        if (known_missing(identity, relative)) return true;
        Result<FileFacts> facts = file_facts_beneath(root, relative);
        if (!facts && facts.error().os_code() == ENOENT) note_missing(root, identity, relative);
        if (!scope.would_block()) return false;
      }
      (void)file_facts_beneath(root, relative);
    }
    return false;
  };
  const auto known_marked = [&](const std::string& relative) {
    missing_paths_new_request(loop_turn(current_loop_figures(), true, false));
    CachedFileWork scope;
    return known_missing(identity, relative);
  };

  struct Sockets {
    std::vector<net::NetPair> pairs;
    std::vector<net::Socket> sockets;
  };
  struct Case {
    const char* name;
    std::function<void(net::Loop&, Sockets&)> before;  // before the change
    // After the change, before the request: the loop's turns (through its waits).
    std::function<void(net::Loop&)> between;
  };
  const Case cases[] = {
      {"a turn of the loop", [](net::Loop&, Sockets&) {}, [](net::Loop& loop) { loop.poll(); }},
      // New sockets are reported writable, more of them than one wait takes, and ahead of the
      // change: the one wait leaves the notices' report for the next.
      {"a wait that fills its room for reports",
       [](net::Loop& loop, Sockets& held) {
         held.pairs = std::vector<net::NetPair>(300);
         for (net::NetPair& pair : held.pairs) held.sockets.push_back(*net::Socket::adopt(loop, pair.ours));
       },
       [](net::Loop& loop) { loop.run_turn(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = "m" + std::to_string(++n);
    dir.mkdir("site/" + directory);
    std::thread([&] {
      boost::asio::io_context context(1);
      ThreadLoopHost host(context);
      net::Loop& loop = host.host().loop();
      loop.poll();
      look_up(false, directory + "/.htaccess");
      ASSERT_TRUE(look_up(false, directory + "/.htaccess"));
      look_up(false, directory + "/x.txt");
      ASSERT_TRUE(look_up(false, directory + "/x.txt"));
      loop.poll();
      loop.poll();
      // Nothing changed: no wait found the notices' descriptor readable, and a marked request
      // reads nothing.
      const auto before = testing::thread_read_calls();
      const auto idle = testing::thread_read_calls() - before;
      EXPECT_TRUE(known_marked(directory + "/.htaccess"));
      EXPECT_EQ(testing::thread_read_calls() - before, 2 * idle) << "the notices were read though no wait reported any";
      // A change made before the loop's wait is seen by the marked request after it.
      Sockets held;
      c.before(loop, held);
      dir.write("site/" + directory + "/.htaccess", "#\n");
      c.between(loop);
      EXPECT_FALSE(known_marked(directory + "/.htaccess"));
      EXPECT_TRUE(known_marked(directory + "/x.txt"));
      // An unmarked request reads the notices whatever the loop did.
      dir.write("site/" + directory + "/x.txt", "#\n");
      EXPECT_FALSE(look_up(false, directory + "/x.txt"));
    }).join();
  }
  set_missing_paths_watch_budget(1024);
}

// The thread's loop figures name the loop that serves it, and only while it does: a loop hosted
// on the thread in place of another (and the other again once that one goes) comes under a serial
// of its own, so that figures of two loops are never compared.
TEST(LoopMemo, TheThreadsFiguresNameTheLoopThatServesIt) {
  std::thread([] {
    const LoopFigures& figures = *current_loop_figures();
    EXPECT_FALSE(figures.has_loop());
    {
      boost::asio::io_context context(1);
      ThreadLoopHost host(context);
      const net::LoopCounters& counters = host.host().loop().counters();
      ASSERT_TRUE(figures.has_loop());
      EXPECT_EQ(figures.waits, &counters.waits);
      EXPECT_EQ(figures.watch_reports, &counters.watch_reports);
      EXPECT_EQ(figures.bytes_received, &counters.bytes_received);
      EXPECT_EQ(figures.loop, &host.host().loop());
      const std::uint64_t outer = figures.serial;
      std::uint64_t inner = 0;
      {
        boost::asio::io_context inner_context(1);
        ThreadLoopHost inner_host(inner_context);
        EXPECT_EQ(figures.loop, &inner_host.host().loop());
        inner = figures.serial;
        EXPECT_NE(inner, outer);
      }
      EXPECT_EQ(figures.loop, &host.host().loop());
      EXPECT_NE(figures.serial, outer);
      EXPECT_NE(figures.serial, inner);
    }
    EXPECT_FALSE(figures.has_loop());
    EXPECT_EQ(loop_turn(&figures, true, true).loop, nullptr);
  }).join();
}

// Answers with what the request's connection tells of its loop: whether it names one, and the
// bytes the loop had counted as received when the request was handled; under /arrived, whether
// the request arrived before the loop's last wait returned; under /large, the same, followed by
// more bytes than a socket takes at once, so that a coroutine writes the rest.
class LoopFiguresHandler final : public RequestHandler {
 public:
  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return answer(request); }
  // Answered at once, as the server's pipeline answers what waits for nothing.
  Step<HttpResponse> start_request(HttpRequest& request) override { return ready(answer(request)); }

 private:
  static HttpResponse answer(const HttpRequest& request) {
    if (request.path.starts_with("/arrived")) return plain_text_response(200, request.arrived_before_wait ? "1" : "0");
    if (request.path.starts_with("/large")) {
      return plain_text_response(200, (request.arrived_before_wait ? "1" : "0") + std::string(8 << 20, 'x'));
    }
    const LoopFigures* loop = request.connection.loop;
    const bool named = loop != nullptr && loop->has_loop() && loop == current_loop_figures();
    return plain_text_response(200, std::string(named ? "loop " : "none ") +
                                        std::to_string(named ? *loop->bytes_received : 0) + "\n");
  }
  static Step<HttpResponse> ready(HttpResponse response) { co_return response; }
};

// Requests over TLS (HTTP/1.1 and HTTP/2, from curl) and over HTTP/2 in cleartext (from an
// nghttp2 client) name the loop that serves them, and the bytes their connection received are
// counted on it: the second request of a connection finds the figure moved on by its own bytes.
TEST(LoopMemo, TheLoopCountsTheBytesOfTlsAndHttp2Requests) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  const std::string second = "/second-" + std::string(200, 'x');
  // The figures the two answers tell.
  const auto both = [](const std::string& text, unsigned long long& first, unsigned long long& next) {
    return std::sscanf(text.c_str(), "loop %llu\nloop %llu\n", &first, &next) == 2;
  };

  struct Case {
    const char* name;
    const char* curl_option;  // null: HTTP/2 in cleartext
  };
  const Case cases[] = {{"TLS, HTTP/1.1", "--http1.1"}, {"TLS, HTTP/2", "--http2"}, {"HTTP/2 in cleartext", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ListenerFixture::Options options;
    options.handler = std::make_shared<LoopFiguresHandler>();
    options.event_loops = 1;
    if (c.curl_option != nullptr) options.tls = tls;
    testing::ListenerFixture server(options);
    ASSERT_TRUE(server.bound());
    std::string answers;
    if (c.curl_option != nullptr) {
      const std::string port = std::to_string(server.port());
      const std::string url = "https://localhost:" + port;
      const auto result = testing::run({"curl", "-sS", "--max-time", "20", c.curl_option, "--cacert", cert.cert.string(),
                                        "--resolve", "localhost:" + port + ":127.0.0.1", url + "/first", url + second});
      ASSERT_EQ(result.exit_code, 0) << result.err;
      answers = result.out;
    } else {
      testing::H2Client client(server.port());
      ASSERT_TRUE(client.connected());
      for (const std::string& path : {std::string("/first"), second}) {
        const std::int32_t id = client.request("GET", path);
        ASSERT_TRUE(client.finish(id));
        answers += client.responses[id].body;
      }
    }
    unsigned long long first = 0;
    unsigned long long next = 0;
    ASSERT_TRUE(both(answers, first, next)) << answers;
    EXPECT_GT(first, 0u);
    EXPECT_GE(next, first + 100) << answers;
  }
}

// A plain HTTP/1.1 request that came while its connection waited on a drained socket arrived
// before the wait that reported it returned; of requests that came together, only the first is
// known to have: the others' bytes may have come after the wait.
TEST(LoopMemo, Http1RequestsThatCameWhileTheirConnectionWaitedAreMarked) {
  testing::ListenerFixture::Options options;
  options.handler = std::make_shared<LoopFiguresHandler>();
  options.event_loops = 1;
  testing::ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  testing::RawClient client(server.port());
  const std::string request = "GET /arrived HTTP/1.1\r\nhost: t\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  EXPECT_EQ(testing::read_http1_response(client, "GET").status, 200);
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each after a pause that leaves the connection waiting
    std::string marks;               // of the answers, in order
  };
  const Case cases[] = {
      {"one request", {request}, "1"},
      {"two pipelined", {request + request}, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& bytes : c.sends) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(client.send(bytes));
    }
    const std::vector<std::string_view> methods(c.marks.size(), "GET");
    std::string marks;
    for (const auto& response : testing::read_http1_responses(client, methods)) marks += response.body;
    EXPECT_EQ(marks, c.marks);
  }
}

// An HTTP/1.1 connection over TLS kept open from one request to the next, on a blocking socket
// (the server's certificate is the test's own and is not checked).
class TlsLine {
 public:
  explicit TlsLine(int port) : raw_(port) {
    const timeval limit{30, 0};
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = context_ ? SSL_new(context_) : nullptr;
    ready_ = ssl_ && raw_.connected() && SSL_set_fd(ssl_, raw_.fd()) == 1 && SSL_connect(ssl_) == 1;
  }
  ~TlsLine() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsLine(const TlsLine&) = delete;
  TlsLine& operator=(const TlsLine&) = delete;
  bool ready() const { return ready_; }

  // Sends `bytes` as one record.
  bool send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // GET requests for `paths`, in one record.
  bool get(const std::vector<std::string>& paths) {
    std::string requests;
    for (const std::string& path : paths) requests += "GET " + path + " HTTP/1.1\r\nhost: t\r\n\r\n";
    return send(requests);
  }
  // The bodies of the next `count` responses (each delimited by its content-length); fewer when
  // the connection failed first.
  std::vector<std::string> bodies(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      const std::size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in_.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("\r\ncontent-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
        if (in_.size() >= end + 4 + length) {
          out.push_back(in_.substr(end + 4, length));
          in_.erase(0, end + 4 + length);
          continue;
        }
      }
      char buffer[64 * 1024];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  testing::RawClient raw_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  std::string in_;
};

// Over TLS as in plain, a request that came while its connection waited on a drained socket
// arrived before the wait that reported it returned, also when the answer before it was written
// by a coroutine (whose reads and waits were not the connection's own); of requests that came in
// one record, only the first is known to have.
TEST(LoopMemo, TlsRequestsThatCameWhileTheirConnectionWaitedAreMarked) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  testing::ListenerFixture::Options options;
  options.handler = std::make_shared<LoopFiguresHandler>();
  options.event_loops = 1;
  options.tls = tls_cell(cert);
  ASSERT_TRUE(options.tls);
  testing::ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  TlsLine client(server.port());
  ASSERT_TRUE(client.ready());
  ASSERT_TRUE(client.get({"/arrived"}));
  ASSERT_EQ(client.bodies(1).size(), 1u);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sends;  // each after a pause that leaves the connection waiting
    std::string marks;                            // of the answers, in order
  };
  const Case cases[] = {
      {"one request", {{"/arrived"}}, "1"},
      {"two in one record", {{"/arrived", "/arrived"}}, "10"},
      {"one after an answer written by a coroutine", {{"/large"}, {"/arrived"}}, "11"},
      {"two after one", {{"/large"}, {"/arrived", "/large"}, {"/arrived"}}, "1101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string marks;
    for (const std::vector<std::string>& paths : c.sends) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(client.get(paths));
      for (const std::string& body : client.bodies(paths.size())) marks += body.substr(0, 1);
    }
    EXPECT_EQ(marks, c.marks);
  }
}

// Answers /learn/PATH and /ask/PATH as the site's pipeline asks the memo of missing paths on the
// loop's thread, with the request's turn: "<known> <reads>", whether PATH is known missing and the
// reads the thread made to tell it. /learn looks PATH up when it is not, and has the memo record
// it when missing; /large answers more bytes than a socket takes at once.
class MemoHandler final : public RequestHandler {
 public:
  MemoHandler(const DirectoryHandle& root, const FileIdentity& identity) : root_(root), identity_(identity) {}
  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override { co_return answer(request); }
  Step<HttpResponse> start_request(HttpRequest& request) override { return ready(answer(request)); }

 private:
  HttpResponse answer(const HttpRequest& request) {
    if (request.path == "/large") return plain_text_response(200, std::string(8 << 20, 'x'));
    const bool learn = request.path.starts_with("/learn/");
    const std::string relative = request.path.substr(learn ? 7 : 5);
    const auto before = testing::thread_read_calls();
    const auto idle = testing::thread_read_calls() - before;
    missing_paths_new_request(
        loop_turn(request.connection.loop, request.arrived_before_wait, request_bytes_counted(request)));
    bool known = false;
    {
      CachedFileWork scope;
      known = known_missing(identity_, relative);
    }
    const auto reads = testing::thread_read_calls() - before - 2 * idle;
    for (int attempt = 0; learn && !known && attempt < 3; ++attempt) {
      {
        CachedFileWork scope;
        Result<FileFacts> facts = file_facts_beneath(root_, relative);
        if (!facts && facts.error().os_code() == ENOENT) note_missing(root_, identity_, relative);
        if (!scope.would_block()) break;
      }
      (void)file_facts_beneath(root_, relative);
    }
    return plain_text_response(200, std::to_string(known) + " " + std::to_string(reads));
  }
  static Step<HttpResponse> ready(HttpResponse response) { co_return response; }

  const DirectoryHandle& root_;
  FileIdentity identity_;
};

// A listener on one loop whose handler answers from the memo of missing paths below `root`.
testing::ListenerFixture::Options memo_options(const DirectoryHandle& root) {
  testing::ListenerFixture::Options options;
  options.handler = std::make_shared<MemoHandler>(root, file_facts(root)->identity);
  options.event_loops = 1;
  return options;
}

// The table both protocols answer: a path the memo learnt is missing is asked again, with or
// without a large answer between and with or without the path made before the second request. A
// change made before a request is seen by it; otherwise the request reads no change notices.
// `ask` sends one request after a pause that leaves the connection waiting and returns its body;
// `large` asks for a large answer and checks that it arrived whole.
template <typename Ask, typename Large>
void expect_changes_seen_and_no_notices_read(testing::TempDir& dir, const std::string& prefix,
                                             const Ask& ask, const Large& large) {
  struct Case {
    const char* name;
    bool large_first;  // a large answer comes between
    bool change;       // the path is made before the request
  };
  const Case cases[] = {
      {"nothing changed", false, false},
      {"nothing changed, after a large answer", true, false},
      {"made before the request", false, true},
      {"made before the request, after a large answer", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = prefix + std::to_string(++n);
    const std::string relative = directory + "/x.txt";
    dir.mkdir("site/" + directory);
    ask("/learn/" + relative);
    ASSERT_EQ(ask("/ask/" + relative).substr(0, 1), "1") << "not learnt";
    if (c.large_first) {
      large();
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.change) dir.write("site/" + relative, "x");
    const std::string answer = ask("/ask/" + relative);
    if (c.change) {
      EXPECT_EQ(answer.substr(0, 1), "0") << "a change made before the request was not seen: " << answer;
    } else {
      EXPECT_EQ(answer, "1 0") << "the notices were read though no wait reported any";
    }
  }
}

// Requests over TLS share the memo's last read of the change notices when they arrived before
// their loop's last wait returned and no wait since that read found notices queued: such a
// request reads nothing, also after an answer written by a coroutine; and a change made before a
// request arrived is always seen by it.
TEST(LoopMemo, TlsRequestsSeeEveryChangeMadeBeforeThemAndOtherwiseReadNoNotices) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "cert", {"localhost"});
  const DirectoryHandle root = std::move(*open_directory(fs::canonical(dir.mkdir("site")).string()));
  testing::ListenerFixture::Options options = memo_options(root);
  options.tls = tls_cell(cert);
  ASSERT_TRUE(options.tls);
  testing::ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  TlsLine client(server.port());
  ASSERT_TRUE(client.ready());
  // What one request answers, sent after a pause that leaves the connection waiting.
  const auto ask = [&](const std::string& path) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!client.get({path})) return std::string("not sent");
    const std::vector<std::string> bodies = client.bodies(1);
    return bodies.empty() ? std::string("no answer") : bodies.front();
  };
  expect_changes_seen_and_no_notices_read(dir, "m", ask, [&] {
    ASSERT_TRUE(client.get({"/large"}));
    ASSERT_EQ(client.bodies(1).size(), 1u);
  });
}

// The same over HTTP/2 in cleartext: a receive that took less than it asked for empties the
// socket (the loop saw no end of the stream), the reader waits for the loop's next report, and the
// requests of the read after it share the memo's last read of the notices; a change made before
// a request is still seen by it, also after an answer whose DATA the writer sent.
TEST(LoopMemo, CleartextHttp2RequestsSeeEveryChangeMadeBeforeThemAndOtherwiseReadNoNotices) {
  testing::TempDir dir;
  const DirectoryHandle root = std::move(*open_directory(fs::canonical(dir.mkdir("site")).string()));
  testing::ListenerFixture::Options options = memo_options(root);
  testing::ListenerFixture server(options);
  ASSERT_TRUE(server.bound());
  testing::H2Client client(server.port());
  ASSERT_TRUE(client.connected());
  // What one request answers, sent after a pause that leaves the connection waiting.
  const auto ask = [&](const std::string& path) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int32_t id = client.request("GET", path);
    if (!client.finish(id)) return std::string("no answer");
    return client.responses[id].body;
  };
  expect_changes_seen_and_no_notices_read(dir, "h", ask, [&] {
    ASSERT_EQ(ask("/large").size(), std::size_t{8} << 20);
  });
}

}  // namespace
}  // namespace kestro
