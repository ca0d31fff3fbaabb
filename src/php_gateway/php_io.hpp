// The PHP gateway's own connection layer, shared by its clients, its pool, its streaming driver,
// and the tests and fuzz targets that drive them directly: `PhpConnection` (one connection with
// its read buffer), the FastCGI and LSAPI exchanges on a connection, the pool's permits and
// checked-out connections, and the state of a streamed response.
//
// Every exchange is a coroutine that runs on one serialised executor (a strand or a single-threaded
// io_context): its request write and response read are two branches of that one task.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include "net/asio_socket.hpp"
#include "php_gateway/php_gateway.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Connections

// The stream socket of a PHP connection, a socket of the event loop of the thread that uses it:
// TCP to a loopback endpoint, or a Unix socket (a managed worker's private endpoint).
using PhpSocket = net::AsioSocket;

class PhpConnection;

namespace php_io {
class PreflightClock;
class PreflightWatch;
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
  // Receives into the empty buffer, without waiting, what has arrived already: for bytes known to
  // be on their way (a response let go by an acknowledgement sent just now), so that the read
  // that follows needs no wait for the loop's report. Nothing when the buffer holds bytes; an
  // error it finds is the next read's.
  void receive_now() noexcept;

  // Lets go of the socket without closing it, out of its event loop (call it on that loop's
  // thread): its descriptor, or -1 when it is closed. Pending operations end with
  // operation_aborted. The buffer stays, so a connection kept as a bare descriptor and adopted
  // again (adopt()) reads on where it stopped.
  int release() noexcept { return socket_.release(); }
  // Lets go of the socket without closing it, still in its event loop's readiness set (call it on
  // that loop's thread); the buffer stays, as with release().
  net::ParkedSocket park() noexcept { return socket_.park(); }
  // Takes up again, in place of the socket it had, a socket `parked` on the loop of `host` (the
  // loop of the thread that calls). `empty` as for adopt().
  void resume(net::AsioHost& host, net::ParkedSocket& parked, bool empty) noexcept;
  // Takes the connected, non-blocking descriptor `fd` into the loop of `host` (the loop of the
  // thread that calls), in place of the socket it had; `fd` is closed on failure. With `empty`,
  // the caller has just found that nothing waits to be read: the first read then waits for the
  // loop's report instead of trying a receive that would find nothing.
  Status adopt(net::AsioHost& host, int fd, bool empty);
  // Whether the last receive on the socket got fewer bytes than it asked for, so that it found the
  // socket empty then (a check-in needs no probe of its own; the checkout that takes the
  // connection again looks at it afresh).
  bool drained() const noexcept { return drained_; }

  // Counts this connection's close (whenever it is dropped) in a pool's statistics.
  void count_close_in(std::shared_ptr<PoolCounters> counters) noexcept { close_count_.counters = std::move(counters); }

 private:
  // A receive for a read that wants out[done..] and finds the buffer empty: straight into `out`
  // when the rest is at least a buffer's size, else into the emptied buffer.
  boost::asio::mutable_buffer receive_target(std::span<std::byte> out, std::size_t done) noexcept;
  // The error receive_now found, now the read's.
  Status take_held_error() noexcept;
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

  friend class php_io::PreflightWatch;

  CloseCount close_count_;  // first, so that it counts after the socket has closed
  PhpSocket socket_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool drained_ = false;
  boost::system::error_code held_error_;  // found by receive_now, for the next read
  // The preflight clock of the event loop the socket lives on, and that loop: looked up once per
  // loop the connection joins, not once per preflight.
  php_io::PreflightClock* preflight_clock_ = nullptr;
  const void* preflight_clock_loop_ = nullptr;
};


// Opens a TCP connection to `address` on the event loop of the current executor's io_context (no-
// delay set). Under `limit` the connect ends when the limit passes. Error: "PHP connections need
// an io_context's executor" on any other executor, the system's.
boost::asio::awaitable<Result<PhpConnection>> connect_php_backend(const SocketAddress& address,
                                                                  PhpTimeLimit* limit = nullptr);
// Opens a connection to the Unix stream socket at `path` on the current executor's event loop.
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

// One exchange on a new connection of its own to `endpoint` (a loopback "tcp:" literal), request
// id 1, no keep-connection flag. The connection is closed when the call ends. (A managed worker's
// Unix socket: fastcgi_open_and_send_local.)
boost::asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send(PhpRequest request, std::string_view endpoint,
                                                                  std::uint64_t output_limit,
                                                                  std::shared_ptr<PhpPayloadBudget> budget,
                                                                  bool pass_authorization);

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
// Connection pool: permits and connections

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

// An idle connection kept by the pool: its descriptor, parked in the readiness set of the loop it
// served on, so that this loop takes it up again with no system call, another loop takes it out
// of that set and adopts it, and any thread may close it (a drain, an epoch change, the reaper);
// the connection keeps its buffer (empty) and its close count.
struct IdleConnection {
  net::ParkedSocket parked;
  PhpConnection connection;
  std::chrono::steady_clock::time_point idle_since;
  std::chrono::steady_clock::time_point created;
  std::uint64_t epoch = 0;
  std::uint32_t requests = 0;
  std::uint16_t request_id = 1;  // the id its next request uses
};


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
using PhpConsumerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct PhpConsumerWatch : PhpConsumerChannel {
  using PhpConsumerChannel::PhpConsumerChannel;
};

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


// Reads FastCGI records for `request_id` into `stream` until END_REQUEST, then finishes the
// stream. Success only after a clean END_REQUEST and the delivery of the response.
boost::asio::awaitable<Status> stream_fastcgi_response(PhpConnection& connection, std::uint16_t request_id,
                                                       PhpStream& stream);

}  // namespace kestro
