// Shared test helpers: temporary directories, files, running programs and the built binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro::testing {

// The error message of a failed outcome; empty for success.
inline std::string message_of(const Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// A directory under $TMPDIR (or /tmp) removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative (creating parent directories) and returns the full path.
  std::filesystem::path write(const std::string& relative, std::string_view content) const;
  std::filesystem::path mkdir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// curl's options for the two cleartext protocols: HTTP/1.1 and HTTP/2 with prior knowledge.
inline const std::vector<std::string> curl_cleartext_protocols = {"--http1.1", "--http2-prior-knowledge"};

// `text` with every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The Authorization value of Basic authentication for "user:password".
std::string basic_authorization(std::string_view user_colon_password);

struct RunResult {
  int exit_code = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;        // the signal that ended the process, if any
  std::string out;       // standard output
  std::string err;       // standard error
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_text;
  std::optional<std::filesystem::path> cwd;
  // Environment additions/overrides (the test's own environment is inherited otherwise).
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::chrono::milliseconds timeout{60000};
};

// Runs `argv` (argv[0] is looked up on PATH when it has no '/') to completion.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The built kestrohttpd (from $KESTRO_BINARY, set by CTest).
std::string kestro_binary();
// The source tree (from $KESTRO_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();
// The build directory of the binary under test (it sits in <build>/src), where the build leaves
// what the tests need besides it: the test origins' files, the update engine stub.
std::filesystem::path build_dir();

// Runs the built binary with `args`.
RunResult run_kestro(const std::vector<std::string>& args, const RunOptions& options = {});

// True when `program` is found on PATH (or is an existing absolute path).
bool have_program(const std::string& program);

// What one curl request got: curl's exit code and error text, the status, the response's header
// block in lower case and the body.
struct CurlReply {
  int exit_code = 0;
  std::string error;
  int status = 0;
  std::string headers;
  std::string body;
};
// Runs `curl -sS --max-time 30 --path-as-is` with `args` (options such as "--http1.1" and "-H"
// pairs) and then `url`.
CurlReply curl_fetch(const std::vector<std::string>& args, const std::string& url);

// A long-running child process with its standard output and error captured through pipes.
// Destroying it kills the process group (SIGKILL) and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits until the captured standard output (or error, with from_stderr) contains `needle`;
  // returns the output so far, or nullopt on time-out or exit.
  std::optional<std::string> wait_for_output(std::string_view needle, std::chrono::milliseconds timeout,
                                             bool from_stderr = false);
  // Sends `sig` to the process.
  void signal(int sig);
  // Waits for the process to end; returns its exit code (-1 when killed by a signal) or nullopt
  // on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything read so far.
  std::string out();
  std::string err();

 private:
  void pump(std::chrono::milliseconds budget);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = 0;
};

// The ports a started kestrohttpd reported in its "listener bound" log lines (0 when none).
struct BoundPorts {
  int plain = 0;
  int tls = 0;
};
BoundPorts bound_ports(const std::string& log);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// True when a connection to 127.0.0.1:`port` is accepted now.
bool tcp_port_accepts(int port);

// A listening TCP socket on a port of 127.0.0.1 that the system chose, held until the object
// dies: another program holding the port.
class HeldTcpPort {
 public:
  HeldTcpPort();
  ~HeldTcpPort();
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Read calls the calling thread has made so far (each call of this makes one more).
std::uint64_t thread_read_calls();

// Whether `fd` is in the epoll set `epoll` (the set's own account in /proc/self/fdinfo).
bool in_readiness_set(int epoll, int fd);

// A live process (zombies left out) as /proc shows it.
struct LiveProcess {
  int pid = 0;
  int parent = 0;
};
std::vector<LiveProcess> live_processes();

// The live processes one of whose command-line arguments contains `marker`.
std::vector<int> processes_with_argument(std::string_view marker);
// The live processes whose parent is `parent`.
std::vector<int> children_of(int parent);

// Forks an "owner" process that runs `start` and reports whether it got going; afterwards the
// owner either exits at once without any clean-up (`exit_after_start`) or waits until it is
// killed. Returns the owner's pid once it reported success (the caller reaps it), or -1 when
// `start` failed (the owner is reaped then). For tests of what must not outlive its owner.
int fork_owner(const std::function<bool()>& start, bool exit_after_start);

// Runs `f` in a forked child and returns the text it returned. With `uid`, the child first takes
// that uid and gid (which needs root); a child that cannot, or that dies, fails the test.
std::string in_child(const std::function<std::string()>& f, std::optional<unsigned> uid = std::nullopt);
// The same as uid and gid 65534 ("nobody"), for what root's permissions would hide.
inline constexpr unsigned kNobodyUid = 65534;
std::string as_nobody(const std::function<std::string()>& f);

// Polls processes_with_argument until it is empty or `limit` passed; returns what is left.
std::vector<int> wait_processes_gone(std::string_view marker, std::chrono::milliseconds limit);

}  // namespace kestro::testing
