// The PHP gateway: what the rest of the server uses to reach PHP over FastCGI (PHP-FPM, PHP-CGI)
// or LSAPI (lsphp).
//
// - Records: `PhpRequest` (client headers, CGI environment, whole body) goes in, `PhpResponse`
//   (status, headers, whole body and the budget share the body holds) comes back.
// - The payload budget: one server-wide `PhpPayloadBudget` bounds the PHP bytes held in memory;
//   `PhpPayloadCharge` is a held share of it that gives its bytes back when dropped.
// - Endpoints and streaming modes: the endpoint texts, their pool keys, the Apache-form streaming
//   values and the parameters of automatic streaming.
// - Exchanges: a buffered exchange through a site's pool (`php_exchange_buffered`), a streamed
//   one (`stream_php_fastcgi`, `stream_php_lsapi`), and a managed worker's own probe
//   (`fastcgi_open_and_send_local`), each bounded by a `PhpTimeLimit` or its caller.
// - Pools: one `PhpPool` per back end, shared by the sites that reach it, and its status.
//
// The connections, the wire-level exchanges and the streaming state behind them are the gateway's
// own (php_io.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
// the limit is refused before anything is read or reserved, and so is a chunk announced beyond it
// (through the body's limit_length(), when it has one). Abandoning the collection at a
// suspension point gives back everything charged so far.
template <class Body>
boost::asio::awaitable<std::variant<CollectedPhpBody, PhpBodyError>> collect_php_request_body(
    Body& body, std::uint64_t max_body_bytes, std::shared_ptr<PhpPayloadBudget> budget) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (auto declared = body.content_length(); declared && *declared > max_body_bytes) co_return PhpBodyError::TooLarge;
  // A chunk announced beyond the limit is refused when its size arrives, not once its bytes have.
  if constexpr (requires { body.limit_length(max_body_bytes); }) body.limit_length(max_body_bytes);
  PhpPayloadCharge charge(std::move(budget));
  std::vector<std::byte> buffer;
  if (auto declared = body.content_length()) buffer.reserve(static_cast<std::size_t>(*declared));
  while (true) {
    // At most one byte beyond the limit is ever taken in: enough to know the body is too large.
    const std::uint64_t room = max_body_bytes - buffer.size();
    const std::size_t at = buffer.size();
    buffer.resize(at + static_cast<std::size_t>(room < kChunk ? room + 1 : kChunk));
    auto read = co_await body.read(std::span(buffer).subspan(at));
    // A body refused for its size by the protocol layer (a chunk announced beyond the limit, or
    // HTTP/3, which holds bodies to the same limit itself) fails with an error of kind too_large.
    if (!read) co_return read.error().has_kind(ErrorKind::too_large) ? PhpBodyError::TooLarge : PhpBodyError::Malformed;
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
// Connection statistics and time limits

// The statistics of one pool, shared with every connection it opened. Counters only grow.
struct PoolCounters {
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> connections_reused{0};
  std::atomic<std::uint64_t> connections_closed{0};
  std::atomic<std::uint64_t> preflight_discards{0};
  std::atomic<std::uint64_t> recycle_discards{0};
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

// ---------------------------------------------------------------------------------------------
// FastCGI

// The request's single acceptable Authorization value, trimmed (HTAB and visible ASCII, 1 to 8192
// bytes after trimming, exactly one such header), as a copy; nothing otherwise.
std::optional<std::string> copy_authorization_header(const PhpHeaderMap& headers);

// One exchange on a new connection of its own to a managed worker's private Unix socket at
// `socket_path`, request id 1, no keep-connection flag, closed when the call ends. Configured
// endpoints never come here: they are loopback TCP only.
boost::asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send_local(PhpRequest request, std::string socket_path,
                                                                        std::uint64_t output_limit,
                                                                        std::shared_ptr<PhpPayloadBudget> budget,
                                                                        bool pass_authorization = false);

// The socket path of a managed worker's endpoint: "unix:" and an absolute path that fits a Unix
// socket address. Anything else is "invalid PHP backend endpoint".
Result<std::string> managed_worker_socket_path(std::string_view endpoint);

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
// What a checkout hands an exchange (php_io.hpp).
struct PooledConnection;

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
// The streaming driver
//
// The driver spawns the exchange in a task of its own on the caller's executor and waits for the
// head (or the error that came instead). The response body then takes the chunks; dropping it
// closes the chunk channel and the consumer watch, which ends the exchange at its next wait and
// closes its back-end connection. The task ends at the latest at the absolute deadline.

// The watch a streamed exchange keeps on its consumer (php_io.hpp): the body closes it when it
// goes away; closed too once the exchange task has ended (the cancel handle below).
struct PhpConsumerWatch;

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

}  // namespace kestro
