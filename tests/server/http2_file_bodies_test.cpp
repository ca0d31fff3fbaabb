// HTTP/2 response bodies that are regions of open files: their bytes are read into the session's
// output behind each DATA frame's header, from the page cache at once or on the blocking pool when
// the pages are not there. The in-test client steers the windows and resets streams (h2c); curl
// fetches the same bodies over TLS. The same bodies go over HTTP/1.1 with TLS too, where they are
// read in pieces and written as TLS records: to curl, one after the other on one connection, and
// to a client that sends all its requests at once and reads the answers slowly. Every body is
// compared byte for byte with what it should be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "server/server_fixture.hpp"
#include "support/certs.hpp"
#include "support/h2_client.hpp"
#include "support/support.hpp"

namespace kestro::http2_file_bodies {
namespace {

using testing::H2Client;
using testing::ListenerFixture;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace asio = boost::asio;

constexpr std::uint32_t kInternalError = 0x2;

std::string file_bytes(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    text[i] = static_cast<char>(x >> 23);
  }
  return text;
}

// Drops the file's pages from the page cache, so that the next read of it waits for the disk.
void evict(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// A file's bytes as regions of at most `piece` bytes, with `between` (from memory) after every
// region but the last, as a multipart body interleaves its part heads with file ranges. `extra`
// bytes beyond the file's end are promised too: such a body cannot be completed.
class RegionsBody final : public ResponseBody {
 public:
  RegionsBody(std::shared_ptr<const FileHandle> file, std::uint64_t length, std::uint64_t piece, std::string between)
      : file_(std::move(file)), rest_(length), piece_(piece), between_(std::move(between)) {}

  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override { co_return *ready_frame(); }
  std::optional<Result<std::optional<BodyFrame>>> ready_frame() override {
    using Out = Result<std::optional<BodyFrame>>;
    if (text_next_) {
      text_next_ = false;
      return Out(std::optional<BodyFrame>(BodyFrame::bytes(SharedBytes::copy_of(between_))));
    }
    if (rest_ == 0) return Out(std::optional<BodyFrame>());
    const std::uint64_t n = std::min(piece_, rest_);
    FileRegion region{file_, offset_, n};
    offset_ += n;
    rest_ -= n;
    text_next_ = rest_ > 0 && !between_.empty();
    return Out(std::optional<BodyFrame>(BodyFrame::region(std::move(region))));
  }
  bool is_end_stream() const noexcept override { return rest_ == 0 && !text_next_; }
  SizeHint size_hint() const noexcept override {
    const std::uint64_t pieces = rest_ == 0 ? 0 : (rest_ + piece_ - 1) / piece_;
    const std::uint64_t texts = pieces == 0 ? 0 : pieces - 1;
    return SizeHint::exact(rest_ + texts * between_.size() + (text_next_ ? between_.size() : 0));
  }

 private:
  std::shared_ptr<const FileHandle> file_;
  std::uint64_t offset_ = 0;
  std::uint64_t rest_;
  std::uint64_t piece_;
  std::string between_;
  bool text_next_ = false;
};

std::uint64_t query_number(const std::string& query, std::string_view key, std::uint64_t fallback) {
  const std::string prefix = std::string(key) + "=";
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, prefix.size(), prefix) == 0) {
      std::uint64_t value = fallback;
      std::from_chars(query.data() + at + prefix.size(), query.data() + end, value);
      return value;
    }
    at = end + 1;
  }
  return fallback;
}

// "/<name>?piece=P&between=B&extra=E": the file <name> of the directory in regions of P bytes
// (default: one region), B bytes of text after every region but the last, E bytes promised beyond
// the file's end.
class FileHandler final : public RequestHandler {
 public:
  explicit FileHandler(std::filesystem::path dir) : dir_(std::move(dir)) {}

  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    HttpResponse response;
    Result<FileHandle> opened = open_file_for_reading((dir_ / request.path.substr(1)).string());
    if (!opened) {
      response.head.result(http::status::not_found);
      co_return response;
    }
    const std::string query = request.query.value_or("");
    const std::uint64_t size = std::filesystem::file_size(dir_ / request.path.substr(1));
    const std::uint64_t length = size + query_number(query, "extra", 0);
    response.head.result(http::status::ok);
    response.body = std::make_unique<RegionsBody>(std::make_shared<const FileHandle>(std::move(*opened)), length,
                                                  query_number(query, "piece", length),
                                                  std::string(query_number(query, "between", 0), '-'));
    co_return response;
  }

  // What "/<name>?piece=P&between=B" sends for a file of these bytes.
  static std::string expected(const std::string& bytes, std::uint64_t piece, std::uint64_t between) {
    if (piece == 0) piece = bytes.size();
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (at > 0) out.append(between, '-');
      out.append(bytes, at, piece);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

struct Served {
  testing::TempDir dir;
  std::map<std::size_t, std::string> files;  // by size: "/<size>.bin"
  std::shared_ptr<FileHandler> handler = std::make_shared<FileHandler>(dir.path());

  const std::string& add(std::size_t size) {
    auto [it, added] = files.try_emplace(size);
    if (added) {
      it->second = file_bytes(size, static_cast<unsigned>(size));
      dir.write(std::to_string(size) + ".bin", it->second);
    }
    return it->second;
  }
  std::filesystem::path path(std::size_t size) const { return dir.path() / (std::to_string(size) + ".bin"); }

  ListenerFixture::Options options(std::shared_ptr<TlsConfigCell> tls = nullptr) const {
    ListenerFixture::Options options;
    options.handler = handler;
    options.settings.max_connections = 16;
    options.blocking = std::make_shared<BlockingPool>(2);
    options.tls = std::move(tls);
    return options;
  }
};

struct BodyCase {
  std::size_t size;
  std::uint64_t piece = 0;  // 0: one region
  std::uint64_t between = 0;
  bool evicted = false;  // the file's pages are dropped before the request
  std::string path() const {
    return "/" + std::to_string(size) + ".bin?piece=" + std::to_string(piece == 0 ? size : piece) +
           "&between=" + std::to_string(between);
  }
};

// Sizes around a DATA frame (16,384 and the 16,375 that fill a TLS record with their header), the
// client's initial window (65,535), the writer's batch (64 KiB) and the 64 KiB that one read on
// the blocking pool takes; regions cut at odd places with text from memory between them; files
// whose pages have to come from the disk.
const std::vector<BodyCase> kBodyCases = {
    {1},
    {1023},
    {16375},
    {16384},
    {16385},
    {65535},
    {65536},
    {200000},
    {(3u << 20) + 7},
    {100000, 1000, 0},
    {300000, 16385, 11},
    {1 << 20, 65536, 1},
    {150000, 0, 0, true},
    {(2u << 20) + 3, 0, 0, true},
    {500000, 70000, 5, true},
};

std::string describe(const BodyCase& c) { return c.path() + (c.evicted ? " (evicted)" : ""); }

// Each body alone, taken as fast as the server sends it and by a slow reader that opens its
// window a little at a time; then all of them at once on one connection, their frames
// interleaved.
TEST(Http2FileBodies, FileBodiesArriveWholeAcrossFrameWindowAndBatchBoundaries) {
  Served served;
  for (const BodyCase& c : kBodyCases) served.add(c.size);
  ListenerFixture server(served.options());

  for (const bool slow : {false, true}) {
    for (const BodyCase& c : kBodyCases) {
      SCOPED_TRACE(describe(c) + (slow ? " slow" : ""));
      if (c.evicted) evict(served.path(c.size));
      H2Client::Options options;
      options.manual_window = slow;
      H2Client client(server.port(), options);
      const auto id = client.request("GET", c.path());
      auto& response = client.responses[id];
      std::size_t consumed = 0;
      while (!response.closed) {
        ASSERT_TRUE(client.run_until([&] { return response.body.size() > consumed || response.closed; }));
        if (slow) {
          // The window opens only by what has arrived: frames the window cuts short.
          client.consume(id, response.body.size() - consumed);
          consumed = response.body.size();
        } else {
          consumed = response.body.size();
        }
      }
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.error_code, 0u);
      const std::string expected = FileHandler::expected(served.files[c.size], c.piece, c.between);
      ASSERT_EQ(response.body.size(), expected.size());
      EXPECT_TRUE(response.body == expected) << "the body differs from the file";
    }
  }

  for (const BodyCase& c : kBodyCases) {
    if (c.evicted) evict(served.path(c.size));
  }
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (const BodyCase& c : kBodyCases) ids.push_back(client.request("GET", c.path()));
  for (const auto id : ids) ASSERT_TRUE(client.finish(id));
  for (std::size_t i = 0; i < kBodyCases.size(); ++i) {
    const BodyCase& c = kBodyCases[i];
    SCOPED_TRACE(describe(c) + " together");
    const auto& response = client.responses[ids[i]];
    EXPECT_EQ(response.error_code, 0u);
    EXPECT_TRUE(response.body == FileHandler::expected(served.files[c.size], c.piece, c.between));
  }
}

// The same bodies over TLS, fetched by curl: all at once on one connection, then again by a reader
// that takes them slowly, so that the socket fills and every write goes on where it stopped.
TEST(Http2FileBodies, CurlOverTlsGetsTheFilesByteForByte) {
  Served served;
  for (const BodyCase& c : kBodyCases) served.add(c.size);
  const auto cert = testing::make_certificate(served.dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  ListenerFixture server(served.options(tls));
  const std::string port = std::to_string(server.port());
  testing::TempDir out;

  for (const bool slow : {false, true}) {
    for (const BodyCase& c : kBodyCases) {
      if (c.evicted) evict(served.path(c.size));
    }
    std::vector<std::string> argv = {"curl",    "-sS",        "--http2",      "--parallel", "--max-time",
                                     "120",     "--cacert",   cert.cert.string(), "--resolve",
                                     "localhost:" + port + ":127.0.0.1"};
    if (slow) argv.insert(argv.end(), {"--limit-rate", "8M"});
    for (std::size_t i = 0; i < kBodyCases.size(); ++i) {
      argv.insert(argv.end(), {"-o", (out.path() / std::to_string(i)).string(),
                               "https://localhost:" + port + kBodyCases[i].path()});
    }
    const auto fetched = testing::run(argv);
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    for (std::size_t i = 0; i < kBodyCases.size(); ++i) {
      const BodyCase& c = kBodyCases[i];
      SCOPED_TRACE(describe(c) + (slow ? " slow" : ""));
      const std::string got = testing::read_file(out.path() / std::to_string(i));
      const std::string expected = FileHandler::expected(served.files[c.size], c.piece, c.between);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the body differs from the file";
    }
  }
}

// Sizes around what the HTTP/1.1 writer over TLS cuts a body into: a head and the body's first
// bytes share a record (16,384 bytes of plaintext), a body is read in pieces of 64 KiB, and up to
// five records leave in one send.
const std::vector<BodyCase> kHttp1TlsCases = [] {
  std::vector<BodyCase> cases = kBodyCases;
  for (const std::size_t size : {16000u, 16200u, 32768u, 65536u * 2, 65536u * 2 + 1, 81940u, 81941u}) {
    cases.push_back({size});
  }
  return cases;
}();

// A TLS client (Python's ssl module over a blocking socket) that writes every request of its
// arguments in one go, then reads the answers in order and writes each body to a file of its own
// in the output directory ("0", "1", ...) and "<status> <length>" lines to standard output. A slow
// reader has a small receive buffer and reads a little at a time with pauses, so that the
// server's socket fills time and again.
constexpr const char* kPipelinedClient = R"(
import os, socket, ssl, sys, time
port, ca, out, slow = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "slow"
paths = sys.argv[5:]
sock = socket.socket()
if slow:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
sock.settimeout(60)
sock.connect(("127.0.0.1", port))
tls = ssl.create_default_context(cafile=ca).wrap_socket(sock, server_hostname="localhost")
tls.sendall(b"".join(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % p.encode() for p in paths))
got = bytearray()
def more():
    data = tls.recv(2048 if slow else 1 << 20)
    if not data:
        raise EOFError("the connection ended early")
    got.extend(data)
    if slow:
        time.sleep(0.0002)
for i in range(len(paths)):
    while got.find(b"\r\n\r\n") < 0:
        more()
    end = got.find(b"\r\n\r\n")
    lines = bytes(got[:end]).split(b"\r\n")
    del got[:end + 4]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(got) < length:
        more()
    with open(os.path.join(out, str(i)), "wb") as f:
        f.write(got[:length])
    del got[:length]
    print(lines[0].split()[1].decode(), length)
)";

// The bodies over HTTP/1.1 with TLS: fetched by curl one after the other on one connection (fast,
// then slowly), and by the pipelining client, all requested at once (twice over, fast; once,
// slowly). The connection waits for its next request between curl's transfers and answers the
// pipelined requests back to back, and a slow reader makes every write meet a full socket.
TEST(Http1TlsFileBodies, FileBodiesArriveWholeOneAfterTheOtherAndPipelined) {
  Served served;
  for (const BodyCase& c : kHttp1TlsCases) served.add(c.size);
  const auto cert = testing::make_certificate(served.dir.path(), "site", {"localhost"});
  const std::shared_ptr<TlsConfigCell> tls = tls_cell(cert);
  ASSERT_TRUE(tls);
  ListenerFixture server(served.options(tls));
  const std::string port = std::to_string(server.port());

  auto check = [&](const std::filesystem::path& out, const std::vector<BodyCase>& cases, const std::string& what) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const BodyCase& c = cases[i];
      SCOPED_TRACE(describe(c) + " " + what);
      const std::string got = testing::read_file(out / std::to_string(i));
      const std::string expected = FileHandler::expected(served.files[c.size], c.piece, c.between);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "the body differs from the file";
    }
  };

  for (const bool slow : {false, true}) {
    for (const BodyCase& c : kHttp1TlsCases) {
      if (c.evicted) evict(served.path(c.size));
    }
    testing::TempDir out;
    std::vector<std::string> argv = {"curl",   "-sS",      "--http1.1",        "--max-time",
                                     "120",    "--cacert", cert.cert.string(), "--resolve",
                                     "localhost:" + port + ":127.0.0.1",       "-w",
                                     "%{num_connects}\\n"};
    if (slow) argv.insert(argv.end(), {"--limit-rate", "8M"});
    for (std::size_t i = 0; i < kHttp1TlsCases.size(); ++i) {
      argv.insert(argv.end(), {"-o", (out.path() / std::to_string(i)).string(),
                               "https://localhost:" + port + kHttp1TlsCases[i].path()});
    }
    const auto fetched = testing::run(argv);
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    // One connection served every transfer: only the first connected.
    EXPECT_EQ(fetched.out.substr(0, 2), "1\n");
    EXPECT_EQ(fetched.out.find('1', 1), std::string::npos) << fetched.out;
    check(out.path(), kHttp1TlsCases, slow ? "curl slow" : "curl");
  }

  for (const bool slow : {false, true}) {
    std::vector<BodyCase> cases = kHttp1TlsCases;
    if (!slow) cases.insert(cases.end(), kHttp1TlsCases.begin(), kHttp1TlsCases.end());
    for (const BodyCase& c : cases) {
      if (c.evicted) evict(served.path(c.size));
    }
    testing::TempDir out;
    std::vector<std::string> argv = {"python3", "-c", kPipelinedClient, port, cert.cert.string(), out.path().string(),
                                     slow ? "slow" : "fast"};
    std::string statuses;
    for (const BodyCase& c : cases) {
      argv.push_back(c.path());
      statuses += "200 " + std::to_string(FileHandler::expected(served.files[c.size], c.piece, c.between).size()) + "\n";
    }
    const auto fetched = testing::run(argv);
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(fetched.out, statuses);
    check(out.path(), cases, slow ? "pipelined slow" : "pipelined");
  }
}

// A stream reset while its file body is on its way (its bytes being read from the page cache, or
// from the disk): the rest is dropped and the connection serves the next request whole.
TEST(Http2FileBodies, AStreamResetMidBodyLeavesTheConnectionServing) {
  Served served;
  const std::size_t size = 3u << 20;
  const std::string& bytes = served.add(size);
  ListenerFixture server(served.options());
  const std::string path = "/" + std::to_string(size) + ".bin";

  struct Case {
    bool evicted;
    std::size_t cancel_after;  // body bytes received before the reset
  };
  for (const Case c : {Case{false, 0}, Case{false, 100000}, Case{true, 0}, Case{true, 100000}}) {
    SCOPED_TRACE(std::string(c.evicted ? "evicted" : "cached") + " after " + std::to_string(c.cancel_after));
    if (c.evicted) evict(served.path(size));
    // A small stream window keeps the server close behind what the client has taken: the reset
    // finds most of the body still to go.
    H2Client::Options options;
    options.initial_window = 32768;
    H2Client client(server.port(), options);
    const auto id = client.request("GET", path);
    auto& response = client.responses[id];
    if (c.cancel_after > 0) {
      ASSERT_TRUE(client.run_until([&] { return response.body.size() >= c.cancel_after; }));
    }
    client.cancel(id);
    ASSERT_TRUE(client.round_trip());
    EXPECT_LT(response.body.size(), size);
    EXPECT_TRUE(response.body == bytes.substr(0, response.body.size()));

    if (c.evicted) evict(served.path(size));
    const auto next = client.request("GET", path);
    ASSERT_TRUE(client.finish(next));
    const auto& answer = client.responses[next];
    EXPECT_EQ(answer.error_code, 0u);
    EXPECT_TRUE(answer.body == bytes) << "the next body differs from the file";
  }
}

// A file that ends before the region its body promised (it shrank under the response): the
// stream is reset once the file runs out, after exactly the bytes the file had, and the connection
// goes on.
TEST(Http2FileBodies, AFileThatEndsBeforeItsRegionResetsTheStream) {
  Served served;
  const std::size_t size = 100000;
  const std::string& bytes = served.add(size);
  ListenerFixture server(served.options());
  for (const bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "evicted" : "cached");
    if (evicted) evict(served.path(size));
    H2Client client(server.port());
    const auto id = client.request("GET", "/" + std::to_string(size) + ".bin?extra=50000");
    ASSERT_TRUE(client.finish(id));
    const auto& response = client.responses[id];
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.error_code, kInternalError);
    EXPECT_TRUE(response.body == bytes) << response.body.size() << " bytes";

    const auto next = client.request("GET", "/" + std::to_string(size) + ".bin");
    ASSERT_TRUE(client.finish(next));
    EXPECT_EQ(client.responses[next].error_code, 0u);
    EXPECT_TRUE(client.responses[next].body == bytes);
  }
}

}  // namespace
}  // namespace kestro::http2_file_bodies
