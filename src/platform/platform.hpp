// The operating-system layer: every facility that the server would take from Windows is reached
// through this directory, with a Linux back end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Handles

// An owned file descriptor, closed when the handle dies. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// A handle known to refer to a directory (opened by open_directory / open_directory_beneath).
using DirectoryHandle = FileHandle;

// The identity of a file-system object: device and inode, read from an open descriptor.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class FileKind : std::uint8_t { regular, directory, symlink, other };

// A file time exactly as the file system keeps it: whole seconds since the Unix epoch (negative
// before 1970) and the nanoseconds within that second.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0..999,999,999

  // Nanoseconds since the Unix epoch; 128 bits, so no time a file system can hold overflows.
  __int128 total_nanoseconds() const noexcept {
    return static_cast<__int128>(seconds) * 1000000000 + nanoseconds;
  }
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What the server needs to know about an opened file.
struct FileFacts {
  FileKind kind = FileKind::other;
  FileIdentity identity;         // volume and file index
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the Unix epoch (saturated)
  std::int64_t changed_ns = 0;   // inode change time, nanoseconds since the Unix epoch (saturated)
  mode_t mode = 0;               // permission bits and type
  uid_t owner = 0;
  FileTime modified;                // last write
  FileTime accessed;                // last access
  std::optional<FileTime> created;  // birth time, where the file system records one
  std::uint64_t links = 0;          // hard links; 0 once the file has been unlinked while open

  // No write permission for anyone: the counterpart of the read-only attribute.
  bool read_only() const noexcept { return (mode & 0222) == 0; }
};

// ---------------------------------------------------------------------------------------------
// Paths

// The absolute path of `path` with every symbolic link, "." and ".." resolved (realpath). Fails
// with the operating system's error when the object does not exist or cannot be reached. Within
// a CachedFileWork scope the lookup goes through cached directory entries only.
Result<std::string> canonical_path(const std::string& path);

// The path the kernel reports for an open descriptor (readlink of /proc/self/fd/N). It never
// waits for a disk, so a CachedFileWork scope allows it.
Result<std::string> final_path(const FileHandle& handle);

// The non-empty '/'-separated components of a path, in order, as views into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` equals `root` or lies below it. Both are absolute paths; they are compared
// byte for byte on whole components ("/srv/a" is not within "/srv/ab"), with repeated and
// trailing '/' ignored. No link is resolved: pass canonical paths.
bool path_within(std::string_view path, std::string_view root);

// True when the two absolute paths name the same components (byte for byte).
bool same_path(std::string_view a, std::string_view b);

// Calls `visit` with the name of each entry of the directory `path` ("." and ".." left out), in
// the order the file system gives them; an error of `visit` ends the walk and is returned. Fails
// with the operating system's error when the directory cannot be opened or read.
Status for_each_directory_entry(const std::string& path, const std::function<Status(std::string_view name)>& visit);

// ---------------------------------------------------------------------------------------------
// Opening

// Opens `path` as a directory handle. Links on the way are followed, but the object itself must
// be a directory and not a symbolic link: anything else fails with ENOTDIR ("Not a directory
// (os error 20)"), the counterpart of "invalid directory name".
Result<DirectoryHandle> open_directory(const std::string& path);

// Opens `path` as a directory handle, following links all the way (a link to a directory is
// accepted); anything but a directory fails with ENOTDIR.
Result<DirectoryHandle> open_directory_following(const std::string& path);

// Opens `relative` below the directory `root` without ever leaving it (no "..", no absolute
// links, no link out of the tree), following links that stay inside. `flags` are open(2) flags
// (O_CLOEXEC is always added). With O_DIRECTORY a non-directory fails with ENOTDIR.
Result<FileHandle> open_beneath(const DirectoryHandle& root, std::string_view relative, int flags);

// Opens `path` for reading when it is a regular file. The last component is never followed
// (a symbolic link fails with ELOOP) and the open never blocks (a FIFO is refused, not waited
// on): a directory, FIFO, device or socket fails with "not a regular file".
Result<FileHandle> open_regular_file(const std::string& path);

// Opens `path` for reading when it is a regular file, following links. The open never blocks: a
// directory, FIFO, device or socket fails with "not a regular file".
Result<FileHandle> open_file_for_reading(const std::string& path);

// Opens whatever `path` names for reading, following links, as open(2) would: a pipe (a shell's
// process substitution) is read as a stream, a directory fails at the first read.
Result<FileHandle> open_path_for_reading(const std::string& path);

// True when the facts describe a Unix socket.
bool is_socket(const FileFacts& facts) noexcept;

// The facts of the object `path` names, links followed (stat).
Result<FileFacts> path_facts(const std::string& path);
// The facts of an open descriptor (fstat).
Result<FileFacts> file_facts(const FileHandle& handle);
// The facts of `relative` below `root`, following links that stay inside (stat beneath).
Result<FileFacts> file_facts_beneath(const DirectoryHandle& root, std::string_view relative);
// The same without following a final symbolic link (lstat beneath): a link reports its own facts.
Result<FileFacts> link_facts_beneath(const DirectoryHandle& root, std::string_view relative);

// An open file with the facts read from its descriptor.
struct OpenedFile {
  FileHandle handle;
  FileFacts facts;
  // The handle still has the O_NONBLOCK its open set (see open_file_beneath): make it ready with
  // prepare_for_reading before anything reads through it.
  bool nonblocking = false;
};

// Opens `relative` below `root` for reading, like open_beneath, and reads its facts. The open
// never blocks and never takes a controlling terminal. A directory fails with EISDIR ("Is a
// directory (os error 21)") and anything that is neither a regular file nor a directory (FIFO,
// device, socket) with "not a regular file"; both are errors of neither the not-found nor the
// not-a-directory kind, so callers treat them like a refused open. A file that will never be read
// through the handle (`for_reading` false: a PHP script, known by its path alone) keeps the
// O_NONBLOCK the open set, which spares a system call, and says so in `nonblocking`: one that
// may be read later (a static file, whose answer may come from a cache without reading it) is
// made ready when it is about to be, by prepare_for_reading.
Result<OpenedFile> open_file_beneath(const DirectoryHandle& root, std::string_view relative, bool for_reading = true);

// Gives a regular file opened without `for_reading` the ordinary (blocking) descriptor semantics
// its readers expect; nothing for one that has them already. Never blocks.
void prepare_for_reading(OpenedFile& file) noexcept;

// Reads the rest of the file, at most `limit` bytes (a longer file is cut at `limit`). The bytes
// are read straight into the result, never through another buffer, and a failed read wipes what
// it had read, so key files may be read with it too.
Result<std::string> read_up_to(const FileHandle& handle, std::size_t limit);

// Reads the rest of the file; more than `limit` bytes fail with "file too large".
Result<std::string> read_whole(const FileHandle& handle, std::size_t limit);

// Reads at most buffer.size() bytes at `offset` without moving the file position (pread; an
// interrupted read is repeated). 0 means the file ends at `offset`.
Result<std::size_t> read_at(const FileHandle& handle, std::uint64_t offset, std::span<char> buffer);

// ---------------------------------------------------------------------------------------------
// Reading and sending file contents

// Reads the whole regular file at `path` (see open_regular_file: the last component is never
// followed, a FIFO or device is refused without waiting). A file larger than `limit` bytes fails
// with "file too large". Callers that follow links or tell a failed open from a failed read open
// the file themselves (open_file_for_reading) and use read_whole.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit);

// Sends up to `count` bytes of `file` from `offset` to the socket `socket_fd` (sendfile) and
// returns how many went; nullopt when the socket's send buffer is full (try again once it is
// writable); 0 when the file ends before `offset`.
Result<std::optional<std::size_t>> send_file(int socket_fd, const FileHandle& file, std::uint64_t offset,
                                             std::size_t count);

// ---------------------------------------------------------------------------------------------
// Writing files

// Writes all of `bytes` at the file's position; the operating system's error otherwise.
Status write_whole(const FileHandle& file, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// File work from the caches only

// While a CachedFileWork scope lives on a thread, the file services of this header answer only
// what the kernel can answer without waiting for a disk or a network: lookups below a root and
// by path resolve through cached directory entries alone (openat2 with RESOLVE_CACHED), and so
// do canonical paths; the facts and the final path of an open descriptor are read as usual,
// read_at takes only what the page cache holds, and every other service that may wait (other
// reads, directory listings, opens by path) is refused. A refusal fails the call with EAGAIN and is remembered:
// would_block() then tells that the work done under the scope must be done again where it may
// wait (the blocking pool). Event-loop threads use it for short inline file work. Scopes do not nest.
class CachedFileWork {
 public:
  CachedFileWork() noexcept;
  ~CachedFileWork();
  CachedFileWork(const CachedFileWork&) = delete;
  CachedFileWork& operator=(const CachedFileWork&) = delete;

  bool would_block() const noexcept;
  // The number of the scope open on this thread, 0 when none is; every scope gets a new one.
  static std::uint64_t current() noexcept;
  // Refuses the work of the scope open on this thread (none: nothing happens) for a cause other
  // than the disk: it would hold the event loop too long.
  static void refuse() noexcept;
};

// ---------------------------------------------------------------------------------------------
// Entries of an open directory: `name` is one path component; a final link is never followed
// (ELOOP).

// Opens the file `name` for reading without blocking (a FIFO is opened, not waited on).
Result<FileHandle> open_file_at(const DirectoryHandle& directory, std::string_view name);
// Opens the directory `name`; anything else fails (ENOTDIR, ELOOP).
Result<DirectoryHandle> open_directory_at(const DirectoryHandle& directory, std::string_view name);
// Opens the file `name` for appending, created with mode 0600 when missing.
Result<FileHandle> open_append_at(const DirectoryHandle& directory, std::string_view name);
// Cuts the existing file `name` to length 0 (it is opened for writing, never created).
Status truncate_file_at(const DirectoryHandle& directory, std::string_view name);
// Renames `from` to `to` in the same directory, replacing `to`.
Status rename_at(const DirectoryHandle& directory, std::string_view from, std::string_view to);
// Removes the entry `name` (not a directory).
Status remove_file_at(const DirectoryHandle& directory, std::string_view name);
// Removes the empty directory `name`.
Status remove_directory_at(const DirectoryHandle& directory, std::string_view name);
// Creates the file `name` with exactly `mode`, whatever the umask (an existing entry, a link
// included, fails with EEXIST), writes `content` whole and flushes it to disk. A file that could
// not be written whole is removed again. Returns the identity of the file created.
Result<FileIdentity> create_new_file_at(const DirectoryHandle& directory, std::string_view name,
                                        std::string_view content, mode_t mode = 0600);
// Opens the existing file `name` for reading and writing and locks it exclusively (flock) without
// waiting: while anyone else holds it locked, this fails with EWOULDBLOCK, and while the handle
// returned is open, nobody else can lock it.
Result<FileHandle> lock_file_exclusively_at(const DirectoryHandle& directory, std::string_view name);

// Opens the file `name` in `directory` for reading and writing, creating it with mode 0600 when
// it is missing; an existing file is neither truncated nor written, and a final link is never
// followed (ELOOP). The handle is close-on-exec. Nothing is locked.
Result<FileHandle> open_or_create_file_at(const DirectoryHandle& directory, std::string_view name);
// Locks the whole open `file` exclusively (flock) without waiting: EWOULDBLOCK while anyone else
// holds it. The lock lasts until every copy of the handle is closed.
Status try_lock_exclusively(const FileHandle& file);

}  // namespace kestro

#include "platform/child_process.hpp"
#include "platform/cpu.hpp"
#include "platform/phpinfo.hpp"
#include "platform/pipe.hpp"
#include "platform/trust.hpp"

namespace kestro::platform {

// The id of the running process.
std::uint32_t current_process_id() noexcept;

// One receive on the connected socket `fd` that never waits and leaves any byte where it is:
// true only when it would have to wait, i.e. the peer has neither sent anything nor closed.
// Received data, an end of stream and every other error give false.
bool socket_receive_would_block(int fd) noexcept;

// The longest path a Unix socket address can hold (sun_path without its final NUL).
inline constexpr std::size_t kMaxUnixSocketPath = 107;

}  // namespace kestro::platform
