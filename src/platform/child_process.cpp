// Linux back end of child processes: fork and exec with an explicit environment, a process group
// per child, the parent-death signal, pidfd exit notification and a poll loop for bounded runs.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process_util.hpp"

namespace kestro::platform {

namespace {

using detail::make_pipe;
using detail::Pipe;

// In the child between fork and exec: only async-signal-safe calls. Reports errno and exits.
[[noreturn]] void child_fail(int report_fd) {
  // errno is copied first because the write may change it. spawn_child and start_detached read
  // these bytes from the report pipe and return them as the error.
  int code = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// In the child between fork and exec: default handling for every signal and an empty mask, since
// ignored signals and the mask would survive exec.
void default_signal_handling() {
  for (int sig = 1; sig < NSIG; ++sig) {
    // The kernel lets no process change these two.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes `fd` the child's descriptor `target` without close-on-exec.
bool install(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the program would
  // start without this descriptor. The flag is cleared by hand instead; in the other case dup2
  // gives a copy without it.
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) == target;
}

Status set_nonblocking(const FileHandle& handle) {
  // The present flags are read first so that only O_NONBLOCK is added. The two ends of a pipe keep
  // separate flags, so the child's end stays blocking.
  int flags = ::fcntl(handle.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(handle.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::last_os_error();
  return ok();
}

// Keeps SIGPIPE from killing the process while this thread writes to a pipe whose reader is gone;
// a SIGPIPE raised meanwhile is taken off the thread before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    // A zero timeout makes sigtimedwait a poll: it takes a pending SIGPIPE and fails at once when
    // none is left. Restoring the old mask with one still pending would deliver it. The object
    // must be destroyed on the thread that made it, since the mask belongs to the thread.
    struct timespec zero {};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
};

}  // namespace

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

// The source's pid becomes -1, so its destructor kills and reaps nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its pid would leave it running with nobody
    // to reap it.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Result<std::optional<int>> ChildProcess::exit_status() {
  if (pid_ <= 0) return Error::from_errno(ECHILD);
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the exit unclaimed, so this can be asked again and kill_and_reap still finds
    // the child to reap.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return Error::last_os_error();
  }
  // With WNOHANG a child that still runs also gives success, told apart only by a zero si_pid.
  if (info.si_pid == 0) return std::optional<int>();
  // The answer is rebuilt in the form waitpid uses, so callers can apply WIFEXITED and the like:
  // exit code 3 becomes 0x0300, death by signal 9 becomes 9.
  if (info.si_code == CLD_EXITED) return std::optional<int>(W_EXITCODE(info.si_status, 0));
  return std::optional<int>(W_EXITCODE(0, info.si_status));
}

void ChildProcess::kill_and_reap() noexcept {
  // The guard matters beyond idempotence, because kill treats zero and negative ids as groups or
  // as every process. The group is signalled before the child is reaped, while the zombie still
  // keeps the id from being reused.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

Result<ChildProcess> spawn_child(const ChildSpec& spec) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  const detail::ExecArrays exec(spec);
  Pipe in, out, err, report = KESTRO_TRY(make_pipe());
  if (spec.output) {
    // Each stream gets its own duplicate, numbered 3 or higher, so that closing it leaves the
    // caller's handle open and installing 0 to 2 cannot overwrite it.
    int out_fd = ::fcntl(spec.output->fd(), F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0) return Error::last_os_error();
    out.write = FileHandle(out_fd);
    int err_fd = ::fcntl(spec.output->fd(), F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) return Error::last_os_error();
    err.write = FileHandle(err_fd);
  } else {
    out = KESTRO_TRY(make_pipe());
    err = KESTRO_TRY(make_pipe());
  }
  if (spec.stdin_pipe) {
    in = KESTRO_TRY(make_pipe());
  } else {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os_error();
    in.read = FileHandle(fd);
  }
  const int program_fd = spec.program_handle ? spec.program_handle->fd() : -1;
  const int cwd_fd = spec.working_directory ? spec.working_directory->fd() : -1;
  // Taken before the fork, for the child to compare with its own getppid.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Error::last_os_error();
  if (pid == 0) {
    const int report_fd = report.write.fd();
    if (::setpgid(0, 0) != 0) child_fail(report_fd);
    // The order matters: the signal is requested first and the parent checked afterwards. A parent
    // that died before the request would never trigger the signal, and the check catches that
    // case.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    default_signal_handling();
    if (!install(in.read.fd(), 0) || !install(out.write.fd(), 1) || !install(err.write.fd(), 2)) child_fail(report_fd);
    // Done before exec, so a relative program path is resolved from the new directory.
    if (cwd_fd >= 0 && ::fchdir(cwd_fd) != 0) child_fail(report_fd);
    // Nothing the server holds reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (program_fd >= 0) {
      ::syscall(SYS_execveat, program_fd, "", exec.argv(), exec.envp(), AT_EMPTY_PATH);
    } else {
      ::execve(spec.program.c_str(), exec.argv(), exec.envp());
    }
    child_fail(report_fd);
  }

  ChildProcess child;
  child.pid_ = pid;
  ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
  // The parent's copies must go. While it held the report pipe's write end, the read below would
  // never see end of file, and an open output end would likewise hide the end of the child's
  // output.
  report.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();

  int code = 0;
  ssize_t n;
  // Blocks until the child has executed the program, which closes the pipe and gives 0 bytes, or
  // has sent an errno.
  while ((n = ::read(report.read.fd(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) {
    child.kill_and_reap();
    return Error::from_errno(code);
  }
  // The child is not yet reaped, so the pid still means this child. A failure is tolerated: the
  // handle stays invalid and collect_bounded polls for the exit.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.pidfd_ = FileHandle(static_cast<int>(pidfd));
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

Result<PipeEnds> make_pipe_ends() {
  Pipe pipe = KESTRO_TRY(make_pipe());
  return PipeEnds{std::move(pipe.read), std::move(pipe.write)};
}

Status start_detached(const ChildSpec& spec, const FileHandle* pass) {
  const detail::ExecArrays exec(spec);
  // The child's helpers sit above 9, clear of the descriptors it sets up.
  auto high = [](int fd) -> Result<FileHandle> {
    // Takes ownership of `fd`: `low` closes the original on every path, and a failed open passed
    // in as -1 comes back as its errno. A descriptor 4, for example, comes back as 10 or above.
    if (fd < 0) return Error::last_os_error();
    const FileHandle low(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) return Error::last_os_error();
    return FileHandle(moved);
  };
  Pipe report = KESTRO_TRY(make_pipe());
  report.write = KESTRO_TRY(high(report.write.release()));
  const FileHandle null = KESTRO_TRY(high(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  const int program_fd = spec.program_handle ? spec.program_handle->fd() : -1;
  const int cwd_fd = spec.working_directory ? spec.working_directory->fd() : -1;
  const int pass_fd = pass ? pass->fd() : -1;

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return Error::last_os_error();
  if (intermediate == 0) {
    const int report_fd = report.write.fd();
    // The second fork lets the intermediate exit at once, which orphans the program. It also means
    // the program's process leads no group, as setsid requires.
    const pid_t pid = ::fork();
    if (pid < 0) child_fail(report_fd);
    if (pid > 0) ::_exit(0);
    if (::setsid() < 0) child_fail(report_fd);
    default_signal_handling();
    // The passed descriptor goes to 3 first, so that it cannot be overwritten by the standard ones.
    if (pass_fd >= 0 && !install(pass_fd, 3)) child_fail(report_fd);
    if (!install(null.fd(), 0) || !install(null.fd(), 1) || !install(null.fd(), 2)) child_fail(report_fd);
    if (cwd_fd >= 0 && ::fchdir(cwd_fd) != 0) child_fail(report_fd);
    ::syscall(SYS_close_range, pass_fd >= 0 ? 4U : 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (program_fd >= 0) {
      ::syscall(SYS_execveat, program_fd, "", exec.argv(), exec.envp(), AT_EMPTY_PATH);
    } else {
      ::execve(spec.program.c_str(), exec.argv(), exec.envp());
    }
    child_fail(report_fd);
  }
  report.write.reset();
  int wait_status = 0;
  // Reaps the intermediate so that it leaves no zombie; this wait is short, as it does not cover
  // the program.
  while (::waitpid(intermediate, &wait_status, 0) < 0) {
    if (errno != EINTR) return Error::last_os_error();
  }
  // The report pipe ends without a word once the program has been executed (close-on-exec).
  int code = 0;
  ssize_t n;
  while ((n = ::read(report.read.fd(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  // Checked before the wait status, so a failed second fork returns its real errno and not the
  // general ECHILD below.
  if (n == static_cast<ssize_t>(sizeof code)) return Error::from_errno(code);
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) return Error::from_errno(ECHILD);
  return ok();
}

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelSignal::raise() noexcept {
  // Adds to the eventfd's counter. collect_bounded only polls the descriptor and never reads it,
  // so the signal stays raised for later runs too.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

Result<BoundedRunResult> collect_bounded(ChildProcess& child, std::optional<std::string_view> input,
                                         const BoundedRunLimits& limits, const CancelSignal* cancel) {
  using Clock = std::chrono::steady_clock;
  // Covers every return below, early errors included. After a normal end it also kills whatever
  // the child left running in its group.
  struct ReapOnExit {
    ChildProcess& child;
    ~ReapOnExit() { child.kill_and_reap(); }
  } reap{child};
  SigpipeBlock sigpipe;

  const auto deadline = Clock::now() + limits.timeout;
  BoundedRunResult result;
  FileHandle& in = child.stdin_pipe();
  FileHandle& out = child.stdout_pipe();
  FileHandle& err = child.stderr_pipe();
  std::string_view pending = input.value_or(std::string_view());
  // Closing at once gives the child end of file instead of a wait for input that never comes.
  if (!input || pending.empty()) in.reset();
  // drain reads until EAGAIN, and a blocking descriptor would hold it there past the deadline.
  for (FileHandle* h : {&in, &out, &err})
    if (h->valid()) KESTRO_TRY(set_nonblocking(*h));

  std::optional<int> status;
  char buffer[65536];
  auto drain = [&](FileHandle& pipe, std::string& sink) -> Status {
    for (;;) {
      // Never asks for more than the cap leaves. With max_capture 100000, a full first read of
      // 65536 bytes leaves room for 34464 in the next.
      const size_t room = std::min(sizeof buffer, limits.max_capture - sink.size());
      if (room == 0) {
        pipe.reset();  // no read beyond the cap
        return ok();
      }
      ssize_t n = ::read(pipe.fd(), buffer, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ok();
        return Error::last_os_error();
      }
      if (n == 0) {
        pipe.reset();
        return ok();
      }
      sink.append(buffer, static_cast<size_t>(n));
    }
  };

  // Needs both outputs ended and the exit seen. A descendant that keeps an output pipe open
  // therefore holds the run until the deadline, even after the child has exited. Unsent input does
  // not keep the loop going.
  while (out.valid() || err.valid() || !status) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      return result;
    }
    // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin
    // until the deadline.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without a pidfd the exit is polled for.
    if (!child.exit_handle().valid() && !status) remaining = std::min<long long>(remaining, 20);

    pollfd fds[5];
    int count = 0;
    // An index of -1 means the descriptor is not part of this round's poll.
    int in_at = -1, out_at = -1, err_at = -1, exit_at = -1, cancel_at = -1;
    if (in.valid()) fds[in_at = count++] = pollfd{in.fd(), POLLOUT, 0};
    if (out.valid()) fds[out_at = count++] = pollfd{out.fd(), POLLIN, 0};
    if (err.valid()) fds[err_at = count++] = pollfd{err.fd(), POLLIN, 0};
    // Left out once the status is known: a pidfd stays readable after the exit and would wake
    // every poll.
    if (!status && child.exit_handle().valid()) fds[exit_at = count++] = pollfd{child.exit_handle().fd(), POLLIN, 0};
    if (cancel) fds[cancel_at = count++] = pollfd{cancel->fd(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(remaining));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (cancel_at >= 0 && fds[cancel_at].revents != 0) {
      result.timed_out = true;
      result.cancelled = true;
      return result;
    }
    // Tests for any event, so that hang-ups and errors also reach the write or read, whose result
    // decides what happens.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t n = ::write(in.fd(), pending.data(), std::min<size_t>(pending.size(), 65536));
      if (n >= 0) {
        // A pipe may take only part of the data; the rest waits for the next round.
        pending.remove_prefix(static_cast<size_t>(n));
        if (pending.empty()) in.reset();
      } else if (errno == EPIPE) {
        in.reset();  // the child stopped reading; its exit status tells the rest
      } else if (errno != EAGAIN && errno != EINTR) {
        return Error::last_os_error();
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) KESTRO_TRY(drain(out, result.out));
    if (err_at >= 0 && fds[err_at].revents != 0) KESTRO_TRY(drain(err, result.err));
    // Without a pidfd this asks in every round, and an empty answer leaves `status` unset while
    // the child runs.
    if (!status && (exit_at < 0 || fds[exit_at].revents != 0)) status = KESTRO_TRY(child.exit_status());
  }

  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else {
    result.signal = WTERMSIG(*status);
  }
  return result;
}

}  // namespace kestro::platform
