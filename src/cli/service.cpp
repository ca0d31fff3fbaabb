/*
 * Checks a service's name, account, command line, format and paths before acting on it, and keeps
 * the status record of a running service. run_service_action is the gate: write_service_definition
 * tests only its output path and relies on the gate for the rest. In the record, begin_start or an
 * initial status that is already reported opens the run, ready turns a start into running, control
 * or an overlong start turns it into stopping, and stopped closes it. These steps share status_,
 * take no lock, and hand datagram text back to the caller.
 */
#include "cli/service.hpp"

#include <limits>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/path_entries.hpp"
#include "platform/platform.hpp"
#include "platform/systemd.hpp"

namespace kestro {

Status validate_service_name(std::string_view name) {
  constexpr std::string_view kPrefix = "kestrohttp-";
  constexpr std::string_view kLegacyPrefix = "zorv-web-";
  constexpr size_t kMaxLength = 63;
  // The size test refuses a bare prefix: "kestrohttp-" is 11 bytes, so the shortest name with it
  // has 12.
  const bool prefixed = (name.starts_with(kPrefix) && name.size() > kPrefix.size()) ||
                        (name.starts_with(kLegacyPrefix) && name.size() > kLegacyPrefix.size());
  if (!prefixed)
    return Error("service name must start with '" + std::string(kPrefix) + "' and have a suffix",
                 ErrorKind::invalid_input);
  if (name.size() > kMaxLength)
    return Error("service name too long (max " + std::to_string(kMaxLength) + ")", ErrorKind::invalid_input);
  // Spelled-out ranges keep the test independent of the locale. No '/', '.' or blank gets through,
  // so the name can serve as the file name of its unit.
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return Error("service name must be ASCII letters, digits, '-' or '_' only", ErrorKind::invalid_input);
  }
  return ok();
}

Result<std::string> to_wide_service_text(std::string_view text) {
  // Encoding comes first, so a text that is both malformed and holds a control character reports
  // invalid_data.
  if (std::optional<Utf8Error> bad = utf8_error(text)) return Error(bad->message(), ErrorKind::invalid_data);
  if (has_control_character(text))
    return Error("service argument contains a control character", ErrorKind::invalid_input);
  return std::string(text);
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kServiceAccountPrefix = "NT SERVICE\\";

}  // namespace

Result<std::string> check_service_user(const ServiceArgs& args) {
  std::string account = std::string(kServiceAccountPrefix) + args.name;
  // Only the full account is compared without case; "zorvweb" must match exactly. For the name
  // kestrohttp-a, the user "nt service\KESTROHTTP-A" passes and yields "NT SERVICE\kestrohttp-a".
  if (args.user == "zorvweb" || text::iequals(args.user, account)) return account;
  return Error("Windows services use the dedicated virtual account " + account +
                   "; service-user accepts zorvweb or that exact account only",
               ErrorKind::invalid_input);
}

std::string quote_service_argument(std::string_view argument) {
  return platform::quote_exec_argument(argument);
}

Result<std::string> service_command_line(const ServiceArgs& args) {
  const std::string executable = args.executable.string();
  const std::string config = args.config.string();
  // The two paths are tested on their own first so that the error says which one is not UTF-8; the
  // loop below gives no such hint.
  if (!is_valid_utf8(executable)) return Error("Unicode executable required", ErrorKind::invalid_data);
  if (!is_valid_utf8(config)) return Error("Unicode config required", ErrorKind::invalid_data);
  const std::vector<std::string> argv = {executable,         "--config",      config,   "--config-format",
                                         args.config_format, "--service-run", args.name};
  // Only the verdict counts here: the returned copies are dropped, and the unquoted argv goes on
  // to be quoted.
  for (const std::string& argument : argv) KESTRO_TRY(to_wide_service_text(argument));
  return platform::exec_command_line(argv);
}

Result<Json> write_service_definition(const ServiceArgs& args, const std::filesystem::path& output) {
  // Keys in ascending byte order.
  Json definition = Json::object();
  definition["account"] = std::string(kServiceAccountPrefix) + args.name;
  // The arguments stay separate and unquoted here, unlike the single line that
  // service_command_line builds.
  definition["arguments"] = Json::array(
      {"--config", args.config.string(), "--config-format", args.config_format, "--service-run", args.name});
  definition["executable"] = args.executable.string();
  definition["name"] = args.name;
  definition["note"] =
      "SCM specification only; use --service-action install from an elevated native process after granting this "
      "virtual account the documented filesystem permissions";
  definition["schema"] = "zorv-windows-service/1";
  definition["start"] = "automatic";
  definition["type"] = "own-process";
  std::string text = pretty_json(definition);
  // Relies on pretty_json ending its text with a line feed; without one this would cut off the
  // closing brace.
  text.pop_back();  // no line feed after the closing brace

  if (!output.is_absolute()) return Error("output path must be absolute", ErrorKind::invalid_input);
  auto file = create_exclusive_file(output.string());
  if (!file) return std::move(file).error().context("failed to create new unit file at " + output.string());
  if (Status written = write_whole(*file, text); !written) {
    // A definition cut short is none: the file this run created goes again, so that nothing
    // half-written is left to be read, and a new run can create it.
    std::error_code ignored;
    // The removal's own error is dropped so that the caller sees why the write failed.
    std::filesystem::remove(output, ignored);
    return std::move(written).error();
  }

  Json report = Json::object();
  report["action"] = "generate";
  // Counted after the line feed was taken off, so it equals the size of the file.
  report["bytes"] = text.size();
  report["path"] = output.string();
  report["platform_note"] = "native service definition only; no installation was performed";
  return report;
}

Result<Json> run_service_action(const std::string& action, const ServiceArgs& args,
                                const std::optional<std::filesystem::path>& output) {
  // The name is checked first because the account and the command line are both built from it. The
  // values of the next two checks are discarded; they run for their errors alone, before any
  // action is looked at, so an unknown action with a bad name reports the name.
  KESTRO_TRY(validate_service_name(args.name));
  KESTRO_TRY(check_service_user(args));
  KESTRO_TRY(service_command_line(args));
  if (args.config_format != "auto" && args.config_format != "toml" && args.config_format != "apache")
    return Error("invalid config format: " + args.config_format, ErrorKind::invalid_input);
  for (const auto& [what, path] : {std::pair{"executable", &args.executable}, std::pair{"config", &args.config}})
    if (!path->is_absolute()) return Error(std::string(what) + " path must be absolute", ErrorKind::invalid_input);

  if (action == "install" || action == "status" || action == "remove") return manage_windows_service(action, args);
  if (action == "generate") {
    if (!output) return Error("generate requires an output path", ErrorKind::invalid_input);
    return write_service_definition(args, *output);
  }
  return Error("unknown service action: " + action, ErrorKind::invalid_input);
}

// ---------------------------------------------------------------------------------------------

std::string service_status_datagram(const ServiceStatus& status) {
  // Widened before multiplying: 180000 ms gives 180000000, but in 32 bits any hint above 4294967
  // ms would wrap.
  const std::string extension = "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint} * 1000);
  switch (status.current_state) {
    case ServiceState::start_pending:
      return "STATUS=starting\n" + extension;
    case ServiceState::running:
      return "READY=1\nSTATUS=running";
    case ServiceState::stop_pending:
      return "STOPPING=1\nSTATUS=stopping\n" + extension;
    case ServiceState::stopped:
    case ServiceState::not_reported:
      break;
  }
  return {};
}

ServiceStatusRecord::ServiceStatusRecord(Clock clock) : clock_(std::move(clock)) {}

// clock_ is declared before heartbeat_start_ and so is initialised first; the last initialiser
// must call the member, as the parameter has been moved from by then.
ServiceStatusRecord::ServiceStatusRecord(Clock clock, const ServiceStatus& initial)
    : clock_(std::move(clock)),
      status_(initial),
      registered_(initial.current_state != ServiceState::not_reported),
      heartbeat_start_(clock_()) {}

std::string ServiceStatusRecord::begin_start() {
  registered_ = true;
  status_.current_state = ServiceState::start_pending;
  status_.check_point = 1;
  status_.wait_hint = kStartWaitHintMs;
  heartbeat_start_ = clock_();
  return service_status_datagram(status_);
}

ServiceStatusRecord::ControlStep ServiceStatusRecord::control(std::uint32_t code) {
  if (!registered_) return {kServiceControlNotImplemented, {}, false};
  const ServiceState state = status_.current_state;
  switch (code) {
    case kServiceControlStop:
    case kServiceControlShutdown:
      // A repeated stop counts as handled but changes nothing: the empty result carries no report
      // and no signal, and the checkpoint is not set back to 1.
      if (state == ServiceState::stopped || state == ServiceState::stop_pending) return {};
      status_.current_state = ServiceState::stop_pending;
      status_.controls_accepted = 0;
      status_.check_point = 1;
      status_.wait_hint = kStopWaitHintMs;
      return {kServiceControlHandled, service_status_datagram(status_), true};
    case kServiceControlInterrogate:
      if (state == ServiceState::stopped) return {};
      return {kServiceControlHandled, service_status_datagram(status_), false};
    default:
      return {kServiceControlNotImplemented, {}, false};
  }
}

Result<std::string> ServiceStatusRecord::ready(bool stop_signalled) {
  // Either sign of a stop is enough, so a stop signal that the record does not show yet still
  // prevents a late READY=1.
  if (stop_signalled || status_.current_state != ServiceState::start_pending)
    return Error("service is stopping before readiness");
  status_.current_state = ServiceState::running;
  status_.controls_accepted = 5;  // stop and shutdown
  status_.check_point = 0;
  status_.wait_hint = 0;
  return service_status_datagram(status_);
}

ServiceStatusRecord::Tick ServiceStatusRecord::heartbeat_tick() {
  Tick tick;
  const auto now = clock_();
  switch (status_.current_state) {
    case ServiceState::running:
      return tick;
    case ServiceState::start_pending:
    case ServiceState::stop_pending:
      break;
    case ServiceState::stopped:
    case ServiceState::not_reported:
      tick.end = true;
      return tick;
  }
  // An overlong start falls through to the stop branch in the same tick, so its first stop report
  // goes out at once. With a start at 0 s, a tick at 180 s still reports starting, and one at 181
  // s switches to stopping.
  if (status_.current_state == ServiceState::start_pending && now - heartbeat_start_ > kStartLimit) {
    status_.current_state = ServiceState::stop_pending;
    status_.wait_hint = kStopWaitHintMs;
    tick.set_stop = true;
  }
  if (status_.current_state == ServiceState::stop_pending) {
    // The limit runs from the first tick that sees the stop, not from the control that asked for
    // it. Noted at 181 s, the stop is still reported at 271 s, and a tick at 272 s ends the
    // heartbeat.
    if (!stop_noted_) stop_noted_ = now;
    if (now - *stop_noted_ > kStopReportLimit) {
      tick.end = true;
      return tick;
    }
  }
  // Stays at the maximum, since wrapping to 0 would make progress appear to run backwards. The
  // datagram leaves the checkpoint out, so ticks within one state send the same text.
  if (status_.check_point < std::numeric_limits<std::uint32_t>::max()) ++status_.check_point;
  tick.report = service_status_datagram(status_);
  return tick;
}

void ServiceStatusRecord::stopped(bool failed) {
  // The first call decides the outcome: a later one with another `failed` cannot alter the exit
  // codes. The next heartbeat tick sees the stopped state and ends.
  if (!registered_ || status_.current_state == ServiceState::stopped) return;
  status_.current_state = ServiceState::stopped;
  status_.controls_accepted = 0;
  status_.check_point = 0;
  status_.wait_hint = 0;
  if (failed) {
    status_.win32_exit_code = 1066;
    status_.service_specific_exit_code = 1;
  }
}

}  // namespace kestro
