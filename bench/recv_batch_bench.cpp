// CPU cost of receiving a small message on each of N loopback TCP connections: one recv call
// each, against one io_uring submission of N receives (MSG_DONTWAIT) reaped at once.
// Usage: recv_batch_bench [rounds]   Prints, for N in 1..64, the CPU time per receive of each way.
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Nanoseconds of CPU time used by the whole process, user and kernel together. Time spent blocked
// does not count, so differences between two calls measure work rather than elapsed time.
double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Pair {
  int client = -1;
  int server = -1;
};

// Binds to port 0 so the kernel picks a free port, which getsockname writes back into addr for the
// connects below. The caller owns both descriptors of each returned pair; closing the listener
// leaves accepted connections open.
std::vector<Pair> make_pairs(int n) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listener, 128) != 0) die("listen");
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<Pair> pairs(static_cast<std::size_t>(n));
  for (Pair& p : pairs) {
    p.client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    // The connect completes against the listen backlog, so one thread can do both ends in turn,
    // and accepting straight away keeps each server socket matched to its client.
    p.server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (p.server < 0) die("accept");
    int one = 1;
    ::setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ::close(listener);
  return pairs;
}

constexpr char kRequest[] = "GET /missing HTTP/1.1\r\nHost: localhost\r\nUser-Agent: wrk\r\n\r\n";

// Queues exactly one request per connection, so each server socket has one message waiting before
// either way of receiving is timed.
void fill(const std::vector<Pair>& pairs) {
  for (const Pair& p : pairs) {
    if (::send(p.client, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) die("send");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  io_uring ring{};
  // A kernel that refuses the setup flags gets a plain ring instead. The 256 entries exceed the
  // largest batch of 64, so a round's submissions fit.
  if (::io_uring_queue_init(256, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) != 0 &&
      ::io_uring_queue_init(256, &ring, 0) != 0) {
    die("io_uring_queue_init");
  }
  (void)::io_uring_register_ring_fd(&ring);
  // One 4096-byte slot per connection, with connection i at offset i * 4096; a larger N in the
  // list below needs more slots.
  std::vector<char> buffers(64 * 4096);
  std::printf("%4s %14s %14s %10s\n", "N", "recv ns/recv", "uring ns/recv", "saved");
  for (int n : {1, 2, 4, 8, 16, 32, 64}) {
    const std::vector<Pair> pairs = make_pairs(n);
    double direct = 0;
    double batched = 0;
    for (int round = 0; round < rounds; ++round) {
      // Alternate the two ways so that drift on a shared machine hits both alike.
      fill(pairs);
      double start = cpu_now();
      for (int i = 0; i < n; ++i) {
        const ssize_t got = ::recv(pairs[static_cast<std::size_t>(i)].server, &buffers[static_cast<std::size_t>(i) * 4096],
                                   4096, MSG_DONTWAIT);
        if (got != static_cast<ssize_t>(sizeof kRequest - 1)) die("recv");
      }
      direct += cpu_now() - start;

      fill(pairs);
      start = cpu_now();
      for (int i = 0; i < n; ++i) {
        io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
        ::io_uring_prep_recv(sqe, pairs[static_cast<std::size_t>(i)].server, &buffers[static_cast<std::size_t>(i) * 4096],
                             4096, MSG_DONTWAIT);
        sqe->user_data = static_cast<unsigned>(i);
      }
      // Submits the batch and waits for all n completions in one call, which is why the peeks
      // below can expect one each time.
      if (::io_uring_submit_and_wait(&ring, static_cast<unsigned>(n)) != n) die("submit");
      for (int done = 0; done < n; ++done) {
        io_uring_cqe* cqe = nullptr;
        if (::io_uring_peek_cqe(&ring, &cqe) != 0) die("peek");
        if (cqe->res != static_cast<int>(sizeof kRequest - 1)) die("uring recv");
        ::io_uring_cqe_seen(&ring, cqe);
      }
      // Covers preparing, submitting and reaping, but not the sends in fill.
      batched += cpu_now() - start;
    }
    // With 2000 rounds and N = 64, the total is divided by 128000 receives.
    const double per_direct = direct / (rounds * n);
    const double per_batched = batched / (rounds * n);
    std::printf("%4d %14.0f %14.0f %10.0f\n", n, per_direct, per_batched, per_direct - per_batched);
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }
  ::io_uring_queue_exit(&ring);
  return 0;
}
