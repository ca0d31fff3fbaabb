/*
 * Runs real system programs as child processes and checks what they receive, what is collected
 * from them and that none outlives its run. spawn_child starts the process; collect_bounded then
 * feeds its input, gathers both outputs under a time limit and a byte cap, and reaps it. After
 * that the child's pid() is -1, so a test that needs the process id copies it before collecting.
 * Whether a process is gone is read from /proc.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/support.hpp"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;

std::string message_of(const Error& e) {
  return e.message();
}

// The first entry of argv becomes the program and is not repeated in args. argv must not be empty,
// since front() and begin() + 1 are undefined then.
ChildSpec spec_of(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ChildSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.environment = std::move(env);
  return spec;
}

// Runs to the end with generous limits unless given others.
BoundedRunResult run_bounded(const ChildSpec& spec, std::optional<std::string_view> input = std::nullopt,
                             BoundedRunLimits limits = {20s, 1 << 24}, const CancelSignal* cancel = nullptr) {
  auto child = spawn_child(spec);
  // EXPECT and an early return, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(child) << (child ? "" : message_of(child.error()));
  if (!child) return {};
  auto result = collect_bounded(*child, input, limits, cancel);
  EXPECT_TRUE(result) << (result ? "" : message_of(result.error()));
  EXPECT_EQ(child->pid(), -1);  // reaped
  // A failure has been recorded by now; the empty result lets the caller go on to its own
  // comparisons.
  return result ? *result : BoundedRunResult{};
}

// A zombie counts as gone: whoever inherited it may not reap it at once.
bool process_exists(pid_t pid) {
  std::string stat = kestro::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself contain ')' or spaces, so the last one
  // is searched. The state letter is two characters on: in "123 (sleep) Z" the parenthesis is at
  // 10 and the Z at 12.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) != "Z";
}

TEST(ChildProcess, EnvironmentArgumentsAndWorkingDirectory) {
  // The exact match shows that nothing of the test's own environment is added.
  auto env = run_bounded(spec_of({"/usr/bin/env"}, {"ONLY=this", "PATH=/nowhere"}));
  EXPECT_EQ(env.out, "ONLY=this\nPATH=/nowhere\n");
  EXPECT_EQ(env.exit_code, 0);

  // No shell touches the arguments: the empty one keeps its place, and the quotes and $HOME arrive
  // as written. printf repeats its format for each argument.
  auto args = run_bounded(spec_of({"/usr/bin/printf", "[%s]", "a b", "", "$HOME;\"x\""}));
  EXPECT_EQ(args.out, "[a b][][$HOME;\"x\"]");

  TempDir tmp;
  auto dir = open_directory(tmp.path().string());
  ASSERT_TRUE(dir);
  ChildSpec pwd = spec_of({"/bin/pwd"});
  // Only a pointer is stored, so the directory handle must live until the child has been started.
  pwd.working_directory = &*dir;
  EXPECT_EQ(run_bounded(pwd).out, tmp.path().string() + "\n");

  // Standard input is /dev/null unless a pipe is asked for.
  EXPECT_EQ(run_bounded(spec_of({"/usr/bin/wc", "-c"})).out, "0\n");
}

TEST(ChildProcess, NoDescriptorLeaksIntoTheChild) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 100 up and clears close-on-exec, so the copy would
  // survive an exec unless spawn_child prevents it.
  int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // deliberately without close-on-exec
  ::close(null_fd);
  ASSERT_GE(leaked, 100);
  auto fds = run_bounded(spec_of({"/bin/ls", "/proc/self/fd"}));
  ::close(leaked);
  // ls itself holds one descriptor for the directory it lists.
  std::vector<std::string> names;
  std::string_view out = fds.out;
  while (!out.empty()) {
    names.emplace_back(out.substr(0, out.find('\n')));
    out.remove_prefix(std::min(out.size(), out.find('\n') + 1));
  }
  // Standard input, output and error, plus the one ls opens.
  EXPECT_EQ(names.size(), 4u) << fds.out;
  EXPECT_EQ(std::find(names.begin(), names.end(), std::to_string(leaked)), names.end()) << fds.out;
}

TEST(ChildProcess, InputAndOutputFlowTogether) {
  // More input than a pipe holds, echoed while it is written: nothing may deadlock.
  std::string input(3 << 20, 'i');
  ChildSpec cat = spec_of({"/bin/cat"});
  cat.stdin_pipe = true;
  // cat stops reading once its output pipe is full, so writing all the input before reading any
  // output would hang both sides.
  auto echoed = run_bounded(cat, input);
  EXPECT_EQ(echoed.out.size(), input.size());
  EXPECT_EQ(echoed.exit_code, 0);

  // A child that never reads its input is no error: its exit status tells.
  ChildSpec deaf = spec_of({"/bin/sh", "-c", "exit 4"});
  // Writing 3 MiB to a child that has exited breaks the pipe; run_bounded still expects collecting
  // to succeed.
  deaf.stdin_pipe = true;
  auto refused = run_bounded(deaf, input);
  EXPECT_EQ(refused.exit_code, 4);
  EXPECT_FALSE(refused.timed_out);

  auto both = run_bounded(spec_of({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
  EXPECT_EQ(both.exit_code, 3);
  auto killed = run_bounded(spec_of({"/bin/sh", "-c", "kill -TERM $$"}));
  // Death by signal gives -1 as the exit code, with the number in `signal`.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(ChildProcess, OutputIsCappedAndReadingStopsThere) {
  // The pipe closes at the cap, so a child writing on ends instead of blocking until the time-out.
  auto capped = run_bounded(spec_of({"/usr/bin/head", "-c", "50000000", "/dev/zero"}), std::nullopt, {20s, 1001});
  EXPECT_EQ(capped.out.size(), 1001u);
  EXPECT_FALSE(capped.timed_out);
  auto exact = run_bounded(spec_of({"/usr/bin/head", "-c", "1000", "/dev/zero"}), std::nullopt, {20s, 1001});
  EXPECT_EQ(exact.out.size(), 1000u);
  EXPECT_EQ(exact.exit_code, 0);
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup) {
  TempDir tmp;
  const std::string pids = (tmp.path() / "pids").string();
  // The shell writes the background sleep's pid first and its own second, then exec turns the
  // shell itself into a sleep under the same pid. The group thus holds two processes that would
  // each last a minute.
  auto child = spawn_child(
      spec_of({"/bin/sh", "-c", "sleep 60 & echo $! > " + pids + "; echo $$ >> " + pids + "; exec sleep 60"}));
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  // Gives the shell time to write both pids before the 300 ms limit starts to run.
  std::this_thread::sleep_for(200ms);
  auto result = collect_bounded(*child, std::nullopt, {300ms, 1024});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(process_exists(leader));
  const std::string text = kestro::testing::read_file(pids);
  const pid_t background = std::stoi(text.substr(0, text.find('\n')));
  // The background sleep is not this process's child, so collecting does not reap it; it gets up
  // to a second to vanish. The leader was reaped and is checked at once.
  for (int i = 0; i < 100 && process_exists(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_exists(background)) << "the background sleep outlived its group";
}

TEST(ChildProcess, CancelEndsTheRun) {
  CancelSignal cancel;
  auto child = spawn_child(spec_of({"/bin/sleep", "60"}));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = collect_bounded(*child, std::nullopt, {30s, 1024}, &cancel);
  // Joined before any ASSERT can return, since destroying a joinable std::thread ends the program.
  raiser.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  // Far below both the 30 s limit and the 60 s sleep, so only the cancel can explain so early an
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, StartFailuresAndDroppedChildren) {
  auto missing = spawn_child(spec_of({"/nonexistent/program"}));
  ASSERT_FALSE(missing);
  // A failed exec comes back from spawn_child itself with the system's error code, not as a child
  // that exits.
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  TempDir tmp;
  auto script = tmp.write("not-executable", "#!/bin/sh\n");
  auto denied = spawn_child(spec_of({script.string()}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), EACCES);

  // The opened file runs, whatever the name says.
  auto handle = open_regular_file("/usr/bin/printf");
  ASSERT_TRUE(handle);
  ChildSpec by_handle = spec_of({"/nonexistent/printf", "ran"});
  by_handle.program_handle = &*handle;
  EXPECT_EQ(run_bounded(by_handle).out, "ran");

  pid_t pid = -1;
  {
    auto child = spawn_child(spec_of({"/bin/sleep", "60"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Dropping the child must kill and reap it before the scope ends, as nothing waits here.
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace kestro::platform
