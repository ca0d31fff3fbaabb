// Install, status and remove of the service on systemd: each step of the service manager is a
// systemctl run or a unit-file step, failing with the action's message and systemctl's (or the
// operating system's) error as its cause.
#include <charconv>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/service.hpp"
#include "platform/systemd.hpp"

namespace kestro {

namespace {

using namespace std::chrono_literals;
using platform::UnitScope;

// The static system user every service runs as.
constexpr std::string_view kServiceUser = "zorvweb";

// The unit text gives systemd the same 180 seconds as TimeoutStartSec, and the timeout message in
// start_service_and_wait spells the number out, so all three change together.
constexpr std::chrono::seconds kReadinessWait{180};
// Shorter than the unit's TimeoutStopSec of 120, so the wait can time out while systemd is still
// stopping the service; the timeout message repeats the 90.
constexpr std::chrono::seconds kStopWait{90};
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::uint64_t kMinUnitFileSize = 64;
constexpr std::uint64_t kMaxUnitFileSize = 65536;
constexpr std::uint32_t kServiceSpecificError = 1066;

constexpr std::string_view kIdentityMismatch =
    "service does not match our executable/config/virtual-account identity; refusing to control it";

Error identity_mismatch() {
  return Error(std::string(kIdentityMismatch), ErrorKind::invalid_input);
}

// systemctl with the handle's time limit; its standard output.
Result<std::string> run_systemctl(const ServiceHandle& service, std::vector<std::string> args) {
  return platform::systemctl(UnitScope::system, args, service.waits.run_timeout);
}

Result<platform::UnitProperties> show_unit(const ServiceHandle& service, std::vector<std::string> properties) {
  const std::vector<std::string> units = {service.unit};
  std::vector<platform::UnitProperties> shown =
      KESTRO_TRY(platform::show_units(UnitScope::system, units, properties, service.waits.run_timeout));
  if (shown.size() != 1)
    return Error("systemctl show answered " + std::to_string(shown.size()) + " units for " + service.unit,
                 ErrorKind::invalid_data);
  return std::move(shown.front());
}

// A missing property counts as empty and is an error, not zero. The whole text must be a decimal
// number that fits 32 bits: "1234" gives 1234, while "", "12x", "-1" and "4294967296" fail.
Result<std::uint32_t> unsigned_property(const platform::UnitProperties& properties, std::string_view name) {
  const std::string_view text = properties.value(name).value_or("");
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return Error("unreadable " + std::string(name) + "=" + std::string(text), ErrorKind::invalid_data);
  return value;
}

// The state number of an ActiveState.
Result<std::uint32_t> state_number(std::string_view active_state) {
  // A failed unit is as stopped as an inactive one; the start and stop waits both rely on 1
  // covering the two.
  if (active_state == "inactive" || active_state == "failed") return 1;
  if (active_state == "activating") return 2;
  if (active_state == "deactivating") return 3;
  if (active_state == "active" || active_state == "reloading") return 4;
  return Error("unknown ActiveState=" + std::string(active_state), ErrorKind::invalid_data);
}

// The unit as far as systemd knows it: "loaded", "not-found", "masked", ...
Result<std::string> load_state(const ServiceHandle& service) {
  const platform::UnitProperties shown = KESTRO_TRY(show_unit(service, {"LoadState"}));
  // A missing LoadState comes back empty, which differs from "not-found", so install refuses the
  // name.
  return std::string(shown.value("LoadState").value_or(""));
}

// Disables the unit, removes its file (only the one identified) and reloads systemd; a failed
// unit's record is then dropped too (nothing depends on that).
Status delete_service(const ServiceHandle& service, const FileIdentity& unit_file) {
  // Disable comes while the unit file still exists, so its enablement links go first; the reload
  // after the removal makes systemd drop the definition. A failure in one of these three steps
  // leaves the later ones undone.
  KESTRO_TRY(run_systemctl(service, {"disable", "--", service.unit}));
  KESTRO_TRY(platform::remove_unit_file(UnitScope::system, service.unit, unit_file));
  KESTRO_TRY(run_systemctl(service, {"daemon-reload"}));
  (void)run_systemctl(service, {"reset-failed", "--", service.unit});
  return ok();
}

// Creates the unit file, starts the service and waits for readiness; a failed start is undone by
// stopping and deleting what was made. The system user stays even after a rollback.
Result<Json> install_service(const ServiceArgs& args, const std::string& account, const ServiceHandle& service) {
  constexpr std::string_view kCreate =
      "create fresh dedicated virtual-account service; existing names are never overwritten";
  const std::string text = KESTRO_TRY(service_unit_text(args));

  // A name systemd knows in any way (a unit file elsewhere, a mask, a transient unit) is refused
  // before anything is made.
  const std::string loaded = KESTRO_TRY_CTX(load_state(service), std::string(kCreate));
  if (loaded != "not-found")
    return Error("unit " + service.unit + " is known to systemd (LoadState=" + loaded + ")", ErrorKind::already_exists)
        .context(std::string(kCreate), ErrorKind::already_exists);
  KESTRO_TRY_CTX(platform::ensure_system_user(kServiceUser, service.waits.run_timeout), std::string(kCreate));
  // The identity of the file made here is kept for the rollback, which then removes this file and
  // not another that has taken its path.
  const FileIdentity unit_file =
      KESTRO_TRY_CTX(platform::create_unit_file(UnitScope::system, service.unit, text), std::string(kCreate));

  // The start error is held through the rollback and returned once that succeeds; if a rollback
  // step fails, that step's error is returned in its place.
  if (Status started = start_service_and_wait(service); !started) {
    // Deleting the unit of a service that may still run would leave a process without a
    // definition, so a failed stop ends the rollback here.
    if (Status stopped = stop_service_and_wait(service); !stopped)
      return std::move(stopped).error().context(
          "installation failed and rollback could not stop service; definition retained");
    if (Status deleted = delete_service(service, unit_file); !deleted)
      return std::move(deleted).error().context("remove failed new installation");
    return std::move(started).error().context("new service installation rolled back");
  }

  Json report = Json::object();
  report["account"] = account;
  report["action"] = "install";
  report["manager"] = "SCM";
  report["name"] = args.name;
  report["readiness"] = "PHP identity and TCP/QUIC listeners verified before RUNNING";
  return report;
}

}  // namespace

// The wait loops take clock and sleep from this struct. The steady clock keeps their deadlines
// unaffected by wall clock changes.
ServiceWaits system_service_waits() {
  ServiceWaits waits;
  waits.now = [] { return std::chrono::steady_clock::now(); };
  waits.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return waits;
}

// Both install and verify_service_identity build on this text. Changing how Type, ExecStart or
// User comes out makes services installed earlier fail the identity check; the other settings are
// not compared.
Result<std::string> service_unit_text(const ServiceArgs& args) {
  const std::string exec_start = KESTRO_TRY(service_command_line(args));
  const std::string description = KESTRO_TRY(to_wide_service_text("KestroHTTP (" + args.name + ")"));
  // Type=notify keeps the unit activating until the process sends its readiness, which is what
  // start_service_and_wait waits for. The start limit allows three starts in 60 seconds: with
  // failures right after each start and two-second pauses, starts at about 0, 2 and 4 seconds are
  // made and the next is refused.
  const std::vector<platform::UnitSection> sections = {
      {"Unit", {{"Description", description}, {"StartLimitIntervalSec", "60"}, {"StartLimitBurst", "3"}}},
      {"Service",
       {{"Type", "notify"},
        {"ExecStart", exec_start},
        {"User", std::string(kServiceUser)},
        {"AmbientCapabilities", "CAP_NET_BIND_SERVICE"},
        // SIGTERM to the server alone: it drains and stops its PHP workers itself.
        {"KillMode", "mixed"},
        {"Restart", "on-failure"},
        {"RestartSec", "2"},
        {"TimeoutStartSec", "180"},
        {"TimeoutStopSec", "120"},
        // The admin socket's directory, where a root shell's admin client looks; services keep
        // apart by their pipe names.
        {"RuntimeDirectory", "kestrohttp"},
        {"RuntimeDirectoryMode", "0700"},
        {"RuntimeDirectoryPreserve", "yes"}}},
      {"Install", {{"WantedBy", "multi-user.target"}}}};
  return platform::unit_text(sections);
}

Result<ServiceStatusProcess> query_service_status(const ServiceHandle& service) {
  constexpr std::string_view kQuery = "query service status";
  const platform::UnitProperties shown = KESTRO_TRY_CTX(
      show_unit(service, {"ActiveState", "SubState", "MainPID", "ExecMainStatus", "Job"}), std::string(kQuery));
  ServiceStatusProcess status;
  status.active_state = shown.value("ActiveState").value_or("");
  status.sub_state = shown.value("SubState").value_or("");
  status.state = KESTRO_TRY_CTX(state_number(status.active_state), std::string(kQuery));
  status.process_id = KESTRO_TRY_CTX(unsigned_property(shown, "MainPID"), std::string(kQuery));
  status.service_specific_exit_code = KESTRO_TRY_CTX(unsigned_property(shown, "ExecMainStatus"), std::string(kQuery));
  // An exit status of 3 becomes service exit 3 with 1066 here, and 0 becomes 0 in both.
  status.win32_exit_code = status.service_specific_exit_code != 0 ? kServiceSpecificError : 0;
  const std::string_view job = shown.value("Job").value_or("");
  status.job_pending = !job.empty() && job != "0";
  return status;
}

Status start_service_and_wait(const ServiceHandle& service) {
  constexpr std::string_view kRecovery = "set bounded failure recovery";
  // The reload must precede enable and start, so that systemd works from the unit file just
  // written.
  KESTRO_TRY_CTX(run_systemctl(service, {"daemon-reload"}), std::string(kRecovery));
  KESTRO_TRY_CTX(run_systemctl(service, {"enable", "--", service.unit}), std::string(kRecovery));
  // With --no-block systemctl returns once the start is queued; readiness is then judged by the
  // loop below under its own deadline, not by run_timeout.
  KESTRO_TRY_CTX(run_systemctl(service, {"start", "--no-block", "--", service.unit}),
                 "start virtual-account service; grant binary/config/PHP read access and private runtime write "
                 "access before install");

  const auto deadline = service.waits.now() + kReadinessWait;
  while (true) {
    if (service.waits.now() >= deadline)
      return Error("service did not reach verified readiness within 180 seconds", ErrorKind::timed_out);
    const ServiceStatusProcess status = KESTRO_TRY(query_service_status(service));
    // With Type=notify, active means the readiness message has arrived; the process check also
    // rejects a unit that is active without a main process.
    if (status.active_state == "active" && status.process_id != 0) return ok();
    // Stopped: ended without a job to start it again, or waiting to restart after a failure.
    const bool ended = status.state == 1 && !status.job_pending;
    // Between a crash and its restart the unit is "activating", state 2, so the state test alone
    // would keep polling through the restarts. A start still queued on an inactive unit has a
    // pending job and is not taken for a failure.
    if (ended || status.sub_state == "auto-restart")
      return Error("service startup failed: Win32 exit " + std::to_string(status.win32_exit_code) + ", service exit " +
                   std::to_string(status.service_specific_exit_code) +
                   "; inspect virtual-account permissions/config/PHP");
    service.waits.sleep(kPollInterval);
  }
}

Status stop_service_and_wait(const ServiceHandle& service) {
  const ServiceStatusProcess first = KESTRO_TRY(query_service_status(service));
  // An inactive or failed unit needs no stop request. With a job queued it does, since the unit
  // could start after this returns.
  if (first.state == 1 && !first.job_pending) return ok();
  KESTRO_TRY_CTX(run_systemctl(service, {"stop", "--no-block", "--", service.unit}), "request service stop");
  const auto deadline = service.waits.now() + kStopWait;
  while (true) {
    if (service.waits.now() >= deadline)
      return Error("service stop exceeded 90 seconds; definition retained", ErrorKind::timed_out);
    const ServiceStatusProcess status = KESTRO_TRY(query_service_status(service));
    if (status.state == 1 && !status.job_pending) return ok();
    service.waits.sleep(kPollInterval);
  }
}

// Compares the unit's path, drop-ins, file size and three service settings with what install would
// write for the same arguments. The returned identity is that of the file that was read, and
// delete_service removes only that one.
Result<FileIdentity> verify_service_identity(const ServiceHandle& service, const ServiceArgs& args) {
  constexpr std::string_view kQuery = "query service identity";
  const platform::UnitProperties shown =
      KESTRO_TRY_CTX(show_unit(service, {"FragmentPath", "DropInPaths"}), std::string(kQuery));
  const std::string own_path = KESTRO_TRY(platform::unit_file_path(UnitScope::system, service.unit));
  // Another file (a same-named unit elsewhere) or any drop-in changes what would be controlled.
  if (shown.value("FragmentPath").value_or("") != own_path || !shown.value("DropInPaths").value_or("").empty())
    return identity_mismatch();

  Result<FileHandle> opened = platform::open_unit_file(UnitScope::system, service.unit);
  if (!opened) {
    // A link or anything but a regular file at the unit's path is not what install writes.
    if (opened.error().os_code() == ELOOP || opened.error().kind() == ErrorKind::invalid_input)
      return identity_mismatch();
    return std::move(opened).error().context(std::string(kQuery));
  }
  // Size, identity and text are all taken from the one open handle, so they describe the same file
  // even if the path is replaced meanwhile.
  const FileFacts facts = KESTRO_TRY_CTX(file_facts(*opened), std::string(kQuery));
  if (facts.size < kMinUnitFileSize || facts.size > kMaxUnitFileSize)
    return Error("invalid service configuration size", ErrorKind::invalid_data);
  const std::string text = KESTRO_TRY_CTX(read_whole(*opened, kMaxUnitFileSize), std::string(kQuery));

  const std::string expected = KESTRO_TRY(service_unit_text(args));
  const std::vector<platform::UnitSetting> wanted = platform::unit_file_settings(expected, "Service");
  const std::vector<platform::UnitSetting> found = platform::unit_file_settings(text, "Service");
  for (const std::string_view key : {"Type", "ExecStart", "User"}) {
    std::vector<std::string_view> want, have;
    for (const platform::UnitSetting& setting : wanted)
      if (setting.key == key) want.push_back(setting.value);
    for (const platform::UnitSetting& setting : found)
      if (setting.key == key) have.push_back(setting.value);
    // All values of a key are compared in order, so a repeated or missing line shows: wanting
    // "notify" and having "notify", "simple" is a mismatch.
    if (want != have) return identity_mismatch();
  }
  return facts.identity;
}

Result<Json> manage_windows_service(const std::string& action, const ServiceArgs& args) {
  return manage_windows_service(action, args, system_service_waits());
}

// Validates the arguments, then access, then that the unit is the expected one, before acting on
// it. An action other than "install" or "status" ends in removal, so callers must pass no other
// word than "remove" besides those two.
Result<Json> manage_windows_service(const std::string& action, const ServiceArgs& args, const ServiceWaits& waits) {
  const std::string account = KESTRO_TRY(check_service_user(args));
  KESTRO_TRY(to_wide_service_text(account));
  KESTRO_TRY(to_wide_service_text(args.name));
  const std::string command_line = KESTRO_TRY(service_command_line(args));
  KESTRO_TRY(to_wide_service_text(command_line));
  KESTRO_TRY_CTX(platform::check_service_manager_access(action != "status"),
                 "open SCM; installation/removal needs elevation");
  const ServiceHandle service{args.name + ".service", waits};
  if (action == "install") return install_service(args, account, service);

  const std::string loaded = KESTRO_TRY_CTX(load_state(service), "open service");
  if (loaded == "not-found")
    return Error("unit " + service.unit + " is not known to systemd", ErrorKind::not_found).context("open service");
  const FileIdentity unit_file = KESTRO_TRY(verify_service_identity(service, args));
  if (action == "status") {
    const ServiceStatusProcess status = KESTRO_TRY(query_service_status(service));
    Json report = Json::object();
    report["account"] = account;
    report["action"] = "status";
    report["manager"] = "SCM";
    report["name"] = args.name;
    report["pid"] = status.process_id;
    report["service_exit"] = status.service_specific_exit_code;
    report["state"] = status.state;
    report["win32_exit"] = status.win32_exit_code;
    return report;
  }
  // An error here returns before anything is deleted, which is what the timeout message means by
  // the definition being retained.
  KESTRO_TRY(stop_service_and_wait(service));
  KESTRO_TRY_CTX(delete_service(service, unit_file), "delete managed service");
  Json report = Json::object();
  report["action"] = "remove";
  report["manager"] = "SCM";
  report["name"] = args.name;
  report["removed"] = true;
  return report;
}

}  // namespace kestro
