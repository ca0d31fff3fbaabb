/*
 * Runs a real TCP listener or HTTP/3 endpoint on background threads of the test process, so that a
 * test can act as its client. Each constructor builds the serving state, spawns the listener task
 * and leaves a port to connect to, the TCP one also a bind report. Shutdown goes through a shared
 * flag: setting it asks the task to finish, and a future tells when it has. The destructors set
 * the flag, wait for that future within a limit, and only then stop the io_context and join the
 * threads.
 */
#include "server/server_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "support/certs.hpp"

namespace kestro::testing {

namespace asio = boost::asio;

ListenerFixture::ListenerFixture(Options options) : work_(io_.get_executor()) {
  // These threads must run before the bind report is awaited below, since that wait blocks the
  // constructing thread. The guard in work_ keeps run() from returning while nothing is queued
  // yet.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  gate_ = std::make_shared<ConnectionGate>(options.settings);
  slots_ = std::make_shared<ConnectionSlots>(options.settings.max_connections);
  shutdown_ = std::make_shared<ShutdownFlag>();
  auto state = std::make_shared<ServingState>();
  state->admission = gate_;
  auto networks = parse_trusted_proxy_cidrs(options.trusted_proxy_cidrs);
  // A list that does not parse is passed over and the state keeps its default, while a bad listen
  // address throws.
  if (networks) state->trusted_proxy_cidrs = *networks;
  auto cell = std::make_shared<ServingCell>(std::move(state));
  auto listen = parse_socket_address(options.listen);
  if (!listen) throw std::runtime_error("bad listen address in test");

  // Asking for 0 loops gives one.
  loops_ = std::make_shared<EventLoops>(loop_home_.get_executor(), std::max<std::size_t>(options.event_loops, 1));
  loop_home_thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(loop_home_);
    run_event_loop(loop_home_);
  });

  auto [sender, receiver] = BindReportSender::make(io_.get_executor());
  ListenerTaskInput input{io_.get_executor(),
                          std::move(sender),
                          *listen,
                          cell,
                          options.tls,
                          slots_,
                          shutdown_,
                          options.handler ? options.handler : make_not_found_handler(),
                          options.blocking,
                          loops_};
  // Shared, so that the outcome can be read more than once, as when a test calls wait_end() and
  // the destructor then calls stop().
  ended_future_ = ended_.get_future().share();
  asio::co_spawn(asio::make_strand(io_), tcp_listener_task(std::move(input)),
                 [this](std::exception_ptr e, Status status) {
                   // An exception becomes an error status, so waiters on the future get an outcome
                   // in that case too.
                   if (e) status = Error("listener task threw");
                   ended_.set_value(std::move(status));
                 });
  auto report = asio::co_spawn(
      asio::make_strand(io_),
      [receiver = std::move(receiver)]() mutable -> asio::awaitable<BindReport> {
        Result<BindReport> got = co_await receiver.receive(std::chrono::seconds(10));
        // A failed receive turns into the report's error text: the constructor returns normally
        // and bound() is false.
        co_return got ? *got : BindReport(got.error().message());
      },
      asio::use_future);
  report_ = report.get();
}

ListenerFixture::~ListenerFixture() {
  // After a stop() that timed out, stopped_ is still false, so this waits again, up to the default
  // 60 seconds.
  if (!stopped_) stop();
  work_.reset();
  io_.stop();
  // The completion handler uses `this`, so its threads are joined before any member goes away.
  for (auto& t : threads_) t.join();
  loops_.reset();
  loop_home_.stop();
  if (loop_home_thread_.joinable()) loop_home_thread_.join();
}

std::string ListenerFixture::url(const std::string& path) const {
  // Throws std::bad_variant_access when the bind failed, so check bound() first.
  const auto& address = std::get<SocketAddress>(report_);
  return "http://" + address.to_string() + path;
}

bool ListenerFixture::wait_free_slots(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits for exactly `count`; more free slots do not satisfy it. The test precedes the deadline
  // check, so a zero limit still looks once.
  while (slots_->available() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<Status> ListenerFixture::stop(std::chrono::milliseconds limit) {
  shutdown_->set();
  auto outcome = wait_end(limit);
  stopped_ = outcome.has_value();
  return outcome;
}

std::optional<Status> ListenerFixture::wait_end(std::chrono::milliseconds limit) {
  if (ended_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return ended_future_.get();
}

std::shared_ptr<TlsConfigCell> tls_cell(const CertFiles& cert) {
  TlsConfig record;
  record.fullchain = cert.fullchain.string();
  record.private_key = cert.key.string();
  auto config = build_certificate_resolver(record);
  // The message is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(config) << config.error().message();
  return config ? std::make_shared<TlsConfigCell>(*config) : nullptr;
}

QuicServer::QuicServer(ProtectionSettings settings, std::shared_ptr<RequestHandler> handler,
                       std::shared_ptr<BlockingPool> blocking)
    : work_(io_.get_executor()) {
  const auto cert = make_certificate(dir_.path(), "site", {"localhost"});
  TlsConfig record;
  record.fullchain = cert.fullchain.string();
  record.private_key = cert.key.string();
  auto tls = build_certificate_resolver(record);
  if (!tls) throw std::runtime_error(tls.error().message());
  auto state = std::make_shared<ServingState>();
  state->admission = std::make_shared<ConnectionGate>(settings);
  // Two server threads, as the server run has them: each runs an io_context with its loop.
  loops_ = std::make_shared<EventLoops>(io_.get_executor(), 2);
  const std::vector<asio::any_io_executor> loops{loops_->at(0), loops_->at(1)};
  auto endpoint =
      bind_http3_endpoint(loops, *parse_socket_address("127.0.0.1:0"), std::make_shared<TlsConfigCell>(*tls), settings);
  if (!endpoint) throw std::runtime_error(endpoint.error().message());
  endpoint_ = *endpoint;
  // Port 0 was asked for, so the port actually bound is read back.
  port_ = http3_local_address(*endpoint_).port;
  Http3ListenerInput input{endpoint_,
                           std::make_shared<ServingCell>(std::move(state)),
                           std::make_shared<ConnectionSlots>(settings.max_connections),
                           shutdown_,
                           std::move(handler),
                           std::move(blocking)};
  ended_ = asio::co_spawn(http3_executor(*endpoint_), http3_listener_task(std::move(input)),
                          asio::bind_cancellation_slot(abort_.slot(), asio::use_future));
  // Started last: a throw above leaves no running thread behind.
  threads_.emplace_back([this] { run_event_loop(io_); });
}

QuicServer::~QuicServer() {
  shutdown_->set();
  // Waits without get(), so an exception stored by the task is not rethrown from the destructor.
  ended_.wait_for(std::chrono::seconds(60));
  endpoint_.reset();
  loops_.reset();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Returns before the task has ended; the destructor's wait covers the rest.
void QuicServer::abort() {
  // The signal belongs to the listener's thread.
  asio::post(http3_executor(*endpoint_), [this] { abort_.emit(asio::cancellation_type::terminal); });
}

bool QuicServer::wait_connections(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (connections() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kestro::testing
