// DirectoryWatch on inotify.
#include "platform/directory_watch.hpp"


#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestro {

namespace {

// Writes to an entry's contents are not asked for. IN_ONLYDIR is no event but makes adding
// anything other than a directory fail.
constexpr std::uint32_t watched_changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

Result<DirectoryWatch> DirectoryWatch::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return DirectoryWatch(FileHandle(fd));
}

// Errs towards false: a failed fstatfs or a file system not listed counts as one whose changes may
// be missed.
bool DirectoryWatch::changes_all_seen(const DirectoryHandle& directory) {
  struct statfs fs {};
  if (::fstatfs(directory.fd(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
      return true;
    default:
      return false;
  }
}

Result<int> DirectoryWatch::add(const DirectoryHandle& directory) {
  // The descriptor's own link in /proc names exactly the directory that was opened.
  const std::string path = "/proc/self/fd/" + std::to_string(directory.fd());
  // The /proc link has to be followed to reach the directory, so IN_DONT_FOLLOW must not join the
  // mask.
  const int watch = ::inotify_add_watch(fd_.fd(), path.c_str(), watched_changes);
  if (watch < 0) return Error::last_os_error();
  return watch;
}

Result<std::size_t> DirectoryWatch::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // An empty queue becomes 0, which is what ends the loop in drain().
    if (errno == EAGAIN) return std::size_t{0};
    if (errno != EINTR) return Error::last_os_error();
  }
}

// The length stays 0 until a whole notice is known to be there. A 16-byte head with len 16 gives
// length 32, where the next notice begins.
detail::RawNotice detail::next_notice(std::span<const char> bytes) noexcept {
  RawNotice raw{-1, DirectoryWatch::Notice::overflow, {}, 0};
  struct inotify_event head;
  if (bytes.size() < sizeof head) return raw;
  std::memcpy(&head, bytes.data(), sizeof head);
  if (bytes.size() - sizeof head < head.len) return raw;
  raw.length = sizeof head + head.len;
  raw.watch = head.wd;
  if (head.mask & IN_Q_OVERFLOW) return raw;
  // A notice without a name, such as an attribute change of the directory, concerns the directory
  // itself.
  if (head.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT) || head.len == 0) {
    raw.notice = DirectoryWatch::Notice::self;
    return raw;
  }
  raw.notice = DirectoryWatch::Notice::entry;
  // The name is padded with NULs up to the length the notice gives.
  std::string_view name(bytes.data() + sizeof head, head.len);
  // The name points into the caller's buffer, which drain() overwrites with its next read, so a
  // visitor must copy what it keeps.
  raw.name = name.substr(0, name.find('\0'));
  return raw;
}

}  // namespace kestro
