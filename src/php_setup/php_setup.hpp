// The PHP doctor (--doctor-php): finding the PHP executables of the machine, running each one
// briefly to learn its version, SAPI, modules and INI files, checking PHP endpoints for a
// transport connection, and the "zorv-php-doctor/1" report of all of it.
//
// The command runs as one task: discovery, then the executables one at a time ("-v", "-m", "-i",
// each on the blocking pool), then the endpoints one at a time, then the report. It never installs
// PHP, never starts a service and writes no log events of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace kestro::php_setup {

// ---------------------------------------------------------------------------------------------
// Discovery

inline constexpr std::size_t kMaxExplicitPhpBinaries = 16;
inline constexpr std::size_t kMaxPhpCandidates = 16;
inline constexpr std::size_t kMaxPathDirectories = 32;
// Searched last, after PHP_DIR and PATH.
inline constexpr std::string_view kFixedPhpDirectory = "/usr/bin";
// Tried in each searched directory, in this order.
inline constexpr std::string_view kPhpExecutableNames[] = {"php-cgi", "lsphp", "php"};

// The candidates found so far: canonical paths in discovery order, and every canonical path of a
// regular file met (also one passed over because the list was full).
struct PhpCandidates {
  std::vector<std::string> paths;
  std::set<std::string> seen;
};

// Offers one path. An explicit path (--php-binary) runs as given, but must be absolute ("--php-binary
// must be an absolute trusted path") and name a regular file, links followed ("explicit PHP binary
// does not exist or is not a file"). A searched path that does not qualify is passed over
// silently: not absolute, missing, not a regular file, or one that a user other than ours and root
// could change (the file, or any directory on its canonical path). A file already seen, or one
// beyond the 16th, is passed over in either mode.
Status add_php_candidate(PhpCandidates& candidates, const std::string& candidate, bool explicit_candidate);

// The directories searched without --php-binary, in order: `php_dir` whole (PHP_DIR), the first
// 32 absolute entries of `path` split at ':' (PATH; empty and relative entries are dropped
// without counting), then /usr/bin. An unset variable is null.
std::vector<std::string> php_search_directories(const char* php_dir, const char* path);

// The executables found in `directories`: each of the three names in each directory, in order.
std::vector<std::string> search_php_binaries(const std::vector<std::string>& directories);

// The executables the doctor probes: exactly the explicit ones when any are given ("at most 16
// explicit PHP binaries" beyond 16, before any is looked at), else those of the search over the
// process's PHP_DIR and PATH.
Result<std::vector<std::string>> discover_php_binaries(const std::vector<std::filesystem::path>& explicit_binaries);

// ---------------------------------------------------------------------------------------------
// Diagnostic runs and their output

inline constexpr std::chrono::seconds kDiagnosticTimeLimit{2};
// Bytes accepted on each output stream; one more is read to tell a longer stream.
inline constexpr std::size_t kDiagnosticOutputCap = 131072;

// Runs `binary` with the one argument `argument` ("-v", "-m" or "-i"), with the environment and
// working directory of this process and standard input from /dev/null, in a process group of its
// own, under the 2-second limit, and returns its standard output whole. The group is killed when
// the run ends, so nothing the executable started outlives it. Errors: "cannot execute PHP binary"
// (cause: the OS error), "PHP diagnostic command exceeded two seconds", a read or wait error,
// "PHP diagnostic output exceeded 128 KiB" (either stream), "PHP diagnostic command exited
// unsuccessfully (exit code: N)" or "(signal: N)", "PHP diagnostic output is not UTF-8" (cause:
// the decoding error). Blocks: call it on the blocking pool.
Result<std::string> run_php_diagnostic_command(const std::string& binary, const std::string& argument);

// What "-v" says: the version word and the SAPI ("cli", "cgi-fcgi", "fpm-fcgi" or "litespeed").
struct PhpVersionBanner {
  std::string version;
  std::string sapi;
  friend bool operator==(const PhpVersionBanner&, const PhpVersionBanner&) = default;
};

// The first line beginning "PHP ": its second word is the version (at least three parts split at
// '.', the first two of ASCII digits only, at most 64 bytes), the text between the first '(' and
// the next ')' the SAPI. Errors: "not a PHP version response", "missing PHP version", "malformed
// PHP version", "missing PHP SAPI", "unsupported PHP SAPI".
Result<PhpVersionBanner> parse_php_version_banner(std::string_view output);

// The entries of "-m" between the "[PHP Modules]" line and "[Zend Modules]" (or the end), trimmed,
// in order, empty lines left out. Errors: "runtime did not return a PHP module inventory",
// "invalid module inventory entry" (over 80 bytes, or a byte other than ASCII letters, digits,
// space, '-' and '_'), "too many PHP modules" (over 256), "empty PHP module inventory".
Result<std::vector<std::string>> parse_module_inventory(std::string_view output);

// The value of the first line of "-i" output that reads `key` " => " value exactly (the key
// unchanged, the value at most 4096 bytes, without '<'), unchanged; nothing when no line matches.
// The HTML form (php-cgi's) therefore yields nothing.
std::optional<std::string> find_phpinfo_value(std::string_view output, std::string_view key);

// The WordPress module set, in its order.
std::vector<std::string> wordpress_php_modules();

// The modules a site needs: the WordPress set plus `explicit_modules` for the profile
// "wordpress"; otherwise `explicit_modules`, or the default set when there are none. Lower-cased
// (ASCII), without duplicates, sorted by bytes.
std::vector<std::string> required_php_modules(std::string_view profile,
                                              const std::vector<std::string>& explicit_modules);

// The names of `required`, in its order, that `inventory` lacks (ASCII letters compared without
// regard to case).
std::vector<std::string> missing_modules(const std::vector<std::string>& required,
                                         const std::vector<std::string>& inventory);

// ---------------------------------------------------------------------------------------------
// Reports

// What the doctor learnt about one executable.
struct RuntimeReport {
  std::optional<std::string> backend;  // "fpm", "lsapi" or nothing
  std::string binary;                  // the canonical path discovery gave
  std::vector<std::string> diagnostics;
  std::optional<std::string> loaded_ini;
  std::vector<std::string> missing_wordpress_modules;
  bool module_inventory_complete = false;
  std::vector<std::string> modules;
  std::optional<std::string> sapi;
  std::optional<std::string> scan_ini_directory;
  std::optional<std::string> scanned_ini_files;
  bool supported_series = false;
  std::optional<std::string> version;
  friend bool operator==(const RuntimeReport&, const RuntimeReport&) = default;
};

// Probes one executable: "-v", then (unless its SAPI is "litespeed") "-m" and "-i". A failed run
// or refused output becomes a diagnostic of the report, never an error. Blocks: call it on the
// blocking pool.
RuntimeReport probe_php_runtime(const std::string& binary);

inline constexpr std::string_view kEndpointVerification =
    "transport connection only; runtime version and protocol are not attested by an open socket";

// The result of one endpoint check.
struct EndpointReport {
  std::string endpoint;  // as given
  std::string backend;   // "fpm" or "lsapi", as given
  bool reachable = false;
  std::string verification{kEndpointVerification};
  std::optional<std::string> diagnostic;  // why not reachable
  friend bool operator==(const EndpointReport&, const EndpointReport&) = default;
};

// The printed document, "zorv-php-doctor/1".
struct PhpDoctorReport {
  std::vector<EndpointReport> endpoints;
  std::optional<std::string> generated_config;  // the --write-php-config path as typed, once written
  std::string host_architecture;
  std::vector<std::string> managed_required_modules;
  std::vector<RuntimeReport> runtimes;
  std::string site_profile;
};

// Every object with its keys in ascending byte order. Fails with "path contains invalid UTF-8
// characters" when a runtime's binary or the generated configuration's path is not UTF-8.
Result<Json> to_json(const PhpDoctorReport& report);
Json to_json(const RuntimeReport& runtime);
Json to_json(const EndpointReport& endpoint);

// ---------------------------------------------------------------------------------------------
// Endpoints

inline constexpr std::chrono::milliseconds kEndpointTimeLimit{750};

// Checks that something accepts TCP connections at `endpoint` ("tcp:" and a literal loopback
// address with a non-zero port; any other text fails with the endpoint parser's error and nothing
// is sent anywhere): connects within 750 ms and closes at once, without a byte either way. An
// unreachable endpoint is a report, not an error.
boost::asio::awaitable<Result<EndpointReport>> check_php_endpoint(std::string endpoint, std::string backend);

// The endpoints of the command line: with --config (at most 1 MiB, loaded in --config-format),
// each site's php_fpm_socket ("fpm") else lsphp_socket ("lsapi"), each site's endpoints validated
// first; then --php-endpoint with --php-backend. Checked one at a time, in that order.
boost::asio::awaitable<Result<std::vector<EndpointReport>>> check_doctor_endpoints(const Cli& cli);

// ---------------------------------------------------------------------------------------------
// The command

// --doctor-php: discovery, the probes, the legacy opt-in, the endpoint checks and the printed
// report. On an error nothing is printed.
boost::asio::awaitable<Status> run_php_setup(const Cli& cli);

}  // namespace kestro::php_setup
