// A small HTTP/3 load generator on the test client: `connections` QUIC connections, every one
// keeping `streams` requests in flight (a new one starts as soon as one ends, as h2load does),
// `requests` GETs of one path in all. The connections are spread over one thread per CPU the
// process may run on (at most one per connection), each thread driving its own from one poll
// loop, as h2load's -t threads do. Prints requests per second and bytes per second; exits 1 when a
// request fails: it breaks off, or its status is not `status` (200 unless given; 403 or 404 to
// load the server with refusals).
//
//   h3load PORT PATH [requests] [connections] [streams] [status]
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/h3_client.hpp"

namespace {

using namespace kestro::testing;
using clock = std::chrono::steady_clock;

struct Totals {
  long requests = 0;
  int streams = 0;
  int status = 200;
  std::atomic<long> next{0}, done{0}, failed{0};
  std::atomic<unsigned long long> bytes{0};
};

// One connection of a thread and the requests it has in flight.
struct Connection {
  std::unique_ptr<H3Client> client;
  int in_flight = 0;
  bool more = true;  // requests may still be left to start
  bool over = false;
  clock::time_point last_progress;
};

// Runs `count` connections from one thread until every request has been made.
void run_thread(int port, const std::string& path, int count, Totals& totals) {
  const H3Request request = h3_get(port, path);
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  std::vector<H3Request> batch;
  for (Connection& c : connections) {
    H3ClientOptions options;
    options.keep_bodies = false;
    options.coalesced_receive = true;
    options.on_closed = [&c, &totals](const H3Reply& reply) {
      if (reply.status == totals.status && reply.complete) {
        ++totals.done;
        totals.bytes += reply.body_bytes;
      } else {
        ++totals.failed;
      }
      --c.in_flight;
      c.last_progress = clock::now();
    };
    try {
      c.client = std::make_unique<H3Client>(port, std::move(options));
      c.last_progress = clock::now();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection failed: %s\n", e.what());
      ++totals.failed;
      c.over = true;
    }
  }
  std::vector<pollfd> waits;
  std::vector<Connection*> waiting;
  for (;;) {
    waits.clear();
    waiting.clear();
    clock::time_point wake = clock::now() + std::chrono::milliseconds(100);
    for (Connection& c : connections) {
      if (c.over) continue;
      H3Client& client = *c.client;
      // The requests that may start now leave together, as h2load writes them.
      std::size_t starting = 0;
      while (c.more && c.in_flight + static_cast<int>(starting) < totals.streams &&
             starting < client.stream_credit()) {
        if (totals.next.fetch_add(1) >= totals.requests) {
          c.more = false;
          break;
        }
        ++starting;
      }
      if (starting > 0) {
        batch.assign(starting, request);
        client.send(batch);
        c.in_flight += static_cast<int>(starting);
      }
      if (c.in_flight == 0 && !c.more) {
        c.over = true;
        continue;
      }
      if (client.closed() || clock::now() - c.last_progress > std::chrono::seconds(60)) {
        totals.failed += c.in_flight;
        c.over = true;
        continue;
      }
      waits.push_back(pollfd{client.descriptor(), POLLIN, 0});
      waiting.push_back(&c);
      wake = std::min(wake, client.next_timer());
    }
    if (waits.empty()) break;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - clock::now());
    ::poll(waits.data(), waits.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    const clock::time_point now = clock::now();
    for (std::size_t i = 0; i < waits.size(); ++i) {
      H3Client& client = *waiting[i]->client;
      if (waits[i].revents != 0 || client.next_timer() <= now) client.pump();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: h3load PORT PATH [requests] [connections] [streams] [status]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int connections = argc > 4 ? std::atoi(argv[4]) : 10;
  Totals totals;
  totals.requests = argc > 3 ? std::atol(argv[3]) : 10000;
  totals.streams = argc > 5 ? std::atoi(argv[5]) : 10;
  totals.status = argc > 6 ? std::atoi(argv[6]) : 200;

  cpu_set_t cpus;
  int threads = 1;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) threads = std::max(1, CPU_COUNT(&cpus));
  threads = std::clamp(threads, 1, std::max(1, connections));

  const auto start = clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const int count = connections / threads + (t < connections % threads ? 1 : 0);
    workers.emplace_back([&, count] {
      try {
        run_thread(port, path, count, totals);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "load thread failed: %s\n", e.what());
        ++totals.failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  const long done = totals.done.load(), failed = totals.failed.load();
  std::printf("finished in %.3fs, %.1f req/s, %.1f MB/s; %ld done, %ld failed\n", seconds, done / seconds,
              static_cast<double>(totals.bytes) / seconds / 1e6, done, failed);
  return failed == 0 ? 0 : 1;
}
