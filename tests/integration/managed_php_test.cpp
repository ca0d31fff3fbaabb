// The built kestrohttpd with a managed PHP worker (real php-cgi8.2): the worker starts before the
// listeners and serves the site's PHP, comes back after kill -9 (503 meanwhile), leaves the site
// refusing PHP once its restart budget is spent, and no php-cgi outlives the server, whether it
// ends on SIGINT or is killed; a worker that never becomes ready, or a shutdown request during
// its launch, ends the start-up with its error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace kestro::testing
