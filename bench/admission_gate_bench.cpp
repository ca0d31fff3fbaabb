// The request gate's own cost: passes through the gate (admit, then drop the permit) per second
// and heap allocations per pass, on one thread and on several threads sharing one controller, with
// protection off and with enforce at limits that are never reached.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "admission/protection.hpp"

namespace {

using namespace kestro;

std::shared_ptr<Protection> controller(Mode mode, bool routes) {
  ProtectionSettings s;
  s.mode = mode;
  s.global_rate = {1000000.0, 100000};
  s.per_ip = {1000000.0, 100000};
  s.max_inflight_requests = 4096;
  s.inflight_per_ip = 4096;
  s.max_clients = 65536;
  if (routes) {
    for (const char* prefix : {"/api/", "/shop", "/static/", "/login", "/admin/", "/search"})
      s.routes.push_back({prefix, {1000000.0, 100000}});
  }
  auto built = build_protection(s, nullptr);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    std::exit(1);
  }
  return *built;
}

std::vector<IpAddress> client_addresses(int thread, int clients) {
  std::vector<IpAddress> addresses;
  for (int c = 0; c < clients; ++c)
    addresses.push_back(IpAddress::v4(10, static_cast<std::uint8_t>(thread), static_cast<std::uint8_t>(c >> 8),
                                      static_cast<std::uint8_t>(c)));
  return addresses;
}

// One pass through the gate; the permit is dropped at once. Gives whether it was admitted. (In a
// tight loop the global bucket, at most a million requests per second, can run dry: a refusal
// walks the same path.)
bool admit_once(Protection& p, const IpAddress& client) {
  std::optional<AdmissionDecision> d = try_admit_request(p, client, "/api/v1/items");
  if (!d) std::abort();
  return std::holds_alternative<RequestPermit>(*d);
}

// Heap allocations per admission on a warm controller (every client already known).
double allocations_per_admission(Protection& p, int clients) {
  const std::vector<IpAddress> addresses = client_addresses(0, clients);
  for (const IpAddress& a : addresses) admit_once(p, a);
  constexpr int rounds = 100000;
  const std::uint64_t before = bench::allocation_count();
  for (int i = 0; i < rounds; ++i) admit_once(p, addresses[static_cast<std::size_t>(i) % addresses.size()]);
  return static_cast<double>(bench::allocation_count() - before) / rounds;
}

struct Throughput {
  double per_second;
  double admitted_share;
};

Throughput run(Protection& p, int threads, int clients, std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> admitted{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::vector<IpAddress> addresses = client_addresses(t, clients);
      std::uint64_t n = 0;
      std::uint64_t yes = 0;
      while (!stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 256; ++i, ++n) yes += admit_once(p, addresses[n % addresses.size()]) ? 1 : 0;
      total.fetch_add(n);
      admitted.fetch_add(yes);
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double n = static_cast<double>(total.load());
  return {n / seconds, static_cast<double>(admitted.load()) / n};
}

}  // namespace

int main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::printf("%-34s %8s %14s %10s %14s\n", "case", "threads", "passes/s", "admitted", "allocs/pass");
  struct Case {
    const char* name;
    Mode mode;
    bool routes;
    int clients;
  };
  const Case cases[] = {
      {"off", Mode::off, false, 1},
      {"enforce, one client", Mode::enforce, false, 1},
      {"enforce, 1000 clients", Mode::enforce, false, 1000},
      {"enforce, 1000 clients, 6 routes", Mode::enforce, true, 1000},
  };
  for (const Case& c : cases) {
    for (int threads = 1; threads <= max_threads; threads *= 2) {
      auto p = controller(c.mode, c.routes);
      const double allocs = allocations_per_admission(*p, c.clients);
      run(*p, threads, c.clients, std::chrono::milliseconds(200));  // warm the client table
      const Throughput t = run(*p, threads, c.clients, duration);
      std::printf("%-34s %8d %14.0f %9.1f%% %14.4f\n", c.name, threads, t.per_second, 100.0 * t.admitted_share, allocs);
    }
  }
  return 0;
}
