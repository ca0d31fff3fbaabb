// The managed workers of a server run: started one at a time in site order, found by site, and
// stopped all at once; the choice of back end for a managed site's request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "php_workers/php_worker.hpp"

namespace kestro::php_worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Only the start-up lookup uses this cache: it holds one chain at most.
constexpr std::uint64_t kStartupCacheBytes = 2 * (kMaxLocalIniBytes + 512);
constexpr std::uint64_t kStartupCacheEntries = 66;

// The local INI profile of "index.php" at the site root: what a site's worker is launched with.
Result<LocalIniProfile> startup_local_ini(const std::string& root) {
  // "index.php" has no directory part, so only the root itself is searched, and the script need
  // not exist. The cache ends with this call; the files live on through the profile's shared
  // pointers.
  const DirectoryHandle directory = KESTRO_TRY(open_directory(root));
  BoundedCache cache(kStartupCacheBytes, kStartupCacheEntries);
  return find_local_php_ini(cache, directory, "index.php");
}

bool is_php_ini(const std::shared_ptr<const LocalIniFile>& file) {
  return file->kind == LocalIniKind::php_ini;
}

// Shares the worker's status rather than copying its state, so routing sees later changes. The
// .user.ini files are dropped from the list but still count in baseline_key.
std::shared_ptr<const ManagedPhpSite> managed_site(const PhpWorker& worker, const PhpWorkerSettings& settings,
                                                   LocalIniProfile baseline) {
  auto site = std::make_shared<ManagedPhpSite>();
  site->endpoint = worker.endpoint;
  site->status = worker.status;
  site->lsapi = settings.kind == "lsapi";
  site->baseline_key = std::move(baseline.key);
  for (auto& file : baseline.files)
    if (is_php_ini(file)) site->baseline_php_ini.push_back(std::move(file));
  return site;
}

}  // namespace

// Equal keys settle the INI question at once. Otherwise the php.ini files of both chains are
// compared in step by path and digest. With a baseline of "php.ini", a chain that adds
// "blog/.user.ini" passes, while one that adds "blog/php.ini" is refused.
std::variant<ManagedPhpRoute, ManagedPhpRefusal> route_managed_php_request(const ManagedPhpSite& site,
                                                                          const LocalIniProfile& script_profile) {
  if (script_profile.key != site.baseline_key) {
    // Another chain: only its .user.ini files may differ, since PHP applies those by itself.
    auto baseline = site.baseline_php_ini.begin();
    for (const auto& file : script_profile.files) {
      if (!is_php_ini(file)) continue;
      if (baseline == site.baseline_php_ini.end() || (*baseline)->path != file->path ||
          (*baseline)->sha256 != file->sha256)
        return ManagedPhpRefusal{kManagedPhpUnavailableStatus, kLocalPhpIniNeedsProfileBody};
      ++baseline;
    }
    // Baseline files left over mean that the script's chain lacks a php.ini the worker was
    // launched with.
    if (baseline != site.baseline_php_ini.end())
      return ManagedPhpRefusal{kManagedPhpUnavailableStatus, kLocalPhpIniNeedsProfileBody};
  }
  if (!worker_status_is_ready(*site.status))
    return ManagedPhpRefusal{kManagedPhpUnavailableStatus, kManagedPhpUnavailableBody};
  return ManagedPhpRoute{site.endpoint, site.lsapi, worker_pool_generation(*site.status),
                         worker_kestrocache_ready(*site.status)};
}

// Workers start one after another, and each failure path stops those already running before it
// returns the error. A caller therefore receives either the full set or none. Entries keep the
// index into `sites`, which differs from their place in workers_ once a site without a worker is
// skipped.
asio::awaitable<Result<ManagedPhpWorkers>> ManagedPhpWorkers::start(
    const std::vector<SiteConfig>& sites, WorkerExecutors executors,
    std::function<asio::awaitable<void>()> shutdown_requested, SupervisorTimings timings) {
  ManagedPhpWorkers started;
  for (std::size_t index = 0; index < sites.size(); ++index) {
    const SiteConfig& site = sites[index];
    if (!site.php_worker) continue;
    auto found = co_await run_blocking(executors.blocking, [&site] { return startup_local_ini(site.root); });
    Result<LocalIniProfile>& local = *found;
    if (!local) {
      co_await started.stop_all();
      co_return std::move(local).error();
    }
    // The launch gets a changed copy; the configured settings stay as they are and are read again
    // below for managed_site.
    PhpWorkerSettings settings = *site.php_worker;
    settings.local_ini_profile = join_ini_texts(*local).value_or(std::string());
    std::string root = site.root;
    auto launch = launch_verified_php_worker(std::move(settings), std::move(root), executors, timings);
    auto interrupt = shutdown_requested();
    // Neither side runs before this await. The first to finish wins and the other is cancelled;
    // index 1 is the shutdown. A failed launch is also a finished one, since its error arrives as
    // a value.
    auto outcome = co_await (std::move(launch) || std::move(interrupt));
    if (outcome.index() == 1) {
      co_await started.stop_all();
      co_return Error("startup interrupted", ErrorKind::interrupted);
    }
    Result<PhpWorker> launched = std::move(std::get<0>(outcome));
    if (!launched) {
      co_await started.stop_all();
      co_return std::move(launched).error();
    }
    // The site must be built before the worker is moved into its entry on the next line.
    std::shared_ptr<const ManagedPhpSite> served = managed_site(*launched, *site.php_worker, std::move(*local));
    started.workers_.push_back(Entry{index, std::move(*launched), std::move(served)});
  }
  co_return std::move(started);
}

// The pointer leads into workers_ and must not be used after this object is gone. Null means that
// the site has no managed worker.
const PhpWorker* ManagedPhpWorkers::find(std::size_t site_index) const noexcept {
  for (const Entry& entry : workers_)
    if (entry.site_index == site_index) return &entry.worker;
  return nullptr;
}

std::shared_ptr<const ManagedPhpSite> ManagedPhpWorkers::site(std::size_t site_index) const noexcept {
  for (const Entry& entry : workers_)
    if (entry.site_index == site_index) return entry.site;
  return nullptr;
}

// The deferred operations begin together when the group is awaited, so the wait lasts as long as
// the slowest stop, not the sum. They hold references into workers_, which must not change
// meanwhile.
asio::awaitable<void> ManagedPhpWorkers::stop_all() {
  if (workers_.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, await_worker_exit(workers_.front().worker), asio::deferred));
  std::vector<Op> stops;
  stops.reserve(workers_.size());
  for (Entry& entry : workers_)
    stops.push_back(asio::co_spawn(executor, await_worker_exit(entry.worker), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(stops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace kestro::php_worker
