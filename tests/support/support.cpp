/*
 * Gives tests their dealings with the operating system: temporary directories, child processes,
 * loopback ports and readings from /proc. run and Child both start programs through spawn, each in
 * its own process group, so that a kill also reaches descendants that stayed in the group. run
 * drives a program to its end in one call, while Child keeps it running and gathers its output
 * whenever pump is called. fork_owner and in_child fork the test process itself and report back
 * through a pipe. The process searches build on live_processes.
 */
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"

extern char** environ;

namespace kestro::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = base && *base ? base : "/tmp";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "kestro-test-" << std::hex << rd() << rd();
    fs::path candidate = root / name.str();
    // mkdir creates the directory and detects a taken name in one step, so two processes that draw
    // the same name cannot end up sharing it. A failure for another reason, such as a missing
    // root, also uses up the attempts and ends in the throw.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and directories are made writable first so removal never fails half-way.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are skipped because changing permissions through one would alter its target,
    // perhaps outside this tree. A directory gets its permissions before the iterator descends
    // into it, so its contents can then be listed.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, std::string_view content) const {
  fs::path full = path_ / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

fs::path TempDir::mkdir(const std::string& relative) const {
  fs::path full = path_ / relative;
  fs::create_directories(full);
  return full;
}

// A file that cannot be opened gives an empty string, not an error. The /proc searches below rely
// on this, since a process may vanish between being listed and being read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement holding `from` is not replaced
  // again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, as an empty string
  // matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string basic_authorization(std::string_view user_colon_password) {
  return "Basic " + base64_encode(user_colon_password);
}

namespace {

std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before setting, so a name given in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

// Starts argv with pipes on its three standard streams and returns the parent's ends, which the
// caller must close, and the pid, which it must reap. The parent's copies of the child's ends are
// closed here; a leftover write end would keep the output from ever reaching end of file.
Spawned spawn(const std::vector<std::string>& argv, const RunOptions& options, bool own_group) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // otherwise hold the pipes open. The dup2 actions give the child copies on 0, 1 and 2 without
  // that flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 makes the child the leader of a new group numbered like its pid, which is what kill
  // with a negative pid relies on. It takes effect only with the flag for own_group.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive exec, and run and Child ignore SIGPIPE in this process.
  // The child therefore starts with nothing blocked and default handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args and envp only point into argv and env, so these strings must stay alive and unchanged
  // until posix_spawnp returns.
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  }
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// A normal exit gives its code and signal 0; death by a signal gives code -1 and the signal, so
// SIGKILL gives -1 and 9.
void decode_status(int status, int& exit_code, int& sig) {
  if (WIFEXITED(status)) {
    exit_code = WEXITSTATUS(status);
    sig = 0;
  } else if (WIFSIGNALED(status)) {
    exit_code = -1;
    sig = WTERMSIG(status);
  }
}

}  // namespace

CurlReply curl_fetch(const std::vector<std::string>& args, const std::string& url) {
  TempDir scratch;
  const auto headers = scratch.path() / "headers";
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--path-as-is", "-D", headers.string(),
                                   "-o",   "-",   "-w",         "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  RunResult result = run(argv);
  CurlReply reply;
  reply.exit_code = result.exit_code;
  reply.error = result.err;
  // The -w option puts a newline and the status after the body, so the last newline is the border
  // even when the body has its own: "a\nb\n200" splits at 3 into "a\nb" and 200. Without a newline
  // the whole output is the body and the status is 0.
  const std::size_t cut = result.out.rfind('\n');
  reply.body = result.out.substr(0, cut);
  reply.status = cut == std::string::npos ? 0 : std::atoi(result.out.c_str() + cut + 1);
  std::error_code ec;
  if (std::filesystem::exists(headers, ec)) reply.headers = read_file(headers);
  // Names and values alike become lower case, so tests must search for lower-case text.
  for (char& c : reply.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reply;
}

// Feeds standard input and collects both outputs in one poll loop, so a program that fills one
// pipe is not stalled while another is served. With SIGPIPE ignored, a program that stops reading
// its input causes a write error that only ends the feeding.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(argv, options, true);
  RunResult result;
  size_t written = 0;
  int in_fd = s.in_fd;
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write larger than the pipe's free room could hang here while the program itself
    // waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  // The loop waits for both outputs to end, not for the program to exit: a descendant that
  // inherited them keeps it going, at most until the deadline.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-s.pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {s.out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {s.err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[i].fd == s.out_fd) out_open = false;
        else err_open = false;
      } else {
        (fds[i].fd == s.out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(s.out_fd);
  ::close(s.err_fd);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  decode_status(status, result.exit_code, result.signal);
  return result;
}

std::string kestro_binary() {
  const char* b = std::getenv("KESTRO_BINARY");
  if (!b || !*b) throw std::runtime_error("KESTRO_BINARY is not set (run the tests through ctest)");
  return b;
}

// Goes up two levels from the binary: "/b/bin/kestro" gives "/b".
fs::path build_dir() { return fs::path(kestro_binary()).parent_path().parent_path(); }

fs::path source_dir() {
  const char* s = std::getenv("KESTRO_SOURCE_DIR");
  if (!s || !*s) throw std::runtime_error("KESTRO_SOURCE_DIR is not set (run the tests through ctest)");
  return s;
}

RunResult run_kestro(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{kestro_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// A name with a slash is checked as a path; another is looked for in each PATH directory. Empty
// entries are skipped, so "/a::/b" tries only /a and /b.
bool have_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// Standard input is closed at once, so the program reads end of file there. The outputs are
// non-blocking because pump reads until nothing is left and must not hang on the last read.
Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Spawned s = spawn(argv, options, true);
  ::close(s.in_fd);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // Once wait has reaped the process, its pid may belong to another one, so signals go out only
  // before that. Reaping here keeps a killed child from staying behind as a zombie.
  if (!exited_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to `budget` for output, then takes everything available from both pipes. A pipe at end
// of file is closed and its descriptor set to -1, so later calls leave it out. With both closed it
// sleeps instead, at most 50 ms, which keeps a caller's loop from spinning.
void Child::pump(std::chrono::milliseconds budget) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(std::min<long>(budget.count(), 50)) * 1000);
    return;
  }
  if (::poll(fds, n, static_cast<int>(budget.count())) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    char buf[65536];
    while (true) {
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0) {
        if (fds[i].fd == out_fd_) {
          ::close(out_fd_);
          out_fd_ = -1;
        } else {
          ::close(err_fd_);
          err_fd_ = -1;
        }
      }
      break;
    }
  }
}

// Searches everything gathered since the start, so text that came before the call matches at once,
// and returns that whole output. Both streams are pumped whichever is searched; otherwise the
// program could stall on the unread one. When both have ended, it gives up before the timeout.
std::optional<std::string> Child::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout,
                                                  bool from_stderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string& text = from_stderr ? err_ : out_;
    if (text.find(needle) != std::string::npos) return text;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (out_fd_ < 0 && err_fd_ < 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

void Child::signal(int sig) {
  // Reaches the child alone, not its group as the destructor does.
  if (!exited_) ::kill(pid_, sig);
}

// Gives nullopt while the child still runs at the timeout, and -1 when a signal ended it; later
// calls return the same code. After the exit, output is collected for at most 50 rounds of 20 ms,
// about a second, because a descendant may still hold the pipes open.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting matters: a child blocked on a full output pipe would never exit.
    pump(std::chrono::milliseconds(20));
  }
  // Collect what is left in the pipes.
  for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(std::chrono::milliseconds(20));
  int code = -1, sig = 0;
  decode_status(status_, code, sig);
  return code;
}

std::string Child::out() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::string Child::err() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

BoundPorts bound_ports(const std::string& log) {
  // The address part is greedy up to the last colon, so "[::1]:8443" gives 8443. When several
  // listeners of one kind are logged, the last one wins.
  static const std::regex bound(R"re("listener bound","listen":"[^"]*","local_addr":"[^"]*:(\d+)","tls":(true|false))re");
  BoundPorts ports;
  for (std::sregex_iterator it(log.begin(), log.end(), bound), end; it != end; ++it)
    ((*it)[2] == "true" ? ports.tls : ports.plain) = std::stoi((*it)[1]);
  return ports;
}

// The port is free again on return and another process may take it before the caller does, so
// callers need a retry, as in RedisServer's constructor.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool tcp_port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// Keeps the socket bound and listening until destruction, so the port stays occupied. Nothing
// accepts, yet the kernel can still complete a connection to it. A failure marks the test as
// failed without throwing.
HeldTcpPort::HeldTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
    ADD_FAILURE() << "cannot hold a TCP port: " << std::strerror(errno);
  socklen_t length = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
}

HeldTcpPort::~HeldTcpPort() {
  ::close(fd_);
}

// Reads the kernel's count of read calls for this thread, or 0 when it is unavailable. The
// difference between two calls includes one read made by this function itself.
std::uint64_t thread_read_calls() {
  char text[512] = {};
  const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  const char* at = n > 0 ? std::strstr(text, "syscr: ") : nullptr;
  return at ? std::strtoull(at + 7, nullptr, 10) : 0;
}

bool in_readiness_set(int epoll, int fd) {
  std::FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(epoll)).c_str(), "r");
  if (info == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    int listed = -1;
    // The kernel lists each descriptor registered with an epoll instance on a line starting
    // "tfd:"; other lines do not match the format.
    if (std::sscanf(line, "tfd: %d", &listed) == 1 && listed == fd) found = true;
  }
  std::fclose(info);
  return found;
}

std::vector<LiveProcess> live_processes() {
  std::vector<LiveProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The command name may itself hold spaces and parentheses, so the last one counts: in "42 (a)
    // b) S 7" the state S is 2 places after it and the parent 7 starts 4 places after it. A
    // process already gone gives empty text and is skipped, as are zombies.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    // After the command's closing parenthesis: " <state> <ppid> ...".
    if (stat[paren + 2] == 'Z') continue;
    out.push_back({std::stoi(name), std::atoi(stat.c_str() + paren + 4)});
  }
  return out;
}

std::vector<int> processes_with_argument(std::string_view marker) {
  std::vector<int> out;
  for (const LiveProcess& process : live_processes()) {
    // The arguments in cmdline are separated by null bytes, so a marker must lie within one
    // argument. The calling process is not left out.
    const std::string cmdline = read_file("/proc/" + std::to_string(process.pid) + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) out.push_back(process.pid);
  }
  return out;
}

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const LiveProcess& process : live_processes()) {
    if (process.parent == parent) out.push_back(process.pid);
  }
  return out;
}

std::vector<int> wait_processes_gone(std::string_view marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a limit of zero looks once. An empty result means that
    // all are gone; otherwise it holds the pids still alive.
    std::vector<int> left = processes_with_argument(marker);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs `start` in a forked process that then stays paused, so what it started keeps a living
// parent, or exits at once with exit_after_start. On success the caller gets the pid and has to
// end and reap that process; on failure both are done here.
int fork_owner(const std::function<bool()>& start, bool exit_after_start) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t owner = ::fork();
  if (owner < 0) return -1;
  if (owner == 0) {
    ::close(ready[0]);
    const char byte = start() ? '1' : '0';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
    // _exit skips the exit handlers and buffered output inherited from the test process, which
    // must run and appear only there.
    if (exit_after_start || byte != '1') ::_exit(0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child dies before writing, the read gives 0 bytes and counts as a failed start. That
  // needs the parent's own write end closed first, or the read would wait forever.
  const bool started = ::read(ready[0], &byte, 1) == 1 && byte == '1';
  ::close(ready[0]);
  if (started) return owner;
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  return -1;
}

// Runs `f` in a forked copy of the test, optionally under another user, and returns its string.
// Changes made by `f` to memory, failed expectations included, stay in the child, so results must
// travel in that string.
std::string in_child(const std::function<std::string()>& f, std::optional<unsigned> uid) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group changes first, because after setuid the process may no longer have the right to
    // change it.
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    const std::string out = f();
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is read to its end before waitpid; the other order could hang, with the child blocked
  // on a full pipe and the parent waiting for its exit.
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::string as_nobody(const std::function<std::string()>& f) {
  return in_child(f, kNobodyUid);
}

}  // namespace kestro::testing
