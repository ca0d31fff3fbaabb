// The PHP runtime installer (--install-php) and the calls it shares with the other subsystems:
// PHP version and series parsing, runtime-relative paths, the host minimum, the private install
// root with its private directories and files, the quiet removal of a directory tree, the signed
// runtime catalog with its records, the activation document, and the choice of one build.
//
// Paths are path text as the operator or the caller gives them. Every decision about the file
// system is taken on descriptors opened without following links (src/platform/trust.hpp), never
// on a name that was checked and then opened again.
#pragma once

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/archive.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "platform/platform.hpp"
#include "updates/updates.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// The install request

// What --install-php asks for, built from the command line.
struct PhpInstallRequest {
  std::string series;                  // --install-php: "8.5" when the option has no value
  std::filesystem::path install_root;  // --php-install-root
  std::optional<std::string> sapi;     // --php-install-sapi: "fpm-fcgi", "cgi-fcgi" or "litespeed"
  std::optional<std::string> arch;     // --php-runtime-arch: "x86_64" or "aarch64"
  std::optional<std::string> libc;     // --php-runtime-libc: "gnu" or "musl"
  bool allow_legacy_php = false;
  bool with_kestrocache = false;
  friend bool operator==(const PhpInstallRequest&, const PhpInstallRequest&) = default;
};

// Installs one signed PHP runtime build into a new slot of the private install root, makes it the
// root's active runtime and returns the installation report. In order: the series, the host
// architecture, the install root, the installer lock (".installer.lock", created new; an existing
// one fails the run with the OS error and is left as it is), the previous activation
// (read_current_activation) and its containment (check_activation_in_root), the signed catalog
// from the mirrors ("/updates/php/stable.json", at most 128 KiB), the trust key,
// verify_php_catalog, select_php_artifact, refuse_php_rollback and check_host_minimum.
//
// Then the slot is built: the root's "slots" directory (created private when missing; "PHP slots
// directory is not a real directory" for a link or anything but a directory), the new slot's
// name, at which nothing may stand ("PHP runtime slot already exists; no installed files were
// overwritten"), a private stage ".stage-" + 32 hex digits, the verified download into
// stage/runtime.archive (with a progress line on standard error when it is a terminal), a second
// look at the size and SHA-256 of that open file ("PHP archive hash/size changed before
// extraction"), extract_php_archive of that same file into stage/payload, the cli and worker entry
// points and the notice file of the extracted tree, and the rename of the payload to the slot.
//
// The slot is qualified: its INI file (write_runtime_ini), its file graph, verify_installed_runtime,
// and the serving probe: the slot's worker launched as an isolated managed worker in a private
// ".probe-" + 8 hex digits directory of the root (its pin the verified worker_sha256), judged by
// its status ("isolated PHP serving-worker probe did not attest the selected runtime"), stopped
// whatever the judgement, and its modules checked; then the file graph again ("runtime file graph
// changed while running qualification probes").
//
// Activation: the receipt installed-runtime.json (created new in the slot), the read-only seal, the
// new current-runtime.json written aside as ".activation-" + 32 hex digits, the activation file
// read again and compared as a JSON value with the one read at the start ("PHP activation changed
// during installation"), and the rename over it, flushed with the root directory.
//
// Every way out removes what the run made, in this order: the probe directory (when the probe
// ran), the activation temporary, the slot unless the activation names it, the stage, and last
// the lock. Earlier slots are never touched.
//
// Blocking file and PHP work runs inline (the command runs alone, before the server or logging
// exist), apart from the probe worker's, which has a blocking pool of the run.
boost::asio::awaitable<Result<Json>> install_php_runtime(PhpInstallRequest request);

// The previous activation must name a direct child of the root's "slots" directory: an absolute
// path whose components, without its last, equal those of `root` followed by "slots". Repeated
// and trailing "/" make no difference; a "." or ".." component anywhere, a path without a parent
// or any other parent fails with "existing PHP activation escapes this install root".
Status check_activation_in_root(const std::string& install_dir, const std::string& root);

// ---------------------------------------------------------------------------------------------
// The signed runtime catalog
//
// The catalog travels in the signed envelope of every catalog (updates/updates.hpp) under the
// schema "kestrohttp-signed-php-catalog/1". Its records are read strictly by the record reader
// (common/json_record.hpp): unknown, repeated and missing keys and values of the wrong JSON type
// are refused with the reader's messages, and every record may also be written as an array of
// its values in declaration order. Reading checks only the shape; verify_php_catalog judges the
// content. The writers build JSON values whose objects list their keys in byte order, every key
// present (an absent optional text as null).

inline constexpr std::string_view kPhpCatalogSchema = "kestrohttp-signed-php-catalog/1";

using Envelope = SignedEnvelope;

// Where the binaries of a build lie inside its runtime tree ("struct Entrypoints").
struct Entrypoints {
  std::string cli;                         // the command-line PHP
  std::string worker;                      // the serving worker of the build's SAPI
  std::optional<std::string> ini;          // optional: absent and null both mean none
  std::optional<std::string> modules_dir;  // optional
  friend bool operator==(const Entrypoints&, const Entrypoints&) = default;
};

// A signed extra file of a build ("struct Resource"); the one kind is "ca-bundle".
struct Resource {
  std::string kind;
  std::string path;
  std::string sha256;
  friend bool operator==(const Resource&, const Resource&) = default;
};

// A signed extension file shipped in a build ("struct Extension", 9 keys).
struct Extension {
  std::string name;
  std::string version;
  std::string kind = "extension";  // defaulted: "extension" or "zend_extension"
  std::string path;
  std::string sha256;
  std::string php_api;
  std::string zend_module_api;
  std::string zend_extension_api;
  std::string thread_safety;
  friend bool operator==(const Extension&, const Extension&) = default;
};

// One signed runtime build ("struct Artifact", 26 keys in this order).
struct Artifact {
  std::string id;
  std::string php_version;
  std::uint64_t build_revision = 0;
  std::string source_commit;
  std::string source_archive_url;
  std::string source_archive_sha256;
  std::string notice_file;
  std::string os;
  std::string arch;
  std::string libc;
  std::optional<std::string> min_version;  // optional
  std::string sapi;
  std::string thread_safety;
  std::string php_api;
  std::string zend_module_api;
  std::string zend_extension_api;
  std::vector<std::string> modules;
  std::string archive;  // "zip" or "tar.gz"
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  Entrypoints entrypoints;
  std::vector<Extension> extensions;         // defaulted: empty
  std::vector<Resource> resources;           // defaulted: empty
  bool legacy_security_backports = false;    // defaulted
  std::vector<std::string> backport_commits; // defaulted: empty
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The signed payload ("struct Catalog").
struct Catalog {
  std::string product;
  std::string channel;
  std::uint64_t revision = 0;
  std::string published_at;
  std::vector<Artifact> artifacts;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The readers of the two documents: the fetched envelope and the decoded payload.
// Whether `text` is a SHA-256 digest in hexadecimal: 64 digits, in either case.
bool is_sha256_hex(std::string_view text) noexcept;

Result<Envelope> parse_php_catalog_envelope(std::string_view document);
Result<Catalog> parse_php_catalog(std::string_view payload);

// The record readers at a value of a larger document (a receipt holds an artifact).
Status read_php_artifact(json_record::ValueReader& in, Artifact& artifact);

// The writers: objects with every key, in byte order of the keys.
Json entrypoints_to_json_value(const Entrypoints& entrypoints);
Json resource_to_json_value(const Resource& resource);
Json extension_to_json_value(const Extension& extension);
Json artifact_to_json_value(const Artifact& artifact);

// A catalog that passed verification and the SHA-256 of its signed bytes (64 lower-case digits).
struct VerifiedPhpCatalog {
  Catalog catalog;
  std::string catalog_sha256;
};

// The built-in catalog trust key: "invalid embedded PHP catalog trust key" for a build without
// one (or with anything but 64 hexadecimal digits between white space).
Result<CatalogTrustKey> decode_php_catalog_trust_key();

// Verifies the fetched envelope bytes with `key`, first refusal wins: "PHP catalog exceeds 128
// KiB" (before any parsing), the envelope reader's error, "unsupported PHP catalog schema", the
// base64 errors (payload, then signature), "signed PHP payload exceeds 64 KiB", "PHP catalog
// signature verification failed", the catalog reader's error (only after the signature held),
// "invalid signed PHP catalog metadata" (product "KestroHTTP PHP runtimes", channel "stable",
// revision, published_at, 1 to 64 artifacts), then each artifact in order: its version and series
// (their parsers' errors), "invalid signed PHP artifact metadata", the URL parser's error, "invalid
// PHP artifact/source URL", check_mirror_url's errors, check_archive_path's errors, "PHP extension
// ABI or signed identity does not match its runtime", "unsupported or invalid signed PHP
// resource", "legacy PHP artifact lacks explicit security-backport provenance", "invalid PHP
// security-backport commit", "invalid PHP runtime minimum platform version", "duplicate PHP
// artifact identity". A payload under another catalog's schema or keys never passes.
Result<VerifiedPhpCatalog> verify_php_catalog(std::string_view document, std::span<const std::uint8_t> key);

// ---------------------------------------------------------------------------------------------
// The activation document

inline constexpr std::string_view kActivationSchema = "kestrohttp-installed-php/1";
inline constexpr std::string_view kActivationName = "current-runtime.json";

// current-runtime.json in the install root: the active slot and what it was installed from
// ("struct Activation", 9 keys in this order, which the written document keeps).
struct Activation {
  std::string schema;                  // "kestrohttp-installed-php/1"
  std::uint64_t catalog_revision = 0;  // the catalog's revision
  std::string catalog_sha256;          // verify_php_catalog's digest
  std::string artifact_id;
  std::string php_version;
  std::uint64_t build_revision = 0;
  std::string archive_sha256;          // the artifact's sha256 as the catalog gives it
  std::string install_dir;             // the slot directory
  Json runtime_identity;               // any JSON value, kept as read
  friend bool operator==(const Activation&, const Activation&) = default;
};

// The activation at `path` (the root joined with current-runtime.json): nullopt when nothing is
// there. Looked at without following a link: anything but an ordinary file of at most 65,536
// bytes (a directory, link, FIFO, socket or device) fails with "existing PHP activation is not an
// owned bounded file"; then the path must be private (attest_private_path, its errors unchanged)
// and the file read is the very one attested. The bytes go through parse_activation, then the
// content rules ("existing PHP activation metadata is invalid": schema, catalog_revision,
// catalog_sha256 and archive_sha256 of 64 hexadecimal digits in either case, artifact_id of 1 to
// 100 of A-Z a-z 0-9 . - _, build_revision), then parse_exact_php_version on php_version (its
// error). Other lookup and read failures are the OS error.
Result<std::optional<Activation>> read_current_activation(const std::string& path);

// The bytes of the regular file at `path` whose own (lstat) facts are `entry`: the path must be
// private (attest_private_path's errors), and the file read is the very one attested and looked
// at, opened without following a link or waiting on a FIFO, else `not_that_file()`. Reads at
// most `limit` + 1 bytes, so the caller sees a file that grew past its bound.
Result<std::string> read_attested_file(const std::string& path, const struct stat& entry, std::size_t limit,
                                       const std::function<Error()>& not_that_file);

// The record from its bytes, form and types only (the reader's errors).
Result<Activation> parse_activation(std::string_view document);

// The document: pretty JSON, two-space indent, keys in record order, runtime_identity nested in
// the same layout, no final newline. "path contains invalid UTF-8 characters" for an install_dir
// that is not UTF-8.
Result<std::string> write_activation_json(const Activation& activation);

// The value form that two readings are compared by: the nine keys, objects at every level in byte
// order of their keys, so that equality does not depend on the order they were written in. Same
// failure as write_activation_json.
Result<Json> activation_to_json_value(const Activation& activation);

// ---------------------------------------------------------------------------------------------
// Choosing the build

// The one build for this host and `request` from a verified catalog, in this order: the host's
// architecture, the series (check_php_series), "legacy PHP requires --allow-legacy-php and a
// security-backported signed build", "PHP architecture override permits only explicit Windows
// ARM64 to x64 execution" (any override but the native architecture), "PHP runtime libc override
// must match the attested native host loader" (any libc override), then the candidates of this
// host's os and libc, the architecture, the SAPI ("cgi-fcgi" when none is asked for) and the
// series: "no signed PHP runtime matches this native platform and requested SAPI/series" when
// there is none, "ambiguous signed PHP runtime selection" when the newest version and build is
// there twice, "this signed runtime has no ABI-qualified KestroCache extension" when KestroCache
// is asked for and the newest lacks it. Returns a copy.
Result<Artifact> select_php_artifact(const Catalog& catalog, const PhpInstallRequest& request);

// Whether `a` orders before `b` by (major, minor, patch, build_revision); both versions parse.
bool compare_runtime_candidates(const Artifact& a, const Artifact& b);

// Refuses an installation that takes the root back: without a current activation it passes; a
// catalog revision below the active one, or the same revision with another digest, gives "PHP
// catalog rollback or same-revision replacement refused"; within the active series a lower patch,
// or the same patch with a lower build, gives "PHP runtime version/build rollback refused". A
// change of series passes either way.
Status refuse_php_rollback(const std::optional<Activation>& current, const Catalog& catalog,
                           std::string_view catalog_sha256, const Artifact& artifact);

// ---------------------------------------------------------------------------------------------
// PHP versions

struct PhpVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const PhpVersion&, const PhpVersion&) = default;
};

struct PhpSeries {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend auto operator<=>(const PhpSeries&, const PhpSeries&) = default;
};

// Exactly three dot-separated components of 1 to 5 ASCII digits, none of two or more digits
// beginning with "0". Else "PHP version must be an exact stable semantic version".
Result<PhpVersion> parse_exact_php_version(std::string_view text);

// A major and a minor component under the same rules, one of 7.4 and 8.0 to 8.5. Refusals: the
// exact-version message, or "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended".
Result<PhpSeries> check_php_series(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Runtime-relative paths

// The one rule for paths that a catalog or a runtime archive names inside a runtime tree: "/"
// separated, relative, each component plain printable ASCII without Windows-reserved characters,
// a final dot or blank, or a Windows device name. Returns `path` unchanged. Refusals: "unsafe PHP
// archive path" (the whole path), "unsafe PHP archive path component", "reserved Windows PHP
// archive path".
Result<std::string> check_archive_path(std::string_view path);

// The same rule with another product's messages and highest accepted byte (0x7E or 0x7F).
struct ArchivePathRule {
  std::string_view unsafe_path;
  std::string_view unsafe_component;
  std::string_view reserved_name;
  unsigned char highest_byte = 0x7E;
};
Result<std::string> check_relative_archive_path(std::string_view path, const ArchivePathRule& rule);

// `base` joined with the catalog-relative `relative`, which must pass check_archive_path and name
// a regular file, looked at without following a link at its end: a directory, link, FIFO, socket
// or device fails with "catalog entrypoint must be a regular file", a missing entry with the OS
// error.
Result<std::string> resolve_catalog_entrypoint(const std::string& base, std::string_view relative);

// ---------------------------------------------------------------------------------------------
// Runtime archives

// What an extraction wrote: its entries, files and directories together, and the sum of their
// declared sizes.
struct ExtractionSummary {
  std::uint64_t archive_entries = 0;
  std::uint64_t expanded_bytes = 0;
  friend bool operator==(const ExtractionSummary&, const ExtractionSummary&) = default;
};

// The tree that one archive extraction writes below its payload directory, shared by the runtime
// and the KestroCache extractors, each with its own messages: what it has accepted so far, and
// the steps that make directories and files, never through a link and never over an entry.
struct ArchiveTreeMessages {
  std::string_view case_colliding;        // a prefix seen before in another letter case
  std::string_view parent_not_directory;  // a step of the way exists and is no real directory
  std::string_view length_differs;        // the entry's data is not as long as its header says
};
struct ArchiveTree {
  DirectoryHandle payload;
  ArchiveTreeMessages messages;
  std::unordered_set<std::string> seen_paths;                      // lower-case paths
  std::unordered_map<std::string, std::string> prefix_spellings;  // lower-case prefix -> as first seen
  std::uint64_t entry_count = 0;
  std::uint64_t expanded_total = 0;

  // The existing private directory `payload`, opened without following a link.
  static Result<ArchiveTree> open(const std::string& payload, const ArchiveTreeMessages& messages);
  // Records every prefix of `path` (the whole path included; `lower` its ASCII lower case) in
  // the spelling first seen; another spelling fails with `case_colliding`.
  Status record_spellings(std::string_view path, std::string_view lower);
  // Opens (or, when missing, creates private) each of `components` below the payload, from the
  // top down; returns the last one, or the payload itself for none.
  Result<DirectoryHandle> make_directories(std::span<const std::string_view> components) const;
  // Creates the new file `name` in `parent` with exactly `mode`, copies `content` into it (at
  // most `declared` bytes and one more; another length fails with `length_differs`) and flushes it.
  Status write_file(const DirectoryHandle& parent, std::string_view name, unsigned mode, ByteReader& content,
                    std::uint64_t declared) const;
};

// Extracts the runtime archive `archive` (read with pread, whatever its position) of `format`
// ("tar.gz": one gzip member holding a tar stream; "zip") below `payload`, an existing private
// directory. Entries are written in archive order as new private directories (0700) and files
// (0700 when the entry's mode has the owner-execute bit, else 0600; no other mode bit is taken),
// each file flushed; nothing is overwritten, followed or made but those. At most 8,192 entries
// and 512 MiB declared; a tar.gz may decompress to less than 528 MiB and only zero padding may
// follow its end blocks. Every path passes check_archive_path. The first refusal ends the
// extraction and leaves what was written (the caller removes the whole payload): "unsupported PHP
// archive format", "PHP archives may contain only ordinary files and directories", "PHP tar
// archive has trailing non-padding data", "PHP archive decompression budget exceeded", "too many
// PHP ZIP entries", "unsupported or linked PHP ZIP entry", "empty PHP runtime archive", "duplicate
// PHP archive entry", "PHP archive expanded-size overflow", "PHP archive extraction budget
// exceeded", "case-colliding PHP archive paths", "PHP archive parent is not a real directory",
// "PHP archive directory has a payload", "PHP archive file length differs from its header"; the
// errors of the gzip, tar and ZIP readers, of the UTF-8 check of tar names, of check_archive_path
// and of the file system pass unchanged.
Result<ExtractionSummary> extract_php_archive(const FileHandle& archive, std::string_view format,
                                              const std::string& payload);
// The same for the regular file `archive`, opened without following a link.
Result<ExtractionSummary> extract_php_archive(const std::string& archive, std::string_view format,
                                              const std::string& payload);

// ---------------------------------------------------------------------------------------------
// Host minimum

// Whether this host meets a build's minimum: `os` must be "linux" ("PHP runtime minimum describes
// another operating system"); without `min_version` that is all. Otherwise `min_version` must be
// one to four dot-separated components of 1 to 6 digits ("invalid platform prerequisite
// version"), `libc` must be "gnu" ("invalid Windows PHP runtime ABI"), and the numeric head of the
// kernel release (6.1.0-18-amd64 gives 6.1.0) must not be lower ("PHP runtime requires a newer host
// platform/libc version"; "Windows runtime version unavailable" when it cannot be read).
Status check_host_minimum(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version);

// ---------------------------------------------------------------------------------------------
// Install root and private entries

// Validates the install root (absolute, UTF-8, none of NUL, LF, CR, '"', ';' and "${"), checks
// every directory above it to be a real directory, creates it when missing, makes it private
// (an existing root that holds entries must already be private) and returns its canonical path,
// the final path of the opened root. Messages: "PHP install root must be an absolute trusted
// Unicode path", "PHP install root has no parent", "PHP install parent must be a real directory",
// "PHP install root must be a real directory"; the trust layer's and the OS errors pass through.
Result<std::string> prepare_install_root(const std::string& root);
// The same for another product's root: the messages begin with `product` ("KestroCache install
// root has no parent", ...) instead of "PHP".
Result<std::string> prepare_private_install_root(const std::string& root, std::string_view product);
// The text rule of an install root: absolute, UTF-8, none of NUL, LF, CR, '"', ';' and "${".
bool install_root_text_allowed(std::string_view root);

// Creates the directory `path` (one level, mode 0700) below a trusted parent and makes it
// private; returns it open. "private directory has no parent"; an existing name is the OS error.
Result<DirectoryHandle> create_private_directory(const std::string& path);

// Creates the file `path` new (an existing name, a link included, is the OS error) below a
// trusted parent, makes it private and returns it open for writing. "private file has no parent".
// A file whose securing failed stays on disk.
Result<FileHandle> create_new_private_file(const std::string& path);

// Creates the private file `path` with `bytes`, flushed to disk, or nothing at all: the bytes are
// written to an unnamed file that is linked to `path` only once complete and private. An existing
// name is the OS error and is left untouched. "private file has no parent".
Status write_new_private_file(const std::string& path, std::string_view bytes);

// Removes the directory tree `path` as far as it can and reports nothing. Works below held
// directory descriptors: each real directory gets owner write permission through its own
// descriptor and is emptied depth first; links, files and mount points are removed as entries,
// never followed, never changed. What cannot be removed stays.
void remove_dir_tree_quietly(const std::string& path);

// The owner of a temporary private directory that exists when the guard is made: unless `keep`
// was set, the guard removes the tree with remove_dir_tree_quietly when it ends, on every way out.
class PrivateDirGuard {
 public:
  explicit PrivateDirGuard(std::string path) : path_(std::move(path)) {}
  PrivateDirGuard(const PrivateDirGuard&) = delete;
  PrivateDirGuard& operator=(const PrivateDirGuard&) = delete;
  ~PrivateDirGuard() {
    if (!keep_) remove_dir_tree_quietly(path_);
  }
  const std::string& path() const { return path_; }
  // Final: the directory survives the guard.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace kestro
