#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/hash.hpp"
#include "platform/child_process.hpp"
#include "support/support.hpp"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using kestro::testing::processes_with_argument;
using kestro::testing::read_file;
using kestro::testing::TempDir;
using kestro::testing::wait_processes_gone;

ChildSpec shell(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.environment = std::move(env);
  return spec;
}

// Polls the job until its program has exited.
std::optional<int> wait_exit(JobProcess& job, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = job.exit_status();
    if (!status) return std::nullopt;
    if (*status) return *status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A sleep duration nobody else runs: the marker by which a test finds its own processes.
std::string unique_sleep() {
  std::uint8_t bytes[4];
  random_bytes(bytes);
  return "9" + std::to_string(bytes[0] * 65536 + bytes[1] * 256 + bytes[2]) + ".5";
}

// A tree of four sleeps: the program itself, a background child, one that left the process group
// through setsid, and one orphaned at once (its parent subshell exits).
std::string tree_script(const std::string& marker) {
  return "sleep " + marker + " & setsid sleep " + marker + " & (sleep " + marker + " &); exec sleep " + marker;
}

std::vector<int> wait_processes(const std::string& marker, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<int> found;
  while (std::chrono::steady_clock::now() < deadline) {
    found = processes_with_argument(marker);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return found;
}

TEST(JobProcess, ProgramGetsItsEnvironmentWorkingDirectoryAndOutputFile) {
  TempDir tmp;
  const auto log = tmp.write("out.log", "earlier\n");
  FileHandle output(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(output.valid());
  auto cwd = open_directory(tmp.path().string());
  ASSERT_TRUE(cwd);

  ChildSpec spec = shell("echo out; echo err >&2; pwd; echo \"$ONLY|$HOME\"; ls /proc/self/fd | wc -l; cat",
                         {"PATH=/usr/bin:/bin", "ONLY=this"});
  spec.output = &output;
  spec.working_directory = &*cwd;
  auto job = spawn_in_job(spec);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_GT(job->pid(), 0);
  auto status = wait_exit(*job);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  job->close();
  // Standard input is empty (cat ends at once); ls sees 0, 1, 2 and its own directory descriptor.
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n" + tmp.path().string() + "\nthis|\n4\n");
}

TEST(JobProcess, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    bool exited;
    int value;
  };
  const Case cases[] = {{"exit 3", true, 3}, {"exit 0", true, 0}, {"kill -9 $$", false, SIGKILL}};
  for (const Case& c : cases) {
    auto job = spawn_in_job(shell(c.script));
    ASSERT_TRUE(job) << job.error().message();
    auto status = wait_exit(*job);
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(WIFEXITED(*status), c.exited) << c.script;
    EXPECT_EQ(c.exited ? WEXITSTATUS(*status) : WTERMSIG(*status), c.value) << c.script;
    // The status stays readable until the job closes; afterwards the state is gone.
    EXPECT_EQ(job->exit_status().value(), status);
    job->close();
    job->close();
  }
  auto running = spawn_in_job(shell("sleep 30"));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->exit_status().value(), std::nullopt);
  running->close();
  auto closed = running->exit_status();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_code(), ECHILD);
}

TEST(JobProcess, ProgramThatCannotStartIsAnErrorAndLeavesNothing) {
  ChildSpec missing;
  missing.program = "/nonexistent/program";
  auto job = spawn_in_job(missing);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().os_code(), ENOENT);

  // Through a descriptor that is no executable.
  TempDir tmp;
  const auto text = tmp.write("not-executable", "plain text\n");
  FileHandle handle(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
  ChildSpec spec;
  spec.program = text.string();
  spec.program_handle = &handle;
  auto refused = spawn_in_job(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EACCES);
}

TEST(JobProcess, ClosingTheJobEndsTheWholeTree) {
  const std::string marker = unique_sleep();
  auto job = spawn_in_job(shell(tree_script(marker)));
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ(wait_processes(marker, 4).size(), 4u);
  EXPECT_EQ(job->exit_status().value(), std::nullopt);
  job->close();
  // The guardian reaps everything before it exits, so nothing is left when close returns.
  EXPECT_EQ(processes_with_argument(marker), std::vector<int>());

  // Dropping the job does the same.
  const std::string second = unique_sleep();
  {
    auto dropped = spawn_in_job(shell(tree_script(second)));
    ASSERT_TRUE(dropped);
    ASSERT_EQ(wait_processes(second, 4).size(), 4u);
  }
  EXPECT_EQ(processes_with_argument(second), std::vector<int>());
}

TEST(JobProcess, ProgramEndedLeavesItsChildrenUntilTheJobCloses) {
  const std::string marker = unique_sleep();
  auto job = spawn_in_job(shell("setsid sleep " + marker + " & sleep " + marker + " & exit 7"));
  ASSERT_TRUE(job);
  auto status = wait_exit(*job);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(wait_processes(marker, 2).size(), 2u);
  job->close();
  EXPECT_EQ(processes_with_argument(marker), std::vector<int>());
}

TEST(JobProcess, ClosingOneJobDoesNotWaitForAnother) {
  // Each guardian closes the lifelines of the other jobs it inherited; otherwise the first job's
  // guardian would never see its lifeline end while the second one lives.
  const std::string first_marker = unique_sleep();
  const std::string second_marker = unique_sleep();
  auto first = spawn_in_job(shell("exec sleep " + first_marker));
  auto second = spawn_in_job(shell("exec sleep " + second_marker));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both running their command first: until then a job carries the test program's command line.
  ASSERT_EQ(wait_processes(first_marker, 1).size(), 1u);
  ASSERT_EQ(wait_processes(second_marker, 1).size(), 1u);
  auto closing = std::async(std::launch::async, [&] { first->close(); });
  const bool closed = closing.wait_for(10s) == std::future_status::ready;
  if (!closed) second->close();  // frees the stuck close
  closing.wait();
  EXPECT_TRUE(closed);
  EXPECT_EQ(processes_with_argument(first_marker), std::vector<int>());
  EXPECT_EQ(processes_with_argument(second_marker).size(), 1u);
}

// The owner of a job is a child process of the test; how it ends is the case.
void owner_ends(bool sigkill) {
  const std::string marker = unique_sleep();
  const int owner = kestro::testing::fork_owner(
      [&] {
        // Kept for the owner's whole life: its end, not the job object's, must end the tree.
        static std::optional<JobProcess> kept;
        auto job = spawn_in_job(shell(tree_script(marker)));
        if (!job) return false;
        kept = std::move(*job);
        for (int i = 0; i < 500 && processes_with_argument(marker).size() < 4; ++i) ::usleep(10000);
        return true;
      },
      !sigkill);
  ASSERT_GT(owner, 0);
  if (sigkill) {
    EXPECT_EQ(processes_with_argument(marker).size(), 4u);
    ::kill(owner, SIGKILL);
  }
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  EXPECT_EQ(wait_processes_gone(marker, 10s), std::vector<int>());
}

// A clean-up guardian's owner registers four entries and ends: killed (the guardian removes what
// is not kept, in place order) or after its own clean-up (the guardian leaves everything).
struct CleanupCase {
  const char* name;
  bool killed;
  bool witness_consumed;  // the owner removes place 1 before it ends, as a rename would
  bool forget_first;      // place 0 is forgotten instead of being a read-only tree
  std::vector<bool> stays;  // places 0-3 after the end
};

TEST(CleanupGuardian, RemovesWhatAKilledOwnerRegisteredAndKeepsWhatItMarked) {
  const CleanupCase cases[] = {
      {"killed, witness consumed", true, true, false, {false, false, true, true}},
      {"killed, witness present", true, false, true, {true, false, false, true}},
      {"done", false, false, false, {true, true, true, true}},
  };
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.path().string();
    const std::string places[4] = {base + "/probe", base + "/activation", base + "/slot", base + "/stage"};
    const std::string pid_file = base + "/guardian.pid";
    const int owner = kestro::testing::fork_owner(
        [&] {
          static std::optional<CleanupGuardian> kept;
          auto guardian = start_cleanup_guardian();
          if (!guardian) return false;
          for (int place = 0; place < 4; ++place)
            if (!guardian->add(place, places[place])) return false;
          // A tree with read-only directories, as a sealed slot has.
          std::filesystem::create_directories(places[0] + "/a/b");
          std::ofstream(places[0] + "/a/b/file") << "x";
          ::chmod((places[0] + "/a/b").c_str(), 0500);
          ::chmod((places[0] + "/a").c_str(), 0500);
          std::ofstream(places[1]) << "witness";
          std::filesystem::create_directories(places[2] + "/bin");
          std::filesystem::create_directories(places[3] + "/payload");
          if (c.forget_first && !guardian->forget(0)) return false;
          if (!guardian->keep_once_gone(2, 1) || !guardian->keep(3)) return false;
          if (c.witness_consumed) std::filesystem::remove(places[1]);
          std::ofstream(pid_file) << guardian->pid();
          if (c.killed) {
            kept.emplace(std::move(*guardian));
          } else {
            const CleanupGuardian done = std::move(*guardian);  // its end says done, as a run's does
          }
          return true;
        },
        !c.killed);
    ASSERT_GT(owner, 0);
    if (c.killed) ::kill(owner, SIGKILL);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    const pid_t guardian = std::stoi(read_file(pid_file));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(guardian, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      ::waitpid(guardian, nullptr, WNOHANG);  // reaped here if this process is its subreaper
      std::this_thread::sleep_for(5ms);
    }
    for (int place = 0; place < 4; ++place)
      EXPECT_EQ(std::filesystem::exists(places[place]), c.stays[place]) << places[place];
    for (const char* tree : {"/probe/a/b", "/probe/a"}) ::chmod((base + tree).c_str(), 0700);
  }
}

TEST(JobProcess, TreeEndsWhenTheOwnerIsKilled) {
  owner_ends(true);
}

TEST(JobProcess, TreeEndsWhenTheOwnerExitsWithoutClosing) {
  owner_ends(false);
}

}  // namespace
}  // namespace kestro::platform
