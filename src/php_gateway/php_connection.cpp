// One connection to a PHP back end (TCP or a Unix socket): connecting, buffered exact reads, the
// liveness probe and the request writer that runs beside the reader.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/endpoint.hpp"
#include "common/error_code.hpp"
#include "common/log.hpp"
#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::ip::tcp;
using php_io::use_nothrow;

namespace php_io {

Error io_error(const boost::system::error_code& ec) {
  // Callers here expect more bytes when they read, so an orderly end of the stream is reported as
  // an error too.
  if (ec == asio::error::eof) return early_eof();
  return from_error_code(ec);
}

Error early_eof() {
  return Error("early eof", ErrorKind::io);
}

asio::awaitable<void> write_all(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress) {
  while (progress.written < bytes.size()) {
    auto [ec, n] = co_await socket.async_write_some(
        asio::buffer(bytes.data() + progress.written, bytes.size() - progress.written), use_nothrow);
    // Counted before the error is examined, so that bytes already sent are not sent again when a
    // cancelled write is taken up later from progress.written.
    progress.written += n;
    // A cancelled write stays unfinished: the caller may still finish it without waiting.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      progress.error = io_error(ec);
      break;
    }
    // A write that takes nothing and reports no error would otherwise repeat this loop forever.
    if (n == 0) {
      progress.error = Error("write zero", ErrorKind::io);
      break;
    }
  }
  // Reached after a full write or a failure, but not after a cancellation; an empty span gets here
  // at once without touching the socket.
  progress.finished = true;
}

asio::awaitable<void> park_until_cancelled() {
  // The latest possible time point means the timer does not fire by itself, so the wait ends only
  // when it is cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_nothrow);
}

asio::awaitable<void> write_or_fail(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress) {
  co_await write_all(socket, bytes, progress);
  // Returning is the signal that the write failed or was cancelled; after a complete write the
  // coroutine stays suspended, so success does not end it.
  if (progress.complete()) co_await park_until_cancelled();
}

asio::awaitable<void> write_then_park(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress,
                                      std::string_view target, std::string_view event) {
  co_await write_all(socket, bytes, progress);
  // A failed write is logged and stays in progress.error, but does not end this coroutine, unlike
  // in write_or_fail.
  if (progress.error) log::debug(target, event, {{"error", error_chain_text(*progress.error)}});
  co_await park_until_cancelled();
}

asio::awaitable<void> watch_consumer(PhpConsumerWatch& consumer) {
  co_await consumer.async_receive(use_nothrow);
}

// One event loop's preflight watches, oldest first, and the one timer that ends them.
class PreflightClock final : public asio::execution_context::service {
 public:
  using key_type = PreflightClock;
  inline static asio::execution_context::id id;

  explicit PreflightClock(asio::execution_context& context) : asio::execution_context::service(context) {}

  LoopDeadlines<PreflightWatch> watches;

 private:
  void shutdown() override { watches.clear(); }
};

PreflightWatch::PreflightWatch(PhpConnection& connection, const asio::any_io_executor& executor)
    : connection_(connection) {
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  // The clock found for a loop is remembered in the connection, so the service lookup is repeated
  // only when the connection is used on a different loop.
  if (connection.preflight_clock_loop_ != &loop) {
    connection.preflight_clock_ = &asio::use_service<PreflightClock>(loop);
    connection.preflight_clock_loop_ = &loop;
  }
  clock_ = connection.preflight_clock_;
  // Each watch gets the same time limit, so the order of insertion is also the order of the
  // deadlines.
  clock_->watches.insert(*this, std::chrono::steady_clock::now() + kPreflightLimit, executor);
}

void PreflightWatch::deadline_passed() noexcept {
  // Set before the cancel, so that whoever sees the aborted read can tell a passed deadline from
  // another error.
  expired_ = true;
  boost::system::error_code ignored;
  connection_.socket().cancel(ignored);
}

void PreflightWatch::stop() noexcept {
  // A watch that is no longer in the list is left alone, so stopping again does no harm.
  if (listed()) clock_->watches.remove(*this);
}

asio::awaitable<bool> preflight_passes(PhpConnection& connection) {
  PreflightWatch watch(connection, co_await asio::this_coro::executor);
  // A deadline that passes cancels the socket, which ends the preflight's read with an error.
  co_return static_cast<bool>(co_await fastcgi_reuse_preflight(connection));
}

asio::awaitable<Result<PooledConnection>> checkout_after_failed_preflight(const std::shared_ptr<PhpPool>& pool,
                                                                         PhpTimeLimit* limit) {
  log::debug("kestrohttpd::fastcgi",
             "FastCGI reuse preflight failed; opening a fresh connection before application request");
  co_return co_await checkout_php_connection(pool, true, limit);
}

bool may_go_twice(const PhpRequest& request) noexcept {
  // Only a request without a body whose method is GET, HEAD or OPTIONS may be sent again. The
  // first REQUEST_METHOD entry decides and case counts: "GET" passes, "get" does not, and a
  // missing method means no.
  if (!request.body_bytes().empty()) return false;
  for (const PhpEnvVar& var : request.env) {
    if (var.name.view() != "REQUEST_METHOD") continue;
    const std::string_view method = var.value.view();
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
  }
  return false;
}

asio::awaitable<Result<PooledConnection>> checkout_fastcgi_connection(const std::shared_ptr<PhpPool>& pool) {
  auto lease = co_await checkout_php_connection(pool, false);
  if (!lease) co_return std::move(lease).error();
  // The first request on a connection skips the preflight; from the second on, the connection must
  // prove it still answers before the application request is put on it.
  if (lease->request_id >= 2 && !co_await preflight_passes(lease->connection)) {
    lease = Error("stale connection discarded");  // closes it and gives its permit back first
    lease = co_await checkout_after_failed_preflight(pool);
  }
  co_return lease;
}

asio::awaitable<Result<PhpConnection>> connect_php_target(const PhpExchangeTarget& target) {
  if (target.managed_worker) {
    std::string path = KESTRO_CO_TRY(managed_worker_socket_path(target.endpoint));
    co_return co_await connect_php_unix_socket(std::move(path));
  }
  const SocketAddress address = KESTRO_CO_TRY(parse_php_endpoint(target.endpoint));
  co_return co_await connect_php_backend(address);
}

// Returns true once the write is over, whether complete or failed, and false when the socket is
// full. In that case progress.written marks where to go on and finished stays unset.
bool write_without_waiting(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress) {
  boost::system::error_code ec;
  // (the loop's sockets never block)
  while (!ec && progress.written < bytes.size()) {
    const std::size_t n =
        socket.write_some(asio::buffer(bytes.data() + progress.written, bytes.size() - progress.written), ec);
    progress.written += n;
    // Turned into would_block so that a write of zero bytes ends the loop and counts as a full
    // socket.
    if (!ec && n == 0) ec = asio::error::would_block;
  }
  if (progress.written == bytes.size()) {
    progress.finished = true;
    return true;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  progress.finished = true;
  progress.error = io_error(ec);
  return true;
}

void finish_write_without_waiting(PhpSocket& socket, std::span<const std::byte> bytes, WriteProgress& progress) {
  if (progress.finished) return;
  // This is the last attempt: a socket that is still full becomes the write's error, so progress
  // is finished on return in every case.
  if (!write_without_waiting(socket, bytes, progress)) {
    progress.finished = true;
    progress.error = io_error(asio::error::would_block);
  }
}

}  // namespace php_io

// One event loop's PHP time limits, soonest first, and the one timer that ends them.
class PhpTimeLimit::Clock final : public asio::execution_context::service {
 public:
  using key_type = PhpTimeLimit::Clock;
  inline static asio::execution_context::id id;

  explicit Clock(asio::execution_context& context) : asio::execution_context::service(context) {}

  static Clock& of(const asio::any_io_executor& executor) {
    return asio::use_service<Clock>(asio::query(executor, asio::execution::context));
  }

  LoopDeadlines<PhpTimeLimit> limits;

 private:
  void shutdown() override { limits.clear(); }
};

PhpTimeLimit::PhpTimeLimit(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
    : clock_(Clock::of(executor)), deadline_(std::chrono::steady_clock::now() + limit) {
  clock_.limits.insert(*this, deadline_, executor);
}

PhpTimeLimit::~PhpTimeLimit() {
  if (listed()) clock_.limits.remove(*this);
}

// False means the limit has already passed and nothing is tracked, so the caller must not start
// its operation: no later cancel would come to end it.
bool PhpTimeLimit::track(void* socket, void (*cancel)(void*) noexcept) noexcept {
  if (expired()) {
    untrack();
    return false;
  }
  tracked_ = socket;
  cancel_ = cancel;
  return true;
}

void PhpTimeLimit::deadline_passed() noexcept {
  expired_ = true;
  // With no socket tracked there is nothing to cancel; the next track() sees expired_ and refuses
  // instead.
  if (cancel_) cancel_(tracked_);
}

Error php_time_limit_passed() { return Error("PHP time limit passed", ErrorKind::timed_out); }

namespace {

// Untracks a socket of a connect under a time limit however the connect ends.
struct UntrackOnExit {
  PhpTimeLimit* limit;
  ~UntrackOnExit() {
    // The limit holds a bare pointer to the socket. Left in place, a deadline passing later would
    // cancel through a pointer to an object that may have been moved from or destroyed.
    if (limit) limit->untrack();
  }
};

}  // namespace

PhpConnection::PhpConnection(PhpSocket socket)
    : socket_(std::move(socket)), buffer_(std::make_unique<std::byte[]>(kReadBufferBytes)) {}

Status PhpConnection::adopt(net::AsioHost& host, int fd, bool empty) {
  Result<net::AsioSocket> adopted = net::AsioSocket::adopt(host, fd, /*join_now=*/false);
  if (!adopted) return std::move(adopted).error();
  socket_ = std::move(*adopted);
  // Found empty just now: whatever arrives from here on is reported when the socket joins the
  // loop's readiness set at its first wait, so the first read need not look first.
  if (empty) {
    if (net::detail::Registration* reg = socket_.socket().registration()) reg->readable = false;
  }
  return ok();
}

void PhpConnection::resume(net::AsioHost& host, net::ParkedSocket& parked, bool empty) noexcept {
  socket_ = net::AsioSocket::unpark(host, parked);
  // As in adopt(): found empty just now, and whatever arrives from here on is reported (the
  // descriptor never left the loop's readiness set).
  if (empty) {
    if (net::detail::Registration* reg = socket_.socket().registration()) reg->readable = false;
  }
}

void PhpConnection::receive_now() noexcept {
  // A receive writes from the start of the buffer, so unread bytes would be lost; an error already
  // held must also reach a reader before the socket is tried again.
  if (buffered() != 0 || held_error_) return;
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer_.get(), kReadBufferBytes), ec);
  pos_ = 0;
  end_ = n;
  if (n != 0) {
    // A receive that did not fill the buffer took all that the socket had at that moment.
    drained_ = n < kReadBufferBytes;
    return;
  }
  // Nothing there yet: the next read waits as it would have. An end of the stream is found again
  // by the next receive; an error is not, so it is kept for the next read.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::eof)
    held_error_ = ec;
}

Status PhpConnection::take_held_error() noexcept {
  // The exchange clears the error, so it is reported to one read only.
  return php_io::io_error(std::exchange(held_error_, {}));
}

asio::awaitable<Status> PhpConnection::read_step(std::span<std::byte> out, std::size_t& done) {
  const std::size_t want = out.size() - done;
  if (want == 0) co_return ok();
  // An error is held only when a receive brought no bytes into an empty buffer, so checking it
  // before the buffer skips no data.
  if (held_error_) co_return take_held_error();
  if (buffered() != 0) {
    // Makes at most one step, so the caller repeats until done reaches the size. With 5 bytes
    // buffered and 8 wanted, this call copies 5 and returns; the next one receives.
    const std::size_t take = std::min(buffered(), want);
    std::memcpy(out.data() + done, buffer_.get() + pos_, take);
    pos_ += take;
    done += take;
    co_return ok();
  }
  const asio::mutable_buffer target = receive_target(out, done);
  auto [ec, n] = co_await socket_.async_read_some(target, use_nothrow);
  co_return take_received(out, done, target, ec, n);
}

asio::mutable_buffer PhpConnection::receive_target(std::span<std::byte> out, std::size_t done) noexcept {
  const std::size_t want = out.size() - done;
  // A large read goes straight into its destination.
  if (want >= kReadBufferBytes) return asio::buffer(out.data() + done, want);
  // Rewinding drops whatever the buffer holds, so this may be called only once the buffer has been
  // used up.
  pos_ = end_ = 0;
  return asio::buffer(buffer_.get(), kReadBufferBytes);
}

Status PhpConnection::take_received(std::span<std::byte> out, std::size_t& done, asio::mutable_buffer target,
                                    const boost::system::error_code& ec, std::size_t n) {
  drained_ = !ec && n < target.size();
  // The target's address tells which choice receive_target() made: bytes received straight into
  // the destination need only be counted.
  if (target.data() != buffer_.get()) {
    done += n;
  } else {
    end_ = n;
    // What the reader did not ask for stays buffered. With 10 wanted, 4 done and 9 received, 6 are
    // copied, pos_ becomes 6 and 3 bytes remain for the next read.
    const std::size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, buffer_.get(), take);
    pos_ = take;
    done += take;
  }
  // An error that came together with bytes is not reported here, since the bytes are good; the
  // next receive has to meet it again.
  if (ec && n == 0) return php_io::io_error(ec);
  return ok();
}

asio::awaitable<Status> PhpConnection::read_exact(std::span<std::byte> out) {
  // Most reads are served from the buffer without a further step.
  std::size_t done = std::min(buffered(), out.size());
  if (done != 0) std::memcpy(out.data(), buffer_.get() + pos_, done);
  pos_ += done;
  // A read met wholly from the buffer, or one of no bytes, succeeds and leaves a held error for a
  // later read.
  if (done < out.size() && held_error_) co_return take_held_error();
  // The buffer is empty from here on until a receive refills it; the receives are read_step's,
  // made here without a coroutine of their own.
  while (done < out.size()) {
    const asio::mutable_buffer target = receive_target(out, done);
    auto [ec, n] = co_await socket_.async_read_some(target, use_nothrow);
    // On failure the bytes copied so far are already consumed, so the read cannot simply be
    // repeated.
    if (Status taken = take_received(out, done, target, ec, n); !taken) co_return taken;
  }
  co_return ok();
}

bool PhpConnection::take_buffered(std::span<std::byte> out) noexcept {
  // All or nothing: when too little is buffered, no byte is consumed and the caller can fall back
  // to a waiting read.
  if (buffered() < out.size()) return false;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), buffer_.get() + pos_, out.size());
  pos_ += out.size();
  return true;
}

bool PhpConnection::skip_buffered(std::size_t n) noexcept {
  if (buffered() < n) return false;
  pos_ += n;
  return true;
}

asio::awaitable<Status> PhpConnection::skip(std::size_t n) {
  // Skipped bytes pass through the buffer, and what follows them is kept. Skipping 10 with 4
  // buffered uses those 4, then a receive of 9 gives the other 6 and leaves 3 to read.
  while (n > 0) {
    if (buffered() == 0) {
      if (held_error_) co_return take_held_error();
      pos_ = end_ = 0;
      auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buffer_.get(), kReadBufferBytes), use_nothrow);
      drained_ = !ec && got < kReadBufferBytes;
      end_ = got;
      if (ec && got == 0) co_return php_io::io_error(ec);
    }
    const std::size_t take = std::min(buffered(), n);
    pos_ += take;
    n -= take;
  }
  co_return ok();
}

namespace {

// A new socket of `family` on the event loop of the current executor's io_context.
asio::awaitable<Result<net::AsioSocket>> open_php_socket(int family) {
  net::AsioHost* host = net::host_for(co_await asio::this_coro::executor);
  if (host == nullptr) co_return Error("PHP connections need an io_context's executor", ErrorKind::unsupported);
  co_return net::AsioSocket::open(*host, family);
}

// Connects `socket` to `address`, the connect cancelled when `limit` passes first.
asio::awaitable<Status> connect_php_socket(net::AsioSocket& socket, const sockaddr* address, socklen_t length,
                                           PhpTimeLimit* limit) {
  // Declared before track(), so each way out of the connect untracks the socket; the callers move
  // it into a PhpConnection right afterwards.
  const UntrackOnExit untrack{limit};
  if (limit && !limit->track(socket)) co_return php_time_limit_passed();
  auto [ec] = co_await socket.async_connect(address, length, use_nothrow);
  if (ec) co_return php_io::io_error(ec);
  co_return ok();
}

}  // namespace

asio::awaitable<Result<PhpConnection>> connect_php_backend(const SocketAddress& address, PhpTimeLimit* limit) {
  const tcp::endpoint endpoint = to_endpoint(address);
  Result<net::AsioSocket> socket = co_await open_php_socket(endpoint.protocol().family());
  if (!socket) co_return std::move(socket).error();
  Status connected = co_await connect_php_socket(*socket, endpoint.data(), static_cast<socklen_t>(endpoint.size()), limit);
  if (!connected) co_return std::move(connected).error();
  const int on = 1;
  // Turns off Nagle's algorithm, so a small write is not held back until earlier data has been
  // acknowledged.
  if (::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    co_return Error::from_errno(errno);
  co_return PhpConnection(std::move(*socket));
}

asio::awaitable<Result<PhpConnection>> connect_php_unix_socket(std::string path, PhpTimeLimit* limit) {
  // The >= keeps one byte for the terminating null. An embedded null is refused because the system
  // would end the path there and connect to a different name.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos)
    co_return Error("invalid PHP backend endpoint", ErrorKind::invalid_input);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Counts the path and its null, which the zeroed address already holds: "/run/a" gives the
  // offset of sun_path plus 7.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  Result<net::AsioSocket> socket = co_await open_php_socket(AF_UNIX);
  if (!socket) co_return std::move(socket).error();
  Status connected = co_await connect_php_socket(*socket, reinterpret_cast<const sockaddr*>(&address), length, limit);
  if (!connected) co_return std::move(connected).error();
  co_return PhpConnection(std::move(*socket));
}

Result<std::string> managed_worker_socket_path(std::string_view endpoint) {
  if (!endpoint.starts_with("unix:/")) return Error("invalid PHP backend endpoint", ErrorKind::invalid_input);
  // Cuts off "unix:" but keeps the slash, so "unix:/run/a.sock" gives "/run/a.sock". The prefix
  // test above has already refused relative paths.
  const std::string_view path = endpoint.substr(5);
  if (path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string_view::npos)
    return Error("invalid PHP backend endpoint", ErrorKind::invalid_input);
  return std::string(path);
}

bool probe_socket_clean(PhpSocket& socket) noexcept {
  // Waiting bytes or an end of the stream make a receive return at once, so either one fails the
  // probe; a closed socket fails before its descriptor is used.
  return socket.is_open() && platform::socket_receive_would_block(socket.native_handle());
}

}  // namespace kestro
