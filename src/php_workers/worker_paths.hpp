// Private to the managed-worker library: the names of a worker's runtime directory and how paths
// below it are formed.
#pragma once

#include <string>
#include <string_view>

namespace kestro::php_worker::detail {

inline constexpr std::string_view kScanDirName = "ini.d";
inline constexpr std::string_view kPhpIniName = "php.ini";
inline constexpr std::string_view kSocketName = "php-cgi.sock";
inline constexpr std::string_view kWorkerLogName = "worker.log";
inline constexpr std::string_view kPreviousLogName = "previous.log";
inline constexpr std::string_view kProbeName = "probe.php";

// `directory` and `name` joined by one '/'.
inline std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kestro::php_worker::detail
