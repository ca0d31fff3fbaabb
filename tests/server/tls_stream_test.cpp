// TlsSocket against a real OpenSSL client on loopback: writes that meet a full socket go on
// exactly where they stopped, whichever way they are made, and reads take every record that has
// arrived without ever leaving received bytes behind a wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/runtime.hpp"
#include "server/tls.hpp"
#include "server/tls_stream.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A byte sequence in which a repeated, dropped or displaced piece shows.
char stream_pattern_at(std::size_t i) {
  return static_cast<char>((i * 131 + (i >> 11) * 7 + (i >> 17)) & 0xff);
}

std::shared_ptr<const TlsServerConfig> server_config(const testing::CertFiles& cert) {
  TlsConfig record;
  record.fullchain = cert.fullchain.string();
  record.private_key = cert.key.string();
  auto config = build_certificate_resolver(record);
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : nullptr;
}

// A TLS client on a blocking socket that drives OpenSSL through memory BIOs, so that it decides
// what goes out in one send: records written one after the other leave together.
class Client {
 public:
  Client(int port, const testing::CertFiles& cert, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, cert.cert.string().c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }

  // With `hold_finished` our last flight stays unsent: it leaves with what is written next.
  bool handshake(bool hold_finished = false) {
    if (!connected_) return false;
    for (;;) {
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) return hold_finished || send_pending();
      if (!send_pending()) return false;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }

  // Each text becomes its own record; all of them leave in one send.
  bool write_records(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1 || written != text.size()) return false;
    }
    return send_pending();
  }

  // `text` as one record, sent with the end of our sending side in the same segment (data and FIN
  // that come together make one readiness edge).
  bool write_record_and_end(const std::string& text) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1) return false;
    const std::string sealed = take_pending();
    // Held back by MSG_MORE, the record still waits when the FIN comes, which rides on it.
    if (::send(fd_, sealed.data(), sealed.size(), MSG_MORE | MSG_NOSIGNAL) != static_cast<ssize_t>(sealed.size())) {
      return false;
    }
    return ::shutdown(fd_, SHUT_WR) == 0;
  }

  // True once the server's close_notify has been read.
  bool peer_closed() const { return peer_closed_; }
  // Sends our close_notify.
  bool close() {
    SSL_shutdown(ssl_);
    return send_pending();
  }

  // The encrypted bytes of one record, for a test that sends them in pieces.
  std::string seal(const std::string& text) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1) return {};
    return take_pending();
  }
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads `size` bytes of plaintext, taking at most `step` bytes from the socket at a time.
  std::string read(std::size_t size, std::size_t step = 16 * 1024) {
    std::string got;
    std::vector<char> buffer(16 * 1024);
    while (got.size() < size) {
      std::size_t n = 0;
      const int result = SSL_read_ex(ssl_, buffer.data(), std::min(buffer.size(), size - got.size()), &n);
      if (result == 1) {
        got.append(buffer.data(), n);
        continue;
      }
      const int error = SSL_get_error(ssl_, result);
      ERR_clear_error();
      if (error == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
      if (error != SSL_ERROR_WANT_READ || !receive(step)) break;
    }
    return got;
  }

 private:
  std::string take_pending() {
    std::string bytes;
    char chunk[4096];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
  bool send_pending() { return send_raw(take_pending()); }
  bool receive(std::size_t step = 16 * 1024) {
    std::vector<char> buffer(step);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    BIO_write(in_, buffer.data(), static_cast<int>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool peer_closed_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// One event loop on its own thread that accepts one connection per call of serve().
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), guard_(io_.get_executor()) {
    thread_ = std::thread([this] {
      const ThreadLoopHost host(io_, &loop_);
      io_.run();
    });
  }
  ~Server() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Accepts a connection, completes the handshake and runs `body` on the TLS stream: its result
  // is "" or what went wrong.
  template <class Body>
  std::future<std::string> serve(SSL_CTX* context, Body body, int send_buffer = 0) {
    return asio::co_spawn(io_, serve_one(acceptor_, context, std::move(body), send_buffer), asio::use_future);
  }

 private:
  template <class Body>
  static asio::awaitable<std::string> serve_one(tcp::acceptor& acceptor, SSL_CTX* context, Body body,
                                                int send_buffer) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return "accept: " + ec.message();
    if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    socket.non_blocking(true);
    TlsSocket tls(*net::AsioSocket::adopt(*current_loop_host(), socket.release()), context);
    auto [handshake] = co_await tls.async_handshake(use_nothrow);
    if (handshake) co_return "handshake: " + handshake.message();
    co_return co_await body(tls);
  }

  // Outlives the io_context: a connection still served when the server is stopped goes with it.
  net::Loop loop_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

std::string finish(std::future<std::string>& outcome) {
  if (outcome.wait_for(60s) != std::future_status::ready) return "server stalled";
  return outcome.get();
}

// A large body through a socket that keeps filling up (small buffers on both ends and a client
// that starts reading late, in small steps): however the writes are made (the writer's
// non-blocking writes with waits for writability, the stream's asynchronous writes, or the two
// taking turns as an HTTP/2 connection does), and whether each offers one buffer or many of
// mixed sizes (a head, chunk lines, a body; more than one write takes at once), each goes on
// exactly where the last one stopped, records already queued for the socket included, and the
// close_notify comes after the last byte.
TEST(TlsStream, WritesToAFullSocketLoseAndRepeatNothing) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const auto config = server_config(cert);
  ASSERT_TRUE(config);
  constexpr std::size_t kTotal = 3 << 20;
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = stream_pattern_at(i);

  enum class Style { now, async, alternating };
  struct Case {
    const char* name;
    Style style;
    std::size_t piece;  // bytes offered per write
    bool scattered;     // offered as many buffers (kCuts), not as one
  };
  // Where a scattered write's buffers end: small ones among large ones, and more of them than one
  // write takes.
  constexpr std::size_t kCuts[] = {300, 9, 5000, 1, 1, 20000, 7, 3000, 9000, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4096};
  const Case cases[] = {
      {"non-blocking, 64 KiB at a time", Style::now, 64 * 1024, false},
      {"non-blocking, 1000 bytes at a time", Style::now, 1000, false},
      {"asynchronous, 64 KiB at a time", Style::async, 64 * 1024, false},
      {"taking turns, 40000 bytes at a time", Style::alternating, 40000, false},
      {"non-blocking, 100000 bytes in many buffers", Style::now, 100000, true},
      {"asynchronous, 70000 bytes in many buffers", Style::async, 70000, true},
      {"taking turns, 60000 bytes in many buffers", Style::alternating, 60000, true},
  };
  Server server;
  for (const Case& c : cases) {
    std::atomic<int> full_socket{0};
    auto outcome = server.serve(
        config->native_handle(),
        [&data, &full_socket, &kCuts, c](TlsSocket& tls) -> asio::awaitable<std::string> {
          std::size_t offset = 0;
          bool turn_async = false;
          // The body cut once into buffers, kCuts over and over with a larger one after each
          // round; a write offers them from where the last one stopped, as the writers do.
          std::vector<std::size_t> ends;
          for (std::size_t at = 0; at < data.size();) {
            for (const std::size_t cut : kCuts) ends.push_back(at = std::min(at + cut, data.size()));
            ends.push_back(at = std::min(at + 30000, data.size()));
          }
          std::vector<asio::const_buffer> buffers;
          while (offset < data.size()) {
            const std::size_t size = std::min(c.piece, data.size() - offset);
            buffers.assign(1, asio::buffer(data.data() + offset, size));
            if (c.scattered) {
              buffers.clear();
              std::size_t at = offset;
              for (const std::size_t end : ends) {
                if (end <= at) continue;
                if (at == offset + size) break;
                const std::size_t until = std::min(end, offset + size);
                buffers.push_back(asio::buffer(data.data() + at, until - at));
                at = until;
              }
            }
            if (c.style == Style::async || (c.style == Style::alternating && turn_async)) {
              auto [ec, n] = co_await tls.async_write_some(buffers, use_nothrow);
              if (ec) co_return "write: " + ec.message();
              offset += n;
              turn_async = false;
              continue;
            }
            error_code ec;
            offset += c.scattered ? tls.write_now(buffers, ec) : tls.write_now(data.data() + offset, size, ec);
            if (ec == asio::error::would_block) {
              ++full_socket;
              if (c.style == Style::alternating) {
                turn_async = true;
                continue;
              }
              auto [waited] = co_await tls.next_layer().async_wait(tcp::socket::wait_write, use_nothrow);
              if (waited) co_return "wait: " + waited.message();
            } else if (ec) {
              co_return "write: " + ec.message();
            }
          }
          auto [closed] = co_await tls.async_shutdown(use_nothrow);
          co_return closed ? "shutdown: " + closed.message() : "";
        },
        16 * 1024);
    Client client(server.port(), cert, 16 * 1024);
    ASSERT_TRUE(client.handshake()) << c.name;
    std::this_thread::sleep_for(200ms);
    const std::string got = client.read(kTotal + 1, 4096);
    EXPECT_TRUE(client.peer_closed()) << c.name;
    EXPECT_TRUE(client.close()) << c.name;
    EXPECT_EQ(finish(outcome), "") << c.name;
    ASSERT_EQ(got.size(), kTotal) << c.name;
    std::size_t same = 0;
    while (same < kTotal && got[same] == data[same]) ++same;
    EXPECT_EQ(same, kTotal) << c.name << ": first wrong byte";
    if (c.style != Style::async) {
      EXPECT_GT(full_socket.load(), 0) << c.name << ": the socket never filled";
    }
  }
}

// Reads as an HTTP/2 connection makes them: read at once, and wait for readability only when the
// stream says the socket was emptied and nothing received is left. Every batch arrives whole,
// whether its records came with the client's last handshake flight (the handshake's receive took
// them: a reader that waited first would stall), in one segment of fewer or more bytes than one
// read takes, or in two pieces with a pause between them; and a batch of small records is taken
// by one read, which tells the stream the socket is empty (it took less than it asked for) as a
// read that finds nothing does. Last, a record comes with the end of the stream behind it: the
// read that takes the record leaves that end to be read, and must not take the socket for empty.
TEST(TlsStream, ReadsTakeEveryRecordThatArrivedAndNeverStall) {
  testing::TempDir dir;
  const auto cert = testing::make_certificate(dir.path(), "site", {"localhost"});
  const auto config = server_config(cert);
  ASSERT_TRUE(config);

  struct Batch {
    const char* name;
    std::vector<std::string> records;
    bool split = false;  // the one record goes in two pieces, 300 ms apart
  };
  auto text = [](std::size_t size, std::size_t from) {
    std::string t(size, '\0');
    for (std::size_t i = 0; i < size; ++i) t[i] = stream_pattern_at(from + i);
    return t;
  };
  const std::vector<Batch> batches = {
      {"three small records in the segment that ends the handshake", {text(100, 0), text(100, 100), text(100, 200)}},
      {"records beyond one read in one segment", {text(12000, 1), text(12000, 2), text(12000, 3), text(7, 4)}},
      {"a record in two pieces", {text(6000, 5)}, true},
      {"one small record after a wait", {text(10, 6)}},
  };

  struct Seen {
    std::vector<std::string> received;
    bool first_batch_one_read = false;
    bool first_batch_drained_early = false;
    bool first_batch_drained = false;
    std::string last;             // the record that came with the end of the stream
    error_code end;               // what the read after it met
  };
  Seen seen;
  Server server;
  auto outcome = server.serve(config->native_handle(), [&](TlsSocket& tls) -> asio::awaitable<std::string> {
    std::vector<char> buffer(16 * 1024);
    // Not known at first: the handshake's last receive may have taken the first records too.
    bool drained = false;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::size_t expected = 0;
      for (const std::string& r : batches[b].records) expected += r.size();
      std::string got;
      int reads = 0;
      while (got.size() < expected) {
        if (!drained) {
          error_code ec;
          const std::size_t n = tls.read_now(buffer.data(), buffer.size(), ec);
          if (n > 0) {
            ++reads;
            got.append(buffer.data(), n);
            drained = tls.read_drained();
            continue;
          }
          if (ec != asio::error::would_block) co_return "read: " + ec.message();
        }
        auto [waited] = co_await tls.next_layer().async_wait(tcp::socket::wait_read, use_nothrow);
        if (waited) co_return "wait: " + waited.message();
        drained = false;
      }
      if (b == 0) {
        seen.first_batch_one_read = reads == 1;
        // A read that took less than it asked for emptied the socket (no end of the stream was
        // reported); so does the next one, which finds nothing.
        seen.first_batch_drained_early = drained;
        error_code ec;
        const std::size_t n = tls.read_now(buffer.data(), buffer.size(), ec);
        drained = tls.read_drained();
        seen.first_batch_drained = n == 0 && ec == asio::error::would_block && drained;
      }
      seen.received.push_back(got);
      error_code ec;
      const char ack = 'k';
      if (tls.write_now(&ack, 1, ec) != 1) co_return "ack: " + ec.message();
    }
    // Read (and waited for as above) until the stream ends; a read taken for one that emptied the
    // socket, with the end behind it, would wait for a report that never comes.
    for (;;) {
      if (!drained) {
        error_code ec;
        const std::size_t n = tls.read_now(buffer.data(), buffer.size(), ec);
        if (n > 0) {
          seen.last.append(buffer.data(), n);
          drained = tls.read_drained();
          continue;
        }
        if (ec != asio::error::would_block) {
          seen.end = ec;
          break;
        }
      }
      auto [waited] = co_await tls.next_layer().async_wait(tcp::socket::wait_read, use_nothrow);
      if (waited) co_return "wait: " + waited.message();
      drained = false;
    }
    co_return "";
  });

  Client client(server.port(), cert);
  ASSERT_TRUE(client.handshake(true));
  for (const Batch& batch : batches) {
    if (batch.split) {
      const std::string sealed = client.seal(batch.records.front());
      ASSERT_TRUE(client.send_raw(std::string_view(sealed).substr(0, sealed.size() / 2))) << batch.name;
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(client.send_raw(std::string_view(sealed).substr(sealed.size() / 2))) << batch.name;
    } else {
      if (&batch == &batches.back()) std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(client.write_records(batch.records)) << batch.name;
    }
    EXPECT_EQ(client.read(1), "k") << batch.name;
  }
  const std::string last = text(500, 7);
  ASSERT_TRUE(client.write_record_and_end(last));
  EXPECT_EQ(finish(outcome), "");
  EXPECT_EQ(seen.last, last);
  EXPECT_EQ(seen.end, asio::ssl::error::stream_truncated) << seen.end.message();
  ASSERT_EQ(seen.received.size(), batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    std::string all;
    for (const std::string& r : batches[b].records) all += r;
    EXPECT_EQ(seen.received[b], all) << batches[b].name;
  }
  EXPECT_TRUE(seen.first_batch_one_read);
  EXPECT_TRUE(seen.first_batch_drained_early);
  EXPECT_TRUE(seen.first_batch_drained);
}

}  // namespace
}  // namespace kestro
