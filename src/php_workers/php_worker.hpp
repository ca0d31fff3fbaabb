// Managed PHP workers: the serialised forms of a worker's settings, its private runtime directory
// (the claim, generated files, the private INI scan directory, policy sections, provenance) and
// the inspection and validation of the operator's INI files through the pinned PHP itself.
//
// The settings record and its validation live with the configuration (config/config.hpp and
// config/validate.hpp: validate_php_worker_settings, nearest_existing_ancestor,
// is_stable_php_series, is_legacy_php_series, php_path_to_utf8).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "platform/platform.hpp"

namespace kestro::php_worker {

// ---------------------------------------------------------------------------------------------
// Serialised forms of PhpWorkerSettings

// The TOML form: one "key = value" line per key in declaration order (`ini` left out when unset),
// without a table header, so that a caller can place it under its own. Fails with "path contains
// invalid UTF-8 characters".
Result<std::string> worker_settings_to_toml(const PhpWorkerSettings& settings);

// The compact JSON form, the identity of a worker definition: the 17 keys in declaration order,
// `ini` null when unset, appended to `out`. Fails with "path contains invalid UTF-8 characters".
Status worker_settings_to_json(const PhpWorkerSettings& settings, std::string& out);

// ---------------------------------------------------------------------------------------------
// Runtime directory

// The claim on a runtime directory: the open `supervisor.lock`, locked exclusively (flock). It
// lasts while the handle is open, so it ends with its owner, the process included.
struct RuntimeDirLock {
  FileHandle lock;
  std::string runtime_dir;
};

// Creates `runtime_dir` (and missing parents, mode 0700) unless it exists, refuses a link
// ("runtime directory cannot be a symlink"), and takes the claim; a claim held by anyone else, or
// a lock file that cannot be opened, fails with "worker runtime directory is already owned" (the
// OS error as cause). The lock file is created empty and never truncated.
Result<RuntimeDirLock> claim_worker_runtime_dir(const std::string& runtime_dir);

// Writes a generated file whole and privately: its directory and every one above must be trusted,
// a link at `path` is refused ("managed runtime files cannot be symlinks") and nothing is written
// through it, and the new content replaces the old only once it is complete and private.
Status write_managed_runtime_file(const std::string& path, std::string_view content);

// Makes `ini.d` in the runtime directory an empty private directory and returns its path: created
// when missing; otherwise it must be a real private directory holding at most 130 entries, all
// regular private files named "10-operator-000.ini" to "10-operator-127.ini", "80-local.ini" or
// "99-policy.ini"; only then is everything in it removed. Failures: "private PHP scan path must be
// an actual directory", "private PHP scan directory exceeds generated-file bounds", "private PHP
// scan directory contains foreign or nonregular data", the trust errors, the OS error.
Result<std::string> prepare_private_scan_dir(const PhpWorkerSettings& settings);

// The canonical path of one entry of a listing of `scan_dir` (or the listing error): a regular
// file whose extension is exactly "ini", else "private PHP scan directory contains an unexpected
// file".
Result<std::string> private_scan_file_path(const std::string& scan_dir, const Result<platform::DirectoryEntry>& entry);

// The INI section that pins the managed policy for scripts below `root` (canonicalised):
// "\n[PATH=<root>]\n" and the time, error, log, memory and argv lines. A root holding NUL, line
// feed, carriage return or any of "#$';[]{} fails with "managed PHP document/runtime root cannot
// safely form a literal native PATH policy; brackets, quotes, expansions and control characters
// are unsupported".
Result<std::string> root_path_policy_section(const PhpWorkerSettings& settings, const std::string& root);

// One provenance record per operator INI file (path, content): {"bytes", "sha256", "source"} in
// this order. Fails with "path contains invalid UTF-8 characters".
Result<std::vector<Json>> operator_ini_provenance_entries(
    const std::vector<std::pair<std::string, std::string>>& files);

// ---------------------------------------------------------------------------------------------
// Native INI inspection and validation

// The largest operator INI file and the largest output kept of a native PHP run.
inline constexpr std::size_t kMaxOperatorIniBytes = 1048576;
inline constexpr std::size_t kMaxNativeOutputBytes = 1048576;

// One operator INI file as admitted: its canonical path and its UTF-8 text without NUL.
struct OperatorIniFile {
  std::string path;
  std::string text;
};

// Runs the native PHP `executable` once with `args` and returns its standard output. The child
// gets an empty environment plus HOME, TEMP, TMP and TMPDIR (the runtime directory), PATH (the
// trusted system directory and /bin) and, with `suppress_scan`, PHP_INI_SCAN_DIR pointing at the
// missing "validator-no-scan"; it runs in a fresh empty private directory below the runtime
// directory (PHP-CGI reads a php.ini from its working directory), reads `input` or /dev/null, and
// must end within 10 seconds with exit code 0, at most 1 MiB on each output stream and nothing
// but white space on standard error. The program that runs is the file that was hashed; its
// digest is taken again afterwards and the path must still name it. Blocks: run it on the
// blocking pool; raising `cancel` ends the run and kills the child.
Result<std::string> inspect_native_ini(const PhpWorkerSettings& settings, const std::string& executable,
                                       const std::vector<std::string>& args, std::optional<std::string_view> input,
                                       bool suppress_scan, const platform::CancelSignal* cancel = nullptr);

// The files a phpinfo report lists under "Additional .ini files parsed", in order; "(none)" and
// empty pieces left out. Never fails.
std::vector<std::string> parse_scanned_ini_files(std::string_view report);

// Reads one operator INI file: opened once (links followed), its final path must lie outside the
// canonical public root, and it must be a regular file of at most 1 MiB of UTF-8 without NUL that
// did not change while it was read.
Result<OperatorIniFile> read_operator_ini(const std::string& path, const std::string& public_root);

// Checks the section headers of every file, then has the CLI companion of the worker binary parse
// them all with PHP's own INI parser and refuses reserved directives in files that use PATH or
// HOST sections. An empty list passes without running PHP.
Status validate_operator_ini(const PhpWorkerSettings& settings, const std::string& public_root,
                             const std::vector<OperatorIniFile>& files);

// The canonical path of the CLI companion beside the worker binary ("php-cgiX.Y" pairs with
// "phpX.Y", "php-cgi" with "php"), attested for the worker's architecture and validated like a
// worker binary.
Result<std::string> find_cli_companion(const PhpWorkerSettings& settings, const std::string& public_root);

// The PHP code run with "-r" by the validator; `reserve_memory_limit` adds memory_limit to the
// reserved directives (every series but 8.5).
std::string validator_script(bool reserve_memory_limit);

// The section scan of one INI text: true when some section name begins with PATH or HOST (ASCII
// case ignored). Fails with the incomplete- or ambiguous-section message naming `path` and line.
Result<bool> scan_ini_sections(std::string_view path, std::string_view text);

// Checks the validator's report: version equal to `expected_version`, a non-thread-safe CLI, and
// no violations.
Status check_validator_report(std::string_view report, std::string_view expected_version);

}  // namespace kestro::php_worker
