/*
 * Starts php-fpm8.2 and php-cgi8.2 as child processes on loopback ports and waits for them to
 * accept connections. Each constructor settles the port first, puts it into the generated
 * configuration or the command line, starts the child and then polls. A back end that does not
 * come up in time leaves ready() false, so a test has to check that before it uses the endpoint.
 */
#include "support/php_backends.hpp"

#include <unistd.h>

#include <thread>

namespace kestro::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);

// Each section is a pool with workers of its own, so max_children counts per pool: 2 together with
// the Unix socket makes four workers.
std::string pool_section(const std::string& name, const std::string& listen, const PhpFpm::Options& options) {
  std::string text = "[" + name + "]\nlisten = " + listen + "\npm = static\npm.max_children = " +
                     std::to_string(options.max_children) + "\ncatch_workers_output = no\nclear_env = yes\n";
  // Workers run as the test's own user; as root that needs -R and naming root.
  if (::geteuid() == 0) text += "user = root\ngroup = root\n";
  for (const auto& [key, value] : options.pool) text += key + " = " + value + "\n";
  return text;
}

}  // namespace

// Tries a connection every 20 ms. A limit of zero gives false without one attempt.
bool wait_for_tcp_port(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

PhpFpm::PhpFpm() : PhpFpm(Options{}) {}

PhpFpm::PhpFpm(Options options) {
  port_ = options.port != 0 ? options.port : free_tcp_port();
  std::string conf = "[global]\npid = " + (dir_.path() / "fpm.pid").string() + "\nerror_log = " +
                     (dir_.path() / "fpm.log").string() + "\ndaemonize = no\n";
  conf += pool_section("tcp", "127.0.0.1:" + std::to_string(port_), options);
  if (options.unix_socket) conf += pool_section("unix", unix_socket().string(), options);
  const auto path = dir_.write("fpm.conf", conf);
  // -n leaves out php.ini, and -F keeps the master in the foreground, so that the process child_
  // holds is the master itself.
  std::vector<std::string> argv = {"php-fpm8.2", "-n", "-F", "-y", path.string()};
  if (::geteuid() == 0) argv.push_back("-R");
  RunOptions run;
  run.cwd = dir_.path();
  child_ = std::make_unique<Child>(argv, run);
  ready_ = wait_for_tcp_port(port_, kStartLimit);
  // The master binds its pools in order: the Unix socket may appear just after the TCP port.
  if (ready_ && options.unix_socket) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::error_code ec;
    // The condition stores each check in ready_, so a socket that never appears turns it back to
    // false although the TCP port answered.
    while (!(ready_ = std::filesystem::exists(unix_socket(), ec)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PhpFpm::~PhpFpm() = default;

std::string PhpFpm::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path() / "fpm.log", ec)) return {};
  return read_file(dir_.path() / "fpm.log");
}

PhpCgi::PhpCgi() {
  port_ = free_tcp_port();
  RunOptions run;
  // With no children, php-cgi answers requests itself, one at a time.
  run.env["PHP_FCGI_CHILDREN"] = "0";
  run.env["PHP_FCGI_MAX_REQUESTS"] = "10000";
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"php-cgi8.2", "-n", "-b", "127.0.0.1:" + std::to_string(port_)}, run);
  ready_ = wait_for_tcp_port(port_, kStartLimit);
}

PhpCgi::~PhpCgi() = default;

}  // namespace kestro::testing
