// Real PHP back ends for tests: php-fpm8.2 with a pool configuration of the test's own, and
// php-cgi8.2 in its FastCGI server mode (-b). Each listens on a free loopback port, is started by
// the fixture and killed (with its whole process group) when the fixture is destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/support.hpp"

namespace kestro::testing {

class PhpFpm {
 public:
  struct Options {
    int max_children = 2;
    // Also serve the same pool on a Unix socket in the fixture's directory.
    bool unix_socket = false;
    // Extra pool directives ("pm.max_requests" = "1", ...).
    std::map<std::string, std::string> pool;
    // The loopback port to listen on; 0 picks a free one. A restarted back end names the port
    // of the one it replaces.
    int port = 0;
  };

  PhpFpm();
  explicit PhpFpm(Options options);
  ~PhpFpm();
  PhpFpm(const PhpFpm&) = delete;
  PhpFpm& operator=(const PhpFpm&) = delete;

  // True once the master listens; false when it failed to start (the reason is in log()).
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path unix_socket() const { return dir_.path() / "fpm.sock"; }
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

class PhpCgi {
 public:
  PhpCgi();
  ~PhpCgi();
  PhpCgi(const PhpCgi&) = delete;
  PhpCgi& operator=(const PhpCgi&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`.
bool wait_for_tcp_port(int port, std::chrono::milliseconds limit);

}  // namespace kestro::testing
