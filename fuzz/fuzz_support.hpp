// Helpers the fuzz targets share: a check that stops the run, splitting an input into lines, and
// a client on a socket pair that sends the input.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::fuzz {

// A broken property: libFuzzer records the input as a crash.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// The input split at '\n' into at most `most` pieces (the last keeps the rest).
inline std::vector<std::string_view> lines(std::string_view input, std::size_t most) {
  std::vector<std::string_view> out;
  while (!input.empty() && out.size() + 1 < most) {
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  if (!input.empty()) out.push_back(input);
  return out;
}

// A client on one end of a socket pair: one thread sends the input and then closes its sending
// side, another reads and drops what comes back until the other end closes (both at once, so that
// large answers never hold the sending back). The other end, server_fd(), is the caller's to
// serve and close before the peer goes.
class SocketPeer {
 public:
  explicit SocketPeer(std::span<const std::uint8_t> input) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    sender_ = std::thread([this, input] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::send(fds_[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fds_[1], SHUT_WR);
    });
    drain_ = std::thread([this] {
      char sink[16384];
      while (::recv(fds_[1], sink, sizeof sink, 0) > 0) {
      }
    });
  }
  ~SocketPeer() {
    sender_.join();
    drain_.join();
    ::close(fds_[1]);
  }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  int server_fd() const noexcept { return fds_[0]; }

 private:
  int fds_[2];
  std::thread sender_;
  std::thread drain_;
};

}  // namespace kestro::fuzz
