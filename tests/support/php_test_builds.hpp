// Native test programs built against the machine's PHP 8.2 with one compiler call each: the
// KestroCache test extension (tests/support/kestrocache_ext) and the PHP shim
// (tests/support/php_shim), which runs a real PHP and rewrites its standard output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

// Builds the test extension of `version` at `out` with extra -D definitions (such as
// "KESTROCACHE_NO_STATS" or "KESTROCACHE_BACKEND=\"shared\""). False, with a test failure for a
// compiler error, when it cannot be built; false without one where php-config8.2 or cc is missing.
bool build_test_kestrocache_at(const std::filesystem::path& out, const std::string& version,
                               const std::vector<std::string>& defines = {});
// The bytes of the extension built in `dir`, or nothing.
std::optional<std::string> build_test_kestrocache(const std::filesystem::path& dir, const std::string& version);

struct PhpShimOptions {
  std::string php = "/usr/bin/php8.2";
  // One or two replacements on standard output (the first pair is required by the shim).
  std::vector<std::pair<std::string, std::string>> replace;
  std::optional<std::string> log;                                    // each run appends its arguments
  std::optional<std::pair<std::string, std::string>> swap_on_info;  // renamed during "-i"
  // (text, file): a run with an argument that holds the text waits for the file before PHP starts.
  std::optional<std::pair<std::string, std::string>> hold = std::nullopt;
};

// Builds the shim at `out`. False (with a test failure for a compiler error) when it cannot.
bool build_php_shim(const std::filesystem::path& out, const PhpShimOptions& options);

// The version php-config8.2 reports ("8.2.36"), empty where it is missing.
std::string php82_version();

}  // namespace kestro::testing
