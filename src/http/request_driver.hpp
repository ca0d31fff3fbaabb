// The request driver every protocol codec shares: a request's road from its finished head to the
// end of its answer, written once for HTTP/1.1, HTTP/2 and HTTP/3. It runs in two halves. The
// at-once half works straight from the codec's input processing: the handling started, the head
// finalised, the body frames that are there at once handed over. When something has to wait (the
// handling, a body frame, room to send), a task of the codec runs the task half, which goes on
// from the same state. Refusals of a head before any handler sees it go the same way.
//
// The codec is reached through a sink, a small object of its own concrete type over one stream
// (a template parameter: no virtual call, nothing allocated per request or per frame), which does
// only the framing:
//
//   static constexpr bool kPassFileRegions   file regions go to the sink as they are (it sends
//                                            them itself); otherwise the pump reads them
//   static constexpr bool kDateByWriter      the sink writes a missing date line itself
//   static constexpr bool kResetsRefusals    a refused head resets the stream (refuse()) instead
//                                            of being answered
//   OutgoingResponse& response()             where the driver keeps the answer between its halves
//   BlockingPool* blocking()                 the pool file regions are read on
//   void head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest* request,
//             bool replaced)
//       the finalised head; body frames follow when finalized.write_body. No request: a refusal.
//       `replaced`: the 500 that stands in for a head that could not be sent. The sink may hold
//       the head back, to go out with the body's first frame.
//   void data(BodyFrame&& frame, bool last)  one frame of body bytes; `last`: the body's end follows
//   void end(std::optional<HttpHeaders>& trailers)   the end of the body, with its trailers
//   void fail(const Error& error)            the body failed: the answer breaks off (after what the
//                                            sink was given, or with a reset that drops it)
//   void refuse(StreamRefusal code)          (kResetsRefusals only) resets the stream of a refused head
//   SendProgress send_now(std::chrono::steady_clock::time_point now)
//       passes on what the sink was given, without waiting: done when it can take the next frame
//       (or has taken the end), blocked when it has to wait first, failed when the answer broke
//       off (response().error says why). `now` is a clock reading taken moments before.
//   SendProgress frame_awaited()             the next frame has to be awaited: what the sink held
//                                            back while frames came at once goes now, or is kept
//                                            for that frame (done), or fails (failed)
//   boost::asio::awaitable<Status> wait_for_room()   waits until send_now() can go on
//   std::optional<Error> stopped()           nothing more of the answer can go out: why (the sink
//                                            has ended the stream its own way)
//   std::optional<Error> withhold()          nothing is to be answered for this request: why (the
//                                            sink has ended the stream its own way)
//   bool delivered()                         the answer has reached the client, as far as the
//                                            codec learns it
//   boost::asio::awaitable<Status> delivery()   waits until delivered(); an error: it never will be
//   bool drains_unread_body()                a request body nobody read is read and dropped after
//                                            the answer, so that the connection goes on
//   void unread_body_drained(bool ended)     how that went: whether the body ended in time
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.hpp"
#include "http/stream.hpp"

namespace kestro {

// How far an answer has come.
enum class SendProgress : std::uint8_t {
  done,      // all of it is with the sink
  failed,    // the answer broke off: OutgoingResponse::error says why
  blocked,   // the sink has to wait before it takes more (wait_for_room)
  frame,     // the body's next frame is not there at once
  handling,  // the handling waits: a task finishes it (answer_request)
};

// The answer of one stream, as the driver keeps it between its two halves.
struct OutgoingResponse {
  // The body (and what it holds) stays until the answer has gone, even one that sends none.
  std::unique_ptr<ResponseBody> body;
  std::optional<ResponsePump> pump;
  std::optional<Error> error;  // why the answer broke off
  bool begun = false;          // the head has been handed to the sink
  bool body_open = false;      // body frames are still to come from the pump

  void clear() noexcept {
    pump.reset();
    body.reset();
    error.reset();
    begun = false;
    body_open = false;
  }
};

// Starts handling `request`: the response when no part of the handling waits; otherwise nullopt,
// and `step` holds the handling that waits, for a task to finish (Step::finish).
std::optional<HttpResponse> handle_at_once(RequestHandler& handler, HttpRequest& request,
                                           std::optional<Step<HttpResponse>>& step);

// The head finalised for `request` (a HEAD request's response loses its body here and nowhere
// else; no request: a refusal, answered in full whatever its method) and, when body frames are to
// be written, the body moved into `body` and `pump` set on it (`pass_file_regions`, `blocking`:
// see ResponsePump). A head that cannot be sent (valid false) leaves both as they were.
FinalizedHead start_response(HttpResponse& response, const HttpRequest* request, std::unique_ptr<ResponseBody>& body,
                             std::optional<ResponsePump>& pump, bool pass_file_regions, BlockingPool* blocking,
                             bool date_by_writer = false);

// Reads and drops the unread rest of a request body after its response, so that the connection
// goes on. True when the body ended within kUnreadBodyDrainLimit bytes; false when it failed or
// went on beyond them.
boost::asio::awaitable<bool> drain_unread_body(RequestBody& body);

// Starts the answer with `response` (request null: a refusal): the head finalised and handed to
// the sink, the body and its pump kept. A head that cannot be sent is answered with a 500,
// finalised for the same request (so a HEAD request gets its head alone).
template <class Sink>
void begin_response(Sink& sink, HttpResponse&& response, const HttpRequest* request) {
  OutgoingResponse& out = sink.response();
  FinalizedHead finalized = start_response(response, request, out.body, out.pump, Sink::kPassFileRegions,
                                           sink.blocking(), Sink::kDateByWriter);
  const bool replaced = !finalized.valid;
  if (replaced) {
    response = internal_error_response();
    finalized = start_response(response, request, out.body, out.pump, Sink::kPassFileRegions, sink.blocking(),
                               Sink::kDateByWriter);
  }
  if (!out.body) out.body = std::move(response.body);
  out.begun = true;
  out.body_open = finalized.write_body;
  sink.head(response, finalized, request, replaced);
}

// Hands the sink what the pump gave: a frame, the end of the body (with its trailers), or its
// failure (false). The end of a body that says a frame was its last goes with that frame, so the
// declared length is checked before the frame is sent.
template <class Sink>
bool take_frame(Sink& sink, Result<std::optional<BodyFrame>>&& frame) {
  OutgoingResponse& out = sink.response();
  if (frame && *frame) {
    const bool last = out.pump->at_end();
    sink.data(std::move(**frame), last);
    if (!last) return true;
    if (Status complete = out.pump->check_end(); !complete) {
      frame = Result<std::optional<BodyFrame>>(std::move(complete).error());
    } else {
      frame = Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
    }
  }
  out.body_open = false;
  if (!frame) {
    out.error.emplace(std::move(frame).error());
    sink.fail(*out.error);
    return false;
  }
  sink.end(out.pump->trailers());
  return true;
}

// Takes one frame that the body has at once, for a codec that asks for frames itself (HTTP/2's
// data callback): false when the next frame has to be awaited.
template <class Sink>
bool take_ready_frame(Sink& sink) {
  std::optional<Result<std::optional<BodyFrame>>> frame = sink.response().pump->ready_next();
  if (!frame) return false;
  take_frame(sink, std::move(*frame));
  return true;
}

// Passes the answer on as far as it goes without waiting: what the sink holds, then each body
// frame that the body has at once.
template <class Sink>
SendProgress send_at_once(Sink& sink, std::chrono::steady_clock::time_point now) {
  OutgoingResponse& out = sink.response();
  for (;;) {
    if (const SendProgress sent = sink.send_now(now); sent != SendProgress::done) return sent;
    if (!out.body_open) return out.error ? SendProgress::failed : SendProgress::done;
    std::optional<Result<std::optional<BodyFrame>>> frame = out.pump->ready_next();
    if (!frame) return sink.frame_awaited() == SendProgress::done ? SendProgress::frame : SendProgress::failed;
    take_frame(sink, std::move(*frame));
  }
}

// Why the answer broke off, taken from where the driver kept it.
inline Error take_answer_error(OutgoingResponse& out) {
  if (!out.error) return Error("the answer broke off");
  Error error = std::move(*out.error);
  out.error.reset();
  return error;
}

// The at-once half: the handling started and, when no part of it waits, the answer begun and
// passed on as far as it goes. `handling`: the handling waits in `step`, for answer_request.
template <class Sink>
SendProgress answer_at_once(Sink& sink, RequestHandler& handler, HttpRequest& request,
                            std::optional<Step<HttpResponse>>& step, std::chrono::steady_clock::time_point now) {
  std::optional<HttpResponse> response = handle_at_once(handler, request, step);
  if (!response) return SendProgress::handling;
  if (std::optional<Error> withheld = sink.withhold()) {
    sink.response().error = std::move(withheld);
    return SendProgress::failed;
  }
  begin_response(sink, std::move(*response), &request);
  return send_at_once(sink, now);
}

// Writes the rest of the answer, waiting for the sink and the body where it has to, then for its
// delivery.
template <class Sink>
boost::asio::awaitable<Status> finish_response(Sink& sink) {
  OutgoingResponse& out = sink.response();
  for (;;) {
    switch (send_at_once(sink, std::chrono::steady_clock::now())) {
      case SendProgress::done: {
        if (sink.delivered()) co_return ok();
        Status delivered = co_await sink.delivery();
        co_return std::move(delivered);
      }
      case SendProgress::failed:
      case SendProgress::handling:
        co_return take_answer_error(out);
      case SendProgress::blocked: {
        Status room = co_await sink.wait_for_room();
        if (!room) co_return std::move(room);
        break;
      }
      case SendProgress::frame: {
        Result<std::optional<BodyFrame>> frame = co_await out.pump->next();
        if (std::optional<Error> stop = sink.stopped()) co_return std::move(*stop);
        take_frame(sink, std::move(frame));
        break;
      }
    }
  }
}

// The task half: goes on with `request` from where the at-once half stopped. A handling that waits
// (`step`) is finished, one not begun runs here, and the answer begins; then it is written to its
// end, and a request body nobody read is dropped when the sink wants it so.
template <class Sink>
boost::asio::awaitable<Status> answer_request(Sink& sink, RequestHandler& handler, HttpRequest& request,
                                              std::optional<Step<HttpResponse>>& step) {
  if (!sink.response().begun) {
    std::optional<HttpResponse> response;
    if (step) {
      response.emplace(co_await Step<HttpResponse>::finish(std::move(*step)));
      step.reset();
    } else {
      response.emplace(co_await handler.handle_request(request));
    }
    if (std::optional<Error> withheld = sink.withhold()) co_return std::move(*withheld);
    begin_response(sink, std::move(*response), &request);
  }
  Status sent = co_await finish_response(sink);
  if (!sent) co_return std::move(sent);
  if (sink.drains_unread_body() && !request.body->finished()) {
    const bool ended = co_await drain_unread_body(*request.body);
    sink.unread_body_drained(ended);
  }
  co_return ok();
}

// Starts carrying out a refusal the way the sink does: true when an answer is to be sent (its
// head begun, whatever the request's method); false when the stream has been reset instead, the
// answer's error saying why (`reason`, or the refusal's own reason when empty).
template <class Sink>
bool begin_refusal(Sink& sink, HeadRefusal refusal, std::string_view reason) {
  const RefusalAnswer answer = refusal_answer(refusal);
  if constexpr (Sink::kResetsRefusals) {
    sink.refuse(answer.reset);
    sink.response().error.emplace(std::string(reason.empty() ? answer.reason : reason));
    return false;
  } else {
    static_cast<void>(reason);
    begin_response(sink, constant_text_response(answer.status, answer.text), nullptr);
    return true;
  }
}

// A refusal carried out as far as it goes without waiting.
template <class Sink>
SendProgress refuse_at_once(Sink& sink, HeadRefusal refusal, std::string_view reason,
                            std::chrono::steady_clock::time_point now) {
  if (!begin_refusal(sink, refusal, reason)) return SendProgress::failed;
  return send_at_once(sink, now);
}

// A refusal carried out to its end.
template <class Sink>
boost::asio::awaitable<Status> answer_refusal(Sink& sink, HeadRefusal refusal, std::string_view reason = {}) {
  if (!begin_refusal(sink, refusal, reason)) co_return take_answer_error(sink.response());
  co_return co_await finish_response(sink);
}

}  // namespace kestro
