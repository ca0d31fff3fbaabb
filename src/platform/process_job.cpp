// Linux back end of jobs: a guardian process per job, forked from the server, that is the parent
// of the job's program and the subreaper of everything the program starts.
//
// Between fork and its exit the guardian is a copy of a multi-threaded process, so it makes only
// plain system calls: no allocation, no locks, no library state. Everything it needs (argument and
// environment arrays, descriptors) is prepared before the fork.
//
// The guardian's protocol with the server, on two pipes:
//   report: the guardian or the program writes an errno when the program cannot be started; the
//           pipe reaches end of file once the program runs (close-on-exec).
//   status: the guardian writes the program's pid, then its wait status when it exits.
// The server holds the write end of a third pipe, the lifeline. End of file on it (the job closed,
// or the server gone) makes the guardian kill the program's process group and every descendant,
// reap them all and exit.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/child_process.hpp"
#include "platform/process_util.hpp"

namespace kestro::platform {

namespace {

// The guardian's descriptor slots, moved there right after the fork.
enum Slot : int {
  kLifeline = 3,
  kStatus,
  kReport,
  kNull,
  kOut,
  kErr,
  kProgram,
  kCwd,
  kSlotEnd,
};
constexpr int kSlotCount = kSlotEnd - kLifeline;

// What the guardian and the program need, prepared before the fork.
struct GuardianPlan {
  int fds[kSlotCount];  // indexed by slot - kLifeline; -1 when unused
  char* const* argv;
  char* const* envp;
  const char* program_path;
};

// Raw system calls only from here on (see the file comment).
void write_int(int fd, int value) {
  const char* p = reinterpret_cast<const char*>(&value);
  size_t left = sizeof value;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void fail_start(int report_fd) {
  write_int(report_fd, errno);
  ::_exit(127);
}

// The program, in the guardian's new child.
[[noreturn]] void run_program(const GuardianPlan& plan, pid_t guardian) {
  if (::setpgid(0, 0) != 0) fail_start(kReport);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(kReport);
  if (::getppid() != guardian) ::_exit(127);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int out = plan.fds[kOut - kLifeline] >= 0 ? kOut : kNull;
  const int err = plan.fds[kErr - kLifeline] >= 0 ? kErr : kNull;
  if (::dup2(kNull, 0) != 0 || ::dup2(out, 1) != 1 || ::dup2(err, 2) != 2) fail_start(kReport);
  if (plan.fds[kCwd - kLifeline] >= 0 && ::fchdir(kCwd) != 0) fail_start(kReport);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.fds[kProgram - kLifeline] >= 0) {
    ::syscall(SYS_execveat, kProgram, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.program_path, plan.argv, plan.envp);
  }
  fail_start(kReport);
}

// Appends the decimal digits of `value` to `out` (which has room) and returns the new end.
char* append_decimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Calls `visit(pid)` for every current child of the guardian (its only thread lists them all).
// Returns false when the list cannot be read.
template <class Visit>
bool for_each_child(pid_t self, Visit&& visit) {
  char path[64] = "/proc/self/task/";
  char* end = append_decimal(path + std::strlen(path), self);
  std::memcpy(end, "/children", sizeof "/children");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  long current = -1;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        current = (current < 0 ? 0 : current * 10) + (c - '0');
      } else if (current >= 0) {
        visit(static_cast<pid_t>(current));
        current = -1;
      }
    }
  }
  if (current >= 0) visit(static_cast<pid_t>(current));
  ::close(fd);
  return true;
}

// Reaps the children that have ended, the program excepted (its zombie keeps its process group
// id taken until the job ends).
void reap_others(pid_t self, pid_t program) {
  for_each_child(self, [program](pid_t child) {
    if (child == program) return;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
  });
}

// Kills the program's process group and every descendant, round after round (a killed process's
// children become the guardian's), until the guardian has no child left.
void kill_everything(pid_t self, pid_t program) {
  if (program > 0) {
    ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
  }
  for (;;) {
    for_each_child(self, [](pid_t child) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    });
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void run_guardian(const GuardianPlan& plan) {
  ::setpgid(0, 0);  // out of the server's group: terminal signals to it do not reach the job
  // Default dispositions (ignored signals would otherwise reach the program), SIGPIPE ignored and
  // the signals the guardian answers taken through a signalfd.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = sig == SIGPIPE ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);

  // Move the descriptors into their slots and close everything else the server holds, its own
  // lifeline ends of other jobs among them.
  int floor = kSlotEnd;
  for (int fd : plan.fds) floor = fd >= floor ? fd + 1 : floor;
  int moved[kSlotCount];
  for (int i = 0; i < kSlotCount; ++i) moved[i] = plan.fds[i] < 0 ? -1 : ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, floor);
  for (int i = 0; i < kSlotCount; ++i) {
    if (plan.fds[i] < 0) continue;
    if (moved[i] < 0 || ::dup3(moved[i], kLifeline + i, O_CLOEXEC) < 0) ::_exit(127);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(kSlotEnd), ~0U, 0U);
  for (int target = 0; target < 3; ++target) ::dup2(kNull, target);

  const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_start(kReport);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail_start(kReport);

  // A plain clone: the fork handlers of the libraries in this process must not run again here.
  const long forked = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (forked < 0) fail_start(kReport);
  if (forked == 0) run_program(plan, self);
  const pid_t program = static_cast<pid_t>(forked);
  write_int(kStatus, program);
  for (int slot : {kReport, kNull, kOut, kErr, kProgram, kCwd}) ::close(slot);

  bool reported = false;
  for (;;) {
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // the job closed, or the server is gone
    bool stop = false;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      if (info.ssi_signo != SIGCHLD) stop = true;
    if (stop) break;
    if (!reported) {
      siginfo_t exited{};
      if (::waitid(P_PID, static_cast<id_t>(program), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          exited.si_pid == program) {
        write_int(kStatus,
                  exited.si_code == CLD_EXITED ? W_EXITCODE(exited.si_status, 0) : W_EXITCODE(0, exited.si_status));
        reported = true;
      }
    }
    reap_others(self, program);
  }
  kill_everything(self, program);
  ::_exit(0);
}

Result<FileHandle> open_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  return FileHandle(fd);
}

// Reads exactly one int; false at end of file or on error.
bool read_int(int fd, int& value) {
  char* p = reinterpret_cast<char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::read(fd, p + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

JobProcess::~JobProcess() {
  close();
}

JobProcess::JobProcess(JobProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guardian_(std::exchange(other.guardian_, -1)),
      lifeline_(std::move(other.lifeline_)),
      status_(std::move(other.status_)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

JobProcess& JobProcess::operator=(JobProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
    guardian_ = std::exchange(other.guardian_, -1);
    lifeline_ = std::move(other.lifeline_);
    status_ = std::move(other.status_);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  }
  return *this;
}

Result<std::optional<int>> JobProcess::exit_status() {
  if (exit_status_) return exit_status_;
  if (!status_.valid()) return Error::from_errno(ECHILD);
  int value = 0;
  ssize_t n;
  while ((n = ::read(status_.fd(), &value, sizeof value)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<int>();
  if (n != static_cast<ssize_t>(sizeof value)) return Error::from_errno(n < 0 ? errno : ECHILD);
  exit_status_ = value;
  return exit_status_;
}

void JobProcess::close() noexcept {
  lifeline_.reset();
  if (guardian_ > 0) {
    while (::waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guardian_ = -1;
  }
  status_.reset();
}

Result<JobProcess> spawn_in_job(const ChildSpec& spec) {
  const detail::ExecArrays exec(spec);
  auto [lifeline_read, lifeline_write] = KESTRO_TRY(detail::make_pipe());
  auto [status_read, status_write] = KESTRO_TRY(detail::make_pipe());
  auto [report_read, report_write] = KESTRO_TRY(detail::make_pipe());
  FileHandle null = KESTRO_TRY(open_null());

  GuardianPlan plan{};
  for (int& fd : plan.fds) fd = -1;
  plan.fds[kLifeline - kLifeline] = lifeline_read.fd();
  plan.fds[kStatus - kLifeline] = status_write.fd();
  plan.fds[kReport - kLifeline] = report_write.fd();
  plan.fds[kNull - kLifeline] = null.fd();
  if (spec.output) {
    plan.fds[kOut - kLifeline] = spec.output->fd();
    plan.fds[kErr - kLifeline] = spec.output->fd();
  }
  if (spec.program_handle) plan.fds[kProgram - kLifeline] = spec.program_handle->fd();
  if (spec.working_directory) plan.fds[kCwd - kLifeline] = spec.working_directory->fd();
  plan.argv = exec.argv();
  plan.envp = exec.envp();
  plan.program_path = spec.program.c_str();

  const pid_t guardian = ::fork();
  if (guardian < 0) return Error::last_os_error();
  if (guardian == 0) run_guardian(plan);

  JobProcess job;
  job.guardian_ = guardian;
  job.lifeline_ = std::move(lifeline_write);
  lifeline_read.reset();
  status_write.reset();
  report_write.reset();

  int code = 0;
  if (read_int(report_read.fd(), code)) {
    job.close();
    return Error::from_errno(code);
  }
  int pid = 0;
  if (!read_int(status_read.fd(), pid) || pid <= 0) {
    job.close();
    return Error::from_errno(ECHILD);
  }
  int flags = ::fcntl(status_read.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(status_read.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const Error error = Error::last_os_error();
    job.close();
    return error;
  }
  job.pid_ = pid;
  job.status_ = std::move(status_read);
  return job;
}

// ---------------------------------------------------------------------------------------------
// Clean-up guardians
//
// Messages on the pipe, each ended by a NUL byte, a place written as one digit:
//   A<place><path>  register path      F<place>  forget      K<place>  keep
//   C<place><witness>  keep once the witness is gone         D  done
// Like the job guardian, the clean-up guardian is a copy of a multi-threaded process: it makes
// only plain system calls and uses no memory but its stack.

namespace {

struct GuardedEntry {
  char path[PATH_MAX];
  bool used;
  bool kept;
  int witness;  // -1 when none
};

struct GuardedEntries {
  GuardedEntry entry[CleanupGuardian::kPlaces];
  bool done;
};

constexpr int kGuardedPipe = 3;
constexpr int kGuardedDepth = 48;

bool entry_exists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 || errno != ENOENT;
}

// Removes `name` below `parent`, a whole directory tree included. Entries are removed while the
// directory is read, so it is read again until a pass removes nothing more.
void remove_guarded_tree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (depth >= kGuardedDepth) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fchmod(fd, S_IRWXU);
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    alignas(dirent64) char buffer[2048];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
        at += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        remove_guarded_tree(fd, d->d_name, depth + 1);
        removed = true;
      }
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes an entry, again for a while if something (a dying process of the run) still adds to it.
void remove_guarded_entry(const char* path) {
  for (int attempt = 0; attempt < 100 && entry_exists(path); ++attempt) {
    if (attempt > 0) {
      const timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    remove_guarded_tree(AT_FDCWD, path, 0);
  }
}

void apply_guard_message(GuardedEntries& state, const char* message, size_t length) {
  if (length == 1 && message[0] == 'D') {
    state.done = true;
    return;
  }
  if (length < 2) return;
  const int place = message[1] - '0';
  if (place < 0 || place >= CleanupGuardian::kPlaces) return;
  GuardedEntry& entry = state.entry[place];
  switch (message[0]) {
    case 'A':
      if (length - 2 >= sizeof entry.path) return;
      std::memcpy(entry.path, message + 2, length - 2);
      entry.path[length - 2] = '\0';
      entry.used = true;
      entry.kept = false;
      entry.witness = -1;
      break;
    case 'F':
      entry.used = false;
      break;
    case 'K':
      entry.kept = true;
      entry.witness = -1;
      break;
    case 'C':
      if (length == 3 && message[2] >= '0' && message[2] - '0' < CleanupGuardian::kPlaces) {
        entry.kept = false;
        entry.witness = message[2] - '0';
      }
      break;
    default:
      break;
  }
}

[[noreturn]] void run_cleanup_guardian(int pipe_read) {
  ::setpgid(0, 0);  // out of the run's group: a terminal's signals to it leave the guardian be
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(sig, &action, nullptr);
  }
  if (::dup3(pipe_read, kGuardedPipe, O_CLOEXEC) < 0 && pipe_read != kGuardedPipe) ::_exit(127);
  ::syscall(SYS_close_range, static_cast<unsigned>(kGuardedPipe + 1), ~0U, 0U);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int target = 0; target < 3; ++target) ::dup2(null, target);
  if (null > kGuardedPipe) ::close(null);

  GuardedEntries state{};
  char message[PATH_MAX + 8];
  size_t length = 0;
  bool overlong = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(kGuardedPipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\0') {
        if (length < sizeof message) message[length++] = buffer[i];
        else overlong = true;
        continue;
      }
      if (!overlong) apply_guard_message(state, message, length);
      length = 0;
      overlong = false;
    }
  }
  if (state.done) ::_exit(0);
  // What stays is decided before anything goes (a witness may be removed before its entry).
  bool stays[CleanupGuardian::kPlaces];
  for (int place = 0; place < CleanupGuardian::kPlaces; ++place) {
    const GuardedEntry& entry = state.entry[place];
    const GuardedEntry* witness = entry.witness >= 0 ? &state.entry[entry.witness] : nullptr;
    stays[place] = !entry.used || entry.kept || (witness && witness->used && !entry_exists(witness->path));
  }
  for (int place = 0; place < CleanupGuardian::kPlaces; ++place)
    if (!stays[place]) remove_guarded_entry(state.entry[place].path);
  ::_exit(0);
}

}  // namespace

CleanupGuardian::~CleanupGuardian() {
  if (pipe_) {
    (void)send("D");
    pipe_.reset();
  }
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

CleanupGuardian::CleanupGuardian(CleanupGuardian&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pipe_(std::move(other.pipe_)) {}

Status CleanupGuardian::send(std::string_view message) {
  if (!pipe_) return Error::from_errno(EPIPE);
  std::string framed(message);
  framed.push_back('\0');
  const char* p = framed.data();
  size_t left = framed.size();
  while (left > 0) {
    const ssize_t n = ::write(pipe_.fd(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os_error();
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

namespace {

std::string guard_message(char op, int place) {
  std::string message(1, op);
  message.push_back(static_cast<char>('0' + place));
  return message;
}

bool valid_place(int place) {
  return place >= 0 && place < CleanupGuardian::kPlaces;
}

}  // namespace

Status CleanupGuardian::add(int place, const std::string& path) {
  if (!valid_place(place) || !path.starts_with('/') || path.size() >= PATH_MAX ||
      path.find('\0') != std::string::npos)
    return Error::from_errno(EINVAL);
  return send(guard_message('A', place) + path);
}

Status CleanupGuardian::forget(int place) {
  if (!valid_place(place)) return Error::from_errno(EINVAL);
  return send(guard_message('F', place));
}

Status CleanupGuardian::keep(int place) {
  if (!valid_place(place)) return Error::from_errno(EINVAL);
  return send(guard_message('K', place));
}

Status CleanupGuardian::keep_once_gone(int place, int witness) {
  if (!valid_place(place) || !valid_place(witness)) return Error::from_errno(EINVAL);
  return send(guard_message('C', place) + static_cast<char>('0' + witness));
}

Result<CleanupGuardian> start_cleanup_guardian() {
  auto [read_end, write_end] = KESTRO_TRY(detail::make_pipe());
  const pid_t pid = ::fork();
  if (pid < 0) return Error::last_os_error();
  if (pid == 0) run_cleanup_guardian(read_end.fd());
  CleanupGuardian guardian;
  guardian.pid_ = pid;
  guardian.pipe_ = std::move(write_end);
  return guardian;
}

}  // namespace kestro::platform
