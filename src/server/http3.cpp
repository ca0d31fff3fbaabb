// HTTP/3 over QUIC. One endpoint per TLS listener owns a UDP socket on a strand; every connection
// of the endpoint and every request of those connections runs on that strand, so the ngtcp2 and
// nghttp3 state is only ever touched from one thread at a time and needs no lock.
//
// The endpoint reads datagrams and hands each to the connection its destination connection ID
// names. A datagram for no connection may open one: without a valid Retry token the client gets
// a Retry (the endpoint keeps no state for it, so a spoofed source costs nothing), with one it
// passes the connection gate and takes a connection slot or gets CONNECTION_REFUSED.
//
// A connection's task drives it: the handshake under its time limit, the time limits of its
// streams, GOAWAY when the lifetime is over or the server stops, and the final close. Requests
// are started as their heads complete (at most 32 at once, which is also the client's stream
// credit), once the datagrams read together have been handled. A request that came whole and
// whose handling is done at once (RequestHandler::start_request) is answered right there: the
// head and the body frames that are there at once go to nghttp3 and leave in the same flush,
// with no task, timer or cancellation signal. Other requests (a body still arriving, a handling
// that waits, a body frame to read from a file) run in a task that finishes the same chain. A
// response body is pulled from the handler's ResponseBody only while less than kSendBuffer bytes
// of it wait to be sent or acknowledged, so a client that does not read holds the producer back.
#include "server/http3.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "http/step.hpp"
#include "http/stream.hpp"
#include "platform/udp.hpp"
#include "server/tls.hpp"
#include "server/wake_event.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::udp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

constexpr std::string_view kHttp3Target = "kestrohttpd::http3";
// Length of the connection IDs this server chooses.
constexpr std::size_t kCidLength = 18;
// SETTINGS_MAX_FIELD_SECTION_SIZE, and the bound on one request head as received.
constexpr std::uint64_t kMaxFieldSection = FramedHead::kFieldSectionLimit;
// Response bytes of one stream that may wait to be sent or acknowledged before the body is asked
// for more.
constexpr std::size_t kSendBuffer = 256 * 1024;
// The same bound for all the streams of one connection together.
constexpr std::size_t kConnectionSendWindow = 1024 * 1024;
// Response data goes out in pieces of at most this size.
constexpr std::size_t kDataPiece = 16384;
// How long a drained connection waits for the client to close it.
constexpr std::chrono::seconds kCloseWait{5};
// The transport's receive windows and stream limits.
constexpr std::uint64_t kStreamWindow = 65536;
constexpr std::uint64_t kConnectionWindow = 262144;
constexpr std::uint64_t kMaxUniStreams = 3;
// The largest datagram the server sends (packets are written at most this large).
constexpr std::size_t kMaxDatagram = 4096;
// A receive slot holds the largest UDP payload, so that no datagram that the QUIC layer's default
// max_udp_payload_size (65527) lets a client send is cut short.
constexpr std::size_t kMaxReceivedDatagram = 65536;
// Datagrams read with one system call.
constexpr std::size_t kReceiveBatch = 32;
// Packets one flush writes before it lets other work run.
constexpr int kFlushPackets = 256;
// Socket buffers asked for, so that bursts of many connections are not dropped.
constexpr int kSocketBuffer = 4 << 20;
// TLS 1.3 only, with the cipher suites and groups of the TCP listeners.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view kAlpn = "h3";

ngtcp2_tstamp now_ts() noexcept {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

void random_bytes(std::uint8_t* out, std::size_t length) noexcept {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, length) != 0) std::memset(out, 0, length);
}

udp::endpoint to_udp(const SocketAddress& address) {
  const auto tcp = to_endpoint(address);
  return udp::endpoint(tcp.address(), tcp.port());
}

SocketAddress from_udp(const udp::endpoint& endpoint) {
  return from_endpoint(boost::asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

std::string hex_code(std::uint64_t code) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  return text;
}

// A GnuTLS certificate credential made from one CertifiedKey.
struct TlsCredential {
  gnutls_certificate_credentials_t handle = nullptr;
  ~TlsCredential() {
    if (handle) gnutls_certificate_free_credentials(handle);
  }
};

struct H3Stream;

}  // namespace

class QuicConnection;

// The stream's side of the request body the handler reads (see FramedRequestBody). The body
// lives in the stream record as long as the handling does.
struct Http3BodySource {
  QuicConnection& connection;
  H3Stream& stream;

  ReceivedBody& received() const noexcept;
  void on_read() noexcept {}
  std::optional<Error> failure() const;
  bool over_limit() const noexcept;
  bool ended() const noexcept;
  bool gone() const noexcept;
  void credit(std::size_t n);
  boost::asio::awaitable<void> arrival();
  std::optional<std::uint64_t> declared() const noexcept;
  void let_go();
};
using Http3RequestBody = FramedRequestBody<Http3BodySource>;

namespace {

// One request stream.
struct H3Stream {
  explicit H3Stream(std::int64_t stream_id) : id(stream_id), opened(clock::now()) {}

  const std::int64_t id;

  // The head as it arrives, built into `request`.
  FramedHead request_head{FramedProtocol::http3};
  bool head_done = false;

  // The request body: bytes received and not yet read.
  ReceivedBody body;
  bool body_ended = false;
  bool body_dropped = false;  // nobody reads any more: what arrives is credited at once
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared;
  std::optional<std::string> malformed;  // why the body broke its framing
  bool over_limit = false;                // more than max_body_bytes arrived
  bool read_stopped = false;

  // The request as the handler sees it, filled as the head arrives.
  HttpRequest request;
  std::optional<Http3RequestBody> request_body;

  // The response: its body and the pump that takes frames from it; the pieces waiting to be
  // acknowledged, the first `handed` of them nghttp3's.
  std::unique_ptr<ResponseBody> response_body;
  std::optional<ResponsePump> pump;
  std::deque<SharedBytes> queue;
  std::size_t handed = 0;
  std::size_t front_acked = 0;
  std::size_t buffered = 0;
  bool eof = false;
  bool write_stopped = false;  // the client sent STOP_SENDING, or we reset
  // When the answer last moved: the client acknowledged some of it, or some became ready to go
  // while none was waiting.
  clock::time_point progress{};
  // Nothing of its own waits to be sent, but the connection's buffer is full: the answer waits
  // for room that the connection's other answers hold (since `progress`).
  bool waits_for_room = false;

  // A task's wake-ups and cancellation, made when a task first needs them.
  std::optional<WakeEvent> body_event;
  std::optional<WakeEvent> send_event;
  std::optional<boost::asio::cancellation_signal> cancel;

  bool closed = false;
  bool task_running = false;
  // Answered without a task: the request counts as running until its stream closes, and the
  // request time-out runs from `answered`.
  bool at_once = false;
  clock::time_point answered;
  const clock::time_point opened;

  std::size_t unread() const noexcept { return body.unread(); }
  // Whether answer bytes wait to be sent or acknowledged: held back only by the client (credit it
  // does not extend, acknowledgements it does not send).
  // Or, with nothing of its own waiting, held back by the other answers' bytes that the client
  // does not take.
  bool waits_for_client() const noexcept { return (!queue.empty() || waits_for_room) && !write_stopped && !closed; }
  void wake_body() {
    if (body_event) body_event->notify();
  }
  void wake_send() {
    if (send_event) send_event->notify();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The endpoint

// What every socket of one endpoint shares: the secrets (a Retry issued by one socket is checked by
// whichever socket the client's next Initial reaches), and the TLS session priorities, parsed once
// (the library counts the sessions that use them) rather than copied into every connection.
struct EndpointSecrets {
  std::array<std::uint8_t, 32> token{};
  std::array<std::uint8_t, 32> reset{};
  gnutls_priority_t priority = nullptr;

  EndpointSecrets() = default;
  ~EndpointSecrets() {
    if (priority) gnutls_priority_deinit(priority);
  }
  EndpointSecrets(const EndpointSecrets&) = delete;
  EndpointSecrets& operator=(const EndpointSecrets&) = delete;
};

// One UDP socket of an endpoint, on a strand of its own, with the connections whose connection
// IDs start with its index (the kernel steers their datagrams here).
class EndpointSocket : public std::enable_shared_from_this<EndpointSocket> {
 public:
  EndpointSocket(asio::any_io_executor strand, udp::socket socket, std::uint8_t index, SocketAddress bound,
                 std::shared_ptr<const EndpointSecrets> secrets, std::shared_ptr<TlsConfigCell> tls,
                 const ProtectionSettings& settings)
      : strand_(std::move(strand)),
        socket_(std::move(socket)),
        index_(index),
        bound_(bound),
        secrets_(std::move(secrets)),
        certificates_(std::move(tls)),
        settings_(settings),
        receive_buffer_(new std::uint8_t[kMaxReceivedDatagram * kReceiveBatch]),
        send_buffer_(kMaxDatagram * platform::kMaxSegments) {
    const udp::endpoint local = socket_.local_endpoint();
    std::memcpy(&local_address_, local.data(), local.size());
    local_length_ = static_cast<ngtcp2_socklen>(local.size());
  }

  const asio::any_io_executor& strand() const noexcept { return strand_; }
  const SocketAddress& bound() const noexcept { return bound_; }
  const ProtectionSettings& settings() const noexcept { return settings_; }
  const std::array<std::uint8_t, 32>& reset_secret() const noexcept { return secrets_->reset; }
  gnutls_priority_t tls_priority() const noexcept { return secrets_->priority; }
  // A new connection ID of this socket: its index, then random bytes.
  void make_cid(std::uint8_t* data, std::size_t length) const noexcept {
    random_bytes(data, length);
    data[0] = index_;
  }
  // The buffer every connection of this socket writes its packets into (one flush at a time).
  std::vector<std::uint8_t>& send_buffer() noexcept { return send_buffer_; }
  ngtcp2_sockaddr* local_sockaddr() noexcept { return reinterpret_cast<ngtcp2_sockaddr*>(&local_address_); }
  ngtcp2_socklen local_length() const noexcept { return local_length_; }

  // The credential for `server_name` through the listener's current resolver; null when the
  // certificate cell is poisoned.
  std::shared_ptr<TlsCredential> credential_for(std::optional<std::string_view> server_name);

  // Sends `length` bytes of datagrams of `segment` bytes each (the last may be shorter). A
  // datagram the kernel could not take is lost like any other; QUIC sends it again.
  void send(const std::uint8_t* data, std::size_t length, std::size_t segment, const udp::endpoint& to) {
    platform::send_datagrams(socket_.native_handle(), std::span(data, length), segment, to.data(),
                             static_cast<socklen_t>(to.size()));
  }
  void send(const std::uint8_t* data, std::size_t length, const udp::endpoint& to) { send(data, length, length, to); }
  // A connection to flush once the datagrams read so far have all been handled.
  void flush_later(const std::shared_ptr<QuicConnection>& connection) { to_flush_.push_back(connection); }

  void associate(const std::string& cid, const std::shared_ptr<QuicConnection>& connection) {
    by_cid_[cid] = connection;
  }
  void dissociate(const std::string& cid) { by_cid_.erase(cid); }
  void track(QuicConnection* raw, const std::shared_ptr<QuicConnection>& connection) {
    if (live_.emplace(raw, connection).second) connection_count_.fetch_add(1, std::memory_order_relaxed);
  }
  void forget(QuicConnection* connection) {
    if (live_.erase(connection) > 0) connection_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t connection_count() const noexcept { return connection_count_.load(std::memory_order_relaxed); }

  // Reads datagrams until cancelled or the socket fails.
  asio::awaitable<void> receive_loop(Http3ListenerInput& input, TaskSet& connections);
  // The task of one socket: reading until shutdown, then the drain and the final closes.
  asio::awaitable<Status> run(Http3ListenerInput input);
  // Closes every open connection with `code` and `reason`.
  void close_all(std::uint64_t code, std::string_view reason);
  // Wakes every connection so that it sees the shutdown flag.
  void wake_all();
  void close_socket() {
    error_code ec;
    socket_.close(ec);
  }
  int native_handle() noexcept { return socket_.native_handle(); }

 private:
  // `local`: the address the datagram reached (the destination address the system reported, else
  // the bound one), with the bound port.
  void on_datagram(const std::uint8_t* data, std::size_t length, const udp::endpoint& from,
                   const SocketAddress& local, Http3ListenerInput& input, TaskSet& connections);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code);

  void flush_pending();

  asio::any_io_executor strand_;
  udp::socket socket_;
  std::uint8_t index_;
  SocketAddress bound_;
  std::shared_ptr<const EndpointSecrets> secrets_;
  CurrentCertificate certificates_;
  ProtectionSettings settings_;
  sockaddr_storage local_address_{};
  ngtcp2_socklen local_length_ = 0;
  // Left uninitialised: only the pages datagrams are written to ever become resident.
  std::unique_ptr<std::uint8_t[]> receive_buffer_;
  std::array<platform::ReceivedDatagram, kReceiveBatch> received_{};
  std::vector<std::uint8_t> send_buffer_;
  std::vector<std::shared_ptr<QuicConnection>> to_flush_;
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid_;
  std::map<QuicConnection*, std::weak_ptr<QuicConnection>> live_;
  // live_.size(), readable from any thread.
  std::atomic<std::size_t> connection_count_{0};
  struct CachedCredential {
    std::weak_ptr<const CertifiedKey> key;
    std::shared_ptr<TlsCredential> credential;
  };
  std::map<const CertifiedKey*, CachedCredential> credentials_;

  friend class QuicConnection;
};

// ---------------------------------------------------------------------------------------------
// One connection

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<EndpointSocket> home, const udp::endpoint& remote, Connection facts,
                 std::shared_ptr<RequestHandler> handler, std::shared_ptr<BlockingPool> blocking,
                 std::shared_ptr<ShutdownFlag> shutdown, ConnectionLimits limits, std::uint64_t max_body_bytes)
      : home_(std::move(home)),
        remote_(remote),
        facts_(std::move(facts)),
        handler_(std::move(handler)),
        blocking_(std::move(blocking)),
        shutdown_(std::move(shutdown)),
        limits_(limits),
        max_body_bytes_(max_body_bytes),
        wake_(home_->strand()),
        tasks_done_(home_->strand()),
        timer_(home_->strand()) {
    ngtcp2_connection_close_error_default(&close_error_);
  }

  ~QuicConnection() {
    // What the stream records still hold finds the connection closed.
    closed_ = true;
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Creates the QUIC and TLS state for the client's Initial packet `hd`, validated by a Retry
  // token that named `original_dcid`.
  Status init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid);
  void on_datagram(const std::uint8_t* data, std::size_t length);
  // Closes the connection with an application error code and reason (no-op once closed).
  void close_with(std::uint64_t code, std::string_view reason);
  void wake() { wake_.notify(); }

  // The connection task.
  asio::awaitable<Status> run(std::unique_ptr<ConnectionHold> permit, ConnectionSlots::Permit slot);

 private:
  struct Ended {
    std::optional<Error> failure;
    bool expired = false;
  };
  asio::awaitable<Ended> serve(clock::time_point hard_limit);
  void finish();

  // Writes what ngtcp2 and nghttp3 have to send, then re-arms the timer.
  void flush();
  void arm_timer();
  void on_timer();
  // Ends the connection after a library error: CONNECTION_CLOSE with the recorded error.
  void fail(int liberr);
  void mark_closed();
  Status setup_h3();

  H3Stream* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool dead(const H3Stream& s) const noexcept { return closed_ || s.closed; }
  // Credits `length` bytes of stream `id` to the client's flow control.
  void consume(std::int64_t id, std::size_t length) {
    if (closed_ || length == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
  }
  // STOP_SENDING with `code` on the request side of `s`.
  void stop_reading(H3Stream& s, std::uint64_t code);
  // STOP_SENDING and RESET_STREAM with `code`; reset_stream_now leaves the sending to the next
  // flush (for use inside library callbacks).
  void reset_stream(H3Stream& s, std::uint64_t code);
  void reset_stream_now(H3Stream& s, std::uint64_t code);

  // Starts the requests whose heads are complete, while the connection accepts requests and
  // fewer than kHttp3MaxRequests run: one that came whole is answered at once when its handling
  // does not wait, the others get a task. True when any was started (a flush is due).
  bool start_ready();
  void answer_at_once(const std::shared_ptr<H3Stream>& stream);
  // A task for the stream: the whole request, a handling that stopped at a wait, or the rest of
  // a response body that has to be waited for.
  void start_task(const std::shared_ptr<H3Stream>& stream, std::optional<Step<HttpResponse>> handling);
  // A running request has ended.
  void release();
  asio::awaitable<void> run_request(std::shared_ptr<H3Stream> stream, std::optional<Step<HttpResponse>> handling);
  asio::awaitable<Status> handle_request(std::shared_ptr<H3Stream> stream,
                                         std::optional<Step<HttpResponse>> handling);
  // Checks the request head and fills in the request record and its body; a refused request has
  // its stream reset (sent with the next flush) and the error says why.
  Status take_request(H3Stream& s);
  // Finalises the response and submits its head to nghttp3 with the body frames there at once.
  // True when nothing of the body is left to wait for.
  Result<bool> begin_response(H3Stream& s, HttpResponse response);
  // Queues the frames the body gives without waiting, within the send bounds; true once the
  // whole body is queued.
  Result<bool> queue_ready_frames(H3Stream& s);
  Status queue_frame(H3Stream& s, Result<std::optional<BodyFrame>> frame);
  // Sends the rest of the body and waits until the client acknowledged all of it.
  asio::awaitable<Status> send_rest(H3Stream& s);
  // Drops what the handling holds: the response body (which ends its access-log record), the
  // request and its body.
  static void end_handling(H3Stream& s);
  // Resets the streams whose head or answer is overdue; gives the next time one may be.
  clock::time_point watch_streams(clock::time_point now);
  WakeEvent& body_event(H3Stream& s) {
    if (!s.body_event) s.body_event.emplace(home_->strand());
    return *s.body_event;
  }
  WakeEvent& send_event(H3Stream& s) {
    if (!s.send_event) s.send_event.emplace(home_->strand());
    return *s.send_event;
  }

  friend struct Http3BodySource;
  friend class EndpointSocket;

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t length, void* user, void*);
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length,
                                         void* user, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int on_extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                      void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_client_hello(gnutls_session_t session);

  // nghttp3 callbacks.
  static int h3_acked_stream_data(nghttp3_conn*, std::int64_t id, std::uint64_t length, void* user, void*);
  static int h3_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length, void* user,
                          void*);
  static int h3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*);
  static int h3_begin_headers(nghttp3_conn*, std::int64_t id, void* user, void*);
  static int h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            std::uint8_t, void* user, void*);
  static int h3_end_headers(nghttp3_conn*, std::int64_t id, int fin, void* user, void*);
  static int h3_recv_trailer(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf*,
                             std::uint8_t, void* user, void*);
  static int h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int h3_end_stream(nghttp3_conn*, std::int64_t id, void* user, void*);
  static int h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int h3_shutdown(nghttp3_conn*, std::int64_t, void* user);
  static nghttp3_ssize h3_read_data(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t count,
                                    std::uint32_t* flags, void* user, void*);

  std::shared_ptr<EndpointSocket> home_;  // the socket the connection lives on
  udp::endpoint remote_;
  Connection facts_;
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  ConnectionLimits limits_;
  std::uint64_t max_body_bytes_;  // every request body is held to it, whoever reads it

  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{get_conn, this};
  std::shared_ptr<TlsCredential> credential_;
  ngtcp2_connection_close_error close_error_{};
  bool close_error_set_ = false;
  std::vector<std::string> cids_;

  bool handshake_done_ = false;
  bool closed_ = false;
  bool peer_goaway_ = false;
  bool goaway_sent_ = false;
  std::optional<Error> failure_;

  std::map<std::int64_t, std::shared_ptr<H3Stream>> streams_;
  std::deque<std::shared_ptr<H3Stream>> ready_;
  std::vector<std::shared_ptr<H3Stream>> late_;  // watch_streams' list of streams to reset
  std::size_t running_ = 0;
  // True while the connection takes requests (between the handshake and the drain), and when
  // it stops taking them at the latest.
  bool accepting_ = false;
  clock::time_point lifetime_end_;
  // When a request last began or ended (served to its end): a connection with no request for the
  // idle limit ends, whatever else the client sends to keep it alive.
  clock::time_point last_request_;
  // When the client last acknowledged answer bytes of any stream.
  clock::time_point last_ack_;
  // The response head being submitted: lower-case names, then the name-value pairs over them.
  std::string head_names_;
  std::vector<nghttp3_nv> head_fields_;
  // Response bytes of all streams waiting to be sent or acknowledged.
  std::size_t buffered_ = 0;
  WakeEvent wake_;
  WakeEvent tasks_done_;
  boost::asio::steady_timer timer_;
  ngtcp2_tstamp timer_expiry_ = 0;  // what timer_ was last set to
  bool flush_pending_ = false;      // queued for the flush after the current batch of datagrams
};

// ---------------------------------------------------------------------------------------------
// The request body as the handler reads it

ReceivedBody& Http3BodySource::received() const noexcept { return stream.body; }

std::optional<Error> Http3BodySource::failure() const {
  if (stream.malformed) return Error(*stream.malformed, ErrorKind::invalid_input);
  return std::nullopt;
}

bool Http3BodySource::over_limit() const noexcept { return stream.over_limit; }

bool Http3BodySource::ended() const noexcept { return stream.body_ended; }

bool Http3BodySource::gone() const noexcept { return connection.dead(stream) || stream.read_stopped; }

void Http3BodySource::credit(std::size_t n) {
  connection.consume(stream.id, n);
  connection.flush();
}

boost::asio::awaitable<void> Http3BodySource::arrival() { return connection.body_event(stream).wait(); }

std::optional<std::uint64_t> Http3BodySource::declared() const noexcept { return stream.declared; }

void Http3BodySource::let_go() {
  H3Stream& s = stream;
  QuicConnection& c = connection;
  s.body_dropped = true;
  // What was received and never read still counts against the client's window.
  c.consume(s.id, s.unread());
  s.body.clear();
  if (!s.body_ended && !s.read_stopped && !c.dead(s)) {
    c.stop_reading(s, s.malformed ? kH3MessageError : kH3NoError);
    c.flush();
  }
}

// ---------------------------------------------------------------------------------------------
// Connection set-up

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

int QuicConnection::on_client_hello(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConnection*>(ref->user_data);
  char name[256];
  std::size_t length = sizeof name;
  unsigned type = 0;
  std::optional<std::string_view> server_name;
  if (gnutls_server_name_get(session, name, &length, &type, 0) == GNUTLS_E_SUCCESS && type == GNUTLS_NAME_DNS)
    server_name = std::string_view(name, length);
  std::shared_ptr<TlsCredential> credential = self->home_->credential_for(server_name);
  if (!credential) return GNUTLS_E_CERTIFICATE_ERROR;
  self->credential_ = std::move(credential);
  if (server_name) self->facts_.server_name = std::make_shared<const std::string>(ascii_lower(*server_name));
  return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, self->credential_->handle);
}

Status QuicConnection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid) {
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
  callbacks.stream_close = on_stream_close;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.remove_connection_id = on_remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = on_stream_reset;
  callbacks.extend_max_remote_streams_bidi = on_extend_max_remote_streams_bidi;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = on_stream_stop_sending;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  const ProtectionSettings& protection = home_->settings();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.token = hd.token;
  settings.max_window = kConnectionWindow;
  settings.max_stream_window = kStreamWindow;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(protection.handshake_seconds) * NGTCP2_SECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kHttp3MaxRequests;
  params.initial_max_streams_uni = kMaxUniStreams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(protection.idle_connection_seconds) * NGTCP2_SECONDS;
  params.disable_active_migration = 1;
  params.original_dcid = original_dcid;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  home_->make_cid(scid.data, scid.datalen);
  params.stateless_reset_token_present = 1;
  const auto& secret = home_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0)
    return Error("cannot make a stateless reset token");

  sockaddr_storage remote{};
  std::memcpy(&remote, remote_.data(), remote_.size());
  const ngtcp2_path path{{home_->local_sockaddr(), home_->local_length()},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), static_cast<ngtcp2_socklen>(remote_.size())},
                         nullptr};
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Error(ngtcp2_strerror(rv));

  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Error("cannot create a TLS session");
  if (const int prv = gnutls_priority_set(tls_, home_->tls_priority()); prv != 0)
    return Error(gnutls_strerror(prv));
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return Error("cannot configure the TLS session");
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_handshake_set_post_client_hello_function(tls_, on_client_hello);
  // A default credential from the start; the client hello may pick another by its server name.
  credential_ = home_->credential_for(std::nullopt);
  if (!credential_) return Error("no certificate available");
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credential_->handle);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            static_cast<unsigned>(kAlpn.size())};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  const auto self = shared_from_this();
  for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&hd.dcid, &scid}) {
    cids_.push_back(cid_key(id->data, id->datalen));
    home_->associate(cids_.back(), self);
  }
  home_->track(this, self);
  return ok();
}

Status QuicConnection::setup_h3() {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = h3_acked_stream_data;
  callbacks.stream_close = h3_stream_close;
  callbacks.recv_data = h3_recv_data;
  callbacks.deferred_consume = h3_deferred_consume;
  callbacks.begin_headers = h3_begin_headers;
  callbacks.recv_header = h3_recv_header;
  callbacks.end_headers = h3_end_headers;
  callbacks.recv_trailer = h3_recv_trailer;
  callbacks.stop_sending = h3_stop_sending;
  callbacks.end_stream = h3_end_stream;
  callbacks.reset_stream = h3_reset_stream;
  callbacks.shutdown = h3_shutdown;

  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSection;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (const int rv = nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this); rv != 0)
    return Error(nghttp3_strerror(rv));
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(conn_);
  nghttp3_conn_set_max_client_streams_bidi(h3_, params->initial_max_streams_bidi);

  std::int64_t control = 0, encoder = 0, decoder = 0;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0)
    return Error("cannot open the HTTP/3 control streams");
  if (nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0)
    return Error("cannot bind the HTTP/3 control streams");
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Input, output and timers

void QuicConnection::on_datagram(const std::uint8_t* data, std::size_t length) {
  if (closed_) return;
  sockaddr_storage remote{};
  std::memcpy(&remote, remote_.data(), remote_.size());
  const ngtcp2_path path{{home_->local_sockaddr(), home_->local_length()},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), static_cast<ngtcp2_socklen>(remote_.size())},
                         nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, now_ts());
  if (rv == 0) {
    // Answered once every datagram read with this one has been handled.
    if (!flush_pending_) {
      flush_pending_ = true;
      home_->flush_later(shared_from_this());
    }
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The client closed the connection.
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      const bool clean = peer.error_code == 0 ||
                         (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
                          peer.error_code == kH3NoError);
      if (!clean && handshake_done_) failure_ = Error("the client closed the connection with code " + hex_code(peer.error_code));
      mark_closed();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      mark_closed();
      return;
    case NGTCP2_ERR_CRYPTO:
      if (!close_error_set_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_error_, ngtcp2_conn_get_tls_alert(conn_),
                                                                     nullptr, 0);
        close_error_set_ = true;
      }
      fail(rv);
      return;
    default:
      fail(rv);
  }
}

void QuicConnection::fail(int liberr) {
  if (closed_) return;
  if (!close_error_set_) ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_, liberr, nullptr, 0);
  if (handshake_done_) failure_ = Error(ngtcp2_strerror(liberr));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::vector<std::uint8_t>& buffer = home_->send_buffer();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer.data(), kMaxDatagram,
                                                            &close_error_, now_ts());
  if (n > 0) home_->send(buffer.data(), static_cast<std::size_t>(n), remote_);
  mark_closed();
}

void QuicConnection::close_with(std::uint64_t code, std::string_view reason) {
  if (closed_ || !conn_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::vector<std::uint8_t>& buffer = home_->send_buffer();
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer.data(), kMaxDatagram, &error, now_ts());
    if (n > 0) home_->send(buffer.data(), static_cast<std::size_t>(n), remote_);
  }
  mark_closed();
}

void QuicConnection::mark_closed() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->wake_body();
    stream->wake_send();
    if (stream->task_running && stream->cancel) stream->cancel->emit(boost::asio::cancellation_type::terminal);
  }
  wake_.notify();
}

void QuicConnection::flush() {
  if (closed_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const std::size_t max_size = std::min(kMaxDatagram, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const ngtcp2_tstamp ts = now_ts();
  // Packets are written one after the other into the socket's buffer and sent together, as
  // datagrams of the first one's size: a shorter packet ends the batch, so does a full buffer.
  std::vector<std::uint8_t>& buffer = home_->send_buffer();
  const std::size_t batch_limit = std::min(buffer.size(), max_size * platform::kMaxSegments);
  std::size_t batch = 0;
  std::size_t segment = 0;
  auto send_batch = [&] {
    if (batch > 0) home_->send(buffer.data(), batch, segment, remote_);
    batch = 0;
  };
  for (int packets = 0; packets < kFlushPackets;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &close_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), nullptr, 0);
        close_error_set_ = true;
        fail(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    ngtcp2_ssize written = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer.data() + batch, max_size, &written, flags, stream_id,
                                  reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(count), ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written)) != 0) {
            fail(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
          }
          continue;
        default:
          fail(static_cast<int>(n));
          return;
      }
    }
    if (written >= 0 && stream_id >= 0 && nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written)) != 0) {
      fail(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    if (n == 0) break;
    const auto length = static_cast<std::size_t>(n);
    ++packets;
    if (batch == 0) {
      segment = length;
      batch = length;
    } else if (length > segment) {
      // Longer than the batch's datagrams: the batch goes, this packet starts the next one.
      const std::size_t at = batch;
      send_batch();
      std::memmove(buffer.data(), buffer.data() + at, length);
      segment = length;
      batch = length;
    } else {
      batch += length;
    }
    if (length < segment || batch + max_size > batch_limit) send_batch();
  }
  send_batch();
  arm_timer();
}

void QuicConnection::arm_timer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == timer_expiry_) return;  // the wait already set stands
  timer_expiry_ = expiry;
  const ngtcp2_tstamp now = now_ts();
  const std::uint64_t delay = std::min<std::uint64_t>(expiry > now ? expiry - now : 0, 3600 * NGTCP2_SECONDS);
  timer_.expires_after(std::chrono::nanoseconds(delay));
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void QuicConnection::on_timer() {
  timer_expiry_ = 0;
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // The transport's idle time-out (or the handshake limit): the connection ends silently.
    if (handshake_done_) failure_ = Error("idle time-out");
    mark_closed();
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// Stream operations

void QuicConnection::stop_reading(H3Stream& s, std::uint64_t code) {
  if (s.read_stopped || dead(s)) return;
  s.read_stopped = true;
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, s.id);
}

void QuicConnection::reset_stream(H3Stream& s, std::uint64_t code) {
  reset_stream_now(s, code);
  flush();
}

void QuicConnection::reset_stream_now(H3Stream& s, std::uint64_t code) {
  if (dead(s) || (s.read_stopped && s.write_stopped)) return;
  s.read_stopped = true;
  s.write_stopped = true;
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  if (h3_) {
    nghttp3_conn_shutdown_stream_read(h3_, s.id);
    nghttp3_conn_shutdown_stream_write(h3_, s.id);
  }
  s.wake_body();
  s.wake_send();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kAlpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!self->setup_h3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  self->handshake_done_ = true;
  self->wake_.notify();
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (!self->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  const nghttp3_ssize consumed =
      nghttp3_conn_read_stream(self->h3_, id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING && ngtcp2_is_bidi_stream(id)) {
    // A request whose body broke its framing (more or less than its content-length) ends alone:
    // its stream is stopped and reset with H3_MESSAGE_ERROR, the connection goes on.
    self->consume(id, length);
    if (H3Stream* s = self->find(id)) {
      if (!s->malformed) s->malformed = "body length disagrees with Content-Length";
      self->reset_stream_now(*s, kH3MessageError);
    } else {
      ngtcp2_conn_shutdown_stream(self->conn_, id, kH3MessageError);
      nghttp3_conn_shutdown_stream_read(self->h3_, id);
    }
    return 0;
  }
  if (consumed < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &self->close_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
    self->close_error_set_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->consume(id, static_cast<std::size_t>(consumed));
  return 0;
}

int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length,
                                                void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (!self->h3_) return 0;
  const int rv = nghttp3_conn_close_stream(self->h3_, id, code);
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
    // A request stream that nghttp3 never saw still gives its credit back.
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error_set_application_error(&self->close_error_,
                                                        nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
    self->close_error_set_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (H3Stream* s = self->find(id)) {
    s->read_stopped = true;
    s->wake_body();
  }
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (H3Stream* s = self->find(id)) {
    s->write_stopped = true;
    s->wake_send();
  }
  return 0;
}

int QuicConnection::on_extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max_streams);
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  random_bytes(dest, length);
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  cid->datalen = length;
  self->home_->make_cid(cid->data, length);
  const auto& secret = self->home_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  self->cids_.push_back(cid_key(cid->data, cid->datalen));
  self->home_->associate(self->cids_.back(), self->shared_from_this());
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  self->home_->dissociate(key);
  std::erase(self->cids_, key);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// nghttp3 callbacks

int QuicConnection::h3_acked_stream_data(nghttp3_conn*, std::int64_t id, std::uint64_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  const bool connection_full = self->buffered_ >= kConnectionSendWindow;
  if (length > 0) s->progress = self->last_ack_ = clock::now();
  while (length > 0 && !s->queue.empty()) {
    const std::size_t rest = s->queue.front().size() - s->front_acked;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest, length));
    s->front_acked += take;
    s->buffered -= take;
    self->buffered_ -= take;
    length -= take;
    if (s->front_acked == s->queue.front().size()) {
      s->queue.pop_front();
      s->front_acked = 0;
      if (s->handed > 0) --s->handed;
    }
  }
  if (connection_full && self->buffered_ < kConnectionSendWindow) {
    // Every stream may have been waiting for the connection's bound.
    for (auto& [other_id, other] : self->streams_) other->wake_send();
  } else {
    s->wake_send();
  }
  return 0;
}

int QuicConnection::h3_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  H3Stream& s = *it->second;
  s.closed = true;
  // What was never acknowledged no longer counts against the connection.
  const bool connection_full = self->buffered_ >= kConnectionSendWindow;
  self->buffered_ -= s.buffered;
  s.buffered = 0;
  if (connection_full && self->buffered_ < kConnectionSendWindow) {
    for (auto& [other_id, other] : self->streams_) other->wake_send();
  }
  s.wake_body();
  s.wake_send();
  std::erase(self->ready_, it->second);
  if (s.at_once) {
    s.at_once = false;
    self->release();
  }
  // A request served to its end counts as activity; one the server gave up on does not.
  if (!s.write_stopped) self->last_request_ = clock::now();
  // An answer given at once ends here: its body (and with it the access-log record) goes.
  self->streams_.erase(it);
  // The connection's task looks at the idle limit again once no request is left.
  if (self->streams_.empty()) self->wake_.notify();
  return 0;
}

int QuicConnection::h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length,
                                 void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s || s->body_dropped || s->malformed || s->over_limit) {
    self->consume(id, length);
    return 0;
  }
  const std::uint64_t before = s->received;
  if (__builtin_add_overflow(s->received, length, &s->received)) {
    s->malformed = "body length overflow";
  } else if (s->received > self->max_body_bytes_) {
    // The body is held to the limit here, whatever handler reads it: the reader gets the bytes
    // up to the limit and then the error, and the client is told to stop (H3_NO_ERROR) once the
    // body is dropped.
    s->over_limit = true;
    const std::size_t kept = before < self->max_body_bytes_ ? static_cast<std::size_t>(self->max_body_bytes_ - before) : 0;
    s->body.append(data, kept);
    self->consume(id, length - kept);
  } else if (s->declared && s->received > *s->declared) {
    s->malformed = "body length exceeds Content-Length";
  } else {
    s->body.append(data, length);
  }
  s->wake_body();
  return 0;
}

int QuicConnection::h3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
  static_cast<QuicConnection*>(user)->consume(id, consumed);
  return 0;
}

int QuicConnection::h3_begin_headers(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  self->last_request_ = clock::now();
  if (!self->find(id)) self->streams_.emplace(id, std::make_shared<H3Stream>(id));
  return 0;
}

int QuicConnection::h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name_buf,
                                   nghttp3_rcbuf* value_buf, std::uint8_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  const nghttp3_vec name_vec = nghttp3_rcbuf_get_buf(name_buf);
  const nghttp3_vec value_vec = nghttp3_rcbuf_get_buf(value_buf);
  const std::string_view name(reinterpret_cast<const char*>(name_vec.base), name_vec.len);
  const std::string_view value(reinterpret_cast<const char*>(value_vec.base), value_vec.len);
  s->request_head.add(s->request, name, value);
  return 0;
}

int QuicConnection::h3_end_headers(nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second->head_done) return 0;
  it->second->head_done = true;
  if (fin) it->second->body_ended = true;
  // Started once the datagrams read with this one have been handled (start_ready); while the
  // connection does not accept requests, its task decides.
  self->ready_.push_back(it->second);
  if (!self->accepting_) self->wake_.notify();
  return 0;
}

int QuicConnection::h3_recv_trailer(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name_buf,
                                    nghttp3_rcbuf*, std::uint8_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s || s->malformed) return 0;
  const nghttp3_vec name_vec = nghttp3_rcbuf_get_buf(name_buf);
  HttpHeaders one;
  one.insert(std::string_view(reinterpret_cast<const char*>(name_vec.base), name_vec.len), "");
  if (!check_http3_trailers(one)) {
    s->malformed = "request trailer contains a forbidden routing, framing or processing field";
    s->wake_body();
  }
  return 0;
}

int QuicConnection::h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_conn_shutdown_stream_read(self->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::h3_end_stream(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  s->body_ended = true;
  if (!s->malformed && !s->over_limit && s->declared && *s->declared != s->received)
    s->malformed = "body length disagrees with Content-Length";
  s->wake_body();
  return 0;
}

int QuicConnection::h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_conn_shutdown_stream_write(self->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::h3_shutdown(nghttp3_conn*, std::int64_t, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->peer_goaway_ = true;
  self->wake_.notify();
  return 0;
}

nghttp3_ssize QuicConnection::h3_read_data(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t count,
                                           std::uint32_t* flags, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (n < count && s->handed < s->queue.size()) {
    const SharedBytes& piece = s->queue[s->handed++];
    vec[n].base = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(piece.data()));
    vec[n].len = piece.size();
    ++n;
  }
  if (s->eof && s->handed == s->queue.size()) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// ---------------------------------------------------------------------------------------------
// The connection task

asio::awaitable<Status> QuicConnection::run(std::unique_ptr<ConnectionHold> permit, ConnectionSlots::Permit slot) {
  // Whatever way the task ends (an abort included), the connection is closed and forgotten.
  const auto keep = shared_from_this();
  struct Finish {
    QuicConnection* self;
    ~Finish() { self->finish(); }
  } finish_guard{this};
  flush();

  const clock::time_point handshake_limit = clock::now() + limits_.handshake;
  while (!handshake_done_) {
    if (closed_ || clock::now() >= handshake_limit) {
      // A handshake that fails or takes too long ends silently.
      mark_closed();
      co_return ok();
    }
    co_await wake_.wait_until(handshake_limit);
  }

  Ended ended = co_await serve(clock::now() + limits_.lifetime + kDrainWait);
  if (ended.expired) {
    log::debug(kHttp3Target, "HTTP/3 connection lifetime expired", {{"error", "deadline has elapsed"}});
  } else if (ended.failure) {
    log::debug(kHttp3Target, "HTTP/3 connection ended", {{"error", ended.failure->message()}});
  }
  close_with(kH3NoError, "connection complete");
  (void)permit;
  (void)slot;
  co_return ok();
}

asio::awaitable<QuicConnection::Ended> QuicConnection::serve(clock::time_point hard_limit) {
  lifetime_end_ = clock::now() + limits_.lifetime;
  last_request_ = clock::now();
  const clock::time_point lifetime_end = lifetime_end_;
  // Accepting.
  for (;;) {
    const clock::time_point now = clock::now();
    if (now >= hard_limit) co_return Ended{std::nullopt, true};
    if (closed_) co_return Ended{std::move(failure_), false};
    if (shutdown_->is_set() || now >= lifetime_end || peer_goaway_) break;
    accepting_ = true;
    if (start_ready()) flush();
    clock::time_point next = std::min(std::min(lifetime_end, hard_limit), watch_streams(now));
    if (streams_.empty() && ready_.empty() && running_ == 0) {
      // No request for the idle limit: with nothing to drain, the connection closes at once, like
      // an idle TCP one (whatever the client sends to keep it alive).
      if (now >= last_request_ + limits_.idle) {
        log::debug(kHttp3Target, "HTTP/3 connection idle", {{"error", "no request within the idle limit"}});
        co_return Ended{};
      }
      next = std::min(next, last_request_ + limits_.idle);
    }
    co_await wake_.wait_until(next);
  }

  // Draining: GOAWAY, then the running requests finish; later ones are refused.
  accepting_ = false;
  if (!closed_ && h3_) {
    nghttp3_conn_shutdown(h3_);
    goaway_sent_ = true;
    flush();
  }
  for (;;) {
    for (auto& stream : std::exchange(ready_, {})) reset_stream(*stream, kH3RequestRejected);
    if (running_ == 0 || closed_) break;
    const clock::time_point now = clock::now();
    if (now >= hard_limit) co_return Ended{std::nullopt, true};
    const clock::time_point next = std::min(hard_limit, watch_streams(now));
    co_await wake_.wait_until(next);
  }
  const clock::time_point close_limit = std::min(hard_limit, clock::now() + kCloseWait);
  while (!closed_ && clock::now() < close_limit) co_await wake_.wait_until(close_limit);
  co_return Ended{};
}

void QuicConnection::finish() {
  close_with(kH3NoError, "connection complete");
  for (auto& [id, stream] : streams_) {
    if (stream->task_running && stream->cancel) stream->cancel->emit(boost::asio::cancellation_type::terminal);
  }
  ready_.clear();
  for (const std::string& cid : cids_) home_->dissociate(cid);
  cids_.clear();
  home_->forget(this);
}

// ---------------------------------------------------------------------------------------------
// Requests

clock::time_point QuicConnection::watch_streams(clock::time_point now) {
  // A request that arrives does not wake the connection's task, so the task looks at the
  // streams at least this often: a stream opened since is then still within its limits.
  clock::time_point next = now + std::max(std::chrono::seconds(1), std::min(limits_.header, limits_.lifetime));
  for (auto& [id, stream] : streams_) {
    const H3Stream& s = *stream;
    clock::time_point limit = clock::time_point::max();
    if (!s.head_done && !s.read_stopped) {
      // A request whose head does not complete in time is cancelled.
      limit = s.opened + limits_.header;
    } else if (s.at_once && !s.write_stopped) {
      // An answer given at once is under the request time-out until the client has all of it.
      limit = s.answered + limits_.lifetime;
    }
    // An answer that waits for the client (no credit, no acknowledgements) for the idle limit is
    // given up: its request, file and buffers go.
    // One waiting for room in the connection's buffer has it as long as the client acknowledges
    // anything.
    if (s.waits_for_client())
      limit = std::min(limit, (s.waits_for_room ? std::max(s.progress, last_ack_) : s.progress) + limits_.idle);
    if (limit == clock::time_point::max()) continue;
    if (limit > now) {
      next = std::min(next, limit);
    } else {
      late_.push_back(stream);
    }
  }
  if (late_.empty()) return next;
  // Reset after the walk: what a reset sets off may close streams and change the map.
  for (const std::shared_ptr<H3Stream>& stream : late_) {
    if (stream->at_once) end_handling(*stream);
    reset_stream_now(*stream, kH3RequestCancelled);
  }
  late_.clear();
  flush();
  return next;
}

// ---------------------------------------------------------------------------------------------
// Requests

bool QuicConnection::start_ready() {
  if (ready_.empty()) return false;
  if (accepting_ && (shutdown_->is_set() || peer_goaway_ || clock::now() >= lifetime_end_)) {
    // Time to drain: the connection's task sends GOAWAY and refuses what waits.
    accepting_ = false;
    wake_.notify();
  }
  bool started = false;
  while (accepting_ && !closed_ && !ready_.empty() && running_ < kHttp3MaxRequests) {
    std::shared_ptr<H3Stream> stream = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    started = true;
    if (stream->body_ended) {
      answer_at_once(stream);
    } else {
      // The handler may read the request body as it arrives: that takes a task.
      start_task(stream, std::nullopt);
    }
  }
  return started;
}

void QuicConnection::release() {
  --running_;
  // The task waits for this while it drains, or has requests to start.
  if (!accepting_ || !ready_.empty()) wake_.notify();
}

void QuicConnection::answer_at_once(const std::shared_ptr<H3Stream>& stream) {
  H3Stream& s = *stream;
  s.at_once = true;
  s.answered = clock::now();
  if (Status taken = take_request(s); !taken) {
    log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", taken.error().message()}});
    return;
  }
  std::optional<Step<HttpResponse>> handling;
  Result<bool> begun = false;
  try {
    std::optional<HttpResponse> response = handle_at_once(*handler_, s.request, handling);
    if (!response) {
      // The handling waits (the blocking pool, PHP, the shared limiter): a task finishes it.
      s.at_once = false;
      start_task(stream, std::move(handling));
      return;
    }
    if (s.malformed) {
      // A body that broke its framing gets no answer at all.
      end_handling(s);
      reset_stream_now(s, kH3MessageError);
      log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", "malformed HTTP/3 request body"}});
      return;
    }
    begun = begin_response(s, std::move(*response));
  } catch (const std::exception& e) {
    begun = Error(e.what());
  }
  if (!begun) {
    end_handling(s);
    reset_stream_now(s, kH3InternalError);
    log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", begun.error().message()}});
    return;
  }
  // The request body is done with (it came whole); the response body stays until the stream
  // closes.
  s.request.body = nullptr;
  s.request_body.reset();
  if (!*begun) {
    // A body frame has to be waited for (a file region to read): a task sends the rest.
    s.at_once = false;
    start_task(stream, std::nullopt);
  }
}

void QuicConnection::start_task(const std::shared_ptr<H3Stream>& stream, std::optional<Step<HttpResponse>> handling) {
  H3Stream& s = *stream;
  s.task_running = true;
  if (!s.cancel) s.cancel.emplace();
  boost::asio::co_spawn(home_->strand(), run_request(stream, std::move(handling)),
                        boost::asio::bind_cancellation_slot(
                            s.cancel->slot(), [self = shared_from_this(), stream](std::exception_ptr) {
                              stream->task_running = false;
                              self->release();
                            }));
}

asio::awaitable<void> QuicConnection::run_request(std::shared_ptr<H3Stream> stream,
                                                  std::optional<Step<HttpResponse>> handling) {
  boost::asio::steady_timer limit(home_->strand(), limits_.lifetime);
  auto outcome = co_await (handle_request(stream, std::move(handling)) || limit.async_wait(use_nothrow));
  end_handling(*stream);
  if (outcome.index() == 1) {
    // The request time-out: the request was dropped where it stood; the stream goes with it.
    reset_stream(*stream, kH3RequestCancelled);
    co_return;
  }
  Status handled = std::get<0>(std::move(outcome));
  if (!handled) log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", handled.error().message()}});
}

Status QuicConnection::take_request(H3Stream& s) {
  if (s.request_head.too_large()) {
    reset_stream_now(s, kH3MessageError);
    return Error("request header section too large");
  }
  HttpRequest& request = s.request;
  if (request.method_text == "CONNECT" || request.scheme != "https") {
    reset_stream_now(s, request.method_text == "CONNECT" ? kH3RequestRejected : kH3MessageError);
    return Error("HTTP/3 requires HTTPS and ordinary requests; CONNECT is not implemented");
  }
  Result<std::optional<std::uint64_t>> declared = s.request_head.finish(request, facts_);
  if (!declared) {
    reset_stream_now(s, kH3MessageError);
    return std::move(declared).error();
  }
  s.declared = *declared;
  if (s.declared && s.received > *s.declared && !s.over_limit) s.malformed = "body length exceeds Content-Length";
  if (s.declared && s.body_ended && s.received != *s.declared && !s.malformed && !s.over_limit)
    s.malformed = "body length disagrees with Content-Length";

  s.request_body.emplace(*this, s);
  request.body = &*s.request_body;
  return ok();
}

asio::awaitable<Status> QuicConnection::handle_request(std::shared_ptr<H3Stream> stream,
                                                       std::optional<Step<HttpResponse>> handling) {
  H3Stream& s = *stream;
  if (!s.pump) {
    if (!handling) {
      if (Status taken = take_request(s); !taken) {
        flush();
        co_return taken;
      }
      handling.emplace(handler_->start_request(s.request));
    }
    HttpResponse response = co_await Step<HttpResponse>::finish(std::move(*handling));
    if (dead(s)) co_return Error("the connection or stream closed");
    if (s.malformed) {
      // A body that broke its framing gets no answer at all.
      reset_stream(s, kH3MessageError);
      co_return Error("malformed HTTP/3 request body");
    }
    Result<bool> begun = begin_response(s, std::move(response));
    if (!begun) {
      reset_stream(s, kH3InternalError);
      co_return std::move(begun).error();
    }
    flush();
  } else {
    // Started from the connection's read processing: the task runs after it.
    co_await boost::asio::post(home_->strand(), boost::asio::use_awaitable);
  }
  Status sent = co_await send_rest(s);
  if (!sent) {
    reset_stream(s, kH3InternalError);
    co_return sent;
  }
  co_return ok();
}

void QuicConnection::end_handling(H3Stream& s) {
  s.pump.reset();
  s.response_body.reset();
  s.request.body = nullptr;
  s.request_body.reset();
}

Result<bool> QuicConnection::begin_response(H3Stream& s, HttpResponse response) {
  FinalizedHead finalized = start_response(response, &s.request, s.response_body, s.pump, false, blocking_.get());
  if (!finalized.valid) {
    response = internal_error_response();
    finalized = start_response(response, &s.request, s.response_body, s.pump, false, blocking_.get());
  }
  strip_connection_specific_headers(response.head);

  char status[8];
  std::snprintf(status, sizeof status, "%03u", response.head.result_int());
  // The lower-case names go into the scratch text first and the name-value pairs are made once
  // it holds them all (appending may move it); nghttp3 copies both before returning.
  head_names_.clear();
  for (const auto& field : response.head) append_ascii_lower(head_names_, field.name_string());
  head_fields_.clear();
  auto add = [&](std::string_view name, std::string_view value) {
    head_fields_.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                      value.size(), NGHTTP3_NV_FLAG_NONE});
  };
  add(":status", status);
  std::size_t offset = 0;
  for (const auto& field : response.head) {
    const std::size_t length = field.name_string().size();
    add(std::string_view(head_names_).substr(offset, length), field.value());
    offset += length;
  }

  if (!finalized.write_body) {
    if (const int rv = nghttp3_conn_submit_response(h3_, s.id, head_fields_.data(), head_fields_.size(), nullptr);
        rv != 0)
      return Error(nghttp3_strerror(rv));
    s.eof = true;
    return true;
  }
  // The frames there at once leave with the head, a small body in the same packets.
  Result<bool> queued = queue_ready_frames(s);
  if (!queued) return queued;
  const nghttp3_data_reader reader{h3_read_data};
  if (const int rv = nghttp3_conn_submit_response(h3_, s.id, head_fields_.data(), head_fields_.size(), &reader);
      rv != 0)
    return Error(nghttp3_strerror(rv));
  return queued;
}

Result<bool> QuicConnection::queue_ready_frames(H3Stream& s) {
  while (!s.eof && s.buffered < kSendBuffer && buffered_ < kConnectionSendWindow) {
    std::optional<Result<std::optional<BodyFrame>>> frame = s.pump->ready_next();
    if (!frame) return false;
    if (Status queued = queue_frame(s, std::move(*frame)); !queued) return queued.error();
  }
  return s.eof;
}

Status QuicConnection::queue_frame(H3Stream& s, Result<std::optional<BodyFrame>> frame) {
  if (!frame) return std::move(frame).error();
  if (!*frame) {
    s.eof = true;
    return ok();
  }
  const SharedBytes& data = (*frame)->data;
  // Bytes to send where none waited: from now on the answer waits for the client.
  if (s.queue.empty() && !data.empty()) s.progress = clock::now();
  for (std::size_t offset = 0; offset < data.size(); offset += kDataPiece) {
    const std::size_t length = std::min(kDataPiece, data.size() - offset);
    s.queue.push_back(data.slice(offset, length));
    s.buffered += length;
    buffered_ += length;
  }
  if (s.pump->at_end()) {
    if (Status complete = s.pump->check_end(); !complete) return complete;
    s.eof = true;
  }
  return ok();
}

asio::awaitable<Status> QuicConnection::send_rest(H3Stream& s) {
  while (!s.eof) {
    if (s.queue.empty() && buffered_ >= kConnectionSendWindow) {
      s.waits_for_room = true;
      s.progress = clock::now();
    }
    while ((s.buffered >= kSendBuffer || buffered_ >= kConnectionSendWindow) && !dead(s) && !s.write_stopped)
      co_await send_event(s).wait();
    // Room that the reset of stalled answers freed is no progress of the client's: the answer's
    // clock runs on from the client's last acknowledgement.
    const bool waited_for_room = std::exchange(s.waits_for_room, false);
    const clock::time_point stalled_since = std::max(s.progress, last_ack_);
    if (dead(s) || s.write_stopped) co_return Error("the client stopped the response");
    Result<std::optional<BodyFrame>> frame = co_await s.pump->next();
    if (dead(s) || s.write_stopped) co_return Error("the client stopped the response");
    if (Status queued = queue_frame(s, std::move(frame)); !queued) co_return queued;
    if (waited_for_room && !s.queue.empty()) {
      s.progress = stalled_since;
      wake_.notify();  // the connection's task looks at its limit now
    }
    nghttp3_conn_resume_stream(h3_, s.id);
    flush();
  }
  // The response has been sent once the client acknowledged all of it.
  while (!s.queue.empty() && !dead(s) && !s.write_stopped) co_await send_event(s).wait();
  if (!s.queue.empty()) co_return Error("the client stopped the response");
  co_return ok();
}

// ---------------------------------------------------------------------------------------------
// The endpoint

std::shared_ptr<TlsCredential> EndpointSocket::credential_for(std::optional<std::string_view> server_name) {
  std::shared_ptr<const CertifiedKey> key = certificates_.resolve(server_name);
  if (!key) return nullptr;
  auto it = credentials_.find(key.get());
  if (it != credentials_.end() && it->second.key.lock() == key) return it->second.credential;
  // Entries of keys that a reload let go are dropped as new ones come.
  std::erase_if(credentials_, [](const auto& entry) { return entry.second.key.expired(); });
  auto credential = std::make_shared<TlsCredential>();
  if (gnutls_certificate_allocate_credentials(&credential->handle) != 0) return nullptr;
  const std::string& chain = key->chain_pem();
  const std::string& private_key = key->key_pem();
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(chain.data())),
                            static_cast<unsigned>(chain.size())};
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(private_key.data())),
                           static_cast<unsigned>(private_key.size())};
  if (gnutls_certificate_set_x509_key_mem2(credential->handle, &cert, &pem, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN) < 0) {
    log::debug(kHttp3Target, "certificate not accepted by the QUIC TLS layer", {{"subject", key->subject()}});
    return nullptr;
  }
  credentials_[key.get()] = CachedCredential{key, credential};
  return credential;
}

void EndpointSocket::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  std::array<std::uint8_t, 256> packet;
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid,
                                                              vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(packet.data(), static_cast<std::size_t>(n), to);
}

void EndpointSocket::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  make_cid(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), secrets_->token.data(), secrets_->token.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid,
      now_ts());
  if (token_length < 0) {
    send_refusal(hd, to, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  std::array<std::uint8_t, 1500> packet;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(token_length));
  if (n > 0) {
    send(packet.data(), static_cast<std::size_t>(n), to);
  } else {
    send_refusal(hd, to, NGTCP2_CONNECTION_REFUSED);
  }
}

void EndpointSocket::send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code) {
  std::array<std::uint8_t, 1500> packet;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid,
                                                              &hd.dcid, code, nullptr, 0);
  if (n > 0) send(packet.data(), static_cast<std::size_t>(n), to);
}

void EndpointSocket::on_datagram(const std::uint8_t* data, std::size_t length, const udp::endpoint& from,
                                 const SocketAddress& local, Http3ListenerInput& input, TaskSet& connections) {
  // An empty datagram is nothing to decode (and ngtcp2 asserts on one).
  if (length == 0) return;
  ngtcp2_version_cid vc;
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, from);
    return;
  }
  if (decoded != 0) return;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // The connection may go away while it handles the datagram.
    const std::shared_ptr<QuicConnection> connection = it->second;
    connection->on_datagram(data, length);
    return;
  }

  // A new connection attempt: only a client Initial packet can open one.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return;
  if (input.shutdown->is_set()) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  // 1. Address validation: an attempt without our Retry token gets one.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    send_retry(hd, from);
    return;
  }
  ngtcp2_cid original_dcid;
  const auto lifetime = static_cast<ngtcp2_duration>(kRetryTokenLifetime.count()) * NGTCP2_SECONDS;
  if (ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token.base, hd.token.len, secrets_->token.data(), secrets_->token.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, lifetime, now_ts()) != 0) {
    send_refusal(hd, from, NGTCP2_INVALID_TOKEN);
    return;
  }

  // 2. The connection gate and a connection slot, as for TCP.
  const SocketAddress peer = from_udp(from);
  std::optional<AdmittedClient> admitted = admit_client(*input.serving, *input.connection_slots, peer.ip);
  if (!admitted) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }

  Connection facts{local, peer, true, admitted->client_ip, false, nullptr, "h3"};
  auto connection =
      std::make_shared<QuicConnection>(shared_from_this(), from, std::move(facts), input.handler, input.blocking,
                                       input.shutdown, admitted->limits, input.serving->load()->max_body_bytes);
  if (Status created = connection->init(hd, original_dcid); !created) {
    log::debug(kHttp3Target, "HTTP/3 connection not created", {{"error", created.error().message()}});
    connection->mark_closed();
    connection->finish();
    return;
  }
  connection->on_datagram(data, length);
  connections.spawn(strand_, connection->run(std::move(admitted->permit), std::move(admitted->slot)));
}

asio::awaitable<void> EndpointSocket::receive_loop(Http3ListenerInput& input, TaskSet& connections) {
  // Rounds of reading before other work on the strand gets its turn.
  constexpr int kRounds = 16;
  const int fd = socket_.native_handle();
  for (;;) {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) co_return;
    for (int round = 0; round < kRounds; ++round) {
      // An error is one the socket reports for an earlier send (ICMP); the next read is fine.
      Result<std::size_t> got = platform::receive_datagrams(
          fd, std::span(receive_buffer_.get(), kMaxReceivedDatagram * kReceiveBatch), kMaxReceivedDatagram, received_);
      if (got && *got == 0) break;
      const std::size_t count = got ? *got : 0;
      for (std::size_t i = 0; i < count; ++i) {
        const platform::ReceivedDatagram& datagram = received_[i];
        udp::endpoint from;
        if (datagram.from_length > from.capacity()) continue;
        std::memcpy(from.data(), &datagram.from, datagram.from_length);
        from.resize(datagram.from_length);
        SocketAddress local = bound_;
        if (datagram.to_length > 0) {
          udp::endpoint to;
          if (datagram.to_length <= to.capacity()) {
            std::memcpy(to.data(), &datagram.to, datagram.to_length);
            to.resize(datagram.to_length);
            local = from_udp(to);
            local.port = bound_.port;
          }
        }
        on_datagram(receive_buffer_.get() + datagram.offset, datagram.length, from, local, input, connections);
      }
      flush_pending();
      if (got && count < received_.size()) break;
    }
  }
}

void EndpointSocket::flush_pending() {
  // By index: the list keeps its capacity from one read to the next.
  for (std::size_t i = 0; i < to_flush_.size(); ++i) {
    const std::shared_ptr<QuicConnection> connection = to_flush_[i];
    connection->flush_pending_ = false;
    // Requests that came whole are answered here, so their responses leave with the
    // acknowledgements of this read.
    connection->start_ready();
    connection->flush();
  }
  to_flush_.clear();
}

void EndpointSocket::close_all(std::uint64_t code, std::string_view reason) {
  for (auto& [raw, weak] : std::map(live_)) {
    if (auto connection = weak.lock()) connection->close_with(code, reason);
  }
}

void EndpointSocket::wake_all() {
  for (auto& [raw, weak] : live_) {
    if (auto connection = weak.lock()) connection->wake();
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// A port of `address` that both a UDP and a TCP socket can bind right now: when the configuration
// leaves the port to the system, the TLS listener's TCP socket takes the QUIC endpoint's port, so
// a UDP port whose TCP twin is taken (by an unrelated listener) would fail the start.
Result<unsigned short> free_udp_and_tcp_port(const udp::endpoint& address) {
  error_code ec;
  for (int attempt = 0; attempt < 64; ++attempt) {
    udp::socket probe(asio::system_executor{});
    probe.open(address.protocol(), ec);
    if (!ec) probe.bind(address, ec);
    const udp::endpoint bound = ec ? udp::endpoint() : probe.local_endpoint(ec);
    if (ec) return from_error_code(ec);
    boost::asio::ip::tcp::socket twin(asio::system_executor{});
    error_code tcp_ec;
    twin.open(address.address().is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), tcp_ec);
    if (!tcp_ec) twin.bind(boost::asio::ip::tcp::endpoint(address.address(), bound.port()), tcp_ec);
    if (!tcp_ec) return bound.port();
  }
  return from_error_code(boost::asio::error::address_in_use);
}

}  // namespace

// The endpoint of one TLS listener: one socket per event loop on the listener's address.
class Http3Endpoint {
 public:
  std::vector<std::shared_ptr<EndpointSocket>> sockets;
  SocketAddress bound;
};


Result<std::shared_ptr<Http3Endpoint>> bind_http3_endpoint(std::span<const asio::any_io_executor> loops,
                                                           const SocketAddress& listen,
                                                           std::shared_ptr<TlsConfigCell> tls,
                                                           const ProtectionSettings& settings) {
  // A QUIC variable-length integer holds at most 2^62-1 milliseconds.
  if (settings.idle_connection_seconds > 4611686018427387ULL) return Error("idle time-out out of range");
  auto secrets = std::make_shared<EndpointSecrets>();
  // The TLS session settings are checked once here, and kept for every connection.
  if (const int rv = gnutls_priority_init(&secrets->priority, kTlsPriority, nullptr); rv != 0)
    return Error(gnutls_strerror(rv));
  const auto bind_error = [] { return Error("cannot bind HTTP/3 UDP listener"); };
  // One socket per event loop (the first byte of a connection ID names the socket).
  const std::size_t count = std::clamp<std::size_t>(loops.size(), 1, 255);
  const bool shared = count > 1;
  random_bytes(secrets->token.data(), secrets->token.size());
  random_bytes(secrets->reset.data(), secrets->reset.size());

  udp::endpoint address = to_udp(listen);
  if (address.port() == 0) {
    Result<unsigned short> port = free_udp_and_tcp_port(address);
    if (!port) return bind_error().caused_by(port.error());
    address.port(*port);
  }
  auto endpoint = std::make_shared<Http3Endpoint>();
  for (std::size_t i = 0; i < count; ++i) {
    auto strand = boost::asio::make_strand(loops.empty() ? asio::any_io_executor() : loops[i]);
    udp::socket socket(strand);
    error_code ec;
    socket.open(address.protocol(), ec);
    if (ec) return bind_error().caused_by(from_error_code(ec));
    if (shared) {
      if (Status sharing = platform::share_udp_address(socket.native_handle()); !sharing)
        return bind_error().caused_by(sharing.error());
    }
    socket.bind(address, ec);
    if (!ec) socket.non_blocking(true, ec);
    const udp::endpoint local = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return bind_error().caused_by(from_error_code(ec));
    platform::size_socket_buffers(socket.native_handle(), kSocketBuffer);
    // Each datagram's destination address: the local address of a connection to a wildcard bind.
    if (Status destinations =
            platform::receive_destination_addresses(socket.native_handle(), address.address().is_v6());
        !destinations)
      return bind_error().caused_by(destinations.error());
    if (i == 0) endpoint->bound = from_udp(local);
    endpoint->sockets.push_back(std::make_shared<EndpointSocket>(strand, std::move(socket), static_cast<std::uint8_t>(i),
                                                                 endpoint->bound, secrets, tls, settings));
  }
  if (shared) {
    // Without the steering program the kernel spreads datagrams by the client's address, which
    // also keeps each client on one socket.
    if (Status steered = platform::steer_by_connection_id(endpoint->sockets.front()->native_handle(), count);
        !steered)
      log::debug(kHttp3Target, "HTTP/3 datagrams spread by client address", {{"error", steered.error().message()}});
  }
  return endpoint;
}

SocketAddress http3_local_address(const Http3Endpoint& endpoint) { return endpoint.bound; }

std::size_t http3_connection_count(const Http3Endpoint& endpoint) {
  std::size_t total = 0;
  for (const auto& socket : endpoint.sockets) total += socket->connection_count();
  return total;
}

asio::any_io_executor http3_executor(const Http3Endpoint& endpoint) { return endpoint.sockets.front()->strand(); }

asio::awaitable<Status> EndpointSocket::run(Http3ListenerInput input) {
  auto executor = co_await asio::this_coro::executor;
  TaskSet connections(executor, false);
  co_await (receive_loop(input, connections) || input.shutdown->wait());

  // Drain: the connections see the flag, send GOAWAY and finish their requests; datagrams are
  // still read for them meanwhile.
  wake_all();
  asio::steady_timer drain_timer(executor, kDrainWait);
  co_await (receive_loop(input, connections) || connections.join() || drain_timer.async_wait(use_nothrow));
  close_all(kH3NoError, "server stopping");
  connections.abort_all();
  co_await connections.join();
  close_socket();
  co_return ok();
}

asio::awaitable<Status> http3_listener_task(Http3ListenerInput input) {
  auto executor = co_await asio::this_coro::executor;
  log::info(kHttp3Target, "HTTP/3 UDP listener ready", {{"listen", input.endpoint->bound.to_string()}, {"protocol", "h3"}});
  // Each socket reads, drains and closes on its own strand; the listener ends once all have.
  TaskSet sockets(executor, false);
  for (const auto& socket : input.endpoint->sockets) sockets.spawn(socket->strand(), socket->run(input));
  co_await sockets.join();
  co_return ok();
}

}  // namespace kestro
