// A program run as an operator at a console runs it: standard input and standard error on a real
// pseudo-terminal (openpty), either of them swappable for /dev/null, standard output on a pipe.
// The terminal neither echoes what is typed nor rewrites line ends on output, so what the program
// wrote reads back byte for byte; typed lines are still delivered a line at a time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

struct TerminalOptions {
  bool stdin_terminal = true;   // else /dev/null
  bool stderr_terminal = true;  // else a pipe, read as err()
  std::map<std::string, std::string> env;  // additions to the test's own environment
};

class TerminalSession {
 public:
  // Starts `argv` (argv[0] a path) in a process group of its own. Throws std::runtime_error when
  // it cannot.
  explicit TerminalSession(const std::vector<std::string>& argv, const TerminalOptions& options = {});
  // Kills the process group if the program still runs, and reaps it.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Waits up to `timeout` until what the program wrote on the terminal contains `needle`; returns
  // all of it so far, or nullopt on time-out or when the program closed the terminal.
  std::optional<std::string> wait_for_terminal(std::string_view needle, std::chrono::milliseconds timeout);
  // Types `text` at the terminal.
  void type(std::string_view text);
  // Waits for the exit: the exit code (-1 for a signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }       // standard output
  const std::string& terminal() const { return tty_; }  // what the program wrote on the terminal
  const std::string& err() const { return err_; }       // standard error when it is a pipe

 private:
  void pump(std::chrono::milliseconds budget);
  int pid_ = -1;
  int master_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string tty_;
  std::string err_;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kestro::testing
