// The admin pipe server and its commands: the status report, the cache purge and the reload.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "admission/protection.hpp"
#include "app/app.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "net/asio_socket.hpp"
#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"
#include "platform/pipe.hpp"

namespace kestro {

namespace {

namespace asio = boost::asio;
// The admin channel's sockets are the event loop's, as every other socket the server serves.
using Socket = net::AsioSocket;
using namespace asio::experimental::awaitable_operators;

// How long a reply may take to write once the exchange limit has passed during a reload.
constexpr std::chrono::seconds kLateReplyLimit{1};

Json error_body(std::string_view text) {
  Json body = Json::object();
  body["error"] = text;
  return body;
}

}  // namespace

Json server_status_report(const ServerState& state) {
  const std::shared_ptr<const Generation> generation = current_generation(*state.reload->generations);
  Json report = Json::object();
  report["schema"] = "zorv-web-engine-cache/1";
  report["server_ready"] = state.reload->server_ready.load(std::memory_order_acquire);
  report["engine_version"] = kVersion;
  report["pid"] = platform::current_process_id();
  report["reload"] = reload_status_json(*state.reload);
  Json managed = Json::array();
  for (const SiteEntry& site : generation->sites)
    if (site.managed_php && site.managed_php->status) managed.push_back(php_worker::php_worker_status(*site.managed_php->status));
  report["managed_php"] = std::move(managed);
  report["stats"] = generation->gzip_cache ? cache_stats_json(generation->gzip_cache->stats()) : Json::object();
  report["php_buffer_budget"] =
      generation->php_payload_budget ? php_buffer_budget_status(*generation->php_payload_budget) : Json::object();
  Json pools = Json::object();
  for (const auto& [key, pool] : generation->php_pools) {
    Json entry = Json::object();
    entry["endpoint"] = pool->endpoint;
    entry["pool"] = php_pool_status_json(*pool);
    pools[key] = std::move(entry);
  }
  report["php_backend_pools"] = std::move(pools);
  report["protection"] = generation->protection ? protection_status_json(*generation->protection) : Json::object();
  report["logging"] = log::logging_status_json();
  Json htaccess = Json::array();
  for (const SiteEntry& site : generation->sites)
    htaccess.push_back(site.access_file_cache ? cache_stats_json(site.access_file_cache->stats()) : Json::object());
  report["htaccess"] = std::move(htaccess);
  return report;
}

std::uint64_t purge_caches(const ServerState& state) {
  const std::shared_ptr<const Generation> generation = current_generation(*state.reload->generations);
  std::uint64_t purged = generation->gzip_cache ? generation->gzip_cache->clear() : 0;
  for (const SiteEntry& site : generation->sites)
    if (site.access_file_cache) purged += clear_access_file_cache(*site.access_file_cache);
  return purged;
}

ControlReply control_command(std::string_view request, const ServerState& state) {
  switch (classify_control_request(request)) {
    case ControlRequest::incomplete:
      return {400, error_body("incomplete control request")};
    case ControlRequest::status:
      return {200, server_status_report(state)};
    case ControlRequest::purge: {
      Json body = Json::object();
      body["purged_entries"] = purge_caches(state);
      return {200, std::move(body)};
    }
    case ControlRequest::unknown:
    case ControlRequest::reload:
      break;
  }
  return {404, error_body("unknown control command")};
}

ControlReply reload_reply(const ReloadOutcome& outcome, const ReloadState& state) {
  Json body = Json::object();
  if (outcome.committed) {
    body["generation"] = outcome.generation;
    body["reload"] = reload_status_json(state);
    return {200, std::move(body)};
  }
  body["error"] = outcome.failure;
  body["reload"] = reload_status_json(state);
  return {400, std::move(body)};
}

namespace {

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ReloadOutcome)>;

// Starts an operator reload apart from the exchange, so that an exchange cut off by its time limit
// never cuts a reload in half; the outcome arrives on the returned channel.
std::shared_ptr<OutcomeChannel> start_operator_reload(const std::shared_ptr<ServerState>& state,
                                                      const asio::any_io_executor& executor) {
  auto channel = std::make_shared<OutcomeChannel>(executor, 1);
  asio::co_spawn(state->tasks, run_reload(state, ReloadTrigger::operator_request),
                 [channel](std::exception_ptr failure, ReloadOutcome outcome) {
                   if (failure) outcome = ReloadOutcome{false, 0, "configuration reload failed"};
                   channel->try_send(boost::system::error_code{}, std::move(outcome));
                 });
  return channel;
}

// What an exchange has got to, for the one who ends it.
struct ExchangeProgress {
  bool reload_running = false;
  bool replied = false;
};

asio::awaitable<void> write_reply(Socket& socket, const ControlReply& reply) {
  const std::string body = control_reply_body(reply.body);
  const std::string head = control_reply_head(reply.status, body.size());
  auto [head_ec, head_n] = co_await asio::async_write(socket, asio::buffer(head), use_nothrow);
  if (head_ec || head_n != head.size()) co_return;
  co_await asio::async_write(socket, asio::buffer(body), use_nothrow);
}

// One exchange: the request, the command, the reply, then one more byte (or the end) from the
// client before the connection is closed.
asio::awaitable<void> handle_control_client(Socket& socket, std::shared_ptr<ServerState> state,
                                            ExchangeProgress& progress) {
  std::string request;
  char chunk[kControlReadChunk];
  while (!control_request_complete(request)) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec == asio::error::eof) break;
    if (ec) co_return;
    request.append(chunk, n);
  }

  ControlReply reply;
  if (classify_control_request(request) == ControlRequest::reload) {
    progress.reload_running = true;
    auto channel = start_operator_reload(state, co_await asio::this_coro::executor);
    auto [ec, outcome] = co_await channel->async_receive(use_nothrow);
    if (ec) co_return;
    progress.reload_running = false;
    reply = reload_reply(outcome, *state->reload);
  } else {
    reply = control_command(request, *state);
  }
  progress.replied = true;
  co_await write_reply(socket, reply);
  char byte = 0;
  co_await socket.async_read_some(asio::buffer(&byte, 1), use_nothrow);
}

}  // namespace

Result<FileHandle> create_admin_pipe(std::string_view admin_socket) {
  KESTRO_TRY(platform::validate_admin_socket(admin_socket));
  return platform::listen_pipe(platform::admin_pipe_name(admin_socket));
}

namespace {

// The next client of the listening socket `listening` (a non-blocking descriptor of the same
// loop), waiting on the loop while none is queued.
asio::awaitable<Result<Socket>> accept_control_client(Socket& listening) {
  for (;;) {
    const int fd = ::accept4(listening.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return Socket::adopt(listening.host(), fd);
    // The client may have gone before it was taken: the next one is waited for.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::last_os_error().context("admin pipe accept");
    auto [ec] = co_await listening.async_wait(asio::socket_base::wait_read, use_nothrow);
    if (ec) co_return from_error_code(ec);
  }
}

}  // namespace

asio::awaitable<Status> control_pipe_task(FileHandle listening, std::shared_ptr<ServerState> state,
                                          std::shared_ptr<ShutdownFlag> shutdown) {
  auto executor = co_await asio::this_coro::executor;
  net::AsioHost* host = current_loop_host();
  if (host == nullptr) co_return Error("the admin pipe is served on the server's event loop, which this thread has not");
  Result<Socket> acceptor = Socket::adopt(*host, listening.release());
  if (!acceptor) co_return std::move(acceptor).error().context("admin pipe");

  for (;;) {
    auto accepted = co_await (shutdown->wait() || accept_control_client(*acceptor));
    if (accepted.index() == 0) co_return ok();
    Result<Socket> client = std::get<1>(std::move(accepted));
    if (!client) co_return std::move(client).error();
    Socket& socket = *client;
    // Another user's client gets nothing, not even a reply.
    if (!platform::check_pipe_peer(socket.native_handle())) continue;

    ExchangeProgress progress;
    asio::steady_timer limit(executor, kControlExchangeLimit);
    auto ended = co_await (shutdown->wait() || handle_control_client(socket, state, progress) ||
                           limit.async_wait(use_nothrow));
    if (ended.index() == 0) co_return ok();
    if (ended.index() == 2 && progress.reload_running && !progress.replied) {
      // The reload goes on to be committed or rejected as a whole; the client learns that rather
      // than losing the connection without a word.
      log::warn("kestrohttpd::reload", "Configuration reload outlasted the admin exchange limit",
                {{"event", "config_reload"}, {"trigger", "operator"}});
      ControlReply late{400, error_body("reload did not finish within the 2-second admin exchange limit; it runs to "
                                        "its end and is committed or rejected as a whole (see --cache-status)")};
      late.body["reload"] = reload_status_json(*state->reload);
      asio::steady_timer write_limit(executor, kLateReplyLimit);
      co_await (write_reply(socket, late) || write_limit.async_wait(use_nothrow));
    }
  }
}

}  // namespace kestro
