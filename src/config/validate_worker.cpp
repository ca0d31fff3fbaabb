// The managed PHP worker settings of one site and the placement of its runtime directory.
#include "common/text.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "config/validate.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

constexpr std::string_view trusted_paths_error = "worker binary/runtime directory must be absolute trusted paths";
constexpr std::string_view outside_roots_error = "PHP runtime/probe/log files must be outside all public roots";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Absolute, UTF-8, and free of the bytes that would break the worker's generated files and
// command lines (NUL, line feed, carriage return, double quote, semicolon).
bool is_plain_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (!is_valid_utf8(path)) return false;
  return path.find_first_of(std::string_view("\0\n\r\";", 5)) == std::string_view::npos;
}

// The three dot-separated parts of a version whose last part is 1 to 4 ASCII digits.
bool split_version(std::string_view version, std::string_view& major, std::string_view& minor) {
  size_t first = version.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view patch = version.substr(second + 1);
  if (patch.empty() || patch.size() > 4) return false;
  for (char c : patch)
    if (!is_digit(c)) return false;
  major = version.substr(0, first);
  minor = version.substr(first + 1, second - first - 1);
  return true;
}

bool is_valid_pin(std::string_view pin) {
  if (pin.size() != 64) return false;
  for (char c : pin)
    if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool limits_in_bounds(const PhpWorkerSettings& s) {
  if (s.max_children < 1 || s.max_children > 16) return false;
  if (s.kind == "cgi" && s.max_children != 1) return false;
  if (s.startup_seconds < 2 || s.startup_seconds > 120) return false;
  if (s.max_restarts < 1 || s.max_restarts > 20) return false;
  if (s.restart_window_seconds < 10 || s.restart_window_seconds > 600) return false;
  if (s.restart_backoff_seconds < 1 || s.restart_backoff_seconds > 30) return false;
  if (s.memory_limit_mib < 64 || s.memory_limit_mib > 1024) return false;
  if (s.request_timeout_seconds < 1 || s.request_timeout_seconds > 300) return false;
  return true;
}

bool valid_modules(const std::vector<std::string>& modules) {
  if (modules.size() > 32) return false;
  for (const std::string& name : modules) {
    if (name.empty() || name.size() > 80) return false;
    for (char c : name) {
      bool okay = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '_';
      if (!okay) return false;
    }
  }
  return true;
}

std::string join(std::string base, const std::vector<std::string>& tail) {
  for (const std::string& part : tail) {
    if (base.empty() || base.back() != '/') base.push_back('/');
    base += part;
  }
  return base;
}

}  // namespace

bool is_stable_php_series(std::string_view version) {
  std::string_view major, minor;
  if (!split_version(version, major, minor)) return false;
  return major == "8" && minor.size() == 1 && minor[0] >= '2' && minor[0] <= '5';
}

bool is_legacy_php_series(std::string_view version) {
  std::string_view major, minor;
  if (!split_version(version, major, minor)) return false;
  return (major == "7" && minor == "4") || (major == "8" && (minor == "0" || minor == "1"));
}

Result<std::string> nearest_existing_ancestor(const std::string& runtime_dir) {
  std::string current = runtime_dir;
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    if (!current.empty() && path_facts(current)) break;
    size_t slash = current.rfind('/');
    if (current.empty() || current == "/" || slash == std::string::npos)
      return Error("runtime has no existing ancestor", ErrorKind::not_found);
    std::string name = current.substr(slash + 1);
    if (!name.empty()) missing.push_back(std::move(name));
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  std::string base = KESTRO_TRY(canonical_path(current));
  std::vector<std::string> tail(missing.rbegin(), missing.rend());

  // The missing part does not exist yet, so its "." and ".." can only be read by the text: fold
  // them, then resolve again so an ancestor reached through ".." is canonical too.
  bool has_dots = false;
  for (const std::string& part : tail) has_dots = has_dots || part == "." || part == "..";
  if (!has_dots) return join(base, tail);
  std::vector<std::string> folded;
  for (const std::string& part : tail) {
    if (part == ".") continue;
    if (part == "..") {
      if (!folded.empty()) {
        folded.pop_back();
      } else if (base != "/") {
        base = base.substr(0, std::max<size_t>(base.rfind('/'), 1));
      }
      continue;
    }
    folded.push_back(part);
  }
  return nearest_existing_ancestor(join(base, folded));
}

Status validate_php_worker_settings(const PhpWorkerSettings& s, const std::string& public_root) {
  // 1. The kind: only PHP-CGI is run here.
  if (s.kind == "fpm" || s.kind == "lsapi")
    return Error("managed FPM/LSAPI are Unix-only; Windows uses native PHP-CGI FastCGI");
  if (s.kind != "cgi") return Error("php_worker kind must be fpm, lsapi or cgi");

  // 2. The executable (a regular file, checked on the open handle that is hashed in step 10) and
  //    the runtime directory.
  if (!is_plain_absolute_path(s.binary) || !is_plain_absolute_path(s.runtime_dir))
    return Error(std::string(trusted_paths_error));
  auto binary = open_regular_file(s.binary);
  if (!binary) return Error(std::string(trusted_paths_error));

  // 3.-6.
  if (!is_valid_pin(s.binary_sha256)) return Error("php_worker requires a 64-character SHA-256 pin");
  if (!is_stable_php_series(s.expected_version) && !(s.allow_legacy && is_legacy_php_series(s.expected_version)))
    return Error("managed PHP requires stable 8.2–8.5 or an explicit pinned legacy-runtime opt-in");
  if (!limits_in_bounds(s))
    return Error("managed PHP limits are outside supported bounds; CGI currently uses one process");
  if (!valid_modules(s.required_modules)) return Error("invalid required PHP modules");

  // 7. The operator INI file.
  std::optional<std::string> ini_path;
  if (s.ini) {
    if (!is_plain_absolute_path(*s.ini)) return Error("php_worker ini must be an absolute existing file");
    auto ini = open_regular_file(*s.ini);
    if (!ini) return Error("php_worker ini must be an absolute existing file");
    ini_path = KESTRO_TRY(final_path(*ini));
  }

  // 8. The local INI profile.
  if (s.local_ini_profile &&
      (s.local_ini_profile->size() > 65536 || s.local_ini_profile->find('\0') != std::string::npos))
    return Error("local PHP INI profile exceeds 64 KiB or contains NUL");

  // 9. Runtime files (and the INI file) outside the public root.
  std::string runtime = KESTRO_TRY(nearest_existing_ancestor(s.runtime_dir));
  std::string root = KESTRO_TRY(canonical_path(public_root));
  if (path_within(runtime, root)) return Error(std::string(outside_roots_error));
  if (ini_path && path_within(*ini_path, root)) return Error(std::string(outside_roots_error));

  // 10. The executable's digest against its pin.
  Sha256Digest digest = KESTRO_TRY(sha256_file(binary->fd()));
  if (to_hex(digest) != ascii_lower(s.binary_sha256))
    return Error("PHP executable hash does not match the configured pin");
  return ok();
}

}  // namespace kestro
