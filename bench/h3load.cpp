// A small HTTP/3 load generator on the test client: `connections` QUIC connections, one thread
// each, every one keeping `streams` requests in flight (a new one starts as soon as one ends, as
// h2load does), `requests` GETs of one path in all. Prints requests per second and bytes per
// second; exits 1 when a request fails: it breaks off, or its status is not `status` (200 unless
// given; 403 or 404 to load the server with refusals).
//
//   h3load PORT PATH [requests] [connections] [streams] [status]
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
  using clock = std::chrono::steady_clock;
  if (argc < 3) {
    std::fprintf(stderr, "usage: h3load PORT PATH [requests] [connections] [streams] [status]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const long requests = argc > 3 ? std::atol(argv[3]) : 10000;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 10;
  const int streams = argc > 5 ? std::atoi(argv[5]) : 10;
  const int status = argc > 6 ? std::atoi(argv[6]) : 200;

  std::atomic<long> next{0}, done{0}, failed{0};
  std::atomic<unsigned long long> bytes{0};
  const auto start = clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      try {
        H3ClientOptions options;
        options.keep_bodies = false;
        options.coalesced_receive = true;
        H3Client client(port, options);
        const H3Request request = h3_get(port, path);
        std::vector<H3Request> batch;
        std::vector<bool> counted;   // per reply: its end has been counted
        std::size_t first_open = 0;  // replies before this one have all been counted
        int in_flight = 0;
        bool more = true;
        auto last_progress = clock::now();
        for (;;) {
          // The requests that may start now leave together, as h2load writes them.
          std::size_t starting = 0;
          while (more && in_flight + static_cast<int>(starting) < streams &&
                 starting < client.stream_credit()) {
            if (next.fetch_add(1) >= requests) {
              more = false;
              break;
            }
            ++starting;
          }
          if (starting > 0) {
            batch.assign(starting, request);
            client.send(batch);
            in_flight += static_cast<int>(starting);
          }
          if (in_flight == 0) break;
          client.step(std::chrono::milliseconds(100));
          const std::vector<H3Reply>& replies = client.replies();
          counted.resize(replies.size(), false);
          for (std::size_t i = first_open; i < replies.size(); ++i) {
            const H3Reply& reply = replies[i];
            if (!reply.closed || counted[i]) continue;
            counted[i] = true;
            if (reply.status == status && reply.complete) {
              ++done;
              bytes += reply.body_bytes;
            } else {
              ++failed;
            }
            --in_flight;
            last_progress = clock::now();
          }
          while (first_open < counted.size() && counted[first_open]) ++first_open;
          if (client.closed() || clock::now() - last_progress > std::chrono::seconds(60)) {
            failed += in_flight;
            break;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection failed: %s\n", e.what());
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("finished in %.3fs, %.1f req/s, %.1f MB/s; %ld done, %ld failed\n", seconds, done / seconds,
              static_cast<double>(bytes) / seconds / 1e6, done.load(), failed.load());
  return failed == 0 ? 0 : 1;
}
