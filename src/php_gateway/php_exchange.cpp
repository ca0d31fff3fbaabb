// The buffered exchange: one PHP request to a site's back end, pooled or on a connection of its
// own, with the FastCGI reuse preflight and the keep-or-close verdict at the end.
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPooledWriteEvent = "FastCGI pooled request write ended early";

std::uint8_t keep_flag(const PooledConnection& lease) noexcept { return lease.keep_alive ? kFcgiKeepConn : 0; }

// The exchange's time limit, if any, and the socket of the connection in use that it tracks: set
// as a connection is checked out, dropped before the connection goes and when the exchange ends.
class LimitTracking {
 public:
  explicit LimitTracking(PhpTimeLimit* limit) noexcept : limit_(limit) {}
  LimitTracking(const LimitTracking&) = delete;
  LimitTracking& operator=(const LimitTracking&) = delete;
  ~LimitTracking() { drop(); }

  // False when the limit has passed: the exchange must not wait on the connection.
  bool track(PooledConnection& lease) noexcept { return !limit_ || limit_->track(lease.connection.socket()); }
  void drop() noexcept {
    if (limit_) limit_->untrack();
  }

 private:
  PhpTimeLimit* limit_;
};

asio::awaitable<Result<PhpResponse>> pooled_fastcgi(PhpRequest request, const PhpExchangeTarget& target) {
  auto lease = co_await checkout_php_connection(target.pool, false, target.limit);
  if (!lease) co_return std::move(lease).error();
  LimitTracking tracking(target.limit);
  if (!tracking.track(*lease)) co_return php_time_limit_passed();
  if (lease->request_id >= 2 && php_io::may_go_twice(request)) {
    // The request on a kept connection, sent behind the reuse preflight in one write, so that the
    // back end wakes once for both. A wrong or late answer sends the request once more on a fresh
    // connection (it may then have run on the stale one too, which a safe method allows).
    auto encoded = fcgi::encode_request_after(fcgi::kGetValuesRecord, request, target.pass_authorization,
                                              lease->request_id, keep_flag(*lease));
    if (!encoded) co_return std::move(encoded).error();  // the lease closes the connection
    request = PhpRequest{};
    const bool tcp = !target.pool->managed_worker;
    php_io::BehindPreflightOutcome outcome = co_await php_io::fastcgi_exchange_behind_preflight(
        lease->connection, *encoded, target.output_limit, target.budget, lease->request_id, tcp);
    if (!outcome.preflight_failed) {
      tracking.drop();
      if (outcome.exchange.response && outcome.exchange.write_complete) checkin_php_connection(std::move(*lease));
      co_return std::move(outcome.exchange.response);
    }
    tracking.drop();
    lease = Error("stale connection discarded");  // closes it and gives its permit back first
    lease = co_await php_io::checkout_after_failed_preflight(target.pool, target.limit);
    if (!lease) co_return std::move(lease).error();
    if (!tracking.track(*lease)) co_return php_time_limit_passed();
    const std::span<std::byte> alone = std::span(*encoded).subspan(fcgi::kHeaderBytes);
    fcgi::restamp_request(alone, lease->request_id, keep_flag(*lease));
    PhpExchangeOutcome again = co_await fastcgi_exchange(lease->connection, alone, target.output_limit,
                                                         target.budget, lease->request_id, kPooledWriteEvent);
    tracking.drop();
    if (again.response && again.write_complete) checkin_php_connection(std::move(*lease));
    co_return std::move(again.response);
  }
  if (lease->request_id >= 2) {
    // Any other request waits for the preflight's answer before it is sent, so that it never
    // reaches a back end that might still read it after the preflight's time is up.
    if (!co_await php_io::preflight_passes(lease->connection)) {
      tracking.drop();
      lease = Error("stale connection discarded");  // closes it and gives its permit back first
      lease = co_await php_io::checkout_after_failed_preflight(target.pool, target.limit);
      if (!lease) co_return std::move(lease).error();
      if (!tracking.track(*lease)) co_return php_time_limit_passed();
    }
  }
  auto encoded = encode_fastcgi_request(request, target.pass_authorization, lease->request_id, keep_flag(*lease));
  if (!encoded) co_return std::move(encoded).error();  // the lease closes the connection
  request = PhpRequest{};
  PhpExchangeOutcome outcome = co_await fastcgi_exchange(lease->connection, *encoded, target.output_limit,
                                                         target.budget, lease->request_id, kPooledWriteEvent);
  tracking.drop();
  if (outcome.response && outcome.write_complete) checkin_php_connection(std::move(*lease));
  co_return std::move(outcome.response);
}

asio::awaitable<Result<PhpResponse>> pooled_lsapi(PhpRequest request, const PhpExchangeTarget& target) {
  auto encoded = encode_lsapi_request(request);
  if (!encoded) co_return std::move(encoded).error();
  request = PhpRequest{};
  auto lease = co_await checkout_php_connection(target.pool, false, target.limit);
  if (!lease) co_return std::move(lease).error();
  LimitTracking tracking(target.limit);
  if (!tracking.track(*lease)) co_return php_time_limit_passed();
  PhpExchangeOutcome outcome =
      co_await lsapi_exchange(lease->connection, *encoded, target.output_limit, target.budget);
  tracking.drop();
  if (outcome.response && outcome.write_complete && lease->keep_alive) checkin_php_connection(std::move(*lease));
  co_return std::move(outcome.response);
}

}  // namespace

asio::awaitable<Result<PhpResponse>> php_exchange_buffered(PhpRequest request, const PhpExchangeTarget& target) {
  if (target.pool && target.pool_generation) advance_pool_epoch(*target.pool, *target.pool_generation);
  if (target.pool) {
    if (target.kind == PhpBackendKind::fastcgi) co_return co_await pooled_fastcgi(std::move(request), target);
    co_return co_await pooled_lsapi(std::move(request), target);
  }
  if (target.kind == PhpBackendKind::fastcgi && target.managed_worker) {
    std::string path = KESTRO_CO_TRY(managed_worker_socket_path(target.endpoint));
    co_return co_await fastcgi_open_and_send_local(std::move(request), std::move(path), target.output_limit,
                                                   target.budget, target.pass_authorization);
  }
  if (target.kind == PhpBackendKind::fastcgi)
    co_return co_await fastcgi_open_and_send(std::move(request), target.endpoint, target.output_limit, target.budget,
                                             target.pass_authorization);
  co_return co_await lsapi_open_and_send(target.endpoint, std::move(request), target.output_limit, target.budget);
}

}  // namespace kestro
