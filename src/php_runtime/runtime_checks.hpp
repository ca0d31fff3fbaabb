// Checks of an installed PHP runtime: bounded runs of its pinned binaries, the facts the CLI
// reports about itself, the ABI rows of its phpinfo report, and the CA bundle it may carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "php_runtime/php_runtime.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Pinned runs

// The environment of a pinned or isolated PHP run and of a managed worker: PHP_INI_SCAN_DIR set to
// `scan_dir` (empty: PHP scans nothing), HOME, TEMP, TMP and TMPDIR the run directory, PATH
// "/usr/bin:/bin". Nothing of this process's own environment is passed on.
std::vector<std::string> php_child_environment(const std::string& run_dir, std::string_view scan_dir = {});

// The program of a run: its path, and the descriptor that was opened (and attested or hashed)
// once, which is then what executes. Without a descriptor the path is executed.
struct PinnedProgram {
  std::string path;
  const FileHandle* handle = nullptr;
};

inline constexpr std::chrono::milliseconds kPinnedRunLimit{10000};
inline constexpr std::size_t kPinnedOutputLimit = 1048576;

// Runs `program` once with `args` (each one argument, no shell) in `run_dir`, which is also its
// home and temporary directory, with php_child_environment(run_dir), standard input from
// /dev/null or, with a payload, a pipe fed with it. Returns standard output as printed. The run
// has its own process group, killed after the child's exit and on time-out. Refusals in order:
// "cannot execute pinned PHP diagnostic" (the OS error as cause), the read, write and wait errors
// themselves, "PHP diagnostic exceeded ten seconds", "PHP diagnostic exceeded 1 MiB" (either
// stream), "PHP diagnostic failed or emitted a startup diagnostic" (an exit status other than 0,
// or standard error holding anything but space, tab, LF, FF and CR), "PHP diagnostic output is not
// UTF-8" (the decoding error as cause).
Result<std::string> run_pinned_php(const PinnedProgram& program, const std::vector<std::string>& args,
                                   const std::string& run_dir, std::optional<std::string_view> payload = std::nullopt);
// The same under another time limit.
Result<std::string> run_pinned_php_within(const PinnedProgram& program, const std::vector<std::string>& args,
                                          const std::string& run_dir, std::optional<std::string_view> payload,
                                          std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------------------------
// Facts and phpinfo

// The script the CLI runs with "-r": it prints one JSON object of the nine facts.
inline constexpr std::string_view kFactsScript =
    "echo json_encode(['version'=>PHP_VERSION,'sapi'=>PHP_SAPI,'zts'=>(bool)PHP_ZTS,'modules'=>get_loaded_extensions(),"
    "'loaded_ini'=>php_ini_loaded_file()?:null,'scanned_ini_files'=>php_ini_scanned_files()?:null,'curl_cainfo'=>"
    "(string)ini_get('curl.cainfo'),'openssl_cafile'=>(string)ini_get('openssl.cafile'),'kestrocache_version'=>"
    "phpversion('KestroCache')?:null]);";

struct Facts {
  std::string version;
  std::string sapi;
  bool zts = false;
  std::vector<std::string> modules;
  std::optional<std::string> loaded_ini;
  std::optional<std::string> scanned_ini_files;
  std::string curl_cainfo;
  std::string openssl_cafile;
  std::optional<std::string> kestrocache_version;
  friend bool operator==(const Facts&, const Facts&) = default;
};

// The facts script's output, read strictly by the record reader (its messages): one object of
// the nine keys, optional ones absent or null, white space only after it.
Result<Facts> parse_facts(std::string_view output);

// The rows "PHP API", "PHP Extension" and "Zend Extension" of a phpinfo report must equal the
// artifact's php_api, zend_module_api and zend_extension_api ("PHP runtime ABI field {} differs
// from the signed catalog"); "Thread Safety" must be "enabled" for thread_safety "ZTS" and
// "disabled" otherwise ("PHP thread-safety metadata unavailable", "PHP runtime thread safety
// differs from the signed catalog").
Status verify_phpinfo_abi(std::string_view report, const Artifact& artifact);

// The text of `path` as generated INI files write it: UTF-8 ("PHP ini paths must be Unicode"),
// every backslash a forward slash for os "windows", else unchanged.
Result<std::string> ini_path_text(std::string_view path, std::string_view os);

// The artifact's modules without KestroCache (any letter case), at most the first 31.
std::vector<std::string> serving_probe_modules(const Artifact& artifact);

// ---------------------------------------------------------------------------------------------
// CA bundle and CA settings

inline constexpr std::size_t kCaBundleLimit = 4194304;
inline constexpr std::size_t kCaBundleMaxCertificates = 512;

// The slot's signed CA bundle: none when the artifact has no resources. Otherwise exactly one
// resource of kind "ca-bundle" with a 64-digit hexadecimal sha256 ("invalid signed PHP CA
// resource"), resolved in the slot (resolve_catalog_entrypoint) and private (attest_private_path),
// 1 to 4 MiB ("PHP CA bundle exceeds its 4 MiB bound or is empty"), of the signed digest ("PHP CA
// bundle differs from its signed file hash"), UTF-8 ("PHP CA bundle must be PEM text"), without
// "PRIVATE KEY" in any letter case ("PHP CA bundle may not contain private keys"), its PEM
// sections well formed ("invalid PHP CA certificate PEM"), each CERTIFICATE a trust anchor
// ("invalid PHP CA X.509 certificate"), at most 512 ("PHP CA bundle exceeds 512 certificates")
// and at least one ("PHP CA bundle contains no certificates"). Returns the joined path.
Result<std::optional<std::string>> verify_ca_bundle(const std::string& slot_dir, const Artifact& artifact);
// The same for the bundle's bytes alone, from the UTF-8 check on (the fuzzed parser).
Status check_ca_bundle_text(std::string_view bytes);

// Without a bundle: success. Otherwise curl.cainfo, then openssl.cafile, must be non-empty and
// name the bundle once both are canonical ("PHP CA configuration differs from the signed installed
// resource"); a value naming no file is the OS error.
Status verify_ca_configuration(std::string_view cainfo, std::string_view cafile,
                               const std::optional<std::string>& bundle);

// A directive's local value from a phpinfo report: before the first " => ", trimmed, "&amp;" as
// "&". "PHP CA ini metadata is unavailable" when the row is missing.
Result<std::string> phpinfo_ca_value(std::string_view report, std::string_view directive);

// verify_ca_configuration with the two directives of a phpinfo report.
Status verify_phpinfo_ca_configuration(std::string_view report, const std::optional<std::string>& bundle);

}  // namespace kestro
