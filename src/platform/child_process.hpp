// Child processes: started with an explicit environment (nothing inherited), standard input from
// /dev/null or a pipe, standard output and error through pipes, every other descriptor closed, in
// a process group of their own that dies with the server (PR_SET_PDEATHSIG reaches the direct
// child) and is killed as a whole when its owner lets go. A bounded run collects the output of a
// short-lived child under a time limit and a size cap.
//
// The parent-death signal is tied to the thread that starts the child: start children from a
// long-lived thread (an I/O thread or the blocking pool), never from a thread about to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

struct ChildSpec {
  // The program: executed through `program_handle` when it is set (the very file that was opened
  // and checked; `program` then only names it), else by the path `program`.
  std::string program;
  const FileHandle* program_handle = nullptr;
  std::vector<std::string> args;                       // argv[1...]; argv[0] is `program`
  std::vector<std::string> environment;                // "NAME=value", the child's whole environment
  const DirectoryHandle* working_directory = nullptr;  // the parent's when null
  bool stdin_pipe = false;                             // else /dev/null
  // When set, standard output and standard error both write to this file (opened for appending
  // by the caller) instead of pipes.
  const FileHandle* output = nullptr;
};

// A started child. Destroying it (or kill_and_reap) kills its whole process group and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  FileHandle& stdin_pipe() noexcept { return stdin_; }
  FileHandle& stdout_pipe() noexcept { return stdout_; }
  FileHandle& stderr_pipe() noexcept { return stderr_; }
  // A descriptor that becomes readable when the child has exited (a pidfd), or invalid where the
  // kernel has none.
  const FileHandle& exit_handle() const noexcept { return pidfd_; }

  // The wait status once the child has exited (it stays a zombie, so its process group id cannot
  // be reused before kill_and_reap); nothing while it runs.
  Result<std::optional<int>> exit_status();
  // Kills the process group (SIGKILL) and reaps the child. Idempotent.
  void kill_and_reap() noexcept;

 private:
  friend Result<ChildProcess> spawn_child(const ChildSpec& spec);
  pid_t pid_ = -1;
  FileHandle pidfd_;
  FileHandle stdin_;
  FileHandle stdout_;
  FileHandle stderr_;
};

// Starts a child. A failure to create its pipes, to fork or to execute the program is the
// operating system's error (an exec error is reported back from the child).
Result<ChildProcess> spawn_child(const ChildSpec& spec);

// The two ends of a pipe, both close-on-exec.
struct PipeEnds {
  FileHandle read;
  FileHandle write;
};
Result<PipeEnds> make_pipe_ends();

// Starts `spec` apart from this process, to outlive it: the program runs in a session of its own
// (setsid), is not this process's child (an intermediate process that ends at once is its parent
// until init takes it over), gets no parent-death signal, and has its standard input, output and
// error on /dev/null. `spec.stdin_pipe` and `spec.output` are not offered. When `pass` is given, it
// becomes the program's descriptor 3; every other descriptor is closed. Returns once the program
// has been executed; a failure to fork or to execute it is the operating system's error. Nothing
// waits for the program or bounds its time.
Status start_detached(const ChildSpec& spec, const FileHandle* pass = nullptr);

// A cancellation signal another thread can raise; a bounded run watching it ends at once.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  void raise() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct BoundedRunLimits {
  std::chrono::milliseconds timeout{10000};
  std::size_t max_capture = 1048577;  // bytes kept of each output stream; reading stops there
};

struct BoundedRunResult {
  bool timed_out = false;  // the limit passed (or the run was cancelled) before the child ended
  bool cancelled = false;
  int exit_code = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended it, if any
  std::string out;     // at most max_capture bytes
  std::string err;
};

// Writes `input` (when given) to the child's standard input and closes it, reads standard output
// and error until they end or reach max_capture bytes each (the pipe is then closed, so a child
// that writes on gets EPIPE), and waits for the child, all within `timeout`. When the time passes
// or `cancel` is raised, the process group is killed and reaped and the result says so. Read and
// write errors are the operating system's (a child that stops reading its input is no error; its
// exit status tells). The child is always killed and reaped before this returns.
Result<BoundedRunResult> collect_bounded(ChildProcess& child, std::optional<std::string_view> input,
                                         const BoundedRunLimits& limits, const CancelSignal* cancel = nullptr);

// ---------------------------------------------------------------------------------------------
// Jobs: a child and everything it starts, ended together

// A child that runs inside a job. A guardian process, forked from this one (it runs nothing but
// its own loop and executes no program), is the child's parent and the subreaper of its whole
// tree. It holds the read end of a lifeline pipe whose write end only this process holds. When
// the job is closed, or when this process ends in any way (SIGKILL included), the lifeline ends
// and the guardian kills the child's process group and every other descendant, reaps them all and
// exits. The child itself dies with the guardian (parent-death signal), and it runs in a process
// group of its own.
class JobProcess {
 public:
  JobProcess() = default;
  ~JobProcess();
  JobProcess(JobProcess&& other) noexcept;
  JobProcess& operator=(JobProcess&& other) noexcept;
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  // The child's process id (it is not this process's child: the guardian is).
  pid_t pid() const noexcept { return pid_; }
  // The guardian's process id (this process's child), or -1 once the job is closed.
  pid_t guardian_pid() const noexcept { return guardian_; }
  bool open() const noexcept { return guardian_ > 0; }

  // The child's wait status once it has exited; nothing while it runs. Never blocks. Fails (ECHILD)
  // when the job is closed or its guardian ended without reporting the child's end.
  Result<std::optional<int>> exit_status();
  // A descriptor that becomes readable when the child has exited or the guardian has ended.
  int exit_fd() const noexcept { return status_.fd(); }

  // Ends every process of the job (SIGKILL) and waits until the guardian has reaped them all and
  // exited. Blocks for that time (normally milliseconds); idempotent.
  void close() noexcept;

 private:
  friend Result<JobProcess> spawn_in_job(const ChildSpec& spec);
  pid_t pid_ = -1;
  pid_t guardian_ = -1;
  FileHandle lifeline_;  // write end; closing it ends the job
  FileHandle status_;    // read end: the child's wait status, once it exits
  std::optional<int> exit_status_;
};

// Starts `spec` inside a new job. Standard input is /dev/null (a pipe is not offered), output
// goes to `spec.output` or is discarded. A failure to create the guardian or to execute the
// program is the operating system's error; nothing of the job is left running.
Result<JobProcess> spawn_in_job(const ChildSpec& spec);

// ---------------------------------------------------------------------------------------------
// Clean-up guardians: what a run leaves on disk, removed when the run dies

// A process forked from this one (it executes no program and makes only plain system calls) that
// removes the entries a run registered when the run ends without saying it is done: killed, or
// gone in any other way that skipped its own clean-up. It holds the read end of a pipe whose write
// end only this process holds; end of file on it without "done" starts the removal, in the order
// of the entries' places (0 first), each removed as a whole tree (directories are made writable
// for their owner first). An entry marked kept is never removed. The guardian leaves this
// process's process group, ignores the terminal's signals and exits once it has finished.
//
// Register an entry before creating it (a path that never came to exist costs nothing), and
// forget it when it was not this run's to remove after all.
class CleanupGuardian {
 public:
  static constexpr int kPlaces = 4;

  CleanupGuardian() = default;
  // Says "done" (the run cleaned up after itself), closes the pipe and waits for the guardian.
  ~CleanupGuardian();
  CleanupGuardian(CleanupGuardian&& other) noexcept;
  CleanupGuardian& operator=(CleanupGuardian&&) = delete;
  CleanupGuardian(const CleanupGuardian&) = delete;
  CleanupGuardian& operator=(const CleanupGuardian&) = delete;

  // The guardian's process id (this process's child).
  pid_t pid() const noexcept { return pid_; }
  // Registers the absolute `path` at `place` (0 <= place < kPlaces), replacing what it held.
  Status add(int place, const std::string& path);
  // The entry at `place` is no longer the guardian's to remove.
  Status forget(int place);
  // The entry at `place` stays whatever happens.
  Status keep(int place);
  // The entry at `place` stays if, when the guardian starts removing, the entry registered at
  // `witness` no longer exists (for a move that consumes the witness and makes the entry part of
  // what stays). Replaced by keep, forget or add.
  Status keep_once_gone(int place, int witness);

 private:
  friend Result<CleanupGuardian> start_cleanup_guardian();
  Status send(std::string_view message);
  pid_t pid_ = -1;
  FileHandle pipe_;  // write end
};

// Starts a clean-up guardian with nothing registered. A failure to create the pipe or to fork is
// the operating system's error.
Result<CleanupGuardian> start_cleanup_guardian();

}  // namespace kestro::platform
