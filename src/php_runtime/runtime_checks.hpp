// Checks of an installed PHP runtime: bounded runs of its pinned binaries, the facts the CLI
// reports about itself, the ABI rows of its phpinfo report, and the CA bundle it may carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "php_runtime/child_environment.hpp"
#include "php_runtime/php_runtime.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Pinned runs

// The program of a run: its path, and the descriptor that was opened (and attested or hashed)
// once, which is then what executes. Without a descriptor the path is executed.
struct PinnedProgram {
  std::string path;
  const FileHandle* handle = nullptr;
};

inline constexpr std::chrono::milliseconds kPinnedRunLimit{10000};
inline constexpr std::size_t kPinnedOutputLimit = 1048576;

// Runs `program` once with `args` (each one argument, no shell) in `run_dir`, which is also its
// home and temporary directory, with php_child_environment (PHP_INI_SCAN_DIR empty), standard input from
// /dev/null or, with a payload, a pipe fed with it. Returns standard output as printed. The run
// has its own process group, killed after the child's exit and on time-out. Refusals in order:
// "cannot execute pinned PHP diagnostic" (the OS error as cause), the read, write and wait errors
// themselves, "PHP diagnostic exceeded ten seconds", "PHP diagnostic exceeded 1 MiB" (either
// stream), "PHP diagnostic failed or emitted a startup diagnostic" (an exit status other than 0,
// or standard error holding anything but space, tab, LF, FF and CR), "PHP diagnostic output is not
// UTF-8" (the decoding error as cause).
Result<std::string> run_pinned_php(const PinnedProgram& program, const std::vector<std::string>& args,
                                   const std::string& run_dir, std::optional<std::string_view> payload = std::nullopt);
// The two refusals that another caller words its own way.
struct PinnedRunTexts {
  std::string_view cannot_execute = "cannot execute pinned PHP diagnostic";
  std::string_view startup_diagnostic = "PHP diagnostic failed or emitted a startup diagnostic";
};
// The same under another time limit and with those texts.
Result<std::string> run_pinned_php_within(const PinnedProgram& program, const std::vector<std::string>& args,
                                          const std::string& run_dir, std::optional<std::string_view> payload,
                                          std::chrono::milliseconds limit, const PinnedRunTexts& texts = {});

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

// ---------------------------------------------------------------------------------------------
// The slot's INI file and file graph

inline constexpr std::string_view kRuntimeIniName = "kestrohttp-php.ini";
inline constexpr std::size_t kRuntimeFileGraphLimit = 8194;

// Writes the slot's kestrohttp-php.ini once every check has passed: the five fixed lines,
// "register_argc_argv=0" for a litespeed build, curl.cainfo and openssl.cafile naming the signed
// CA bundle, extension_dir ("catalog extension directory is missing"), and one line per signed
// extension (KestroCache only when asked for), each opened once, attested as a native binary and
// of its signed digest ("PHP extension file does not match its signed hash"). Paths are quoted
// as ini_path_text gives them. The file is created new and private; returns its path.
Result<std::string> write_runtime_ini(const std::string& slot_dir, const Artifact& artifact, bool with_kestrocache);

// One file of a slot: its path below the slot ("/" between components), size and SHA-256.
struct RuntimeFileEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const RuntimeFileEntry&, const RuntimeFileEntry&) = default;
};
// {"bytes", "path", "sha256"}.
Json runtime_file_entry_to_json(const RuntimeFileEntry& entry);

// Every file of the slot, sorted by path bytes; each entry must be private (attest_private_path,
// which also refuses links), a link is "runtime file graph contains a symlink", a name that is
// not UTF-8 "runtime path is not Unicode", more than 8,194 files "runtime file graph is too
// large". Directories add no entry.
Result<std::vector<RuntimeFileEntry>> snapshot_runtime_files(const std::string& slot_dir);

// How another product walks a file graph: its bound, whether directories count toward it (then
// every entry counts, before it is looked at), and its three refusals.
struct FileGraphRules {
  std::size_t limit = kRuntimeFileGraphLimit;
  bool count_directories = false;
  std::string_view too_large = "runtime file graph is too large";
  std::string_view link = "runtime file graph contains a symlink";
  std::string_view not_unicode = "runtime path is not Unicode";
};
Result<std::vector<RuntimeFileEntry>> snapshot_runtime_files(const std::string& slot_dir, const FileGraphRules& rules);

// Removes every write bit of each real entry below `directory`, children before their parent,
// never through a link; `directory` itself keeps its mode. A link is passed over, or with
// `link_refusal` refused with that message (what was sealed before it stays sealed).
Status seal_runtime_tree(const std::string& directory, std::optional<std::string_view> link_refusal = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Installed-runtime verification

// The pieces of the first line beginning "PHP " of a "-v" run (lines end at LF, a CR before it
// belongs to the break): its second word between runs of Unicode white space (empty when there is
// none) and the text between its first "(" and the first ")" after that (none when either is
// missing). Nothing when no line begins "PHP ".
struct PhpBanner {
  std::string_view version;
  std::optional<std::string_view> sapi;
};
std::optional<PhpBanner> find_php_banner(std::string_view output);

// The version word and the parenthesised SAPI of the first line beginning "PHP " of a "-v" run.
// "PHP version diagnostic missing", "PHP version missing", parse_exact_php_version's error, "PHP
// SAPI missing".
struct PhpVersionDiagnostic {
  std::string version;
  std::string sapi;
};
Result<PhpVersionDiagnostic> parse_php_version_diagnostic(std::string_view output);

// The trimmed, non-empty lines after the first "[PHP Modules]" line of a "-m" run, up to
// "[Zend Modules]". "PHP worker module inventory missing" without the header.
Result<std::vector<std::string>> parse_worker_module_inventory(std::string_view output);

// At most 256 names of 1 to 80 bytes of ASCII letters, digits, space, "-" and "_" ("invalid
// runtime PHP module inventory"); every catalog module present ignoring ASCII case, KestroCache
// only when required ("PHP runtime is missing catalog module " and the name as the catalog writes
// it); with the requirement, KestroCache loaded ("KestroCache did not load").
Status check_module_inventory(const std::vector<std::string>& modules, const Artifact& artifact,
                              bool require_kestrocache);

// Proves that the slot holds the signed build: the CA bundle, the entry points (each binary opened
// once, attested, run and hashed through that descriptor), the notice file, then six pinned runs
// with "-c" and the INI (CLI "-v", the facts script, "-i"; worker "-v", "-i", "-m"), each judged
// against the artifact before the next starts. Returns the 20-key identity report, its keys in
// byte order. The runs block the calling thread: the installer runs alone.
Result<Json> verify_installed_runtime(const std::string& slot_dir, const std::string& ini_path,
                                      const Artifact& artifact, bool require_kestrocache);

}  // namespace kestro
