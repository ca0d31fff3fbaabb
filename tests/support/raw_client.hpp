// Test clients for the server's protocols: a blocking TCP client socket, and a reader of one
// HTTP/1.1 response from it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

// A blocking TCP client socket.
class RawClient {
 public:
  // Connects to 127.0.0.1:port (or `host` when given).
  explicit RawClient(int port, const std::string& host = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until the peer closes, `limit` passes, or `until` appears in what was read.
  std::string read(std::chrono::milliseconds limit, std::string_view until = {});
  // True when the peer closed the connection (a read returned 0 or reset) within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One HTTP/1.1 response as read from a connection.
struct Http1Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the body ended as its head said (length, chunks, or close)
  bool closed = false;    // the server closed the connection after (or during) it
  std::string header(const std::string& name) const;
};

// Reads one response to a request of `method` (HEAD responses have no body) from `client`, at
// most `limit` long. Bytes after it stay unread only if they arrive separately: use one request
// at a time.
Http1Response read_http1_response(RawClient& client, std::string_view method,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads the responses to pipelined requests of `methods`, in order, all within `limit`. Reading
// stops after a response the connection's close cut short (marked `closed`).
std::vector<Http1Response> read_http1_responses(RawClient& client, const std::vector<std::string_view>& methods,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestro::testing
