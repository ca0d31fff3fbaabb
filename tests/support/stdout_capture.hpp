// Standard output of the test process redirected into a temporary file, for tests of code that
// writes log lines to standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace kestro::testing {

class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.path() / "stdout") {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // The complete lines written so far (standard output stays redirected).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = read_file(path_);
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // Polls until at least `count` lines holding `needle` were written or `limit` passed; returns
  // those lines.
  std::vector<std::string> wait_lines(const std::string& needle, size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::vector<std::string> found;
      for (const std::string& line : lines())
        if (line.find(needle) != std::string::npos) found.push_back(line);
      if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Puts standard output back.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace kestro::testing
