// The service-control run under systemd: status reports are sd_notify datagrams on $NOTIFY_SOCKET,
// the stop control is SIGTERM, taken with sigwait by the thread that dispatches.
#include "cli/service_windows.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "server/runtime.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDispatchFailed = "SCM dispatch failed; --service-run is only for SCM, no console fallback";

// The stop and interrupt signals, which only the dispatching thread takes under the service
// manager.
sigset_t service_control_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// $NOTIFY_SOCKET must name a datagram socket by path or by abstract name ("@name"), as sd_notify
// takes it.
Status check_notify_address() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  const std::string_view address = value ? value : "";
  // A lone "/" or "@" names no socket, so two characters are the least; "/run/notify" and
  // "@notify" pass, a missing variable does not.
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) return Error::from_errno(EINVAL);
  return ok();
}

Status send_notify_datagram(std::string_view datagram) {
  const std::string text(datagram);
  // The zero keeps NOTIFY_SOCKET in the environment for the reports that follow. The result is a
  // negative error number on failure, zero for an unset variable and positive for a sent message.
  const int sent = ::sd_notify(0, text.c_str());
  if (sent < 0) return Error::from_errno(-sent);
  if (sent == 0) return Error("NOTIFY_SOCKET is not set");
  return ok();
}

class StopSignalServiceControl final : public ServiceControl {
 public:
  StopSignalServiceControl(ServiceStopReceiver stop, std::function<Status()> report_ready)
      : stop_(std::move(stop)), report_ready_(std::move(report_ready)) {}
  asio::awaitable<void> stop_requested() override { co_await stop_.wait(); }
  Status report_service_ready() override { return report_ready_(); }

 private:
  ServiceStopReceiver stop_;
  std::function<Status()> report_ready_;
};

// The process's service-control run: set once, never replaced or destroyed.
std::atomic<ScmRuntime*> process_scm_runtime{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stop signal

void ServiceStopSignal::set() {
  // Only the first call has an effect. Callbacks run with mutex_ held, so they must not use this
  // signal or destroy one of its subscriptions.
  std::lock_guard lock(mutex_);
  if (set_) return;
  set_ = true;
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
}

bool ServiceStopSignal::is_set() const noexcept {
  std::lock_guard lock(mutex_);
  return set_;
}

// Checking set_ and adding the callback under one lock means a concurrent set() is not missed. If
// the signal is already set, the callback runs at once in the caller, and the empty subscription
// has nothing to remove.
ServiceStopSignal::Subscription ServiceStopSignal::on_set(std::function<void()> on_set) {
  std::lock_guard lock(mutex_);
  if (set_) {
    on_set();
    return {};
  }
  const std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(on_set));
  return Subscription(this, id);
}

ServiceStopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

ServiceStopSignal::Subscription::~Subscription() {
  if (!signal_) return;
  // Taking the lock waits out a set() in progress, so the callback does not run after this
  // returns. Erasing an id that set() has cleared does nothing. The signal must outlive its
  // subscriptions.
  std::lock_guard lock(signal_->mutex_);
  signal_->callbacks_.erase(id_);
}

asio::awaitable<void> ServiceStopReceiver::wait() const {
  // This copy keeps the signal alive while the coroutine is suspended; declared ahead of the
  // subscription, it is destroyed after it.
  const std::shared_ptr<ServiceStopSignal> signal = signal_;
  auto flag = std::make_shared<ShutdownFlag>();
  const ServiceStopSignal::Subscription subscription = signal->on_set([flag] { flag->set(); });
  co_await flag->wait();
}

std::shared_ptr<ServiceControl> make_service_control(ServiceStopReceiver stop, std::function<Status()> report_ready) {
  return std::make_shared<StopSignalServiceControl>(std::move(stop), std::move(report_ready));
}

// ---------------------------------------------------------------------------------------------
// One service run

ServiceManagerLink systemd_link() {
  ServiceManagerLink link;
  link.register_handler = check_notify_address;
  link.notify = send_notify_datagram;
  link.clock = [] { return std::chrono::steady_clock::now(); };
  return link;
}

void ScmRuntime::HeartbeatChannel::stop() {
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  wake.notify_all();
}

bool ScmRuntime::HeartbeatChannel::wait_for_stop(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex);
  // True means stop was called, false that a whole period passed. A stop made before the wait
  // returns at once, and spurious wake-ups go back to sleep.
  return wake.wait_for(lock, period, [&] { return stopped; });
}

// record_ reads the clock from the member link_, since the parameter has been moved from by then;
// link_ must therefore be declared before record_.
ScmRuntime::ScmRuntime(std::string name, std::function<Status()> body, std::shared_ptr<ServiceStopSignal> stop,
                       ServiceManagerLink link)
    : name_(std::move(name)),
      body_(std::move(body)),
      stop_(std::move(stop)),
      link_(std::move(link)),
      record_(link_.clock) {}

Status ScmRuntime::dispatch() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (!notify || !*notify)
    return Error("NOTIFY_SOCKET is not set: the process was not started by the service manager")
        .context(std::string(kDispatchFailed));
  // Blocked before the thread starts, because a new thread inherits the mask; otherwise SIGTERM
  // could be delivered to the service thread with its default action.
  const sigset_t controls = service_control_signals();
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  dispatcher_ = ::pthread_self();
  std::thread service;
  try {
    service = std::thread([this] {
      service_main();
      wake_dispatcher();
    });
  } catch (const std::system_error& e) {
    return Error(e.what()).context(std::string(kDispatchFailed));
  }

  // A stop that arrives before the service main has registered stays pending until it has, so it
  // is handled rather than refused.
  {
    std::unique_lock lock(phase_mutex_);
    // ended_ is part of the test because a failed registration never opens the controls.
    phase_changed_.wait(lock, [&] { return controls_open_ || ended_.load(); });
  }
  while (!ended_.load()) {
    int taken = 0;
    if (::sigwait(&controls, &taken) != 0) continue;
    // wake_dispatcher sends SIGTERM too, after setting ended_; without this test its wake-up would
    // be handled as a stop request.
    if (ended_.load()) break;
    // Under the service manager SIGINT is no stop request.
    if (taken == SIGTERM) (void)service_control_handler(kServiceControlStop);
  }
  service.join();
  return take_outcome();
}

// ended_ is set under the phase lock so that dispatch cannot miss the change between its test and
// its wait. The SIGTERM then gets it out of sigwait; being blocked, it stays pending if sigwait
// has not been reached yet.
void ScmRuntime::wake_dispatcher() {
  {
    std::lock_guard lock(phase_mutex_);
    ended_.store(true);
  }
  phase_changed_.notify_all();
  if (dispatcher_) ::pthread_kill(*dispatcher_, SIGTERM);
}

void ScmRuntime::service_main() {
  Status outcome;
  if (Status registered = link_.register_handler(); !registered) {
    // Nothing can be reported to the service manager.
    outcome = std::move(registered).error().context("register SCM control handler");
  } else {
    try {
      outcome = run_registered();
    } catch (...) {
      outcome = Error("SCM service callback panicked");
    }
  }
  const bool failed = !outcome;
  // The outcome is stored before the final status, so the dispatcher finds it however soon it
  // returns.
  store_outcome(std::move(outcome));
  PoisonMutex::Guard guard(status_lock_);
  // A stopped service reports itself by its exit status: no datagram.
  record_.stopped(failed);
}

Status ScmRuntime::run_registered() {
  {
    PoisonMutex::Guard guard(status_lock_);
    if (guard.poisoned()) return Error("SCM state poisoned");
    // The status lock is held until the first report is sent, so a control let in by
    // controls_open_ below waits and its report follows this one.
    const std::string report = record_.begin_start();
    {
      std::lock_guard lock(phase_mutex_);
      controls_open_ = true;
    }
    phase_changed_.notify_all();
    if (Status sent = link_.notify(report); !sent) return std::move(sent).context("report SCM status");
  }

  // The heartbeat runs while the body does; it is told to stop and joined however this scope
  // ends.
  struct Heartbeat {
    HeartbeatChannel channel;
    std::thread thread;
    ~Heartbeat() {
      // Stop has to come before the join, which would otherwise wait on a loop that has not been
      // told to end. The thread is not joinable if creating it threw.
      channel.stop();
      if (thread.joinable()) thread.join();
    }
  } heartbeat;
  heartbeat.thread = std::thread([this, &channel = heartbeat.channel] { service_status_heartbeat(channel); });

  try {
    return body_();
  } catch (...) {
    return Error("service application panicked");
  }
}

void ScmRuntime::service_status_heartbeat(HeartbeatChannel& channel) {
  // An exception ends the heartbeat and nothing else.
  try {
    for (;;) {
      if (channel.wait_for_stop(link_.heartbeat_period)) return;
      PoisonMutex::Guard guard(status_lock_);
      if (guard.poisoned()) return;
      const ServiceStatusRecord::Tick tick = record_.heartbeat_tick();
      // The signal's callbacks run here with the status lock held, so they must not report or
      // query status through this runtime.
      if (tick.set_stop) stop_->set();
      if (!tick.report.empty()) (void)link_.notify(tick.report);
      if (tick.end) return;
    }
  } catch (...) {
  }
}

std::uint32_t ScmRuntime::service_control_handler(std::uint32_t control) {
  PoisonMutex::Guard guard(status_lock_);
  if (guard.poisoned()) return kServiceControlNotImplemented;
  const ServiceStatusRecord::ControlStep step = record_.control(control);
  // The report goes out before the stop signal is set, so the service manager is told before the
  // body begins to stop. The result of sending is ignored, and the stop proceeds.
  if (!step.report.empty()) (void)link_.notify(step.report);
  if (step.set_stop) stop_->set();
  return step.result;
}

Status ScmRuntime::report_service_ready() {
  PoisonMutex::Guard guard(status_lock_);
  if (guard.poisoned()) return Error("SCM state poisoned");
  // The stop signal is read under the status lock, where it is also set: no readiness after a
  // stop was accepted.
  Result<std::string> report = record_.ready(stop_->is_set());
  if (!report) return std::move(report).error();
  if (Status sent = link_.notify(*report); !sent) return std::move(sent).context("report SCM status");
  return ok();
}

void ScmRuntime::store_outcome(Status outcome) {
  PoisonMutex::Guard guard(result_lock_);
  outcome_ = std::move(outcome);
}

Status ScmRuntime::take_outcome() {
  PoisonMutex::Guard guard(result_lock_);
  if (guard.poisoned()) return Error("SCM result poisoned");
  if (!outcome_) return Error("SCM did not invoke service entry point");
  Status outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

ServiceStatus ScmRuntime::status() {
  PoisonMutex::Guard guard(status_lock_);
  return record_.status();
}

// ---------------------------------------------------------------------------------------------
// The process's run

void block_service_control_signals() {
  // The mask belongs to the calling thread and is inherited by threads it starts later, so this
  // has to run before those threads are created.
  const sigset_t controls = service_control_signals();
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
}

Status run_service_dispatcher(const std::string& name, std::function<Status()> body) {
  auto stop = std::make_shared<ServiceStopSignal>();
  std::string service_name = KESTRO_TRY(to_wide_service_text(name));
  auto runtime =
      std::make_unique<ScmRuntime>(std::move(service_name), std::move(body), std::move(stop), systemd_link());
  ScmRuntime* expected = nullptr;
  // The first caller claims the slot for good, even if its dispatch fails. A later caller gets the
  // error and its runtime is destroyed.
  if (!process_scm_runtime.compare_exchange_strong(expected, runtime.get()))
    return Error("only one SCM service may dispatch per process");
  // Ownership is given up because other functions read the raw pointer without a lock; the runtime
  // has to live as long as the process.
  return runtime.release()->dispatch();
}

bool scm_runtime_present() {
  return process_scm_runtime.load() != nullptr;
}

Status report_service_ready() {
  ScmRuntime* runtime = process_scm_runtime.load();
  if (!runtime) return Error("SCM runtime missing");
  return runtime->report_service_ready();
}

std::optional<ServiceStopReceiver> subscribe_service_stop() {
  ScmRuntime* runtime = process_scm_runtime.load();
  if (!runtime) return std::nullopt;
  return ServiceStopReceiver(runtime->stop_signal());
}

std::shared_ptr<ServiceControl> scm_service_control() {
  // Outside a service run there is no receiver and the result is null, which callers must expect.
  std::optional<ServiceStopReceiver> stop = subscribe_service_stop();
  if (!stop) return nullptr;
  return make_service_control(std::move(*stop), [] { return report_service_ready(); });
}

}  // namespace kestro
