// The buffered exchange: one PHP request to a site's back end, pooled or on a connection of its
// own, with the FastCGI reuse preflight and the keep-or-close verdict at the end.
#include "php_gateway/gateway_io.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<PhpResponse>> pooled_fastcgi(PhpRequest request, const PhpExchangeTarget& target) {
  auto lease = co_await php_io::checkout_fastcgi_connection(target.pool);
  if (!lease) co_return std::move(lease).error();
  auto encoded = encode_fastcgi_request(request, target.pass_authorization, lease->request_id,
                                        lease->keep_alive ? kFcgiKeepConn : 0);
  if (!encoded) co_return std::move(encoded).error();  // the lease closes the connection
  request = PhpRequest{};
  PhpExchangeOutcome outcome = co_await fastcgi_exchange(lease->connection, *encoded, target.output_limit,
                                                         target.budget, lease->request_id,
                                                         "FastCGI pooled request write ended early");
  if (outcome.response && outcome.write_complete) checkin_php_connection(std::move(*lease));
  co_return std::move(outcome.response);
}

asio::awaitable<Result<PhpResponse>> pooled_lsapi(PhpRequest request, const PhpExchangeTarget& target) {
  auto encoded = encode_lsapi_request(request);
  if (!encoded) co_return std::move(encoded).error();
  request = PhpRequest{};
  auto lease = co_await checkout_php_connection(target.pool, false);
  if (!lease) co_return std::move(lease).error();
  PhpExchangeOutcome outcome =
      co_await lsapi_exchange(lease->connection, *encoded, target.output_limit, target.budget);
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
