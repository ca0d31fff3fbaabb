// The managed workers of a server run: started one at a time in site order, found by site, and
// stopped all at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "php_workers/php_worker.hpp"
#include "request/request.hpp"

namespace kestro::php_worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Only the start-up lookup uses this cache: it holds one chain at most.
constexpr std::uint64_t kStartupCacheBytes = 2 * (kMaxLocalIniBytes + 512);
constexpr std::uint64_t kStartupCacheEntries = 66;

// The php.ini texts that apply to "index.php" at the site root, joined; empty when there are none.
Result<std::string> startup_local_ini(const std::string& root) {
  const DirectoryHandle directory = KESTRO_TRY(open_directory(root));
  BoundedCache cache(kStartupCacheBytes, kStartupCacheEntries);
  const LocalIniProfile profile = KESTRO_TRY(find_local_php_ini(cache, directory, "index.php"));
  return join_ini_texts(profile).value_or(std::string());
}

}  // namespace

asio::awaitable<Result<ManagedPhpWorkers>> ManagedPhpWorkers::start(
    const std::vector<SiteConfig>& sites, WorkerExecutors executors,
    std::function<asio::awaitable<void>()> shutdown_requested, SupervisorTimings timings) {
  ManagedPhpWorkers started;
  for (std::size_t index = 0; index < sites.size(); ++index) {
    const SiteConfig& site = sites[index];
    if (!site.php_worker) continue;
    auto found = co_await run_blocking(executors.blocking, [&site] { return startup_local_ini(site.root); });
    Result<std::string>& local = *found;
    if (!local) {
      co_await started.stop_all();
      co_return std::move(local).error();
    }
    PhpWorkerSettings settings = *site.php_worker;
    settings.local_ini_profile = std::move(*local);
    std::string root = site.root;
    auto launch = launch_verified_php_worker(std::move(settings), std::move(root), executors, timings);
    auto interrupt = shutdown_requested();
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
    started.workers_.emplace_back(index, std::move(*launched));
  }
  co_return std::move(started);
}

const PhpWorker* ManagedPhpWorkers::find(std::size_t site_index) const noexcept {
  for (const auto& [index, worker] : workers_)
    if (index == site_index) return &worker;
  return nullptr;
}

asio::awaitable<void> ManagedPhpWorkers::stop_all() {
  if (workers_.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, await_worker_exit(workers_.front().second), asio::deferred));
  std::vector<Op> stops;
  stops.reserve(workers_.size());
  for (auto& entry : workers_)
    stops.push_back(asio::co_spawn(executor, await_worker_exit(entry.second), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(stops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace kestro::php_worker
