/*
 * Checks how a php-cgi worker process is brought up and how it ends. Each test takes a
 * WorkerFixture, bends its settings and compares a result or error text with the exact expected
 * value. The first tests only compute things or touch files: the endpoint, the command line, the
 * log. The later ones start real processes, and there the order counts: allocate the endpoint,
 * spawn, wait until the socket accepts, and only then look at /proc. Processes are found by the
 * runtime directory in their arguments, so an empty search result means nothing was left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::processes_with_argument;
using kestro::testing::read_file;
using kestro::testing::wait_processes_gone;
using testing::error_text;
using testing::WorkerFixture;

// The NUL-separated entries of a /proc file.
std::vector<std::string> proc_list(int pid, const char* file) {
  // Each entry ends with its own NUL, so "a\0b\0" gives "a" (start 0, end 1) and "b" (start 2, end
  // 3); start is then 4, the size, and the loop stops without adding an empty last entry. An empty
  // file gives an empty list.
  std::vector<std::string> out;
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/" + file);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// True only when a process is listening. A socket file whose listener is gone still exists but
// refuses the connection, so a check for the file alone would not do.
bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and the address was zeroed above, so the path
  // stays NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Tries a new connection every 20 ms, because the socket appears some time after the spawn has
// returned.
bool wait_listening(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connects(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sets an environment variable for one scope, or removes it when the value is nullptr, and puts
// the earlier state back at the end. The name is kept as a bare pointer and must outlive the
// object, which string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since a later setenv or unsetenv may invalidate
    // the pointer getenv returned. A variable that was not set leaves old_ empty, and the
    // destructor then unsets it.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkerSpawn, EndpointIsASocketInTheRuntimeDirectory) {
  WorkerFixture fx;
  EXPECT_EQ(*allocate_worker_endpoint(fx.settings), "unix:" + fx.runtime + "/php-cgi.sock");
  // The slash and 93 letters make 94 bytes, and "/php-cgi.sock" adds 13, so the path has 107. That
  // is the longest that fits the 108 bytes of sun_path with its NUL. The 5 more in the expected
  // size are the "unix:" prefix.
  fx.settings.runtime_dir = "/" + std::string(93, 'r');
  EXPECT_EQ(allocate_worker_endpoint(fx.settings)->size(), 5u + 107u);
  fx.settings.runtime_dir += "r";
  EXPECT_EQ(error_text(allocate_worker_endpoint(fx.settings)),
            "worker runtime directory path is too long for the worker's Unix socket");
}

TEST(WorkerSpawn, CommandLineAndEnvironment) {
  WorkerFixture fx;
  fx.settings.runtime_dir = "/srv/run";
  fx.settings.memory_limit_mib = 256;
  // The three variables are pinned so that the result does not depend on the shell running the
  // test: only TMP is set, and only TMP may show up in the worker's environment.
  ScopedEnv no_temp("TEMP", nullptr);
  ScopedEnv tmp("TMP", "/var/tmp/x");
  ScopedEnv tmpdir("TMPDIR", nullptr);
  ScopedEnv noise("KESTRO_SHOULD_NOT_PASS", "1");

  fx.settings.expected_version = "8.4.3";
  auto command = worker_command(fx.settings);
  ASSERT_TRUE(command);
  // The socket is named relative to the working directory, which works because the worker runs
  // inside its runtime directory; the test with the real php-cgi checks that through /proc.
  EXPECT_EQ(command->args,
            (std::vector<std::string>{"-c", "/srv/run/php.ini", "-d", "memory_limit=256M", "-b", "php-cgi.sock"}));
  // The whole list is compared, so the order counts and a variable leaking in from the parent,
  // such as KESTRO_SHOULD_NOT_PASS, would fail the test.
  EXPECT_EQ(command->environment,
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/srv/run", "PHP_INI_SCAN_DIR=/srv/run/ini.d",
                                      "TMP=/var/tmp/x", "PHP_FCGI_MAX_REQUESTS=0"}));

  // For a version starting with "8.5." the two memory_limit arguments are left out, which takes
  // the list from six entries to four.
  fx.settings.expected_version = "8.5.0";
  EXPECT_EQ(worker_command(fx.settings)->args,
            (std::vector<std::string>{"-c", "/srv/run/php.ini", "-b", "php-cgi.sock"}));
  fx.settings.expected_version = "8.5";  // shorter than "8.5.": the memory argument stays
  EXPECT_EQ(worker_command(fx.settings)->args.size(), 6u);

  // With the scan disabled all three temporary directory variables name the runtime directory, and
  // the TMP set above is no longer passed on.
  fx.settings.disable_ini_scan = true;
  EXPECT_EQ(worker_command(fx.settings)->environment,
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/srv/run", "PHP_INI_SCAN_DIR=/srv/run/ini.d",
                                      "TEMP=/srv/run", "TMP=/srv/run", "TMPDIR=/srv/run", "PHP_FCGI_MAX_REQUESTS=0"}));
}

TEST(WorkerSpawn, LogRotation) {
  WorkerFixture fx;
  const std::string log = fx.runtime + "/worker.log";
  const std::string previous = fx.runtime + "/previous.log";
  // Opens the log anew for each text, because the size check and the rotation happen on opening
  // and not on writing.
  auto append = [&](std::string_view text) {
    auto file = open_worker_log(fx.settings);
    ASSERT_TRUE(file) << error_text(file);
    ASSERT_EQ(::write(file->fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  append("first\n");
  append("second\n");
  EXPECT_EQ(read_file(log), "first\nsecond\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Growing the file with truncate makes a sparse file of 10 * 1024 * 1024 bytes, so no real data
  // has to be written.
  ASSERT_EQ(::truncate(log.c_str(), 10485760), 0);
  append("x");  // exactly 10 MiB is not rotated
  EXPECT_EQ(fs::file_size(log), 10485761u);
  EXPECT_FALSE(fs::exists(previous));
  // The byte appended above put the log over the limit, so this opening rotates it. The existing
  // previous.log is replaced, not kept: its size afterwards is that of the rotated log.
  fx.tmp.write("run/previous.log", "old generation\n");
  append("new\n");
  EXPECT_EQ(read_file(log), "new\n");
  EXPECT_EQ(fs::file_size(previous), 10485761u);

  // One byte over the limit again, so that the next opening has to rotate and meets whatever
  // stands at the previous.log path: first a directory, then a symlink.
  ASSERT_EQ(::truncate(log.c_str(), 10485761), 0);
  fs::remove(previous);
  fs::create_directory(previous);
  EXPECT_EQ(error_text(open_worker_log(fx.settings)), "previous log is not a regular file");
  fs::remove(previous);
  ASSERT_EQ(::symlink("/etc/passwd", previous.c_str()), 0);
  EXPECT_EQ(error_text(open_worker_log(fx.settings)), "previous log is not a regular file");

  fs::remove(log);
  ASSERT_EQ(::symlink("/etc/hostname", log.c_str()), 0);
  EXPECT_EQ(error_text(open_worker_log(fx.settings)), "worker log cannot be a symlink");
}

TEST(WorkerSpawn, PinIsCheckedOnTheFileThatRuns) {
  WorkerFixture fx;
  const std::string endpoint = *allocate_worker_endpoint(fx.settings);
  std::string pin = fx.settings.binary_sha256;
  // Changes one hex digit to one that surely differs: 'a' becomes 'b', and any other digit becomes
  // 'a'.
  pin[10] = pin[10] == 'a' ? 'b' : 'a';
  fx.settings.binary_sha256 = pin;
  auto refused = spawn_php_worker(fx.settings, endpoint);
  EXPECT_EQ(error_text(refused), "PHP executable pin changed; restart refused");
  EXPECT_FALSE(fs::exists(fx.runtime + "/worker.log"));  // nothing touched
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());

  // The pin in the settings is still the wrong one, so getting ENOENT shows that the missing file
  // is noticed before any pin is compared.
  fx.settings.binary = fx.runtime + "/missing-php-cgi";
  EXPECT_EQ(spawn_php_worker(fx.settings, endpoint).error().os_code(), ENOENT);
}

TEST(WorkerSpawn, RealPhpCgiListensOnItsSocketAndEndsWithItsJob) {
  WorkerFixture fx;
  // The ini set must exist before the spawn, since the command line points PHP at the php.ini in
  // the runtime directory. The second call builds the failure message and runs only if the
  // assertion fails.
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  // Upper-case hex pins match too.
  for (char& c : fx.settings.binary_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string endpoint = *allocate_worker_endpoint(fx.settings);
  const std::string socket = endpoint.substr(5);
  // Text from an earlier run, used at the end to show that two starts appended to the log and did
  // not empty it.
  fx.tmp.write("run/worker.log", "earlier\n");

  auto worker = spawn_php_worker(fx.settings, endpoint);
  ASSERT_TRUE(worker) << error_text(worker);
  ASSERT_GT(worker->pid, 0u);
  ASSERT_TRUE(wait_listening(socket));
  const int pid = static_cast<int>(worker->pid);
  auto expected_command = worker_command(fx.settings);
  // The arguments from worker_command do not include argv[0]; the process is expected to have the
  // binary's path there.
  std::vector<std::string> argv = {fx.settings.binary};
  argv.insert(argv.end(), expected_command->args.begin(), expected_command->args.end());
  EXPECT_EQ(proc_list(pid, "cmdline"), argv);
  EXPECT_EQ(proc_list(pid, "environ"), expected_command->environment);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), fx.runtime);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string(), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2").string(), fx.runtime + "/worker.log");
  // No exit status yet means that the process is still running.
  EXPECT_EQ(worker->process.exit_status().value(), std::nullopt);

  terminate_php_worker_blocking(*worker);
  EXPECT_EQ(worker->pid, 0u);
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());
  terminate_php_worker_blocking(*worker);  // a terminated worker is left alone

  // The socket file stays behind; the next start replaces it.
  ASSERT_TRUE(fs::exists(socket));
  auto again = spawn_php_worker(fx.settings, endpoint);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_TRUE(wait_listening(socket));
  // rfind with position 0 can match only at the very start, so this asks whether the log still
  // begins with the earlier text.
  EXPECT_EQ(read_file(fx.runtime + "/worker.log").rfind("earlier\n", 0), 0u);
}

TEST(WorkerSpawn, SocketPathTakenByAnotherFileRefusesTheStart) {
  WorkerFixture fx;
  // Only a leftover socket may be replaced by a new start. A regular file at the same path is
  // refused.
  fx.tmp.write("run/php-cgi.sock", "not a socket");
  EXPECT_EQ(error_text(spawn_php_worker(fx.settings, *allocate_worker_endpoint(fx.settings))),
            "worker socket path is occupied by another file");
}

// The owner of a worker is a child process of the test; no php-cgi may outlive it, however it
// ends.
void worker_outlives_no_owner(bool sigkill) {
  WorkerFixture fx;
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root));
  const int owner = kestro::testing::fork_owner(
      [&] {
        static std::optional<SpawnedWorker> kept;  // lives as long as the owner
        auto worker = spawn_php_worker(fx.settings, *allocate_worker_endpoint(fx.settings));
        if (!worker) return false;
        // Moved into the static so that the worker is not destroyed when this lambda returns;
        // otherwise it would end with the lambda and not with its owner.
        kept = std::move(*worker);
        return wait_listening(fx.runtime + "/php-cgi.sock");
      },
      !sigkill);
  ASSERT_GT(owner, 0);
  if (sigkill) {
    // Counting the process before the kill gives the empty list at the end its meaning: there was
    // something to clean up.
    EXPECT_EQ(processes_with_argument(fx.runtime).size(), 1u);
    ::kill(owner, SIGKILL);
  }
  // Reaps the owner, so what follows happens after its death. The php-cgi may take a moment
  // longer, hence the wait of up to 10 seconds.
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  EXPECT_EQ(wait_processes_gone(fx.runtime, 10s), std::vector<int>());
}

TEST(WorkerSpawn, NoPhpCgiOutlivesAnOwnerKilledBySigkill) {
  worker_outlives_no_owner(true);
}

TEST(WorkerSpawn, NoPhpCgiOutlivesAnOwnerThatExits) {
  worker_outlives_no_owner(false);
}

}  // namespace
}  // namespace kestro::php_worker
