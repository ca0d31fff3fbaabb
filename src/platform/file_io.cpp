// Reading and sending file contents: the one regular-file reader, positioned reads, sendfile.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/beneath.hpp"
#include "platform/path_entries.hpp"
#include "platform/platform.hpp"

namespace kestro {

Result<DirectoryHandle> open_directory_following(const std::string& path) {
  // Opening may wait for the disk, so a cached-only scope gets EAGAIN instead.
  if (detail::refused_uncached()) return Error::from_errno(EAGAIN);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return DirectoryHandle(fd);
}

// With a limit of 100, up to 101 bytes are read, and getting 101 means too large. SIZE_MAX is
// passed on as it is because adding one would wrap to 0.
Result<std::string> read_whole(const FileHandle& handle, std::size_t limit) {
  // One byte more than the limit tells a file that is too large from one that fits exactly.
  std::string text = KESTRO_TRY(read_up_to(handle, limit == SIZE_MAX ? limit : limit + 1));
  // The content is wiped before its memory is freed, so none of the rejected file stays behind in
  // this buffer.
  if (text.size() > limit) {
    ::explicit_bzero(text.data(), text.size());
    return Error("file too large", ErrorKind::invalid_input);
  }
  return text;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  FileHandle file = KESTRO_TRY(open_regular_file(path));
  return read_whole(file, limit);
}

Status flush_file(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return Error::last_os_error();
  return ok();
}

// An empty optional means the socket is full, while 0 means nothing was left to send at that
// offset. The count may be short, so the caller moves the offset on by what is returned.
Result<std::optional<std::size_t>> send_file(int socket_fd, const FileHandle& file, std::uint64_t offset,
                                             std::size_t count) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return std::optional<std::size_t>(0);
  // sendfile advances this local copy and leaves the descriptor's own file position alone.
  off_t position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::sendfile(socket_fd, file.fd(), &position, count);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>();
    return Error::last_os_error();
  }
}

}  // namespace kestro
