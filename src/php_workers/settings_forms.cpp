// The TOML and JSON forms of a worker's settings.
#include <cstdint>
#include <utility>

#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"

namespace kestro::php_worker {

namespace {

// Turns a worker's settings into TOML lines or appends them as compact JSON. Both forms first pass
// through require_utf8, so text that is not valid UTF-8 is refused before any output is made. The
// TOML form also checks its 64-bit durations, since its integer range is narrower than the
// fields'.
constexpr std::string_view kInvalidUtf8 = "path contains invalid UTF-8 characters";

// An absent ini path counts as valid. The paths, kind, digest, version and module names share one
// error, so the message does not tell which field failed.
Status require_utf8(const PhpWorkerSettings& s) {
  bool valid = is_valid_utf8(s.binary) && is_valid_utf8(s.runtime_dir) && (!s.ini || is_valid_utf8(*s.ini)) &&
               is_valid_utf8(s.kind) && is_valid_utf8(s.binary_sha256) && is_valid_utf8(s.expected_version);
  for (const std::string& m : s.required_modules) valid = valid && is_valid_utf8(m);
  if (!valid) return Error(std::string(kInvalidUtf8), ErrorKind::invalid_data);
  return ok();
}

}  // namespace

Result<std::string> worker_settings_to_toml(const PhpWorkerSettings& s) {
  KESTRO_TRY(require_utf8(s));
  // TOML integers are signed 64-bit.
  const std::pair<std::string_view, std::uint64_t> wide[] = {
      {"startup_seconds", s.startup_seconds},
      {"restart_window_seconds", s.restart_window_seconds},
      {"restart_backoff_seconds", s.restart_backoff_seconds},
      {"request_timeout_seconds", s.request_timeout_seconds},
  };
  // 9223372036854775807 is accepted and one more is refused, with the key named in the error.
  for (const auto& [key, value] : wide)
    if (value > static_cast<std::uint64_t>(INT64_MAX))
      return Error("php_worker " + std::string(key) + " is too large for TOML", ErrorKind::invalid_input);
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    out.append(key);
    out += " = ";
    out += value;
    out.push_back('\n');
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  line("kind", toml_quote(s.kind));
  line("binary", toml_quote(s.binary));
  line("binary_sha256", toml_quote(s.binary_sha256));
  line("expected_version", toml_quote(s.expected_version));
  line("runtime_dir", toml_quote(s.runtime_dir));
  // TOML has no null, so an unset path is expressed by leaving the key out.
  if (s.ini) line("ini", toml_quote(*s.ini));
  line("development_binary", flag(s.development_binary));
  line("allow_legacy", flag(s.allow_legacy));
  line("disable_ini_scan", flag(s.disable_ini_scan));
  line("max_children", std::to_string(s.max_children));
  // The separator goes before each element but the first, so there is no trailing comma and an
  // empty list gives [].
  std::string modules = "[";
  for (size_t i = 0; i < s.required_modules.size(); ++i) {
    if (i > 0) modules += ", ";
    modules += toml_quote(s.required_modules[i]);
  }
  modules += "]";
  line("required_modules", modules);
  line("startup_seconds", std::to_string(s.startup_seconds));
  line("max_restarts", std::to_string(s.max_restarts));
  line("restart_window_seconds", std::to_string(s.restart_window_seconds));
  line("restart_backoff_seconds", std::to_string(s.restart_backoff_seconds));
  line("memory_limit_mib", std::to_string(s.memory_limit_mib));
  line("request_timeout_seconds", std::to_string(s.request_timeout_seconds));
  return out;
}

// Appends to out and keeps what the caller already put there; when the UTF-8 check fails, out is
// left untouched.
Status worker_settings_to_json(const PhpWorkerSettings& s, std::string& out) {
  KESTRO_TRY(require_utf8(s));
  out += compact_json(to_json(s));
  return ok();
}

}  // namespace kestro::php_worker
