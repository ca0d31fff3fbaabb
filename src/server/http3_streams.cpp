// The HTTP/3 request streams of a connection: the heads and bodies nghttp3 hands over, the
// request body a handler reads, and the answers. A request that came whole and whose handling is
// done at once (RequestHandler::start_request) is answered right there: the head and the body
// frames that are there at once go to nghttp3 and leave in the same flush, with no task, timer or
// cancellation signal. Other requests (a body still arriving, a handling that waits, a body frame
// to read from a file) run in a task that finishes the same chain, through the request driver of
// the stream core (Http3ResponseSink). A response body is pulled from the handler's
// ResponseBody only while less than kSendBuffer bytes of it wait to be sent or acknowledged, so a
// client that does not read holds the producer back.
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/log.hpp"
#include "server/http3_connection.hpp"

namespace kestro::http3_detail {

using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------------
// The request body as the handler reads it

ReceivedBody& Http3BodySource::received() const noexcept {
  return stream.body;
}

std::optional<Error> Http3BodySource::failure() const {
  if (stream.malformed) return Error(*stream.malformed, ErrorKind::invalid_input);
  return std::nullopt;
}

bool Http3BodySource::over_limit() const noexcept {
  return stream.over_limit;
}

bool Http3BodySource::ended() const noexcept {
  return stream.body_ended;
}

bool Http3BodySource::gone() const noexcept {
  return connection.dead(stream) || stream.read_stopped;
}

void Http3BodySource::credit(std::size_t n) {
  connection.consume(stream.id, n);
  connection.flush();
}

boost::asio::awaitable<void> Http3BodySource::arrival() {
  return connection.body_event(stream).wait();
}

std::optional<std::uint64_t> Http3BodySource::declared() const noexcept {
  return stream.declared;
}

void Http3BodySource::let_go() {
  H3Stream& s = stream;
  QuicConnection& c = connection;
  s.body_dropped = true;
  // What was received and never read still counts against the client's window.
  c.consume(s.id, s.unread());
  s.body.clear();
  if (!s.body_ended && !s.read_stopped && !c.dead(s)) {
    c.stop_reading(s, s.malformed ? kH3MessageError : kH3NoError);
    c.flush();
  }
}

// ---------------------------------------------------------------------------------------------
// nghttp3 callbacks

int QuicConnection::h3_acked_stream_data(nghttp3_conn*, std::int64_t id, std::uint64_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  const bool connection_full = self->buffered_ >= kConnectionSendWindow;
  if (length > 0) s->progress = self->last_ack_ = clock::now();
  while (length > 0 && !s->queue.empty()) {
    const std::size_t rest = s->queue.front().size() - s->front_acked;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest, length));
    s->front_acked += take;
    s->buffered -= take;
    self->buffered_ -= take;
    length -= take;
    if (s->front_acked == s->queue.front().size()) {
      s->queue.pop_front();
      s->front_acked = 0;
      if (s->handed > 0) --s->handed;
    }
  }
  if (connection_full && self->buffered_ < kConnectionSendWindow) {
    // Every stream may have been waiting for the connection's bound.
    for (auto& [other_id, other] : self->streams_) other->wake_send();
  } else {
    s->wake_send();
  }
  return 0;
}

int QuicConnection::h3_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  H3Stream& s = *it->second;
  s.closed = true;
  // What was never acknowledged no longer counts against the connection.
  const bool connection_full = self->buffered_ >= kConnectionSendWindow;
  self->buffered_ -= s.buffered;
  s.buffered = 0;
  if (connection_full && self->buffered_ < kConnectionSendWindow) {
    for (auto& [other_id, other] : self->streams_) other->wake_send();
  }
  s.wake_body();
  s.wake_send();
  std::erase(self->ready_, it->second);
  if (s.at_once) {
    s.at_once = false;
    self->release();
  }
  // A request served to its end counts as activity; one the server gave up on does not.
  if (!s.write_stopped) self->last_request_ = clock::now();
  // An answer given at once ends here: its body (and with it the access-log record) goes.
  self->streams_.erase(it);
  // The connection's task looks at the idle limit again once no request is left.
  if (self->streams_.empty()) self->wake_.notify();
  return 0;
}

int QuicConnection::h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length,
                                 void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s || s->body_dropped || s->malformed || s->over_limit) {
    self->consume(id, length);
    return 0;
  }
  const std::uint64_t before = s->received;
  if (__builtin_add_overflow(s->received, length, &s->received)) {
    s->malformed = "body length overflow";
  } else if (s->received > self->max_body_bytes_) {
    // The body is held to the limit here, whatever handler reads it: the reader gets the bytes
    // up to the limit and then the error, and the client is told to stop (H3_NO_ERROR) once the
    // body is dropped.
    s->over_limit = true;
    const std::size_t kept =
        before < self->max_body_bytes_ ? static_cast<std::size_t>(self->max_body_bytes_ - before) : 0;
    s->body.append(data, kept);
    self->consume(id, length - kept);
  } else if (s->declared && s->received > *s->declared) {
    s->malformed = "body length exceeds Content-Length";
  } else {
    s->body.append(data, length);
  }
  s->wake_body();
  return 0;
}

int QuicConnection::h3_deferred_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
  static_cast<QuicConnection*>(user)->consume(id, consumed);
  return 0;
}

int QuicConnection::h3_begin_headers(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  self->last_request_ = clock::now();
  if (!self->find(id)) self->streams_.emplace(id, std::make_shared<H3Stream>(id));
  return 0;
}

int QuicConnection::h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name_buf,
                                   nghttp3_rcbuf* value_buf, std::uint8_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  const nghttp3_vec name_vec = nghttp3_rcbuf_get_buf(name_buf);
  const nghttp3_vec value_vec = nghttp3_rcbuf_get_buf(value_buf);
  const std::string_view name(reinterpret_cast<const char*>(name_vec.base), name_vec.len);
  const std::string_view value(reinterpret_cast<const char*>(value_vec.base), value_vec.len);
  s->request_head.add(s->request, name, value);
  return 0;
}

int QuicConnection::h3_end_headers(nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second->head_done) return 0;
  it->second->head_done = true;
  if (fin) it->second->body_ended = true;
  // Started once the datagrams read with this one have been handled (start_ready); while the
  // connection does not accept requests, its task decides.
  self->ready_.push_back(it->second);
  if (!self->accepting_) self->wake_.notify();
  return 0;
}

int QuicConnection::h3_recv_trailer(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name_buf,
                                    nghttp3_rcbuf*, std::uint8_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s || s->malformed) return 0;
  const nghttp3_vec name_vec = nghttp3_rcbuf_get_buf(name_buf);
  HttpHeaders one;
  one.insert(std::string_view(reinterpret_cast<const char*>(name_vec.base), name_vec.len), "");
  if (!check_http3_trailers(one)) {
    s->malformed = "request trailer contains a forbidden routing, framing or processing field";
    s->wake_body();
  }
  return 0;
}

int QuicConnection::h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_conn_shutdown_stream_read(self->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::h3_end_stream(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return 0;
  s->body_ended = true;
  if (!s->malformed && !s->over_limit && s->declared && *s->declared != s->received)
    s->malformed = "body length disagrees with Content-Length";
  s->wake_body();
  return 0;
}

int QuicConnection::h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (ngtcp2_conn_shutdown_stream_write(self->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::h3_shutdown(nghttp3_conn*, std::int64_t, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->peer_goaway_ = true;
  self->wake_.notify();
  return 0;
}

nghttp3_ssize QuicConnection::h3_read_data(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t count,
                                           std::uint32_t* flags, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  H3Stream* s = self->find(id);
  if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (n < count && s->handed < s->queue.size()) {
    const SharedBytes& piece = s->queue[s->handed++];
    vec[n].base = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(piece.data()));
    vec[n].len = piece.size();
    ++n;
  }
  if (s->eof && s->handed == s->queue.size()) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// ---------------------------------------------------------------------------------------------
// Requests

bool QuicConnection::start_ready() {
  if (ready_.empty()) return false;
  if (accepting_ && (shutdown_->is_set() || peer_goaway_ || clock::now() >= lifetime_end_)) {
    // Time to drain: the connection's task sends GOAWAY and refuses what waits.
    accepting_ = false;
    wake_.notify();
  }
  bool started = false;
  while (accepting_ && !closed_ && !ready_.empty() && running_ < kHttp3MaxRequests) {
    std::shared_ptr<H3Stream> stream = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    started = true;
    if (stream->body_ended) {
      answer_at_once(stream);
    } else {
      // The handler may read the request body as it arrives: that takes a task.
      start_task(stream, std::nullopt);
    }
  }
  return started;
}

void QuicConnection::release() {
  --running_;
  // The task waits for this while it drains, or has requests to start.
  if (!accepting_ || !ready_.empty()) wake_.notify();
}

void QuicConnection::answer_at_once(const std::shared_ptr<H3Stream>& stream) {
  H3Stream& s = *stream;
  s.at_once = true;
  s.answered = clock::now();
  std::optional<Step<HttpResponse>> handling;
  SendProgress progress = SendProgress::failed;
  try {
    Http3ResponseSink sink{*this, s, false};
    if (take_request(s, sink)) progress = kestro::answer_at_once(sink, *handler_, s.request, handling, {});
  } catch (const std::exception& e) {
    end_handling(s);
    reset_stream_now(s, kH3InternalError);
    log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", std::string_view(e.what())}});
    return;
  }
  switch (progress) {
    case SendProgress::handling:
      // The handling waits (the blocking pool, PHP, the shared limiter): a task finishes it.
      s.at_once = false;
      start_task(stream, std::move(handling));
      return;
    case SendProgress::failed:
      // The stream has been reset (or nothing is to be answered).
      log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", take_answer_error(s.response).message()}});
      end_handling(s);
      return;
    case SendProgress::done:
    case SendProgress::blocked:
    case SendProgress::frame:
      break;
  }
  // The request body is done with (it came whole); the response body stays until the stream
  // closes.
  s.request.body = nullptr;
  s.request_body.reset();
  if (progress != SendProgress::done) {
    // A body frame has to be waited for (a file region to read), or room: a task sends the rest.
    s.at_once = false;
    start_task(stream, std::nullopt);
  }
}

void QuicConnection::start_task(const std::shared_ptr<H3Stream>& stream, std::optional<Step<HttpResponse>> handling) {
  H3Stream& s = *stream;
  s.task_running = true;
  if (!s.cancel) s.cancel.emplace();
  boost::asio::co_spawn(
      home_->executor(), run_request(stream, std::move(handling)),
      boost::asio::bind_cancellation_slot(s.cancel->slot(), [self = shared_from_this(), stream](std::exception_ptr) {
        stream->task_running = false;
        self->release();
      }));
}

asio::awaitable<void> QuicConnection::run_request(std::shared_ptr<H3Stream> stream,
                                                  std::optional<Step<HttpResponse>> handling) {
  boost::asio::steady_timer limit(home_->executor(), limits_.lifetime);
  auto outcome = co_await (handle_request(stream, std::move(handling)) || limit.async_wait(use_nothrow));
  end_handling(*stream);
  if (outcome.index() == 1) {
    // The request time-out: the request was dropped where it stood; the stream goes with it.
    reset_stream(*stream, kH3RequestCancelled);
    co_return;
  }
  Status handled = std::get<0>(std::move(outcome));
  if (!handled) log::debug(kHttp3Target, "HTTP/3 request ended", {{"error", handled.error().message()}});
}

bool QuicConnection::take_request(H3Stream& s, Http3ResponseSink& sink) {
  HttpRequest& request = s.request;
  FramedHead::Finished head = s.request_head.finish(request, facts_);
  if (head.refusal) return begin_refusal(sink, *head.refusal, head.reason);
  s.declared = head.declared;
  if (s.declared && s.received > *s.declared && !s.over_limit) s.malformed = "body length exceeds Content-Length";
  if (s.declared && s.body_ended && s.received != *s.declared && !s.malformed && !s.over_limit)
    s.malformed = "body length disagrees with Content-Length";

  s.request_body.emplace(*this, s);
  request.body = &*s.request_body;
  return true;
}

asio::awaitable<Status> QuicConnection::handle_request(std::shared_ptr<H3Stream> stream,
                                                       std::optional<Step<HttpResponse>> handling) {
  H3Stream& s = *stream;
  Http3ResponseSink sink{*this, s, true};
  Status answered = ok();
  if (s.response.begun) {
    // Begun at once, from the connection's read processing: the rest of the body, fetched after it.
    co_await asio::post(home_->executor(), asio::use_awaitable);
    // (The awaitable is made apart from its co_await: GCC 12 may destroy a temporary with a
    // destructor twice inside a co_await expression.)
    auto sending = finish_response(sink);
    answered = co_await std::move(sending);
  } else if (!handling && !take_request(s, sink)) {
    answered = take_answer_error(s.response);
  } else {
    if (!handling) handling.emplace(handler_->start_request(s.request));
    auto answering = answer_request(sink, *handler_, s.request, handling);
    answered = co_await std::move(answering);
  }
  // A reset goes out now.
  if (!answered) flush();
  co_return answered;
}

void QuicConnection::end_handling(H3Stream& s) {
  s.response.pump.reset();
  s.response.body.reset();
  s.request.body = nullptr;
  s.request_body.reset();
}

// ---------------------------------------------------------------------------------------------
// The response as the request driver sends it

OutgoingResponse& Http3ResponseSink::response() noexcept {
  return stream.response;
}

BlockingPool* Http3ResponseSink::blocking() const noexcept {
  return connection.blocking_.get();
}

void Http3ResponseSink::head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest*, bool) {
  held_head = std::move(response.head);
  head_held = true;
  head_has_body = finalized.write_body;
}

void Http3ResponseSink::data(BodyFrame&& frame, bool) {
  SharedBytes& bytes = frame.data;
  // Bytes to send where none waited: from now on the answer waits for the client.
  if (stream.queue.empty() && !bytes.empty()) stream.progress = clock::now();
  for (std::size_t offset = 0; offset < bytes.size(); offset += kDataPiece) {
    const std::size_t length = std::min(kDataPiece, bytes.size() - offset);
    stream.queue.push_back(bytes.slice(offset, length));
    stream.buffered += length;
    connection.buffered_ += length;
  }
  if (!head_held) added = true;
}

// Trailers have no place in an HTTP/3 answer here: they are dropped.
void Http3ResponseSink::end(std::optional<HttpHeaders>&) noexcept {
  stream.eof = true;
  if (!head_held) added = true;
}

void Http3ResponseSink::fail(const Error&) {
  connection.reset_stream_now(stream, kH3InternalError);
}

void Http3ResponseSink::refuse(StreamRefusal code) {
  connection.reset_stream_now(stream, code == StreamRefusal::request_rejected ? kH3RequestRejected : kH3MessageError);
}

bool Http3ResponseSink::submit_head() {
  head_held = false;
  HttpResponseHead& head = held_head;
  strip_connection_specific_headers(head);
  char status[8];
  std::snprintf(status, sizeof status, "%03u", head.result_int());
  // The lower-case names go into the scratch text first and the name-value pairs are made once
  // it holds them all (appending may move it); nghttp3 copies both before returning.
  std::string& names = connection.head_names_;
  std::vector<nghttp3_nv>& fields = connection.head_fields_;
  names.clear();
  for (const auto& field : head) append_ascii_lower(names, field.name_string());
  fields.clear();
  auto add = [&](std::string_view name, std::string_view value) {
    fields.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                value.size(), NGHTTP3_NV_FLAG_NONE});
  };
  add(":status", status);
  std::size_t offset = 0;
  for (const auto& field : head) {
    const std::size_t length = field.name_string().size();
    add(std::string_view(names).substr(offset, length), field.value());
    offset += length;
  }
  const nghttp3_data_reader reader{QuicConnection::h3_read_data};
  if (const int rv = nghttp3_conn_submit_response(connection.h3_, stream.id, fields.data(), fields.size(),
                                                  head_has_body ? &reader : nullptr);
      rv != 0) {
    connection.reset_stream_now(stream, kH3InternalError);
    stream.response.error.emplace(nghttp3_strerror(rv));
    return false;
  }
  if (!head_has_body) stream.eof = true;
  return true;
}

SendProgress Http3ResponseSink::send_now(std::chrono::steady_clock::time_point) {
  if (std::optional<Error> stop = stopped()) {
    if (!stream.response.error) stream.response.error = std::move(stop);
    return SendProgress::failed;
  }
  if (head_held) {
    // While the body's frames come at once and there is room, the head waits: it goes to nghttp3
    // with as many of them as are there.
    if (head_has_body && !stream.eof && has_room()) return SendProgress::done;
    if (!submit_head()) return SendProgress::failed;
    if (sends_itself) connection.flush();
  } else if (std::exchange(added, false)) {
    if (std::exchange(waited_for_room, false) && !stream.queue.empty()) {
      stream.progress = stalled_since;
      connection.wake_.notify();  // the connection's task looks at its limit now
    }
    nghttp3_conn_resume_stream(connection.h3_, stream.id);
    if (sends_itself) connection.flush();
  }
  return stream.eof || has_room() ? SendProgress::done : SendProgress::blocked;
}

SendProgress Http3ResponseSink::frame_awaited() {
  // The head goes now; the frame follows it when it is there.
  if (!head_held) return SendProgress::done;
  if (!submit_head()) return SendProgress::failed;
  if (sends_itself) connection.flush();
  return SendProgress::done;
}

bool Http3ResponseSink::has_room() const noexcept {
  return stream.buffered < kSendBuffer && connection.buffered_ < kConnectionSendWindow;
}

asio::awaitable<Status> Http3ResponseSink::wait_for_room() {
  if (stream.queue.empty() && connection.buffered_ >= kConnectionSendWindow) {
    stream.waits_for_room = true;
    stream.progress = clock::now();
  }
  while (!has_room() && !connection.dead(stream) && !stream.write_stopped)
    co_await connection.send_event(stream).wait();
  // Room that the reset of stalled answers freed is no progress of the client's: the answer's
  // clock runs on from the client's last acknowledgement.
  waited_for_room = std::exchange(stream.waits_for_room, false);
  stalled_since = std::max(stream.progress, connection.last_ack_);
  if (std::optional<Error> stop = stopped()) co_return std::move(*stop);
  co_return ok();
}

std::optional<Error> Http3ResponseSink::stopped() {
  if (!connection.dead(stream) && !stream.write_stopped) return std::nullopt;
  // The client stopped the answer (or the stream has gone): the stream is reset, if it is not.
  connection.reset_stream_now(stream, kH3InternalError);
  return Error("the client stopped the response");
}

std::optional<Error> Http3ResponseSink::withhold() {
  if (connection.dead(stream)) return Error("the connection or stream closed");
  if (!stream.malformed) return std::nullopt;
  // A body that broke its framing gets no answer at all.
  connection.reset_stream_now(stream, kH3MessageError);
  return Error("malformed HTTP/3 request body");
}

bool Http3ResponseSink::delivered() const noexcept {
  return stream.queue.empty();
}

asio::awaitable<Status> Http3ResponseSink::delivery() {
  // The response has been sent once the client acknowledged all of it.
  while (!stream.queue.empty() && !connection.dead(stream) && !stream.write_stopped)
    co_await connection.send_event(stream).wait();
  if (stream.queue.empty()) co_return ok();
  co_return *stopped();
}

}  // namespace kestro::http3_detail
