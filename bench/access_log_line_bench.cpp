// The access log's own cost per request, away from the network: building the request's context
// from a request as a load generator sends it, formatting the direct line, and writing lines
// through an event loop's batch to standard output (run it with standard output on a file, as
// bench/compare.sh writes it, or on /dev/null for the formatting alone). Prints nanoseconds and
// heap allocations per line (the best of ten slices of each case's time).
//
//   access_log_line_bench [milliseconds per case] >FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocation_count.hpp"
#include "common/log.hpp"
#include "operations/operations.hpp"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

struct Measure {
  double ns_per_line;
  double allocations_per_line;
};

// Runs `once` for `duration` in rounds of `round` calls, `after_round` after each.
template <class Once, class AfterRound>
Measure measure(Once once, AfterRound after_round, int round, std::chrono::milliseconds duration) {
  for (int i = 0; i < 1000; ++i) once();
  after_round();
  const std::uint64_t before = bench::allocation_count();
  constexpr int counted = 10000;
  for (int i = 0; i < counted; ++i) once();
  after_round();
  const double allocs = static_cast<double>(bench::allocation_count() - before) / counted;
  // The best of ten slices: on a shared machine the others only add time.
  double best = 0;
  for (int slice = 0; slice < 10; ++slice) {
    std::uint64_t n = 0;
    const auto start = Clock::now();
    const auto end = start + duration / 10;
    while (Clock::now() < end) {
      for (int i = 0; i < round; ++i) once();
      after_round();
      n += static_cast<std::uint64_t>(round);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
    if (slice == 0 || ns < best) best = ns;
  }
  return {best, allocs};
}

// A request as h2load sends it to the benchmark's server.
HttpRequest sample_request() {
  HttpRequest r;
  r.method = HttpMethod::get;
  r.method_text = "GET";
  r.scheme = "http";
  r.authority = "127.0.0.1:41234";
  r.path = "/";
  r.fields.insert(boost::beast::http::field::user_agent, "h2load nghttp2/1.52.0");
  r.fields.insert(boost::beast::http::field::accept, "*/*");
  r.connection.peer_addr.ip = IpAddress::v4(127, 0, 0, 1);
  r.connection.client_ip = r.connection.peer_addr.ip;
  return r;
}

// The context of that request once answered: a 404 refusal of "/" without a file behind it.
RequestContext answered_context(const HttpRequest& request) {
  RequestContext c = begin_request_context(new_request_id(), request);
  c.status = 404;
  c.body_expected_bytes = 10;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  const auto guard = log::init_logging(false);
  if (!log::direct_access_log_enabled()) {
    std::fprintf(stderr, "the access log is not written as direct lines (is KESTRO_LOG set?)\n");
    return 1;
  }
  const HttpRequest request = sample_request();
  const RequestContext context = answered_context(request);

  std::fprintf(stderr, "%-40s %12s %14s\n", "case", "ns/line", "allocs/line");
  const auto report = [](const char* name, const Measure& m) {
    std::fprintf(stderr, "%-40s %12.1f %14.2f\n", name, m.ns_per_line, m.allocations_per_line);
  };

  {
    report("context: build and drop", measure(
                                          [&] {
                                            RequestContext c = answered_context(request);
                                            asm volatile("" : : "r"(&c) : "memory");
                                          },
                                          [] {}, 256, duration));
  }
  {
    std::string line;
    report("format the line", measure(
                                   [&] {
                                     format_access_log_line(line, context, 10, "completed", Clock::now());
                                     asm volatile("" : : "r"(line.data()) : "memory");
                                   },
                                   [] {}, 256, duration));
  }
  // Loop turns that answer 4, 32 and 256 requests each, then write their batch.
  for (const int per_turn : {4, 32, 256}) {
    const log::LineBatching batching([](void*) noexcept { return true; }, nullptr);
    const std::string name = "write through the batch, " + std::to_string(per_turn) + " a turn";
    report(name.c_str(), measure([&] { write_access_log(context, 10, "completed"); },
                                 [] { log::flush_thread_lines(); }, per_turn, duration));
  }
  return 0;
}
