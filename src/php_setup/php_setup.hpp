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
#include "config/model.hpp"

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
// Site configuration writer (--write-php-config)
//
// Four variants of one new PHP site: external TOML, external Apache-style, managed TOML (the
// worker settings inside) and managed Apache-style (the worker settings in a companion file beside
// it). Every text ends each line with a line feed alone. Nothing is written before every check
// has passed, no existing file is ever replaced, and each file appears whole or not at all.

// The external TOML text of one site. Refuses a host that holds ':' or that the authority parser
// changes ("--site-host must be a hostname or IPv4 without a port"; so no port, trailing dot or
// IPv6 brackets), a host the parser refuses (its error), and a root that is not UTF-8 ("site root
// must be Unicode"). Host, root and endpoint go in through toml_quote; the endpoint's key is
// lsphp_socket for the backend "lsapi", php_fpm_socket otherwise.
Result<std::string> generate_site_toml(std::string_view root, std::string_view host, std::string_view endpoint,
                                       std::string_view backend);

// The external Apache-style text: the checks of generate_site_toml, then a root or endpoint that
// holds a double quote, a line break, "${" (which the importer would expand) or ends in a
// backslash (which would escape its closing quote) is refused ("Apache generated paths/endpoints
// cannot contain quotes or line breaks"). The backend "lsapi" gets a KestroLSAPIEndpoint line;
// otherwise a FilesMatch block whose handler is proxy:fcgi://ADDRESS/ for "tcp:ADDRESS" or
// proxy:unix:...|fcgi://localhost/ for "unix:..." ("invalid PHP endpoint" for anything else).
Result<std::string> generate_apache_site(std::string_view root, std::string_view host, std::string_view endpoint,
                                         std::string_view backend);

// The admin pipe of a managed site: \\.\pipe\zorvweb-php- and the first 24 hexadecimal digits of
// the SHA-256 of the runtime directory's bytes as typed. The same directory always gives the same
// name.
std::string managed_admin_pipe(std::string_view runtime_dir);

// The managed Apache form's companion path: `output` with its extension set to "php-worker.toml"
// (shop.conf gives shop.php-worker.toml, shop gives shop.php-worker.toml, .conf gives
// .conf.php-worker.toml).
std::string worker_companion_path(std::string_view output);

// The managed TOML text: the external text without its endpoint line, then [sites.php_worker]
// with the settings, and admin_socket first. Besides the errors of generate_site_toml and
// worker_settings_to_toml: "Unicode runtime directory required".
Result<std::string> generate_managed_site_toml(std::string_view root, std::string_view host,
                                               const PhpWorkerSettings& settings);

struct ManagedApacheSite {
  std::string output;     // the site, naming the admin pipe and the companion
  std::string companion;  // the worker settings alone
};

// The managed Apache-style texts for the output file `output`. Errors, in order: "Apache worker
// companion path must be absolute", those of generate_apache_site, "worker companion must be
// Unicode", "invalid worker companion path" (a quote, a line break, "${" or a final backslash),
// "Unicode runtime directory required", and those of worker_settings_to_toml.
Result<ManagedApacheSite> generate_managed_apache_site(std::string_view root, std::string_view host,
                                                       const PhpWorkerSettings& settings, std::string_view output);

// The write mode of the doctor, after its probes and endpoint checks: selects the first runtime
// that fits the options, checks the site root (made canonical; "site root must be a directory")
// and, for an external site, that the --php-endpoint check found it reachable ("PHP endpoint is
// unreachable; no configuration written"); builds and validates the worker settings of a managed
// site; reads TOML texts back through the configuration model; then writes the new files. An
// output file that exists or cannot be created: "existing configurations are never overwritten"
// (cause: the OS error). The managed Apache form places the output first, then the companion;
// when the companion cannot be placed, the output is removed again (while it is still the file
// written) and the companion's error returned. Blocks: call it on the blocking pool.
Status write_site_configuration(const Cli& cli, const std::vector<RuntimeReport>& runtimes,
                                const std::vector<EndpointReport>& endpoints);

// ---------------------------------------------------------------------------------------------
// The command

// --doctor-php: discovery, the probes, the legacy opt-in, the endpoint checks, the write mode with
// --write-php-config, and the printed report. On an error nothing is printed.
boost::asio::awaitable<Status> run_php_setup(const Cli& cli);

}  // namespace kestro::php_setup
