/*
 * Runs the functions that prepare a PHP worker's runtime directory against real files in fixture
 * directories: claiming it through a lock file, writing files into it, readying its ini.d, and
 * building the policy and provenance texts. The helpers names_in and mode_of look at links
 * themselves and not at their targets. Tests of a refusal often compare the directory content as
 * well as the error text, since a refused call must not change the disk. One claim test forks,
 * because ownership must hold between processes as well as within one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using kestro::testing::message_of;
using kestro::testing::read_file;
using testing::WorkerFixture;

constexpr const char* kOwned = "worker runtime directory is already owned";
constexpr const char* kForeign = "private PHP scan directory contains foreign or nonregular data";
constexpr uid_t kNobody = 65534;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports a link's own mode. The mask drops the file type, so callers can compare with plain
// values such as 0700.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Tries to claim `dir` from a separate process and returns its message ("" when it got it).
std::string claim_elsewhere(const std::string& dir) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child makes its own claim. It leaves through _exit, which skips destructors and the test
    // framework's shutdown, and the kernel then drops whatever claim it won.
    auto lock = claim_worker_runtime_dir(dir);
    std::string m = lock ? std::string() : lock.error().message();
    [[maybe_unused]] ssize_t n = ::write(fds[1], m.data(), m.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[256];
  // A won claim writes zero bytes, so this read returns only when no write end is left open; the
  // parent must have closed its own first or it would wait forever. The waitpid below ensures the
  // child's claim is gone before the caller tries again.
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

TEST(RuntimeDirClaim, CreatesClaimsAndExcludes) {
  WorkerFixture fx;
  const std::string dir = fx.path("srv/a/b/run");
  {
    // The claim lasts as long as this object. The inner block ends its life so that the claims
    // after it can succeed.
    auto lock = claim_worker_runtime_dir(dir);
    ASSERT_TRUE(lock) << message_of(lock);
    EXPECT_EQ(lock->runtime_dir, dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(fx.path("srv/a")), 0700u);
    EXPECT_EQ(read_file(dir + "/supervisor.lock"), "");
    EXPECT_EQ(mode_of(dir + "/supervisor.lock"), 0600u);

    // Neither this process nor another gets it while it is held.
    auto second = claim_worker_runtime_dir(dir);
    // Classic fcntl record locks would let this through, as they never conflict within one
    // process. Error 11 is EAGAIN on Linux, the answer to a non-blocking attempt on a held lock.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kOwned);
    EXPECT_EQ(second.error().causes(), std::vector<std::string>{"Resource temporarily unavailable (os error 11)"});
    EXPECT_EQ(claim_elsewhere(dir), kOwned);
  }
  EXPECT_EQ(claim_elsewhere(dir), "");
  EXPECT_TRUE(claim_worker_runtime_dir(dir));
}

TEST(RuntimeDirClaim, KeepsAnExistingLockFileAndRefusesLinks) {
  WorkerFixture fx;
  kestro::testing::TempDir& tmp = fx.tmp;
  tmp.write("run/supervisor.lock", "written elsewhere");
  // An existing lock file must be opened without truncation. The temporary result dies with this
  // statement and releases the claim.
  EXPECT_TRUE(claim_worker_runtime_dir(fx.runtime));
  EXPECT_EQ(read_file(fx.runtime + "/supervisor.lock"), "written elsewhere");

  tmp.mkdir("real");
  ASSERT_EQ(::symlink("real", fx.path("linked").c_str()), 0);
  // A check that follows links would take this one for a missing directory, so the link itself has
  // to be examined.
  ASSERT_EQ(::symlink("nowhere", fx.path("dangling").c_str()), 0);
  EXPECT_EQ(message_of(claim_worker_runtime_dir(fx.path("linked"))), "runtime directory cannot be a symlink");
  EXPECT_EQ(message_of(claim_worker_runtime_dir(fx.path("dangling"))), "runtime directory cannot be a symlink");
  EXPECT_FALSE(fs::exists(fx.path("real/supervisor.lock")));

  // A lock file that is a link, or a directory, cannot be opened as the claim.
  tmp.mkdir("odd");
  ASSERT_EQ(::symlink("/etc/passwd", fx.path("odd/supervisor.lock").c_str()), 0);
  auto linked_lock = claim_worker_runtime_dir(fx.path("odd"));
  ASSERT_FALSE(linked_lock);
  // The outer message is the same as for a held lock; only the root cause tells them apart. ELOOP
  // is what open gives for a final link under O_NOFOLLOW.
  EXPECT_EQ(linked_lock.error().message(), kOwned);
  EXPECT_EQ(linked_lock.error().root_cause().os_code, ELOOP);

  tmp.write("file", "x");
  EXPECT_EQ(claim_worker_runtime_dir(fx.path("file")).error().os_code(), ENOTDIR);
}

TEST(ManagedRuntimeFile, WritesPrivatelyAndNeverThroughLinks) {
  WorkerFixture fx;
  const std::string ini = fx.runtime + "/php.ini";
  ASSERT_TRUE(write_managed_runtime_file(ini, "memory_limit=256M\nold=1\n"));
  // Shorter than the first text, so old=1 would survive if the file were neither truncated nor
  // replaced.
  ASSERT_TRUE(write_managed_runtime_file(ini, "memory_limit=256M\n"));
  EXPECT_EQ(read_file(ini), "memory_limit=256M\n");
  EXPECT_EQ(mode_of(ini), 0600u);

  const std::string target = fx.tmp.write("elsewhere.txt", "keep").string();
  ASSERT_EQ(::symlink(target.c_str(), (fx.runtime + "/probe.php").c_str()), 0);
  EXPECT_EQ(message_of(write_managed_runtime_file(fx.runtime + "/probe.php", "<?php")),
            "managed runtime files cannot be symlinks");
  EXPECT_EQ(read_file(target), "keep");

  // The runtime directory and its ancestors must be trusted; nothing is written otherwise.
  ::chmod(fx.runtime.c_str(), 0770);
  EXPECT_EQ(message_of(write_managed_runtime_file(fx.runtime + "/99.ini", "x")),
            "Windows PHP path/parent grants an untrusted principal mutable access");
  EXPECT_FALSE(fs::exists(fx.runtime + "/99.ini"));
  ::chmod(fx.runtime.c_str(), 0700);
  EXPECT_EQ(names_in(fx.runtime), (std::vector<std::string>{"php.ini", "probe.php"}));
}

// An ini.d with the given regular files, all private.
void fill_scan_dir(const WorkerFixture& fx, const std::vector<std::string>& names) {
  // mkdir may fail because ini.d already exists, and O_CREAT without O_EXCL accepts existing
  // files, so repeated calls add up.
  const std::string dir = fx.runtime + "/ini.d";
  ::mkdir(dir.c_str(), 0700);
  for (const auto& n : names) {
    int fd = ::open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << n;
    ::close(fd);
  }
}

std::vector<std::string> all_generated_names() {
  std::vector<std::string> names{"80-local.ini", "99-policy.ini"};
  for (int i = 0; i < 128; ++i) {
    // i = 7 gives 10-operator-007.ini: 19 characters and a terminator, within the 32 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "10-operator-%03d.ini", i);
    names.push_back(name);
  }
  return names;
}

TEST(PrivateScanDir, CreatedWhenMissingAndEmptiedWhenGenerated) {
  WorkerFixture fx;
  auto created = prepare_private_scan_dir(fx.settings);
  ASSERT_TRUE(created) << message_of(created);
  EXPECT_EQ(*created, fx.runtime + "/ini.d");
  EXPECT_EQ(mode_of(*created), 0700u);
  EXPECT_TRUE(names_in(*created).empty());

  fill_scan_dir(fx, all_generated_names());  // exactly the 130 allowed names
  // Files that pass the name, type, owner and mode checks are deleted whoever wrote them, so a
  // build begins with an empty directory.
  auto emptied = prepare_private_scan_dir(fx.settings);
  ASSERT_TRUE(emptied) << message_of(emptied);
  EXPECT_TRUE(names_in(*emptied).empty());

  fill_scan_dir(fx, all_generated_names());
  fill_scan_dir(fx, {"10-operator-000.ini.extra"});
  // 130 accepted names and one more make 131. The count is reported and not the odd name, and all
  // 131 files remain, so deletion must wait until the listing has passed.
  EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)),
            "private PHP scan directory exceeds generated-file bounds");
  EXPECT_EQ(names_in(fx.runtime + "/ini.d").size(), 131u);
}

TEST(PrivateScanDir, ForeignEntriesAreRefusedAndNothingIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string message;
  };
  auto file = [](const char* n) {
    return [n](const std::string& dir) { ::close(::open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600)); };
  };
  const char* untrusted = "Windows PHP owner or null DACL is untrusted";
  // The first five rows vary the name: 128 is one past the last number, 1 lacks its padding, 0a0
  // has a letter among the digits, and Policy differs in case. The next three give an accepted
  // name to the wrong file type; the link's target name is valid, so the link's own type decides.
  // The last two fail on mode or owner alone.
  const std::vector<Case> cases = {
      {"10-operator-128.ini", file("10-operator-128.ini"), kForeign},
      {"10-operator-1.ini", file("10-operator-1.ini"), kForeign},
      {"10-operator-0a0.ini", file("10-operator-0a0.ini"), kForeign},
      {"99-Policy.ini", file("99-Policy.ini"), kForeign},
      {"notes.txt", file("notes.txt"), kForeign},
      {"subdirectory", [](const std::string& d) { ::mkdir((d + "/80-local.ini").c_str(), 0700); }, kForeign},
      {"link", [](const std::string& d) { ::symlink("99-policy.ini", (d + "/80-local.ini").c_str()); }, kForeign},
      {"fifo", [](const std::string& d) { ::mkfifo((d + "/80-local.ini").c_str(), 0600); }, kForeign},
      {"readable by others",
       [](const std::string& d) { ::close(::open((d + "/80-local.ini").c_str(), O_CREAT | O_WRONLY, 0644)); },
       "Windows PHP path/parent grants an untrusted principal mutable access"},
      {"owned by another user",
       [](const std::string& d) {
         const std::string p = d + "/80-local.ini";
         ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
         // Giving a file away takes root on Linux; without it the case fails loudly and is not
         // skipped.
         if (::chown(p.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown needs root";
       },
       untrusted},
  };
  for (const auto& c : cases) {
    WorkerFixture fx;
    fill_scan_dir(fx, {"10-operator-127.ini", "99-policy.ini"});
    c.make(fx.runtime + "/ini.d");
    // Taken after the bad entry is in place. The two valid files would be deleted from an accepted
    // directory, so their survival shows that checking ends before removal starts.
    const auto before = names_in(fx.runtime + "/ini.d");
    EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)), c.message) << c.name;
    EXPECT_EQ(names_in(fx.runtime + "/ini.d"), before) << c.name;
  }
}

TEST(PrivateScanDir, TheDirectoryItselfMustBeARealPrivateDirectory) {
  const char* not_directory = "private PHP scan path must be an actual directory";
  {
    WorkerFixture fx;
    fx.tmp.write("run/ini.d", "x");
    EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)), not_directory);
  }
  {
    WorkerFixture fx;
    fx.tmp.mkdir("elsewhere");
    ASSERT_EQ(::symlink(fx.path("elsewhere").c_str(), (fx.runtime + "/ini.d").c_str()), 0);
    EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)), not_directory);
  }
  {
    WorkerFixture fx;
    fill_scan_dir(fx, {"99-policy.ini"});
    ::chmod((fx.runtime + "/ini.d").c_str(), 0755);
    EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)),
              "Windows PHP path/parent grants an untrusted principal mutable access");
    EXPECT_EQ(names_in(fx.runtime + "/ini.d"), std::vector<std::string>{"99-policy.ini"});
  }
  {
    WorkerFixture fx;  // an untrusted runtime directory: nothing is created in it
    ::chmod(fx.runtime.c_str(), 0777);
    EXPECT_EQ(message_of(prepare_private_scan_dir(fx.settings)),
              "Windows PHP path/parent grants an untrusted principal mutable access");
    EXPECT_FALSE(fs::exists(fx.runtime + "/ini.d"));
  }
}

TEST(PrivateScanDir, ProbeListingRule) {
  WorkerFixture fx;
  fill_scan_dir(fx, {"99-policy.ini", ".ini", "a.INI", "b.ini.bak"});
  ::mkdir((fx.runtime + "/ini.d/x.ini").c_str(), 0700);
  ::symlink("99-policy.ini", (fx.runtime + "/ini.d/l.ini").c_str());
  const std::string dir = fx.runtime + "/ini.d";
  const char* unexpected = "private PHP scan directory contains an unexpected file";
  struct Case {
    platform::DirectoryEntry entry;
    std::string result;  // the path, or the message
  };
  // Accepted is a regular file with a lower-case .ini suffix after a nonempty stem. The name .ini
  // has no stem, a.INI has the wrong case, and b.ini.bak merely contains the suffix.
  const std::vector<Case> cases = {
      {{"99-policy.ini", FileKind::regular}, dir + "/99-policy.ini"},
      {{".ini", FileKind::regular}, unexpected},
      {{"a.INI", FileKind::regular}, unexpected},
      {{"b.ini.bak", FileKind::regular}, unexpected},
      {{"x.ini", FileKind::directory}, unexpected},
      {{"l.ini", FileKind::symlink}, unexpected},
  };
  for (const auto& c : cases) {
    auto r = private_scan_file_path(dir, Result<platform::DirectoryEntry>(c.entry));
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.entry.name;
  }
  // A failed directory read arrives in place of an entry and must keep its errno, not turn into
  // the unexpected-file message.
  auto listing_error = private_scan_file_path(dir, Result<platform::DirectoryEntry>(Error::from_errno(EIO)));
  ASSERT_FALSE(listing_error);
  EXPECT_EQ(listing_error.error().os_code(), EIO);
}

TEST(PolicySection, TextAndRefusedRoots) {
  WorkerFixture fx;
  const std::string root = fx.tmp.mkdir("Sites/Shop").string();
  fx.settings.expected_version = "8.4.12";
  fx.settings.request_timeout_seconds = 30;
  fx.settings.memory_limit_mib = 256;
  // The detour and the trailing slash have to vanish, because the section header holds one literal
  // directory.
  auto section = root_path_policy_section(fx.settings, root + "/../Shop/");
  ASSERT_TRUE(section) << message_of(section);
  EXPECT_EQ(*section, "\n[PATH=" + root +
                          "]\nmax_execution_time=30\ndisplay_errors=0\ndisplay_startup_errors=0\nexpose_php=0\n"
                          "log_errors=1\nerror_log=\"" +
                          fx.runtime + "/php-errors.log\"\nmemory_limit=256M\nregister_argc_argv=0\n");
  fx.settings.expected_version = "8.5.1";
  auto eight_five = root_path_policy_section(fx.settings, root);
  ASSERT_TRUE(eight_five);
  // This also rules out max_memory_limit, since that name contains the searched text.
  EXPECT_EQ(eight_five->find("memory_limit"), std::string::npos);

  const std::string refused =
      "managed PHP document/runtime root cannot safely form a literal native PATH policy; brackets, quotes, "
      "expansions and control characters are unsupported";
  // Each name exists as a directory, so the refusal comes from a character in it and not from a
  // failed lookup.
  for (const char* name : {"a[b", "a]b", "a$b", "a;b", "a#b", "a'b", "a\"b", "a{b", "a}b", "a\nb", "a\rb"}) {
    const std::string odd = fx.tmp.mkdir(std::string("roots/") + name).string();
    EXPECT_EQ(message_of(root_path_policy_section(fx.settings, odd)), refused) << name;
  }
  const std::string spaced = fx.tmp.mkdir("roots/with space \u00e9").string();
  EXPECT_TRUE(root_path_policy_section(fx.settings, spaced));
  EXPECT_EQ(root_path_policy_section(fx.settings, fx.path("missing")).error().os_code(), ENOENT);
}

TEST(Provenance, RecordsPerOperatorFile) {
  auto records = operator_ini_provenance_entries({{"/etc/php/php.ini", "a=1\n"}, {"/etc/php/conf.d/x.ini", ""}});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(compact_json((*records)[0]), "{\"bytes\":4,\"sha256\":\"" + to_hex(sha256(std::string_view("a=1\n"))) +
                                             "\",\"source\":\"/etc/php/php.ini\"}");
  // The digest is the well-known SHA-256 of empty input, written out so that this record does not
  // rest on the project's own sha256.
  EXPECT_EQ(compact_json((*records)[1]),
            "{\"bytes\":0,\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"source\":\"/etc/php/conf.d/x.ini\"}");
  EXPECT_EQ(message_of(operator_ini_provenance_entries({{"/etc/\xff.ini", "x"}})),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestro::php_worker
