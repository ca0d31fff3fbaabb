// The server run: checks or start-up in a fixed order, the bind reports, readiness, the serving
// wait, and the orderly shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <csignal>

#include "admission/protection.hpp"
#include "app/app.hpp"
#include "common/log.hpp"
#include "php_workers/php_worker.hpp"
#include "platform/cpu.hpp"
#include "request/pipeline.hpp"
#include "server/check_reports.hpp"
#include "server/http3.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"

namespace kestro {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How long the run waits for each listener's bind report.
constexpr std::chrono::seconds kBindReportWait{10};

// Threads of the blocking pool (file bodies, access files, rewriting, password checks) at the
// least; it has one per usable CPU, so that one site's heavy access files cannot hold up every
// other site's requests on a larger machine.
constexpr std::size_t kBlockingThreads = 2;

// The wait for a shutdown request: the service manager's stop request under the service manager,
// SIGINT or SIGTERM in the foreground.
asio::awaitable<void> shutdown_signal(ServiceControl* service, asio::signal_set& signals) {
  if (service) {
    co_await service->stop_requested();
    co_return;
  }
  co_await signals.async_wait(use_nothrow);
}

asio::awaitable<Status> run_on_strand(ServerRunInput input, asio::any_io_executor io_executor) {
  const Config& config = input.config;

  if (input.check || input.check_vhosts) {
    // The checks refuse what start-up would refuse of the configuration itself: the trusted proxy
    // networks and the admission controller's settings (its routes, lists and shared limiter), then
    // the certificates.
    KESTRO_CO_TRY(parse_trusted_proxy_cidrs(config.trusted_proxy_cidrs));
    KESTRO_CO_TRY(build_protection(config.protection, decode_and_check_path));
    Result<bool> checked = run_check_modes(config, input.site_table.host_count, input.check, input.check_vhosts);
    if (!checked) co_return std::move(checked).error();
    co_return ok();
  }

  // Shutdown requests are caught from the start, so one that arrives during start-up is seen by
  // the serving wait instead of killing the process.
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  if (!input.service) {
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) co_return Error::from_errno(ec.value()).context("cannot install the shutdown signal handlers");
  }

  auto blocking = std::make_shared<BlockingPool>(std::max(kBlockingThreads, platform::usable_cpu_count()));

  // The managed PHP workers first, one site at a time, each launch racing a shutdown request
  // ("startup interrupted"). A failure drops the workers already started: their supervisors end
  // them, and the process tree of each ends with the server in any case.
  php_worker::ManagedPhpWorkers workers;
  if (std::ranges::any_of(config.sites, [](const SiteConfig& site) { return site.php_worker.has_value(); })) {
    // Workers run for the canonical site roots.
    std::vector<SiteConfig> sites = config.sites;
    for (std::size_t i = 0; i < sites.size() && i < input.site_table.sites.size(); ++i)
      sites[i].root = input.site_table.sites[i].root_path;
    auto shutdown_requested = [&]() -> asio::awaitable<void> { co_await shutdown_signal(input.service.get(), signals); };
    Result<php_worker::ManagedPhpWorkers> started = co_await php_worker::ManagedPhpWorkers::start(
        sites, php_worker::WorkerExecutors{io_executor, blocking->get_executor()}, shutdown_requested);
    if (!started) co_return std::move(started).error();
    workers = std::move(*started);
    attach_managed_php_workers(input.site_table, workers);
  }

  const std::vector<ListenerSpec> listeners = build_listener_specs(config);
  const bool http3 = config.http3;

  auto serving = std::make_shared<ServingState>();
  serving->trusted_proxy_cidrs = KESTRO_CO_TRY(parse_trusted_proxy_cidrs(config.trusted_proxy_cidrs));
  serving->max_body_bytes = config.max_body_bytes;
  // The one admission controller of the run: every accepted connection passes its gate.
  std::shared_ptr<Protection> protection =
      KESTRO_CO_TRY(build_protection(config.protection, decode_and_check_path));
  std::shared_ptr<ConnectionAdmission> admission = controller_connection_admission(protection);
  serving->admission = admission;

  // The PHP back ends, the isolated-profile registry and the PHP request limit join the
  // generation here with the PHP gateway.
  // The admission controller and the authentication permits are carried into every generation.
  GenerationCarry carry = new_generation_carry(config, protection);
  carry.php_executor = io_executor;
  carry.php_profiles = php_worker::new_php_profile_registry(
      php_worker::WorkerExecutors{io_executor, blocking->get_executor()});

  auto connection_slots = std::make_shared<ConnectionSlots>(admission->settings().max_connections);
  auto shutdown = std::make_shared<ShutdownFlag>();
  TaskSet tasks(io_executor, true);
  auto serving_cell = std::make_shared<ServingCell>(std::move(serving));

  auto state = std::make_shared<ServerState>();
  for (std::size_t i = 0; i < config.sites.size() && i < input.site_table.sites.size(); ++i) {
    const SiteConfig& site = config.sites[i];
    const SiteEntry& entry = input.site_table.sites[i];
    if (!site.php_worker || !entry.managed_php) continue;
    std::string identity =
        KESTRO_CO_TRY(managed_worker_fingerprint(*site.php_worker, config.php_timeout_seconds, entry.root_path));
    state->managed_workers.push_back(ManagedWorkerRecord{std::move(identity), entry.managed_php});
  }
  std::vector<std::shared_ptr<TlsConfigCell>> tls_cells;
  for (const ListenerSpec& spec : listeners) {
    if (!spec.tls) {
      tls_cells.emplace_back();
      continue;
    }
    std::shared_ptr<const TlsServerConfig> tls_config = KESTRO_CO_TRY(build_certificate_resolver(*spec.tls));
    auto cell = std::make_shared<TlsConfigCell>(std::move(tls_config));
    state->tls_listeners.push_back(TlsListener{spec.listen, cell});
    tls_cells.push_back(std::move(cell));
  }

  // The first configuration generation; the reload replaces it whole.
  auto reload = std::make_shared<ReloadState>();
  reload->config_path = input.config_path;
  reload->config_format = input.config_format;
  reload->startup_fingerprint = startup_settings_fingerprint(config, input.raw_document.get());
  const std::optional<std::string> admin_socket = config.admin_socket;
  std::shared_ptr<const Generation> first =
      KESTRO_CO_TRY(build_generation(std::move(input.config), std::move(input.site_table), carry));
  reload->generations = new_generation_cell(std::move(first));
  state->reload = reload;
  state->carry = carry;
  state->blocking = blocking;
  state->tasks = io_executor;
  state->reload_lock = std::make_unique<ReloadLock>(io_executor);

  // One event loop per usable CPU, this one included; each connection lives on one of them.
  auto loops = std::make_shared<EventLoops>(io_executor, platform::usable_cpu_count());
  // However the run ends, the PHP pools close before the loops are joined: a connection kept in a
  // pool waits on its loop for whatever the back end does next, which keeps that loop running.
  struct ClosePools {
    std::shared_ptr<ReloadState> reload;
    ~ClosePools() { close_php_pools(*current_generation(*reload->generations)); }
  } close_pools{reload};
  const std::shared_ptr<RequestHandler> handler = make_request_pipeline(PipelineServices{reload->generations, blocking});

  tasks.spawn(reload_task(state, shutdown));
  // The admin pipe exists before readiness is reported, so a client started after it finds it.
  if (admin_socket) tasks.spawn(control_pipe_task(KESTRO_CO_TRY(create_admin_pipe(*admin_socket)), state, shutdown));

  std::vector<BindReportReceiver> reports;
  reports.reserve(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SocketAddress listen = listeners[i].listen;
    // With `http3`, a TLS listener's QUIC endpoint is bound first, on the same address; a port
    // left to the system is the UDP socket's, so that TCP and QUIC share it as alt-svc says.
    if (http3 && tls_cells[i]) {
      // One UDP socket on every event loop.
      std::vector<asio::any_io_executor> udp_loops;
      for (std::size_t k = 0; k < loops->size(); ++k) udp_loops.push_back(loops->next());
      std::shared_ptr<Http3Endpoint> endpoint = KESTRO_CO_TRY(
          bind_http3_endpoint(udp_loops, listen, tls_cells[i], admission->settings()));
      if (listen.port == 0) listen.port = http3_local_address(*endpoint).port;
      const asio::any_io_executor strand = http3_executor(*endpoint);
      tasks.spawn(strand, http3_listener_task(Http3ListenerInput{std::move(endpoint), serving_cell, connection_slots,
                                                                 shutdown, handler, blocking}));
    }
    auto [sender, receiver] = BindReportSender::make(executor);
    reports.push_back(std::move(receiver));
    tasks.spawn(tcp_listener_task(ListenerTaskInput{io_executor, std::move(sender), listen, serving_cell,
                                                    tls_cells[i], connection_slots, shutdown, handler, blocking, loops}));
  }

  for (BindReportReceiver& receiver : reports) {
    Result<BindReport> report = co_await receiver.receive(kBindReportWait);
    if (!report) co_return std::move(report).error();
    if (auto* failure = std::get_if<std::string>(&*report)) co_return Error(*failure);
  }

  reload->server_ready.store(true, std::memory_order_release);
  if (input.service) KESTRO_CO_TRY(input.service->report_service_ready());

  auto served = co_await (shutdown_signal(input.service.get(), signals) || tasks.next());
  if (served.index() == 1) {
    std::optional<Status> ended = std::get<1>(std::move(served));
    if (ended && !*ended) co_return std::move(*ended).error();
  }

  // Orderly shutdown.
  reload->server_ready.store(false, std::memory_order_release);
  shutdown->set();
  for (;;) {
    std::optional<Status> ended = co_await tasks.next();
    if (!ended) break;
    if (!*ended) co_return std::move(*ended).error();
  }
  // The PHP pools close and the isolated PHP profiles drain; then every managed worker stops, all
  // at the same time, whether or not every profile was confirmed gone.
  close_php_pools(*current_generation(*reload->generations));
  Status profiles = co_await php_worker::drain_php_profiles(*carry.php_profiles);
  co_await workers.stop_all();
  co_return profiles;
}

}  // namespace

asio::awaitable<Status> run_server(ServerRunInput input) {
  auto executor = co_await asio::this_coro::executor;
  auto [exception, status] =
      co_await asio::co_spawn(asio::make_strand(executor), run_on_strand(std::move(input), executor), use_nothrow);
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      co_return Error(std::string("server run failed: ") + e.what());
    } catch (...) {
      co_return Error("server run failed");
    }
  }
  co_return status;
}

}  // namespace kestro
