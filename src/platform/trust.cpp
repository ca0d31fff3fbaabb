// Linux back end of path trust: descriptor walks from "/", ownership and permission checks,
// POSIX ACL detection, file-system allow-list and private file writes.
#include "platform/trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/hash.hpp"
#include "platform/path_entries.hpp"

namespace kestro::platform {

namespace {

// The texts speak of NTFS, DACLs and reparse points, but the checks below test Linux objects:
// kLink reports a symbolic link, kVolume a file system outside the allow-list, kMutable mode bits
// that open an object to others.
constexpr std::string_view kNotAbsolute = "private Windows PHP path must be absolute";
constexpr std::string_view kInvalidPath = "invalid private Windows PHP path";
constexpr std::string_view kCannotAttest = "cannot attest Windows PHP path";
constexpr std::string_view kLink = "Windows PHP installation refuses reparse points";
constexpr std::string_view kNotDirectory = "Windows PHP parent is not a directory";
constexpr std::string_view kNoParent = "Windows PHP path has no parent";
constexpr std::string_view kVolume = "private Windows PHP installation requires an ACL-capable NTFS volume";
constexpr std::string_view kCannotAttestVolume = "cannot attest PHP installation volume";
constexpr std::string_view kUntrustedOwner = "Windows PHP owner or null DACL is untrusted";
constexpr std::string_view kNotInstaller = "Windows PHP path is not owned by the installer user";
constexpr std::string_view kAcl = "unsupported Windows PHP ACL entry; cannot attest permissions";
constexpr std::string_view kMutable = "Windows PHP path/parent grants an untrusted principal mutable access";
constexpr std::string_view kCannotInspect = "cannot inspect Windows PHP owner/DACL";
constexpr std::string_view kUntrustedExistingOwner = "Windows PHP path has an untrusted existing owner";
constexpr std::string_view kCannotSecure = "cannot set private Windows PHP DACL";
constexpr std::string_view kNotFileOrDirectory = "private PHP path is neither a regular file nor a directory";

// The access ACL governs the object itself; the default ACL, kept on directories, is handed down
// to entries created in them.
constexpr const char* kAclXattrs[] = {"system.posix_acl_access", "system.posix_acl_default"};

Error fail(std::string_view message) {
  return Error(std::string(message));
}

// The code comes in as an argument so that errno is read before the string is built, which could
// overwrite it.
Error os_failure(std::string_view message, int code) {
  return Error::from_errno(code).context(std::string(message));
}

// The components of an absolute path with "." dropped and ".." folded.
Result<std::vector<std::string>> path_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(kNotAbsolute);
  // PATH_MAX counts the terminating null, so a path of exactly that size is already too long. An
  // embedded null would cut the name short once it reaches the kernel as a C string.
  if (path.find('\0') != std::string_view::npos || path.size() >= PATH_MAX) return fail(kInvalidPath);
  std::vector<std::string> out;
  size_t i = 0;
  // Folding works on the text alone: "/srv/./a//../b/" gives "srv" and "b", and "a" is never
  // opened.
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." stays at the root, as it does in the kernel.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

// Names the open object itself, for calls that take a path and would refuse an O_PATH descriptor.
std::string proc_fd_path(const FileHandle& handle) {
  return "/proc/self/fd/" + std::to_string(handle.fd());
}

// Without a slash or a dot name, an openat or mkdirat with this name cannot leave the directory it
// is given.
bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status require_acl_volume(const FileHandle& handle) {
  struct statfs fs {};
  if (::fstatfs(handle.fd(), &fs) != 0) return os_failure(kCannotAttestVolume, errno);
  // Unsigned, because the Btrfs number is above 0x7fffffff and would be negative in a signed
  // 32-bit f_type.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return ok();
    default:
      return fail(kVolume);
  }
}

// Modes such as 0755 pass and 0775 fails. A world-writable directory like /tmp (1777, owned by
// root) passes because the sticky bit keeps users from renaming or removing entries they do not
// own. ACLs need no look of their own here: with a POSIX ACL the group bits show its mask, so
// write access granted by an entry appears as group write.
Status check_ancestor(const FileFacts& facts) {
  if (!is_trusted_uid(facts.owner)) return fail(kUntrustedOwner);
  const bool writable = (facts.mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_root = (facts.mode & S_ISVTX) != 0 && facts.owner == 0;
  if (writable && !sticky_root) return fail(kMutable);
  return ok();
}

// True when the object behind `handle` carries a POSIX ACL (access or default).
Result<bool> has_posix_acl(const FileHandle& handle) {
  const std::string path = proc_fd_path(handle);
  for (const char* name : kAclXattrs) {
    // A size of zero only asks for the length, so any result from 0 up means that the attribute
    // exists. ENODATA and ENOTSUP both mean that there is no ACL; other errors leave the question
    // open and must fail.
    if (::getxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
    if (errno != ENODATA && errno != ENOTSUP) return os_failure(kCannotInspect, errno);
  }
  return false;
}

// Stricter than check_ancestor: the owner must be the effective user, so a root-owned object fails
// for any other user, and group and others may not even read. 0700 passes, 0750 does not.
Status check_private(const FileHandle& handle, const FileFacts& facts) {
  if (!is_trusted_uid(facts.owner)) return fail(kUntrustedOwner);
  if (facts.owner != ::geteuid()) return fail(kNotInstaller);
  if (KESTRO_TRY(has_posix_acl(handle))) return fail(kAcl);
  if ((facts.mode & 077) != 0) return fail(kMutable);
  return ok();
}

Result<FileFacts> handle_facts(const FileHandle& handle) {
  auto facts = file_facts(handle);
  if (!facts) return os_failure(kCannotInspect, facts.error().os_code());
  return facts;
}

// Opens `name` below `parent` as an O_PATH handle of the entry itself.
Result<FileHandle> open_entry(const FileHandle& parent, const std::string& name) {
  // With O_PATH and O_NOFOLLOW together a symbolic link is opened as itself instead of failing
  // with ELOOP, which lets callers recognise it by its kind. O_PATH also needs no read permission
  // on the entry and does not block on a FIFO.
  int fd = ::openat(parent.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure(kCannotAttest, errno);
  return FileHandle(fd);
}

// Walks the first `count` components of `parts` from "/", checking each directory (and "/") as
// an ancestor. Returns the O_PATH handle of the last one.
Result<FileHandle> walk_ancestors(const std::vector<std::string>& parts, size_t count) {
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return os_failure(kCannotAttest, errno);
  FileHandle current(root);
  KESTRO_TRY(check_ancestor(KESTRO_TRY(handle_facts(current))));
  // Each name is looked up in the directory handle just checked, so renaming a directory higher up
  // cannot redirect the walk. With parts "srv", "php" and count 1, "/" and "/srv" are checked and
  // the handle of "/srv" comes back; count 0 gives "/".
  for (size_t i = 0; i < count; ++i) {
    FileHandle next = KESTRO_TRY(open_entry(current, parts[i]));
    FileFacts facts = KESTRO_TRY(handle_facts(next));
    // The kind is tested before the mode: a link's own mode is 0777, so check_ancestor would
    // report it as mutable.
    if (facts.kind == FileKind::symlink) return fail(kLink);
    if (facts.kind != FileKind::directory) return fail(kNotDirectory);
    KESTRO_TRY(check_ancestor(facts));
    current = std::move(next);
  }
  return current;
}

// Reopens an O_PATH directory handle for reading, so that it can be listed and flushed. A
// directory that the user may not read stays an O_PATH handle.
FileHandle readable_directory(FileHandle handle) {
  // Opening "." from the handle reaches the very directory that was checked, with no second lookup
  // by name.
  int fd = ::openat(handle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return handle;
  return FileHandle(fd);
}

// The private object `path` names, with its ancestors, link refusal and file system checked but
// not its own ownership and permissions.
Result<FileHandle> open_private_candidate(const std::string& path) {
  auto parts = KESTRO_TRY(path_components(path));
  // "/" itself, or a path that folds to it, has no entry name to open below a parent.
  if (parts.empty()) return fail(kNoParent);
  FileHandle parent = KESTRO_TRY(walk_ancestors(parts, parts.size() - 1));
  KESTRO_TRY(require_acl_volume(parent));
  FileHandle object = KESTRO_TRY(open_entry(parent, parts.back()));
  FileFacts facts = KESTRO_TRY(handle_facts(object));
  if (facts.kind == FileKind::symlink) return fail(kLink);
  if (facts.kind == FileKind::other) return fail(kNotFileOrDirectory);
  // The object may be a mount point, so its file system can differ from the one its parent is on.
  KESTRO_TRY(require_acl_volume(object));
  return object;
}

Status sync_directory(const DirectoryHandle& directory) {
  // fsync refuses an O_PATH descriptor, which is what readable_directory leaves for an unreadable
  // directory, so a readable one is opened here. Flushing the directory is what makes a new or
  // renamed entry survive a crash.
  int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  FileHandle readable(fd);
  if (::fsync(readable.fd()) != 0) return Error::last_os_error();
  return ok();
}

}  // namespace

bool is_trusted_uid(uid_t uid) noexcept {
  // For a process running as root both tests name the same user, and only root is trusted.
  return uid == 0 || uid == ::geteuid();
}

Result<DirectoryHandle> open_trusted_directory(const std::string& directory) {
  auto parts = KESTRO_TRY(path_components(directory));
  FileHandle handle = KESTRO_TRY(walk_ancestors(parts, parts.size()));
  // Only the file system of the directory itself has to be on the allow-list; those of its
  // ancestors are not tested.
  KESTRO_TRY(require_acl_volume(handle));
  return readable_directory(std::move(handle));
}

Status attest_trusted_ancestors(const std::string& directory) {
  // The handle is dropped at once, so the answer describes the moment of the call. Work that
  // depends on it belongs on the handle from open_trusted_directory.
  KESTRO_TRY(open_trusted_directory(directory));
  return ok();
}

Result<FileHandle> open_private_path(const std::string& path) {
  FileHandle object = KESTRO_TRY(open_private_candidate(path));
  // The same handle is checked and returned, so the caller holds the object that passed, whatever
  // the name refers to later. It is an O_PATH handle and cannot be read from directly.
  KESTRO_TRY(attest_private_handle(object));
  return object;
}

Status attest_private_path(const std::string& path) {
  KESTRO_TRY(open_private_path(path));
  return ok();
}

Status attest_private_handle(const FileHandle& handle) {
  // Kind and file system are tested here too, because handles also arrive that never went through
  // open_private_candidate.
  KESTRO_TRY(require_acl_volume(handle));
  FileFacts facts = KESTRO_TRY(handle_facts(handle));
  if (facts.kind == FileKind::symlink) return fail(kLink);
  if (facts.kind == FileKind::other) return fail(kNotFileOrDirectory);
  return check_private(handle, facts);
}

// For a file that is already open: its path is walked again from "/" and the entry found there
// must be the same file. The rule is looser than for private files: a root-owned 0755 binary
// passes, one writable by group or others does not.
Status attest_trusted_file(const FileHandle& file) {
  const std::string path = KESTRO_TRY(final_path(file));
  auto parts = KESTRO_TRY(path_components(path));
  if (parts.empty()) return fail(kNoParent);
  FileHandle parent = KESTRO_TRY(walk_ancestors(parts, parts.size() - 1));
  FileHandle entry = KESTRO_TRY(open_entry(parent, parts.back()));
  const FileFacts facts = KESTRO_TRY(handle_facts(entry));
  if (facts.kind == FileKind::symlink) return fail(kLink);
  const FileFacts opened = KESTRO_TRY(handle_facts(file));
  // Without this comparison the checks could pass on a file put under the name after `file` was
  // opened.
  if (facts.identity != opened.identity) return fail("PHP binary changed while it was examined");
  if (!is_trusted_uid(facts.owner)) return fail(kUntrustedOwner);
  if ((facts.mode & (S_IWGRP | S_IWOTH)) != 0) return fail(kMutable);
  return ok();
}

Status secure_private_path(const std::string& path, bool existing) {
  FileHandle object = KESTRO_TRY(open_private_candidate(path));
  FileFacts facts = KESTRO_TRY(handle_facts(object));
  // A directory that already has entries must be private before it is taken over, since others
  // could have placed those entries. An empty directory may still be tightened.
  if (existing && facts.kind == FileKind::directory) {
    FileHandle readable = readable_directory(std::move(object));
    // One entry is enough to tell an empty directory from a filled one.
    auto listing = list_directory(readable, 1);
    if (!listing) return std::move(listing).error();
    if (!listing->entries.empty()) KESTRO_TRY(check_private(readable, facts));
    object = std::move(readable);
  }
  return secure_private_handle(object);
}

// Tightens the mode and drops ACLs but never changes the owner, so an object of an untrusted user
// is refused before anything is touched.
Status secure_private_handle(const FileHandle& handle) {
  FileFacts facts = KESTRO_TRY(handle_facts(handle));
  if (!is_trusted_uid(facts.owner)) return fail(kUntrustedExistingOwner);
  if (facts.kind == FileKind::symlink) return fail(kLink);
  if (facts.kind == FileKind::other) return fail(kNotFileOrDirectory);
  // Through /proc, so that O_PATH handles work too; the magic link names this very object.
  const std::string path = proc_fd_path(handle);
  // Bits are only taken away: 0755 becomes 0700, 0644 becomes 0600, and set-id and sticky bits go.
  // Clearing the group bits also empties the mask of an access ACL, so its named entries lose
  // their effect before the ACL is removed.
  if (::chmod(path.c_str(), facts.mode & 0700) != 0) return os_failure(kCannotSecure, errno);
  for (const char* name : kAclXattrs) {
    if (::removexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP)
      return os_failure(kCannotSecure, errno);
  }
  // Reads the facts again, so success rests on the state found afterwards and not on the calls
  // having returned zero.
  return attest_private_handle(handle);
}

Result<FileFacts> entry_facts_at(const DirectoryHandle& directory, std::string_view name) {
  // A string_view need not end in a null, which openat requires.
  const std::string entry(name);
  int fd = ::openat(directory.fd(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return file_facts(FileHandle(fd));
}

Result<DirectoryHandle> create_private_directory_at(const DirectoryHandle& directory, std::string_view name) {
  if (!valid_entry_name(name)) return Error::from_errno(EINVAL);
  const std::string entry(name);
  // Anything already at the name, a link included, fails with EEXIST, so an existing directory is
  // never adopted.
  if (::mkdirat(directory.fd(), entry.c_str(), 0700) != 0) return Error::last_os_error();
  // O_DIRECTORY and O_NOFOLLOW refuse a file or link that took the name after mkdirat.
  int fd = ::openat(directory.fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  DirectoryHandle created(fd);
  // Removes the ACLs a new directory inherits when its parent carries a default ACL.
  KESTRO_TRY(secure_private_handle(created));
  return created;
}

namespace {

// A new file in a directory, still without its final name: an unnamed O_TMPFILE file or, where
// the file system cannot make one, a file under a fresh temporary name.
struct PendingFile {
  // Held by reference: the directory handle must outlive this object, whose destructor may still
  // unlink in it.
  const DirectoryHandle& directory;
  FileHandle file;
  std::string temporary;  // the temporary name, whether or not it has been used
  bool named = false;     // the temporary name exists

  // For the target "state" the name is ".state.tmp-" and the random suffix.
  PendingFile(const DirectoryHandle& d, std::string_view target)
      : directory(d), temporary("." + std::string(target) + ".tmp-" + random_hex_suffix()) {}
  // A copy would unlink the same temporary name a second time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // A file that never reached its final name takes its temporary name with it.
  ~PendingFile() {
    // An unnamed file needs no clean-up, as the kernel frees it when its last descriptor closes.
    if (named) ::unlinkat(directory.fd(), temporary.c_str(), 0);
  }

  Status create() {
    int fd = ::openat(directory.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These are the errors of file systems or kernels without O_TMPFILE. Others, such as EACCES or
    // ENOSPC, are reported as they are.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      fd = ::openat(directory.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Set only when this call made the file; after an EEXIST the name belongs to someone else
      // and the destructor must leave it alone.
      named = fd >= 0;
    }
    if (fd < 0) return Error::last_os_error();
    file = FileHandle(fd);
    return ok();
  }

  // Links the file to `name` in the directory: from the unnamed file itself, or from its
  // temporary name, which then goes. An existing `name` (a link included) fails with EEXIST.
  Status link_to(const std::string& name) {
    if (named) {
      // A link instead of a rename, because a rename would silently replace an existing target.
      if (::linkat(directory.fd(), temporary.c_str(), directory.fd(), name.c_str(), 0) != 0) return Error::last_os_error();
      ::unlinkat(directory.fd(), temporary.c_str(), 0);
      named = false;
      return ok();
    }
    const std::string source = proc_fd_path(file);
    // The source is a link in /proc, and AT_SYMLINK_FOLLOW makes linkat go through it to the open
    // file. This way needs no extra capability, unlike linking by descriptor with AT_EMPTY_PATH.
    if (::linkat(AT_FDCWD, source.c_str(), directory.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return Error::last_os_error();
    return ok();
  }

  // Gives an unnamed file its temporary name.
  Status name_temporarily() {
    if (named) return ok();
    KESTRO_TRY(link_to(temporary));
    // Set after link_to, which with `named` already true would try to link from a name that does
    // not exist yet.
    named = true;
    return ok();
  }
};

}  // namespace

// Builds the new content beside the target and renames it into place, so a reader opening the name
// finds either the old file or the complete new one.
Status replace_private_file_at(const DirectoryHandle& directory, std::string_view name, std::string_view content) {
  if (!valid_entry_name(name)) return Error::from_errno(EINVAL);
  const std::string target(name);
  PendingFile pending(directory, target);
  KESTRO_TRY(pending.create());
  KESTRO_TRY(write_whole(pending.file, content));
  // The content must be on disk before the rename; otherwise a crash could leave the name pointing
  // at an incomplete file.
  KESTRO_TRY(flush_file(pending.file));
  KESTRO_TRY(secure_private_handle(pending.file));
  // linkat cannot replace an existing target and renameat can, but a rename needs a source name.
  KESTRO_TRY(pending.name_temporarily());
  // A link at the target name is itself replaced; what it points to stays untouched.
  if (::renameat(directory.fd(), pending.temporary.c_str(), directory.fd(), target.c_str()) != 0)
    return Error::last_os_error();
  // The temporary name went with the rename, so the destructor has nothing to remove.
  pending.named = false;
  // If this fails, the error comes back although the new file is already in place under its name.
  return sync_directory(directory);
}

Result<FileIdentity> write_file_durably(const DirectoryHandle& directory, std::string_view name,
                                        std::string_view content, mode_t mode) {
  // Only permission, set-id and sticky bits are accepted; a full st_mode such as 0100644 fails
  // with EINVAL.
  if (!valid_entry_name(name) || (mode & ~07777) != 0) return Error::from_errno(EINVAL);
  const std::string target(name);
  PendingFile pending(directory, target);
  KESTRO_TRY(pending.create());
  KESTRO_TRY(write_whole(pending.file, content));
  // Set explicitly because the mode given at creation is narrowed by the umask and was 0600 at
  // most.
  if (::fchmod(pending.file.fd(), mode) != 0) return Error::last_os_error();
  // A private file also loses any ACL it inherited from the directory, and is attested.
  if ((mode & 077) == 0) KESTRO_TRY(secure_private_handle(pending.file));
  // Comes after the mode and ACL changes, so these are flushed with the content before the file
  // gets its name.
  KESTRO_TRY(flush_file(pending.file));
  // The identity is taken from the open file before it is linked, so the clean-up below can tell
  // this file from another one under the same name.
  const FileFacts written = KESTRO_TRY(file_facts(pending.file));
  KESTRO_TRY(pending.link_to(target));
  if (auto synced = sync_directory(directory); !synced) {
    // The name must not stay behind a failure; it is taken back only while it is still this file.
    const auto linked = entry_facts_at(directory, target);
    if (linked && linked->identity == written.identity) ::unlinkat(directory.fd(), target.c_str(), 0);
    return std::move(synced).error();
  }
  return written.identity;
}

Status write_file_durably(const std::string& path, std::string_view content, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Error::from_errno(EINVAL);
  // "/a" gives "/", where cutting at the slash would leave an empty string; "/etc/a" gives "/etc".
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  // A private file's directory and every one above it must be trusted, as for any private path.
  auto directory = (mode & 077) == 0 ? open_trusted_directory(parent) : open_directory(parent);
  if (!directory) return std::move(directory).error();
  // A path ending in a slash leaves an empty name, which the overload for directory handles
  // refuses with EINVAL.
  KESTRO_TRY(write_file_durably(*directory, std::string_view(path).substr(slash + 1), content, mode));
  return ok();
}

Result<DirectoryListing> list_directory(const DirectoryHandle& directory, std::size_t limit) {
  // A separate open has its own read position, so the listing starts at the first entry and leaves
  // the caller's handle unmoved.
  int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // After a failed fdopendir the descriptor is still ours to close, and close may change errno.
    // After success it belongs to `dir`, and closedir closes it.
    int e = errno;
    ::close(fd);
    return Error::from_errno(e);
  }
  DirectoryListing listing;
  Status status = ok();
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = Error::last_os_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested once a further entry has been read, so `more` means that one really exists. With
    // limit 1, a directory of one file gives `more` false and one of two files gives true.
    if (listing.entries.size() == limit) {
      listing.more = true;
      break;
    }
    struct stat st {};
    // Asks for the entry itself, since d_type may be unknown on some file systems. An entry
    // removed since readdir makes the whole listing fail with ENOENT.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = Error::last_os_error();
      break;
    }
    FileKind kind = S_ISREG(st.st_mode)   ? FileKind::regular
                    : S_ISDIR(st.st_mode) ? FileKind::directory
                    : S_ISLNK(st.st_mode) ? FileKind::symlink
                                          : FileKind::other;
    listing.entries.push_back(DirectoryEntry{std::string(name), kind});
  }
  ::closedir(dir);
  // On an error the entries gathered so far are discarded, so a partial listing is never taken for
  // a complete one.
  if (!status) return std::move(status).error();
  return listing;
}

}  // namespace kestro::platform
