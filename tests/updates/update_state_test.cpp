// The installed engine, the private update state directory beside a copy of the built binary,
// nonces and argument texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "updates/update_install.hpp"

namespace kestro::updates {
namespace {

using testing::TempDir;

// Serves as both user and group id in the cases that need root; chown, setgid and setuid take the
// bare number, so no account lookup is involved.
constexpr uid_t kStateNobody = 65534;

// Success maps to an empty string, so comparing against a non-empty expected message also fails
// when a call unexpectedly succeeds.
std::string state_message(const Status& status) {
  return status ? std::string() : status.error().message();
}

template <class T>
std::string state_message(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Uses lstat so that a link is reported as itself and not as its target. A failure is recorded
// without stopping the test, and the zeroed struct is returned.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A copy of the built server in `dir`, as an installation would hold it.
std::string install_engine_copy(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto engine = dir / "kestrohttpd";
  // Without copy options this throws if the target exists, so each caller needs a directory of its
  // own.
  std::filesystem::copy_file(testing::kestro_binary(), engine);
  return engine.string();
}

TEST(UpdateState, InstalledEngineIsTheRunningProgramsRealFile) {
  auto path = installed_engine_path();
  ASSERT_TRUE(path) << state_message(path);
  // /proc/self/exe is a link to the running program, here the test binary, so the expected value
  // follows whatever executable hosts the test.
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(S_ISREG(stat_of(*path).st_mode));
}

TEST(UpdateState, StateDirectoryIsCreatedPrivateOnceAndThenOnlyAttested) {
  TempDir tmp;
  const std::string engine = install_engine_copy(tmp.path() / "srv");
  const std::string expected = (tmp.path() / "srv" / ".kestrohttpd-updates").string();
  auto state = private_update_state_dir(engine);
  ASSERT_TRUE(state) << state_message(state);
  EXPECT_EQ(*state, expected);
  const struct stat made = stat_of(expected);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail too.
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_TRUE(platform::attest_private_path(expected));

  // Found again: the same directory, nothing created or changed in it.
  tmp.write("srv/.kestrohttpd-updates/apply.lock", "");
  // The state directory now holds one file, so the entry count of 1 below shows that the second
  // call neither emptied it nor left anything behind.
  auto again = private_update_state_dir(engine);
  ASSERT_TRUE(again) << state_message(again);
  EXPECT_EQ(*again, expected);
  const struct stat found = stat_of(expected);
  EXPECT_EQ(found.st_ino, made.st_ino);
  EXPECT_EQ(found.st_mode, made.st_mode);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(expected), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(check_update_state_not_symlink(expected));
}

TEST(UpdateState, RefusesLinkedForeignAndOpenStateDirectories) {
  const bool root = ::geteuid() == 0;  // only root can give a directory to another user
  TempDir tmp;
  const auto dir = [&](const std::string& name) { return tmp.path() / name; };
  struct Case {
    std::string what;
    std::function<std::string()> prepare;  // returns the engine path
    std::string message;
  };
  // The lambdas run only in the loop below, one per case. Each builds its own subdirectory, which
  // stays on disk for the checks after the loop.
  std::vector<Case> cases = {
      {"a link to a private directory",
       [&] {
         const std::string engine = install_engine_copy(dir("link"));
         std::filesystem::create_directory(dir("private"));
         ::chmod(dir("private").c_str(), 0700);
         // The target is a directory with mode 0700, which leaves the link itself as the reason
         // for refusal.
         std::filesystem::create_directory_symlink(dir("private"), dir("link") / ".kestrohttpd-updates");
         return engine;
       },
       "update state cannot be a symlink"},
      {"a dangling link",
       [&] {
         const std::string engine = install_engine_copy(dir("dangling"));
         // The target is never created. Making a directory at a name held by a dangling link fails
         // with EEXIST, hence error 17 and not the symlink message.
         std::filesystem::create_directory_symlink(dir("nowhere"), dir("dangling") / ".kestrohttpd-updates");
         return engine;
       },
       "File exists (os error 17)"},
      {"a group-writable directory",
       [&] {
         const std::string engine = install_engine_copy(dir("open"));
         // The mode is set by a separate chmod because the mode given at creation is filtered by
         // the umask.
         std::filesystem::create_directory(dir("open") / ".kestrohttpd-updates");
         ::chmod((dir("open") / ".kestrohttpd-updates").c_str(), 0770);
         return engine;
       },
       "Windows PHP path/parent grants an untrusted principal mutable access"},
      {"an engine in a directory others may write to",
       [&] {
         // No state directory exists here; the parent's mode alone must cause the refusal, since
         // anyone able to write there could swap the entry.
         const std::string engine = install_engine_copy(dir("shared"));
         ::chmod(dir("shared").c_str(), 0777);
         return engine;
       },
       "Windows PHP path/parent grants an untrusted principal mutable access"},
  };
  if (root) {
    cases.push_back({"another user's directory",
                     [&] {
                       const std::string engine = install_engine_copy(dir("foreign"));
                       const auto state = dir("foreign") / ".kestrohttpd-updates";
                       std::filesystem::create_directory(state);
                       ::chmod(state.c_str(), 0700);
                       // With the mode already 0700, ownership is the only thing wrong with this
                       // directory.
                       EXPECT_EQ(::chown(state.c_str(), kStateNobody, kStateNobody), 0);
                       return engine;
                     },
                     "Windows PHP owner or null DACL is untrusted"});
  }
  for (const auto& c : cases) {
    // Must come first, as it creates the files that the checked call inspects.
    const std::string engine = c.prepare();
    EXPECT_EQ(state_message(private_update_state_dir(engine)), c.message) << c.what;
  }
  // Nothing was repaired.
  EXPECT_EQ(stat_of((dir("open") / ".kestrohttpd-updates").string()).st_mode & 07777, 0770u);
  if (root) {
    EXPECT_EQ(stat_of((dir("foreign") / ".kestrohttpd-updates").string()).st_uid, kStateNobody);
  }
  EXPECT_EQ(state_message(check_update_state_not_symlink((dir("link") / ".kestrohttpd-updates").string())),
            "update state cannot be a symlink");
  // A missing path is reported as ENOENT, not accepted as "not a symlink".
  EXPECT_EQ(state_message(check_update_state_not_symlink((dir("link") / "missing").string())),
            "No such file or directory (os error 2)");
}

TEST(UpdateState, EngineNames) {
  struct Case {
    std::string engine;
    std::string message;
  };
  // The first three have no usable parent: the root, an empty path and a bare file name. The byte
  // 0xFF never occurs in UTF-8, and a path ending in ".." has a parent but no file name, which
  // yields the same message.
  const std::vector<Case> cases = {
      {"/", "installed executable parent missing"},           {"", "installed executable parent missing"},
      {"kestrohttpd", "installed executable parent missing"}, {"/srv/bad\xffname", "Unicode executable name required"},
      {"/srv/..", "Unicode executable name required"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_message(private_update_state_dir(c.engine)), c.message) << c.engine;
}

TEST(UpdateState, AnotherUserGetsAStateDirectoryOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // The temporary directory was opened to 0755 so that the unprivileged child can pass through it
  // to reach this one.
  const auto home = tmp.path() / "home";
  const std::string engine = install_engine_copy(home);
  ASSERT_EQ(::chown(home.c_str(), kStateNobody, kStateNobody), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // Giving up root cannot be undone within a process, so a child does it and the parent stays
  // root.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first, because after setuid the process may no longer change it. The
    // child leaves through _exit so that it runs neither the TempDir cleanup nor the test
    // framework's exit code; 2 means the switch failed, 1 that the call did.
    if (::setgid(kStateNobody) != 0 || ::setuid(kStateNobody) != 0) ::_exit(2);
    ::_exit(private_update_state_dir(engine) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const struct stat made = stat_of((home / ".kestrohttpd-updates").string());
  EXPECT_EQ(made.st_uid, kStateNobody);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
}

TEST(UpdateState, NoncesAndArgumentTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto nonce = update_nonce();
    ASSERT_TRUE(nonce);
    // 32 hexadecimal digits, checked as lower case below, encode 16 bytes.
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  // The set drops duplicates, so a size of 8 means that no nonce repeated.
  EXPECT_EQ(seen.size(), 8u);

  // Valid UTF-8 must come back byte for byte: backslashes are not normalised, and the pair C3 A9
  // is one two-byte character.
  for (const std::string path : {"/srv/.kestrohttpd-updates/stage-1/apply.sh", "\\\\?\\C:\\srv\\x", "/srv/caf\xC3\xA9"})
    EXPECT_EQ(*path_to_argument_text(path), path);
  // C3 announces a second byte that never comes, so the text is not valid UTF-8.
  EXPECT_EQ(state_message(path_to_argument_text("/srv/\xC3")), "Unicode updater helper path required");
}

}  // namespace
}  // namespace kestro::updates
