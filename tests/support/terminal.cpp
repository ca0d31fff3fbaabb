/*
 * Runs a program on a pseudo-terminal while capturing its standard output, and optionally its
 * standard error, through separate pipes. The constructor sets up the descriptors and spawns the
 * program in its own process group. From then on output is collected only while pump runs, which
 * the waiting and typing methods call in short slices. A descriptor that reaches its end is closed
 * and set to -1, and the loops use that to know nothing more will come.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kestro::testing {

namespace {

// Going through a map lets an addition replace an inherited variable instead of appearing beside
// it. Entries split at the first '=', so "A=b=c" is A with the value "b=c".
std::vector<std::string> terminal_environment(const std::map<std::string, std::string>& additions) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : additions) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& argv, const TerminalOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios mode{};
  ::tcgetattr(slave, &mode);
  // With echo on, typed text would come back through the master and could satisfy
  // wait_for_terminal by itself.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Without output processing a "\n" arrives as written, not as "\r\n".
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_terminal) {
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 leaves close-on-exec off on the copies, so the program keeps 0, 1 and 2 while the
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.stderr_terminal ? slave : err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its pid, which the destructor
  // relies on to kill its descendants in that group too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, so without this the program would inherit the
  // SIGPIPE setting made above.
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = terminal_environment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the program holds the terminal's other end now: once it ends, reading the master fails.
  ::close(slave);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  for (int fd : {master_, out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

TerminalSession::~TerminalSession() {
  // Once wait has reaped the child, its pid may be reused, so it must not be signalled again.
  if (pid_ > 0 && !exited_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {master_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

// Waits up to `budget` for output on the open descriptors, then drains each ready one into its
// string. It returns early as soon as something arrives.
void TerminalSession::pump(std::chrono::milliseconds budget) {
  pollfd fds[3];
  std::string* sinks[3];
  int* owners[3];
  int n = 0;
  for (auto [fd, sink] : {std::pair{&master_, &tty_}, std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (*fd < 0) continue;
    fds[n] = {*fd, POLLIN, 0};
    sinks[n] = sink;
    owners[n] = fd;
    ++n;
  }
  if (n == 0 || ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(budget.count())) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    // Reads until the descriptor would block; this needs the O_NONBLOCK set in the constructor, or
    // the last read would hang.
    for (;;) {
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // End of a pipe, or EIO from the master once the program's side of the terminal is closed.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(*owners[i]);
        *owners[i] = -1;
      }
      break;
    }
  }
}

// Searches everything received since the start, so text that came before the call also matches.
// The search precedes the deadline check, so even a zero timeout finds text already collected.
std::optional<std::string> TerminalSession::wait_for_terminal(std::string_view needle,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (tty_.find(needle) != std::string::npos) return tty_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || master_ < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

void TerminalSession::type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        // The terminal's input may be full because the program is itself blocked on output;
        // pumping lets it move on and read.
        pump(std::chrono::milliseconds(10));
        continue;
      }
      throw std::runtime_error(std::string("typing at the terminal: ") + std::strerror(errno));
    }
    // A write may take only part: if 3 of 5 bytes went through, the last 2 are tried next.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Pumps between the checks, since a program blocked on a full pipe would never end. After a
// success, later calls skip the loop and return the same code.
std::optional<int> TerminalSession::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
  // What is still buffered in the pipes and the terminal.
  for (int i = 0; i < 50 && (master_ >= 0 || out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(std::chrono::milliseconds(20));
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace kestro::testing
