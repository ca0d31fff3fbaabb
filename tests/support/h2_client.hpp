// An HTTP/2 client for tests that need to steer the protocol by hand (flow-control windows, the
// moment frames go out, pings), built on nghttp2's client session over a plain TCP socket. Single
// threaded: everything happens inside run_until().
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Options {
    // No automatic WINDOW_UPDATE: the window opens only through consume().
    bool manual_window = false;
    // Called just before a WINDOW_UPDATE leaves: stream (0 for the connection) and increment.
    std::function<void(std::int32_t, std::int32_t)> on_window_update;
    // The loopback address the client's end is bound to (empty: the system's choice).
    std::string source;
    // SETTINGS_INITIAL_WINDOW_SIZE of the client's preface, when given: 0 makes a peer whose
    // streams can never be sent DATA (the connection window stays as it is).
    std::optional<std::uint32_t> initial_window;
  };

  struct Response {
    int status = 0;
    int interim = 0;  // 1xx responses before the final one
    Fields headers;
    Fields trailers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's closing (RST_STREAM), 0 when it ended normally
    std::size_t head_block = 0;     // the header block bytes of the (last) response head
    std::string header(std::string_view name) const;
  };

  struct Goaway {
    std::int32_t last_stream_id = 0;
    std::uint32_t error_code = 0;
  };

  // Connects to 127.0.0.1:port and queues the client preface and SETTINGS.
  explicit H2Client(int port);
  H2Client(int port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Queues a request (":scheme" http, ":authority" 127.0.0.1:port); `body` goes out as DATA under
  // flow control, with `await_continue` only after an interim response. Returns the stream id.
  std::int32_t request(const std::string& method, const std::string& path, Fields fields = {},
                       std::optional<std::string> body = std::nullopt, bool await_continue = false);

  // Sends what is queued and handles what arrives until `done()` holds, the connection ends or
  // `limit` passes. Returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Until the stream has closed.
  bool finish(std::int32_t stream, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends a PING and waits for its acknowledgement: everything sent before it has been processed
  // by the server's session.
  bool round_trip(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Resets a stream (RST_STREAM CANCEL).
  void cancel(std::int32_t stream);
  // Opens the window by `n` bytes of a stream's received data (with manual_window).
  void consume(std::int32_t stream, std::size_t n);
  // Request-body bytes handed to the session so far.
  std::size_t uploaded(std::int32_t stream) const;
  // How many more bytes the server lets us send on the stream.
  std::int32_t send_window(std::int32_t stream) const;

  nghttp2_session* session() const { return session_; }

  std::map<std::int32_t, Response> responses;
  std::optional<Goaway> goaway;
  int pings_received = 0;  // PINGs from the server (not acknowledgements)
  bool ended = false;      // the server closed the connection

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
    bool held = false;  // waiting for an interim response
  };
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t on_read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*);

  int fd_ = -1;
  int port_ = 0;
  Options options_;
  nghttp2_session* session_ = nullptr;
  std::list<Upload> uploads_;
  std::map<std::int32_t, const Upload*> upload_of_;
  int pings_acked_ = 0;
  bool send_failed_ = false;
};

}  // namespace kestro::testing
