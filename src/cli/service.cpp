#include "cli/service.hpp"

#include <limits>
#include <string>

#include "common/utf8.hpp"

namespace kestro {

Status validate_service_name(std::string_view name) {
  constexpr std::string_view kPrefix = "kestrohttp-";
  constexpr std::string_view kLegacyPrefix = "zorv-web-";
  constexpr size_t kMaxLength = 63;
  const bool prefixed = (name.starts_with(kPrefix) && name.size() > kPrefix.size()) ||
                        (name.starts_with(kLegacyPrefix) && name.size() > kLegacyPrefix.size());
  if (!prefixed)
    return Error("service name must start with '" + std::string(kPrefix) + "' and have a suffix",
                 ErrorKind::invalid_input);
  if (name.size() > kMaxLength)
    return Error("service name too long (max " + std::to_string(kMaxLength) + ")", ErrorKind::invalid_input);
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return Error("service name must be ASCII letters, digits, '-' or '_' only", ErrorKind::invalid_input);
  }
  return ok();
}

Result<std::string> to_wide_service_text(std::string_view text) {
  if (std::optional<Utf8Error> bad = utf8_error(text)) return Error(bad->message(), ErrorKind::invalid_data);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 and DEL are single bytes; C1 (U+0080..U+009F) is encoded as 0xC2 0x80..0x9F.
    const bool c0 = byte < 0x20 || byte == 0x7f;
    const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c0 || c1) return Error("service argument contains a control character", ErrorKind::invalid_input);
  }
  return std::string(text);
}

// ---------------------------------------------------------------------------------------------

std::string service_status_datagram(const ServiceStatus& status) {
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
  if (status_.current_state == ServiceState::start_pending && now - heartbeat_start_ > kStartLimit) {
    status_.current_state = ServiceState::stop_pending;
    status_.wait_hint = kStopWaitHintMs;
    tick.set_stop = true;
  }
  if (status_.current_state == ServiceState::stop_pending) {
    if (!stop_noted_) stop_noted_ = now;
    if (now - *stop_noted_ > kStopReportLimit) {
      tick.end = true;
      return tick;
    }
  }
  if (status_.check_point < std::numeric_limits<std::uint32_t>::max()) ++status_.check_point;
  tick.report = service_status_datagram(status_);
  return tick;
}

void ServiceStatusRecord::stopped(bool failed) {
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
