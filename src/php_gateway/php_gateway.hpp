// The PHP gateway: what the rest of the server uses to reach PHP over FastCGI (PHP-FPM, PHP-CGI)
// or LSAPI (lsphp).
//
// - Records: `PhpRequest` (client headers, CGI environment, whole body) goes in, `PhpResponse`
//   (status, headers, whole body and the budget share the body holds) comes back.
// - The payload budget: one server-wide `PhpPayloadBudget` bounds the PHP bytes held in memory;
//   `PhpPayloadCharge` is a held share of it that gives its bytes back when dropped.
// - Endpoints and streaming modes: the endpoint texts, their pool keys, the Apache-form streaming
//   values and the parameters of automatic streaming.
// - Connections and clients: `PhpConnection` is one TCP connection with its read buffer; the
//   FastCGI and LSAPI clients run one exchange on a connection of their own (`*_open_and_send`) or
//   on one that a pool hands them (`fastcgi_exchange`, `lsapi_exchange`), and report whether the
//   request went out whole, which the pool needs for its keep-or-close verdict.
//
// Every exchange is a coroutine that runs on one serialised executor (a strand or a single-threaded
// io_context): its request write and response read are two branches of that one task.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/loop_deadlines.hpp"
#include "common/net.hpp"
#include "config/config.hpp"
#include "http/http.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Header maps

// HTTP header fields as the gateway passes them: names in lower case, a name may carry several
// values, every value kept in arrival order.
class PhpHeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends one value; the name is folded to ASCII lower case.
  void append(std::string_view name, std::string value);
  // Makes room for `n` values in all.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Removes every value of `name` (lower case).
  void erase(std::string_view name);
  // Replaces every value of `name` (lower case) by one.
  void set(std::string_view name, std::string value);

  // The first value of `name` (lower case), if any.
  const std::string* find(std::string_view name) const noexcept;
  // The number of values of `name` (lower case).
  std::size_t count(std::string_view name) const noexcept;
  // Values in all, of every name.
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  // Every value in arrival order.
  const std::vector<Field>& fields() const noexcept { return fields_; }

  // Indices into fields() with the values of one name next to each other: names in the order of
  // their first value, each name's values in arrival order. This is the order in which the
  // encoders pass headers on.
  std::vector<std::uint32_t> grouped_order() const;
  // The same order written to out[0..size()), without allocating for up to kSmallGroupedOrder
  // values.
  static constexpr std::size_t kSmallGroupedOrder = 32;
  void grouped_order(std::span<std::uint32_t> out) const;

 private:
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------------------------
// Request and response records

// A text of the CGI environment: a fixed text of the server, an owned string, or a string shared
// by every request of a site (such as its document root).
class PhpText {
 public:
  PhpText() = default;
  PhpText(std::string owned) : text_(std::move(owned)) {}
  PhpText(const char* owned) : text_(std::string(owned)) {}
  PhpText(std::shared_ptr<const std::string> shared) : text_(std::move(shared)) {}
  // A text that outlives every request (a literal).
  static PhpText fixed(std::string_view text) {
    PhpText t;
    t.text_ = text;
    return t;
  }

  std::string_view view() const noexcept;

 private:
  std::variant<std::string_view, std::string, std::shared_ptr<const std::string>> text_;
};

// One CGI environment entry.
struct PhpEnvVar {
  PhpText name;
  PhpText value;
};
using PhpEnv = std::vector<PhpEnvVar>;

// The bounds the gateway relies on: at most 128 entries whose names and values add up to at most
// 32768 bytes. The site handler checks them before any exchange starts.
inline constexpr std::size_t kMaxPhpEnvEntries = 128;
inline constexpr std::size_t kMaxPhpEnvBytes = 32768;
bool php_env_within_bounds(const PhpEnv& env) noexcept;

// The immutable bytes of a collected request body; null stands for an empty body.
using PhpBodyBytes = std::shared_ptr<const std::vector<std::byte>>;

// One HTTP request handed to PHP: the client's headers (with `content-length` set to the body's
// length), the CGI environment in the order it is sent, and the whole body.
struct PhpRequest {
  PhpHeaderMap headers;
  PhpEnv env;
  PhpBodyBytes body;

  std::span<const std::byte> body_bytes() const noexcept {
    if (!body) return {};
    return {body->data(), body->size()};
  }
};

// ---------------------------------------------------------------------------------------------
// Payload budget

// The server-wide budget of PHP payload bytes held in memory: collected request bodies (charged
// twice, for the body and for its copy in the encoded request) and buffered response bodies
// (charged once). Reservations never wait; the counters are lock-free.
struct PhpPayloadBudget {
  explicit PhpPayloadBudget(std::uint64_t limit) noexcept : limit_payload_bytes(limit) {}
  PhpPayloadBudget(const PhpPayloadBudget&) = delete;
  PhpPayloadBudget& operator=(const PhpPayloadBudget&) = delete;

  const std::uint64_t limit_payload_bytes;
  std::atomic<std::uint64_t> reserved_payload_bytes{0};
  std::atomic<std::uint64_t> peak_payload_bytes{0};
  std::atomic<std::uint64_t> rejections{0};
};

// A new shared budget of `limit` bytes with its counters at 0.
std::shared_ptr<PhpPayloadBudget> new_payload_budget(std::uint64_t limit);

// A held share of a budget: gives its bytes back, once, when it is dropped or reset. An empty
// charge (no budget) holds nothing. Move-only.
class PhpPayloadCharge {
 public:
  PhpPayloadCharge() = default;
  // An empty charge on `budget`, to which reservations are added with try_reserve_more().
  explicit PhpPayloadCharge(std::shared_ptr<PhpPayloadBudget> budget) noexcept : budget_(std::move(budget)) {}
  ~PhpPayloadCharge() { reset(); }
  PhpPayloadCharge(PhpPayloadCharge&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  PhpPayloadCharge& operator=(PhpPayloadCharge&& other) noexcept;
  PhpPayloadCharge(const PhpPayloadCharge&) = delete;
  PhpPayloadCharge& operator=(const PhpPayloadCharge&) = delete;

  std::uint64_t bytes() const noexcept { return bytes_; }
  const std::shared_ptr<PhpPayloadBudget>& budget() const noexcept { return budget_; }

  // Reserves `n` more bytes on this charge's budget. False (and one rejection counted) when the
  // budget refuses; true without a budget.
  bool try_reserve_more(std::uint64_t n) noexcept;
  // Adds another charge on the same budget to this one.
  void absorb(PhpPayloadCharge&& other) noexcept;
  // Gives the bytes back now.
  void reset() noexcept;
  // Hands the duty to give the bytes back to the caller (e.g. to make_response_body): returns the
  // budget and the amount and leaves this charge empty.
  std::pair<std::shared_ptr<PhpPayloadBudget>, std::uint64_t> release() noexcept;

 private:
  std::shared_ptr<PhpPayloadBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// Reserves `n` bytes: the charge, or nullopt when the reservation would pass the limit (then one
// rejection is counted). Reaching the limit exactly is allowed.
std::optional<PhpPayloadCharge> try_reserve(const std::shared_ptr<PhpPayloadBudget>& budget, std::uint64_t n);

// "aggregate PHP payload budget exhausted", of the kind ErrorKind::payload_budget_exhausted, which
// callers look for in the error chain.
Error payload_budget_exhausted();
bool is_payload_budget_exhausted(const Error& error) noexcept;

// The `php_buffer_budget` object of the admin status report, keys in ascending order.
Json php_buffer_budget_status(const PhpPayloadBudget& budget);

// A request body collected whole for PHP, with the charge of twice its length (for the body and
// for its copy in the encoded request); the charge is present, with 0 bytes, for an empty body.
struct CollectedPhpBody {
  PhpBodyBytes body;
  PhpPayloadCharge payload_charge;
};

// Why a collection failed: the body is over `max_body_bytes` (413), the client's body stream
// broke (400), or the budget refused the next chunk (503).
enum class PhpBodyError { TooLarge, Malformed, BudgetExhausted };

// Collects a client's request body into memory under the per-request limit and the budget.
// `Body` is the protocol layer's request body: `read(span)` gives the count of bytes read (0 at
// the end) or an error, `content_length()` the declared length if any. A declared length over
// the limit is refused before anything is read or reserved. Abandoning the collection at a
// suspension point gives back everything charged so far.
template <class Body>
boost::asio::awaitable<std::variant<CollectedPhpBody, PhpBodyError>> collect_php_request_body(
    Body& body, std::uint64_t max_body_bytes, std::shared_ptr<PhpPayloadBudget> budget) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (auto declared = body.content_length(); declared && *declared > max_body_bytes) co_return PhpBodyError::TooLarge;
  PhpPayloadCharge charge(std::move(budget));
  std::vector<std::byte> buffer;
  if (auto declared = body.content_length()) buffer.reserve(static_cast<std::size_t>(*declared));
  while (true) {
    // At most one byte beyond the limit is ever taken in: enough to know the body is too large.
    const std::uint64_t room = max_body_bytes - buffer.size();
    const std::size_t at = buffer.size();
    buffer.resize(at + static_cast<std::size_t>(room < kChunk ? room + 1 : kChunk));
    auto read = co_await body.read(std::span(buffer).subspan(at));
    // A body that fails once the limit's worth has been taken in was refused for its size by the
    // protocol layer (HTTP/3 holds bodies to the same limit itself).
    if (!read) co_return at >= max_body_bytes ? PhpBodyError::TooLarge : PhpBodyError::Malformed;
    const std::size_t n = *read;
    buffer.resize(at + n);
    if (n == 0) break;
    if (buffer.size() > max_body_bytes) co_return PhpBodyError::TooLarge;
    if (!charge.try_reserve_more(2 * std::uint64_t{n})) co_return PhpBodyError::BudgetExhausted;
  }
  PhpBodyBytes bytes;
  if (!buffer.empty()) bytes = std::make_shared<const std::vector<std::byte>>(std::move(buffer));
  co_return CollectedPhpBody{std::move(bytes), std::move(charge)};
}

// A buffered PHP answer. `payload_charge` holds the budget share that `body` occupies; whoever
// keeps the body keeps the charge.
struct PhpResponse {
  std::uint16_t status = 200;
  PhpHeaderMap headers;
  std::vector<std::byte> body;
  PhpPayloadCharge payload_charge;
  // The length PHP declared in its own Content-Length (dropped from `headers`), if readable: what
  // a HEAD answer may state, since PHP sends no body for HEAD.
  std::optional<std::uint64_t> declared_length = std::nullopt;
};

// ---------------------------------------------------------------------------------------------
// Endpoints and streaming modes

// The pool key of a back end: `kind` ("fpm" or "lsapi"), ":", and the normalised endpoint
// ("tcp:" and the canonical socket address, or "unix:" and the canonical path). Errors: "invalid
// PHP backend endpoint", or the socket-address parser's own error.
Result<std::string> parse_php_backend_endpoint(std::string_view kind, std::string_view endpoint);

// parse_php_streaming_mode (the Apache-form streaming value) lives with the configuration
// records in config/config.hpp, so that the Apache import below this library can use it.

// What the streaming driver needs of a resolved mode: nothing for On; for Auto, the held-back
// output that forces delivery and the wait after the response headers.
struct AutoStreaming {
  std::uint64_t buffer_bytes = 0;
  std::chrono::milliseconds wait{0};
};
// `mode` must be resolved already: On or Auto (Off takes the buffered road, KestroCache is resolved
// by the site handler). Anything but Auto is taken as On.
std::optional<AutoStreaming> streaming_wait_duration(const PhpStreamingSettings& settings, PhpStreamingMode mode);

// The name of the variable that only the server may set for PHP.
inline constexpr std::string_view kKestroCacheCapabilitiesName = "KESTROHTTP_KESTROCACHE_CAPABILITIES";
// Removes every entry named like it, in any ASCII case; the other entries keep their order.
void strip_capabilities_env(PhpEnv& env);

// ---------------------------------------------------------------------------------------------
// Connections

// The statistics of one pool, shared with every connection it opened. Counters only grow.
struct PoolCounters {
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_reused{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> preflight_discards{0};
  std::atomic<std::uint64_t> recycle_discards{0};
};

// The stream socket of a PHP connection: TCP to a loopback endpoint, or a Unix socket (a managed
// worker's private endpoint).
using PhpSocket = boost::asio::generic::stream_protocol::socket;

class PhpConnection;

namespace php_io {
class PreflightClock;
class PreflightWatch;
Status move_to_loop(PhpConnection& connection, const boost::asio::any_io_executor& executor);
}  // namespace php_io

// One connection to a PHP back end, with the 16 KiB read buffer every reader goes through:
// bytes read ahead of the current record stay in the buffer for the next read.
class PhpConnection {
 public:
  static constexpr std::size_t kReadBufferBytes = 16384;

  explicit PhpConnection(PhpSocket socket);
  PhpConnection(PhpConnection&&) noexcept = default;
  PhpConnection& operator=(PhpConnection&&) noexcept = default;

  PhpSocket& socket() noexcept { return socket_; }

  // Reads exactly out.size() bytes. A peer that closes first gives the error "early eof".
  boost::asio::awaitable<Status> read_exact(std::span<std::byte> out);
  // One step of an exact read: moves at least one more byte into out[done..] (from the buffer, or
  // by one receive) and advances `done`. Cancelling a step loses nothing: bytes that arrived are
  // counted in `done` or stay in the buffer.
  boost::asio::awaitable<Status> read_step(std::span<std::byte> out, std::size_t& done);
  // Reads and drops `n` bytes.
  boost::asio::awaitable<Status> skip(std::size_t n);
  // What read_exact and skip do when the buffer holds every byte asked for, without a coroutine:
  // false, with nothing taken, when it does not.
  bool take_buffered(std::span<std::byte> out) noexcept;
  bool skip_buffered(std::size_t n) noexcept;
  // Bytes read from the socket but not consumed yet.
  std::size_t buffered() const noexcept { return end_ - pos_; }

  // The idle watch of a connection kept in a pool: a receive left waiting on the socket, which the
  // back end ends by sending anything or closing the connection. The event loop learns of either
  // without being asked, so a kept connection is known fit without a system call, and arming the
  // watch costs none when the last read had drained the socket. Arm it on the socket's own loop.
  void arm_idle_watch();
  // Ends the watch: true when it saw nothing, as far as the socket's loop has learnt. Call it on the
  // socket's loop to trust the answer.
  bool end_idle_watch() noexcept;
  // Whether the last receive on the socket got fewer bytes than it asked for, so that it found the
  // socket empty: whatever comes after it raises a new readiness event, which an idle watch armed
  // afterwards receives.
  bool drained() const noexcept { return drained_; }

  // Counts this connection's close (whenever it is dropped) in a pool's statistics.
  void count_close_in(std::shared_ptr<PoolCounters> counters) noexcept { close_count_.counters = std::move(counters); }

 private:
  // A receive for a read that wants out[done..] and finds the buffer empty: straight into `out`
  // when the rest is at least a buffer's size, else into the emptied buffer.
  boost::asio::mutable_buffer receive_target(std::span<std::byte> out, std::size_t done) noexcept;
  // Accounts a receive made into `target`: bytes in the buffer are copied on into `out`.
  Status take_received(std::span<std::byte> out, std::size_t& done, boost::asio::mutable_buffer target,
                       const boost::system::error_code& ec, std::size_t n);
  // Adds one to `connections_closed` when the connection it belongs to goes; moves with it.
  struct CloseCount {
    std::shared_ptr<PoolCounters> counters;
    CloseCount() = default;
    CloseCount(CloseCount&& other) noexcept : counters(std::move(other.counters)) {}
    CloseCount& operator=(CloseCount&& other) noexcept {
      if (this != &other) {
        count();
        counters = std::move(other.counters);
      }
      return *this;
    }
    ~CloseCount() { count(); }
    void count() noexcept {
      if (counters) counters->connections_closed.fetch_add(1, std::memory_order_relaxed);
      counters.reset();
    }
  };

  struct IdleWatch;

  friend class php_io::PreflightWatch;
  friend Status php_io::move_to_loop(PhpConnection& connection, const boost::asio::any_io_executor& executor);

  CloseCount close_count_;  // first, so that it counts after the socket has closed
  PhpSocket socket_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool drained_ = false;
  std::shared_ptr<IdleWatch> idle_watch_;  // made at the first check-in
  // The preflight clock of the event loop the socket lives on, and that loop: looked up once per
  // loop the connection joins, not once per preflight.
  php_io::PreflightClock* preflight_clock_ = nullptr;
  const void* preflight_clock_loop_ = nullptr;
  // The socket's address family and protocol, learnt at its first move between loops.
  int family_ = 0;
  int protocol_ = 0;
};

// A time limit on one PHP exchange that runs in its caller's coroutine, kept by the event loop it
// was made on (one timer per loop serves every limit there). When it passes, the wait the exchange
// is in ends at once: the pending operations of the socket it tracks are cancelled, and a pool
// permit wait ends at the deadline by itself; a wait that would start afterwards does not start.
// Only the loop's own thread may touch it.
class PhpTimeLimit : public DeadlineLink<PhpTimeLimit> {
 public:
  PhpTimeLimit(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit);
  PhpTimeLimit(const PhpTimeLimit&) = delete;
  PhpTimeLimit& operator=(const PhpTimeLimit&) = delete;
  ~PhpTimeLimit();

  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }
  // True once the deadline has come, whether or not the loop has woken for it yet.
  bool expired() const noexcept { return expired_ || std::chrono::steady_clock::now() >= deadline_; }

  // Makes `socket` the one whose pending operations end when the limit passes, until untrack()
  // or the next track(). False, tracking nothing, when the limit has passed already: the caller
  // must not start its wait.
  template <class Socket>
  bool track(Socket& socket) noexcept {
    return track(&socket, [](void* s) noexcept {
      boost::system::error_code ignored;
      static_cast<Socket*>(s)->cancel(ignored);
    });
  }
  void untrack() noexcept {
    tracked_ = nullptr;
    cancel_ = nullptr;
  }

  class Clock;

 private:
  friend class LoopDeadlines<PhpTimeLimit>;
  bool track(void* socket, void (*cancel)(void*) noexcept) noexcept;
  // The time is up: the tracked socket's operations are cancelled.
  void deadline_passed() noexcept;

  Clock& clock_;
  std::chrono::steady_clock::time_point deadline_;
  void* tracked_ = nullptr;
  void (*cancel_)(void*) noexcept = nullptr;
  bool expired_ = false;
};

// "PHP time limit passed": a wait of an exchange under a PhpTimeLimit that was not started.
Error php_time_limit_passed();

// Opens a TCP connection to `address` on the current executor (no-delay set). Under `limit` the
// connect ends when the limit passes.
boost::asio::awaitable<Result<PhpConnection>> connect_php_backend(const SocketAddress& address,
                                                                  PhpTimeLimit* limit = nullptr);
// Opens a connection to the Unix stream socket at `path` on the current executor.
boost::asio::awaitable<Result<PhpConnection>> connect_php_unix_socket(std::string path, PhpTimeLimit* limit = nullptr);

// True when the peer has not closed the socket and has sent nothing that waits to be read: one
// receive that does not wait must report "would block". Never blocks.
bool probe_socket_clean(PhpSocket& socket) noexcept;

// The result of one exchange on a connection: the response or its error, and whether the whole
// request was written. A pool keeps the connection only after a complete write and a response.
struct PhpExchangeOutcome {
  Result<PhpResponse> response;
  bool write_complete = false;
};

// ---------------------------------------------------------------------------------------------
// FastCGI

// The keep-connection bit of BEGIN_REQUEST's flags.
inline constexpr std::uint8_t kFcgiKeepConn = 1;

// The whole FastCGI request (BEGIN_REQUEST, PARAMS, STDIN) in one buffer, or the first failed
// check: "FastCGI responder request id must be non-zero", "missing PHP env SCRIPT_FILENAME" /
// "... REQUEST_METHOD", "invalid FastCGI param", "invalid FastCGI param length", "FastCGI params
// too large", "FastCGI frame too large".
Result<std::vector<std::byte>> encode_fastcgi_request(const PhpRequest& request, bool pass_authorization,
                                                      std::uint16_t request_id, std::uint8_t flags);

// The request's single acceptable Authorization value, trimmed (HTAB and visible ASCII, 1 to 8192
// bytes after trimming, exactly one such header), as a copy; nothing otherwise.
std::optional<std::string> copy_authorization_header(const PhpHeaderMap& headers);

// One exchange on a new connection of its own to `endpoint` (a loopback "tcp:" literal), request
// id 1, no keep-connection flag. The connection is closed when the call ends.
boost::asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send(PhpRequest request, std::string_view endpoint,
                                                                  std::uint64_t output_limit,
                                                                  std::shared_ptr<PhpPayloadBudget> budget,
                                                                  bool pass_authorization);

// The same on a new connection to a managed worker's private Unix socket at `socket_path`.
// Configured endpoints never come here: they are loopback TCP only.
boost::asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send_local(PhpRequest request, std::string socket_path,
                                                                        std::uint64_t output_limit,
                                                                        std::shared_ptr<PhpPayloadBudget> budget,
                                                                        bool pass_authorization = false);

// The socket path of a managed worker's endpoint: "unix:" and an absolute path that fits a Unix
// socket address. Anything else is "invalid PHP backend endpoint".
Result<std::string> managed_worker_socket_path(std::string_view endpoint);

// Reads one FastCGI response for `request_id` until END_REQUEST, the body under `output_limit`
// and charged to `budget` (when given).
boost::asio::awaitable<Result<PhpResponse>> read_fastcgi_response(PhpConnection& connection,
                                                                  std::uint64_t output_limit,
                                                                  const std::shared_ptr<PhpPayloadBudget>& budget,
                                                                  std::uint16_t request_id);

// Writes `encoded` while reading the response on `connection`. A failed write is logged at DEBUG
// under `write_failure_event` and reading goes on; the outcome tells whether the write completed
// before the response did.
boost::asio::awaitable<PhpExchangeOutcome> fastcgi_exchange(PhpConnection& connection,
                                                            std::span<const std::byte> encoded,
                                                            std::uint64_t output_limit,
                                                            const std::shared_ptr<PhpPayloadBudget>& budget,
                                                            std::uint16_t request_id,
                                                            std::string_view write_failure_event);

// Checks, before a kept connection carries its next request, that the back end still answers an
// empty GET_VALUES on it and that nothing else waits on it. Has no time limit of its own.
boost::asio::awaitable<Status> fastcgi_reuse_preflight(PhpConnection& connection);

// True when nothing unread waits in the connection's buffer or socket and the peer has not
// closed it. Never blocks.
bool probe_reader_clean(PhpConnection& connection) noexcept;

// ---------------------------------------------------------------------------------------------
// LSAPI

// The request packet followed by the body, in one buffer, or the encoder's error.
Result<std::vector<std::byte>> encode_lsapi_request(const PhpRequest& request);

// One exchange on a new connection of its own to `endpoint`, closed when the call ends.
boost::asio::awaitable<Result<PhpResponse>> lsapi_open_and_send(std::string_view endpoint, PhpRequest request,
                                                                std::uint64_t output_limit,
                                                                std::shared_ptr<PhpPayloadBudget> budget);

// Writes every byte of `encoded`. A write that takes no bytes fails with "write zero".
boost::asio::awaitable<Status> write_lsapi_request(PhpConnection& connection, std::span<const std::byte> encoded);

// Reads one LSAPI response until its end packet.
boost::asio::awaitable<Result<PhpResponse>> read_lsapi_response(PhpConnection& connection, std::uint64_t output_limit,
                                                                const std::shared_ptr<PhpPayloadBudget>& budget);

// Writes `encoded` while reading the response. A failed write fails the exchange with "LSAPI
// request write failed"; when the response ends first, the rest of the request gets one more
// write attempt that does not wait, and the write counts as complete only if that finishes it.
boost::asio::awaitable<PhpExchangeOutcome> lsapi_exchange(PhpConnection& connection,
                                                          std::span<const std::byte> encoded,
                                                          std::uint64_t output_limit,
                                                          const std::shared_ptr<PhpPayloadBudget>& budget);

// ---------------------------------------------------------------------------------------------
// Connection pool
//
// A `PhpPool` keeps persistent connections to one back end and bounds how many exchanges use it at
// once. An exchange checks a connection out (a kept one, newest first, or a new one), runs one
// request on it and checks it in; the pool then keeps it idle or closes it. Pools are shared
// between the io_contexts of the server: a connection may be used from any of them, by one
// exchange at a time. Each event loop keeps the connections checked in on it apart, behind a lock
// of its own, and takes another loop's only when it has none left.

class PhpPool;
struct PoolIdle;

// The counting semaphore behind a pool's permits: a permit given back goes to a waiter on the same
// event loop when there is one (each loop's waiters in arrival order), and closing it wakes every
// waiter with a failure.
struct PoolPermits;

// One permit of a pool, given back when dropped. Move-only. `loop` is the index of the event loop
// that took it, where it is handed on first.
class PoolPermit {
 public:
  PoolPermit() = default;
  PoolPermit(std::shared_ptr<PoolPermits> permits, std::size_t loop) noexcept
      : permits_(std::move(permits)), loop_(loop) {}
  PoolPermit(PoolPermit&& other) noexcept : permits_(std::move(other.permits_)), loop_(other.loop_) {}
  PoolPermit& operator=(PoolPermit&& other) noexcept;
  PoolPermit(const PoolPermit&) = delete;
  PoolPermit& operator=(const PoolPermit&) = delete;
  ~PoolPermit() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<PoolPermits> permits_;
  std::size_t loop_ = 0;
};

// What a checkout hands an exchange. `request_id` is the FastCGI request id of this request (1 on
// a new connection, so 2 or more means the connection served before and the FastCGI exchanges
// preflight it); `keep_alive` says whether the pool means to keep the connection afterwards (the
// FastCGI keep-connection flag); an exchange clears it when the connection cannot be reused.
// Dropped without check-in, the connection closes and the permit goes back.
struct PooledConnection {
  PhpConnection connection;
  std::chrono::steady_clock::time_point created;
  std::shared_ptr<PhpPool> pool;
  PoolPermit permit;
  std::uint64_t epoch = 0;
  std::uint32_t requests = 1;
  std::uint16_t request_id = 1;
  bool keep_alive = false;
};

// An idle connection kept by the pool.
struct IdleConnection {
  PhpConnection connection;
  std::chrono::steady_clock::time_point idle_since;
  std::chrono::steady_clock::time_point created;
  std::uint64_t epoch = 0;
  std::uint32_t requests = 0;
  std::uint16_t request_id = 1;  // the id its next request uses
};

class PhpPool {
 public:
  struct Private;
  PhpPool(const Private&, std::string endpoint, const PhpPoolSettings& settings, std::uint64_t max_active, bool retain,
          bool managed_worker, std::shared_ptr<PoolPermits> permits);
  PhpPool(const PhpPool&) = delete;
  PhpPool& operator=(const PhpPool&) = delete;
  ~PhpPool();

  const std::string endpoint;  // as configured; connections are opened to it
  const bool managed_worker;   // connections go to a managed worker's private "unix:" socket
  const PhpPoolSettings settings;
  const std::uint64_t max_active;  // permits
  const std::uint64_t max_idle;    // min(max_active, settings.max_idle)
  const std::shared_ptr<PoolCounters> counters = std::make_shared<PoolCounters>();

 private:
  friend boost::asio::awaitable<Result<PooledConnection>> checkout_php_connection(std::shared_ptr<PhpPool> pool,
                                                                                  bool force_fresh,
                                                                                  PhpTimeLimit* limit);
  friend void checkin_php_connection(PooledConnection connection);
  friend void drain_php_pool(PhpPool& pool);
  friend void close_php_pool(PhpPool& pool);
  friend void advance_pool_epoch(PhpPool& pool, std::uint64_t epoch);
  friend Json php_pool_status_json(const PhpPool& pool);
  friend boost::asio::awaitable<void> php_pool_reaper_task(std::weak_ptr<PhpPool> pool,
                                                           std::chrono::milliseconds period);

  // Closes every idle connection of every loop.
  void clear_idle();

  const std::shared_ptr<PoolPermits> permits_;
  // The idle connections, one stack per event loop (the newest at the end), each behind its own
  // lock. The flags below are read without a lock and changed under `mutex_`, then every stack is
  // cleared under its lock: a check-in that read them before the change is undone after it.
  const std::unique_ptr<PoolIdle> idle_;
  mutable std::mutex mutex_;  // orders drain, close and epoch changes; never taken per request
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> retaining_{false};
};

// A new pool for `endpoint` (a loopback "tcp:" literal; with `managed_worker`, also the worker's
// private "unix:" socket) with `limit` permits (0 means 1, capped at max_connections),
// keeping idle connections when `retain`, settings.enabled and a non-zero max_idle allow. Its
// reaper runs on `executor`, which must be the server's runtime. Errors: the settings' first
// broken bound (validate_php_pool_settings), the endpoint's (parse_php_endpoint or
// managed_worker_socket_path), or "PHP connection pool requires the asynchronous runtime" without
// an executor.
Result<std::shared_ptr<PhpPool>> new_php_pool(boost::asio::any_io_executor executor, std::string endpoint,
                                              const PhpPoolSettings& settings, std::uint64_t limit, bool retain,
                                              bool managed_worker = false);

// Waits for a permit (no time limit of its own: the caller bounds the exchange, or passes the
// exchange's `limit`, which ends the permit wait and the connect), then hands out the newest idle
// connection that is still clean, or a new one. With `force_fresh`, the newest idle one is
// discarded instead and a new one opened. Error: "PHP connection pool is closed", "Unix PHP
// sockets unavailable; use loopback TCP", the address, connect or socket-option error, or under a
// limit that passed, "PHP time limit passed".
boost::asio::awaitable<Result<PooledConnection>> checkout_php_connection(std::shared_ptr<PhpPool> pool,
                                                                         bool force_fresh,
                                                                         PhpTimeLimit* limit = nullptr);
// Keeps the connection idle when every rule allows, else closes it; the permit always goes back.
void checkin_php_connection(PooledConnection connection);
// Stops keeping connections and closes the idle ones; the pool goes on serving.
void drain_php_pool(PhpPool& pool);
// Closes the pool for good: idle connections close, waiting checkouts fail, running exchanges
// finish and their connections close at check-in.
void close_php_pool(PhpPool& pool);
// Raises the pool's epoch to `epoch` when that is larger, closing the idle connections.
void advance_pool_epoch(PhpPool& pool, std::uint64_t epoch);
// The pool's status object for the admin report, keys in ascending order.
Json php_pool_status_json(const PhpPool& pool);
// The `php_pool` settings as one compact JSON object, keys in declaration order.
std::string serialize_php_pool_settings(const PhpPoolSettings& settings);
// The reaper's period for `settings`: half the shorter of the idle and age limits, within 10 ms to
// 1 s.
std::chrono::milliseconds php_pool_reaper_period(const PhpPoolSettings& settings);
// Closes, every `period`, idle connections past their idle or age limit; ends when the pool is
// gone or closed. Holds the pool only while it works.
boost::asio::awaitable<void> php_pool_reaper_task(std::weak_ptr<PhpPool> pool, std::chrono::milliseconds period);

// ---------------------------------------------------------------------------------------------
// Per-site back ends
//
// Sites that reach the same back end (the same pool key) share one pool; a reload keeps the pool
// of every key that stays, so exchanges in flight and kept connections carry over.

// What the pool table needs of one site, in the order of the configuration's sites: its endpoint
// (for a managed worker, the worker's endpoint) and, for a site served by a managed worker, the
// worker's configured `max_children` (none when the site's `php_worker` record is missing).
struct PhpSiteBackendInput {
  std::optional<std::string> php_fpm_socket;
  std::optional<std::string> lsphp_socket;
  bool managed_worker = false;
  std::optional<std::uint64_t> worker_max_children;
};

// Pool key to pool, in key order.
using PhpPoolTable = std::map<std::string, std::shared_ptr<PhpPool>, std::less<>>;

struct PhpSiteBackends {
  PhpPoolTable table;
  std::vector<std::shared_ptr<PhpPool>> site_pools;  // one per site; null: the site has no pool
};

// Groups the sites by pool key (FastCGI always, LSAPI only with `lsapi_enabled`), each group with
// the smallest limit and the retention all its sites allow (a managed worker allows max_children
// - 1 connections, at least 1, and retention from 2 children on), takes the pool of `previous`
// for a key it already had or makes a new one, and gives every site its pool. Nothing at all when
// the pools are disabled. Errors: "missing managed PHP settings", a pool key's or new_php_pool's.
Result<PhpSiteBackends> build_site_php_backend(boost::asio::any_io_executor executor, const PhpPoolSettings& settings,
                                               std::span<const PhpSiteBackendInput> sites,
                                               const PhpPoolTable* previous);

// ---------------------------------------------------------------------------------------------
// Buffered exchange

enum class PhpBackendKind { fastcgi, lsapi };

// Where one buffered exchange goes and what bounds it.
struct PhpExchangeTarget {
  PhpBackendKind kind = PhpBackendKind::fastcgi;
  std::shared_ptr<PhpPool> pool;  // none: a connection of the exchange's own to `endpoint`
  std::string_view endpoint;
  // The managed worker's pool generation, read by the caller under the worker's status lock; the
  // pool drops connections made to an earlier worker process.
  std::optional<std::uint64_t> pool_generation;
  bool pass_authorization = false;  // FastCGI only
  std::uint64_t output_limit = 0;
  std::shared_ptr<PhpPayloadBudget> budget;
  // The endpoint is a managed worker's private "unix:" socket (FastCGI only).
  bool managed_worker = false;
  // The time limit of a pooled exchange that runs in its caller's coroutine; none when the
  // caller bounds the exchange otherwise.
  PhpTimeLimit* limit = nullptr;
};

// Carries `request` to the back end and returns the whole answer. Pooled FastCGI connections that
// served before are preflighted (250 ms at most) and replaced once by a fresh one when that fails.
// A connection goes back to the pool only after a response whose request went out whole (and, for
// LSAPI, with the pool's keep-alive). May be abandoned at any suspension point: the connection is
// then closed and every charge given back.
boost::asio::awaitable<Result<PhpResponse>> php_exchange_buffered(PhpRequest request, const PhpExchangeTarget& target);

// ---------------------------------------------------------------------------------------------
// Streamed responses
//
// A streamed exchange runs in a task of its own and feeds one `PhpStream`: the reader hands it
// the parsed head and each piece of output. The stream holds the head back (mode auto) or passes
// it on at once (mode on) and sends output as chunks to the response body through a channel of
// two places, so PHP is read no faster than the client takes the bytes.

// One piece of streamed output with the budget charge it holds; the charge goes back when the
// last holder of the chunk lets it go (the protocol layer after writing it, or a drop unsent).
struct PhpOutputChunk {
  std::vector<std::byte> bytes;
  PhpPayloadCharge charge;
};
using PhpChunk = std::shared_ptr<const PhpOutputChunk>;

// The head handed to the driver: status, headers, and whether the response is already complete
// (then it carries a content-length and every chunk follows at once).
struct PhpStreamHead {
  std::uint16_t status = 200;
  PhpHeaderMap headers;
  bool complete = false;
};

// The one-shot hand-over of the head, or of the error that came instead, to the driver. The
// driver closes the channel when it stops waiting.
using PhpHeadChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result<PhpStreamHead>>)>;
// The sender of the head channel, taken exactly once: by the delivery or, if that never came, by
// the exchange task's end. Shared by the stream and the task.
class PhpHeadSlot {
 public:
  explicit PhpHeadSlot(std::shared_ptr<PhpHeadChannel> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<PhpHeadChannel> take() {
    std::lock_guard lock(mutex_);
    return std::move(sender_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<PhpHeadChannel> sender_;
};
// The output chunks, two places; the body closes it when it goes away.
using PhpChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PhpChunk)>;
// Never carries a message: the body closes it when it goes away, which is how an exchange that
// waits on it learns that nobody takes its output any more.
using PhpConsumerWatch = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The per-response streaming state; used only inside the exchange task.
struct PhpStream {
  std::optional<std::pair<std::uint16_t, PhpHeaderMap>> pending_head;
  bool headers_seen = false;
  std::vector<PhpChunk> queue;  // output held back while the head is
  std::uint64_t queued_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> flush_deadline;
  std::uint64_t buffer_bytes = 0;
  std::optional<std::chrono::milliseconds> wait;  // none: mode on
  std::shared_ptr<PhpHeadSlot> head_slot;
  std::shared_ptr<PhpChunkChannel> chunks;
  std::shared_ptr<PhpConsumerWatch> consumer;
  std::shared_ptr<PhpPayloadBudget> budget;
  std::uint64_t max_output_bytes = 0;
  std::uint64_t output_bytes = 0;
};

// Reserves room for `length` more output bytes before they are read: "PHP output limit exceeded"
// or the budget's refusal. An empty charge for length 0 or without a budget.
Result<PhpPayloadCharge> reserve_php_output(PhpStream& stream, std::uint64_t length);
// Records the parsed head once ("duplicate PHP response headers"); without a wait it goes out at
// once, with one it is held until the first flush condition.
boost::asio::awaitable<Status> deliver_php_headers(PhpStream& stream, std::uint16_t status, PhpHeaderMap headers);
// One piece of output with its reservation: sent, or queued while the head is held back.
boost::asio::awaitable<Status> push_php_stdout(PhpStream& stream, std::vector<std::byte> bytes,
                                               PhpPayloadCharge charge);
// Sends the held head (with a content-length when `complete`) and then the queued chunks.
boost::asio::awaitable<Status> deliver_php_response(PhpStream& stream, bool complete);
// Waits for a place in the chunk channel and sends; "PHP response consumer cancelled" when the
// body has gone.
boost::asio::awaitable<Status> send_php_chunk(PhpStream& stream, PhpChunk chunk);
// An exact read from the back end that, while a head is held back, delivers it when the flush
// deadline passes first, and then goes on reading.
boost::asio::awaitable<Status> wait_php_stream(PhpStream& stream, PhpConnection& connection, std::span<std::byte> out);
// The last step once the back end ended the response: a held head goes out complete.
boost::asio::awaitable<Status> finish_php_stream(PhpStream& stream);

// Reads LSAPI packets into `stream` until the end packet.
boost::asio::awaitable<Status> stream_lsapi_response(PhpConnection& connection, PhpStream& stream);

// The outcome of a streamed exchange on a connection: success, or the error that ended it, and
// whether the connection may go back to its pool (a clean end, the whole request written, the
// consumer still there). The pool adds its own keep-alive condition.
struct PhpStreamOutcome {
  Status status;
  bool reusable = false;
};
// Writes `encoded` (the request as encode_lsapi_request made it) while stream_lsapi_response reads
// the answer into `stream`, and watches the consumer; then finishes the stream.
boost::asio::awaitable<PhpStreamOutcome> lsapi_stream_exchange(PhpConnection& connection,
                                                               std::span<const std::byte> encoded, PhpStream& stream);
// The same on a connection of `pool`: checked out first (no preflight for LSAPI), and checked
// back in only after a clean end with the whole request written, the consumer still there and the
// pool's keep-alive; on every other outcome the connection closes.
boost::asio::awaitable<Status> lsapi_stream_exchange(const std::shared_ptr<PhpPool>& pool,
                                                     std::span<const std::byte> encoded, PhpStream& stream);

// ---------------------------------------------------------------------------------------------
// The streaming driver
//
// The driver spawns the exchange in a task of its own on the caller's executor and waits for the
// head (or the error that came instead). The response body then takes the chunks; dropping it
// closes the chunk channel and the consumer watch, which ends the exchange at its next wait and
// closes its back-end connection. The task ends at the latest at the absolute deadline.

// What the request keeps while its response streams (the PHP request permit, the request body's
// budget charge): let go when the exchange task has ended and the body has finished or gone.
using PhpRequestHolds = std::shared_ptr<void>;

// How one streamed response is delivered: `automatic` from streaming_wait_duration (none: mode
// on), the instant by which the exchange must have ended, and the request's holds.
struct PhpStreamOptions {
  std::optional<AutoStreaming> automatic;
  std::chrono::steady_clock::time_point deadline;
  PhpRequestHolds holds;
};

// The head of a streamed response and its body. `complete`: PHP ended within the automatic wait,
// and the headers carry the body's content-length.
struct PhpStreamedResponse {
  std::uint16_t status = 200;
  PhpHeaderMap headers;
  bool complete = false;
  std::unique_ptr<ResponseBody> body;
  // The cancel handle: closed once the exchange task has ended.
  std::shared_ptr<PhpConsumerWatch> ended;
};

// The cancel handle of a streamed PHP response (see PhpStreamedResponse::ended). A caller that
// discards such a response drops its body, which ends the exchange at its next wait, and then
// awaits await_streaming_cancel: once it completes, the exchange holds nothing of the request any
// more (its PHP request permit and budget share are back once the body is gone too).
using StreamingCancel = std::shared_ptr<PhpConsumerWatch>;
boost::asio::awaitable<void> await_streaming_cancel(const StreamingCancel& cancel);

// "PHP streaming absolute deadline exceeded", wrapping a time-out (ErrorKind::timed_out).
Error php_stream_deadline_exceeded();

// Streams one FastCGI response from `target` (its pool, or a connection of the exchange's own).
// Errors before the head: the exchange's error (checkout, encoding, protocol, limits, budget),
// the deadline error, "PHP ended without response delivery" or "PHP streaming driver ended before
// response headers". After the head the body ends with the error instead of its end.
boost::asio::awaitable<Result<PhpStreamedResponse>> stream_php_fastcgi(PhpRequest request,
                                                                      const PhpExchangeTarget& target,
                                                                      PhpStreamOptions options);
// The same for LSAPI; the request is encoded first, and an encoding error is returned before
// anything starts.
boost::asio::awaitable<Result<PhpStreamedResponse>> stream_php_lsapi(PhpRequest request,
                                                                    const PhpExchangeTarget& target,
                                                                    PhpStreamOptions options);

// Reads FastCGI records for `request_id` into `stream` until END_REQUEST, then finishes the
// stream. Success only after a clean END_REQUEST and the delivery of the response.
boost::asio::awaitable<Status> stream_fastcgi_response(PhpConnection& connection, std::uint16_t request_id,
                                                       PhpStream& stream);

}  // namespace kestro
