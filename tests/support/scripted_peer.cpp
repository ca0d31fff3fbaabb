/*
 * Plays the server side of TCP connections from scripts and records what arrives. An acceptor
 * thread gives each connection a player thread, which runs the script with the connection's index
 * step by step. mutex_ guards the recorded bytes, the counters, the list of open descriptors and
 * the stopping flag, while changed_ wakes the waiting calls and paused scripts. Destruction has a
 * fixed order: end the acceptor, shut the open sockets down, then join the players. The FastCGI
 * helpers at the end find where a request ends and build single records.
 */
#include "support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::testing {

namespace {

// send may take only part of the bytes, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE could end the
// whole test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<PeerScript> scripts, RequestEnd request_end)
    : scripts_(std::move(scripts)), request_end_(std::move(request_end)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  // The address was bound with port 0, so the kernel chose the port and it has to be read back.
  // The socket listens before the acceptor thread exists, so a client can connect as soon as the
  // constructor returns.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  // Once the acceptor is joined, no other thread adds to players_ or open_fds_, so the joins below
  // can walk players_ without the lock. They must not hold it either, because each player needs it
  // to finish.
  acceptor_.join();
  {
    // The connections are shut at once, so nothing a script would still do can be seen: a pause
    // ends here too rather than keeping the destructor waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  for (std::thread& t : players_) t.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void ScriptedPeer::accept_loop() {
  std::size_t index = 0;
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before accepting, so destruction wins over a connection that is
    // still waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The entry must exist before the player starts, because the player appends to
    // received_[index]. Both grow together, which keeps entry i matched with script i.
    received_.emplace_back();
    open_fds_.push_back(fd);
    players_.emplace_back([this, fd, index] { play(fd, index); });
    ++index;
  }
}

void ScriptedPeer::play(int fd, std::size_t index) {
  std::string pending;  // received, not yet consumed by a read step
  // Stores the bytes twice: pending belongs to this thread and is consumed by the steps, while
  // received_ keeps everything. The lock is taken only after recv returns, so a silent connection
  // does not block the others. False means end of stream or an error.
  auto read_more = [&]() -> bool {
    char buffer[65536];
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    received_[index].append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  auto drain_until_closed = [&] {
    while (read_more()) pending.clear();
  };

  bool closed = false;
  if (index < scripts_.size()) {
    for (const PeerStep& step : scripts_[index]) {
      bool ok = true;
      switch (step.kind) {
        case PeerStep::Kind::read_request:
          while (true) {
            // Asked before reading, so a second request that arrived together with the first is
            // taken from pending without waiting for more bytes. With no request_end_ the step
            // reads until the other side closes.
            if (auto end = request_end_ ? request_end_(pending) : std::nullopt) {
              std::lock_guard lock(mutex_);
              requests_.push_back(pending.substr(0, *end));
              pending.erase(0, *end);
              break;
            }
            if (!(ok = read_more())) break;
          }
          break;
        case PeerStep::Kind::read_bytes:
          while (ok && pending.size() < step.count) ok = read_more();
          if (ok) pending.erase(0, step.count);
          break;
        case PeerStep::Kind::send:
          send_all(fd, step.bytes);
          break;
        case PeerStep::Kind::pause: {
          std::unique_lock lock(mutex_);
          // wait_for returns the predicate's value: false after a full pause, so the script goes
          // on, and true when the destructor set stopping_, which ends it.
          ok = !changed_.wait_for(lock, step.wait, [&] { return stopping_; });
          break;
        }
        case PeerStep::Kind::close:
          // A FIN rather than a reset: stop sending, then take in whatever still comes.
          ::shutdown(fd, SHUT_WR);
          {
            std::lock_guard lock(mutex_);
            ++fins_sent_;
          }
          changed_.notify_all();
          drain_until_closed();
          closed = true;
          break;
        case PeerStep::Kind::reset: {
          // Lingering switched on with a time of zero makes the close at the end of play send a
          // reset. Setting closed skips the drain, so that close follows without waiting for the
          // other side.
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          closed = true;
          break;
        }
        case PeerStep::Kind::read_until_closed:
          drain_until_closed();
          break;
      }
      if (!ok || closed) break;
    }
  } else {
    closed = true;
  }
  {
    // Counted before the drain below, so wait_scripts_done can return while a script without a
    // close step still holds its connection open.
    std::lock_guard lock(mutex_);
    ++done_;
  }
  changed_.notify_all();
  if (!closed) drain_until_closed();
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has since been given to something else.
  std::erase(open_fds_, fd);
  ::close(fd);
}

bool ScriptedPeer::wait_scripts_done(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_ >= n; });
}

bool ScriptedPeer::wait_fins_sent(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return fins_sent_ >= n; });
}

std::vector<std::string> ScriptedPeer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> ScriptedPeer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedPeer::connections() {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// Walks from record to record; each has an 8-byte header with the content length in two bytes,
// high byte first: 1 and 44 mean 300. A final empty record of type 5 without padding that starts
// at offset 24 gives 32. A record cut short anywhere, even in its padding, gives nullopt.
std::optional<std::size_t> fastcgi_request_end(std::string_view received) {
  std::size_t pos = 0;
  while (pos + 8 <= received.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[pos + i]); };
    const int type = byte(1);
    const int id = byte(2) << 8 | byte(3);
    const std::size_t content = static_cast<std::size_t>(byte(4) << 8 | byte(5));
    const std::size_t padding = byte(6);
    if (pos + 8 + content + padding > received.size()) return std::nullopt;
    pos += 8 + content + padding;
    if ((type == 5 && content == 0) || id == 0) return pos;
  }
  return std::nullopt;
}

std::string fastcgi_record(int type, int request_id, std::string_view content, int padding) {
  // A negative padding asks for filling up to a multiple of 8: 13 bytes of content get 3, and 16
  // get 0, because the outer modulo turns 8 into 0.
  if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
  std::string out;
  out += static_cast<char>(1);
  out += static_cast<char>(type);
  out += static_cast<char>(request_id >> 8);
  out += static_cast<char>(request_id & 0xFF);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += static_cast<char>(padding);
  out += '\0';
  out += content;
  out.append(static_cast<std::size_t>(padding), '\0');
  return out;
}

}  // namespace kestro::testing
