// A private redis-server for one test: on loopback, on a free port, with a password, no
// persistence, its files in a temporary directory. It can be stopped and started again on the
// same port.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace kestro::testing {

class RedisServer {
 public:
  // Starts the server with `requirepass` set to `password` (none when empty).
  explicit RedisServer(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "tcp:127.0.0.1:<port>".
  std::string endpoint() const;
  const std::string& password() const { return password_; }

  // Kills the server (SIGKILL) and waits for it.
  void stop();
  // Starts it again on the same port; throws when it does not come up.
  void start();
  bool running() const { return child_ != nullptr; }

  // Runs redis-cli against the server (authenticated) and gives its standard output.
  std::string cli(const std::vector<std::string>& args) const;
  // One numeric field of INFO (e.g. "total_connections_received"), or -1 when absent.
  long long info_number(const std::string& section, const std::string& field) const;

 private:
  // Starts redis-server on port_; leaves child_ empty when it does not come up.
  void launch();

  TempDir dir_;
  std::string password_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace kestro::testing
