// Peak resident memory of one verified download, for bench/download_memory.sh.
//
//   download_memory_bench port                       prints the port of the build's test origins
//   download_memory_bench URL SHA256 BYTES DEST      downloads the artifact into DEST (a new file)
//                                                    and prints bytes, seconds and peak RSS (KiB)
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/release.hpp"
#include "updates/updates.hpp"

namespace asio = boost::asio;

namespace {

// Takes the artifact and the destination by value so that the coroutine frame owns them: the
// string made from argv at the co_spawn call is gone before context.run() starts the body.
asio::awaitable<std::optional<kestro::Result<kestro::DownloadReceipt>>> download(kestro::VerifiedArtifact artifact,
                                                                                std::string destination,
                                                                                asio::any_io_executor pool) {
  co_return co_await kestro::download_verified_artifact(std::move(artifact), destination, pool);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "port") {
    if (kestro::release::kMirrorConnectTo.empty()) {
      std::fprintf(stderr, "built without KESTRO_TEST_ORIGINS\n");
      return 1;
    }
    // The port is what follows the last colon: an entry ending in ":8443" prints 8443. Without a
    // colon, npos + 1 wraps to 0 and the whole entry is printed.
    const std::string_view pin = kestro::release::kMirrorConnectTo[0];
    std::printf("%s\n", std::string(pin.substr(pin.rfind(':') + 1)).c_str());
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s port | URL SHA256 BYTES DEST\n", argv[0]);
    return 2;
  }
  const kestro::VerifiedArtifact artifact{argv[1], argv[2], std::strtoull(argv[3], nullptr, 10)};
  asio::io_context context;
  asio::thread_pool pool(1);
  std::optional<kestro::Result<kestro::DownloadReceipt>> result;
  const auto start = std::chrono::steady_clock::now();
  // This only queues the coroutine. If it ends with an exception, the handler gets an empty
  // optional and result stays empty, which is reported below as "no result".
  asio::co_spawn(context, download(artifact, argv[4], pool.get_executor()),
                 [&](std::exception_ptr, std::optional<kestro::Result<kestro::DownloadReceipt>> r) {
                   if (r) result = std::move(*r);
                 });
  // Returns once the coroutine and its handler have finished, so result can be read without a
  // lock.
  context.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pool.join();
  if (!result || !*result) {
    std::fprintf(stderr, "%s", result ? kestro::render_error_report(result->error()).c_str() : "no result\n");
    return 1;
  }
  // ru_maxrss is the high-water mark of the process's whole life, in KiB on Linux; one download
  // per process keeps earlier downloads out of the figure.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes=%llu seconds=%.2f peak_rss_kib=%ld attempts=%llu\n",
              static_cast<unsigned long long>((*result)->bytes), seconds, usage.ru_maxrss,
              static_cast<unsigned long long>((*result)->attempts));
  return 0;
}
