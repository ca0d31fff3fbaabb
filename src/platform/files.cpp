// Linux back end of the file services: handles, canonical paths, confined opening, file facts.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// Splits an absolute or relative path into its non-empty components.
std::vector<std::string_view> components(std::string_view path) {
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

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.kind = kind_of(st.st_mode);
  f.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.modified_ns = nanoseconds(st.st_mtim);
  f.changed_ns = nanoseconds(st.st_ctim);
  f.mode = st.st_mode;
  f.owner = st.st_uid;
  return f;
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

// Stricter than openat2, never weaker: no link is followed at all.
int walk_beneath(int dirfd, std::string_view relative, int flags) {
  auto parts = components(relative);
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

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return Error::from_errno(ENOENT);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error::last_os_error();
  std::string out = resolved;
  std::free(resolved);
  return out;
}

Result<std::string> final_path(const FileHandle& handle) {
  std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return Error::last_os_error();
  if (static_cast<size_t>(n) >= buffer.size()) return Error::from_errno(ENAMETOOLONG);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool path_within(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

Result<DirectoryHandle> open_directory(const std::string& path) {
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
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  int fd = detail::openat2_beneath(root.fd(), rel, flags);
  if (fd < 0 && errno == ENOSYS) fd = detail::walk_beneath(root.fd(), rel, flags);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

Result<FileHandle> open_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

Result<FileFacts> path_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::last_os_error();
  return facts_of(st);
}

Result<FileFacts> file_facts(const FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return Error::last_os_error();
  return facts_of(st);
}

Result<FileFacts> file_facts_beneath(const DirectoryHandle& root, std::string_view relative) {
  auto handle = KESTRO_TRY(open_beneath(root, relative, O_PATH));
  return file_facts(handle);
}

Result<std::string> read_up_to(const FileHandle& handle, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(handle.fd(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kestro
