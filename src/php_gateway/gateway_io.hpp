// Connection plumbing that the FastCGI and LSAPI clients share: error conversion, the request
// writer that runs beside the response reader, and the end of an unfinished write.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "common/loop_deadlines.hpp"
#include "php_gateway/php_io.hpp"

namespace kestro::php_io {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// An I/O error as an Error: the operating system's text for system errors, "early eof" for a
// clean end of the stream.
Error io_error(const boost::system::error_code& ec);

// "early eof": the peer closed the connection before a record or packet was complete.
Error early_eof();

// How far a request write got. The writer updates it after every write, so it is exact whenever
// the writer is not inside a write, cancelled or not.
struct WriteProgress {
  std::size_t written = 0;
  bool finished = false;
  std::optional<Error> error;
  bool complete() const noexcept { return finished && !error; }
};

// Writes the rest of `bytes` (from progress.written on). A write that takes no bytes is the error
// "write zero". Ends with progress.finished set, unless it was cancelled.
boost::asio::awaitable<void> write_all(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress);

// Waits until the calling branch is cancelled; a finished writer parks here so that the reader
// alone decides when the exchange ends.
boost::asio::awaitable<void> park_until_cancelled();

// Writes the rest of `bytes`; a failed write ends the branch (and so the exchange), a finished
// one parks, leaving the reader to end the exchange.
boost::asio::awaitable<void> write_or_fail(PhpSocket& socket, std::span<const std::byte> bytes,
                                           WriteProgress& progress);

// Writes as much of the rest of `bytes` as the socket takes without waiting. True when the write
// has finished (whole, or failed: progress.error); false when the socket would block, leaving the
// rest to write_all.
bool write_without_waiting(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress);

// For a write that the reader overtook: one more attempt at the rest that never waits. The write
// is complete only when this finishes it.
void finish_write_without_waiting(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress);

// Writes the rest of `bytes`, logs a failed write at DEBUG as `event` on `target` (the reader goes
// on: PHP may answer before it has read the whole request), then parks.
boost::asio::awaitable<void> write_then_park(PhpSocket& socket, std::span<const std::byte> bytes,
                                             WriteProgress& progress, std::string_view target, std::string_view event);

// Ends when the body that takes a streamed response's output has gone (it closes the watch).
boost::asio::awaitable<void> watch_consumer(PhpConsumerWatch& consumer);

// The reuse preflight's 250 ms on a connection, kept by its event loop's preflight clock. Every
// preflight gets the same time, so their deadlines come in the order they start: the clock keeps
// one timer per loop, armed for the oldest running preflight only, and a preflight that ends in
// time just leaves the clock's list. A busy loop re-arms its timer a few times a second instead of
// once per request. When a deadline passes, the clock cancels the connection's socket: its pending
// read (and write) ends with "operation aborted", and `expired()` turns true. The loop must be run
// by one thread, as the server runs its loops: only that thread touches the clock.
class PreflightWatch : public DeadlineLink<PreflightWatch> {
 public:
  // Starts the watch on `connection`, whose socket lives on the loop of `executor`.
  PreflightWatch(PhpConnection& connection, const boost::asio::any_io_executor& executor);
  PreflightWatch(const PreflightWatch&) = delete;
  PreflightWatch& operator=(const PreflightWatch&) = delete;
  ~PreflightWatch() { stop(); }

  // Ends the watch early (the preflight is over); nothing happens to the socket afterwards.
  void stop() noexcept;
  bool expired() const noexcept { return expired_; }

 private:
  friend class LoopDeadlines<PreflightWatch>;
  // The time is up: the socket is cancelled, which ends the preflight's read with an error.
  void deadline_passed() noexcept;
  PhpConnection& connection_;
  PreflightClock* clock_ = nullptr;
  bool expired_ = false;
};

// The time a reuse preflight may take.
inline constexpr std::chrono::milliseconds kPreflightLimit{250};

// A connection for one FastCGI exchange from `pool`: a kept connection must pass the reuse
// preflight within 250 ms, else it is closed and a fresh one is opened in its place (once).
boost::asio::awaitable<Result<PooledConnection>> checkout_fastcgi_connection(const std::shared_ptr<PhpPool>& pool);

// The reuse preflight of a kept connection, within its 250 ms: true when it passed.
boost::asio::awaitable<bool> preflight_passes(PhpConnection& connection);

// After a failed reuse preflight, once the caller has dropped the stale connection (closing it and
// giving its permit back): logs the failure at DEBUG and checks out a fresh connection (under the
// exchange's `limit`, if any).
boost::asio::awaitable<Result<PooledConnection>> checkout_after_failed_preflight(const std::shared_ptr<PhpPool>& pool,
                                                                                 PhpTimeLimit* limit = nullptr);

// Whether the request may reach PHP twice without harm: a safe method (GET, HEAD, OPTIONS), which
// changes nothing by its meaning, so a client or a gateway may repeat it, with no body. Only such
// a request goes out behind the reuse preflight before its answer is in.
bool may_go_twice(const PhpRequest& request) noexcept;

// The first step of the reading side on a kept connection whose request went out behind the reuse
// preflight's GET_VALUES: the preflight's answer, read and checked within the preflight's 250 ms.
// On a TCP connection (`tcp`) the answer is then acknowledged at once unless response bytes came
// with it, since a back end that writes the answer and the response apart without no-delay holds
// the response until that acknowledgement comes. An error: the answer was wrong or late.
boost::asio::awaitable<Status> read_preflight_answer_in_time(PhpConnection& connection, bool tcp);

// The outcome of an exchange whose request went out behind the reuse preflight in one write.
struct BehindPreflightOutcome {
  PhpExchangeOutcome exchange;
  // The preflight's answer was wrong or late: the connection must be dropped, and the request
  // may have reached PHP there all the same.
  bool preflight_failed = false;
};

// One exchange on a kept connection whose reuse preflight goes out in the same write as the
// request: `encoded` is the GET_VALUES record followed by the request. The preflight's answer is
// read first, within the preflight's 250 ms; on a TCP connection (`tcp`) it is then acknowledged
// at once, since a back end that writes the answer and the response apart without no-delay holds
// the response until that acknowledgement comes. Then the response is read as fastcgi_exchange
// reads it.
boost::asio::awaitable<BehindPreflightOutcome> fastcgi_exchange_behind_preflight(
    PhpConnection& connection, std::span<const std::byte> encoded, std::uint64_t output_limit,
    const std::shared_ptr<PhpPayloadBudget>& budget, std::uint16_t request_id, bool tcp);

// A connection of the exchange's own to `target`'s endpoint: the managed worker's private socket,
// or the loopback TCP endpoint.
boost::asio::awaitable<Result<PhpConnection>> connect_php_target(const PhpExchangeTarget& target);

}  // namespace kestro::php_io

namespace kestro {

// A copy of `target` that owns its endpoint text, for an exchange that outlives its caller.
std::shared_ptr<const PhpExchangeTarget> own_php_target(const PhpExchangeTarget& target);

// One streamed exchange, given the stream it feeds.
using PhpStreamExchange = std::function<boost::asio::awaitable<Status>(PhpStream&)>;

// The driver both protocols share: spawns `exchange` in a task of its own under the options'
// deadline and waits for the head; see stream_php_fastcgi.
boost::asio::awaitable<Result<PhpStreamedResponse>> run_php_stream(PhpStreamExchange exchange,
                                                                   const PhpExchangeTarget& target,
                                                                   PhpStreamOptions options);

}  // namespace kestro
