// The built kestrohttpd under a service manager played by the test: a datagram socket as
// NOTIFY_SOCKET receives its status reports, SIGTERM asks it to stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

const std::string kServiceStarting = "STATUS=starting\nEXTEND_TIMEOUT_USEC=180000000";
const std::string kServiceReady = "READY=1\nSTATUS=running";
const std::string kServiceStopping = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000";

// The service manager's end: a datagram socket bound in a temporary directory.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none arrives within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram until none has come for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet) {
    std::vector<std::string> all;
    while (std::optional<std::string> d = next(quiet)) all.push_back(*d);
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A site and a configuration `name` listening on 127.0.0.1:`port`.
std::filesystem::path write_service_site(const TempDir& dir, int port, const std::string& name = "c.toml") {
  dir.write("public/index.html", "hello\n");
  return dir.write(name, "listen = \"127.0.0.1:" + std::to_string(port) +
                             "\"\n[[sites]]\nhosts = [\"127.0.0.1\"]\nroot = \"" + (dir.path() / "public").string() +
                             "\"\n");
}

RunOptions under_service_manager(const std::string& notify_socket) {
  RunOptions options;
  options.env["NOTIFY_SOCKET"] = notify_socket;
  return options;
}

TEST(ServiceControlRun, ReadyWhenListeningDeafToSigintStoppedBySigterm) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify.sock");
  const int port = free_tcp_port();
  const auto config = write_service_site(dir, port);
  Child child({kestro_binary(), "--service-run", "kestrohttp-t", "-c", config.string()},
              under_service_manager(manager.path()));

  std::optional<std::string> first = manager.next(60s);
  ASSERT_TRUE(first) << child.err();
  EXPECT_EQ(*first, kServiceStarting);
  // Heartbeats may report the start again on a slow machine; readiness comes once the port is up.
  std::optional<std::string> report;
  while ((report = manager.next(60s)) && *report == kServiceStarting) {
  }
  ASSERT_TRUE(report) << child.err();
  ASSERT_EQ(*report, kServiceReady);
  EXPECT_TRUE(tcp_port_accepts(port));

  // SIGINT is no stop request under the service manager.
  child.signal(SIGINT);
  EXPECT_EQ(manager.next(300ms), std::nullopt);
  CurlReply reply = curl_fetch({}, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "hello\n");

  child.signal(SIGTERM);
  std::optional<std::string> stopping = manager.next(30s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(*stopping, kServiceStopping);
  EXPECT_EQ(child.wait(60s), 0) << child.err();
  EXPECT_EQ(child.err(), "");
  for (const std::string& later : manager.drain(50ms)) EXPECT_EQ(later, kServiceStopping);
}

TEST(ServiceControlRun, AStopDuringStartUpIsNeverFollowedByReadiness) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify.sock");
  const auto config = write_service_site(dir, free_tcp_port());
  Child child({kestro_binary(), "--service-run", "kestrohttp-t", "-c", config.string()},
              under_service_manager(manager.path()));
  std::optional<std::string> first = manager.next(60s);
  ASSERT_TRUE(first) << child.err();
  EXPECT_EQ(*first, kServiceStarting);
  child.signal(SIGTERM);
  std::optional<int> code = child.wait(60s);
  ASSERT_TRUE(code);
  const std::vector<std::string> later = manager.drain(50ms);
  const auto stop = std::find(later.begin(), later.end(), kServiceStopping);
  ASSERT_NE(stop, later.end());
  const auto ready = std::find(later.begin(), later.end(), kServiceReady);
  if (ready == later.end() || stop < ready) {
    // The stop came first: no readiness after it, and the start-up fails.
    EXPECT_EQ(std::find(stop, later.end(), kServiceReady), later.end());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(child.err(), "Error: service is stopping before readiness\n");
  } else {
    EXPECT_EQ(*code, 0) << child.err();
  }
}

TEST(ServiceControlRun, FailedStartsReportNoReadiness) {
  TempDir dir;
  const HeldTcpPort holder;  // another program holds its port
  const auto held_config = write_service_site(dir, holder.port(), "held.toml");
  const auto config = write_service_site(dir, free_tcp_port());

  struct Case {
    std::string name;
    std::filesystem::path config;
    std::string notify_socket;  // empty: the test's socket
    std::string err;
    std::vector<std::string> datagrams;
  };
  const std::vector<Case> cases = {
      {"a listener that cannot bind",
       held_config,
       "",
       "Error: Address already in use (os error 98)\n",
       {kServiceStarting}},
      {"a NOTIFY_SOCKET naming a missing socket",
       config,
       (dir.path() / "missing.sock").string(),
       "Error: report SCM status\n\nCaused by:\n    No such file or directory (os error 2)\n",
       {}},
      {"a NOTIFY_SOCKET that names no socket address",
       config,
       "notify.sock",
       "Error: register SCM control handler\n\nCaused by:\n    Invalid argument (os error 22)\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(dir.path() / "notify.sock");
    const std::string notify = c.notify_socket.empty() ? manager.path() : c.notify_socket;
    RunResult r = run_kestro({"--service-run", "kestrohttp-t", "-c", c.config.string()}, under_service_manager(notify));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(manager.drain(0ms), c.datagrams);
    // Without a first report the body never runs: nothing is logged, no listener starts.
    if (c.datagrams.empty()) {
      EXPECT_EQ(r.out, "");
    }
    ::unlink(manager.path().c_str());
  }
}

}  // namespace
}  // namespace kestro::testing
