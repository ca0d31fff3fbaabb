// A managed worker's settings for tests: the real PHP-CGI binary with its pin and version, a
// public root and a private runtime directory in a temporary directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/hash.hpp"
#include "config/config.hpp"
#include "support/support.hpp"

namespace kestro::php_worker::testing {

inline constexpr const char* kPhpCgi = "/usr/bin/php-cgi8.2";
inline constexpr const char* kPhpCgiDir = "/etc/php/8.2/cgi";
inline constexpr const char* kPhpCli = "/usr/bin/php8.2";

// PHP_VERSION of the installed CLI.
inline const std::string& installed_php_version() {
  static const std::string version = kestro::testing::run({kPhpCli, "-n", "-r", "echo PHP_VERSION;"}).out;
  return version;
}

// The outermost message of a failed result, or "" for a success.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string() : result.error().message();
}

struct WorkerFixture {
  kestro::testing::TempDir tmp;
  std::string root;
  std::string runtime;
  PhpWorkerSettings settings;

  WorkerFixture() {
    root = tmp.mkdir("www").string();
    runtime = (tmp.path() / "run").string();
    ::mkdir(runtime.c_str(), 0700);
    settings.kind = "cgi";
    settings.binary = kPhpCgi;
    settings.binary_sha256 = to_hex(*sha256_file(kPhpCgi));
    settings.expected_version = installed_php_version();
    settings.runtime_dir = runtime;
  }
  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
};

}  // namespace kestro::php_worker::testing
