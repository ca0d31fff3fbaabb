/*
 * Checks the worker's status record and the decisions built on it, without starting a PHP process.
 * Hand-made Facts stand for what a probe reports; they go into a PhpWorkerStatus, which is then
 * moved through the states a supervisor would give it. The pool generation is the thread through
 * these tests: it starts at 1 and rises when a pid goes and when a new one comes. The rest covers
 * cutting oversized logs, the restart budget with made-up points in time, and the choice between
 * routing a request and refusing it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_text;
using testing::WorkerFixture;

// The smallest set of facts for a plain CGI worker. It holds no object-cache report, so a status
// built from it is ready but not ready for the object cache.
Facts facts_of(std::string version, std::vector<std::string> modules = {"Core"}) {
  Facts f;
  f.version = std::move(version);
  f.sapi = "cgi-fcgi";
  f.modules = std::move(modules);
  f.memory_limit = "256M";
  return f;
}

// Facts whose object-cache report passes the attestation.
Facts attested_facts() {
  // The version is the same in the probe and in its stats. The pid in the stats, 7, matches none
  // of the pids the tests give the worker, and the attestation passes all the same.
  Facts f = facts_of("8.2.1", {"Core", "kestrocache"});
  KestroCacheProbe probe;
  probe.version = "0.3.4-dev";
  probe.functions = {"kestrocache_set",      "kestrocache_add",         "kestrocache_get",
                     "kestrocache_get_many", "kestrocache_exists",      "kestrocache_exists_many",
                     "kestrocache_delete",   "kestrocache_purge_tag",   "kestrocache_clear_namespace",
                     "kestrocache_ticket",   "kestrocache_fill",        "kestrocache_stats",
                     "kestrocache_remember", "kestrocache_context_pack"};
  probe.stats = {{"version", "0.3.4-dev"},
                 {"scope", "process_local"},
                 {"configuration", {{"backend", "process_local"}}},
                 {"pid", 7}};
  f.kestrocache = probe;
  return f;
}

TEST(WorkerStatus, DocumentAtCreation) {
  PhpWorkerSettings settings;
  settings.kind = "cgi";
  settings.development_binary = true;
  PhpWorkerStatus status(settings, "unix:/run/w/php-cgi.sock", 4242, facts_of("8.2.1", {"Core", "date"}));
  // Comparing the whole text catches a missing, added or renamed key as well as a wrong value. The
  // keys come out in alphabetical order.
  EXPECT_EQ(compact_json(php_worker_status(status)),
            R"({"diagnostic":null,"endpoint":"unix:/run/w/php-cgi.sock","identity_trust":"explicit-development",)"
            R"("kestrocache":null,"kind":"cgi","log_truncations":0,"modules":["Core","date"],"pid":4242,)"
            R"("pool_generation":1,"restarts":0,"sapi":"cgi-fcgi","schema":"zorv-php-worker/1","status":"ready",)"
            R"("version":"8.2.1"})");
  EXPECT_TRUE(worker_status_is_ready(status));
  EXPECT_FALSE(worker_kestrocache_ready(status));
  settings.development_binary = false;
  EXPECT_EQ(PhpWorkerStatus(settings, "e", 1, facts_of("8.2.1")).document()["identity_trust"], "installed-binary");
}

TEST(WorkerStatus, TransitionsOfARestartAndAStop) {
  PhpWorkerSettings settings;
  settings.kind = "cgi";
  PhpWorkerStatus status(settings, "e", 100, attested_facts());
  EXPECT_TRUE(worker_kestrocache_ready(status));

  // A failing periodic probe keeps the worker serving but not for the object cache.
  status.probe_result(nullptr);
  EXPECT_TRUE(worker_status_is_ready(status));
  EXPECT_FALSE(worker_kestrocache_ready(status));
  EXPECT_EQ(status.document()["diagnostic"], "readiness probe temporarily unavailable; process remains alive");
  const Facts attested = attested_facts();
  status.probe_result(&attested);
  EXPECT_TRUE(worker_kestrocache_ready(status));

  // Exit and restart: the generation rises once for the pid that goes and once for the new one.
  set_worker_status(status, "recovering", std::nullopt, nullptr, "worker exited");
  EXPECT_FALSE(worker_status_is_ready(status));
  EXPECT_EQ(status.document()["kestrocache"], nullptr);
  EXPECT_EQ(status.document()["pid"], nullptr);
  EXPECT_EQ(status.document()["version"], "8.2.1");  // kept without facts
  status.set_restarts(1);
  // The new facts replace the old ones as a whole: the version changes, and the object-cache
  // report stays null because these facts have none.
  const Facts fresh = facts_of("8.2.2");
  set_worker_status(status, "ready", 200, &fresh, std::nullopt);
  EXPECT_EQ(worker_pool_generation(status), 3u);
  Json doc = status.document();
  EXPECT_EQ(doc["restarts"], 1);
  EXPECT_EQ(doc["version"], "8.2.2");
  EXPECT_EQ(doc["diagnostic"], nullptr);
  EXPECT_EQ(doc["kestrocache"], nullptr);

  // "stopping" keeps the pid (no new generation); "stopped" drops it (one more).
  set_worker_status(status, "stopping", 200, nullptr, std::nullopt);
  EXPECT_EQ(worker_pool_generation(status), 3u);
  EXPECT_FALSE(worker_status_is_ready(status));
  set_worker_status(status, "stopped", std::nullopt, nullptr, std::nullopt);
  EXPECT_EQ(worker_pool_generation(status), 4u);
  EXPECT_EQ(status.document()["status"], "stopped");
}

TEST(WorkerStatus, PoisonedRecord) {
  PhpWorkerSettings settings;
  PhpWorkerStatus status(settings, "e", 1, facts_of("8.2.1"));
  // Dropping pid 1 takes the generation from 1 to 2 before the record is poisoned.
  set_worker_status(status, "recovering", std::nullopt, nullptr, "worker exited");
  status.poison_for_test();
  // This update has no effect any more: the document stays "unavailable", and the generation stays
  // at 2 although a new pid is given.
  set_worker_status(status, "ready", 2, nullptr, std::nullopt);
  EXPECT_EQ(compact_json(php_worker_status(status)), R"({"status":"unavailable"})");
  EXPECT_FALSE(worker_status_is_ready(status));
  EXPECT_FALSE(worker_kestrocache_ready(status));
  EXPECT_EQ(worker_pool_generation(status), 2u);  // the last value, still readable
}

TEST(WorkerStatus, OversizedLogsAreCut) {
  WorkerFixture fx;
  const std::string run = fx.runtime;
  // Creates an empty file and stretches it to the wanted size, which costs no disk space even for
  // 20 MB.
  auto sized = [&](const std::string& name, off_t size) {
    fx.tmp.write("run/" + name, "");
    ASSERT_EQ(::truncate((run + "/" + name).c_str(), size), 0);
  };
  // The limit itself, 10 MiB, is still allowed; one byte more, as in the next step, gets the file
  // cut to zero.
  sized("worker.log", 10485760);
  EXPECT_EQ(*truncate_oversized_worker_logs(fx.settings), 0u);
  EXPECT_EQ(fs::file_size(run + "/worker.log"), 10485760u);
  sized("worker.log", 10485761);
  sized("php-errors.log", 20000000);
  sized("other.log", 20000000);
  // The result counts the files that were cut. other.log is just as large as php-errors.log but is
  // neither cut nor counted, so size alone does not decide.
  EXPECT_EQ(*truncate_oversized_worker_logs(fx.settings), 2u);
  EXPECT_EQ(fs::file_size(run + "/worker.log"), 0u);
  EXPECT_EQ(fs::file_size(run + "/php-errors.log"), 0u);
  EXPECT_EQ(fs::file_size(run + "/other.log"), 20000000u);
  // A link is never followed to cut its target.
  sized("target.log", 10485761);
  // The link's relative target lies in the same directory and is over the limit, so following the
  // link would cut it and return 1. Both real logs are empty by now and add nothing to the count.
  ASSERT_EQ(::symlink("target.log", (run + "/fpm.log").c_str()), 0);
  EXPECT_EQ(*truncate_oversized_worker_logs(fx.settings), 0u);
  EXPECT_EQ(fs::file_size(run + "/target.log"), 10485761u);
}

TEST(RestartBudget, WindowAndLimit) {
  using Clock = RestartBudget::Clock;
  // Time is passed in as an argument, so a window of 60 seconds can be tested without waiting.
  const Clock::time_point t0 = Clock::now();
  PhpWorkerSettings settings;  // 5 restarts in 60 seconds
  RestartBudget defaults;
  // Admits restarts at 0, 100, 200, 300 and 400 ms, which fills the budget.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(defaults.admit(t0 + std::chrono::milliseconds(100 * i), settings)) << i;
  EXPECT_FALSE(defaults.admit(t0 + 1s, settings));
  EXPECT_FALSE(defaults.admit(t0 + 59900ms, settings));  // 59.9 s old is 59 whole seconds
  // At 60 s the restart from 0 ms has left and four remain, so there is room for one. The two
  // refused attempts were not recorded; had they been, six entries would still block this one.
  EXPECT_TRUE(defaults.admit(t0 + 60s, settings));       // the first one left the window

  settings.max_restarts = 1;
  settings.restart_window_seconds = 10;
  RestartBudget one;
  EXPECT_TRUE(one.admit(t0, settings));
  // 9999 ms count as 9 whole seconds, which is still inside the window of 10.
  EXPECT_FALSE(one.admit(t0 + 9999ms, settings));
  EXPECT_TRUE(one.admit(t0 + 10s, settings));
  // The first restart has left the window and the refused attempt was never entered, so only the
  // latest one is counted.
  EXPECT_EQ(one.in_window(), 1u);
}

// A local INI file as find_local_php_ini gives it.
std::shared_ptr<const LocalIniFile> ini_file(std::string path, std::string_view text, LocalIniKind kind) {
  auto file = std::make_shared<LocalIniFile>();
  file->path = std::move(path);
  file->text = std::string(text);
  // The hash is taken from the text itself, so root_ini and edited_root below share the path
  // "php.ini" but differ in content and hash.
  file->sha256 = sha256(text);
  file->kind = kind;
  return file;
}

// A request of a managed site goes to its worker only while the worker is ready and only when the
// script's php.ini files are the ones the worker was launched with; .user.ini files may differ.
TEST(ManagedPhpRequests, RouteOrRefusal) {
  PhpWorkerSettings settings;
  settings.kind = "cgi";
  auto status = std::make_shared<PhpWorkerStatus>(settings, "unix:/run/w/php-cgi.sock", 10, facts_of("8.2.1"));
  const auto root_ini = ini_file("php.ini", "precision=9\n", LocalIniKind::php_ini);
  const auto root_user = ini_file(".user.ini", "display_errors=1\n", LocalIniKind::user_ini);
  const auto blog_ini = ini_file("blog/php.ini", "precision=5\n", LocalIniKind::php_ini);
  const auto blog_user = ini_file("blog/.user.ini", "x=1\n", LocalIniKind::user_ini);
  const auto edited_root = ini_file("php.ini", "precision=10\n", LocalIniKind::php_ini);

  ManagedPhpSite site;
  site.endpoint = "unix:/run/w/php-cgi.sock";
  site.status = status;
  site.baseline_key = "root-key";
  // Only the php.ini belongs to the baseline. The .user.ini files are left out because they may
  // differ from request to request without needing another worker.
  site.baseline_php_ini = {root_ini};

  const std::string needs_profile(kLocalPhpIniNeedsProfileBody);
  struct Case {
    const char* name;
    LocalIniProfile profile;
    std::string refusal;  // empty: routed to the worker
  };
  // The profile key does not decide alone: "blog-key" differs from "root-key", yet the request is
  // routed because its php.ini list is still just the root one. A file added, edited or missing
  // from that list leads to the refusal.
  const std::vector<Case> cases = {
      {"the baseline itself", {"", "root-key", {root_ini, root_user}}, ""},
      {"another .user.ini", {"blog", "blog-key", {root_ini, root_user, blog_user}}, ""},
      {"a php.ini of its own", {"blog", "blog-key2", {root_ini, blog_ini}}, needs_profile},
      {"the root php.ini edited", {"", "edited-key", {edited_root}}, needs_profile},
      {"no php.ini at all", {"", "empty-key", {}}, needs_profile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routed = route_managed_php_request(site, c.profile);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<ManagedPhpRoute>(routed));
      const auto& route = std::get<ManagedPhpRoute>(routed);
      EXPECT_EQ(route.endpoint, "unix:/run/w/php-cgi.sock");
      EXPECT_FALSE(route.lsapi);
      EXPECT_EQ(route.pool_generation, 1u);
      EXPECT_FALSE(route.capabilities);
    } else {
      ASSERT_TRUE(std::holds_alternative<ManagedPhpRefusal>(routed));
      EXPECT_EQ(std::get<ManagedPhpRefusal>(routed).status, 503u);
      EXPECT_EQ(std::get<ManagedPhpRefusal>(routed).body, c.refusal);
    }
  }

  // Not ready: every request is refused at once; ready again with an attested object cache, PHP
  // gets the capabilities and the pool its new generation.
  const LocalIniProfile baseline{"", "root-key", {root_ini}};
  // The first round drops pid 10 and takes the generation to 2. The other rounds have no pid to
  // drop and leave it there, so the new pid 11 below makes it 3.
  for (const char* state : {"recovering", "stopping", "stopped", "failed"}) {
    status->set(state, std::nullopt, nullptr, std::nullopt);
    auto refused = route_managed_php_request(site, baseline);
    ASSERT_TRUE(std::holds_alternative<ManagedPhpRefusal>(refused)) << state;
    EXPECT_EQ(std::get<ManagedPhpRefusal>(refused).body, kManagedPhpUnavailableBody);
  }
  const Facts attested = attested_facts();
  status->set("ready", 11, &attested, std::nullopt);
  auto routed = route_managed_php_request(site, baseline);
  ASSERT_TRUE(std::holds_alternative<ManagedPhpRoute>(routed));
  EXPECT_EQ(std::get<ManagedPhpRoute>(routed).pool_generation, 3u);
  EXPECT_TRUE(std::get<ManagedPhpRoute>(routed).capabilities);
  // The last state recorded was "ready", but a poisoned record can no longer vouch for the worker,
  // so the request is refused.
  status->poison_for_test();
  EXPECT_TRUE(std::holds_alternative<ManagedPhpRefusal>(route_managed_php_request(site, baseline)));
}

}  // namespace
}  // namespace kestro::php_worker
