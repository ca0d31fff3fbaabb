// Linux back end of the file services: handles, canonical paths, confined opening, file facts.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/lookup.hpp"
#include "platform/path_entries.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileTime file_time(const struct statx_timestamp& t) {
  return FileTime{static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

// Nanoseconds since the epoch, held at the int64 range for times a file system allows beyond it
// (year 2262 and later, or before 1677).
std::int64_t saturated_nanoseconds(const FileTime& t) {
  const __int128 ns = t.total_nanoseconds();
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

FileFacts facts_of(const struct statx& st) {
  FileFacts f;
  f.kind = kind_of(st.stx_mode);
  f.identity = FileIdentity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
  f.size = st.stx_size;
  f.modified = file_time(st.stx_mtime);
  f.accessed = file_time(st.stx_atime);
  if (st.stx_mask & STATX_BTIME) f.created = file_time(st.stx_btime);
  f.modified_ns = saturated_nanoseconds(f.modified);
  f.changed_ns = saturated_nanoseconds(file_time(st.stx_ctime));
  f.mode = st.stx_mode;
  f.owner = st.stx_uid;
  f.links = st.stx_nlink;
  return f;
}

Result<FileFacts> statx_facts(int dirfd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return Error::last_os_error();
  return facts_of(st);
}

// How opens below a root are made: openat2, or the component walk where a kernel or a sandbox
// (seccomp filters answer EPERM or ENOSYS for system calls they do not know) refuses openat2.
enum class BeneathWay : int { openat2, walk };
std::atomic<int> beneath_way{static_cast<int>(BeneathWay::openat2)};

// The cached-only scope of this thread (CachedFileWork): whether one is open, and whether a call
// under it was refused because it might have waited.
struct CachedScope {
  bool active = false;
  bool refused = false;
  std::uint64_t number = 0;
};
thread_local CachedScope cached_scope;
thread_local std::uint64_t cached_scopes_opened = 0;

}  // namespace

// Under a cached-only scope: records the refusal, sets errno to EAGAIN and returns true.
bool detail::refused_uncached() noexcept {
  if (!cached_scope.active) return false;
  cached_scope.refused = true;
  errno = EAGAIN;
  return true;
}

namespace {

using detail::refused_uncached;

// True when openat2 itself is unavailable, as opposed to one path being refused.
bool openat2_unavailable(int dirfd) {
  int fd = detail::openat2_beneath(dirfd, ".", O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ENOSYS || errno == EPERM;
}

int open_beneath_fd(int dirfd, std::string_view relative, int flags) {
  if (cached_scope.active) {
    // Only openat2 can be told to stay within the caches; the walk is left to the blocking pool.
    if (beneath_way.load(std::memory_order_relaxed) != static_cast<int>(BeneathWay::openat2)) {
      refused_uncached();
      return -1;
    }
    const int fd = detail::openat2_beneath_cached(dirfd, relative, flags);
    // EAGAIN: a lookup needed the disk (or raced a rename); EINVAL, ENOSYS, EPERM: the kernel does
    // not know the flag or the call. Either way the pool does it again.
    if (fd < 0 && (errno == EAGAIN || errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
      refused_uncached();
      return -1;
    }
    return fd;
  }
  if (beneath_way.load(std::memory_order_relaxed) == static_cast<int>(BeneathWay::openat2)) {
    int fd = detail::openat2_beneath(dirfd, relative, flags);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    const int saved = errno;
    if (!openat2_unavailable(dirfd)) {
      errno = saved;
      return -1;
    }
    beneath_way.store(static_cast<int>(BeneathWay::walk), std::memory_order_relaxed);
  }
  return detail::walk_beneath(dirfd, relative, flags);
}

}  // namespace

namespace detail {

int openat2_beneath(int dirfd, std::string_view relative_view, int flags) {
  const std::string relative(relative_view);
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
#else
  (void)dirfd;
  (void)relative;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

int openat2_beneath_cached(int dirfd, std::string_view relative_view, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_CACHED)
  // Short paths are made NUL-terminated on the stack: this runs inline on event-loop threads.
  char buffer[512];
  std::string heap;
  const char* path = nullptr;
  if (relative_view.size() < sizeof buffer) {
    std::memcpy(buffer, relative_view.data(), relative_view.size());
    buffer[relative_view.size()] = '\0';
    path = buffer;
  } else {
    heap.assign(relative_view);
    path = heap.c_str();
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd;
  (void)relative_view;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Stricter than openat2, never weaker: no link is followed at all.
int walk_beneath(int dirfd, std::string_view relative, int flags) {
  auto parts = path_components(relative);
  int current = ::dup(dirfd);
  if (current < 0) return -1;
  if (parts.empty()) {
    int fd = ::openat(current, ".", flags);
    int saved = errno;
    ::close(current);
    errno = saved;
    return fd;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    std::string name(parts[i]);
    bool last = i + 1 == parts.size();
    int next = last ? ::openat(current, name.c_str(), flags | O_NOFOLLOW)
                    : ::openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (next < 0 && saved == ENOTDIR && !last) {
      // A link on the way is refused like a link at the end, not reported as a missing directory.
      struct stat st {};
      if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
    }
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  return current;
}

}  // namespace detail

FileHandle::~FileHandle() {
  reset();
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

namespace {

// The kernel's path of the descriptor `fd` (readlink of /proc/self/fd/N: procfs answers from
// memory, never from a disk).
Result<std::string> descriptor_path(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Read on the stack, then copied at its length: the usual path is short.
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link, buffer, sizeof buffer);
  if (n < 0) return Error::last_os_error();
  if (static_cast<size_t>(n) >= sizeof buffer) return Error::from_errno(ENAMETOOLONG);
  return std::string(buffer, static_cast<size_t>(n));
}

// canonical_path within a cached-only scope: the object is looked up through cached directory
// entries alone (openat2 with RESOLVE_CACHED, every link followed, no descriptor for reading),
// and its path is the one the kernel reports for it: what realpath finds for an object that is
// there. A lookup that would need the disk, or a kernel without the flag, is refused.
Result<std::string> canonical_path_cached(const std::string& path) {
#if defined(SYS_openat2) && defined(RESOLVE_CACHED)
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC);
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINVAL || errno == ENOSYS || errno == EPERM) {
      refused_uncached();
      return Error::from_errno(EAGAIN);
    }
    return Error::last_os_error();
  }
  Result<std::string> resolved = descriptor_path(static_cast<int>(fd));
  ::close(static_cast<int>(fd));
  return resolved;
#else
  (void)path;
  refused_uncached();
  return Error::from_errno(EAGAIN);
#endif
}

}  // namespace

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return Error::from_errno(ENOENT);
  if (cached_scope.active) return canonical_path_cached(path);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error::last_os_error();
  std::string out = resolved;
  std::free(resolved);
  return out;
}

Status create_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Error::last_os_error();
  return ok();
}

Result<std::string> final_path(const FileHandle& handle) { return descriptor_path(handle.fd()); }

namespace {

// The next component of `path` from `at` on (runs of '/' skipped), advancing `at`; empty at the
// end of the path.
std::string_view next_component(std::string_view path, std::size_t& at) noexcept {
  while (at < path.size() && path[at] == '/') ++at;
  const std::size_t start = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(start, at - start);
}

}  // namespace

bool path_within(std::string_view path, std::string_view root) {
  // A path that begins with the root's very text and a '/' after it has the root's components
  // first (the common case: a canonical root and a kernel's path below it).
  if (path.size() > root.size() && path[root.size()] == '/' && path.starts_with(root)) return true;
  std::size_t p = 0, r = 0;
  for (;;) {
    const std::string_view piece = next_component(root, r);
    if (piece.empty()) return true;
    if (next_component(path, p) != piece) return false;
  }
}

bool same_path(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view piece = next_component(a, i);
    if (piece != next_component(b, j)) return false;
    if (piece.empty()) return true;
  }
}

Result<DirectoryHandle> open_directory(const std::string& path) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A symbolic link as the last component is "not a directory", like any other non-directory.
    if (e == ELOOP) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ENOTDIR;
    }
    return Error::from_errno(e);
  }
  return DirectoryHandle(fd);
}

Result<FileHandle> open_beneath(const DirectoryHandle& root, std::string_view relative, int flags) {
  flags |= O_CLOEXEC;
  int fd = open_beneath_fd(root.fd(), relative.empty() ? std::string_view(".") : relative, flags);
  if (fd < 0) {
    Error error = Error::last_os_error();
    // A lookup that would leave the root is refused like any access it may not make.
    if (error.os_code() == EXDEV) return Error(ErrorFrame{error.message(), ErrorKind::permission_denied, EXDEV});
    return error;
  }
  return FileHandle(fd);
}

namespace {

// Opens `path` read-only and non-blocking with `extra_flags`, and keeps it only when it is a
// regular file; the descriptor is then switched back to blocking reads.
Result<FileHandle> open_regular(const std::string& path, int extra_flags) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return Error::last_os_error();
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::invalid_input);
  // Reads of a regular file never block; clear the flag so later readers see ordinary semantics.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return handle;
}

}  // namespace

Result<FileHandle> open_regular_file(const std::string& path) {
  return open_regular(path, O_NOFOLLOW);
}

Result<FileHandle> open_file_for_reading(const std::string& path) {
  return open_regular(path, 0);
}

Status for_each_directory_entry(const std::string& path, const std::function<Status(std::string_view name)>& visit) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return Error::from_errno(code);
  }
  Status result = ok();
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = Error::last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    result = visit(name);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

Result<FileHandle> open_path_for_reading(const std::string& path) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

bool is_socket(const FileFacts& facts) noexcept {
  return S_ISSOCK(facts.mode);
}

Result<FileFacts> path_facts(const std::string& path) {
  if (cached_scope.active) {
    // stat cannot be told to stay within the caches; an O_PATH open through openat2 can.
#if defined(SYS_openat2) && defined(RESOLVE_CACHED)
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINVAL || errno == ENOSYS || errno == EPERM) refused_uncached();
      return Error::last_os_error();
    }
    FileHandle handle(static_cast<int>(fd));
    return file_facts(handle);
#else
    refused_uncached();
    return Error::from_errno(EAGAIN);
#endif
  }
  return statx_facts(AT_FDCWD, path.c_str(), 0);
}

Result<FileFacts> file_facts(const FileHandle& handle) {
  return statx_facts(handle.fd(), "", AT_EMPTY_PATH);
}

Result<FileFacts> link_facts(const std::string& path) {
  return statx_facts(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<FileHandle> open_path_entry(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

Result<FileHandle> open_path_target(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

Result<FileHandle> create_exclusive_file(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::last_os_error();
  FileHandle file(fd);
  if (::fchmod(file.fd(), mode) != 0) return Error::last_os_error();
  return file;
}

Result<FileFacts> file_facts_beneath(const DirectoryHandle& root, std::string_view relative) {
  auto handle = KESTRO_TRY(open_beneath(root, relative, O_PATH));
  return file_facts(handle);
}

Result<FileFacts> link_facts_beneath(const DirectoryHandle& root, std::string_view relative) {
  auto handle = KESTRO_TRY(open_beneath(root, relative, O_PATH | O_NOFOLLOW));
  return file_facts(handle);
}

Result<FileFacts> facts_at(const DirectoryHandle& directory, std::string_view relative) {
  // Short paths are made NUL-terminated on the stack: this runs inline on event-loop threads.
  char buffer[512];
  if (relative.size() < sizeof buffer) {
    std::memcpy(buffer, relative.data(), relative.size());
    buffer[relative.size()] = '\0';
    return statx_facts(directory.fd(), buffer, 0);
  }
  const std::string path(relative);
  return statx_facts(directory.fd(), path.c_str(), 0);
}

Result<OpenedFile> open_file_beneath(const DirectoryHandle& root, std::string_view relative, bool for_reading) {
  auto handle = KESTRO_TRY(open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  auto facts = KESTRO_TRY(file_facts(handle));
  if (facts.kind == FileKind::directory) return Error::from_errno(EISDIR);
  if (facts.kind != FileKind::regular) return Error("not a regular file", ErrorKind::invalid_input);
  // Reads of a regular file never block; readers get ordinary descriptor semantics. Of the flags
  // F_SETFL changes, the open set O_NONBLOCK alone.
  if (for_reading) ::fcntl(handle.fd(), F_SETFL, 0);
  return OpenedFile{std::move(handle), facts, !for_reading};
}

void prepare_for_reading(OpenedFile& file) noexcept {
  if (!file.nonblocking) return;
  // Of the flags F_SETFL changes, the open set O_NONBLOCK alone.
  if (file.handle) ::fcntl(file.handle.fd(), F_SETFL, 0);
  file.nonblocking = false;
}

Result<std::string> read_up_to(const FileHandle& handle, std::size_t limit) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  // The file's size, when it has one, sizes the first read; a file that grows is read on in steps.
  std::size_t step = 65536;
  struct stat st {};
  if (::fstat(handle.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    step = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  std::size_t got = 0;
  while (got < limit) {
    const std::size_t want = std::min(step, limit - got);
    out.resize(got + want);
    const ssize_t n = ::read(handle.fd(), out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::explicit_bzero(out.data(), out.size());
      return Error::from_errno(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    step = 65536;
  }
  out.resize(got);
  return out;
}

Result<std::size_t> read_at(const FileHandle& handle, std::uint64_t offset, std::span<char> buffer) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  if (cached_scope.active) {
    // Only bytes the page cache holds: RWF_NOWAIT fails with EAGAIN where the read would wait for
    // the disk (or a lock). A kernel or file system that does not know the flag is refused the
    // same way, and the pool reads it.
    const iovec into{buffer.data(), buffer.size()};
    for (;;) {
      const ssize_t n = ::preadv2(handle.fd(), &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (n > 0 || (n == 0 && buffer.empty())) return static_cast<std::size_t>(n);
      // 0 bytes for a non-empty buffer may also mean "nothing cached here": the pool decides.
      if (n == 0 || errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        refused_uncached();
        return Error::from_errno(EAGAIN);
      }
      if (errno != EINTR) return Error::last_os_error();
    }
  }
  for (;;) {
    ssize_t n = ::pread(handle.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::last_os_error();
  }
}

namespace {

// One path component, as openat needs it: no '/', no NUL, not empty.
Result<std::string> entry_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return Error::from_errno(EINVAL);
  return std::string(name);
}

Result<FileHandle> open_entry_at(const DirectoryHandle& directory, std::string_view name, int flags, mode_t mode = 0) {
  if (refused_uncached()) return Error::from_errno(EAGAIN);
  const std::string entry = KESTRO_TRY(entry_name(name));
  int fd;
  while ((fd = ::openat(directory.fd(), entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

}  // namespace

Result<FileHandle> open_file_at(const DirectoryHandle& directory, std::string_view name) {
  return open_entry_at(directory, name, O_RDONLY | O_NONBLOCK);
}

Result<DirectoryHandle> open_directory_at(const DirectoryHandle& directory, std::string_view name) {
  return open_entry_at(directory, name, O_RDONLY | O_DIRECTORY);
}

Result<FileHandle> open_append_at(const DirectoryHandle& directory, std::string_view name) {
  return open_entry_at(directory, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
}

Status truncate_file_at(const DirectoryHandle& directory, std::string_view name) {
  FileHandle file = KESTRO_TRY(open_entry_at(directory, name, O_WRONLY | O_NONBLOCK));
  if (::ftruncate(file.fd(), 0) != 0) return Error::last_os_error();
  return ok();
}

Status rename_at(const DirectoryHandle& directory, std::string_view from, std::string_view to) {
  const std::string source = KESTRO_TRY(entry_name(from));
  const std::string target = KESTRO_TRY(entry_name(to));
  if (::renameat(directory.fd(), source.c_str(), directory.fd(), target.c_str()) != 0) return Error::last_os_error();
  return ok();
}

Status remove_file_at(const DirectoryHandle& directory, std::string_view name) {
  const std::string entry = KESTRO_TRY(entry_name(name));
  if (::unlinkat(directory.fd(), entry.c_str(), 0) != 0) return Error::last_os_error();
  return ok();
}

Status remove_directory_at(const DirectoryHandle& directory, std::string_view name) {
  const std::string entry = KESTRO_TRY(entry_name(name));
  if (::unlinkat(directory.fd(), entry.c_str(), AT_REMOVEDIR) != 0) return Error::last_os_error();
  return ok();
}

Result<FileIdentity> create_new_file_at(const DirectoryHandle& directory, std::string_view name,
                                        std::string_view content, mode_t mode) {
  FileHandle file = KESTRO_TRY(open_entry_at(directory, name, O_WRONLY | O_CREAT | O_EXCL, mode));
  Status written = ::fchmod(file.fd(), mode) == 0 ? write_whole(file, content) : Error::last_os_error();
  if (written && ::fsync(file.fd()) != 0) written = Error::last_os_error();
  struct stat st {};
  if (written && ::fstat(file.fd(), &st) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlinkat(directory.fd(), std::string(name).c_str(), 0);
    return std::move(written).error();
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status write_whole(const FileHandle& file, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<FileHandle> lock_file_exclusively_at(const DirectoryHandle& directory, std::string_view name) {
  FileHandle file = KESTRO_TRY(open_entry_at(directory, name, O_RDWR | O_NONBLOCK));
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Error::last_os_error();
  }
  return file;
}

Result<FileHandle> open_or_create_file_at(const DirectoryHandle& directory, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return Error::from_errno(EINVAL);
  const std::string entry(name);
  int fd;
  while ((fd = ::openat(directory.fd(), entry.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)) <
         0) {
    if (errno != EINTR) return Error::last_os_error();
  }
  return FileHandle(fd);
}

Status try_lock_exclusively(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Error::last_os_error();
  }
  return ok();
}

CachedFileWork::CachedFileWork() noexcept { cached_scope = CachedScope{true, false, ++cached_scopes_opened}; }

CachedFileWork::~CachedFileWork() { cached_scope = CachedScope{}; }

bool CachedFileWork::would_block() const noexcept { return cached_scope.refused; }

std::uint64_t CachedFileWork::current() noexcept { return cached_scope.active ? cached_scope.number : 0; }

void CachedFileWork::refuse() noexcept {
  if (cached_scope.active) cached_scope.refused = true;
}

}  // namespace kestro
