// Running under the service manager (systemd): the service-name rule shared by --service-run and
// the service actions, the texts handed to the service manager, the service's status record, the
// latched stop signal, and the service-control run that the process entry hands its body to.
//
// The service manager learns the service's state through sd_notify datagrams on $NOTIFY_SOCKET:
// starting (with the time it may take), ready, stopping (with the time the drain may take). Its
// stop request is SIGTERM. The run keeps the status record in the service manager's own terms
// (state, accepted controls, checkpoint, wait hint), and each change of it is one datagram.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace kestro {

class ServiceControl;

// A service name begins with "kestrohttp-" or "zorv-web-" and has at least one more byte, is at
// most 63 bytes long, and holds only ASCII letters, digits, '-' and '_'.
Status validate_service_name(std::string_view name);

// A text handed to the service manager (service name, unit lines): refused with "service argument
// contains a control character" when it holds U+0000..U+001F or U+007F..U+009F (tab included), or
// with the UTF-8 error when it is not UTF-8; otherwise returned unchanged.
Result<std::string> to_wide_service_text(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The service actions' front and the service definition
//
// Every action (generate, install, status, remove) first passes the same checks: the service
// name, the service account, the command line the service manager will run, the configuration
// format and the absolute paths. Generate then writes a JSON description of the service to a new
// file; install, status and remove act on the service manager.

// The service account: "NT SERVICE\" + the service name. The service user must be "zorvweb"
// (which stands for that account) or the account itself with any ASCII letter case; otherwise
// "Windows services use the dedicated virtual account {}; service-user accepts zorvweb or that
// exact account only". The account is always returned as formed from the name.
Result<std::string> check_service_user(const ServiceArgs& args);

// One argument of the service command line: double-quoted with systemd's ExecStart escaping
// ("\" and "\"" preceded by a backslash, "%" as "%%", "$" as "$$"), so the unit hands the program
// exactly this text as one argument.
std::string quote_service_argument(std::string_view argument);

// The unit's ExecStart: the executable, "--config", the config path, "--config-format", the
// format, "--service-run" and the service name, each quoted and joined by single blanks.
// Failures, in order: "Unicode executable required", "Unicode config required" (not UTF-8),
// "service argument contains a control character" (any of the seven), and the systemd layer's
// refusal of an executable path holding a backslash, quote or dollar sign.
Result<std::string> service_command_line(const ServiceArgs& args);

// Generate: writes the "zorv-windows-service/1" document (pretty JSON, keys in ascending order, no
// final line feed) to the new file `output` and returns the generate report. "output path must be
// absolute" for a relative path; "failed to create new unit file at {}" (cause: the OS error) when
// the file cannot be created, an existing one included, which stays untouched; a failed write is
// the OS error itself, and the file it created is removed again.
Result<Json> write_service_definition(const ServiceArgs& args, const std::filesystem::path& output);

// --service-action: the shared checks, then the action. Nothing is written or changed before every
// check has passed. "generate requires an output path", "unknown service action: {}".
Result<Json> run_service_action(const std::string& action, const ServiceArgs& args,
                                const std::optional<std::filesystem::path>& output);

// ---------------------------------------------------------------------------------------------
// Install, status and remove on the system's service manager (systemd)
//
// The service is the unit /etc/systemd/system/<name>.service, written new by install and never
// overwritten: it runs the service command line as the static system user "zorvweb" with
// CAP_NET_BIND_SERVICE, is enabled, and is started at once; install succeeds only once the server
// has reported readiness (READY=1), and rolls back what it made otherwise. Status and remove act
// only on the very unit that install writes for these arguments and refuse any other.

// How the actions wait on systemd: the monotonic clock, the pause between two status queries, and
// the time limit of each systemctl and useradd run. Tests move the clock themselves.
struct ServiceWaits {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds run_timeout{60000};
};

// The steady clock, real sleeps, and 60 s for each run.
ServiceWaits system_service_waits();

// One service of the system's manager: its unit ("<name>.service") and how to wait on it.
struct ServiceHandle {
  std::string unit;
  ServiceWaits waits;
};

// The service's status, as systemd shows it and as the service manager numbers it.
struct ServiceStatusProcess {
  // 1 inactive or failed, 2 activating, 3 deactivating, 4 active (or reloading).
  std::uint32_t state = 1;
  std::uint32_t process_id = 0;                  // MainPID, 0 when none runs
  std::uint32_t win32_exit_code = 0;             // 1066 after a non-zero exit, else 0
  std::uint32_t service_specific_exit_code = 0;  // ExecMainStatus
  std::string active_state;                      // ActiveState and SubState as shown
  std::string sub_state;
  bool job_pending = false;  // systemd has a job queued for the unit
};

// The unit file install writes for `args`.
Result<std::string> service_unit_text(const ServiceArgs& args);

// The unit's status ("query service status", with systemctl's failure as cause).
Result<ServiceStatusProcess> query_service_status(const ServiceHandle& service);

// Loads and enables the unit ("set bounded failure recovery"), starts it without waiting for the
// job ("start virtual-account service; grant binary/config/PHP read access and private runtime
// write access before install"), then queries it every 200 ms: active with a main process is
// success; inactive, failed or waiting to restart is "service startup failed: Win32 exit {},
// service exit {}; inspect virtual-account permissions/config/PHP"; no answer within 180 s is
// "service did not reach verified readiness within 180 seconds".
Status start_service_and_wait(const ServiceHandle& service);

// Success at once for a stopped unit; otherwise asks for the stop without waiting for the job
// ("request service stop") and queries every 200 ms until the unit is inactive or failed, for at
// most 90 s ("service stop exceeded 90 seconds; definition retained").
Status stop_service_and_wait(const ServiceHandle& service);

// Checks that the unit is the one install writes for `args`: its file is the unit directory's
// "<name>.service" (no other, no drop-in, not a link), 64 to 65536 bytes long ("invalid service
// configuration size"), with the Type=, ExecStart= and User= lines that install writes; else
// "service does not match our executable/config/virtual-account identity; refusing to control it".
// Returns the identity of the unit file that passed.
Result<FileIdentity> verify_service_identity(const ServiceHandle& service, const ServiceArgs& args);

// --service-action install, status and remove, after the front's checks; returns the action's
// report. Install and remove need root ("open SCM; installation/removal needs elevation").
Result<Json> manage_windows_service(const std::string& action, const ServiceArgs& args, const ServiceWaits& waits);
Result<Json> manage_windows_service(const std::string& action, const ServiceArgs& args);

// ---------------------------------------------------------------------------------------------
// The status record

// The service's states, numbered as the service manager numbers them; `not_reported` until the
// first report.
enum class ServiceState : std::uint32_t {
  not_reported = 0,
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4
};

// Control codes and the control handler's results.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlHandled = 0;
inline constexpr std::uint32_t kServiceControlNotImplemented = 120;

// The status as the service manager keeps it, field by field.
struct ServiceStatus {
  std::uint32_t service_type = 0x10;  // an own-process service, never changed
  ServiceState current_state = ServiceState::not_reported;
  std::uint32_t controls_accepted = 0;           // 5 (stop and shutdown) while running
  std::uint32_t win32_exit_code = 0;             // 1066 after a failed run
  std::uint32_t service_specific_exit_code = 0;  // 1 after a failed run
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;  // milliseconds
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The sd_notify datagram that reports `status`: "STATUS=starting" and "EXTEND_TIMEOUT_USEC=" the
// wait hint in microseconds while starting; "READY=1" and "STATUS=running" once running;
// "STOPPING=1", "STATUS=stopping" and the extension while stopping. Empty for a stopped service
// (its exit status is the report) and for one that has reported nothing.
std::string service_status_datagram(const ServiceStatus& status);

// The status record of one service run and every change the run makes to it. It sends nothing:
// each step returns the datagram to send (empty: nothing to send) and whether the stop signal is
// to be set, and its caller does both under the lock that guards the record. Time comes from the
// injected monotonic clock.
class ServiceStatusRecord {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a start may take before the heartbeat turns it into a stop, and how long the
  // heartbeat keeps reporting a stop; both limits are strict (exactly at the limit nothing
  // happens yet).
  static constexpr std::chrono::seconds kStartLimit{180};
  static constexpr std::chrono::seconds kStopReportLimit{90};
  static constexpr std::uint32_t kStartWaitHintMs = 180000;
  static constexpr std::uint32_t kStopWaitHintMs = 90000;

  explicit ServiceStatusRecord(Clock clock);
  // A record that is already reported as `initial`, the heartbeat counted from now.
  ServiceStatusRecord(Clock clock, const ServiceStatus& initial);

  const ServiceStatus& status() const noexcept { return status_; }
  // True once the service has registered with the service manager (the first report was made or
  // attempted); controls are refused before.
  bool registered() const noexcept { return registered_; }

  // The first report: starting, checkpoint 1, wait hint 180 s. The heartbeat counts from here.
  std::string begin_start();

  struct ControlStep {
    std::uint32_t result = kServiceControlHandled;
    std::string report;
    bool set_stop = false;
  };
  // A control from the service manager: stop and shutdown move a service that is neither stopped
  // nor stopping to stopping (checkpoint 1, wait hint 90 s) and set the stop signal; interrogate
  // reports the record unchanged; anything else is not implemented (120).
  ControlStep control(std::uint32_t code);

  // Readiness: fails with "service is stopping before readiness" once a stop was requested
  // (`stop_signalled`) or when the service is not starting (a second call included); otherwise
  // running, accepting stop and shutdown, checkpoint and wait hint 0.
  Result<std::string> ready(bool stop_signalled);

  struct Tick {
    bool end = false;  // the heartbeat ends
    std::string report;
    bool set_stop = false;
  };
  // One heartbeat tick. While starting: past the start limit the start becomes a stop (wait hint
  // 90 s, stop signal set); the checkpoint advances (saturating) and the state is reported. While
  // stopping: the first tick that sees it notes the instant; past the reporting limit from there
  // the heartbeat ends without a report, before it the checkpoint advances and the stop (with its
  // extension) is reported. While running the heartbeat waits on silently, so that a later stop
  // has its extensions too. A stopped service ends it.
  Tick heartbeat_tick();

  // The end of the run: stopped, nothing accepted, checkpoint and wait hint 0; exit codes 1066
  // and 1 after a failed run. Nothing when the service never registered or is stopped already.
  void stopped(bool failed);

 private:
  Clock clock_;
  ServiceStatus status_;
  bool registered_ = false;
  std::chrono::steady_clock::time_point heartbeat_start_{};
  std::optional<std::chrono::steady_clock::time_point> stop_noted_;
};

// ---------------------------------------------------------------------------------------------
// The stop signal

// A latched stop signal: starts false, set once for good, and every receiver, however late it
// subscribes, reads true from then on. Setting it never waits for a receiver.
class ServiceStopSignal {
 public:
  ServiceStopSignal() = default;
  ServiceStopSignal(const ServiceStopSignal&) = delete;
  ServiceStopSignal& operator=(const ServiceStopSignal&) = delete;

  void set();
  bool is_set() const noexcept;

  // Removes its callback when destroyed; afterwards the callback is never called.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(ServiceStopSignal* signal, std::uint64_t id) noexcept : signal_(signal), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    ServiceStopSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Calls `on_set` once, on the thread that sets the signal, or at once on this thread when it is
  // set already. The callback must be quick and must not touch the signal.
  [[nodiscard]] Subscription on_set(std::function<void()> on_set);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// The receiving side of a stop signal.
class ServiceStopReceiver {
 public:
  explicit ServiceStopReceiver(std::shared_ptr<ServiceStopSignal> signal) : signal_(std::move(signal)) {}
  bool stop_requested() const noexcept { return signal_->is_set(); }
  // Completes once the signal is set; at once when it already is.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<ServiceStopSignal> signal_;
};

// The server run's view of a service manager: stop requests from `stop`, readiness through
// `report_ready`.
std::shared_ptr<ServiceControl> make_service_control(ServiceStopReceiver stop, std::function<Status()> report_ready);

// ---------------------------------------------------------------------------------------------
// The service-control run of this process

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later: under
// the service manager the dispatching thread takes them with sigwait. Call before any thread
// starts.
void block_service_control_signals();

// Runs `body` as the service `name` under the service manager and returns the body's outcome once
// the service has stopped. Without $NOTIFY_SOCKET the process was not started by the service
// manager: "SCM dispatch failed; --service-run is only for SCM, no console fallback", and the body
// never runs. Once per process ("only one SCM service may dispatch per process").
Status run_service_dispatcher(const std::string& name, std::function<Status()> body);

// True once run_service_dispatcher has set up the process's service-control run.
bool scm_runtime_present();

// Reports the service as ready: "SCM runtime missing" outside the service-control run, "service is
// stopping before readiness" after a stop request or a second time, "report SCM status" when the
// report cannot be sent.
Status report_service_ready();

// A receiver of the process's stop signal; nullopt outside the service-control run.
std::optional<ServiceStopReceiver> subscribe_service_stop();

// The server run's view of the process's service-control run; null outside it.
std::shared_ptr<ServiceControl> scm_service_control();

}  // namespace kestro
