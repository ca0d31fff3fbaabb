// A managed worker's settings for tests: the real PHP-CGI binary with its pin and version, a
// public root and a private runtime directory in a temporary directory.
#pragma once

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/hash.hpp"
#include "config/config.hpp"
#include "php_workers/php_worker.hpp"
#include "support/support.hpp"

namespace kestro::php_worker::testing {

inline constexpr const char* kPhpCgi = "/usr/bin/php-cgi8.2";
inline constexpr const char* kPhpCgiDir = "/etc/php/8.2/cgi";
inline constexpr const char* kPhpCli = "/usr/bin/php8.2";

// PHP_VERSION of the installed CLI.
inline const std::string& installed_php_version() {
  static const std::string version = kestro::testing::run({kPhpCli, "-n", "-r", "echo PHP_VERSION;"}).out;
  return version;
}

// The outermost message of a failed result, or "" for a success.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string() : result.error().message();
}

struct WorkerFixture {
  kestro::testing::TempDir tmp;
  std::string root;
  std::string runtime;
  PhpWorkerSettings settings;

  WorkerFixture() {
    root = tmp.mkdir("www").string();
    runtime = (tmp.path() / "run").string();
    ::mkdir(runtime.c_str(), 0700);
    settings.kind = "cgi";
    settings.binary = kPhpCgi;
    settings.binary_sha256 = to_hex(*sha256_file(kPhpCgi));
    settings.expected_version = installed_php_version();
    settings.runtime_dir = runtime;
  }
  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
};

// An event loop on a thread of its own and a blocking pool, as the server has them.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }
  WorkerExecutors executors() { return {io_.get_executor(), pool_.get_executor()}; }

  // Runs `task` on the loop and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return std::move(*boost::asio::co_spawn(io_, optional_result(std::move(task)), boost::asio::use_future).get());
  }
  void run(boost::asio::awaitable<void> task) { boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get(); }

 private:
  // co_spawn wants a result it can default-construct.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{2};
  std::thread thread_;
};

}  // namespace kestro::php_worker::testing
