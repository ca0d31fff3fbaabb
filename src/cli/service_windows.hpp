// The service-control run: the service main, the control handler, the readiness report and the
// status heartbeat around one status record, with the service manager reached through hooks
// (sd_notify on $NOTIFY_SOCKET in the program).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/service.hpp"
#include "common/error.hpp"

namespace kestro {

// A mutex that remembers that a thread left its critical section by an exception: the mark stays
// set for good, and each user decides what a marked lock means to it.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex) : mutex_(mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
    }
    bool poisoned() const noexcept { return mutex_.poisoned_; }

   private:
    PoisonMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// How a service run reaches the service manager and the time.
struct ServiceManagerLink {
  // Registers the control handler: fails when the service manager's address is unusable.
  std::function<Status()> register_handler;
  // Sends one status datagram.
  std::function<Status(std::string_view datagram)> notify;
  ServiceStatusRecord::Clock clock;
  std::chrono::milliseconds heartbeat_period{5000};
};

// The sd_notify link on $NOTIFY_SOCKET, the monotonic clock and a 5-second heartbeat.
ServiceManagerLink systemd_link();

// One service run: its name, its body, the stop signal's sending side, the status record behind
// the status lock and the body's outcome behind the result lock.
class ScmRuntime {
 public:
  ScmRuntime(std::string name, std::function<Status()> body, std::shared_ptr<ServiceStopSignal> stop,
             ServiceManagerLink link);
  ScmRuntime(const ScmRuntime&) = delete;
  ScmRuntime& operator=(const ScmRuntime&) = delete;

  // The dispatcher, on the calling thread: starts the service main on a thread of its own, plays
  // the control handler for each SIGTERM that arrives until the service main has ended (SIGINT
  // is taken and ignored), then returns the stored outcome. SIGTERM and SIGINT must be blocked in
  // every thread of the process.
  Status dispatch();

  // The service main: registers, reports the start, runs the heartbeat and the body, stores the
  // outcome and makes the final status. Returns when the service has stopped.
  void service_main();
  // The control handler.
  std::uint32_t service_control_handler(std::uint32_t control);
  Status report_service_ready();
  // Takes the outcome that the service main stored: "SCM result poisoned", "SCM did not invoke
  // service entry point" when there is none.
  Status take_outcome();

  const std::string& name() const noexcept { return name_; }
  std::shared_ptr<ServiceStopSignal> stop_signal() const { return stop_; }
  ServiceStatus status();

 private:
  // The heartbeat channel: one stop message, or the sender gone.
  struct HeartbeatChannel {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    void stop();
    // Waits up to `period` for the stop message; true when it came.
    bool wait_for_stop(std::chrono::milliseconds period);
  };

  Status run_registered();
  void service_status_heartbeat(HeartbeatChannel& channel);
  void store_outcome(Status outcome);
  // Tells the dispatcher that the service main has ended.
  void wake_dispatcher();

  const std::string name_;
  const std::function<Status()> body_;
  const std::shared_ptr<ServiceStopSignal> stop_;
  const ServiceManagerLink link_;

  PoisonMutex status_lock_;
  ServiceStatusRecord record_;  // guarded by status_lock_

  PoisonMutex result_lock_;
  std::optional<Status> outcome_;  // guarded by result_lock_

  // Between the dispatcher and the service main: the controls may be taken once the service main
  // has registered (or ended), and the dispatcher returns once it has ended.
  std::mutex phase_mutex_;
  std::condition_variable phase_changed_;
  bool controls_open_ = false;
  std::atomic<bool> ended_{false};
  std::optional<pthread_t> dispatcher_;
};

}  // namespace kestro
