// A scripted TCP peer on 127.0.0.1 for the cases that a real back end never produces (malformed,
// truncated or hostile answers). It accepts connections one after another, plays one script per
// connection on a thread of its own, and records the bytes it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::testing {

// Tells how many bytes at the start of `received` make one complete request, or nullopt when more
// must arrive first.
using RequestEnd = std::function<std::optional<std::size_t>(std::string_view received)>;

// One step of a script.
struct PeerStep {
  enum class Kind { read_request, read_bytes, send, pause, close, reset, read_until_closed };
  Kind kind = Kind::send;
  std::string bytes;                    // send
  std::size_t count = 0;                // read_bytes
  std::chrono::milliseconds wait{0};    // pause

  // Reads until the peer's RequestEnd reports a complete request (its bytes are recorded).
  static PeerStep read_request() { return of(Kind::read_request); }
  // Reads exactly `n` bytes.
  static PeerStep read_bytes(std::size_t n) {
    PeerStep s = of(Kind::read_bytes);
    s.count = n;
    return s;
  }
  static PeerStep send(std::string data) {
    PeerStep s = of(Kind::send);
    s.bytes = std::move(data);
    return s;
  }
  static PeerStep pause(std::chrono::milliseconds ms) {
    PeerStep s = of(Kind::pause);
    s.wait = ms;
    return s;
  }
  // Closes the connection in order (FIN).
  static PeerStep close() { return of(Kind::close); }
  // Closes it with a reset (RST), dropping what the kernel holds unread.
  static PeerStep reset() { return of(Kind::reset); }
  // Reads and records until the other side closes.
  static PeerStep read_until_closed() { return of(Kind::read_until_closed); }

 private:
  static PeerStep of(Kind kind) {
    PeerStep s;
    s.kind = kind;
    return s;
  }
};
using PeerScript = std::vector<PeerStep>;

class ScriptedPeer {
 public:
  // Plays scripts[i] on the i-th accepted connection; connections beyond the scripts are closed
  // at once. A script that ends without close or reset leaves the connection open until the
  // other side closes it or the peer is destroyed; destruction also cuts a pause short.
  ScriptedPeer(std::vector<PeerScript> scripts, RequestEnd request_end);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // "tcp:127.0.0.1:PORT".
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // Waits until `n` connections have played their scripts to the end (or `limit` passed).
  bool wait_scripts_done(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until close steps have sent `n` FINs (or `limit` passed). On loopback the FIN is then
  // already in the other side's socket.
  bool wait_fins_sent(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The bytes each connection received so far, one entry per accepted connection.
  std::vector<std::string> received();
  // The complete requests recorded by read_request steps, in order, over all connections.
  std::vector<std::string> requests();
  std::size_t connections();

 private:
  void accept_loop();
  void play(int fd, std::size_t index);

  std::vector<PeerScript> scripts_;
  RequestEnd request_end_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::size_t done_ = 0;
  std::size_t fins_sent_ = 0;
  bool stopping_ = false;  // the destructor runs
  std::vector<std::thread> players_;
  std::thread acceptor_;
};

// FastCGI requests as a back end sees them: complete at the empty STDIN record, or at a
// management record (request id 0).
std::optional<std::size_t> fastcgi_request_end(std::string_view received);

// The bytes of one FastCGI record with the given content and padding.
std::string fastcgi_record(int type, int request_id, std::string_view content, int padding = -1);

}  // namespace kestro::testing
