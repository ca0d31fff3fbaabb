// Private to the platform layer: what both ways of starting a program prepare before they fork.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace kestro::platform::detail {

// The argument and environment arrays of exec, built before the fork (the child may not allocate).
// argv[0] is the program path the child description gives.
class ExecArrays {
 public:
  explicit ExecArrays(const ChildSpec& spec) : argv_text_{spec.program}, env_text_(spec.environment) {
    argv_text_.insert(argv_text_.end(), spec.args.begin(), spec.args.end());
    for (std::string& t : argv_text_) argv_.push_back(t.data());
    argv_.push_back(nullptr);
    for (std::string& t : env_text_) envp_.push_back(t.data());
    envp_.push_back(nullptr);
  }
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;

  char* const* argv() const noexcept { return argv_.data(); }
  char* const* envp() const noexcept { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

struct Pipe {
  FileHandle read;
  FileHandle write;
};

// A pipe whose two ends are close-on-exec.
inline Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os_error();
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

}  // namespace kestro::platform::detail
