// A small HTTP/3 load generator on the test client: `connections` QUIC connections, each with
// `streams` requests in flight in rounds, `requests` GETs of one path in all. Prints requests per
// second and bytes per second; exits 1 when a request fails.
//
//   h3load PORT PATH [requests] [connections] [streams]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/h3_client.hpp"

int main(int argc, char** argv) {
  using namespace kestro::testing;
  if (argc < 3) {
    std::fprintf(stderr, "usage: h3load PORT PATH [requests] [connections] [streams]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const long requests = argc > 3 ? std::atol(argv[3]) : 10000;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 10;
  const int streams = argc > 5 ? std::atoi(argv[5]) : 10;

  std::atomic<long> next{0}, done{0}, failed{0};
  std::atomic<unsigned long long> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      try {
        H3ClientOptions options;
        options.keep_bodies = false;
        H3Client client(port, options);
        for (;;) {
          std::vector<H3Request> batch;
          while (static_cast<int>(batch.size()) < streams && next.fetch_add(1) < requests)
            batch.push_back(h3_get(port, path));
          if (batch.empty()) break;
          client.send(batch);
          if (!client.wait_streams(std::chrono::seconds(60))) {
            failed += static_cast<long>(batch.size());
            break;
          }
          for (const H3Reply& reply : client.replies()) {
            if (reply.status == 200 && reply.complete) {
              ++done;
              bytes += reply.body_bytes;
            } else {
              ++failed;
            }
          }
          client.forget_replies();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection failed: %s\n", e.what());
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("finished in %.3fs, %.1f req/s, %.1f MB/s; %ld done, %ld failed\n", seconds, done / seconds,
              static_cast<double>(bytes) / seconds / 1e6, done.load(), failed.load());
  return failed == 0 ? 0 : 1;
}
