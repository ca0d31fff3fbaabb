/*
 * Runs a redis-server child process for a test and queries it through redis-cli. The constructor
 * picks a port and launches the server; stop and start then reuse that port, the password and the
 * directory, so a test can take the server away and bring it back at one endpoint. child_ carries
 * the state: launch leaves it set only when the server reported ready, and stop clears it.
 */
#include "support/redis.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace kestro::testing {

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  // Another test may take the free port first: try again on a new one.
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    port_ = free_tcp_port();
    launch();
  }
  if (!child_) throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() {
  stop();
}

std::string RedisServer::endpoint() const {
  return "tcp:127.0.0.1:" + std::to_string(port_);
}

void RedisServer::start() {
  // The port stays the same between attempts, unlike in the constructor, because clients may
  // already hold the endpoint.
  for (int attempt = 0; attempt < 3 && !child_; ++attempt) launch();
  if (!child_) throw std::runtime_error("redis-server did not start again on port " + std::to_string(port_));
}

void RedisServer::launch() {
  if (child_) return;
  // The password goes into the configuration file, never onto a command line.
  std::string config = "bind 127.0.0.1\nport " + std::to_string(port_) + "\ndir " + dir_.path().string() +
                       "\nsave \"\"\nappendonly no\ndaemonize no\nprotected-mode yes\nloglevel notice\n";
  if (!password_.empty()) config += "requirepass " + password_ + "\n";
  const auto file = dir_.write("redis.conf", config);
  child_ = std::make_unique<Child>(std::vector<std::string>{"redis-server", file.string()});
  // Dropping the Child kills and reaps the process, so a failed attempt does not keep the port
  // from the next one.
  if (!child_->wait_for_output("Ready to accept connections", std::chrono::seconds(10))) child_.reset();
}

void RedisServer::stop() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(10));
  child_.reset();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"redis-cli", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  if (!password_.empty()) options.env["REDISCLI_AUTH"] = password_;
  return run(argv, options).out;
}

long long RedisServer::info_number(const std::string& section, const std::string& field) const {
  std::istringstream lines(cli({"INFO", section}));
  for (std::string line; std::getline(lines, line);) {
    // The colon keeps longer names out: "used_memory" does not match a line starting
    // "used_memory_rss:". stoll stops at the carriage return that ends the line.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace kestro::testing
