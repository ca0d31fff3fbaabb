// A small HTTP/3 load generator on the test client: `connections` QUIC connections, every one
// keeping `streams` requests in flight (a new one starts as soon as one ends, as h2load does),
// `requests` GETs of one path in all. The connections are spread over one thread per CPU the
// process may run on (at most one per connection), each thread driving its own from one epoll
// loop, as h2load's -t threads do. A connection with nothing left to ask is closed
// (CONNECTION_CLOSE), as h2load closes its own, so the server does not keep it until its idle
// time-out, probing a client that is gone. Prints requests per second and bytes per second;
// exits 1 when a request fails: it breaks off, or its status is not `status` (200 unless given;
// 403 or 404 to load the server with refusals).
//
//   h3load PORT PATH [requests] [connections] [streams] [status]
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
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
  bool ready = false;  // its socket has datagrams
  clock::time_point last_progress;
};

// Runs `count` connections from one thread until every request has been made: one epoll wait,
// then every connection that has datagrams (or a timer due) reads them, starts the requests that
// may start and sends once, its acknowledgements and new requests together.
void run_thread(int port, const std::string& path, int count, Totals& totals) {
  // batches[n]: n copies of the request, made once.
  std::vector<std::vector<H3Request>> batches(static_cast<std::size_t>(totals.streams) + 1);
  for (std::size_t n = 0; n < batches.size(); ++n) batches[n].assign(n, h3_get(port, path));
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  clock::time_point now = clock::now();
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) throw std::runtime_error("epoll_create1 failed");
  struct ClosePoller {
    int fd;
    ~ClosePoller() { ::close(fd); }
  } close_poller{poller};
  for (Connection& c : connections) {
    H3ClientOptions options;
    options.keep_bodies = false;
    options.coalesced_receive = true;
    // A dynamic table for response heads, as h2load's HPACK one.
    options.qpack_table_capacity = 4096;
    options.qpack_blocked_streams = 100;
    options.on_closed = [&c, &totals, &now](const H3Reply& reply) {
      if (reply.status == totals.status && reply.complete) {
        ++totals.done;
        totals.bytes += reply.body_bytes;
      } else {
        ++totals.failed;
      }
      --c.in_flight;
      c.last_progress = now;
    };
    try {
      // The handshakes of the thread's connections run together, in the loop below.
      c.client = std::make_unique<H3Client>(port, std::move(options), H3Client::Deferred{});
      c.last_progress = clock::now();
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &c;
      if (::epoll_ctl(poller, EPOLL_CTL_ADD, c.client->descriptor(), &event) != 0)
        throw std::runtime_error("epoll_ctl failed");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection failed: %s\n", e.what());
      ++totals.failed;
      c.over = true;
    }
  }
  std::vector<epoll_event> events(connections.size());
  // Starts what may start on `c` and sends; false once the connection is done with.
  const auto drive = [&](Connection& c) {
    H3Client& client = *c.client;
    std::size_t starting = 0;
    while (c.more && c.in_flight + static_cast<int>(starting) < totals.streams && starting < client.stream_credit()) {
      if (totals.next.fetch_add(1) >= totals.requests) {
        c.more = false;
        break;
      }
      ++starting;
    }
    if (starting > 0) {
      client.send(batches[starting], false);
      c.in_flight += static_cast<int>(starting);
    }
    client.flush();
    if (c.in_flight == 0 && !c.more) {
      // Done with it: the connection is closed, as a browser or h2load closes theirs.
      client.close();
      return false;
    }
    if (client.closed() || now - c.last_progress > std::chrono::seconds(60)) {
      // (A connection refused or never set up counts as one failure.)
      totals.failed += client.handshake_done() ? c.in_flight : 1;
      if (client.closed() && !client.handshake_done())
        std::fprintf(stderr, "connection failed: %s\n", client.closed()->reason.c_str());
      return false;
    }
    return true;
  };
  std::size_t open = 0;
  for (Connection& c : connections) {
    if (c.over) continue;
    if (drive(c)) {
      ++open;
    } else {
      c.over = true;
    }
  }
  while (open > 0) {
    clock::time_point wake = now + std::chrono::milliseconds(100);
    for (const Connection& c : connections)
      if (!c.over) wake = std::min(wake, c.client->next_timer());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    now = clock::now();
    for (int i = 0; i < ready; ++i) static_cast<Connection*>(events[i].data.ptr)->ready = true;
    for (Connection& c : connections) {
      if (c.over) continue;
      if (!c.ready && c.client->next_timer() > now) continue;
      c.ready = false;
      c.client->receive();
      if (!drive(c)) {
        c.over = true;
        --open;
      }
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
