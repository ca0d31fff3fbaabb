/*
 * Runs one HTTP/2 connection to a loopback server by moving bytes between a TCP socket and an
 * nghttp2 client session. request(), cancel() and consume() merely queue work in the session;
 * run_until() sends it through on_send and feeds received bytes back, and the callbacks fired on
 * the way fill `responses`, `goaway` and the counters. Upload bodies live in `uploads_`, from
 * where on_read_upload copies them into DATA frames as flow control allows. After a failed connect
 * there is no session, so connected() has to be checked before anything that uses it.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestro::testing {

namespace {

// The result points into both strings. Without the no-copy flags nghttp2 copies them on submit, so
// they need to live just until nghttp2_submit_request returns.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Returns the first match, compared by exact case. An absent field and one with an empty value
// both give an empty string.
std::string H2Client::Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

H2Client::H2Client(int port) : H2Client(port, Options()) {}

H2Client::H2Client(int port, Options options) : port_(port), options_(std::move(options)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The port of `from` stays 0, so the system still picks one; the source setting fixes the
  // address alone.
  const bool bound = options_.source.empty() || (::inet_pton(AF_INET, options_.source.c_str(), &from.sin_addr) == 1 &&
                                                 ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, before_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* opts = nullptr;
  nghttp2_option_new(&opts);
  // Received DATA then keeps using up the window until consume() gives it back.
  if (options_.manual_window) nghttp2_option_set_no_auto_window_update(opts, 1);
  // Heads as large as a test asks for leave: the server's limits are what is tested.
  nghttp2_option_set_max_send_header_block_length(opts, std::size_t{1} << 30);
  nghttp2_session_client_new2(&session_, callbacks, this, opts);
  nghttp2_option_del(opts);
  // The session has its own copy of the callbacks and options by now, so both can go.
  nghttp2_session_callbacks_del(callbacks);
  if (options_.initial_window) {
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options_.initial_window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  } else {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
}

H2Client::~H2Client() {
  if (session_) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::request(const std::string& method, const std::string& path, Fields fields,
                               std::optional<std::string> body, bool await_continue) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", authority}};
  for (auto& f : fields) all.push_back(std::move(f));
  std::vector<nghttp2_nv> nva;
  // The entries point into `all`, which is complete by now; adding to it later could move the
  // strings.
  for (const auto& [n, v] : all) nva.push_back(field(n, v));
  nghttp2_data_provider provider{};
  nghttp2_data_provider* with_body = nullptr;
  if (body) {
    // A list keeps its elements in place as it grows. The data provider and `upload_of_` both hold
    // the address of this entry.
    uploads_.push_back(Upload{std::move(*body), 0, await_continue});
    provider.source.ptr = &uploads_.back();
    provider.read_callback = on_read_upload;
    with_body = &provider;
  }
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body, nullptr);
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  if (with_body) upload_of_[id] = &uploads_.back();
  // Creates the empty entry, so the stream can be looked up before anything has arrived for it.
  responses[id];
  return id;
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[16384];
  for (;;) {
    // A failed send (the server closed while a large head was still leaving) stops sending but
    // not reading: what the server sent before it closed, its GOAWAY above all, is still read.
    if (!ended && !send_failed_ && nghttp2_session_send(session_) != 0) send_failed_ = true;
    // Asked after sending and before waiting: a condition that already holds returns at once, yet
    // what was queued has had its chance to leave.
    if (done()) return true;
    if (ended) return done();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    pollfd p{fd_, POLLIN, 0};
    // Asking for POLLOUT with nothing to write would make poll() return immediately and turn the
    // loop into a spin.
    if (!send_failed_ && nghttp2_session_want_write(session_)) p.events |= POLLOUT;
    // Waits at most 50 ms at a time, so with 200 ms left `done` is still asked several times, even
    // if the server stays silent.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    // A negative result is a fatal session error, so the connection counts as ended although the
    // server may not have closed it.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)) <
        0) {
      ended = true;
    }
  }
}

// A reset closes a stream too, so true does not mean success; `error_code` and `status` tell.
bool H2Client::finish(std::int32_t stream, std::chrono::milliseconds limit) {
  return run_until([&] { return responses[stream].closed; }, limit);
}

bool H2Client::round_trip(std::chrono::milliseconds limit) {
  const int before = pings_acked_;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  return run_until([&] { return pings_acked_ > before; }, limit);
}

void H2Client::cancel(std::int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

// Credits the stream and the connection together. nghttp2 decides when enough has gathered to be
// worth a WINDOW_UPDATE, which leaves in run_until().
void H2Client::consume(std::int32_t stream, std::size_t n) {
  nghttp2_session_consume(session_, stream, n);
}

// Counts bytes copied into DATA frames, which may not have reached the server yet; 0 for a stream
// without a body.
std::size_t H2Client::uploaded(std::int32_t stream) const {
  auto it = upload_of_.find(stream);
  return it == upload_of_.end() ? 0 : it->second->offset;
}

std::int32_t H2Client::send_window(std::int32_t stream) const {
  // DATA must fit both windows: with 65535 left on the stream and 1000 on the connection, 1000 can
  // go.
  return std::min(nghttp2_session_get_stream_remote_window_size(session_, stream),
                  nghttp2_session_get_remote_window_size(session_));
}

ssize_t H2Client::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  const ssize_t n = ::send(self.fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  // WOULDBLOCK makes nghttp2 keep the rest and report success, and run_until() then polls for
  // room. Other errors fail nghttp2_session_send, which sets `send_failed_`.
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
  return n;
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Response& response = self.responses[frame->hd.stream_id];
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  // The final head after a 1xx has this category as well, so the category alone does not mark
  // trailers. Since an interim response puts `status` back to 0, a 100 followed by a 200 still
  // takes the `:status` branch, and fields count as trailers once a final status is known.
  if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && response.status >= 200) {
    response.trailers.emplace_back(n, v);
  } else if (n == ":status") {
    response.status = std::stoi(v);
    if (response.status < 200) {
      response.status = 0;
      ++response.interim;
      if (auto it = self.upload_of_.find(frame->hd.stream_id); it != self.upload_of_.end() && it->second->held) {
        // Cleared before the resume, because a read that still found it set would defer the stream
        // again.
        const_cast<Upload*>(it->second)->held = false;
        nghttp2_session_resume_data(self.session_, frame->hd.stream_id);
      }
    }
  } else {
    response.headers.emplace_back(n, v);
  }
  return 0;
}

int H2Client::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                            std::size_t length, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  self.responses[stream_id].body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int H2Client::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  if (frame->hd.type == NGHTTP2_PING) {
    if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
      ++self.pings_acked_;
    } else {
      ++self.pings_received;
    }
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    self.goaway = Goaway{frame->goaway.last_stream_id, frame->goaway.error_code};
  } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    // A head in one frame (no CONTINUATION), unpadded: the frame's length is its block's.
    self.responses[frame->hd.stream_id].head_block = frame->hd.length;
  }
  return 0;
}

int H2Client::before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && self.options_.on_window_update) {
    self.options_.on_window_update(frame->hd.stream_id, frame->window_update.window_size_increment);
  }
  return 0;
}

int H2Client::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto& self = *static_cast<H2Client*>(user);
  Response& response = self.responses[stream_id];
  response.closed = true;
  response.error_code = error_code;
  return 0;
}

// Called when the windows leave room for DATA. A body of 20000 bytes read with `length` 16384 goes
// out as 16384 and then 3616 bytes, the second with EOF; an empty body gives 0 bytes and EOF at
// once. A held upload is deferred, and nghttp2 does not ask again until on_header resumes it.
ssize_t H2Client::on_read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& upload = *static_cast<Upload*>(source->ptr);
  if (upload.held) return NGHTTP2_ERR_DEFERRED;
  const std::size_t n = std::min(length, upload.data.size() - upload.offset);
  std::memcpy(buf, upload.data.data() + upload.offset, n);
  upload.offset += n;
  if (upload.offset == upload.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace kestro::testing
