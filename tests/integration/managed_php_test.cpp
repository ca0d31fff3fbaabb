// The built kestrohttpd with a managed PHP worker (real php-cgi8.2): the worker starts before the
// listeners and serves the site's PHP, comes back after kill -9 (503 meanwhile), leaves the site
// refusing PHP once its restart budget is spent, and no php-cgi outlives the server, whether it
// ends on SIGINT or is killed; a worker that never becomes ready, or a shutdown request during
// its launch, ends the start-up with its error. Scripts in a directory with its own php.ini run
// in isolated profiles: their own worker and private directory beside the runtime directory,
// removed once idle, quarantined when something unknown appears in it, and never more than the
// registry admits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/hash.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhpCgi = "/usr/bin/php-cgi8.2";

const std::string& php_version() {
  static const std::string version = run({"/usr/bin/php8.2", "-n", "-r", "echo PHP_VERSION;"}).out;
  return version;
}

// A site with a managed php-cgi worker whose runtime directory lies beside the public root;
// `extra_worker_toml` adds keys to its php_worker table (by default: no required modules, as
// Debian's php-cgi lacks mysqli).
class ManagedSite {
 public:
  explicit ManagedSite(const std::string& extra_worker_toml = "required_modules = []\n") {
    dir_.mkdir("public");
    dir_.write("public/index.html", "static\n");
    dir_.write("public/index.php", "<?php echo 'php ', PHP_SAPI;");
    runtime_ = (dir_.path() / "run").string();
    ::mkdir(runtime_.c_str(), 0700);
    config_ = dir_.write("kestrohttp.toml",
                         "listen = \"127.0.0.1:0\"\n[[sites]]\nhosts = [\"localhost\", \"127.0.0.1\"]\nroot = \"" +
                             (dir_.path() / "public").string() +
                             "\"\n[sites.php_worker]\nkind = \"cgi\"\nbinary = \"" + kPhpCgi +
                             "\"\nbinary_sha256 = \"" + to_hex(*sha256_file(kPhpCgi)) +
                             "\"\nexpected_version = \"" + php_version() + "\"\nruntime_dir = \"" + runtime_ +
                             "\"\n" + extra_worker_toml);
  }

  // Starts the server and waits until it serves; fails the test when it does not.
  void start() {
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", config_.string()});
    auto out = child_->wait_for_output(R"("KestroHTTP ready")", 90s);
    ASSERT_TRUE(out) << child_->out() << child_->err();
    port_ = bound_ports(*out).plain;
  }

  Child& child() { return *child_; }
  const std::string& runtime() const { return runtime_; }
  // The fixture's directory: the public root and the runtime directory lie in it, and so do the
  // profile directories, beside the runtime directory.
  const std::filesystem::path& base() const { return dir_.path(); }
  void write(const std::string& relative, std::string_view text) const { dir_.write(relative, text); }
  const std::filesystem::path& config() const { return config_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The php-cgi processes of this site's worker (their arguments name the runtime directory).
  std::vector<int> workers() const { return processes_with_argument(runtime_ + "/"); }

  // Waits until the site's worker runs as a process other than `not_pid`; returns its pid or 0.
  int wait_worker_other_than(int not_pid, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<int> now = workers();
      if (now.size() == 1 && now[0] != not_pid) return now[0];
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

 private:
  TempDir dir_;
  std::string runtime_;
  std::filesystem::path config_;
  std::optional<Child> child_;
  int port_ = 0;
};

TEST(ManagedPhp, TheWorkerRunsWithTheServerComesBackAfterAKillAndEndsWithIt) {
  ManagedSite site;
  site.start();
  const std::vector<int> first = site.workers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(site.runtime() + "/php-cgi.sock"));
  auto page = run({"curl", "-s", "--max-time", "20", site.url("/index.html")});
  EXPECT_EQ(page.out, "static\n");
  page = run({"curl", "-s", "--max-time", "20", site.url("/index.php")});
  EXPECT_EQ(page.out, "php cgi-fcgi");

  // The supervisor notices the exit, answers 503 through the 1-second back-off, then serves from
  // a new process.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !refused && std::chrono::steady_clock::now() < deadline;) {
    page = run({"curl", "-s", "--max-time", "20", "-w", " %{http_code}", site.url("/index.php")});
    refused = page.out == "Managed PHP is recovering or needs operator attention\n 503";
  }
  EXPECT_TRUE(refused) << page.out;
  const int second = site.wait_worker_other_than(first[0], 20s);
  EXPECT_NE(second, 0) << site.child().out();
  std::string served;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       served != "php cgi-fcgi" && std::chrono::steady_clock::now() < deadline;)
    served = run({"curl", "-s", "--max-time", "20", site.url("/index.php")}).out;
  EXPECT_EQ(served, "php cgi-fcgi");

  site.child().signal(SIGINT);
  EXPECT_EQ(site.child().wait(60s), 0) << site.child().err();
  EXPECT_EQ(wait_processes_gone(site.runtime() + "/", 10s), std::vector<int>());
}

// A worker that keeps dying uses up its restart budget: the site then answers 503 for good and
// no php-cgi is left, while the server itself goes on and ends cleanly.
TEST(ManagedPhp, ASpentRestartBudgetLeavesTheSiteRefusingPhp) {
  ManagedSite site("required_modules = []\nmax_restarts = 1\n");
  site.start();
  const std::vector<int> first = site.workers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  const int second = site.wait_worker_other_than(first[0], 20s);
  ASSERT_NE(second, 0) << site.child().out();
  ASSERT_EQ(::kill(second, SIGKILL), 0);

  EXPECT_EQ(wait_processes_gone(site.runtime() + "/", 10s), std::vector<int>());
  // Past the back-off and the supervisor's check: still refused, and nothing was started again.
  std::this_thread::sleep_for(3s);
  auto page = run({"curl", "-s", "--max-time", "20", "-w", " %{http_code}", site.url("/index.php")});
  EXPECT_EQ(page.out, "Managed PHP is recovering or needs operator attention\n 503");
  EXPECT_EQ(site.workers(), std::vector<int>());
  page = run({"curl", "-s", "--max-time", "20", site.url("/index.html")});
  EXPECT_EQ(page.out, "static\n");

  site.child().signal(SIGINT);
  EXPECT_EQ(site.child().wait(60s), 0) << site.child().err();
}

TEST(ManagedPhp, NoWorkerOutlivesAKilledServer) {
  ManagedSite site;
  site.start();
  ASSERT_EQ(site.workers().size(), 1u);
  site.child().signal(SIGKILL);
  EXPECT_EQ(site.child().wait(30s), -1);
  EXPECT_EQ(wait_processes_gone(site.runtime() + "/", 10s), std::vector<int>());
}

// A worker that never passes its probe: start-up fails once startup_seconds pass, and a shutdown
// request during that wait ends start-up at once with "startup interrupted". No listener comes up
// and no worker stays behind.
TEST(ManagedPhp, AWorkerThatNeverBecomesReadyEndsTheStartUp) {
  const std::string never_ready = "required_modules = [\"kestro_absent_module\"]\nstartup_seconds = 2\n";
  {
    ManagedSite site(never_ready);
    auto result = run_kestro({"--config", site.config().string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: worker readiness failed: serving PHP is missing required module kestro_absent_module\n");
    EXPECT_EQ(result.out.find("KestroHTTP ready"), std::string::npos) << result.out;
    EXPECT_EQ(wait_processes_gone(site.runtime() + "/", 10s), std::vector<int>());
  }
  {
    ManagedSite site("required_modules = [\"kestro_absent_module\"]\nstartup_seconds = 120\n");
    Child server({kestro_binary(), "--config", site.config().string()});
    const int worker = site.wait_worker_other_than(0, 30s);
    ASSERT_NE(worker, 0) << server.out() << server.err();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(30s), 1);
    EXPECT_EQ(server.err(), "Error: startup interrupted\n");
    EXPECT_EQ(server.out().find("KestroHTTP ready"), std::string::npos) << server.out();
    EXPECT_EQ(wait_processes_gone(site.runtime() + "/", 10s), std::vector<int>());
  }
}

// ---------------------------------------------------------------------------------------------
// Isolated profiles

// Prints the script's precision setting and PHP's temporary directory, and leaves a temporary
// file there for the profile's removal to deal with.
constexpr std::string_view kIniScript =
    "<?php $t = tempnam(sys_get_temp_dir(), 'k'); echo ini_get('precision'), ' ', sys_get_temp_dir();";

// The profile directories of the server `pid` in `base`.
std::vector<std::filesystem::path> profile_dirs(const std::filesystem::path& base, int pid) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = "p" + std::to_string(pid) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(base))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

std::string fetch_text(const std::string& url) {
  return run({"curl", "-s", "--max-time", "120", "-w", " %{http_code}", url}).out;
}

// The log lines of `output` with the message `message`.
std::vector<nlohmann::json> log_events(const std::string& output, std::string_view message) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event["fields"]["message"] == message) events.push_back(std::move(event));
  }
  return events;
}

TEST(PhpProfiles, ADirectoryWithItsOwnPhpIniRunsInAProfileThatIsRemovedOnceIdle) {
  ManagedSite site;
  site.write("public/ini.php", kIniScript);
  site.write("public/special/php.ini", "precision = 9\n");
  site.write("public/special/ini.php", kIniScript);
  site.start();
  const int pid = site.child().pid();

  const std::string parent = fetch_text(site.url("/ini.php"));
  EXPECT_EQ(parent.substr(0, 3), "14 ") << parent;
  const std::string special = fetch_text(site.url("/special/ini.php"));
  const std::vector<std::filesystem::path> dirs = profile_dirs(site.base(), pid);
  ASSERT_EQ(dirs.size(), 1u) << site.child().out();
  const std::filesystem::path& profile = dirs[0];
  EXPECT_EQ(special, "9 " + (profile / "tmp").string() + " 200");
  EXPECT_EQ(fetch_text(site.url("/ini.php")), parent);

  // The name: p, the server's pid, eight hex digits of the definition's digest, the sequence 1;
  // the marker: exactly the compact object with the full digest and the sequence.
  std::smatch name;
  const std::string file_name = profile.filename().string();
  ASSERT_TRUE(std::regex_match(file_name, name, std::regex("p" + std::to_string(pid) + "-([0-9a-f]{8})-1")));
  const std::string marker = read_file(profile / "profile-owner.json");
  EXPECT_TRUE(std::regex_match(marker, std::regex("\\{\"owner_pid\":" + std::to_string(pid) +
                                                  ",\"schema\":\"kestrohttp-owned-php-profile/1\",\"token\":\"" +
                                                  name[1].str() + "[0-9a-f]{56}:1\"\\}")))
      << marker;
  EXPECT_FALSE(std::filesystem::is_empty(profile / "tmp"));
  EXPECT_FALSE(processes_with_argument(profile.string() + "/").empty());

  // Idle for 30 seconds, retired by the next sweep: worker gone, directory gone, tmp included.
  bool removed = false;
  for (auto deadline = std::chrono::steady_clock::now() + 50s; !removed && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    removed = !std::filesystem::exists(profile);
  }
  EXPECT_TRUE(removed) << site.child().out();
  EXPECT_EQ(processes_with_argument(profile.string() + "/"), std::vector<int>());
  EXPECT_EQ(fetch_text(site.url("/ini.php")), parent);

  site.child().signal(SIGINT);
  EXPECT_EQ(site.child().wait(90s), 0) << site.child().err();
  const auto drained = log_events(site.child().out(), "isolated PHP profiles drained");
  ASSERT_EQ(drained.size(), 1u) << site.child().out();
  EXPECT_EQ(drained[0]["fields"]["profiles"],
            R"({"closed":true,"maximum_extra_profiles":8,"uncertain_shutdowns":0,"used_extra_profiles":0})");
  EXPECT_EQ(wait_processes_gone(site.base().string() + "/", 10s), std::vector<int>());
}

// A file nobody expects in a live profile: when the profile is displaced (here by a new php.ini
// in its directory), its removal refuses, warns and leaves the directory as it was.
TEST(PhpProfiles, AnUnknownFileInALiveProfileQuarantinesIt) {
  ManagedSite site;
  site.write("public/special/php.ini", "precision = 9\n");
  site.write("public/special/ini.php", kIniScript);
  site.start();
  const int pid = site.child().pid();
  ASSERT_EQ(fetch_text(site.url("/special/ini.php")).substr(0, 2), "9 ");
  const std::vector<std::filesystem::path> first = profile_dirs(site.base(), pid);
  ASSERT_EQ(first.size(), 1u);
  site.write(std::filesystem::relative(first[0] / "intruder.txt", site.base()).string(), "x");

  site.write("public/special/php.ini", "precision = 8\n");
  EXPECT_EQ(fetch_text(site.url("/special/ini.php")).substr(0, 2), "8 ");
  const auto out = site.child().wait_for_output("owned PHP profile cleanup failed", 30s);
  ASSERT_TRUE(out) << site.child().out();
  const auto warned = log_events(*out, "owned PHP profile cleanup failed; directory and admission remain quarantined");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["target"], "kestrohttpd::php_profiles");
  EXPECT_EQ(warned[0]["fields"]["operation"], "profile cleanup refuses unknown runtime contents");
  EXPECT_EQ(warned[0]["fields"]["io_kind"], "None");
  EXPECT_EQ(warned[0]["fields"]["os_error"], "None");
  // Nothing was removed: the marker and the intruder are where they were.
  EXPECT_TRUE(std::filesystem::exists(first[0] / "profile-owner.json"));
  EXPECT_TRUE(std::filesystem::exists(first[0] / "intruder.txt"));
  EXPECT_EQ(profile_dirs(site.base(), pid).size(), 2u);

  // The quarantined permit never comes back, so a clean shutdown could only time out: end hard,
  // and still no php-cgi stays behind.
  site.child().signal(SIGKILL);
  site.child().wait(30s);
  EXPECT_EQ(wait_processes_gone(site.base().string() + "/", 10s), std::vector<int>());
}

// Fifty directories, each with its own php.ini, requested at once: every answer is its own
// directory's value or the busy answer, never more than eight profile directories exist, and the
// server ends cleanly with every profile drained.
TEST(PhpProfiles, TwiceAsManyDirectoriesAsPermitsAtOnceStayWithinThePermits) {
  // All sixteen come from one address, and the starts run one at a time, so the last requests
  // wait long on connections that stay idle meanwhile.
  ManagedSite site("required_modules = []\n[protection]\nidle_connection_seconds = 290\ninflight_per_ip = 64\nconnections_per_ip = 64\n");
  constexpr int kDirectories = 16;
  for (int i = 0; i < kDirectories; ++i) {
    site.write("public/d" + std::to_string(i) + "/php.ini", "precision = " + std::to_string(20 + i) + "\n");
    site.write("public/d" + std::to_string(i) + "/ini.php", "<?php echo ini_get('precision');");
  }
  site.start();
  const int pid = site.child().pid();
  const std::string replies = (site.base() / "replies").string();
  std::filesystem::create_directory(replies);
  Child load({"sh", "-c",
              "seq 0 " + std::to_string(kDirectories - 1) + " | xargs -P " + std::to_string(kDirectories) +
                  " -I{} curl -s --max-time 400 -o " + replies + "/{} -w '{} %{http_code}\\n' " +
                  site.url("/d{}/ini.php")});
  // Every admitted profile holds one of the eight permits until its directory is gone.
  std::size_t most_dirs = 0;
  std::optional<int> ended;
  for (auto deadline = std::chrono::steady_clock::now() + 450s; !ended && std::chrono::steady_clock::now() < deadline;) {
    most_dirs = std::max(most_dirs, profile_dirs(site.base(), pid).size());
    ended = load.wait(100ms);
  }
  ASSERT_EQ(ended, 0) << load.out() << load.err() << site.child().err();
  EXPECT_LE(most_dirs, 8u);

  int served = 0;
  std::istringstream lines(load.out());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int index = 0;
    int status = 0;
    fields >> index >> status;
    const std::string body = read_file(replies + "/" + std::to_string(index));
    if (status == 200) {
      EXPECT_EQ(body, std::to_string(20 + index));
      ++served;
    } else {
      EXPECT_EQ(status, 503) << line;
      EXPECT_EQ(body, "Local PHP profiles busy; retry shortly\n");
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(fetch_text(site.url("/index.php")), "php cgi-fcgi 200");

  site.child().signal(SIGINT);
  EXPECT_EQ(site.child().wait(120s), 0) << site.child().err();
  EXPECT_EQ(log_events(site.child().out(), "isolated PHP profiles drained").size(), 1u) << site.child().out();
  EXPECT_EQ(wait_processes_gone(site.base().string() + "/", 10s), std::vector<int>());
}

}  // namespace
}  // namespace kestro::testing
