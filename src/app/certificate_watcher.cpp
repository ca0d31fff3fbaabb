// The certificate watcher: cheap file stamps of the TLS listeners' certificate and key files every
// 2 seconds, and a reload when they change.
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app.hpp"
#include "common/blocking.hpp"

namespace kestro {

namespace {

constexpr std::chrono::seconds kCheckPeriod{2};

// Absent when the file's metadata cannot be read; else its size and modification time.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
using Stamps = std::vector<std::optional<FileStamp>>;

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The stamps of the current generation's watched files, in order (the same file named twice is
// stamped twice).
boost::asio::awaitable<Stamps> certificate_file_identities(const ServerState& state) {
  std::vector<std::string> paths = certificate_file_paths(current_generation(*state.reload->generations)->config);
  if (paths.empty()) co_return Stamps{};
  // The work is a named object: a capturing lambda built inside the co_await expression would be
  // destroyed twice by this compiler's coroutine lowering.
  auto work = [paths = std::move(paths)] {
    Stamps stamps;
    stamps.reserve(paths.size());
    for (const std::string& path : paths) stamps.push_back(stamp_of(path));
    return stamps;
  };
  std::optional<Stamps> stamps = co_await run_blocking(state.blocking->get_executor(), std::move(work));
  co_return std::move(*stamps);
}

}  // namespace

boost::asio::awaitable<Status> reload_task(std::shared_ptr<ServerState> state, std::shared_ptr<ShutdownFlag> shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  Stamps baseline = co_await certificate_file_identities(*state);
  for (;;) {
    boost::asio::steady_timer timer(executor, kCheckPeriod);
    auto woke = co_await (shutdown->wait() || timer.async_wait(use_nothrow));
    if (woke.index() == 0 || shutdown->is_set()) co_return ok();
    Stamps stamps = co_await certificate_file_identities(*state);
    if (stamps == baseline) continue;
    baseline = std::move(stamps);
    // The outcome is counted and logged by the reload; a rejected change is not retried until the
    // files change again.
    co_await run_reload(state, ReloadTrigger::certificate_change);
  }
}

}  // namespace kestro
