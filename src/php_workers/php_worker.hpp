// Managed PHP workers: the serialised forms of a worker's settings, its private runtime directory
// (the claim, generated files, the private INI scan directory, policy sections, provenance), the
// inspection and validation of the operator's INI files through the pinned PHP itself, the local
// php.ini and .user.ini files of a site, the serving INI set a worker loads, the worker process
// and its job, the readiness probe and the worker's status.
//
// The settings record and its validation live with the configuration (config/config.hpp and
// config/validate.hpp: validate_php_worker_settings, nearest_existing_ancestor,
// is_stable_php_series, is_legacy_php_series, php_path_to_utf8).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bounded_cache.hpp"
#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "platform/platform.hpp"

namespace kestro {
class PhpPool;
}

namespace kestro::php_worker {

// ---------------------------------------------------------------------------------------------
// Serialised forms of PhpWorkerSettings

// The TOML form: one "key = value" line per key in declaration order (`ini` left out when unset),
// texts through toml_quote, lists on one line, without a table header, so that a caller can place
// it under its own. Fails with "path contains invalid UTF-8 characters".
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
// HOST sections. An empty list passes without running PHP. Blocks (see inspect_native_ini).
Status validate_operator_ini(const PhpWorkerSettings& settings, const std::string& public_root,
                             const std::vector<OperatorIniFile>& files, const platform::CancelSignal* cancel = nullptr);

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

// ---------------------------------------------------------------------------------------------
// Local PHP INI files of a site

inline constexpr std::size_t kMaxLocalIniBytes = 65536;

enum class LocalIniKind : std::uint8_t { php_ini, user_ini };

// One local INI file as read: its path relative to the site root ("php.ini", "blog/.user.ini"),
// its whole UTF-8 text (a byte-order mark kept), the SHA-256 of the text and its kind. Shared and
// immutable: the site's cache and every profile that lists it hold the same object.
struct LocalIniFile {
  std::string path;
  std::string text;
  Sha256Digest sha256{};
  LocalIniKind kind = LocalIniKind::php_ini;
};

// The local INI files that apply to one script, root first (php.ini before .user.ini in each
// directory), the script's directory relative to the root ("" at the root) and the profile key:
// 64 hex digits of a SHA-256 over the tag "kestrohttp-local-php-ini/1" and NUL, then each file's
// path length (64-bit little endian), path and digest. Scripts whose chains hold the same paths
// with the same contents share one key.
struct LocalIniProfile {
  std::string directory;
  std::string key;
  std::vector<std::shared_ptr<const LocalIniFile>> files;
};

// Finds, reads (through the site's cache) and keys the local INI files of `script`, a path below
// the site root held open as `root`, with '/' separators. Every directory and file is opened
// relative to its parent without following links. Fails with "invalid local PHP script-relative
// path", "local PHP configuration cannot leave its site root", "local PHP path is empty or exceeds
// 32 directory levels", "local PHP INI directory must be a real nonsymlink directory", "local PHP
// INI exceeds 64 KiB", "local PHP configuration chain exceeds 64 KiB", the errors of
// open_local_ini and read_local_php_ini, or the OS error (a missing directory among them). Blocks
// on file reads.
Result<LocalIniProfile> find_local_php_ini(BoundedCache& cache, const DirectoryHandle& root, std::string_view script);

// The profile find_local_php_ini gives a script when no local INI file lies on its way (the
// caller knows every php.ini and .user.ini from the root down to the script's directory absent):
// no files, the script's directory and the key of the empty chain, with no file work. Refuses the
// paths find_local_php_ini refuses, with its messages.
Result<LocalIniProfile> local_ini_profile_without_files(std::string_view script);

// Opens the local INI file `name` in `directory`: nothing when it does not exist; "local PHP INI
// must be an ordinary nonsymlink file" for a link, a directory or another non-file; "opened local
// PHP INI is not an ordinary file" when what was opened is not a regular file.
Result<std::optional<FileHandle>> open_local_ini(const DirectoryHandle& directory, std::string_view name);

// Reads an opened local INI file (closed in every case): at most 64 KiB of UTF-8 without NUL
// that did not change while it was read, whose section headers are plain names (no PATH or HOST
// section, nothing dynamic), and, for a php.ini, that loads no extension. Messages: "local PHP INI
// exceeds 64 KiB", "local PHP INI must be UTF-8" (cause chained), "local PHP INI is oversized or
// contains NUL", "local PHP INI changed while reading; retry after the edit completes", and
// "local PHP INI <path>:<line>: ..." for a section header or an extension line.
Result<std::shared_ptr<const LocalIniFile>> read_local_php_ini(FileHandle file, std::string path, LocalIniKind kind);

// The php.ini directly in `directory`, read without the cache, or nothing.
Result<std::optional<std::shared_ptr<const LocalIniFile>>> read_root_php_ini(const DirectoryHandle& directory);

// The php.ini texts of a profile joined: a line feed, the text without a leading byte-order mark
// and a line feed for each; .user.ini files are left out. Nothing when no php.ini was found.
std::optional<std::string> join_ini_texts(const LocalIniProfile& profile);

// Refuses an `extension` or `zend_extension` line (any case, array form included) in a local INI
// text: a site's files may not load native code. "local PHP INI <path>:<line>: extension and
// zend_extension are not allowed; load extensions through the operator INI".
Status check_no_extension_directives(std::string_view path, std::string_view text);

// The site's local INI cache: key the file's path, validator (size, modification time, inode change
// time), cost the text length plus 512.
std::shared_ptr<const LocalIniFile> ini_cache_get(BoundedCache& cache, std::string_view key,
                                                  const CacheValidator& validator);
void ini_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                      std::shared_ptr<const LocalIniFile> value, std::uint64_t cost);

// ---------------------------------------------------------------------------------------------
// The serving INI set

// Builds the private INI set a worker loads, in its runtime directory: php.ini (the managed memory
// line and the operator's main INI file), ini.d/10-operator-NNN.ini (the files the pinned PHP
// scans by itself), ini.d/80-local.ini (the local profile), ini.d/99-policy.ini (the managed
// policy), operator-ini-provenance.json and probe.php. The operator files are found through the
// pinned PHP, bounded ("operator PHP scan list exceeds 128 files", "operator PHP INI aggregate
// exceeds 128 files or 8 MiB") and validated before anything is written; so is the local profile
// ("local PHP INI profile exceeds 64 KiB or contains NUL"). Blocks: run it on the blocking pool;
// raising `cancel` ends a PHP run in progress.
Status build_serving_ini_set(const PhpWorkerSettings& settings, const std::string& document_root,
                             const platform::CancelSignal* cancel = nullptr);

// The text of 99-policy.ini for a worker of `document_root`.
Result<std::string> policy_ini_text(const PhpWorkerSettings& settings, const std::string& document_root);

// The provenance records written pretty (two-space indent, no final newline); "[]" when empty.
Result<std::string> format_provenance_json(const std::vector<Json>& entries);

// probe.php: answers the readiness probe with the worker's facts as one JSON object.
std::string_view probe_script();

// ---------------------------------------------------------------------------------------------
// The worker process

// The worker's endpoint: "unix:" and the path of its socket, php-cgi.sock in the runtime
// directory (private to the server's user, so no other local user can take or reach it). The
// endpoint stays the same for every restart. Fails with "worker runtime directory path is too long
// for the worker's Unix socket".
Result<std::string> allocate_worker_endpoint(const PhpWorkerSettings& settings);

// What the worker is started with: its arguments (after the program name) and its whole
// environment.
struct WorkerCommand {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

// "-c" and the private php.ini, "-d memory_limit=<mib>M" (not for the 8.5 series, which takes the
// ceiling from 99-policy.ini), "-b" and the socket (its name, relative to the working directory,
// the runtime directory). Environment: PATH=/usr/bin:/bin, HOME and PHP_INI_SCAN_DIR (the private
// ini.d); with `private_temp` TEMP, TMP and TMPDIR are the runtime directory's private `tmp`
// (created by spawn_php_worker when missing); with `disable_ini_scan` they are the runtime
// directory (the PATH then
// taken from the trusted system directory), otherwise the server's own values of them when it has
// them; PHP_FCGI_MAX_REQUESTS=0. Nothing else.
Result<WorkerCommand> worker_command(const PhpWorkerSettings& settings);

// Opens worker.log in the runtime directory for appending (created 0600), after moving a log
// larger than 10 MiB to previous.log. Failures: "worker log cannot be a symlink", "previous log is
// not a regular file", the OS error.
Result<FileHandle> open_worker_log(const PhpWorkerSettings& settings);

// A started worker: php-cgi inside a job that ends it and everything it started. `pid` is the
// worker's process id while it is live and 0 once terminated. Dropping a live one ends the job.
struct SpawnedWorker {
  platform::JobProcess process;
  std::uint32_t pid = 0;
};

// Starts the worker: the executable is opened once, its digest must still match the pin ("PHP
// executable pin changed; restart refused"; nothing is started) and that very file is executed,
// in the runtime directory, with worker_command, standard input /dev/null and both outputs
// appended to worker.log (open_worker_log); a stale socket file is removed first ("worker socket
// path is occupied by another file" for anything else). A failure to start is "cannot start
// configured PHP worker" (cause: the OS error). Blocks: run it on the blocking pool.
Result<SpawnedWorker> spawn_php_worker(const PhpWorkerSettings& settings, const std::string& endpoint);

// Ends a started worker's job and waits until every process of it is gone; pid becomes 0. A
// terminated worker is left alone. Blocks briefly: run it on the blocking pool.
void terminate_php_worker_blocking(SpawnedWorker& worker) noexcept;

// ---------------------------------------------------------------------------------------------
// The readiness probe

// The object-cache extension's self-report in a probe reply.
struct KestroCacheProbe {
  std::string version;
  std::vector<std::string> functions;
  nlohmann::json stats;  // any JSON value; null when unavailable
};

// The reply of the private probe: the facts a worker reports about itself.
struct Facts {
  std::string version;
  std::string sapi;
  std::vector<std::string> modules;
  std::optional<KestroCacheProbe> kestrocache;
  std::optional<std::string> loaded_ini;
  std::optional<std::string> scanned_ini_files;
  std::string memory_limit;
  std::optional<std::int64_t> memory_limit_bytes;
  std::string max_memory_limit;  // empty where PHP has no such directive
};

// The attested object-cache capabilities of a worker; every other value is fixed.
struct KestroCacheCapabilities {
  std::string version;
  friend bool operator==(const KestroCacheCapabilities&, const KestroCacheCapabilities&) = default;
};

// {"adaptive_delivery":true,"backend":"process_local","full_page_bypass":false,
//  "persistent_worker":true,"schema":"kestrohttp-kestrocache-capabilities/1",
//  "scope":"process_local","shared_worker_cache":false,"version":...}, keys in byte order.
Json kestrocache_capabilities_json(const KestroCacheCapabilities& capabilities);

// The value of KESTROHTTP_KESTROCACHE_CAPABILITIES that the request path gives PHP while the
// worker carries an attestation.
inline constexpr std::string_view kKestroCacheCapabilitiesValue =
    "v1;module=0.3.4-dev;backend=process_local;adaptive_delivery=1;shared_cache=0;page_bypass=0";

// The probe: script name, PHP output limit, time limit of one exchange, pause between attempts.
inline constexpr std::string_view kProbeScriptName = "/__zorv_private_probe.php";
inline constexpr std::uint64_t kProbeOutputLimit = 16384;
inline constexpr std::chrono::seconds kProbeExchangeLimit{3};
inline constexpr std::chrono::milliseconds kReadinessPause{100};

// The 13 CGI parameters of the probe request, in order, for the probe script `probe_path` and
// `document_root`. Fails with "PHP paths must be valid Unicode".
Result<std::vector<std::pair<std::string, std::string>>> probe_request_params(const std::string& document_root,
                                                                              const std::string& probe_path);

// Reads a probe reply: one JSON object with the keys of Facts and no other, none twice, nested at
// most 128 levels. Fails with "managed PHP returned invalid readiness metadata" (cause: the
// reader's error).
Result<Facts> parse_probe_facts(std::string_view body);

// The scanned files PHP reports (a comma-separated list, null counting as empty) must be exactly
// the files of the private ini.d, compared as canonical paths. Failures: "private PHP scan
// directory contains an unexpected file", "serving PHP scanned files differ from the exact private
// operator/local/policy fragments", the OS error. Blocks on directory reads.
Status check_scanned_ini_files(const PhpWorkerSettings& settings, const std::optional<std::string>& scanned);

// The checks of a probe reply after its status, in order: version and SAPI ("serving PHP version
// or SAPI does not match the configured identity"), scanned files, module inventory ("invalid
// serving-worker module inventory"), required modules ("serving PHP is missing required module
// <name>"), the loaded php.ini ("serving worker did not load the generated site ini", "serving
// PHP loaded a different ini file") and the memory policy ("serving PHP memory limit differs from
// managed policy", "serving PHP did not load the managed startup-only memory ceiling"). Blocks on
// file-system reads.
Status check_serving_facts(const PhpWorkerSettings& settings, const Facts& facts);

// The attestation of the object-cache extension from a reply's modules and self-report, or none.
std::optional<KestroCacheCapabilities> attest_kestrocache_capabilities(const std::vector<std::string>& modules,
                                                                       const std::optional<KestroCacheProbe>& probe);

// ---------------------------------------------------------------------------------------------
// Worker status

// What a request for a managed site gets while its worker's status is not "ready": status 503
// with this text/plain body.
inline constexpr std::string_view kManagedPhpUnavailableBody =
    "Managed PHP is recovering or needs operator attention\n";
inline constexpr unsigned kManagedPhpUnavailableStatus = 503;

// The shared status of one supervised worker, behind its own mutex. Written by the supervisor,
// read by the request path (the three queries below), the status documents and the profiles.
// A writer that fails half-way (an allocation failure) poisons the record: it is never updated
// again, reads as not ready, and its document is {"status":"unavailable"}.
class PhpWorkerStatus {
 public:
  // The status a launch creates: "ready", the first process's id and probe facts.
  PhpWorkerStatus(const PhpWorkerSettings& settings, std::string endpoint, std::uint32_t pid, const Facts& facts);

  // A state change: `state` ("ready", "recovering", "stopping", "stopped", "failed"), the live
  // process id or none, the probe facts when the change brings them, the diagnostic or none.
  // pool_generation rises (saturating) whenever the process id changes; a state other than
  // "ready" drops the object-cache attestation; facts renew version, SAPI, modules and the
  // attestation.
  void set(std::string_view state, std::optional<std::uint32_t> pid, const Facts* facts,
           std::optional<std::string> diagnostic);
  // The supervisor's direct updates.
  void set_restarts(std::uint64_t restarts);
  void add_log_truncations(std::uint64_t count);
  // After a periodic probe: with facts, a fresh attestation and no diagnostic; without, the
  // "readiness probe temporarily unavailable; process remains alive" diagnostic. Neither changes
  // the state or the process id.
  void probe_result(const Facts* facts);

  // The request queries, each one short lock and no allocation.
  bool is_ready() const;
  bool kestrocache_ready() const;
  std::uint64_t pool_generation() const;

  // The "zorv-php-worker/1" document, keys in byte order; {"status":"unavailable"} when poisoned.
  Json document() const;

  // For tests of the poisoned state.
  void poison_for_test();

 private:
  template <class F>
  void update(F&& change);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::string status_;
  std::string kind_;
  std::string endpoint_;
  std::optional<std::uint32_t> pid_;
  std::uint64_t restarts_ = 0;
  std::uint64_t pool_generation_ = 1;
  std::optional<std::string> version_;
  std::optional<std::string> sapi_;
  std::vector<std::string> modules_;
  std::optional<KestroCacheCapabilities> kestrocache_;
  std::optional<std::string> diagnostic_;
  std::uint64_t log_truncations_ = 0;
  std::string identity_trust_;
};

// The operations of the status by their names elsewhere in the system.
inline void set_worker_status(PhpWorkerStatus& status, std::string_view state, std::optional<std::uint32_t> pid,
                              const Facts* facts, std::optional<std::string> diagnostic) {
  status.set(state, pid, facts, std::move(diagnostic));
}
inline bool worker_status_is_ready(const PhpWorkerStatus& status) {
  return status.is_ready();
}
inline bool worker_kestrocache_ready(const PhpWorkerStatus& status) {
  return status.kestrocache_ready();
}
inline std::uint64_t worker_pool_generation(const PhpWorkerStatus& status) {
  return status.pool_generation();
}
inline Json php_worker_status(const PhpWorkerStatus& status) {
  return status.document();
}

// Cuts worker.log, fpm.log and php-errors.log in the runtime directory back to length 0 when one
// is a regular file (no link, no directory) larger than 10 MiB; returns how many were cut.
Result<std::uint64_t> truncate_oversized_worker_logs(const PhpWorkerSettings& settings);

// The restart budget: at most `max_restarts` restarts within `restart_window_seconds`, ages
// counted in whole seconds of the monotonic clock.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Forgets the restarts that have left the window; then admits one more at `now` (and records
  // it) unless the window still holds max_restarts of them.
  bool admit(Clock::time_point now, const PhpWorkerSettings& settings);
  std::size_t in_window() const noexcept { return history_.size(); }

 private:
  std::vector<Clock::time_point> history_;
};

// ---------------------------------------------------------------------------------------------
// Readiness, supervision and the serving start

// Where a worker's work runs: its tasks (the supervisor on a strand of `tasks`) and the blocking
// pool for file and process work.
struct WorkerExecutors {
  boost::asio::any_io_executor tasks;
  boost::asio::any_io_executor blocking;
};

// The supervisor's timing: the periodic check and the grace a stopping supervisor gets before it
// is cancelled. Tests shorten them.
struct SupervisorTimings {
  std::chrono::milliseconds check_period{2000};
  std::chrono::milliseconds stop_grace{42000};
};

// One probe attempt with every check: the FastCGI request for probe.php on a fresh connection to
// `endpoint` (at most 16384 bytes of output, 3 seconds in all: "deadline has elapsed"), status 200
// ("managed PHP probe returned an invalid status"), the reply read strictly and checked by
// check_serving_facts (on the blocking pool). Gateway and OS errors pass through.
boost::asio::awaitable<Result<Facts>> verify_serving_worker(const PhpWorkerSettings& settings,
                                                            const std::string& endpoint,
                                                            const std::string& document_root,
                                                            const boost::asio::any_io_executor& blocking);

// Probes until an attempt succeeds, 100 ms apart: "worker exited before readiness" when the
// process ends first, "worker readiness failed: <last attempt's message>" when startup_seconds
// pass. Never stops the process.
boost::asio::awaitable<Result<Facts>> wait_worker_ready(const PhpWorkerSettings& settings, const std::string& endpoint,
                                                        const std::string& document_root, SpawnedWorker& worker,
                                                        const boost::asio::any_io_executor& blocking);

// Ends a started worker's job from a coroutine (the wait runs on the blocking pool); pid becomes 0.
boost::asio::awaitable<void> terminate_php_worker(SpawnedWorker& worker,
                                                  const boost::asio::any_io_executor& blocking);

struct SupervisorTask;  // the running supervisor, private to its implementation

// The sending side of a worker's stop signal. A request is remembered until the supervisor looks;
// dropping the sender counts as one.
class WorkerStopSender {
 public:
  WorkerStopSender() = default;
  explicit WorkerStopSender(std::shared_ptr<SupervisorTask> task) : task_(std::move(task)) {}
  WorkerStopSender(WorkerStopSender&&) noexcept = default;
  WorkerStopSender& operator=(WorkerStopSender&& other) noexcept;
  ~WorkerStopSender();
  void send() noexcept;

 private:
  std::shared_ptr<SupervisorTask> task_;
};

// One supervised managed worker as its owner holds it. Made only by launch_verified_php_worker.
// Dropping it asks the supervisor to stop (it ends its worker's tree and releases the runtime
// directory on its own); await_worker_exit also waits for that.
struct PhpWorker {
  std::string endpoint;
  std::shared_ptr<PhpWorkerStatus> status;
  WorkerStopSender stop;
  std::shared_ptr<SupervisorTask> supervisor;  // empty once await_worker_exit took it
};

// The serving start: validates the settings against `document_root`, claims the runtime
// directory, builds the serving INI set, starts the worker, waits until its probe proves it
// ready, and hands the process to a supervisor task of its own. A failure leaves no process and
// releases the claim; so does cancelling the pending launch (a PHP run in progress is ended).
boost::asio::awaitable<Result<PhpWorker>> launch_verified_php_worker(PhpWorkerSettings settings,
                                                                     std::string document_root,
                                                                     WorkerExecutors executors,
                                                                     SupervisorTimings timings = {});

// Stops a worker: raises its stop signal and waits for its supervisor to end, at most the stop
// grace; then cancels it (its worker's tree ends) and waits for that. Never fails; a second call
// returns at once.
boost::asio::awaitable<void> await_worker_exit(PhpWorker& worker);

// ---------------------------------------------------------------------------------------------
// Requests of a managed site

// What a site served by a managed worker carries for its requests: the worker's endpoint and
// status, whether it speaks LSAPI, and the baseline it was launched with: the local INI profile
// of "index.php" at the site root (its key, and its php.ini files, root first, which the worker
// loaded; .user.ini files PHP reads by itself).
struct ManagedPhpSite {
  std::string endpoint;
  std::shared_ptr<const PhpWorkerStatus> status;
  bool lsapi = false;
  std::string baseline_key;
  std::vector<std::shared_ptr<const LocalIniFile>> baseline_php_ini;
};

// Where PHP dispatch sends one request of a managed site: the worker's endpoint (its private
// "unix:" socket), the protocol, the `pool_generation` to hand advance_pool_epoch before the
// request, and whether PHP gets KESTROHTTP_KESTROCACHE_CAPABILITIES (kKestroCacheCapabilitiesValue,
// after strip_capabilities_env) because the worker carries an object-cache attestation.
struct ManagedPhpRoute {
  std::string_view endpoint;
  bool lsapi = false;
  std::uint64_t pool_generation = 0;
  bool capabilities = false;
};

// A request that the managed site cannot serve now: its status and text/plain body.
struct ManagedPhpRefusal {
  unsigned status = 0;
  std::string_view body;
};

// The body of the refusal of a script whose local php.ini files are not the ones the site's
// worker loaded.
inline constexpr std::string_view kLocalPhpIniNeedsProfileBody =
    "Local php.ini requires a managed PHP worker profile; external backends cannot apply it safely\n";

// Chooses the back end of one request of a managed site, given the local INI profile of its
// script (find_local_php_ini): the site's worker when the script's php.ini files are the ones the
// worker was launched with (same paths and digests, in order), else 503 with
// kLocalPhpIniNeedsProfileBody; then 503 with kManagedPhpUnavailableBody while the worker is not
// ready. Takes the status lock twice at most and allocates nothing.
//
// PHP dispatch, for a site entry with `managed_php`: find_local_php_ini for the script, then this;
// a refusal is answered as it is; a route goes out through the site's pool (or an exchange's own
// connection) with PhpExchangeTarget::managed_worker and pool_generation set from it.
std::variant<ManagedPhpRoute, ManagedPhpRefusal> route_managed_php_request(const ManagedPhpSite& site,
                                                                          const LocalIniProfile& script_profile);

// ---------------------------------------------------------------------------------------------
// The managed workers of a server run

// One worker per site that has a `php_worker` record, by the site's index in the configuration.
class ManagedPhpWorkers {
 public:
  ManagedPhpWorkers() = default;
  ManagedPhpWorkers(ManagedPhpWorkers&&) noexcept = default;
  ManagedPhpWorkers& operator=(ManagedPhpWorkers&&) noexcept = default;

  // Starts the workers one at a time in site order: each site's local INI files for "index.php"
  // at its root are joined into the worker's local profile (empty when there are none), then the
  // worker is launched. The first error ends start-up with that error (the workers already started
  // are stopped); `shutdown_requested` completing first ends it with "startup interrupted".
  static boost::asio::awaitable<Result<ManagedPhpWorkers>> start(
      const std::vector<SiteConfig>& sites, WorkerExecutors executors,
      std::function<boost::asio::awaitable<void>()> shutdown_requested, SupervisorTimings timings = {});

  // The worker of site `site_index`, or null when that site has none.
  const PhpWorker* find(std::size_t site_index) const noexcept;
  // What the requests of site `site_index` need of its worker, or null when that site has none.
  std::shared_ptr<const ManagedPhpSite> site(std::size_t site_index) const noexcept;
  std::size_t size() const noexcept { return workers_.size(); }

  // Stops every worker at the same time and waits for all (await_worker_exit each).
  boost::asio::awaitable<void> stop_all();

 private:
  struct Entry {
    std::size_t site_index = 0;
    PhpWorker worker;
    std::shared_ptr<const ManagedPhpSite> site;
  };
  std::vector<Entry> workers_;
};

// ---------------------------------------------------------------------------------------------
// Isolated PHP profiles
//
// A script of a managed site whose local INI chain differs from the one the site's worker serves
// runs in an isolated profile: a second worker, started from the site's settings with that
// chain's php.ini text, out of a fresh private directory beside the site's runtime directory. The
// process-wide registry admits at most 8 such profiles; each site's view keeps at most 4 live
// ones, retires those idle for 30 seconds and, at the end, stops each worker, proves it stopped
// and removes its directory before the profile's admission permit comes back. Anything in doubt
// quarantines the profile: its directory stays, its permit is never returned.

inline constexpr std::uint32_t kMaxExtraProfiles = 8;
inline constexpr std::size_t kMaxProfileRows = 4;
inline constexpr std::size_t kMaxProfileFailures = 16;
inline constexpr std::string_view kProfileBusyMessage = "local PHP profile capacity is busy; retry shortly";
inline constexpr std::string_view kProfileOwnerMarkerName = "profile-owner.json";
inline constexpr std::string_view kProfileOwnerSchema = "kestrohttp-owned-php-profile/1";

// The error of a refused or timed-out profile admission (kProfileBusyMessage); told apart from
// every other error by is_profile_busy.
Error profile_busy_error();
bool is_profile_busy(const Error& error) noexcept;

// The profile timings; tests shorten them.
struct ProfileTimings {
  std::chrono::milliseconds sweep_period{5000};     // the idle sweep of each view
  std::chrono::milliseconds idle_limit{30000};      // a row unused this long is retired
  std::chrono::milliseconds capacity_wait{2000};    // a start's wait for an admission permit
  std::chrono::milliseconds failure_refusal{2000};  // a failed key is refused this long
  std::chrono::milliseconds shutdown_wait{60000};   // the server's wait for every permit
};

// A counting semaphore whose permits are waited for with a time limit, from any executor.
class ProfileCapacity {
 public:
  explicit ProfileCapacity(std::uint32_t permits) noexcept : available_(permits) {}
  // Takes `count` permits at once, waiting in a first-come queue until `limit` has passed; false
  // when it ran out.
  boost::asio::awaitable<bool> acquire(std::uint32_t count, std::chrono::milliseconds limit);
  // Gives permits back and wakes the waiters they now serve, first come first.
  void release(std::uint32_t count);
  std::uint32_t available() const noexcept { return available_.load(std::memory_order_acquire); }

 private:
  bool try_take(std::uint32_t count) noexcept;
  // Hands free permits to the waiters at the front of the queue (under the mutex).
  void grant_waiters();
  struct Waiter;
  std::atomic<std::uint32_t> available_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

class ManagedPhpView;
struct ViewSignals;  // private to the profiles

// The process-wide registry: admission capacity, the profile sequence, the count of profiles
// whose end was never confirmed, the live views, the profile directories this process created
// and has not removed, and the closed flag the server's shutdown sets. Where profile work runs
// comes with it.
struct PhpProfileRegistry {
  PhpProfileRegistry(WorkerExecutors worker_executors, ProfileTimings profile_timings,
                     SupervisorTimings worker_timings)
      : executors(std::move(worker_executors)), timings(profile_timings), supervisor_timings(worker_timings) {}

  WorkerExecutors executors;
  ProfileTimings timings;
  SupervisorTimings supervisor_timings;
  ProfileCapacity capacity{kMaxExtraProfiles};
  std::atomic<std::uint64_t> next_sequence{1};
  std::atomic<std::uint64_t> uncertain_shutdowns{0};
  std::mutex views_mutex;
  std::vector<std::weak_ptr<ManagedPhpView>> views;
  std::mutex owned_mutex;
  std::vector<std::string> owned_directories;
  std::atomic<bool> closed{false};
};

std::shared_ptr<PhpProfileRegistry> new_php_profile_registry(WorkerExecutors executors, ProfileTimings timings = {},
                                                             SupervisorTimings supervisor_timings = {});

// {"closed","maximum_extra_profiles","uncertain_shutdowns","used_extra_profiles"}, keys in byte
// order. Takes no lock.
Json php_profiles_status_json(const PhpProfileRegistry& registry);

// Refuses public roots that contain, or lie inside, a profile directory this process owns (a
// quarantined one included): "public roots cannot expose an owned PHP profile runtime".
Status check_profile_outside_public_roots(PhpProfileRegistry& registry, const std::vector<std::string>& public_roots);

// A profile directory this process created, pinned by open handles of itself and its parent,
// with the exact bytes of its owner marker. Moved, never copied; dropping it closes the handles
// and removes nothing.
struct OwnedProfileDirectory {
  std::string path;
  std::string name;
  std::string marker;
  std::shared_ptr<PhpProfileRegistry> registry;
  DirectoryHandle directory;
  DirectoryHandle parent;
  FileIdentity identity;
};

// Writes profile-owner.json ({"owner_pid","schema","token"}, compact, no final newline) into the
// fresh profile directory `path`, created new and flushed, and lists `path` as owned. Failures:
// "profile directory has no parent", "profile directory has no name", "profile cleanup refuses
// nonordinary or linked entries", ENOTDIR for a parent that is no real directory, the OS error
// (EEXIST for an existing marker, which is left as it is).
Result<OwnedProfileDirectory> write_profile_owner_marker(const std::string& path,
                                                         std::shared_ptr<PhpProfileRegistry> registry,
                                                         std::string_view token);

// Removes an owned profile directory entry by entry through its handles, after checking that it
// is still the same directory, still private, still marked by us, no longer claimed by a
// supervisor, and holds nothing but the names a worker's runtime set has (the private `tmp` is
// emptied whatever PHP left in it). True: gone (or nothing given). False: quarantined, with one
// WARN event "owned PHP profile cleanup failed; directory and admission remain quarantined"; the
// path stays owned. Blocks on file work.
bool cleanup_php_profile(std::optional<OwnedProfileDirectory> directory);

// The closed lists of names a profile directory, and its ini.d, may hold.
bool is_profile_runtime_name(std::string_view name) noexcept;
bool is_profile_scan_name(std::string_view name) noexcept;

// Removes every entry equal to `path` (compared component by component).
void forget_owned_directory(std::vector<std::string>& owned, std::string_view path);

// The guard that ends a profile when its last reference goes: a task stops the worker, proves it
// stopped, removes the directory and only then gives the permits back; a quarantine keeps them.
struct ProfileTeardown {
  ProfileTeardown(std::optional<OwnedProfileDirectory> owned, std::shared_ptr<PhpProfileRegistry> owner,
                  PhpWorker profile_worker, std::uint32_t held_permits);
  ProfileTeardown(const ProfileTeardown&) = delete;
  ProfileTeardown& operator=(const ProfileTeardown&) = delete;
  ~ProfileTeardown();

  std::optional<OwnedProfileDirectory> directory;
  std::shared_ptr<PhpProfileRegistry> registry;
  std::optional<PhpWorker> worker;
  std::uint32_t permits = 0;
};

// One started profile; its table row and every request that uses it hold a reference.
struct PhpProfile {
  ProfileTeardown teardown;
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<PhpWorkerStatus> status;
  std::shared_ptr<PhpPool> pool;
};

// What one request is sent through: the back end's endpoint, status, optional pool and, for a
// profile, the profile itself (held until the request ends).
struct ManagedPhpHandle {
  std::shared_ptr<const std::string> endpoint;
  std::shared_ptr<const PhpWorkerStatus> status;
  std::shared_ptr<PhpPool> pool;
  std::shared_ptr<PhpProfile> profile;
  bool lsapi = false;
};

struct ProfileEntry {
  std::string key;
  std::string directory;
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<PhpProfile> profile;
};

struct FailedProfile {
  std::string key;
  std::chrono::steady_clock::time_point until;
};

// One managed site's view for one configuration generation: what starting its profiles needs,
// its live profiles, its recently failed keys and its start lock. Shutting it down (explicitly or
// when it is destroyed) retires every profile.
class ManagedPhpView {
 public:
  ManagedPhpView() = default;
  ManagedPhpView(const ManagedPhpView&) = delete;
  ManagedPhpView& operator=(const ManagedPhpView&) = delete;
  ~ManagedPhpView();

  std::string settings_identity;
  PhpWorkerSettings settings;
  std::string document_root;
  std::vector<std::string> public_roots;
  std::string baseline_key;
  PhpPoolSettings pool_settings;
  ManagedPhpHandle baseline;
  std::shared_ptr<PhpProfileRegistry> registry;

  std::mutex table_mutex;
  std::vector<ProfileEntry> table;
  std::mutex failures_mutex;
  std::vector<FailedProfile> recent_failures;
  // The start lock (first come, first served, held across waits) and the sweep's wake-up.
  std::shared_ptr<ViewSignals> signals;
  std::atomic<bool> closing{false};
};

// The identity of a managed site's worker definition: "[", the settings as compact JSON, ",", the
// document root as a JSON string, "]". Fails with "path contains invalid UTF-8 characters" or the
// settings' serialising error.
Result<std::string> managed_view_identity(const PhpWorkerSettings& settings, const std::string& document_root);

// Builds and registers the view of one managed site and starts its sweep. `settings_identity` is
// "[" + worker_settings_to_json(settings) + "," + the root as a JSON string + "]". Fails with
// "path contains invalid UTF-8 characters" or the settings' serialising error.
Result<std::shared_ptr<ManagedPhpView>> build_managed_php_view(
    PhpWorkerSettings settings, std::string document_root, std::vector<std::string> public_roots,
    PhpPoolSettings pool_settings, std::string baseline_key, std::string endpoint,
    std::shared_ptr<const PhpWorkerStatus> status, std::shared_ptr<PhpPool> pool,
    std::shared_ptr<PhpProfileRegistry> registry);

// The live profile with `key`, its last use stamped now, or nothing. Takes only the table lock.
std::optional<ManagedPhpHandle> admit_profile_request(ManagedPhpView& view, std::string_view key);
ManagedPhpHandle profile_handle(const ManagedPhpView& view, const std::shared_ptr<PhpProfile>& profile);

// Finds or starts the profile for `profile`'s chain under the view's start lock. Errors: the Busy
// error, "unchanged local PHP INI profile recently failed; fix configuration or retry after two
// seconds", the refusals of the profile directory and the worker's launch errors.
boost::asio::awaitable<Result<ManagedPhpHandle>> obtain_php_profile(LocalIniProfile profile,
                                                                    std::shared_ptr<ManagedPhpView> view);

// The back end of one request of a managed site whose script has the local INI chain `profile`:
// Busy while the view closes; the site's worker for the baseline key; a live profile; else the
// result of obtain_php_profile, run as a task of its own that finishes even when the request goes.
boost::asio::awaitable<Result<ManagedPhpHandle>> managed_php_backend(std::shared_ptr<ManagedPhpView> view,
                                                                     LocalIniProfile profile);

// The row to evict: not in use before in use, then least recently used; nothing for no rows.
std::optional<std::size_t> choose_profile_to_evict(const std::vector<ProfileEntry>& rows);
void prune_recent_failures(std::vector<FailedProfile>& failures, std::chrono::steady_clock::time_point now);

// Stops a profile's worker and tells whether its status then proves it stopped: no pid, and
// "stopped" or "failed".
boost::asio::awaitable<bool> watch_profile_worker(PhpWorker& worker);

// Every sweep period, retires the rows of the view idle for the idle limit that no request holds;
// ends when the view is gone or closing.
boost::asio::awaitable<void> sweep_php_profiles_task(std::weak_ptr<ManagedPhpView> view);

// Marks the view closing and retires all its rows. A second call finds nothing to do.
void shutdown_php_profiles(ManagedPhpView& view);

// The server's end of the profiles: closes the registry, shuts every live view down and waits up
// to the shutdown wait for all 8 permits. Logs "isolated PHP profiles drained" (INFO) or
// "isolated PHP profile shutdown was not confirmed" (ERROR) with the status document as
// `profiles`, and then fails with "isolated PHP profile shutdown did not confirm every owned
// worker stopped".
boost::asio::awaitable<Status> drain_php_profiles(PhpProfileRegistry& registry);

}  // namespace kestro::php_worker
