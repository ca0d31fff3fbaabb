#include "platform/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestro::platform {

bool standard_input_is_terminal() noexcept { return ::isatty(STDIN_FILENO) == 1; }

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

Result<std::string> read_standard_input_line(std::size_t limit) {
  static std::mutex standard_input;
  const std::lock_guard lock(standard_input);
  std::string line;
  // One byte per read: a terminal hands over a line at a time anyway, and a pipe or file must keep
  // what follows the line for whoever reads next.
  while (line.size() < limit) {
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    line += byte;
    if (byte == '\n') break;
  }
  return line;
}

}  // namespace kestro::platform
