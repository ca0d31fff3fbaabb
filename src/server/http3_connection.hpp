// The HTTP/3 side of the server, private to the HTTP/3 files: the UDP endpoint's sockets
// (http3.cpp), the QUIC connection with its transport, timers and task (http3_connection.cpp),
// and the HTTP/3 request streams with their request bodies and answers (http3_streams.cpp).
//
// One endpoint per TLS listener owns a UDP socket per server thread, on that thread's net::Loop:
// the socket's receiving and sending and its connections (their timers and tasks) are net tasks
// of the loop, and the requests of those connections Asio coroutines on the thread's io_context,
// which hosts the loop. Both kinds run on the one thread, so the ngtcp2 and nghttp3 state needs no
// lock, and a request task touches its connection directly, with no bridge between the two.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/step.hpp"
#include "http/request_driver.hpp"
#include "http/stream.hpp"
#include "net/asio_host.hpp"
#include "net/net.hpp"
#include "platform/udp.hpp"
#include "server/http3.hpp"
#include "server/loop_wake.hpp"
#include "server/tls.hpp"
#include "server/wake_event.hpp"

namespace kestro::http3_detail {

using boost::asio::ip::udp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

inline constexpr std::string_view kHttp3Target = "kestrohttpd::http3";
// Length of the connection IDs this server chooses.
inline constexpr std::size_t kCidLength = 18;
// SETTINGS_MAX_FIELD_SECTION_SIZE, and the bound on one request head as received.
inline constexpr std::uint64_t kMaxFieldSection = FramedHead::kFieldSectionLimit;
// Response bytes of one stream that may wait to be sent or acknowledged before the body is asked
// for more.
inline constexpr std::size_t kSendBuffer = 256 * 1024;
// The same bound for all the streams of one connection together.
inline constexpr std::size_t kConnectionSendWindow = 1024 * 1024;
// Response data goes out in pieces of at most this size.
inline constexpr std::size_t kDataPiece = 16384;
// How long a drained connection waits for the client to close it.
inline constexpr std::chrono::seconds kCloseWait{5};
// The transport's receive windows and stream limits.
inline constexpr std::uint64_t kStreamWindow = 65536;
inline constexpr std::uint64_t kConnectionWindow = 262144;
inline constexpr std::uint64_t kMaxUniStreams = 3;
// The largest datagram the server sends (packets are written at most this large).
inline constexpr std::size_t kMaxDatagram = 4096;
// A receive slot holds the largest UDP payload, so that no datagram that the QUIC layer's default
// max_udp_payload_size (65527) lets a client send is cut short.
inline constexpr std::size_t kMaxReceivedDatagram = 65536;
// Datagrams read with one system call.
inline constexpr std::size_t kReceiveBatch = 32;
// What the connections of a socket have written and its sender has not taken yet: bytes and
// batches (a batch: datagrams of one size to one address). What does not fit goes at once, with a
// system call of its own.
inline constexpr std::size_t kOutboxBytes = 512 * 1024;
inline constexpr std::size_t kOutboxBatches = 256;
// Packets one flush writes before it lets other work run.
inline constexpr int kFlushPackets = 256;
// Socket buffers asked for, so that bursts of many connections are not dropped.
inline constexpr int kSocketBuffer = 4 << 20;
// TLS 1.3 only, with the cipher suites and groups of the TCP listeners.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::string_view kAlpn = "h3";

inline ngtcp2_tstamp now_ts() noexcept {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

inline void random_bytes(std::uint8_t* out, std::size_t length) noexcept {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, length) != 0) std::memset(out, 0, length);
}

inline udp::endpoint to_udp(const SocketAddress& address) {
  const auto tcp = to_endpoint(address);
  return udp::endpoint(tcp.address(), tcp.port());
}

inline SocketAddress from_udp(const udp::endpoint& endpoint) {
  return from_endpoint(boost::asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

inline std::string hex_code(std::uint64_t code) {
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

// The stream's side of its response, as the request driver sends it (see request_driver.hpp):
// the head goes to nghttp3 with the body frames that are there at once, the body frames are
// queued while the stream's and the connection's send bounds have room, and an answer has been
// sent once the client acknowledged all of it. A refused head resets the stream.
struct Http3ResponseSink {
  static constexpr bool kPassFileRegions = false;
  static constexpr bool kDateByWriter = false;
  static constexpr bool kResetsRefusals = true;

  // `in_task`: a task sends, and what it hands over goes out at once (otherwise the connection's
  // read processing sends it when it is done).
  Http3ResponseSink(QuicConnection& owner, H3Stream& answered, bool in_task) noexcept
      : connection(owner), stream(answered), sends_itself(in_task) {}

  QuicConnection& connection;
  H3Stream& stream;
  const bool sends_itself;
  // Where a task's wait for room left the answer: it waited for the connection's buffer, and the
  // time since which the client had not moved it.
  bool waited_for_room = false;
  std::chrono::steady_clock::time_point stalled_since{};
  // The head, held while the body's first frames come at once; then it goes with them.
  HttpResponseHead held_head;
  bool head_held = false;
  bool head_has_body = false;
  bool added = false;  // frames (or the end) were added after the head went to nghttp3

  OutgoingResponse& response() noexcept;
  BlockingPool* blocking() const noexcept;
  void head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request, bool replaced);
  void data(BodyFrame&& frame, bool last);
  void end(std::optional<HttpHeaders>& trailers) noexcept;
  void fail(const Error& error);
  void refuse(StreamRefusal code);
  SendProgress send_now(std::chrono::steady_clock::time_point now);
  SendProgress frame_awaited();
  boost::asio::awaitable<Status> wait_for_room();
  std::optional<Error> stopped();
  std::optional<Error> withhold();
  bool delivered() const noexcept;
  boost::asio::awaitable<Status> delivery();
  bool drains_unread_body() const noexcept { return false; }
  void unread_body_drained(bool) noexcept {}

 private:
  bool has_room() const noexcept;
  bool submit_head();
};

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
  bool over_limit = false;               // more than max_body_bytes arrived
  bool read_stopped = false;

  // The request as the handler sees it, filled as the head arrives.
  HttpRequest request;
  std::optional<Http3RequestBody> request_body;

  // The response: its body and the pump that takes frames from it; the pieces waiting to be
  // acknowledged, the first `handed` of them nghttp3's.
  OutgoingResponse response;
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

// Datagrams written for a socket's sender: the bytes, and per batch where it lies and whom it goes
// to (the addresses are kept here: a connection may be gone before its datagrams leave).
struct Outbox {
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kOutboxBytes]};
  std::size_t used = 0;
  std::vector<net::OutgoingDatagrams> batches;
  std::vector<sockaddr_storage> addresses;

  Outbox() {
    batches.reserve(kOutboxBatches);
    addresses.reserve(kOutboxBatches);
  }
  bool empty() const noexcept { return batches.empty(); }
  void clear() noexcept {
    used = 0;
    batches.clear();
    addresses.clear();
  }
};

// One UDP socket of an endpoint, on one server thread's loop, with the connections whose
// connection IDs start with its index (the kernel steers their datagrams here). The socket is
// bound with the endpoint and joins its loop when its task starts there.
class EndpointSocket : public std::enable_shared_from_this<EndpointSocket> {
 public:
  EndpointSocket(asio::any_io_executor executor, int fd, const udp::endpoint& local, std::uint8_t index,
                 SocketAddress bound, std::shared_ptr<const EndpointSecrets> secrets,
                 std::shared_ptr<TlsConfigCell> tls, const ProtectionSettings& settings)
      : executor_(std::move(executor)),
        fd_(fd),
        index_(index),
        bound_(bound),
        secrets_(std::move(secrets)),
        certificates_(std::move(tls)),
        settings_(settings),
        receive_buffer_(new std::uint8_t[kMaxReceivedDatagram * kReceiveBatch]),
        send_buffer_(kMaxDatagram * platform::kMaxSegments) {
    std::memcpy(&local_address_, local.data(), local.size());
    local_length_ = static_cast<ngtcp2_socklen>(local.size());
  }
  ~EndpointSocket();
  EndpointSocket(const EndpointSocket&) = delete;
  EndpointSocket& operator=(const EndpointSocket&) = delete;

  // The io_context of the socket's thread (its request tasks run there), and the loop the socket
  // is on (once its task runs).
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  net::Loop& loop() noexcept { return *loop_; }
  const SocketAddress& bound() const noexcept { return bound_; }
  const ProtectionSettings& settings() const noexcept { return settings_; }
  const std::array<std::uint8_t, 32>& reset_secret() const noexcept { return secrets_->reset; }
  gnutls_priority_t tls_priority() const noexcept { return secrets_->priority; }
  // A new connection ID of this socket: its index, then random bytes.
  void make_cid(std::uint8_t* data, std::size_t length) const noexcept {
    random_bytes(data, length);
    data[0] = index_;
  }
  // Where a connection writes up to `size` bytes of packets for send(): the free end of the
  // outbox when they fit there (they are then not copied), else a buffer of the socket's.
  std::uint8_t* send_room(std::size_t size) noexcept {
    if (filling_.batches.size() < kOutboxBatches && kOutboxBytes - filling_.used >= size)
      return filling_.bytes.get() + filling_.used;
    return send_buffer_.data();
  }
  ngtcp2_sockaddr* local_sockaddr() noexcept { return reinterpret_cast<ngtcp2_sockaddr*>(&local_address_); }
  ngtcp2_socklen local_length() const noexcept { return local_length_; }

  // The credential for `server_name` through the listener's current resolver; null when the
  // certificate cell is poisoned.
  std::shared_ptr<TlsCredential> credential_for(std::optional<std::string_view> server_name);

  // Sends `length` bytes of datagrams of `segment` bytes each (the last may be shorter): they
  // join the outbox, which the socket's sender hands to the loop with the others of this turn. A
  // datagram the kernel could not take is lost like any other; QUIC sends it again.
  void send(const std::uint8_t* data, std::size_t length, std::size_t segment, const udp::endpoint& to);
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

  // The task of one socket, on the loop of `host` (the thread's): it joins the loop, reads and
  // sends until shutdown, then drains and closes the connections, and closes the socket.
  net::Task<void> run(Http3ListenerInput input, net::AsioHost& host);
  // Closes every open connection with `code` and `reason`.
  void close_all(std::uint64_t code, std::string_view reason);
  // Wakes every connection so that it sees the shutdown flag.
  void wake_all();
  // Closes the socket: its reading and sending end.
  void close_socket() noexcept;
  // The descriptor (the loop's socket's, once it joined).
  int native_handle() const noexcept { return socket_.is_open() ? socket_.fd() : fd_; }

 private:
  // `local`: the address the datagram reached (the destination address the system reported, else
  // the bound one), with the bound port.
  void on_datagram(const std::uint8_t* data, std::size_t length, const udp::endpoint& from, const SocketAddress& local);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code);

  void flush_pending();
  // Reads datagrams until the socket closes.
  net::Task<void> receive_loop();
  // Hands the outbox to the loop, once a turn, until the socket closes.
  net::Task<void> send_loop();
  // Sends what the outbox holds at once, with system calls of its own.
  void send_outbox_now() noexcept;
  // The sender's wait for datagrams to send.
  struct SenderIdle {
    EndpointSocket& socket;
    bool await_ready() const noexcept { return !socket.filling_.empty() || !socket.socket_.is_open(); }
    void await_suspend(std::coroutine_handle<> sender) noexcept { socket.sender_parked_ = sender; }
    void await_resume() noexcept { socket.sender_parked_ = socket.sender_ready_ = {}; }
    // A frame destroyed while it waits is not resumed.
    ~SenderIdle() {
      if (socket.sender_ready_) socket.loop_->forget(socket.sender_ready_);
      socket.sender_parked_ = socket.sender_ready_ = {};
    }
  };
  // Has a waiting sender run in the loop's next turn.
  void wake_sender() noexcept {
    if (!sender_parked_) return;
    sender_ready_ = std::exchange(sender_parked_, {});
    loop_->make_ready(sender_ready_);
  }
  // The task of one connection.
  net::Task<void> run_connection(std::shared_ptr<QuicConnection> connection, std::unique_ptr<ConnectionHold> permit,
                                 ConnectionSlots::Permit slot);

  asio::any_io_executor executor_;
  int fd_ = -1;  // the bound socket until it joins the loop
  net::DatagramSocket socket_;
  net::Loop* loop_ = nullptr;
  std::optional<Http3ListenerInput> input_;
  // The sender while it waits for datagrams (parked), or once made ready by wake_sender(); and
  // whether the receive loop is handling a read (it starts the sender itself when done).
  std::coroutine_handle<> sender_parked_;
  std::coroutine_handle<> sender_ready_;
  bool reading_ = false;
  std::optional<LoopWake> connections_done_;
  std::size_t running_connections_ = 0;
  Outbox filling_;
  Outbox sending_;
  std::uint8_t index_;
  SocketAddress bound_;
  std::shared_ptr<const EndpointSecrets> secrets_;
  CurrentCertificate certificates_;
  ProtectionSettings settings_;
  sockaddr_storage local_address_{};
  ngtcp2_socklen local_length_ = 0;
  // Left uninitialised: only the pages datagrams are written to ever become resident.
  std::unique_ptr<std::uint8_t[]> receive_buffer_;
  std::array<net::ReceivedDatagram, kReceiveBatch> received_{};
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
        wake_(home_->loop()),
        timer_(home_->loop()) {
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
  net::Task<void> run(std::unique_ptr<ConnectionHold> permit, ConnectionSlots::Permit slot);

 private:
  struct Ended {
    std::optional<Error> failure;
    bool expired = false;
  };
  net::Task<Ended> serve(clock::time_point hard_limit);
  void finish();

  // Writes what ngtcp2 and nghttp3 have to send, then re-arms the timer.
  void flush();
  void arm_timer();
  void on_timer();
  static void timer_fired(void* connection) noexcept;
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
  asio::awaitable<Status> handle_request(std::shared_ptr<H3Stream> stream, std::optional<Step<HttpResponse>> handling);
  // Checks the request head and fills in the request record and its body. A refused request has
  // its stream reset through `sink` (sent with the next flush), and the answer's error says why.
  bool take_request(H3Stream& s, Http3ResponseSink& sink);
  // Drops what the handling holds: the response body (which ends its access-log record), the
  // request and its body.
  static void end_handling(H3Stream& s);
  // Resets the streams whose head or answer is overdue; gives the next time one may be.
  clock::time_point watch_streams(clock::time_point now);
  WakeEvent& body_event(H3Stream& s) {
    if (!s.body_event) s.body_event.emplace(home_->executor());
    return *s.body_event;
  }
  WakeEvent& send_event(H3Stream& s) {
    if (!s.send_event) s.send_event.emplace(home_->executor());
    return *s.send_event;
  }

  friend struct Http3BodySource;
  friend struct Http3ResponseSink;
  friend class EndpointSocket;

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t length, void* user, void*);
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length, void* user,
                                         void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*);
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
  LoopWake wake_;
  net::Timer timer_;
  ngtcp2_tstamp timer_expiry_ = 0;  // what timer_ was last set to
  bool flush_pending_ = false;      // queued for the flush after the current batch of datagrams
};

}  // namespace kestro::http3_detail
