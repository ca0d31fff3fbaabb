// The stream core the protocol codecs share: what every codec does the same way with a request
// once its framing has given up the head. A codec fills the request record's raw texts from its
// own framing and hands the rest to these steps: the record's common facts, the answer to a head
// it refuses before any handler sees the request, and the drop of a body nobody read.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace kestro {

// Why a codec refuses a request before the handler sees it.
enum class HeadRefusal : std::uint8_t {
  bad_head,        // a head that does not parse, or a target of none of the known forms
  head_too_large,  // a head over the request head limit
};

// The answer to a refused head: its status and its body text (a literal).
struct RefusalAnswer {
  unsigned status = 0;
  std::string_view text;
};

// The answer every codec that answers a refusal (rather than resetting) sends for `refusal`.
constexpr RefusalAnswer refusal_answer(HeadRefusal refusal) noexcept {
  switch (refusal) {
    case HeadRefusal::head_too_large:
      return {431, "Request Header Fields Too Large\n"};
    case HeadRefusal::bad_head:
      break;
  }
  return {400, "Bad Request\n"};
}

// Splits a target of the origin form, as a framed protocol's :path carries it ("/p?q"), into the
// record's path and query. The record's strings keep their room.
void set_origin_target(HttpRequest& request, std::string_view path_and_query);

// Completes a record whose method text, scheme, authority, target and fields a framed protocol
// (HTTP/2: version 20, HTTP/3: version 30) has filled: the connection facts, the method and the
// version.
void finish_framed_request(HttpRequest& request, const Connection& connection, int version);

// Completes a record the HTTP/1.1 head parser has filled (method, version, fields) from the head's
// `target`: the connection facts and the target's parts. `length_unknown`: the request's transfer
// coding does not end in chunked. The reason for a 400 refusal when the record cannot be made.
std::optional<std::string_view> finish_http1_request(HttpRequest& request, std::string_view target,
                                                     const Connection& connection, bool length_unknown);

// Whether an HTTP/1.1 request asks for a 100 (Continue) before it sends its body.
bool expects_continue(const HttpRequest& request);

// Whether a field value is text: tabs and the bytes 0x20..0x7e only.
bool is_field_text(std::string_view value) noexcept;

// The body length a framed request's fields declare: none, a length, or an error: "duplicate
// Content-Length" (more than one field line), "invalid Content-Length" (empty, or anything but
// digits), "failed to convert header to a str" (a byte outside tab and 0x20..0x7e), "number too
// large to fit in target type".
Result<std::optional<std::uint64_t>> framed_content_length(const HttpHeaders& fields);

// The framed protocol a request head came over: it sets how the head's size is bounded.
enum class FramedProtocol : std::uint8_t {
  http2,  // the size of the same head as an HTTP/1.1 request, against the request head limit
  http3,  // the field section size as QPACK counts it (32 bytes more per field)
};

// A framed protocol's request head as its decoder hands over the fields, one at a time, built
// straight into the stream's request record; then the record's completion once the head has ended.
class FramedHead {
 public:
  explicit FramedHead(FramedProtocol protocol) noexcept;

  // Takes one decoded field (names lower-case, checked by the decoder). A head over its bound
  // takes no more fields and keeps none (too_large()).
  void add(HttpRequest& request, std::string_view name, std::string_view value);
  bool too_large() const noexcept { return too_large_; }

  // Completes the record once the head has ended: the cookie fields joined into one (HTTP/2), the
  // connection facts, the method and the version. The declared body length, or why the
  // content-length field is unusable.
  Result<std::optional<std::uint64_t>> finish(HttpRequest& request, const Connection& connection);
  // Whether the finished head asks for a 100 (Continue) before the body.
  bool expects_continue() const noexcept { return expects_continue_; }

  // The field section size bound of an HTTP/3 request head.
  static constexpr std::uint64_t kFieldSectionLimit = 32768;

 private:
  std::string cookie_;
  std::uint64_t bytes_ = 0;
  FramedProtocol protocol_;
  bool too_large_ = false;
  bool has_expect_ = false;
  bool expects_continue_ = false;
};

// The request body bytes a framed protocol (HTTP/2, HTTP/3) has received and the handler has not
// read yet, in order. Bytes read go, so the buffer holds at most about what the flow-control
// window lets the client send ahead.
class ReceivedBody {
 public:
  std::size_t unread() const noexcept { return bytes_.size() - start_; }
  void append(const std::uint8_t* data, std::size_t size) {
    const auto* from = reinterpret_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
  }
  // Moves up to out.size() unread bytes into `out`; their count.
  std::size_t take(std::span<std::byte> out) noexcept {
    const std::size_t n = std::min(unread(), out.size());
    if (n == 0) return 0;
    std::memcpy(out.data(), bytes_.data() + start_, n);
    start_ += n;
    if (start_ == bytes_.size()) {
      clear();
    } else if (start_ >= unread()) {
      // The read part is the larger: the rest moves to the front.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return n;
  }
  // Drops every unread byte.
  void clear() noexcept {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t start_ = 0;
};

// The request body of a framed protocol (HTTP/2, HTTP/3) as the handler reads it: the bytes its
// stream has received, in order. A read takes them and gives their room back to the client's
// window. `Source` is the codec's side of one stream:
//   ReceivedBody& received()            the bytes received and not read yet
//   void on_read()                      a read begins (HTTP/2: the 100 (Continue) a client awaits)
//   std::optional<Error> failure()      why every read fails now: the connection or the body broke
//   bool over_limit()                   more than the body limit arrived: once the bytes within it
//                                       are read, the read fails
//   bool ended()                        the client has sent the end of the body
//   bool gone()                         the client reset the stream, or it no longer reads
//   void credit(std::size_t n)          n bytes were read: their room goes back to the client
//   boost::asio::awaitable<void> arrival()   waits for bytes, the end or any change above
//   std::optional<std::uint64_t> declared()  the length the head declared
//   void let_go()                       the handler is done with the body (at its destruction)
template <class Source>
class FramedRequestBody final : public RequestBody {
 public:
  template <class... Args>
  explicit FramedRequestBody(Args&&... args) : source_{std::forward<Args>(args)...} {}
  FramedRequestBody(const FramedRequestBody&) = delete;
  FramedRequestBody& operator=(const FramedRequestBody&) = delete;
  ~FramedRequestBody() override { source_.let_go(); }

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override {
    if (out.empty()) co_return std::size_t(0);
    source_.on_read();
    for (;;) {
      if (std::optional<Error> failure = source_.failure()) co_return std::move(*failure);
      if (const std::size_t n = source_.received().take(out); n > 0) {
        source_.credit(n);
        co_return n;
      }
      // What arrived within the limit has been read; the rest is refused.
      if (source_.over_limit()) co_return Error("body exceeds configured limit", ErrorKind::too_large);
      if (source_.ended()) co_return std::size_t(0);
      if (source_.gone()) co_return Error("the client reset the stream");
      co_await source_.arrival();
    }
  }
  std::optional<std::uint64_t> content_length() const noexcept override { return source_.declared(); }
  bool finished() const noexcept override {
    return source_.ended() && source_.received().unread() == 0 && !source_.over_limit();
  }

 private:
  Source source_;
};

// Starts handling `request`, the at-once half of the sequence every codec runs: the response when
// no part of the handling waits; otherwise nullopt, and `step` holds the handling that waits, for
// a task of the codec to finish (Step::finish).
std::optional<HttpResponse> handle_at_once(RequestHandler& handler, HttpRequest& request,
                                           std::optional<Step<HttpResponse>>& step);

// Starts the response the same way for every codec: the head finalised for `request` (a HEAD
// request's response loses its body here and nowhere else; no request: a refusal, answered in
// full whatever its method) and, when body frames are to be written, the body moved into `body`
// and `pump` set on it (`pass_file_regions`, `blocking`: see ResponsePump). A head that cannot be
// sent (valid false) leaves both as they were: the codec answers its 500 instead.
FinalizedHead start_response(HttpResponse& response, const HttpRequest* request, std::unique_ptr<ResponseBody>& body,
                             std::optional<ResponsePump>& pump, bool pass_file_regions, BlockingPool* blocking,
                             bool date_by_writer = false);

// Reads and drops the unread rest of a request body after its response, so that the connection
// goes on. True when the body ended within kUnreadBodyDrainLimit bytes; false when it failed or
// went on beyond them.
boost::asio::awaitable<bool> drain_unread_body(RequestBody& body);

// ---------------------------------------------------------------------------------------------
// The request driver over a codec's writer: the response and the task half of the sequence.
//
// A codec that writes its answers through these steps hands them a writer of its own concrete
// type (no virtual call, nothing allocated per request), which does only the framing:
//   void write_head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request)
//       the finalised head (valid false: the codec's own answer to a head it cannot send); no
//       request: a refusal. The head may wait for the first body frame to go out with it.
//   void write_data(BodyFrame&& frame, bool last)   one body frame; `last`: no frame follows it
//   void end(std::optional<HttpHeaders>& trailers)  the end of the body, with its trailers
//   void reset(Error&& error)        the body failed: the answer breaks off, for `error`
//   SendProgress send_now(std::chrono::steady_clock::time_point now)
//       writes what the calls above gave it, without waiting: done, blocked or failed. `now` is a
//       clock reading taken moments before.
//   boost::asio::awaitable<Status> send_waiting()   waits until send_now() can go on (or writes
//       the rest itself); an error ends the answer
//   Error take_error()               why the answer failed (after failed, or a reset)
//   bool drains_unread_body()        whether a request body nobody read is read and dropped after
//                                    the answer, so that the connection goes on
//   void unread_body_drained(bool ended)   how that went: whether the body ended in time

// How far writing an answer has come.
enum class SendProgress : std::uint8_t {
  done,     // all written
  failed,   // the writer's take_error() says why
  blocked,  // the writer has to wait before it writes on (send_waiting)
  frame,    // the body's next frame is not there at once
};

// The response a codec is answering with, as the driver keeps it between its two halves.
struct OutgoingResponse {
  // The body (and what it holds) stays until the answer has gone, even one that sends none.
  std::unique_ptr<ResponseBody> body;
  std::optional<ResponsePump> pump;
  bool begun = false;      // the head has been handed to the writer
  bool body_open = false;  // body frames are still to come from the pump

  void clear() noexcept {
    pump.reset();
    body.reset();
    begun = false;
    body_open = false;
  }
};

// How a codec's answers are set up: see start_response.
struct ResponseSetup {
  bool pass_file_regions = false;
  BlockingPool* blocking = nullptr;
  bool date_by_writer = false;
};

// Starts the answer with `response` (request null: a refusal): the head finalised and handed to
// the writer, the body and its pump kept in `out`.
template <class Writer>
void begin_response(Writer& writer, OutgoingResponse& out, HttpResponse&& response, const HttpRequest* request,
                    const ResponseSetup& setup) {
  const FinalizedHead finalized = start_response(response, request, out.body, out.pump, setup.pass_file_regions,
                                                 setup.blocking, setup.date_by_writer);
  if (!out.body) out.body = std::move(response.body);
  out.begun = true;
  out.body_open = finalized.valid && finalized.write_body;
  writer.write_head(response, finalized, request);
}

// Hands the writer what the pump gave: a frame, the end of the body, or its failure (false).
template <class Writer>
bool take_body_frame(Writer& writer, OutgoingResponse& out, Result<std::optional<BodyFrame>>&& frame) {
  if (!frame) {
    writer.reset(std::move(frame).error());
    return false;
  }
  if (!*frame) {
    out.body_open = false;
    writer.end(out.pump->trailers());
    return true;
  }
  writer.write_data(std::move(**frame), out.pump->at_end());
  return true;
}

// Writes the answer as far as it goes without waiting: what the writer holds, then each body
// frame that the pump has at once.
template <class Writer>
SendProgress send_at_once(Writer& writer, OutgoingResponse& out, std::chrono::steady_clock::time_point now) {
  for (;;) {
    if (const SendProgress sent = writer.send_now(now); sent != SendProgress::done) return sent;
    if (!out.body_open) return SendProgress::done;
    std::optional<Result<std::optional<BodyFrame>>> frame = out.pump->ready_next();
    if (!frame) return SendProgress::frame;
    if (!take_body_frame(writer, out, std::move(*frame))) return SendProgress::failed;
  }
}

// Writes the rest of the answer, waiting for the writer and the body where it has to.
template <class Writer>
boost::asio::awaitable<Status> finish_response(Writer& writer, OutgoingResponse& out) {
  for (;;) {
    switch (send_at_once(writer, out, std::chrono::steady_clock::now())) {
      case SendProgress::done:
        co_return ok();
      case SendProgress::failed:
        co_return writer.take_error();
      case SendProgress::blocked:
        if (Status waited = co_await writer.send_waiting(); !waited) co_return std::move(waited);
        break;
      case SendProgress::frame:
        if (!take_body_frame(writer, out, co_await out.pump->next())) co_return writer.take_error();
        break;
    }
  }
}

// The task half of the request driver: goes on with `request` from where the at-once half
// (handle_at_once, send_at_once) stopped. A handling that waits (`step`) is finished, one not
// begun runs here, and the answer begins; then it is written to its end, and a request body
// nobody read is dropped when the writer wants it so.
template <class Writer>
boost::asio::awaitable<Status> answer_request(Writer& writer, RequestHandler& handler, HttpRequest& request,
                                              std::optional<Step<HttpResponse>>& step, OutgoingResponse& out,
                                              const ResponseSetup& setup) {
  if (!out.begun) {
    std::optional<HttpResponse> response;
    if (step) {
      response.emplace(co_await Step<HttpResponse>::finish(std::move(*step)));
      step.reset();
    } else {
      response.emplace(co_await handler.handle_request(request));
    }
    begin_response(writer, out, std::move(*response), &request, setup);
  }
  Status sent = co_await finish_response(writer, out);
  if (!sent) co_return std::move(sent);
  if (writer.drains_unread_body() && !request.body->finished()) {
    writer.unread_body_drained(co_await drain_unread_body(*request.body));
  }
  co_return ok();
}

// Answers a head the codec refuses before any handler sees it, whatever its method.
template <class Writer>
boost::asio::awaitable<Status> answer_refusal(Writer& writer, OutgoingResponse& out, HeadRefusal refusal,
                                              const ResponseSetup& setup) {
  const RefusalAnswer answer = refusal_answer(refusal);
  begin_response(writer, out, constant_text_response(answer.status, answer.text), nullptr, setup);
  co_return co_await finish_response(writer, out);
}

// ---------------------------------------------------------------------------------------------
// The framed-stream driver: the road of one HTTP/2 or HTTP/3 stream from a finished head to the
// end of its response, the same for both codecs. The codec is reached through a sink, a small
// object over one stream of its own (no virtual call, nothing allocated per request or frame):
//
//   static constexpr bool kCodecPulls        after the head, the codec asks for each body frame
//                                            itself (take_ready_frames from its data callback), and
//                                            a task pumps only from a frame that has to be awaited
//   static constexpr bool kHeadWaitsForFirstFrame
//                                            a head with a body leaves with its first frame, so it
//                                            waits (keep_head) while that frame is awaited
//   static constexpr bool kFullInternalError the 500 that replaces a head that cannot be sent keeps
//                                            its body whatever the method (else a HEAD gets none)
//   FramedResponse& response()               where the body and its pump live while they are sent
//   BlockingPool* blocking()                 the pool file regions are read on
//   bool closed()                            the stream or the connection has closed
//   bool stopped()                           nothing more of the answer can go out
//   bool withhold()                          the codec answers nothing for this request and has
//                                            ended the stream its own way
//   void keep_head(HttpResponseHead&&)       (kHeadWaitsForFirstFrame only) the head waits
//   bool submit_head(HttpResponseHead&&, bool with_body)
//                                            false: it could not be sent, the codec ended the stream
//   bool has_room()                          another body frame may be taken now
//   awaitable<bool> wait_for_room()          waits until one may: false once stopped()
//   void data(SharedBytes)                   body bytes to send, in order
//   void end_body(std::optional<HttpHeaders>& trailers)   the body's end and its trailers
//   void fail(const Error&)                  the body failed: the codec resets the stream
//   bool resume()                            a task added frames: they go out (a kept head first);
//                                            false: the codec ended the stream
//   void flush()                             what a task submitted goes out now
//   awaitable<bool> delivered()              (unless kCodecPulls) the whole answer has reached the
//                                            client

// The response side of one framed stream: the body being sent and the pump that takes its frames.
struct FramedResponse {
  std::unique_ptr<ResponseBody> body;
  std::optional<ResponsePump> pump;
};

// Where a stream stands once the driver has done what it can without waiting.
enum class FramedStep : std::uint8_t {
  complete,        // the head and the whole body are with the codec (or the codec pulls the rest)
  body_follows,    // the head has been submitted; the rest of the body waits for room or for the body
  head_waits,      // the head waits with the first body frame, which has to be awaited
  handling_waits,  // the handling waits: a task finishes it (finish_framed_answer)
  ended,           // the codec ended the stream (and said why)
};

// How a stream's task ended.
enum class FramedEnd : std::uint8_t {
  sent,     // the answer went out whole
  closed,   // the stream or the connection closed before the answer began
  stopped,  // the client stopped the answer part way
  ended,    // the codec ended the stream (and said why)
};

// What taking body frames came to.
enum class FrameTaken : std::uint8_t {
  more,    // the codec has no room for the next frame now
  waits,   // the next frame has to be awaited
  last,    // the body's end has been taken
  failed,  // the body failed; the codec has been told
};

// Hands one frame the pump gave to the sink: its bytes, the end of the body (with the trailers),
// or the failure. The end of a body that says a frame was its last goes with that frame, so the
// declared length is checked then, before the frame is sent.
template <class Sink>
FrameTaken take_frame(Sink& sink, ResponsePump& pump, Result<std::optional<BodyFrame>> frame) {
  if (!frame) {
    sink.fail(frame.error());
    return FrameTaken::failed;
  }
  if (*frame) {
    sink.data(std::move((*frame)->data));
    if (!pump.at_end()) return FrameTaken::more;
    if (Status complete = pump.check_end(); !complete) {
      sink.fail(complete.error());
      return FrameTaken::failed;
    }
  }
  sink.end_body(pump.trailers());
  return FrameTaken::last;
}

// Takes the frames the body gives without waiting, while the codec has room for them.
template <class Sink>
FrameTaken take_ready_frames(Sink& sink, ResponsePump& pump) {
  while (sink.has_room()) {
    std::optional<Result<std::optional<BodyFrame>>> frame = pump.ready_next();
    if (!frame) return FrameTaken::waits;
    if (const FrameTaken taken = take_frame(sink, pump, std::move(*frame)); taken != FrameTaken::more) return taken;
  }
  return FrameTaken::more;
}

// Starts the answer `response` for `request` (null: a refusal, answered in full whatever its
// method): finalised, its head submitted with the body frames that are there at once.
template <class Sink>
FramedStep begin_framed_response(Sink& sink, HttpResponse response, const HttpRequest* request) {
  FramedResponse& out = sink.response();
  FinalizedHead finalized = start_response(response, request, out.body, out.pump, false, sink.blocking());
  if (!finalized.valid) {
    response = internal_error_response();
    finalized = start_response(response, Sink::kFullInternalError ? nullptr : request, out.body, out.pump, false,
                               sink.blocking());
  }
  if (!finalized.write_body) {
    response.body.reset();
    return sink.submit_head(std::move(response.head), false) ? FramedStep::complete : FramedStep::ended;
  }
  const FrameTaken taken = take_ready_frames(sink, *out.pump);
  if (taken == FrameTaken::failed) return FramedStep::ended;
  if constexpr (Sink::kHeadWaitsForFirstFrame) {
    // Nothing of the body is there yet: the head waits for its first frame.
    if (taken == FrameTaken::waits && sink.has_room()) {
      sink.keep_head(std::move(response.head));
      return FramedStep::head_waits;
    }
  }
  if (!sink.submit_head(std::move(response.head), true)) return FramedStep::ended;
  if (taken == FrameTaken::last || Sink::kCodecPulls) return FramedStep::complete;
  return FramedStep::body_follows;
}

// Answers a request the codec refused before any handler saw it, with the refusal's short text.
template <class Sink>
FramedStep answer_refusal(Sink& sink, RefusalAnswer answer) {
  HttpResponse response = plain_text_response(answer.status, answer.text);
  response.head.set(boost::beast::http::field::date, http_date_now());
  return begin_framed_response(sink, std::move(response), nullptr);
}

// The at-once half for a request that came whole: its handling, and its answer begun when no
// part of the handling waits. handling_waits leaves the handling in `handling` for a task.
template <class Sink>
FramedStep start_framed_answer(Sink& sink, RequestHandler& handler, HttpRequest& request,
                               std::optional<Step<HttpResponse>>& handling) {
  std::optional<HttpResponse> response = handle_at_once(handler, request, handling);
  if (!response) return FramedStep::handling_waits;
  if (sink.withhold()) return FramedStep::ended;
  return begin_framed_response(sink, std::move(*response), &request);
}

// The task half: sends the rest of a body whose frames wait for room or for the body, each frame
// asked for only when the codec can take it, then waits until the answer has been delivered.
template <class Sink>
boost::asio::awaitable<FramedEnd> send_framed_body(Sink& sink) {
  // A task may begin inside the codec's input processing: the frames are fetched after it.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  for (;;) {
    const bool room = co_await sink.wait_for_room();
    if (!room) co_return FramedEnd::stopped;
    Result<std::optional<BodyFrame>> frame = co_await sink.response().pump->next();
    if (sink.stopped()) co_return FramedEnd::stopped;
    const FrameTaken taken = take_frame(sink, *sink.response().pump, std::move(frame));
    if (taken == FrameTaken::failed || !sink.resume()) co_return FramedEnd::ended;
    if (taken == FrameTaken::last) break;
  }
  // Once its frames are all with the codec, the answer has been sent when delivered. A codec
  // that pulls its frames has nothing to wait for. (Awaited apart from the conditional: GCC 12
  // evaluates a co_await inside one wrongly.)
  if constexpr (!Sink::kCodecPulls) {
    const bool delivered = co_await sink.delivered();
    if (!delivered) co_return FramedEnd::stopped;
  }
  co_return FramedEnd::sent;
}

// The task half of a handling that waits: its end awaited, then the answer as at once, the rest
// of its body sent, and its delivery awaited.
template <class Sink>
boost::asio::awaitable<FramedEnd> finish_framed_answer(Sink& sink, Step<HttpResponse> handling,
                                                       const HttpRequest& request) {
  HttpResponse response = co_await Step<HttpResponse>::finish(std::move(handling));
  if (sink.closed()) co_return FramedEnd::closed;
  if (sink.withhold()) co_return FramedEnd::ended;
  const FramedStep step = begin_framed_response(sink, std::move(response), &request);
  if (step == FramedStep::ended || step == FramedStep::handling_waits) co_return FramedEnd::ended;
  sink.flush();
  if (step != FramedStep::complete) co_return co_await send_framed_body(sink);
  // Once its frames are all with the codec, the answer has been sent when delivered. A codec
  // that pulls its frames has nothing to wait for. (Awaited apart from the conditional: GCC 12
  // evaluates a co_await inside one wrongly.)
  if constexpr (!Sink::kCodecPulls) {
    const bool delivered = co_await sink.delivered();
    if (!delivered) co_return FramedEnd::stopped;
  }
  co_return FramedEnd::sent;
}

}  // namespace kestro
