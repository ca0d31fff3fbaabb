// The KestroCache extension manager's building blocks: its install root and manager lock, the
// isolated runs of the operator's PHP CLI, the inspection of that CLI into a Runtime record, the
// isolated load probe of a module file, the module archive's extraction, the signed module
// catalog and the choice of one of its builds, the slots with their receipts and verification, the
// INI fragment, and the four actions: install, ini, and the read-only status and list.
//
// Private directories and files, the quiet tree removal and PrivateDirGuard are the PHP runtime
// installer's (php_runtime/php_runtime.hpp); PHP runs go through its pinned runner.
//
// The PHP runs block the calling thread: the manager's commands run alone, before the server or
// logging exist.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "php_runtime/php_runtime.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Install root and manager lock

inline constexpr std::string_view kManagerLockName = ".kestrocache-cli.lock";
inline constexpr std::string_view kManagerLockContent = "KestroHTTP KestroCache module manager\n";

// "KestroCache install root must be an absolute trusted Unicode path" unless `root` is absolute,
// UTF-8 and free of NUL, LF, CR, '"', ';' and "${".
Status check_install_root_path(std::string_view root);

// The install root of an install: checked as above, every directory above it a real directory
// ("KestroCache install parent must be a real directory"; a missing one is the OS error), created
// private when missing, refused when it is anything but a directory ("KestroCache install root
// must be a real directory"), made private (a root that holds entries must already be private)
// and returned as its canonical path. "KestroCache install root has no parent" for "/".
Result<std::string> prepare_kestrocache_root(const std::string& root);

// The install root of the read-only actions: none when nothing is at `root`; otherwise a real
// private directory (check_real_directory with `root` as typed), returned as its canonical path.
// Creates and changes nothing.
Result<std::optional<std::string>> check_kestrocache_root(const std::string& root);

// A real directory (`facts` read without following a link) that is private; otherwise "KestroCache
// directory {path} is not a real directory" or the attestation's error.
Status check_real_directory(const std::string& path, const FileFacts& facts);

// The held manager lock: the lock file in the canonical root, which its end deletes again
// (errors ignored).
class ManagerLock {
 public:
  explicit ManagerLock(std::string path) : path_(std::move(path)) {}
  ManagerLock(ManagerLock&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ManagerLock& operator=(ManagerLock&&) = delete;
  ManagerLock(const ManagerLock&) = delete;
  ~ManagerLock();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates the lock file ".kestrocache-cli.lock" with its 38 bytes in the canonical root, whole or
// not at all. Any failure, an existing lock above all (left untouched), gives "another KestroCache
// manager holds this root (remove a stale lock only after confirming)" with the failure as cause.
Result<ManagerLock> acquire_manager_lock(const std::string& canonical_root);

// ---------------------------------------------------------------------------------------------
// Isolated PHP CLI runs

// Runs the PHP CLI `php` once with `args` in the private directory `home` (home, temporary and
// working directory), with the fixed child environment (PHP_INI_SCAN_DIR empty), under 10 seconds
// and 1 MiB per stream; returns standard output. The trusted system directory is checked first (its
// errors, before any process starts). Refusals: "cannot execute the selected PHP CLI" (cause: the
// OS error), "PHP diagnostic exceeded ten seconds", "PHP diagnostic exceeded 1 MiB", "PHP diagnostic
// failed or emitted a startup/loader diagnostic" (an exit status other than 0, or standard error
// holding anything but space, tab, LF, FF and CR), "PHP diagnostic output is not UTF-8". What PHP
// wrote on standard error is never shown.
Result<std::string> run_php_cli_isolated(const PinnedProgram& php, const std::vector<std::string>& args,
                                         const std::string& home);

// ---------------------------------------------------------------------------------------------
// PHP CLI inspection

// The inspected PHP CLI, 17 fields in declaration order.
struct Runtime {
  std::string php_binary;         // canonical path
  std::string php_binary_sha256;  // 64 lower-case hex digits
  std::string php_version;        // 8.5.N
  std::string sapi;               // "cli"
  std::string thread_safety;      // "ZTS" or "NTS"
  std::string php_api;
  std::string zend_module_api;
  std::string zend_extension_api;
  std::string php_extension_build;
  bool debug = false;
  std::string os;              // "linux"
  std::string runtime_arch;    // from the ELF header
  std::string hardware_arch;   // the host's
  std::string engine_arch;     // what this program was built for
  std::string execution_mode;  // "native"
  std::uint64_t int_size = 0;  // 8
  std::string machine;         // printable ASCII, at most 32 characters
  friend bool operator==(const Runtime&, const Runtime&) = default;
};

// The JSON object of a Runtime in declaration order (the receipt's form), and the generic value
// whose keys print in byte order (the result documents' form).
Json write_runtime_json(const Runtime& runtime);
Json runtime_to_json_value(const Runtime& runtime);
// Strict reading of the object (or the array of its 17 values): the record reader's messages.
Result<Runtime> parse_runtime(std::string_view document);
Status read_runtime(json_record::ValueReader& in, Runtime& runtime);

// What is known of the executable before it runs.
struct PhpBinaryFacts {
  std::string path;    // canonical
  std::string sha256;  // first digest
  std::string os;
  std::string runtime_arch;
  std::string hardware_arch;
};

// The one-line inventory script of the second run.
inline constexpr std::string_view kInventoryScript =
    "echo json_encode(['version'=>PHP_VERSION,'sapi'=>PHP_SAPI,'zts'=>(bool)PHP_ZTS,'os_family'=>PHP_OS_FAMILY,"
    "'int_size'=>PHP_INT_SIZE,'debug'=>(bool)PHP_DEBUG,'machine'=>php_uname('m'),'kestrocache'=>extension_loaded("
    "'kestrocache')]);";

// The operator's PHP CLI opened once: its canonical path, the descriptor its runs execute, and the
// digest of that descriptor's bytes.
struct ResolvedPhpBinary {
  std::string path;
  FileHandle file;
  std::string sha256;
  PinnedProgram program() const { return {path, &file}; }
};

// Inspects the PHP CLI `php` (as the operator wrote it) with three isolated runs in `home` and
// returns its Runtime. The runs execute the descriptor that was hashed first; the file at the
// canonical path is hashed again after the third run ("PHP binary changed during inspection").
Result<Runtime> inspect_php_cli(const std::string& php, const std::string& home);

// The path rules ("PHP binary must be an explicit absolute trusted Unicode path", also for a
// canonical path that is not UTF-8), the open ("PHP binary is unavailable", cause: the OS error),
// a regular file ("PHP binary must resolve to a regular file") and the first digest.
Result<ResolvedPhpBinary> resolve_php_binary(const std::string& php);

// The one architecture of "x86_64" and "aarch64" that the executable at `path` attests for `os`;
// "PHP binary is not one thin native x86_64/aarch64 executable for this OS" for none or both.
Result<std::string> detect_php_binary_arch(const std::string& path, std::string_view os);

// The version of a "-v" run's identity line for SAPI "cli" (check_exact_php85_patch), or "PHP -v
// identity line missing", "PHP version missing", "PHP SAPI missing", the LSPHP message, or
// "selected PHP binary is SAPI {}; installation diagnostics require the ordinary CLI" with the
// SAPI's printable ASCII cut to 32 characters.
Result<std::string> parse_php_cli_identity(std::string_view text);

// The Runtime from the three outputs and the facts, every fact two sources report cross-checked.
Result<Runtime> build_runtime_record(std::string_view version_text, std::string_view inventory_text,
                                     std::string_view phpinfo_text, const PhpBinaryFacts& facts);

// "native" for equal architectures, "windows-arm64-x64-emulation" for x86_64 on aarch64 Windows,
// else "PHP binary architecture differs from this host; implicit emulation is refused".
Result<std::string> execution_mode_for(std::string_view os, std::string_view hardware_arch,
                                       std::string_view runtime_arch);

// "x86_64" for x64, amd64, x86_64 and "aarch64" for arm64, aarch64, in any ASCII case.
std::optional<std::string> normalize_php_arch(std::string_view text);

// The patch number of an exact stable 8.5 version ("8.5.0" to "8.5.9999", no leading zero), or
// "KestroCache artifacts require an exact stable PHP 8.5 patch version".
Result<std::uint32_t> check_exact_php85_patch(std::string_view text);

// Whether `build` is "API{module_api},TS" or ",NTS" (by `zts`), optionally followed by "," and a
// tag of ASCII letters, digits, "_" and ","; at most 64 bytes.
bool extension_build_matches(std::string_view build, std::string_view module_api, bool zts);

// ---------------------------------------------------------------------------------------------
// The load probe

// What the probe script reports, ten fields in this order.
struct LoadProbe {
  std::string version;
  bool loaded = false;
  std::optional<std::string> module_version;
  std::vector<std::string> missing;
  std::optional<std::string> backend;
  std::optional<std::int64_t> transient_owners;
  std::optional<std::int64_t> transient_reserved_bytes;
  bool apcu = false;
  bool opcache = false;
  bool redis = false;
  friend bool operator==(const LoadProbe&, const LoadProbe&) = default;
};

// The eleven functions a loaded module must offer, in the order of the script.
inline constexpr std::string_view kRequiredKestroCacheFunctions[] = {
    "kestrocache_set",    "kestrocache_get",   "kestrocache_get_many",     "kestrocache_add",
    "kestrocache_exists", "kestrocache_exists_many", "kestrocache_ticket", "kestrocache_fill",
    "kestrocache_remember", "kestrocache_context_pack", "kestrocache_stats"};

// The PHP code of the probe, the same text on every call.
std::string build_load_probe_script();

// `path` as an INI value: UTF-8 without NUL, LF, CR, '"', ';' and "${" ("KestroCache module path is
// not INI-safe Unicode"), every backslash a slash for os "windows".
Result<std::string> ini_safe_module_path(std::string_view path, std::string_view os);

// Loads `module` into one isolated run of the Runtime's PHP in `home` and reads what the script
// reports: ini_safe_module_path's refusal before any run, the run's refusals, "KestroCache load
// probe output is not the expected JSON" (cause: the reader's error). Does not judge the record.
Result<LoadProbe> run_load_probe(const Runtime& runtime, const std::string& module, const std::string& home);

// The first refusal of: "load probe ran a different PHP version", "kestrocache did not load with
// the signed catalog version", "loaded kestrocache lacks required native functions",
// "kestrocache_stats() did not report an authoritative supported backend", "isolated CLI load
// probe reported unexpected active admissions".
Status accept_load_probe(const LoadProbe& probe, const Runtime& runtime, std::string_view expected_module_version);

// Strict reading: the ten keys at most once each, the optional four absent or null.
Result<LoadProbe> parse_load_probe(std::string_view document);
Status read_load_probe(json_record::ValueReader& in, LoadProbe& probe);
// The object in declaration order (inside the receipt), and the generic value (keys in byte order).
Json write_load_probe_json(const LoadProbe& probe);
Json load_probe_to_json_value(const LoadProbe& probe);

// ---------------------------------------------------------------------------------------------
// Module archives

// The rule for a relative path inside the module archive, the catalog's module and notice paths
// and a slot: 1 to 512 bytes without NUL, ":" or "\", neither beginning nor ending in "/"
// ("unsafe KestroCache archive path"); "/"-separated components of 1 to 180 printable ASCII bytes,
// never "." or "..", none of '"', "*", "<", ">", "?", "|", not ending in a blank or "." ("unsafe
// KestroCache archive path component"); no Windows device name as a component's stem ("reserved
// Windows name in KestroCache archive path"). Returns the path unchanged.
Result<std::string> check_module_archive_path(std::string_view path);

// Extracts the module archive (a ZIP of 1 byte to 64 MiB, ZIP64 read) below `payload`, an existing
// empty private directory: 1 to 4,096 entries, each judged in archive order before anything of it
// is written, directories made 0700 and files 0600, created new, never through a link, 128 MiB
// declared at most. Returns the entry count and the sum of the files' declared sizes. The first
// refusal ends the call and leaves what was written (the caller discards the stage): "KestroCache
// archive exceeds 64 MiB or is empty", "KestroCache archive entry count is out of bounds",
// "KestroCache archives may contain only ordinary stored/deflated files and directories",
// "KestroCache archive entry expansion ratio exceeds its bound", check_module_archive_path's
// messages, "duplicate KestroCache archive entry", "KestroCache archive extraction budget exceeded",
// "case-colliding KestroCache archive paths", "KestroCache archive parent is not a real directory",
// "KestroCache archive directory has a payload", "KestroCache archive file length differs from its
// header"; the ZIP reader's errors (encryption, CRC-32, a local header or ZIP64 field that
// contradicts its record) and the file system's pass unchanged.
Result<ExtractionSummary> extract_module_archive(const FileHandle& archive, const std::string& payload);
// The same for the regular file `archive`, opened without following a link.
Result<ExtractionSummary> extract_module_archive(const std::string& archive, const std::string& payload);

// ---------------------------------------------------------------------------------------------
// The signed module catalog

inline constexpr std::string_view kModuleCatalogSchema = "kestrocache-signed-catalog/1";
inline constexpr std::uint64_t kModuleCatalogLimit = 131072;

namespace kestrocache_cli {

// The signed document: {"schema", "payload", "signature"}.
using Envelope = SignedEnvelope;

// One build of the extension, 20 fields in declaration order.
struct Artifact {
  std::string id;
  std::string os;
  std::string arch;
  std::string php_version;
  std::string php_api;
  std::string zend_module_api;
  std::string zend_extension_api;
  std::string php_extension_build;
  std::string thread_safety;
  std::vector<std::string> sapis;
  std::string kind;
  std::string file;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string module_path;
  std::string module_sha256;
  std::string source_sha256;
  std::string notice_file;
  std::string qualification;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The signed payload.
struct Catalog {
  std::string product;
  std::string channel;
  std::uint64_t revision = 0;
  std::string version;
  std::vector<Artifact> artifacts;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct VerifiedCatalog {
  Catalog catalog;
  std::string catalog_sha256;  // of the decoded payload, lower-case hex
};

}  // namespace kestrocache_cli

// The catalog trust key (the build's one catalog key), or "invalid embedded KestroCache catalog
// trust key" when its text is not 64 hexadecimal digits after trimming.
Result<CatalogTrustKey> decode_catalog_trust_key();
Result<CatalogTrustKey> decode_catalog_trust_key_text(std::string_view text);

// MAJOR.MINOR.PATCH[-PRERELEASE], at most 32 bytes: MAJOR and MINOR 1 to 4 digits without a
// leading zero, PATCH one digit, the prerelease dot-separated identifiers of a-z and 0-9. Else
// "invalid KestroCache module version".
Status validate_module_version(std::string_view version);

// Verifies the envelope document with the trust key and every rule of the catalog, in order;
// the first refusal is the error: "KestroCache catalog exceeds 128 KiB", the record reader's
// message, "unsupported KestroCache catalog schema", the base64 decoder's message, "signed
// KestroCache payload/signature is out of bounds", "KestroCache catalog signature verification
// failed", "invalid signed KestroCache catalog metadata", "invalid KestroCache module version",
// "KestroCache artifacts require an exact stable PHP 8.5 patch version", "invalid signed
// KestroCache artifact metadata", check_module_archive_path's and check_mirror_url's messages,
// "KestroCache artifact must use a fixed KestroHTTP download origin and its declared filename",
// "duplicate KestroCache artifact identity". Nothing of the payload is read before its signature
// verified.
Result<kestrocache_cli::VerifiedCatalog> verify_module_catalog(std::string_view document,
                                                               std::span<const std::uint8_t> key);

// Strict readers (every key once, no other key): the record reader's messages.
Result<kestrocache_cli::Catalog> parse_module_catalog(std::string_view payload);
Status read_module_artifact(json_record::ValueReader& in, kestrocache_cli::Artifact& artifact);
// The artifact in declaration order (the receipt's form) and as a generic value (keys in byte order).
Json write_artifact_json(const kestrocache_cli::Artifact& artifact);
Json artifact_to_json_value(const kestrocache_cli::Artifact& artifact);

// ---------------------------------------------------------------------------------------------
// Artifact selection and version rules

// Whether the artifact is an extension build for exactly this PHP CLI: os, runtime_arch, PHP
// version, the three API numbers, thread safety and extension build equal, "cli" among its SAPIs.
bool artifact_matches_runtime(const kestrocache_cli::Artifact& artifact, const Runtime& runtime);

// The one matching artifact: "no signed KestroCache artifact matches PHP {version} {os} {arch}
// {thread safety} ({extension build})" for none, "ambiguous signed KestroCache artifact
// selection" for more than one.
Result<kestrocache_cli::Artifact> select_module_artifact(const kestrocache_cli::Catalog& catalog,
                                                         const Runtime& runtime);

// The version pin of an install: none takes the catalog's version; a pin must equal it ("requested
// KestroCache version is not the signed catalog version {}"). Returns the version to install.
Result<std::string> apply_module_version_pin(const std::optional<std::string>& pin,
                                             const kestrocache_cli::Catalog& catalog);

// The catalog identity recorded by an installed slot.
struct InstalledCatalog {
  std::uint64_t revision = 0;
  std::string catalog_sha256;
};

// "KestroCache catalog rollback or same-revision replacement refused" when the new catalog's
// revision is below an installed one's, or equal with another digest.
Status refuse_catalog_rollback(std::span<const InstalledCatalog> installed, const kestrocache_cli::Catalog& catalog,
                               std::string_view catalog_sha256);

// ---------------------------------------------------------------------------------------------
// Slot receipts

inline constexpr std::string_view kReceiptSchema = "kestrocache-module-receipt/1";
inline constexpr std::string_view kModuleCatalogPath = "/updates/kestrocache/stable.json";
inline constexpr std::string_view kStatsBackendScope =
    "kestrocache_stats() configuration.backend in an isolated `php -n` CLI process; no FPM master, shared-worker or "
    "serving-pool scope is claimed";
inline constexpr std::string_view kServingQualification =
    "pending: FPM/CGI/LSAPI serving validation is a separately qualified step";

namespace kestrocache_cli {

// One payload file: its path below payload/ ("/" between components), size and SHA-256 (lower-case
// hex). The same record as a PHP runtime slot's file graph entry.
using FileRecord = RuntimeFileEntry;

// A slot's receipt.json, 20 fields in declaration order.
struct Receipt {
  std::string schema;
  std::string product;
  std::string module_version;
  std::string slot;
  std::string catalog_path;
  std::uint64_t catalog_revision = 0;
  std::string catalog_sha256;
  Artifact artifact;
  std::string module_path;
  std::string module_sha256;
  Json download;  // any value, kept as read
  std::uint64_t archive_entries = 0;
  std::uint64_t expanded_bytes = 0;
  std::vector<FileRecord> files;
  Runtime runtime;
  LoadProbe load_probe;
  std::string stats_backend;
  std::string stats_backend_scope;
  std::string serving_qualification;
  std::uint64_t installed_unix_seconds = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A slot proven from its own files.
struct VerifiedSlot {
  Receipt receipt;
  std::string slot;
  std::string module_path;  // full path of the module file
  std::string notice_file;  // full path of the notice file
  Artifact artifact;        // the re-verified catalog's
};

// One entry of the slots directory: its name as text (U+FFFD for each byte that is not UTF-8)
// and what verify_slot returned for it.
struct ListedSlot {
  std::string name;
  Result<VerifiedSlot> result;
};

}  // namespace kestrocache_cli

// The file's bytes: pretty JSON, two-space indent, the fields in declaration order, the artifact,
// file records, runtime and probe in their own declared orders, `download` with its object keys
// in byte order, no final newline.
std::string render_receipt_json(const kestrocache_cli::Receipt& receipt);

// Strict reading of one JSON object (the record reader, nesting at most 128 deep; not the
// reader's array form): any refusal is "KestroCache slot receipt is invalid" with the reader's
// message as cause.
Result<kestrocache_cli::Receipt> parse_receipt_json(std::string_view bytes);

// The first artifact of the catalog whose id is `id`, byte for byte.
const kestrocache_cli::Artifact* find_catalog_artifact(const kestrocache_cli::VerifiedCatalog& catalog,
                                                       std::string_view id);

// ---------------------------------------------------------------------------------------------
// Slots: layout, reading without links, sealing and verification

inline constexpr std::size_t kReceiptLimit = 2097152;
inline constexpr std::size_t kSlotFileGraphLimit = 4096;

// The version, "-", the artifact's id, "-", and the first 12 characters of its sha256 in lower case.
std::string slot_name(std::string_view module_version, const kestrocache_cli::Artifact& artifact);

// Succeeds only when nothing (not even a dangling link) stands at `path`: "KestroCache slot
// already exists; installed files are never overwritten"; other lookup errors are the OS error.
Status ensure_slot_absent(const std::string& path);

// `root` joined with `relative` (check_module_archive_path's rule), every component looked at
// without following it: the OS error for a missing one, "KestroCache slot path contains a link",
// and for a final entry that is not a regular file "KestroCache slot entry must be a regular file".
Result<std::string> resolve_slot_file(const std::string& root, std::string_view relative);

// The bytes of the private regular file at `path`, 1 to `limit` bytes, read through the
// descriptor that was checked: "missing KestroCache slot file {path}" (cause: the OS error),
// "{path} is not a bounded regular file", the attestation's errors, "{path} changed while reading".
Result<std::string> read_slot_file(const std::string& path, std::size_t limit);

// The files below `payload`, sorted by path bytes: at most 4,096 entries of any kind ("KestroCache
// slot file graph exceeds its bound"), each private (the attestation's errors), no link
// ("KestroCache slot contains a link or reparse point"), names UTF-8 ("non-Unicode slot path").
Result<std::vector<kestrocache_cli::FileRecord>> list_slot_files(const std::string& payload);

// Removes the write bits of everything below `directory` (not of itself), children first, never
// through a link: a link is "KestroCache slot contains a link".
Status seal_slot_tree(const std::string& directory);

// Proves the slot `name` in `slots` from its own files, in order: the name, a real private
// directory of exactly receipt.json, catalog.envelope.json and payload, the receipt, the signed
// catalog, the receipt against the catalog and its fixed texts, the recorded probe, the payload,
// the module's and notice file's paths, the module's digest and architecture, the file list.
// The first refusal is the result.
Result<kestrocache_cli::VerifiedSlot> verify_slot(const std::string& slots, std::string_view name,
                                                  std::span<const std::uint8_t> key);

// ---------------------------------------------------------------------------------------------
// Listing and the status report

inline constexpr std::size_t kSlotListingLimit = 256;
inline constexpr std::string_view kModuleStatusSchema = "kestrocache-module-status/1";

// Every entry of root/slots verified, sorted by name: empty when there is no slots directory;
// "KestroCache directory {} is not a real directory" for a slots that is none; "too many KestroCache
// slots to inspect" for a 257th entry of any kind. A bad slot is an entry with its error.
Result<std::vector<kestrocache_cli::ListedSlot>> list_verified_slots(const std::string& root,
                                                                     std::span<const std::uint8_t> key);

// The catalog revision and digest of every valid entry, in listing order.
std::vector<InstalledCatalog> installed_catalog_identities(const std::vector<kestrocache_cli::ListedSlot>& listing);

// The valid slots built for `runtime` (and of `version` when one is asked for), in listing order.
std::vector<kestrocache_cli::VerifiedSlot> select_slots_for_runtime(
    const std::vector<kestrocache_cli::ListedSlot>& listing, const Runtime& runtime,
    const std::optional<std::string>& version);

enum class SlotReport { status, list };

// An entry's value in the report: {error, slot, valid} for an invalid one (the error's chain
// joined by ": ", cut to 512 characters), 10 keys for a valid one in a list, 17 in a status.
Json slot_status_json(std::string_view name, const Result<kestrocache_cli::VerifiedSlot>& result, SlotReport mode);

// The extension manager's options as the command line gave them.
struct KestroCacheOptions {
  std::string action;
  std::string root;
  std::optional<std::string> php;
  std::optional<std::string> version;
  std::optional<std::string> write_ini;
};

// ---------------------------------------------------------------------------------------------
// The INI fragment

// The three lines that load the module at `module_path`: the version, artifact id and module
// digest (lower case), the qualification, and extension="<ini_safe_module_path>".
Result<std::string> render_ini_fragment(std::string_view module_version, const kestrocache_cli::Artifact& artifact,
                                        std::string_view module_path);

// The path of a new INI fragment: the canonical directory of `path` joined with its file name as
// given. Refusals, in order: "INI fragment path must be an absolute safe Unicode path", "INI
// fragment needs a file name", "INI fragment must be a new *.ini fragment, never php.ini or a SAPI
// main ini" (the lower-cased name: at most 100 bytes of a-z 0-9 - . _, not beginning with "." or
// "php-", ending in ".ini", not "php.ini"), "INI fragment has no parent", "INI fragment directory
// must exist" (cause: the OS error), "INI fragment parent must be a real directory", "INI fragment
// already exists; existing configuration is never overwritten" (anything at the name, a dangling
// link included).
Result<std::string> validate_ini_fragment_path(const std::string& path);

// Checks `path` as above and creates the fragment with `text`, whole or not at all (mode 0644,
// flushed, linked to its name only once complete); a name taken meanwhile gives the "already
// exists" refusal. Returns the fragment path.
Result<std::string> write_ini_fragment(const std::string& path, std::string_view text);

// ---------------------------------------------------------------------------------------------
// The actions

// The read-only actions: "status/list are read-only and take no PHP binary or INI output", the
// version's refusal, the trust key's, the root's; then the listing, filtered by the version (invalid
// entries always kept), as the "kestrocache-module-status/1" document. Writes and locks nothing.
Result<Json> kestrocache_status_or_list(const KestroCacheOptions& options, SlotReport mode);

// The install action: checks the options before anything is touched, then the root, the lock, the
// verified slots, a private ".stage-" directory, the PHP CLI's Runtime, the signed catalog from
// the mirrors with its version pin, rollback rule and one matching artifact, the verified download
// (a progress line on standard error at a terminal), the archive re-hashed and extracted through
// the descriptor that was downloaded, the module's digest and ELF attestation, the rename of the
// staged slot into slots, the load probe bracketed by two file lists and a re-hash of the PHP
// binary, the receipt, the seal and verify_slot; last the INI fragment when one is asked for.
// Returns the "kestrocache-install-result/1" document. Every way out removes the stage, the slot
// unless it was verified, and the lock; a run killed meanwhile leaves only its lock.
boost::asio::awaitable<Result<Json>> install_kestrocache_module(KestroCacheOptions options);

// The ini action: the one verified slot of the highest catalog revision built for the PHP CLI
// (of the asked version), probed afresh in a private ".probe-" directory with the module hashed
// before and after and the PHP binary after; its INI text, written as a new fragment when asked.
// Returns the "kestrocache-ini-result/1" document. Never creates the root or changes a slot.
Result<Json> kestrocache_ini(const KestroCacheOptions& options);

}  // namespace kestro
