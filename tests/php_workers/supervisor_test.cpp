// The serving start, the supervisor and the stop, with real php-cgi workers on their private
// sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::processes_with_argument;
using kestro::testing::wait_processes_gone;
using testing::error_text;
using testing::Loop;
using testing::WorkerFixture;

// The worker's status document, read the way the admin report reads it.
Json document(const PhpWorker& worker) {
  return php_worker_status(*worker.status);
}

// Polls the status until `done` holds or `limit` passes.
template <class Pred>
bool wait_status(const PhpWorker& worker, Pred done, std::chrono::milliseconds limit = 20s) {
  // A steady clock is used so that a change of the system time cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(document(worker))) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, in case the state was reached during the final 20 ms sleep.
  return done(document(worker));
}

bool is_state(const Json& doc, const char* state) {
  return doc["status"] == state;
}

// One FastCGI GET of `script` in the document root through the worker's endpoint.
asio::awaitable<Result<std::string>> get_script(std::string endpoint, std::string root, std::string script) {
  // The strings are taken by value because this is a coroutine: they live in its frame and stay
  // valid while it is suspended, where a reference to a caller's temporary would not.
  PhpRequest request;
  request.env = {{"SCRIPT_FILENAME", root + "/" + script},
                 {"SCRIPT_NAME", "/" + script},
                 {"REQUEST_METHOD", "GET"},
                 {"QUERY_STRING", ""},
                 {"DOCUMENT_ROOT", root},
                 {"SERVER_PROTOCOL", "HTTP/1.1"},
                 {"GATEWAY_INTERFACE", "CGI/1.1"}};
  // The endpoint has the form "unix:/path", and dropping the first five characters leaves the
  // socket path.
  auto exchange = fastcgi_open_and_send_local(std::move(request), endpoint.substr(5), 65536, nullptr);
  auto response = co_await std::move(exchange);
  if (!response) co_return std::move(response).error();
  co_return std::string(reinterpret_cast<const char*>(response->body.data()), response->body.size());
}

// A worker fixture with quick restarts and the modules Debian's php-cgi has.
struct QuickFixture : WorkerFixture {
  // A back-off of one second keeps the restart tests short but leaves enough time to observe the
  // "recovering" state before the next process starts.
  QuickFixture() {
    settings.restart_backoff_seconds = 1;
    settings.startup_seconds = 10;
    settings.local_ini_profile = "";
    settings.required_modules = {"openssl", "fileinfo"};
  }
};

// The test of the stuck supervisor replaces only the second value, with 500 ms, to have it
// cancelled soon after the stop is asked for. Here it is long enough that an ordinary stop can
// finish by itself.
constexpr SupervisorTimings kQuick{200ms, 42s};

TEST(WorkerLaunch, ServesPhpThroughItsSocketAndStopsCleanly) {
  QuickFixture fx;
  fx.settings.development_binary = true;
  // The script prints two settings from different sources, so its output shows which one won:
  // precision from the site's local profile and display_errors from the managed policy.
  fx.tmp.write("www/hello.php", "<?php echo 'hello ', ini_get('precision'), ' ', ini_get('display_errors');");
  fx.settings.local_ini_profile = "precision=11\n";
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  ASSERT_TRUE(worker) << error_text(worker);
  EXPECT_EQ(worker->endpoint, "unix:" + fx.runtime + "/php-cgi.sock");

  const Json doc = document(*worker);
  EXPECT_EQ(doc["schema"], "zorv-php-worker/1");
  EXPECT_EQ(doc["status"], "ready");
  EXPECT_EQ(doc["kind"], "cgi");
  EXPECT_EQ(doc["endpoint"], worker->endpoint);
  EXPECT_EQ(doc["sapi"], "cgi-fcgi");
  EXPECT_EQ(doc["version"], fx.settings.expected_version);
  EXPECT_EQ(doc["restarts"], 0);
  EXPECT_EQ(doc["pool_generation"], 1);
  EXPECT_EQ(doc["identity_trust"], "explicit-development");
  EXPECT_TRUE(doc["diagnostic"].is_null());
  EXPECT_TRUE(worker_status_is_ready(*worker->status));
  ASSERT_TRUE(doc["pid"].is_number());
  // Equality with a list of one entry checks two things: exactly one process runs for this
  // directory, and it is the one the status names.
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>{doc["pid"].get<int>()});

  // The site's own script runs under the local profile and the managed policy.
  auto body = loop.run(get_script(worker->endpoint, fx.root, "hello.php"));
  ASSERT_TRUE(body) << error_text(body);
  EXPECT_EQ(*body, "hello 11 0");

  // A second launch on the same runtime directory is refused while this one lives.
  auto second = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  EXPECT_EQ(error_text(second), "worker runtime directory is already owned");

  // Asks the supervisor to stop and returns when it has ended, so the status can be read right
  // away without polling.
  loop.run(await_worker_exit(*worker));
  const Json stopped = document(*worker);
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_TRUE(stopped["pid"].is_null());
  // Losing the pid raises the generation from 1 to 2, so a stop shows there too.
  EXPECT_EQ(stopped["pool_generation"], 2);
  EXPECT_FALSE(worker_status_is_ready(*worker->status));
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());
  loop.run(await_worker_exit(*worker));  // a second call returns at once

  // The claim went with the supervisor.
  EXPECT_TRUE(claim_worker_runtime_dir(fx.runtime));
}

TEST(WorkerLaunch, FailuresLeaveNoProcessAndReleaseTheClaim) {
  // Each case spoils one thing in a fresh fixture. All must end alike: the exact message, no
  // process left, and the runtime directory free to be claimed again.
  struct Case {
    const char* name;
    std::function<void(WorkerFixture&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exits at once",
       [](WorkerFixture& fx) {
         // A program that ends at once, pinned like a PHP binary.
         fs::copy_file("/bin/true", fx.path("true"));
         fx.settings.binary = fx.path("true");
         // The pin is computed from the copied program, so the launch gets past the pin check and
         // fails only because the program ends.
         fx.settings.binary_sha256 = to_hex(*sha256_file(fx.settings.binary));
         fx.settings.disable_ini_scan = true;
       },
       "worker exited before readiness"},
      {"never proves its identity",
       [](WorkerFixture& fx) {
         // This PHP starts and answers, but the required module never appears. The short limit
         // bounds the wait, and the message carries the reason the readiness check gave.
         fx.settings.startup_seconds = 2;
         fx.settings.required_modules = {"no_such_module"};
       },
       "worker readiness failed: serving PHP is missing required module no_such_module"},
      {"pin does not match", [](WorkerFixture& fx) { fx.settings.binary_sha256 = std::string(64, '0'); },
       "PHP executable hash does not match the configured pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickFixture fx;
    c.arrange(fx);
    Loop loop;
    auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
    EXPECT_EQ(error_text(worker), c.message);
    EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());
    EXPECT_TRUE(claim_worker_runtime_dir(fx.runtime));
  }
}

TEST(WorkerSupervisor, KilledWorkerIsRestartedThenTheBudgetRunsOut) {
  QuickFixture fx;
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  ASSERT_TRUE(worker) << error_text(worker);

  // Killed from outside: recovering at once (the request path answers 503), then ready again
  // with a new process.
  int pid = document(*worker)["pid"].get<int>();
  // Taken before the kill, so the time measured below covers the whole back-off, and the check for
  // at least one second cannot fail through a late start of the clock.
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The limit of 2 seconds is far below the default because the exit must be noticed at once. The
  // document is read again right after, which works since "recovering" lasts for at least the
  // one-second back-off.
  ASSERT_TRUE(wait_status(
      *worker, [](const Json& d) { return !is_state(d, "ready"); }, 2s));
  const Json recovering = document(*worker);
  EXPECT_EQ(recovering["status"], "recovering");
  EXPECT_EQ(recovering["diagnostic"], "worker exited");
  EXPECT_TRUE(recovering["pid"].is_null());
  EXPECT_FALSE(worker_status_is_ready(*worker->status));
  ASSERT_TRUE(wait_status(*worker, [](const Json& d) { return is_state(d, "ready"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 1s);  // not before the back-off
  const Json ready = document(*worker);
  EXPECT_EQ(ready["restarts"], 1);
  // Generation 1 was the first process, 2 came when its pid went, and 3 came with the new pid.
  EXPECT_EQ(ready["pool_generation"], 3);
  EXPECT_NE(ready["pid"].get<int>(), pid);
  EXPECT_TRUE(ready["diagnostic"].is_null());
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>{ready["pid"].get<int>()});

  // Four more kills use up the budget of five restarts; the sixth exit is one too many.
  for (int round = 2; round <= 6; ++round) {
    pid = document(*worker)["pid"].get<int>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Right after the kill the document may still say "ready" with the old pid, so "ready" counts
    // only with another pid. The state is tested first because the pid is null while no process
    // runs and could not be read as a number.
    ASSERT_TRUE(wait_status(*worker, [pid](const Json& d) {
      return is_state(d, "failed") || (is_state(d, "ready") && d["pid"].get<int>() != pid);
    })) << document(*worker).dump();
  }
  const Json failed = document(*worker);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["diagnostic"], "restart budget exhausted; operator action required");
  EXPECT_EQ(failed["restarts"], 5);
  EXPECT_TRUE(failed["pid"].is_null());
  EXPECT_FALSE(worker_status_is_ready(*worker->status));
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());

  // Waiting on a supervisor that has already given up must return and must not turn "failed" into
  // "stopped".
  loop.run(await_worker_exit(*worker));  // the supervisor has ended already
  EXPECT_EQ(document(*worker)["status"], "failed");
}

TEST(WorkerSupervisor, ChangedBinaryRefusesTheRestart) {
  QuickFixture fx;
  // A small budget lets the refused restarts reach "failed" quickly.
  fx.settings.max_restarts = 2;
  // No operator files, so no CLI companion is needed; the modules of Debian's conf.d stay out.
  fx.settings.disable_ini_scan = true;
  fx.settings.required_modules = {"standard"};
  // The test runs its own copy of php-cgi, so that the file can be replaced without touching the
  // installed one. The bytes are the same, so the fixture's pin still fits.
  const std::string binary = fx.path("php-cgi");
  fs::copy_file(testing::kPhpCgi, binary);
  fx.settings.binary = binary;
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  ASSERT_TRUE(worker) << error_text(worker);

  // Another file takes the binary's name; the running worker is not affected.
  fx.tmp.write("php-cgi.new", "#!/bin/sh\n");
  fs::rename(fx.path("php-cgi.new"), binary);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(document(*worker)["status"], "ready");

  ASSERT_EQ(::kill(document(*worker)["pid"].get<int>(), SIGKILL), 0);
  ASSERT_TRUE(wait_status(
      *worker, [](const Json& d) { return d["diagnostic"] == "PHP executable pin changed; restart refused"; }));
  // A refused restart is not final: the worker stays in "recovering" with the reason as its
  // diagnostic and is tried again while the budget lasts.
  EXPECT_EQ(document(*worker)["status"], "recovering");
  ASSERT_TRUE(wait_status(*worker, [](const Json& d) { return is_state(d, "failed"); }));
  // Refused attempts count as restarts too, so two of them use up the limit of 2.
  EXPECT_EQ(document(*worker)["restarts"], 2);
  EXPECT_EQ(processes_with_argument(fx.runtime), std::vector<int>());
}

TEST(WorkerSupervisor, FailingPeriodicProbeKeepsServingWithADiagnostic) {
  QuickFixture fx;
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  ASSERT_TRUE(worker) << error_text(worker);
  const int pid = document(*worker)["pid"].get<int>();

  // Moving the probe script away makes the periodic probe fail while PHP itself goes on running.
  fs::rename(fx.runtime + "/probe.php", fx.runtime + "/probe.away");
  ASSERT_TRUE(wait_status(*worker, [](const Json& d) {
    return d["diagnostic"] == "readiness probe temporarily unavailable; process remains alive";
  }));
  EXPECT_EQ(document(*worker)["status"], "ready");
  // The same pid shows that a failing probe does not lead to a restart.
  EXPECT_EQ(document(*worker)["pid"], pid);
  EXPECT_TRUE(worker_status_is_ready(*worker->status));
  EXPECT_FALSE(worker_kestrocache_ready(*worker->status));

  fs::rename(fx.runtime + "/probe.away", fx.runtime + "/probe.php");
  // The next probe that succeeds clears the diagnostic without any other action.
  EXPECT_TRUE(wait_status(*worker, [](const Json& d) { return d["diagnostic"].is_null(); }));
  loop.run(await_worker_exit(*worker));
}

TEST(WorkerSupervisor, OversizedLogIsCutWhileTheWorkerRuns) {
  QuickFixture fx;
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
  ASSERT_TRUE(worker) << error_text(worker);
  fx.tmp.write("run/php-errors.log", "");
  // One byte over 10 MiB, the smallest size that gets cut. The worker is not stopped for it, and
  // the cut shows up in the status as log_truncations.
  fs::resize_file(fx.runtime + "/php-errors.log", 10485761);
  ASSERT_TRUE(wait_status(*worker, [](const Json& d) { return d["log_truncations"] == 1; }));
  EXPECT_EQ(fs::file_size(fx.runtime + "/php-errors.log"), 0u);
  loop.run(await_worker_exit(*worker));
}

TEST(WorkerSupervisor, StuckSupervisorIsCancelledAfterTheGraceAndItsTreeEnds) {
  QuickFixture fx;
  // The long start-up limit makes the supervisor wait far longer than this test allows, so only a
  // cancellation can end it in time.
  fx.settings.startup_seconds = 120;
  Loop loop;
  auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), {200ms, 500ms}));
  ASSERT_TRUE(worker) << error_text(worker);

  // Without its probe script a restarted worker never becomes ready: the supervisor sits in a
  // readiness wait of up to two minutes.
  fs::rename(fx.runtime + "/probe.php", fx.runtime + "/probe.away");
  const int pid = document(*worker)["pid"].get<int>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_status(*worker, [](const Json& d) { return is_state(d, "recovering"); }));
  // Waits until the replacement process exists. Stopping earlier would catch the supervisor in its
  // back-off pause and not in the readiness wait this test is about.
  const auto started_by = std::chrono::steady_clock::now() + 5s;
  while (processes_with_argument(fx.runtime).empty() && std::chrono::steady_clock::now() < started_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(processes_with_argument(fx.runtime).empty());  // the new process runs

  const auto asked = std::chrono::steady_clock::now();
  loop.run(await_worker_exit(*worker));
  // 10 seconds is generous for the grace of 500 ms plus the clean-up, yet far below the 120
  // seconds the readiness wait could take.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(wait_processes_gone(fx.runtime, 5s), std::vector<int>());
  EXPECT_TRUE(claim_worker_runtime_dir(fx.runtime));
}

TEST(WorkerSupervisor, DroppingTheWorkerStopsIt) {
  QuickFixture fx;
  Loop loop;
  {
    // The worker is dropped at the end of this block without await_worker_exit. The loop is
    // declared outside and outlives it, so the stop can still be carried out.
    auto worker = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(), kQuick));
    ASSERT_TRUE(worker) << error_text(worker);
  }
  // Nothing was awaited here, so the process may end a little later and has to be polled for.
  EXPECT_EQ(wait_processes_gone(fx.runtime, 10s), std::vector<int>());
}

TEST(ManagedWorkers, StartInSiteOrderFindBySiteAndStopAll) {
  QuickFixture a;
  QuickFixture b;
  a.tmp.write("www/php.ini", "precision=9\n");
  std::vector<SiteConfig> sites(3);
  // Site 1 has a root but no worker settings. Workers are looked up by site index, not by their
  // place among the workers, so find(1) gives nothing while find(2) gives the second of the two.
  sites[0].root = a.root;
  sites[0].php_worker = a.settings;
  sites[1].root = a.path("static");
  sites[2].root = b.root;
  sites[2].php_worker = b.settings;
  Loop loop;
  // Stands for a shutdown request that does not come during the test: the timer runs for 24 hours.
  auto never = []() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto workers = loop.run(ManagedPhpWorkers::start(sites, loop.executors(), never, kQuick));
  ASSERT_TRUE(workers) << error_text(workers);
  EXPECT_EQ(workers->size(), 2u);
  ASSERT_TRUE(workers->find(0));
  EXPECT_FALSE(workers->find(1));
  ASSERT_TRUE(workers->find(2));
  EXPECT_EQ(workers->find(2)->endpoint, "unix:" + b.runtime + "/php-cgi.sock");
  // The site's root php.ini became the worker's local profile.
  EXPECT_EQ(kestro::testing::read_file(a.runtime + "/ini.d/80-local.ini"), "\nprecision=9\n\n");
  EXPECT_EQ(kestro::testing::read_file(b.runtime + "/ini.d/80-local.ini"), "");

  loop.run(workers->stop_all());
  // Stopped workers can still be looked up, so their final status remains readable.
  EXPECT_EQ(php_worker_status(*workers->find(0)->status)["status"], "stopped");
  EXPECT_EQ(php_worker_status(*workers->find(2)->status)["status"], "stopped");
  EXPECT_EQ(processes_with_argument(a.runtime), std::vector<int>());
  EXPECT_EQ(processes_with_argument(b.runtime), std::vector<int>());
}

TEST(ManagedWorkers, ShutdownDuringStartUpOrAFailedLaunchEndsIt) {
  QuickFixture a;
  QuickFixture b;
  std::vector<SiteConfig> sites(2);
  sites[0].root = a.root;
  sites[0].php_worker = a.settings;
  sites[1].root = b.root;
  sites[1].php_worker = b.settings;
  Loop loop;

  // The shutdown request comes while the first worker starts.
  auto soon = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto interrupted = loop.run(ManagedPhpWorkers::start(sites, loop.executors(), soon, kQuick));
  EXPECT_EQ(error_text(interrupted), "startup interrupted");

  // The second site's launch fails: the first site's worker is stopped again.
  sites[1].php_worker->binary_sha256 = std::string(64, '0');
  auto never = []() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto failed = loop.run(ManagedPhpWorkers::start(sites, loop.executors(), never, kQuick));
  EXPECT_EQ(error_text(failed), "PHP executable hash does not match the configured pin");
  // The caller gets only the error and no object to stop the first worker with, so the failed
  // start itself has to end it and release its directory.
  EXPECT_EQ(wait_processes_gone(a.runtime, 10s), std::vector<int>());
  EXPECT_EQ(wait_processes_gone(b.runtime, 10s), std::vector<int>());
  EXPECT_TRUE(claim_worker_runtime_dir(a.runtime));
}

// The server is a child process of the test: no php-cgi may outlive it, killed or not.
TEST(ManagedWorkers, NoPhpCgiOutlivesItsServer) {
  for (bool sigkill : {true, false}) {
    SCOPED_TRACE(sigkill ? "SIGKILL" : "exit");
    QuickFixture fx;
    // The loop is created inside the child because a fork copies only the calling thread; a loop
    // made before it would have no running threads there.
    const int owner = kestro::testing::fork_owner(
        [&] {
          static Loop* loop = new Loop;  // lives as long as the owner; never cleaned up
          static std::optional<PhpWorker> kept;
          auto worker = loop->run(launch_verified_php_worker(fx.settings, fx.root, loop->executors(), kQuick));
          if (!worker) return false;
          // The static keeps the worker from being dropped when the lambda returns, which would
          // stop it while its owner is still alive and make the test prove nothing.
          kept = std::move(*worker);
          return true;
        },
        !sigkill);
    ASSERT_GT(owner, 0);
    if (sigkill) {
      EXPECT_EQ(processes_with_argument(fx.runtime).size(), 1u);
      ::kill(owner, SIGKILL);
    }
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    // In both passes the process must disappear, but not necessarily at the moment its owner does,
    // so it gets up to 10 seconds.
    EXPECT_EQ(wait_processes_gone(fx.runtime, 10s), std::vector<int>());
  }
}

}  // namespace
}  // namespace kestro::php_worker
