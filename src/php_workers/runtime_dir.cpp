// A worker's runtime directory: the claim, generated files, the private INI scan directory, the
// per-root policy sections and the provenance records of operator INI files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

using detail::join_path;

namespace {

using detail::kScanDirName;
// prepare_private_scan_dir refuses a directory with more entries than this before it removes
// anything.
constexpr std::size_t kMaxScanEntries = 130;
constexpr std::string_view kForeignScanData = "private PHP scan directory contains foreign or nonregular data";

// mkdir -p with mode 0700 for what it creates; an existing entry is left for the caller to judge.
Status create_directories(const std::string& path) {
  // Each prefix ending before a slash or at the end of the path is created in turn: "/a//b" gives
  // "/a", then "/a//b". Doubled and trailing slashes are skipped, and an empty path does nothing.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (path[at - 1] == '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is also returned for a plain file or a symlink, so the caller must still open the
    // result as a directory.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Error::last_os_error();
  }
  return ok();
}

}  // namespace

// The returned lock owns the open descriptor, and the claim lasts only as long as that stays open,
// so the caller must keep it for the worker's whole life.
Result<RuntimeDirLock> claim_worker_runtime_dir(const std::string& runtime_dir) {
  struct stat st {};
  // stat follows links, so a dangling symlink skips this block. It is caught below, where
  // O_NOFOLLOW makes the open fail.
  if (::stat(runtime_dir.c_str(), &st) == 0) {
    if (::lstat(runtime_dir.c_str(), &st) != 0) return Error::last_os_error();
    if (S_ISLNK(st.st_mode)) return Error("runtime directory cannot be a symlink");
  }
  KESTRO_TRY(create_directories(runtime_dir));
  int dir = ::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // Saved because the lstat below can overwrite errno.
    const int error = errno;
    if (::lstat(runtime_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error("runtime directory cannot be a symlink");
    return Error::from_errno(error);
  }
  DirectoryHandle directory(dir);

  constexpr std::string_view owned = "worker runtime directory is already owned";
  // Opened relative to the directory handle, so the lock file lands in the directory just checked
  // even if the path is renamed meanwhile. O_CLOEXEC keeps programs started later from holding the
  // lock.
  int fd = ::openat(directory.fd(), "supervisor.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::last_os_error().context(std::string(owned));
  FileHandle lock(fd);
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; only an interrupting
  // signal leads to another try.
  while (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Error::last_os_error().context(std::string(owned));
  }
  return RuntimeDirLock{std::move(lock), runtime_dir};
}

Status write_managed_runtime_file(const std::string& path, std::string_view content) {
  // "/run/w/php.ini" splits into "/run/w" and "php.ini", and "/x" has the parent "/". A path with
  // no slash or with a trailing one has no usable parent or name and gives EINVAL.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return Error::from_errno(EINVAL);
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  DirectoryHandle directory = KESTRO_TRY(platform::open_trusted_directory(parent));
  // A failed lookup is passed over, since a new file has no entry yet; the replacement below then
  // decides the result.
  auto existing = platform::entry_facts_at(directory, name);
  if (existing && existing->kind == FileKind::symlink) return Error("managed runtime files cannot be symlinks");
  return platform::replace_private_file_at(directory, name, content);
}

// On success the directory exists and has been emptied of earlier generated files, ready for a new
// set.
Result<std::string> prepare_private_scan_dir(const PhpWorkerSettings& settings) {
  const std::string path = join_path(settings.runtime_dir, kScanDirName);
  const std::string name(kScanDirName);
  DirectoryHandle runtime = KESTRO_TRY(platform::open_trusted_directory(settings.runtime_dir));
  auto facts = platform::entry_facts_at(runtime, name);
  if (!facts) {
    // Only a missing entry leads to creation; any other lookup error is returned.
    if (facts.error().os_code() != ENOENT) return std::move(facts).error();
    KESTRO_TRY(platform::create_private_directory_at(runtime, name));
    return path;
  }
  constexpr std::string_view not_directory = "private PHP scan path must be an actual directory";
  if (facts->kind != FileKind::directory) return Error(std::string(not_directory));
  // The entry may have changed since the lookup, so it is opened without following links, and all
  // later steps use this handle instead of the path.
  int fd = ::openat(runtime.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Error(std::string(not_directory));
    return Error::last_os_error();
  }
  DirectoryHandle scan(fd);
  KESTRO_TRY(platform::attest_private_handle(scan));

  platform::DirectoryListing listing = KESTRO_TRY(platform::list_directory(scan, kMaxScanEntries));
  if (listing.more) return Error("private PHP scan directory exceeds generated-file bounds");
  // Everything is checked before anything is removed.
  for (const platform::DirectoryEntry& entry : listing.entries) {
    if (entry.kind != FileKind::regular || !is_valid_utf8(entry.name) || !detail::is_generated_scan_name(entry.name))
      return Error(std::string(kForeignScanData));
    // O_PATH yields a handle without opening the content, so a FIFO put in place of the file can't
    // block. The kind is checked again on the handle because the listing only described the name.
    int entry_fd = ::openat(scan.fd(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry_fd < 0) return Error::last_os_error();
    FileHandle file(entry_fd);
    FileFacts entry_facts = KESTRO_TRY(file_facts(file));
    if (entry_facts.kind != FileKind::regular) return Error(std::string(kForeignScanData));
    KESTRO_TRY(platform::attest_private_handle(file));
  }
  // If one removal fails, the files before it are already gone; a later call can carry on with the
  // rest.
  for (const platform::DirectoryEntry& entry : listing.entries)
    if (::unlinkat(scan.fd(), entry.name.c_str(), 0) != 0) return Error::last_os_error();
  return path;
}

// Takes a Result so that a failed entry passes its error through. The extension is case-sensitive
// and needs a name before it: "a.ini" passes, while ".ini", "a.INI" and "a.ini.bak" are refused.
Result<std::string> private_scan_file_path(const std::string& scan_dir, const Result<platform::DirectoryEntry>& entry) {
  if (!entry) return entry.error();
  const std::string& name = entry->name;
  const size_t dot = name.rfind('.');
  const bool ini_extension = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "ini";
  if (entry->kind != FileKind::regular || !ini_extension)
    return Error("private PHP scan directory contains an unexpected file");
  return canonical_path(join_path(scan_dir, name));
}

Result<std::string> root_path_policy_section(const PhpWorkerSettings& settings, const std::string& root) {
  const std::string canonical = KESTRO_TRY(canonical_path(root));
  const std::string root_text = KESTRO_TRY(php_path_to_utf8(canonical));
  // The explicit length of 12 is needed because the set starts with a NUL, which would otherwise
  // end the string at once. These characters could end the section header or change how PHP reads
  // it.
  if (root_text.find_first_of(std::string_view("\0\n\r\"#$';[]{}", 12)) != std::string::npos)
    return Error(
        "managed PHP document/runtime root cannot safely form a literal native PATH policy; brackets, quotes, "
        "expansions and control characters are unsupported");
  const std::string runtime_text = KESTRO_TRY(php_path_to_utf8(settings.runtime_dir));
  // The leading newline starts the header on its own line even when the text before it lacks a
  // final newline.
  std::string out = "\n[PATH=" + root_text + "]\n";
  out += detail::managed_policy_lines(settings, runtime_text);
  // Versions from 8.5 get no memory_limit here; check_serving_facts holds them to max_memory_limit
  // instead.
  if (!settings.expected_version.starts_with("8.5."))
    out += "memory_limit=" + std::to_string(settings.memory_limit_mib) + "M\n";
  out += "register_argc_argv=0\n";
  return out;
}

// Every setting ends with a newline, so callers can append more lines directly. The log path is
// quoted so that spaces or a semicolon in it stay part of the value.
std::string detail::managed_policy_lines(const PhpWorkerSettings& settings, std::string_view runtime_text) {
  std::string out = "max_execution_time=" + std::to_string(settings.request_timeout_seconds) + "\n";
  out += "display_errors=0\n";
  out += "display_startup_errors=0\n";
  out += "expose_php=0\n";
  out += "log_errors=1\n";
  out += "error_log=\"" + std::string(runtime_text) + "/php-errors.log\"\n";
  return out;
}

// Size and hash are taken from the content passed in, not read again from disk, so they describe
// the same bytes. The order of `files` is kept.
Result<std::vector<Json>> operator_ini_provenance_entries(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<Json> out;
  out.reserve(files.size());
  for (const auto& [path, content] : files) {
    // The path becomes a JSON string, which must be UTF-8, and one bad path fails the whole list.
    // The content may hold any bytes, as only its length and hash are recorded.
    if (!is_valid_utf8(path)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);
    Json record = Json::object();
    record["bytes"] = content.size();
    record["sha256"] = to_hex(sha256(content));
    record["source"] = path;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace kestro::php_worker
