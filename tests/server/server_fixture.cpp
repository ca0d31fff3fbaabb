#include "server/server_fixture.hpp"

#include "app/app.hpp"

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace kestro::testing {

namespace asio = boost::asio;

ListenerFixture::ListenerFixture(Options options) : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  gate_ = std::make_shared<ConnectionGate>(options.settings);
  slots_ = std::make_shared<ConnectionSlots>(options.settings.max_connections);
  shutdown_ = std::make_shared<ShutdownFlag>();
  auto state = std::make_shared<ServingState>();
  state->admission = gate_;
  auto networks = parse_trusted_proxy_cidrs(options.trusted_proxy_cidrs);
  if (networks) state->trusted_proxy_cidrs = *networks;
  auto cell = std::make_shared<ServingCell>(std::move(state));
  auto listen = parse_socket_address(options.listen);
  if (!listen) throw std::runtime_error("bad listen address in test");

  loops_ = std::make_shared<EventLoops>(loop_home_.get_executor(), std::max<std::size_t>(options.event_loops, 1));
  loop_home_thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(loop_home_);
    loop_home_.run();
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
  ended_future_ = ended_.get_future().share();
  asio::co_spawn(asio::make_strand(io_), tcp_listener_task(std::move(input)),
                 [this](std::exception_ptr e, Status status) {
                   if (e) status = Error("listener task threw");
                   ended_.set_value(std::move(status));
                 });
  auto report = asio::co_spawn(
      asio::make_strand(io_),
      [receiver = std::move(receiver)]() mutable -> asio::awaitable<BindReport> {
        Result<BindReport> got = co_await receiver.receive(std::chrono::seconds(10));
        co_return got ? *got : BindReport(got.error().message());
      },
      asio::use_future);
  report_ = report.get();
}

ListenerFixture::~ListenerFixture() {
  if (!stopped_) stop();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  loops_.reset();
  loop_home_.stop();
  if (loop_home_thread_.joinable()) loop_home_thread_.join();
}

std::string ListenerFixture::url(const std::string& path) const {
  const auto& address = std::get<SocketAddress>(report_);
  return "http://" + address.to_string() + path;
}

bool ListenerFixture::wait_free_slots(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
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

}  // namespace kestro::testing
