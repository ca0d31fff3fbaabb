// Isolated PHP profiles: the owner marker and the checked removal of a profile directory, the
// registry's admission, failure memory and eviction, and the end of profiles (idle sweep and
// drain), with real php-cgi workers.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>

#include "common/hash.hpp"
#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::processes_with_argument;
using kestro::testing::TempDir;
using kestro::testing::wait_processes_gone;
using testing::error_text;
using testing::Loop;
using testing::WorkerFixture;

std::shared_ptr<PhpProfileRegistry> test_registry(Loop& loop, ProfileTimings timings = {}) {
  return new_php_profile_registry(loop.executors(), timings);
}

std::vector<std::string> entries_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool owned(PhpProfileRegistry& registry, const std::string& path) {
  std::lock_guard lock(registry.owned_mutex);
  return std::find(registry.owned_directories.begin(), registry.owned_directories.end(), path) !=
         registry.owned_directories.end();
}

TEST(PhpProfileRegistry, AFreshRegistryReportsItsCapacity) {
  Loop loop;
  auto registry = test_registry(loop);
  EXPECT_EQ(compact_json(php_profiles_status_json(*registry)),
            R"({"closed":false,"maximum_extra_profiles":8,"uncertain_shutdowns":0,"used_extra_profiles":0})");
}

// The marker is exactly the compact object, written once: an existing one is neither overwritten
// nor accepted, and a link in place of the directory is refused.
TEST(PhpProfileMarker, IsWrittenOnceAndExactly) {
  Loop loop;
  auto registry = test_registry(loop);
  TempDir tmp;
  const std::string dir = tmp.mkdir("p1-00000000-1").string();
  ::chmod(dir.c_str(), 0700);
  auto marked = write_profile_owner_marker(dir, registry, "ab:1");
  ASSERT_TRUE(marked) << error_text(marked);
  const std::string expected = "{\"owner_pid\":" + std::to_string(::getpid()) +
                               ",\"schema\":\"kestrohttp-owned-php-profile/1\",\"token\":\"ab:1\"}";
  EXPECT_EQ(kestro::testing::read_file(dir + "/profile-owner.json"), expected);
  EXPECT_EQ(marked->marker, expected);
  EXPECT_TRUE(owned(*registry, dir));

  auto again = write_profile_owner_marker(dir, registry, "cd:2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);
  EXPECT_EQ(kestro::testing::read_file(dir + "/profile-owner.json"), expected);

  const fs::path link = tmp.path() / "p1-00000000-2";
  fs::create_directory_symlink(dir, link);
  EXPECT_EQ(error_text(write_profile_owner_marker(link.string(), registry, "ef:3")),
            "profile cleanup refuses nonordinary or linked entries");
}

// The removal: a directory holding the names of a worker's runtime set goes entirely (PHP's tmp
// emptied, a link in it removed and never followed); anything unexpected refuses the whole
// removal before a single file is touched, and the path stays owned.
TEST(PhpProfileCleanup, RemovesTheRuntimeSetAndRefusesAnythingElseUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool removed;
  };
  const auto file = [](const fs::path& path, const char* text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  TempDir outside;
  const fs::path kept = outside.write("kept.txt", "kept");
  const std::vector<Case> cases = {
      {"only the marker", [](const fs::path&) {}, true},
      {"a whole runtime set",
       [&](const fs::path& d) {
         for (const char* name : {"php.ini", "probe.php", "operator-ini-provenance.json", "worker.log", "previous.log",
                                  "php-errors.log", "supervisor.lock"})
           file(d / name);
         for (const char* name : {"10-operator-000.ini", "10-operator-127.ini", "80-local.ini", "99-policy.ini"})
           file(d / "ini.d" / name);
         file(d / "tmp" / "phpA1b2");
         file(d / "tmp" / "inspect-1" / "nested" / "left");
         fs::create_symlink(kept, d / "tmp" / "link");
         fs::permissions(d / "tmp", fs::perms::owner_all, fs::perm_options::replace);
       },
       true},
      {"an empty ini.d", [&](const fs::path& d) { fs::create_directory(d / "ini.d"); }, true},
      {"an unknown file", [&](const fs::path& d) { file(d / "notes.txt"); }, false},
      {"operator file 128", [&](const fs::path& d) { file(d / "ini.d" / "10-operator-128.ini"); }, false},
      {"two-digit operator file", [&](const fs::path& d) { file(d / "ini.d" / "10-operator-12.ini"); }, false},
      {"worker.log as a directory", [&](const fs::path& d) { fs::create_directory(d / "worker.log"); }, false},
      {"php.ini as a link", [&](const fs::path& d) { fs::create_symlink(kept, d / "php.ini"); }, false},
      {"a changed marker",
       [&](const fs::path& d) {
         std::ofstream(d / "profile-owner.json", std::ios::app) << " ";
       },
       false},
  };
  Loop loop;
  auto registry = test_registry(loop);
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = (tmp.path() / "p1-00000000-1").string();
    ::mkdir(dir.c_str(), 0700);
    auto marked = write_profile_owner_marker(dir, registry, "ab:1");
    ASSERT_TRUE(marked) << c.name << ": " << error_text(marked);
    c.arrange(dir);
    const std::vector<std::string> before = entries_below(dir);
    EXPECT_EQ(cleanup_php_profile(std::move(*marked)), c.removed) << c.name;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(dir)) << c.name;
      EXPECT_FALSE(owned(*registry, dir)) << c.name;
    } else {
      EXPECT_EQ(entries_below(dir), before) << c.name;
      EXPECT_TRUE(owned(*registry, dir)) << c.name;
    }
  }
  EXPECT_EQ(kestro::testing::read_file(kept), "kept");
}

// A supervisor's claim on the directory (its lock) refuses the removal.
TEST(PhpProfileCleanup, ALockedSupervisorLockRefusesTheRemoval) {
  Loop loop;
  auto registry = test_registry(loop);
  TempDir tmp;
  const std::string dir = (tmp.path() / "p1-00000000-1").string();
  ::mkdir(dir.c_str(), 0700);
  auto marked = write_profile_owner_marker(dir, registry, "ab:1");
  ASSERT_TRUE(marked);
  auto claim = claim_worker_runtime_dir(dir);
  ASSERT_TRUE(claim) << error_text(claim);
  EXPECT_FALSE(cleanup_php_profile(std::move(*marked)));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "profile-owner.json"));
  EXPECT_TRUE(owned(*registry, dir));
}

TEST(PhpProfileRegistry, PublicRootsMayNeitherContainNorLieInAnOwnedDirectory) {
  Loop loop;
  auto registry = test_registry(loop);
  registry->owned_directories = {"/srv/run/p1-00000000-1"};
  struct Case {
    std::vector<std::string> roots;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"/srv/www"}, false},
      {{"/srv/www", "/srv/run"}, true},
      {{"/srv/run/p1-00000000-1/tmp"}, true},
      {{"/srv/run/p1-00000000-10"}, false},
      {{"/"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text(check_profile_outside_public_roots(*registry, c.roots)),
              c.refused ? "public roots cannot expose an owned PHP profile runtime" : "")
        << c.roots.back();
}

// Starts that wait for profile permits queue first come, first served, and each is woken as a
// permit frees, with nothing but ready work run (no timer of its own has to fire); nobody
// overtakes a waiter at the front that needs more permits, and one that gives up lets the ones
// behind it go on.
TEST(PhpProfileRegistry, CapacityWaitersAreWokenInTheirOrderWhenPermitsFree) {
  asio::io_context io;
  auto working = asio::make_work_guard(io);  // poll() may be called again after it ran dry
  ProfileCapacity capacity(2);
  std::vector<std::string> served;
  const auto wait = [&](std::string name, std::uint32_t count, std::chrono::milliseconds limit) {
    asio::co_spawn(io, [&, name, count, limit]() -> asio::awaitable<void> {
      const bool got = co_await capacity.acquire(count, limit);
      served.push_back(name + (got ? "" : " gave up"));
    }, asio::detached);
  };
  wait("first", 2, 60s);
  io.poll();
  EXPECT_EQ(served, std::vector<std::string>({"first"}));
  wait("a", 1, 60s);
  wait("b", 1, 60s);
  io.poll();
  EXPECT_EQ(served.size(), 1u);
  capacity.release(1);
  io.poll();
  EXPECT_EQ(served, std::vector<std::string>({"first", "a"}));
  capacity.release(1);
  io.poll();
  EXPECT_EQ(served, std::vector<std::string>({"first", "a", "b"}));

  // "big" waits for two permits at the front; "small", behind it, is not served from one.
  wait("big", 2, 200ms);
  wait("small", 1, 60s);
  io.poll();
  capacity.release(1);
  io.poll();
  EXPECT_EQ(served.size(), 3u);
  io.run_for(2s);  // "big" gives up at its limit; "small" then takes the free permit
  EXPECT_EQ(served, std::vector<std::string>({"first", "a", "b", "big gave up", "small"}));
  EXPECT_EQ(capacity.available(), 0u);
}

// Eviction prefers rows no request holds, then the least recently used; among equals the first.
TEST(PhpProfileRegistry, EvictionPrefersIdleThenLeastRecentlyUsedRows) {
  const auto profile = [] {
    return std::shared_ptr<PhpProfile>(new PhpProfile{ProfileTeardown(std::nullopt, nullptr, PhpWorker{}, 0), {}, {}, {}});
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ProfileEntry> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(ProfileEntry{"k" + std::to_string(i), "d", t0 + std::chrono::seconds(i), profile()});
  EXPECT_EQ(choose_profile_to_evict({}), std::nullopt);
  EXPECT_EQ(choose_profile_to_evict(rows), 0u);
  const auto held0 = rows[0].profile;  // in use now
  EXPECT_EQ(choose_profile_to_evict(rows), 1u);
  rows[3].last_used = t0 - 1s;
  EXPECT_EQ(choose_profile_to_evict(rows), 3u);
  std::vector<std::shared_ptr<PhpProfile>> held;
  for (const ProfileEntry& row : rows) held.push_back(row.profile);
  EXPECT_EQ(choose_profile_to_evict(rows), 3u);  // all in use: the least recently used all the same

  std::vector<FailedProfile> failures = {{"a", t0}, {"b", t0 + 2s}, {"c", t0 - 1s}};
  prune_recent_failures(failures, t0);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].key, "b");
}

// Profiles with real php-cgi: short sweep and idle times, the fixture's worker settings.
class ProfilesWithPhp : public ::testing::Test {
 protected:
  static constexpr ProfileTimings kTimings{.sweep_period = 100ms,
                                           .idle_limit = 600ms,
                                           .capacity_wait = 300ms,
                                           .failure_refusal = 2000ms,
                                           .shutdown_wait = 3000ms};

  void SetUp() override {
    fx.settings.required_modules.clear();
    renew(kTimings);
  }

  // A new registry and view; the old view, if any, is shut down.
  void renew(ProfileTimings timings) {
    registry = test_registry(loop, timings);
    auto built = build_managed_php_view(fx.settings, fx.root, {fx.root}, PhpPoolSettings{}, "baseline",
                                        "unix:/nonexistent", nullptr, nullptr, registry);
    ASSERT_TRUE(built) << error_text(built);
    view = *built;
  }

  void TearDown() override {
    if (view) shutdown_php_profiles(*view);
    // Every teardown has ended once its permit is back, or it was quarantined.
    wait_for([&] {
      return registry->capacity.available() + registry->uncertain_shutdowns.load() >= kMaxExtraProfiles;
    });
    view.reset();
    EXPECT_EQ(wait_processes_gone(fx.path("") , 10s), std::vector<int>());
  }

  template <class Pred>
  static bool wait_for(Pred done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
  }

  // A chain of one php.ini with `text`, for the script directory `directory`.
  static LocalIniProfile chain(const std::string& directory, const std::string& text) {
    auto file = std::make_shared<LocalIniFile>();
    file->path = directory + "/php.ini";
    file->text = text;
    file->sha256 = sha256(text);
    LocalIniProfile profile;
    profile.directory = directory;
    profile.key = to_hex(sha256(directory + "\n" + text));
    profile.files.push_back(std::move(file));
    return profile;
  }

  Result<ManagedPhpHandle> obtain(const LocalIniProfile& profile) {
    return loop.run(managed_php_backend(view, profile));
  }

  std::vector<fs::path> profile_dirs() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(fx.tmp.path()))
      if (entry.path().filename().string().starts_with("p" + std::to_string(::getpid()) + "-"))
        out.push_back(entry.path());
    return out;
  }

  Json used() const { return php_profiles_status_json(*registry)["used_extra_profiles"]; }

  WorkerFixture fx;
  Loop loop;
  std::shared_ptr<PhpProfileRegistry> registry;
  std::shared_ptr<ManagedPhpView> view;
};

// Two requests for the same new chain at once share one profile; its directory is named after
// the process, the definition and the sequence; it serves until idle and is then removed.
TEST_F(ProfilesWithPhp, OneProfilePerChainUntilIdle) {
  const LocalIniProfile p = chain("blog", "precision = 9\n");
  auto first_future = std::async(std::launch::async, [&] { return obtain(p); });
  auto second = obtain(p);
  auto first = first_future.get();
  ASSERT_TRUE(first) << error_text(first);
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(first->profile, second->profile);
  EXPECT_EQ(used(), 1);

  const std::vector<fs::path> dirs = profile_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string digest = to_hex(sha256(view->settings_identity)).substr(0, 8);
  EXPECT_EQ(dirs[0].filename().string(), "p" + std::to_string(::getpid()) + "-" + digest + "-1");
  EXPECT_EQ(*first->endpoint, "unix:" + dirs[0].string() + "/php-cgi.sock");
  EXPECT_TRUE(worker_status_is_ready(*first->status));
  const Json document = php_worker_status(*first->status);
  EXPECT_EQ(document["status"], "ready");

  // Held by a request, it outlives the idle limit; let go, the sweep retires it.
  std::this_thread::sleep_for(kTimings.idle_limit + 3 * kTimings.sweep_period);
  EXPECT_TRUE(fs::exists(dirs[0]));
  first = Error("released");
  second = Error("released");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(dirs[0]); }));
  EXPECT_TRUE(wait_for([&] { return used() == 0; }));
  EXPECT_EQ(registry->uncertain_shutdowns.load(), 0u);
  EXPECT_EQ(processes_with_argument(dirs[0].string() + "/"), std::vector<int>());
}

// A start that fails is remembered for the refusal time: the same chain is refused at once, a
// changed chain is tried, and the sequence number of the failed start is not reused. Busy from a
// full capacity is not remembered.
TEST_F(ProfilesWithPhp, FailedStartsAreRefusedForAWhileAndBusyIsNot) {
  const LocalIniProfile broken = chain("a", "a = \"unterminated\n");
  auto failed = obtain(broken);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(is_profile_busy(failed.error()));
  EXPECT_TRUE(profile_dirs().empty());
  EXPECT_EQ(used(), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(obtain(broken)),
            "unchanged local PHP INI profile recently failed; fix configuration or retry after two seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

  ASSERT_TRUE(loop.run(registry->capacity.acquire(kMaxExtraProfiles, 1s)));
  const LocalIniProfile fine = chain("a", "precision = 9\n");
  auto busy = obtain(fine);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is_profile_busy(busy.error()));
  EXPECT_EQ(busy.error().message(), "local PHP profile capacity is busy; retry shortly");
  registry->capacity.release(kMaxExtraProfiles);

  auto started = obtain(fine);
  ASSERT_TRUE(started) << error_text(started);
  const std::vector<fs::path> dirs = profile_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].filename().string().ends_with("-2")) << dirs[0];
}

// A view keeps at most four rows: a fifth directory evicts the least recently used idle one, and
// a new chain for a directory replaces that directory's row first.
TEST_F(ProfilesWithPhp, AFullTableEvictsAndAChangedChainReplacesItsRow) {
  ProfileTimings no_sweep = kTimings;
  no_sweep.idle_limit = 600s;
  renew(no_sweep);
  for (const char* directory : {"a", "b", "c", "d"}) ASSERT_TRUE(obtain(chain(directory, "precision = 9\n")));
  ASSERT_TRUE(admit_profile_request(*view, chain("a", "precision = 9\n").key));  // "a" used last now
  ASSERT_TRUE(obtain(chain("e", "precision = 9\n")));
  std::vector<std::string> directories;
  {
    std::lock_guard lock(view->table_mutex);
    for (const ProfileEntry& row : view->table) directories.push_back(row.directory);
  }
  EXPECT_EQ(directories, (std::vector<std::string>{"a", "c", "d", "e"}));
  ASSERT_TRUE(obtain(chain("c", "precision = 8\n")));
  {
    std::lock_guard lock(view->table_mutex);
    directories.clear();
    for (const ProfileEntry& row : view->table) directories.push_back(row.directory);
  }
  EXPECT_EQ(directories, (std::vector<std::string>{"a", "d", "e", "c"}));
  EXPECT_TRUE(wait_for([&] { return profile_dirs().size() == 4u; }));
}

// The server's drain: with every profile removed it succeeds; a profile whose directory holds
// something unknown is quarantined, its permit never comes back and the drain times out.
TEST_F(ProfilesWithPhp, TheDrainConfirmsEveryProfileOrTimesOut) {
  auto live = obtain(chain("a", "precision = 9\n"));
  ASSERT_TRUE(live);
  live = Error("released");
  EXPECT_TRUE(loop.run(drain_php_profiles(*registry)));
  EXPECT_TRUE(profile_dirs().empty());
  EXPECT_EQ(error_text(obtain(chain("b", "precision = 9\n"))), "local PHP profile capacity is busy; retry shortly");

  renew(kTimings);
  ASSERT_TRUE(obtain(chain("c", "precision = 9\n")));
  const std::vector<fs::path> dirs = profile_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  std::ofstream(dirs[0] / "intruder.txt") << "x";
  const Status drained = loop.run(drain_php_profiles(*registry));
  EXPECT_EQ(error_text(drained), "isolated PHP profile shutdown did not confirm every owned worker stopped");
  EXPECT_EQ(compact_json(php_profiles_status_json(*registry)),
            R"({"closed":true,"maximum_extra_profiles":8,"uncertain_shutdowns":1,"used_extra_profiles":1})");
  EXPECT_TRUE(fs::exists(dirs[0] / "intruder.txt"));
  EXPECT_TRUE(owned(*registry, dirs[0].string()));
  // The worker itself was stopped before the directory was judged.
  EXPECT_EQ(wait_processes_gone(dirs[0].string() + "/", 10s), std::vector<int>());
}

// A profile's worker keeps PHP's temporary files in its own runtime directory.
TEST(PhpProfileWorker, PrivateTempPointsPhpAtTheRuntimeTmp) {
  WorkerFixture fx;
  fx.settings.private_temp = true;
  auto command = worker_command(fx.settings);
  ASSERT_TRUE(command);
  for (const char* name : {"TEMP=", "TMP=", "TMPDIR="})
    EXPECT_NE(std::find(command->environment.begin(), command->environment.end(), name + fx.runtime + "/tmp"),
              command->environment.end())
        << name;
}

// A supervisor cancelled while stopping has ended its worker's tree with it: the status says
// stopped, without a pid, so a profile's teardown counts it as stopped.
TEST(PhpProfileWorker, ACancelledSupervisorReportsItsWorkerStopped) {
  WorkerFixture fx;
  fx.settings.required_modules.clear();
  Loop loop;
  auto launched = loop.run(launch_verified_php_worker(fx.settings, fx.root, loop.executors(),
                                                      SupervisorTimings{.check_period = 2000ms, .stop_grace = 0ms}));
  ASSERT_TRUE(launched) << error_text(launched);
  PhpWorker worker = std::move(*launched);
  EXPECT_TRUE(loop.run(watch_profile_worker(worker)));
  const Json document = php_worker_status(*worker.status);
  EXPECT_EQ(document["status"], "stopped");
  EXPECT_TRUE(!document.contains("pid") || document["pid"].is_null()) << document.dump();
  EXPECT_EQ(wait_processes_gone(fx.runtime + "/", 10s), std::vector<int>());
}

}  // namespace
}  // namespace kestro::php_worker
