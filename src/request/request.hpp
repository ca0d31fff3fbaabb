// The request pipeline: site-root confinement, the per-site runtime record
// and the site table, the configuration generation requests read, the bounded caches and the
// directory chain.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apache/apache.hpp"
#include "common/bounded_cache.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "http/request_path.hpp"
#include "php_gateway/payload_budget.hpp"
#include "platform/platform.hpp"

namespace kestro::php_worker {
struct ManagedPhpSite;      // php_workers/php_worker.hpp
class ManagedPhpView;       // php_workers/php_worker.hpp
struct PhpProfileRegistry;  // php_workers/php_worker.hpp
class ManagedPhpWorkers;
}  // namespace kestro::php_worker

namespace kestro {

class Protection;
class TrySemaphore;

// ---------------------------------------------------------------------------------------------
// Site-root confinement and file access
//
// Every function here reads the file system and may block: call them off the event loop.

// The per-request memo of the last site-path lookup, shared by the rewrite conditions' file
// tests, the directory-index search and the final open, so that one file is opened once. It
// owns the handle of its slot; replacing or dropping the slot closes it.
class LookupMemo {
 public:
  LookupMemo() = default;
  LookupMemo(const LookupMemo&) = delete;
  LookupMemo& operator=(const LookupMemo&) = delete;

 private:
  struct Slot {
    std::string path;                // relative to the root, exactly as looked up
    std::optional<FileFacts> facts;  // absent: nothing usable there
    FileHandle handle;               // set when the lookup opened the file
    bool nonblocking = false;        // the handle is not made ready for reading yet
  };
  std::mutex lock_;
  std::optional<Slot> slot_;

  friend std::optional<FileFacts> stat_site_path(LookupMemo&, const DirectoryHandle&, std::string_view);
  friend Result<OpenedFile> open_site_file_memo(LookupMemo&, const DirectoryHandle&, std::string_view, bool);
};

// Opens the regular file `relative` below the site root for reading and reads its facts. Links
// are followed only while they stay inside the root. Errors keep their kind: not found and not a
// directory are ErrorKind::not_found; an escape from the root, a directory (EISDIR) or anything
// that is no regular file are errors of other kinds. `for_reading` as for open_file_beneath.
Result<OpenedFile> open_site_file(const DirectoryHandle& root, std::string_view relative, bool for_reading = true);

// The facts of `relative` below the root, or nullopt; never an error. Answered from the memo
// when its slot holds this very path; otherwise the file is opened (the handle stays in the
// memo), a directory or other unopenable object is looked up by name without a handle, and the
// empty path describes the root itself.
std::optional<FileFacts> stat_site_path(LookupMemo& memo, const DirectoryHandle& root, std::string_view relative);

// Takes the memo's open handle when its slot holds this path with one (a memoised open is used
// once and leaves the memo empty); otherwise opens afresh without storing the result.
Result<OpenedFile> open_site_file_memo(LookupMemo& memo, const DirectoryHandle& root, std::string_view relative,
                                       bool for_reading = true);

// The memo of missing paths. On an event-loop thread, inside the inline try of file work
// (CachedFileWork), it answers that `relative` does not exist below the site root with identity
// `root_identity` without a lookup, exactly: a change made before the try began is seen. Elsewhere,
// and for whatever it cannot vouch for, it answers false and the lookup is made.
bool known_missing(const FileIdentity& root_identity, std::string_view relative);
// After a lookup of `relative` below `root` found nothing: lets the memo record the missing name
// (it looks again itself, after watching the directories on the way).
void note_missing(const DirectoryHandle& root, const FileIdentity& root_identity, std::string_view relative);
// Limits the directories this thread's memo watches (tests); drops what it holds.
void set_missing_paths_watch_budget(std::size_t directories);

// True when some prefix of the request path ("a", "a/b", ... the whole path) is a symbolic link
// below the root; the final component is not followed. Missing components end the search.
bool path_has_symlink(const DirectoryHandle& root, std::string_view request_path);

// A directory level's Options FollowSymLinks setting.
enum class FollowSymlinks : std::uint8_t { unset, on, off };

// The symbolic-link rule: once any level of the directory chain turns FollowSymLinks off
// explicitly (an On further down does not lift it), a request path with a symbolic link on it
// is refused ("Symlink following disabled"). Without such a level nothing is looked up.
bool symlink_rule_refuses(std::span<const FollowSymlinks> chain, const DirectoryHandle& root,
                          std::string_view request_path);

// The canonical path of the script `script` (relative to the root), every link resolved; fails
// with the file system's error (a missing script: not found) or with "PHP path leaves site root"
// (permission denied) when it resolves to a place outside the canonical root.
Result<std::string> resolve_php_script_path(std::string_view canonical_root, std::string_view script);

// Where an opened document really is.
struct ConfinedDocument {
  std::string final_path;  // the kernel's path of the open handle
  std::string below_root;  // that path without the canonical root's components ("" for the root)
};

// Proves that the open `handle` lies below the site root `root_path` (resolved afresh), comparing
// the kernel's path of the handle exactly on whole components. Errors: the resolution's own,
// "opened Windows document is pending deletion" (not found: the file was unlinked while open),
// "opened Windows document path exceeds bound" (invalid data) and "opened document leaves site
// root" (permission denied).
Result<ConfinedDocument> open_confined_document(const FileHandle& handle, std::string_view root_path);

// The proofs of one site's documents, by path below the root (a bounded cache; a reload starts
// afresh), and the canonical root path they are made against.
struct CanonicalRootMemo;
struct DocumentProofs {
  std::shared_ptr<BoundedCache> cache;
  std::string root_path;
  // The root path's canonical form as last resolved, kept for document_proof_ns: the proofs made
  // against it count no longer than it does. Null: resolved for every proof.
  std::shared_ptr<CanonicalRootMemo> canonical_root = nullptr;
};
inline constexpr std::uint64_t document_proofs_max_bytes = 1048576;
inline constexpr std::uint64_t document_proofs_max_entries = 4096;
// How long a proof counts (steady-clock nanoseconds): what no file fact shows, a directory above
// the file renamed or the root moved away, is seen within this.
inline constexpr std::int64_t document_proof_ns = 1000000000;

// Empty DocumentProofs for the root at the canonical path `root_path`.
DocumentProofs new_document_proofs(const std::string& root_path);

// open_confined_document for `file`, opened at `relative` below the root, answered from the
// proofs when one was made within document_proof_ns for this very file unchanged (device, inode,
// size, modification and change time; still linked): a file replaced, renamed, relinked or
// rewritten is proven afresh at once, anything else that moves it within a second. A new proof
// is kept.
Result<std::shared_ptr<const ConfinedDocument>> prove_confined_document(const DocumentProofs& proofs,
                                                                        std::string_view relative,
                                                                        const OpenedFile& file);

// ---------------------------------------------------------------------------------------------
// Bounded caches

// BoundedCache, CacheValidator and CacheStats come from common/bounded_cache.hpp.

// The access-file instance: key is the file's path below the site root (".htaccess",
// "docs/.htaccess"); validator (AllowOverride source, AllowOverrideList source, size, mtime).
std::shared_ptr<const AccessFile> access_file_cache_get(BoundedCache& cache, std::string_view key,
                                                        const CacheValidator& validator);
void access_file_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                              std::shared_ptr<const AccessFile> value, std::uint64_t cost);
std::uint64_t clear_access_file_cache(BoundedCache& cache);

// {"entries", "bytes", "max_bytes", "hits", "misses"}.
Json cache_stats_json(const CacheStats& stats);

// Limits of the two caches every site entry owns.
inline constexpr std::uint64_t access_file_cache_max_bytes = 4194304;
inline constexpr std::uint64_t access_file_cache_max_entries = 128;
inline constexpr std::uint64_t ini_cache_max_bytes = 8388608;
inline constexpr std::uint64_t ini_cache_max_entries = 128;

// ---------------------------------------------------------------------------------------------
// Site entries and the directory chain

// An imported Directory section, opened: the target directory's identity, the section's
// directives parsed as an access file, and what the section lets the access files below it do.
struct OpenedDirectoryPolicy {
  std::shared_ptr<const AccessFile> access_file;  // without the parts split off below
  FileIdentity identity;
  // The section's top-level Require rules (and Require all denied) as one any-of group, and its
  // symbolic-link option; null when the section has none. Both records have `parsed` false.
  std::shared_ptr<const AccessFile> requirement_file;
  std::shared_ptr<const AccessFile> follow_symlinks_file;
  std::optional<OverrideClasses> allow_override;
  std::optional<std::vector<std::string>> allow_override_list;
  AuthMerging auth_merging = AuthMerging::Off;
};

// The runtime record of one configured site, built by configuration validation. It owns its
// directory handles and shares its caches with the request handlers.
struct SiteEntry {
  std::vector<std::string> hosts;  // normalised: lower case, IP literals in canonical text
  std::vector<std::shared_ptr<const HostPattern>> server_name_patterns;  // imported sites only
  std::vector<SiteBinding> bindings;
  std::string root_path;  // canonical
  DirectoryHandle root_dir;
  FileIdentity root_identity;  // of root_dir
  std::shared_ptr<const std::string> root_text;  // null when the root is not valid UTF-8
  std::optional<DirectoryHandle> acme_root;
  std::vector<OpenedDirectoryPolicy> directory_policies;
  std::shared_ptr<const AccessFile> base_access_file;  // from `rewrite_rules`
  std::shared_ptr<const AccessFile> server_rewrites;   // imported vhost rewrites
  std::optional<std::string> server_scheme;
  std::shared_ptr<const std::string> server_scheme_shared;
  std::optional<std::string> lsphp_socket;
  std::optional<std::string> php_fpm_socket;
  PhpStreamingMode php_fpm_streaming = PhpStreamingMode::Off;
  PhpStreamingMode php_lsapi_streaming = PhpStreamingMode::Off;
  bool read_htaccess = true;
  bool listener_bound = false;
  bool imported_from_apache = false;  // per-directory rewrite rules merge the Apache way
  // The pool of the site's PHP back end, shared with every site of the same pool key; null when
  // pooling is off or the site has no pooled back end (set by build_generation).
  std::shared_ptr<PhpPool> php_pool;
  std::shared_ptr<BoundedCache> access_file_cache;
  std::shared_ptr<BoundedCache> ini_cache;
  DocumentProofs document_proofs;
  // For a site with a `php_worker`: its running worker as its requests see it (the endpoint, also
  // written into php_fpm_socket or lsphp_socket, the status and the launch's local INI baseline).
  std::shared_ptr<const php_worker::ManagedPhpSite> managed_php;
  // For a site with a `php_worker` in a generation with a profile registry: where its scripts go,
  // the site's worker or an isolated profile (set by build_generation).
  std::shared_ptr<php_worker::ManagedPhpView> managed_view;
};

// The site entries of a configuration, in the order of its sites, and the number of distinct
// host names over all of them (the "virtual hosts" of --check).
struct SiteTable {
  std::vector<SiteEntry> sites;
  std::size_t host_count = 0;
};

// Validates `config` (validate_config) and builds every site's entry: opens its root, its
// Directory policy targets and its acme_root, parses its base access file and reads the access
// file of its root. Stops at the first failure; nothing it opened survives a failure.
Result<SiteTable> build_site_table(const Config& config);

// ChainEntry and DirectoryChain come from the access-file layer (apache/apache.hpp).

// The access files that govern the decoded request path `path` (beginning with '/') of `site`:
// the base file, the Directory policies on the way and the `.htaccess` of each directory from the
// root down, read through the site's access-file cache. Fails with "path too deep" past 32
// levels, with an operating-system error, or with "invalid <path>" over a parse error.
Result<DirectoryChain> load_directory_chain(const SiteEntry& site, std::string_view path);

// path_has_symlink below the site's root directory.
bool path_has_symlink(const SiteEntry& site, std::string_view request_path);

// Combines the Require rules composed so far (`accumulated`) with those of the next applying
// Directory section (`child`) under the child's AuthMerging: Off keeps the child alone, And and
// Or join both under an all-of or any-of node that shares the two rules.
std::shared_ptr<const AccessFile> compose_directory_policy(std::shared_ptr<const AccessFile> accumulated,
                                                           std::shared_ptr<const AccessFile> child,
                                                           AuthMerging mode);

// Opens the target of one imported Directory section: the canonical site root when the root lies
// inside the section's path, else the section's own path. The target must be a directory and no
// symbolic link. Errors: "cannot open Directory policy target" over the operating system's
// error, or the access-file parser's error.
Result<OpenedDirectoryPolicy> open_directory_policy_target(const DirectoryPolicy& policy,
                                                           const std::string& canonical_root);

// ---------------------------------------------------------------------------------------------
// Configuration generations

class CompressionPermits;  // request/compression.hpp

// The immutable snapshot of everything a reload may replace. Requests take the current one when
// they enter the pipeline and keep it to their end. Objects built from start-up-only settings
// are created once by the server run and carried (the same object) into every later generation.
struct Generation {
  // The configuration this generation was built from.
  Config config;
  // The site table built and validated from `config`, in the order of its sites.
  std::vector<SiteEntry> sites;
  // The global `acme_root`, opened as a directory; absent when not configured.
  std::optional<DirectoryHandle> acme_root_dir;
  // `trusted_proxy_cidrs`, parsed: peers that may name the client in `cf-connecting-ip`.
  std::vector<IpNetwork> trusted_proxies;
  // Carried over: the budget of buffered PHP request bodies (`max_buffered_php_bytes`).
  std::shared_ptr<PhpPayloadBudget> php_payload_budget;
  // Carried over: the shared static cache (whole small files and gzip bodies compressed on the
  // fly).
  std::shared_ptr<BoundedCache> gzip_cache;
  // Carried over: the admission controller of the run, built once at start-up; null only in
  // generations built by hand, which the gate then admits without counting.
  std::shared_ptr<Protection> protection;
  // Carried over: the server-wide authentication permits.
  std::shared_ptr<TrySemaphore> auth_permits;
  // Carried over: the PHP request limit (`max_php_requests` permits, taken without waiting).
  std::shared_ptr<TrySemaphore> php_requests;
  // The PHP connection pools of the sites, by pool key; each site entry points at its own.
  PhpPoolTable php_pools;
  // Carried over: the permits of concurrent on-the-fly compressions.
  std::shared_ptr<CompressionPermits> compression_permits;
  // Carried over: the registry of isolated PHP profiles; null where no server run made one.
  std::shared_ptr<php_worker::PhpProfileRegistry> php_profiles;
};

// What every generation takes over from the one before (at start-up: made new, the admission
// controller by the server run).
struct GenerationCarry {
  std::shared_ptr<PhpPayloadBudget> php_payload_budget;
  std::shared_ptr<BoundedCache> gzip_cache;
  std::shared_ptr<Protection> protection;
  std::shared_ptr<TrySemaphore> auth_permits;
  std::shared_ptr<TrySemaphore> php_requests;
  // The runtime the PHP pools' reapers run on; without it no site may have a pooled back end.
  boost::asio::any_io_executor php_executor;
  std::shared_ptr<CompressionPermits> compression_permits;
  std::shared_ptr<php_worker::PhpProfileRegistry> php_profiles;
};

// The carried objects of a first generation: the payload budget and the shared cache sized by
// `config`, the admission controller given, new authentication and compression permits and the
// PHP request limit (no PHP executor yet).
GenerationCarry new_generation_carry(const Config& config, std::shared_ptr<Protection> protection = nullptr);

// Gives each site of `table` whose configuration has a `php_worker` its launched worker: the
// worker's endpoint becomes the site's LSAPI endpoint for an "lsapi" worker, its FastCGI endpoint
// otherwise, and the entry keeps the worker's request record.
void attach_managed_php_workers(SiteTable& table, const php_worker::ManagedPhpWorkers& workers);

// Builds a generation from `config` and its site table (from build_site_table): opens the global
// acme_root, takes over the carried objects and gives every site with a PHP endpoint its pool
// (keeping the pools of `previous` whose key stays), then, with a profile registry, every site
// with a managed worker its managed view (resolve_managed_php_backend). Start-up and reload both
// build through here. Errors: the pool table's (build_site_php_backend) and the views'.
Result<std::shared_ptr<const Generation>> build_generation(Config config, SiteTable sites,
                                                           const GenerationCarry& carry,
                                                           const Generation* previous = nullptr);

// Gives every site of `sites` whose configuration has a `php_worker` its managed view: the view of
// `previous` with the same identity and the same list of roots, else a new one
// (build_managed_php_view) over the site's worker, pool and a copy of its settings whose request
// time limit is `php_timeout_seconds`. First refuses roots that expose an owned profile
// directory. Errors: "public roots cannot expose an owned PHP profile runtime", "managed PHP
// baseline INI identity unavailable", "managed PHP endpoint unavailable", "managed PHP view
// unavailable", the view's.
Status resolve_managed_php_backend(const Config& config, std::vector<SiteEntry>& sites,
                                   const std::shared_ptr<php_worker::PhpProfileRegistry>& registry,
                                   const Generation* previous);

// Closes every PHP pool of a generation (server shutdown).
void close_php_pools(const Generation& generation);

// The read-write cell holding the current generation; never empty.
class GenerationCell {
 public:
  explicit GenerationCell(std::shared_ptr<const Generation> first) noexcept : current_(std::move(first)) {}
  GenerationCell(const GenerationCell&) = delete;
  GenerationCell& operator=(const GenerationCell&) = delete;

 private:
  friend std::shared_ptr<const Generation> current_generation(const GenerationCell& cell);
  friend std::shared_ptr<const Generation> swap_generation(GenerationCell& cell,
                                                           std::shared_ptr<const Generation> next);
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Generation> current_;
};

// A new cell holding `first` (the generation built at start-up; must not be null).
std::shared_ptr<GenerationCell> new_generation_cell(std::shared_ptr<const Generation> first);

// A new reference to the current generation; the read lock is held only while copying it.
std::shared_ptr<const Generation> current_generation(const GenerationCell& cell);

// Puts `next` in and returns the previous generation. A null `next` changes nothing and returns
// null. Only the reload commit calls it.
std::shared_ptr<const Generation> swap_generation(GenerationCell& cell, std::shared_ptr<const Generation> next);

// ---------------------------------------------------------------------------------------------
// Rewriting

// What the rewrite engine asks of one request's site: file tests through the request's lookup
// memo (below the root, links followed only inside it), the site's directory chains and the
// request path check for every rewritten path. Reads the file system: use it off the event loop.
class SiteRewriteHost final : public RewriteHost {
 public:
  SiteRewriteHost(const SiteEntry& site, LookupMemo& memo);

  std::optional<FileFacts> stat(std::string_view relative) override;
  Result<DirectoryChain> load_chain(std::string_view path) override;
  Status check_path(std::string_view path) override;

  // The site as the engine reads it; valid while this host and the site entry live.
  RewriteSite rewrite_site() const;

 private:
  const SiteEntry& site_;
  LookupMemo& memo_;
  std::string root_text_;  // the root with invalid UTF-8 replaced, when the site has no root_text
};

}  // namespace kestro
