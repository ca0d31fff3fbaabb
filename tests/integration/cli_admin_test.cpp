// The admin commands of the built binary against a stand-in server on the admin socket: the exact
// request bytes, a 200 reply, a refusal, a malformed reply and silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

const std::string kPipeName = "kestro-admin-test";

// Serves one connection on `path`: reads the request head, then writes `reply` and closes, or, with
// no reply, stays silent until the client goes away.
class AdminServer {
 public:
  AdminServer(const std::filesystem::path& path, std::optional<std::string> reply) : reply_(std::move(reply)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    thread_ = std::thread([this] { serve(); });
  }
  ~AdminServer() {
    ::close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    ::close(stop_[0]);
    ::close(fd_);
  }

  // The bytes the client sent, once the exchange is over.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Waits for `fd` to become readable; false when the server is being torn down or after 20 s.
  bool readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, 20000) > 0 && p[1].revents == 0;
  }

  void serve() {
    if (!readable(fd_)) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && readable(client)) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    if (reply_) {
      if (::write(client, reply_->data(), reply_->size()) < 0) ADD_FAILURE() << "cannot write the reply";
    } else {
      // Silence: hold the connection until the client gives up and closes it.
      while (readable(client) && ::read(client, buf, sizeof buf) > 0) {
      }
    }
    ::close(client);
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::optional<std::string> reply_;
  std::string request_;
  std::thread thread_;
};

class CliAdminCommand : public ::testing::Test {
 protected:
  CliAdminCommand() {
    ::chmod(tmp_.path().c_str(), 0700);
    config_ = tmp_.write("site.toml", "sites = []\nadmin_socket = '\\\\.\\pipe\\" + kPipeName + "'\n").string();
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.env["RUNTIME_DIRECTORY"] = tmp_.path().string();
    std::vector<std::string> full = args;
    full.push_back("--config");
    full.push_back(config_);
    return run_kestro(full, options);
  }

  std::filesystem::path socket_path() const { return tmp_.path() / kPipeName; }

  TempDir tmp_;
  std::string config_;
};

std::string reply(std::string_view status, std::string_view body) {
  return std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(CliAdminCommand, SendsTheExactRequestAndPrintsTheBody) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
  };
  const std::vector<Case> cases = {
      {{"--cache-status"}, "GET /cache/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {{"--cache-purge"},
       "POST /cache/purge HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{"--reload-config"},
       "POST /config/reload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // The parser lets --check join an admin command; the command is sent and no check runs.
      {{"--check", "--cache-status"}, "GET /cache/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
  };
  // Printed byte for byte: no reformatting of the JSON, one newline added.
  const std::string body = "{\"schema\":\"zorv-web-engine-cache/1\",  \"entries\": 3}";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(socket_path());
    AdminServer server(socket_path(), reply("HTTP/1.1 200 OK", body));
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, body + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.request(), c.request);
  }
}

TEST_F(CliAdminCommand, RefusedCommandFailsWithTheBody) {
  AdminServer server(socket_path(), reply("HTTP/1.1 409 Conflict", "restart required: startup settings changed"));
  RunResult r = run({"--reload-config"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: control command failed: restart required: startup settings changed\n");
}

TEST_F(CliAdminCommand, MalformedReplies) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", "Error: missing control length\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", "Error: control reply too large\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "Error: early eof\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", "Error: invalid digit found in string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::filesystem::remove(socket_path());
    AdminServer server(socket_path(), c.reply);
    RunResult r = run({"--cache-status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(CliAdminCommand, SilentServerHitsTheDeadline) {
  AdminServer server(socket_path(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"--cache-status"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: deadline has elapsed\n");
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(server.request(), "GET /cache/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace kestro::testing
