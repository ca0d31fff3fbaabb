// Private to the managed-worker library: the names in a worker's runtime directory, how paths
// below it are formed, and the policy lines its generated INI files share.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestro::php_worker::detail {

inline constexpr std::string_view kScanDirName = "ini.d";
inline constexpr std::string_view kPhpIniName = "php.ini";
inline constexpr std::string_view kSocketName = "php-cgi.sock";
inline constexpr std::string_view kWorkerLogName = "worker.log";
inline constexpr std::string_view kPreviousLogName = "previous.log";
inline constexpr std::string_view kProbeName = "probe.php";
inline constexpr std::string_view kTempDirName = "tmp";

// The generated names allowed in the scan directory: "80-local.ini", "99-policy.ini" and
// "10-operator-000.ini" to "10-operator-127.ini".
inline bool is_generated_scan_name(std::string_view name) {
  if (name == "80-local.ini" || name == "99-policy.ini") return true;
  constexpr std::string_view prefix = "10-operator-";
  if (name.size() != prefix.size() + 3 + 4 || !name.starts_with(prefix) || !name.ends_with(".ini")) return false;
  int value = 0;
  for (char c : name.substr(prefix.size(), 3)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 127;
}

// `directory` and `name` joined by one '/'.
inline std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The managed time, error and log lines that 99-policy.ini states once globally and again in each
// PATH section: max_execution_time, display_errors, display_startup_errors, expose_php, log_errors
// and error_log (php-errors.log below `runtime_text`, the runtime directory in PHP form).
std::string managed_policy_lines(const PhpWorkerSettings& settings, std::string_view runtime_text);

}  // namespace kestro::php_worker::detail
