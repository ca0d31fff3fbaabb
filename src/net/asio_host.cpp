#include "net/asio_host.hpp"

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/descriptor_base.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

namespace kestro::net {

namespace {

// Names the host that lives on an io_context.
class HostOfContext final : public boost::asio::execution_context::service {
 public:
  using key_type = HostOfContext;
  inline static boost::asio::execution_context::id id;
  explicit HostOfContext(boost::asio::execution_context& context) : service(context) {}
  std::atomic<AsioHost*> host{nullptr};

 private:
  void shutdown() override {}
};

// A loop and its host owned by an io_context that no server thread hosts a loop on, made on first
// use. When the io_context goes, the host goes first, in the service's shutdown: that runs before
// the io_context's own scheduler shuts down (it was made later), so the handlers of the loop's
// operations, which the host lets go of, hand the coroutines they held to the scheduler while it
// still destroys what it holds. Those coroutines close their sockets of the loop then, and the
// loop goes last, with the service.
class OwnedHost final : public boost::asio::execution_context::service {
 public:
  using key_type = OwnedHost;
  inline static boost::asio::execution_context::id id;
  explicit OwnedHost(boost::asio::io_context& context)
      : service(context), host_(std::make_unique<AsioHost>(context, loop_, HostWork::operations)) {}
  ~OwnedHost() override { host_.reset(); }
  AsioHost& host() noexcept { return *host_; }

 private:
  void shutdown() override { host_.reset(); }
  Loop loop_;
  std::unique_ptr<AsioHost> host_;
};

}  // namespace

AsioHost& host_for(boost::asio::io_context& context) {
  if (AsioHost* hosted = AsioHost::of(context)) return *hosted;
  return boost::asio::use_service<OwnedHost>(context).host();
}

AsioHost* host_for(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* plain = executor.target<IoExecutor>()) return &host_for(plain->context());
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return &host_for(strand->get_inner_executor().context());
  }
  // A strand made over a type-erased executor: the io_context behind that one.
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return host_for(strand->get_inner_executor());
  }
  return nullptr;
}

AsioHost* AsioHost::of(boost::asio::execution_context& context) noexcept {
  if (!boost::asio::has_service<HostOfContext>(context)) return nullptr;
  return boost::asio::use_service<HostOfContext>(context).host.load(std::memory_order_acquire);
}

AsioHost::AsioHost(boost::asio::io_context& context, Loop& loop, HostWork work)
    : executor_(context.get_executor()),
      loop_(loop),
      work_(work),
      anchor_(std::make_shared<Anchor>(Anchor{this})),
      descriptor_(context, loop.descriptor()),
      timer_(context) {
  loop_.set_host(Loop::Host{&AsioHost::wake, this});
  boost::asio::use_service<HostOfContext>(context).host.store(this, std::memory_order_release);
  // The loop may hold work already (tasks spawned before it was hosted).
  schedule();
  wait();
}

AsioHost::~AsioHost() {
  stop();
  while (bridges_ != nullptr) detail::end_bridge(*this, *bridges_);
  // The Asio handlers of the loop's operations go while their io_context still exists.
  loop_.drop_callbacks();
  anchor_->host = nullptr;
  boost::asio::execution_context& context = executor_.context();
  if (boost::asio::has_service<HostOfContext>(context)) {
    AsioHost* self = this;
    boost::asio::use_service<HostOfContext>(context).host.compare_exchange_strong(self, nullptr,
                                                                                  std::memory_order_acq_rel);
  }
}

void AsioHost::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  // Operations ended before the stop (an abort's cancellation, say) are told now: no turn will
  // tell them later, and their coroutines may be what the io_context waits for to run out of work.
  loop_.run_callbacks();
  loop_.set_host({});
  // The descriptor is the loop's: Asio lets go of it without closing it (its wait ends).
  (void)descriptor_.release();
  timer_.cancel();
  timer_deadline_ = Clock::time_point::max();
}

void AsioHost::wake(void* host) noexcept {
  static_cast<AsioHost*>(host)->schedule();
}

void AsioHost::schedule() noexcept {
  if (scheduled_ || stopped_) return;
  scheduled_ = true;
  boost::asio::post(executor_, [anchor = anchor_] {
    if (anchor->host != nullptr) anchor->host->run_turns();
  });
}

void AsioHost::run_turns() {
  scheduled_ = false;
  if (stopped_) return;
  bool more = false;
  for (unsigned i = 0; i < kTurnsPerRun; ++i) {
    more = loop_.run_turn();
    if (loop_.take_stop()) stop();
    if (stopped_) return;
    if (!more) break;
  }
  if (more) schedule();  // behind the handlers waiting now
  wait();
}

// Waits for the loop's descriptor and its next timer, unless such waits are on already.
void AsioHost::wait() {
  if (stopped_) return;
  if (!waiting_) {
    waiting_ = true;
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [anchor = anchor_, uncounted = counts_operations(),
                            executor = executor_](const boost::system::error_code& error) {
                             if (uncounted) executor.on_work_started();
                             if (anchor->host != nullptr) anchor->host->on_readable(error);
                           });
    leave_uncounted();
  }
  const Clock::time_point deadline = loop_.next_deadline();
  if (deadline == timer_deadline_) return;
  timer_deadline_ = deadline;
  if (deadline == Clock::time_point::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(deadline);  // (ends the wait for an earlier deadline)
  timer_.async_wait([anchor = anchor_, uncounted = counts_operations(),
                     executor = executor_](const boost::system::error_code& error) {
    if (uncounted) executor.on_work_started();
    if (anchor->host != nullptr) anchor->host->on_timer(error);
  });
  leave_uncounted();
}

void AsioHost::leave_uncounted() noexcept {
  // (never the last work: the host waits from within a handler of the io_context, or, when made,
  // behind the turn it has just posted)
  if (counts_operations()) executor_.on_work_finished();
}

void AsioHost::on_readable(const boost::system::error_code& error) {
  waiting_ = false;
  if (error || stopped_) return;
  run_turns();
}

void AsioHost::on_timer(const boost::system::error_code& error) {
  if (error || stopped_) return;  // replaced by a wait for another deadline, or stopped
  timer_deadline_ = Clock::time_point::max();
  run_turns();
}

void AsioHost::link(detail::TaskBridgeBase& bridge) noexcept {
  bridge.prev = nullptr;
  bridge.next = bridges_;
  if (bridges_ != nullptr) bridges_->prev = &bridge;
  bridges_ = &bridge;
}

void AsioHost::unlink(detail::TaskBridgeBase& bridge) noexcept {
  if (bridge.prev != nullptr) bridge.prev->next = bridge.next;
  if (bridge.next != nullptr) bridge.next->prev = bridge.prev;
  if (bridges_ == &bridge) bridges_ = bridge.next;
  bridge.prev = bridge.next = nullptr;
}

void detail::end_bridge(AsioHost& host, TaskBridgeBase& bridge) noexcept {
  host.unlink(bridge);
  bridge.detach();
  const auto driver = bridge.driver;
  Loop& loop = host.loop();
  loop.unlink_spawned(driver.promise());
  loop.forget(driver);
  driver.destroy();
}

}  // namespace kestro::net
