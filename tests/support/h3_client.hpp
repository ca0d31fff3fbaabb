// A small HTTP/3 client on ngtcp2, GnuTLS and nghttp3, for tests and the HTTP/3 benchmark: one
// QUIC connection to 127.0.0.1 (Retry and version handling as the library does them), requests
// with any pseudo-header and header fields, and what the server did on each stream (response,
// RESET_STREAM and STOP_SENDING codes) and to the connection (GOAWAY, CONNECTION_CLOSE).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

using H3Fields = std::vector<std::pair<std::string, std::string>>;

struct H3Request {
  // Pseudo-header fields first (":method", ":scheme", ":authority", ":path"), then the others,
  // sent exactly as given.
  H3Fields fields;
  std::optional<std::string> body;  // none: the stream ends with the head
};

// What became of one request stream.
struct H3Reply {
  int status = 0;
  H3Fields headers;  // the response's fields without ":status"
  std::string body;
  std::uint64_t body_bytes = 0;  // counted even when the body is not kept
  bool complete = false;                    // the response ended normally
  std::optional<std::uint64_t> reset_code;  // the server reset its sending side (RESET_STREAM)
  std::optional<std::uint64_t> stop_code;   // the server stopped our sending side (STOP_SENDING)
  bool closed = false;                      // the stream is closed on both sides

  std::string header(const std::string& name) const;
};

// How the server closed the connection.
struct H3Close {
  bool application = false;  // an application (HTTP/3) code rather than a transport code
  std::uint64_t code = 0;
  std::string reason;
};

struct H3ClientOptions {
  std::string server_name = "localhost";
  // The loopback address the client sends from (empty: the kernel's choice).
  std::string source;
  std::string alpn = "h3";
  // The receive window per stream; with `read_bodies` false the client never opens it further,
  // like a peer that stops reading.
  std::uint64_t stream_window = 1 << 20;
  bool read_bodies = true;
  // False: bodies are only counted (body_bytes), for load generation.
  bool keep_bodies = true;
  std::chrono::milliseconds handshake_limit{10000};
  // The socket's receive buffer asked for (the kernel caps it at net.core.rmem_max): a small one
  // makes a client that reads late lose datagrams.
  int receive_buffer = 4 << 20;
  // True: the socket takes the server's segmented sends whole (UDP_GRO) and the client splits them
  // itself, and it acknowledges after every batch it reads rather than once the socket is empty,
  // as a load generator should, so that the client's receive path does not limit the figure.
  bool coalesced_receive = false;
  // The QPACK dynamic table the client lets the server use for response heads (0: none, every
  // field is sent literally), and how many streams may wait for its updates.
  std::size_t qpack_table_capacity = 0;
  std::size_t qpack_blocked_streams = 0;
  // When set, each reply is handed here once its stream has closed and is then dropped: replies()
  // stays empty and memory does not grow with the requests made (a load generator's many). Of a
  // response head only ":status" is kept.
  std::function<void(const H3Reply&)> on_closed;
  // When above zero, the client sends a PING whenever the connection has been quiet this long, so
  // its own idle timeout never ends it: only what the server decides does.
  std::chrono::milliseconds keep_alive{0};
};

class H3Client {
 public:
  // Connects to 127.0.0.1:`port` and completes the handshake; throws std::runtime_error when the
  // connection is refused or the handshake fails (the message names the server's close code).
  explicit H3Client(int port, H3ClientOptions options = {});
  // Starts the handshake and returns at once, for a caller that runs several clients in one
  // thread: receive() and flush() carry it on, stream_credit() stays 0 until it has completed
  // (handshake_done()), and closed() tells of a refusal.
  struct Deferred {};
  H3Client(int port, H3ClientOptions options, Deferred);
  ~H3Client();
  H3Client(const H3Client&) = delete;
  H3Client& operator=(const H3Client&) = delete;

  // Opens one stream per request and sends them (with `write_now` false, at the next flush() or
  // round); returns their indexes in replies() (none with on_closed set).
  std::vector<std::size_t> send(const std::vector<H3Request>& requests, bool write_now = true);
  // Runs the connection until every stream sent so far has closed, the connection closed, or
  // `limit` passed. True when every stream closed.
  bool wait_streams(std::chrono::milliseconds limit);
  // Runs the connection until the server closes it or `limit` passed.
  std::optional<H3Close> wait_closed(std::chrono::milliseconds limit);
  // Runs the connection until the server grants credit for a new request stream (or `limit`).
  bool wait_stream_credit(std::chrono::milliseconds limit);
  // Runs the connection for `duration`.
  void run_for(std::chrono::milliseconds duration);
  // One round: sends what is due, then waits at most `limit` for datagrams and reads them.
  void step(std::chrono::milliseconds limit);
  // For a caller that runs several clients in one thread: the UDP socket to wait on, when the
  // connection's timer next wants it run, reading without waiting (what has arrived; the timer
  // when due) and sending what is due, so that new requests can leave with the acknowledgements.
  int descriptor() const;
  std::chrono::steady_clock::time_point next_timer() const;
  void receive();
  void flush();
  bool handshake_done() const;
  // True when a new request stream may be opened now.
  bool has_stream_credit() const;
  // How many request streams may be opened now.
  std::size_t stream_credit() const;
  // Ends the connection as a client that is done with it: CONNECTION_CLOSE with H3_NO_ERROR, sent
  // at once; closed() then tells of it. Nothing more is sent or read.
  void close();
  // Sends one request and waits for its stream to close.
  H3Reply fetch(const H3Request& request, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

  const std::vector<H3Reply>& replies() const;
  // Forgets the replies of closed streams once every stream has closed (for long runs).
  void forget_replies();
  // The largest datagram received so far.
  std::size_t largest_datagram() const;
  // The stream ID of the server's GOAWAY, once one came.
  std::optional<std::int64_t> goaway() const;
  const std::optional<H3Close>& closed() const;
  // The connection ID the client currently sends to (one the server chose).
  std::string server_connection_id() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One connection attempt that is expected to fail: the server's close, or nullopt when the
// handshake succeeded (or nothing came back within `limit`).
std::optional<H3Close> h3_refused(int port, H3ClientOptions options = {});

// A GET of `path` with the usual pseudo-header fields for localhost:`port`.
H3Request h3_get(int port, const std::string& path);

}  // namespace kestro::testing
