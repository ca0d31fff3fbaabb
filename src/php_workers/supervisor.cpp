// The asynchronous life of a managed worker: the probe over FastCGI, the readiness wait, the
// serving start, the supervisor task with its restart budget, and the stop from outside.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.hpp"
#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::join_path;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Whole seconds from settings as a duration that cannot overflow the clock.
Clock::duration seconds_setting(std::uint64_t seconds) {
  constexpr std::uint64_t kLongest = 10ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

}  // namespace

// The state a supervisor shares with its owner: the stop signal (a flag that stays raised, and a
// channel that wakes the supervisor), the end report, and the cancellation of the task.
struct SupervisorTask {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  SupervisorTask(asio::any_io_executor strand_executor, SupervisorTimings task_timings)
      : strand(std::move(strand_executor)), timings(task_timings), wake(strand, 1), finished(strand, 1) {}

  void request_stop() noexcept {
    stop_requested.store(true, std::memory_order_release);
    wake.try_send(boost::system::error_code());
  }
  bool stopping() const noexcept { return stop_requested.load(std::memory_order_acquire); }

  asio::any_io_executor strand;
  SupervisorTimings timings;
  std::atomic<bool> stop_requested{false};
  Channel wake;                      // one pending wake-up at most
  Channel finished;                  // receives once, when the task has ended
  asio::cancellation_signal cancel;  // emitted on `strand` only
};

WorkerStopSender& WorkerStopSender::operator=(WorkerStopSender&& other) noexcept {
  if (this != &other) {
    send();
    task_ = std::move(other.task_);
  }
  return *this;
}

WorkerStopSender::~WorkerStopSender() {
  send();
}

void WorkerStopSender::send() noexcept {
  if (task_) task_->request_stop();
}

// ---------------------------------------------------------------------------------------------
// Probe and readiness

asio::awaitable<Result<Facts>> verify_serving_worker(const PhpWorkerSettings& settings, const std::string& endpoint,
                                                     const std::string& document_root,
                                                     const asio::any_io_executor& blocking) {
  const std::string probe = join_path(settings.runtime_dir, detail::kProbeName);
  auto params = probe_request_params(document_root, probe);
  if (!params) co_return std::move(params).error();
  PhpRequest request;
  request.env.reserve(params->size());
  for (auto& [name, value] : *params) request.env.push_back({PhpText(std::move(name)), PhpText(std::move(value))});

  asio::steady_timer limit(co_await asio::this_coro::executor, kProbeExchangeLimit);
  std::string socket_path = KESTRO_CO_TRY(managed_worker_socket_path(endpoint));
  auto exchange = fastcgi_open_and_send_local(std::move(request), std::move(socket_path), kProbeOutputLimit, nullptr);
  auto outcome = co_await (std::move(exchange) || limit.async_wait(use_nothrow));
  if (outcome.index() == 1) co_return Error("deadline has elapsed", ErrorKind::timed_out);
  Result<PhpResponse> response = std::move(std::get<0>(outcome));
  if (!response) co_return std::move(response).error();
  if (response->status != 200) co_return Error("managed PHP probe returned an invalid status");
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto facts = parse_probe_facts(body);
  if (!facts) co_return std::move(facts).error();
  auto checked = co_await run_blocking(blocking, [&] { return check_serving_facts(settings, *facts); });
  if (!*checked) co_return std::move(*checked).error();
  co_return std::move(*facts);
}

asio::awaitable<Result<Facts>> wait_worker_ready(const PhpWorkerSettings& settings, const std::string& endpoint,
                                                 const std::string& document_root, SpawnedWorker& worker,
                                                 const asio::any_io_executor& blocking) {
  const Clock::time_point deadline = Clock::now() + seconds_setting(settings.startup_seconds);
  std::string last_failure = "worker readiness not yet available";
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (Clock::now() >= deadline) co_return Error("worker readiness failed: " + last_failure);
    auto exited = worker.process.exit_status();
    if (!exited) co_return std::move(exited).error();
    if (*exited) co_return Error("worker exited before readiness");
    auto facts = co_await verify_serving_worker(settings, endpoint, document_root, blocking);
    if (facts) co_return facts;
    last_failure = facts.error().message();
    pause.expires_after(kReadinessPause);
    co_await pause.async_wait(use_nothrow);
  }
}

asio::awaitable<void> terminate_php_worker(SpawnedWorker& worker, const asio::any_io_executor& blocking) {
  if (worker.pid == 0) co_return;
  co_await run_blocking(blocking, [&worker] {
    terminate_php_worker_blocking(worker);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// The supervisor task

namespace {

// The end of a supervisor, reported once everything it held is gone: it is the first member of
// Supervised, so it goes last, after the worker's job was closed and its whole process tree
// reaped. A supervisor cancelled in the middle of a stop or a restart thus still reports a worker
// that has stopped, with no process id, and its owner hears of the end only then.
class SupervisorEnd {
 public:
  SupervisorEnd(std::shared_ptr<SupervisorTask> task, std::shared_ptr<PhpWorkerStatus> status)
      : task_(std::move(task)), status_(std::move(status)) {}
  SupervisorEnd(SupervisorEnd&&) noexcept = default;
  SupervisorEnd& operator=(SupervisorEnd&&) = delete;
  ~SupervisorEnd() {
    if (!task_) return;
    const Json document = php_worker_status(*status_);
    const bool settled = document.is_object() && (document.value("status", "") == "stopped" ||
                                                  document.value("status", "") == "failed");
    const bool has_pid = document.is_object() && document.contains("pid") && !document["pid"].is_null();
    if (!settled || has_pid) set_worker_status(*status_, "stopped", std::nullopt, nullptr, std::nullopt);
    task_->finished.try_send(boost::system::error_code());
  }

 private:
  std::shared_ptr<SupervisorTask> task_;
  std::shared_ptr<PhpWorkerStatus> status_;
};

// What a supervisor holds for the life of its task.
struct Supervised {
  SupervisorEnd end;
  std::shared_ptr<SupervisorTask> task;
  std::shared_ptr<PhpWorkerStatus> status;
  PhpWorkerSettings settings;
  std::string endpoint;
  std::string document_root;
  asio::any_io_executor blocking;
  RuntimeDirLock lock;  // released when the task ends
  SpawnedWorker worker;
  RestartBudget budget;
  std::uint64_t restarts = 0;
};

// A watch on the worker's exit report, so that an exit is noticed at once rather than at the
// next periodic check; none when the descriptor cannot be duplicated.
std::optional<asio::posix::stream_descriptor> watch_exit(const asio::any_io_executor& executor,
                                                         const SpawnedWorker& worker) {
  const int fd = ::fcntl(worker.process.exit_fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  return asio::posix::stream_descriptor(executor, fd);
}

enum class Wake { stop, tick, exit };

asio::awaitable<Wake> next_wake(SupervisorTask& task, asio::steady_timer& tick,
                                std::optional<asio::posix::stream_descriptor>& exit_watch) {
  if (task.stopping()) co_return Wake::stop;
  std::size_t index;
  if (exit_watch) {
    auto woken = co_await (task.wake.async_receive(use_nothrow) || tick.async_wait(use_nothrow) ||
                           exit_watch->async_wait(asio::posix::descriptor_base::wait_read, use_nothrow));
    index = woken.index();
  } else {
    auto woken = co_await (task.wake.async_receive(use_nothrow) || tick.async_wait(use_nothrow));
    index = woken.index();
  }
  // The flag, not the channel, says whether a stop was asked for: a wake-up may be consumed by a
  // branch that lost the race.
  if (task.stopping()) co_return Wake::stop;
  co_return index == 2 ? Wake::exit : Wake::tick;
}

// The restart procedure. True when a new process is ready; false when the task must end (budget
// spent, or stopped during the back-off), with the status already set.
asio::awaitable<bool> restart_worker(Supervised& s) {
  co_await terminate_php_worker(s.worker, s.blocking);
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    if (!s.budget.admit(Clock::now(), s.settings)) {
      set_worker_status(*s.status, "failed", std::nullopt, nullptr,
                        "restart budget exhausted; operator action required");
      co_return false;
    }
    s.status->set_restarts(++s.restarts);

    backoff.expires_after(seconds_setting(s.settings.restart_backoff_seconds));
    while (!s.task->stopping()) {
      auto woken = co_await (backoff.async_wait(use_nothrow) || s.task->wake.async_receive(use_nothrow));
      if (woken.index() == 0) break;
    }
    if (s.task->stopping()) {
      set_worker_status(*s.status, "stopped", std::nullopt, nullptr, std::nullopt);
      co_return false;
    }

    auto started = co_await run_blocking(s.blocking, [&s] { return spawn_php_worker(s.settings, s.endpoint); });
    Result<SpawnedWorker>& spawned = *started;
    if (!spawned) {
      set_worker_status(*s.status, "recovering", std::nullopt, nullptr, spawned.error().message());
      continue;
    }
    auto facts = co_await wait_worker_ready(s.settings, s.endpoint, s.document_root, *spawned, s.blocking);
    if (!facts) {
      co_await terminate_php_worker(*spawned, s.blocking);
      set_worker_status(*s.status, "recovering", std::nullopt, nullptr, facts.error().message());
      continue;
    }
    s.worker = std::move(*spawned);
    set_worker_status(*s.status, "ready", s.worker.pid, &*facts, std::nullopt);
    co_return true;
  }
}

asio::awaitable<void> php_worker_supervisor_task(Supervised s) {
  const auto executor = co_await asio::this_coro::executor;
  const auto period = s.task->timings.check_period;
  asio::steady_timer tick(executor);
  Clock::time_point next_tick = Clock::now();  // the first check is due at once
  auto exit_watch = watch_exit(executor, s.worker);

  for (;;) {
    tick.expires_at(next_tick);
    const Wake wake = co_await next_wake(*s.task, tick, exit_watch);
    if (wake == Wake::stop) {
      set_worker_status(*s.status, "stopping", s.worker.pid, nullptr, std::nullopt);
      co_await terminate_php_worker(s.worker, s.blocking);
      set_worker_status(*s.status, "stopped", std::nullopt, nullptr, std::nullopt);
      co_return;
    }
    if (wake == Wake::tick) next_tick += period;  // late ticks follow back to back

    auto cut = co_await run_blocking(s.blocking, [&s] { return truncate_oversized_worker_logs(s.settings); });
    if (*cut) s.status->add_log_truncations(**cut);

    auto exited =
        s.worker.pid == 0 ? Result<std::optional<int>>(std::optional<int>(0)) : s.worker.process.exit_status();
    if (!exited || *exited) {
      set_worker_status(*s.status, "recovering", std::nullopt, nullptr,
                        exited ? "worker exited" : "worker process state unavailable");
      exit_watch.reset();
      if (!co_await restart_worker(s)) co_return;
      next_tick = Clock::now();
      exit_watch = watch_exit(executor, s.worker);
      continue;
    }
    if (wake == Wake::exit) {
      // The report descriptor woke us but the process runs: watch no more until the next start.
      exit_watch.reset();
      continue;
    }
    auto facts = co_await verify_serving_worker(s.settings, s.endpoint, s.document_root, s.blocking);
    s.status->probe_result(facts ? &*facts : nullptr);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The serving start and the stop

asio::awaitable<Result<PhpWorker>> launch_verified_php_worker(PhpWorkerSettings settings, std::string document_root,
                                                              WorkerExecutors executors, SupervisorTimings timings) {
  const asio::any_io_executor blocking = executors.blocking;
  auto valid = co_await run_blocking(blocking, [&] { return validate_php_worker_settings(settings, document_root); });
  if (!*valid) co_return std::move(*valid).error();
  auto claimed = co_await run_blocking(blocking, [&] { return claim_worker_runtime_dir(settings.runtime_dir); });
  Result<RuntimeDirLock>& lock = *claimed;
  if (!lock) co_return std::move(lock).error();
  auto endpoint = allocate_worker_endpoint(settings);
  if (!endpoint) co_return std::move(endpoint).error();

  // Dropping the launch ends a PHP run of the INI set at once. (The awaitable is made apart from
  // its co_await: GCC 12 may destroy a temporary with a destructor twice inside a co_await
  // expression.)
  auto cancel = std::make_shared<platform::CancelSignal>();
  auto building = run_blocking(
      blocking, [&] { return build_serving_ini_set(settings, document_root, cancel.get()); },
      [cancel] { cancel->raise(); });
  auto built = co_await std::move(building);
  if (!*built) co_return std::move(*built).error();

  auto started = co_await run_blocking(blocking, [&] { return spawn_php_worker(settings, *endpoint); });
  Result<SpawnedWorker>& spawned = *started;
  if (!spawned) co_return std::move(spawned).error();
  auto facts = co_await wait_worker_ready(settings, *endpoint, document_root, *spawned, blocking);
  if (!facts) {
    co_await terminate_php_worker(*spawned, blocking);
    co_return std::move(facts).error();
  }

  auto status = std::make_shared<PhpWorkerStatus>(settings, *endpoint, spawned->pid, *facts);
  auto task = std::make_shared<SupervisorTask>(asio::make_strand(executors.tasks), timings);
  Supervised supervised{SupervisorEnd(task, status),
                        task,
                        status,
                        std::move(settings),
                        *endpoint,
                        std::move(document_root),
                        blocking,
                        std::move(*lock),
                        std::move(*spawned),
                        RestartBudget(),
                        0};
  // The end is reported by SupervisorEnd when the task's state is destroyed, however it ended.
  asio::co_spawn(task->strand, php_worker_supervisor_task(std::move(supervised)),
                 asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));
  co_return PhpWorker{std::move(*endpoint), std::move(status), WorkerStopSender(task), task};
}

asio::awaitable<void> await_worker_exit(PhpWorker& worker) {
  worker.stop.send();
  std::shared_ptr<SupervisorTask> task = std::move(worker.supervisor);
  if (!task) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, task->timings.stop_grace);
  auto ended = co_await (task->finished.async_receive(use_nothrow) || grace.async_wait(use_nothrow));
  if (ended.index() == 0) co_return;
  asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
  co_await task->finished.async_receive(use_nothrow);
}

}  // namespace kestro::php_worker
