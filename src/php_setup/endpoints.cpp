// The endpoint check: whether something accepts TCP connections at a PHP back-end endpoint, and
// the doctor's step that gathers the endpoints of --config and --php-endpoint.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/endpoint.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "php_setup/php_setup.hpp"
#include "platform/platform.hpp"

namespace kestro::php_setup {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// Opens a connection to `target` and closes it at once, without sending or reading anything.
asio::awaitable<boost::system::error_code> connect_php_endpoint(tcp::endpoint target) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(target, nothrow_awaitable);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return error;
}

// The system's own text for a socket error, in the form every OS error takes here.
std::string socket_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return Error::from_errno(error.value()).message();
  return error.message();
}

}  // namespace

asio::awaitable<Result<EndpointReport>> check_php_endpoint(std::string endpoint, std::string backend) {
  using namespace asio::experimental::awaitable_operators;
  auto address = parse_php_endpoint(endpoint);
  if (!address) co_return std::move(address).error();

  EndpointReport report;
  report.endpoint = std::move(endpoint);
  report.backend = std::move(backend);
  asio::steady_timer limit(co_await asio::this_coro::executor, kEndpointTimeLimit);
  // Whichever ends first cancels the other; a connection still being attempted is closed.
  auto outcome = co_await (connect_php_endpoint(to_endpoint(*address)) || limit.async_wait(nothrow_awaitable));
  if (outcome.index() == 1) {
    report.diagnostic = "connection timed out; check the worker's listen setting";
  } else if (const boost::system::error_code error = std::get<0>(outcome)) {
    report.diagnostic =
        "cannot connect: " + socket_error_text(error) + "; start the worker and check socket permissions";
  } else {
    report.reachable = true;
  }
  co_return report;
}

asio::awaitable<Result<std::vector<EndpointReport>>> check_doctor_endpoints(const Cli& cli) {
  // The endpoints with their back-end labels, in the order they are checked. Every site is
  // validated before the first check: an error ends the command either way, only sooner.
  std::vector<std::pair<std::string, std::string>> targets;
  if (cli.config) {
    const std::string path = cli.config->string();
    const FileFacts facts = KESTRO_CO_TRY(path_facts(path));
    if (facts.size > max_config_bytes) co_return Error("configuration exceeds 1 MiB", ErrorKind::invalid_input);
    const Config config = KESTRO_CO_TRY(load_config_for_setup(path, cli.config_format));
    for (const SiteConfig& site : config.sites) {
      KESTRO_CO_TRY(validate_site_php_endpoints(site));
      if (site.php_fpm_socket) {
        targets.emplace_back(*site.php_fpm_socket, "fpm");
      } else if (site.lsphp_socket) {
        targets.emplace_back(*site.lsphp_socket, "lsapi");
      }
    }
  }
  if (cli.php_endpoint) targets.emplace_back(*cli.php_endpoint, cli.php_backend);

  std::vector<EndpointReport> reports;
  for (auto& [endpoint, backend] : targets) {
    auto report = co_await check_php_endpoint(std::move(endpoint), std::move(backend));
    if (!report) co_return std::move(report).error();
    reports.push_back(std::move(*report));
  }
  co_return reports;
}

}  // namespace kestro::php_setup
