// The life of an HTTP/2 stream once its head has arrived: the request started (at once inside the
// session's input callbacks when it came whole, else in a task of its own), its answer sent
// through the request driver of the stream core (Http2ResponseSink), the head submitted to
// nghttp2, and the stream's end: resets, the drop of an upload nobody reads, stalled answers.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "http/field_names.hpp"
#include "server/http2_session.hpp"

namespace kestro::http2_detail {

namespace http = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// Streams

void Http2Session::end_input() {
  input_ended_ = true;
  for (const std::shared_ptr<Http2Stream>& stream : streams_)
    if (!stream->body_ended) reset(*stream, NGHTTP2_CANCEL);
  kick();
  look_again_if_idle();
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t code) {
  if (stream.closed || stream.reset_sent) return;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
  kick();
}

clock::time_point Http2Session::reset_stalled_streams(clock::time_point now, clock::duration idle) {
  clock::time_point next = clock::time_point::max();
  // A reset only queues its frame: the stream stays in the list until the frame has gone.
  for (const std::shared_ptr<Http2Stream>& stream : streams_) {
    if (!stream->waits_for_client()) continue;
    const clock::time_point due = stream->progress + idle;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    log::debug(kHttp2Target, "HTTP/2 stream reset", {{"error", "the answer made no progress within the idle limit"}});
    reset(*stream, NGHTTP2_CANCEL);
    stalls_reset_ = true;
  }
  return next;
}

void Http2Session::discard(Http2Stream& stream, std::size_t length) {
  if (length == 0) return;
  nghttp2_session_consume(session_, stream.id, length);
  stream.discarded += length;
  if (stream.response_ended && !stream.body_ended && stream.discarded > kDiscardLimit) stop_upload(stream);
  kick();
}

void Http2Session::stop_upload(Http2Stream& stream) {
  if (stream.upload_stopped) return;
  stream.upload_stopped = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
  kick();
}

void Http2Session::request_frame(Http2Stream& stream) {
  if (stream.frame_wanted) return;
  stream.frame_wanted = true;
  if (!stream.closed) frame_requests_.push_back(stream.shared_from_this());
}

std::shared_ptr<Http2Stream> Http2Session::remove(Http2Stream& stream) {
  std::shared_ptr<Http2Stream> removed = std::move(streams_[stream.slot]);
  if (stream.slot + 1 != streams_.size()) {
    streams_[stream.slot] = std::move(streams_.back());
    streams_[stream.slot]->slot = stream.slot;
  }
  streams_.pop_back();
  mark_waiting_if_idle();
  look_again_if_idle();
  return removed;
}

void Http2Session::start_stream(Http2Stream& s) {
  Http2ResponseSink sink{*this, s};
  HttpRequest& request = s.request;
  // nghttp2 has checked the pseudo-fields and the content-length field already (one, of digits).
  // A CONNECT request has no :path (nghttp2 refuses one that has), so its path stays empty.
  FramedHead::Finished head = s.request_head.finish(request, context_.connection);
  if (head.refusal) {
    after_begin(s, refuse_at_once(sink, *head.refusal, head.reason, {}));
    kick();
    return;
  }
  s.content_length = head.declared;
  s.expects_continue = s.request_head.expects_continue();

  if (!s.body_ended) {
    // The handler may read the request body as it arrives: that takes a task.
    const std::shared_ptr<Http2Stream> stream = s.shared_from_this();
    spawn_task(stream, run_stream(stream, std::nullopt));
    return;
  }
  // The request came whole: its answer may be ready at once.
  s.ended_body.declared = s.content_length;
  request.body = &s.ended_body;
  request.arrived_before_wait = arrived_before_wait_;
  std::optional<Step<HttpResponse>> handling;
  try {
    if (const SendProgress progress = answer_at_once(sink, context_.handler, request, handling, {});
        progress != SendProgress::handling) {
      after_begin(s, progress);
      kick();
      return;
    }
  } catch (const std::exception& e) {
    log::debug(kHttp2Target, "request handler failed", {{"error", std::string_view(e.what())}});
    reset(s, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  const std::shared_ptr<Http2Stream> stream = s.shared_from_this();
  spawn_task(stream, run_stream(stream, std::move(handling)));
}

void Http2Session::after_begin(Http2Stream& s, SendProgress progress) {
  // Otherwise nghttp2 asks for the rest (or the stream has ended).
  if (progress != SendProgress::frame) return;
  const std::shared_ptr<Http2Stream> stream = s.shared_from_this();
  spawn_task(stream, pump_body(stream));
}

void Http2Session::spawn_task(const std::shared_ptr<Http2Stream>& stream, asio::awaitable<void> task) {
  Http2Stream& s = *stream;
  if (!s.body_event) s.body_event.emplace(executor_);
  if (!s.frame_event) s.frame_event.emplace(executor_);
  if (!s.cancel) s.cancel.emplace();
  ++live_tasks_;
  s.task_running = true;
  asio::co_spawn(
      executor_, std::move(task),
      asio::bind_cancellation_slot(s.cancel->slot(), [self = shared_from_this(), stream](std::exception_ptr) {
        stream->task_running = false;
        if (--self->live_tasks_ == 0) self->tasks_done_.notify();
        self->mark_waiting_if_idle();
        self->look_again_if_idle();
      }));
}

asio::awaitable<void> Http2Session::run_stream(std::shared_ptr<Http2Stream> stream,
                                               std::optional<Step<HttpResponse>> handling) {
  // A request whose body is still arriving reads it through the session; it stays readable
  // until the response is complete.
  std::optional<FramedRequestBody<Http2BodySource>> body;
  if (!handling) {
    body.emplace(shared_from_this(), stream);
    stream->request.body = &*body;
    handling.emplace(context_.handler.start_request(stream->request));
  }
  // Otherwise the handling began at once and stopped at a wait: it goes on from there.
  Http2ResponseSink sink{*this, *stream};
  // (The awaitable is made apart from its co_await: GCC 12 may destroy a temporary with a
  // destructor twice inside a co_await expression.)
  auto answering = answer_request(sink, context_.handler, stream->request, handling);
  co_await std::move(answering);
}

// Builds the header block of the stream's head and submits it, with `provider` for the body or
// without a body. A head that cannot be sent as it is (a line break in a field, a status outside
// 200..999) becomes a 500 response.
int Http2Session::submit_head(Http2Stream& stream, const nghttp2_data_provider* provider) {
  const HttpResponseHead& head = stream.head;
  // Three digits: every head that gets here has a status of 200..999 (finalize_response refuses
  // others).
  const unsigned code = head.result_int() % 1000;
  char* status = stream.status_text;
  status[0] = static_cast<char>('0' + code / 100);
  status[1] = static_cast<char>('0' + code / 10 % 10);
  status[2] = static_cast<char>('0' + code % 10);
  // nghttp2 takes the values as they are, uncopied: they live in the stream's head until the
  // stream ends, after its HEADERS frame has been sent or dropped. Names are not copied either:
  // those the header type knows come lower-case from a table that lives as long as the program,
  // the others from the connection's kept lower-case names. A name with no room left there goes
  // lower-case into the session's scratch text, and nghttp2 copies it; such a pair gets its name
  // once the scratch text holds them all (appending may move it).
  constexpr std::uint8_t kKept = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  head_names_.clear();
  head_fields_.clear();
  scratch_names_.clear();
  auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags) {
    head_fields_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                      value.size(), flags});
  };
  add(":status", std::string_view(status, 3), kKept);
  for (const auto& field : head) {
    if (field.name() != http::field::unknown) {
      add(lower_field_name(field.name()), field.value(), kKept);
    } else if (const LowerName* kept = kept_lower_name(field.name_string())) {
      std::uint8_t flags = kept->flags;
      if (kept->unique && stream.unique_order == 0) {
        stream.unique_order = ++unique_heads_;
        if (unique_entered_at_ == 0 || unique_name_gone_) {
          unique_entered_at_ = stream.unique_order;
          unique_name_gone_ = false;
          flags &= ~NGHTTP2_NV_FLAG_NO_INDEX;
        } else if (stream.unique_order % kUniqueNameCheckEvery == 0) {
          stream.unique_field = static_cast<std::int32_t>(head_fields_.size());
        }
      }
      add(kept->lower, field.value(), flags);
    } else {
      const std::size_t offset = head_names_.size();
      append_ascii_lower(head_names_, field.name_string());
      const std::string_view lower = std::string_view(head_names_).substr(offset);
      scratch_names_.push_back({head_fields_.size(), offset});
      add(lower, field.value(), NGHTTP2_NV_FLAG_NO_COPY_VALUE | index_flags(lower));
    }
  }
  for (const auto& [index, offset] : scratch_names_) {
    head_fields_[index].name = reinterpret_cast<std::uint8_t*>(head_names_.data() + offset);
  }
  return nghttp2_submit_response(session_, stream.id, head_fields_.data(), head_fields_.size(), provider);
}

const Http2Session::LowerName* Http2Session::kept_lower_name(std::string_view raw) {
  for (std::size_t i = 0; i < lower_name_count_; ++i) {
    if ((*lower_names_)[i].raw == raw) return &(*lower_names_)[i];
  }
  // Full, or a long name: the scratch text takes it.
  if (lower_name_count_ == kLowerNames || raw.size() > kLowerNameBytes) return nullptr;
  if (!lower_names_) lower_names_ = std::make_unique<std::array<LowerName, kLowerNames>>();
  LowerName& entry = (*lower_names_)[lower_name_count_++];
  entry.raw = raw;
  entry.lower = ascii_lower(raw);
  entry.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE | index_flags(entry.lower);
  entry.unique = unique_per_response(entry.lower);
  return &entry;
}

bool Http2Session::submit_body_head(Http2Stream& stream) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = on_read_body;
  if (submit_head(stream, &provider) != 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  stream.head_sent = true;
  stream.progress = now();
  return true;
}

asio::awaitable<void> Http2Session::pump_body(std::shared_ptr<Http2Stream> stream) {
  // The task may begin inside the session's input processing: the frames are fetched after it.
  co_await asio::post(executor_, asio::use_awaitable);
  Http2ResponseSink sink{*this, *stream};
  auto sending = finish_response(sink);
  co_await std::move(sending);
}

// ---------------------------------------------------------------------------------------------
// The response as the request driver sends it

SendProgress Http2ResponseSink::send_now(clock::time_point) {
  OutgoingResponse& out = stream.response;
  if (closed() || stream.reset_sent) {
    if (!out.error) out.error.emplace("the stream closed");
    return SendProgress::failed;
  }
  const bool ready = stream.has_pending() || stream.body_finished;
  if (!stream.head_sent) {
    if (!stream.head_has_body) {
      if (session.submit_head(stream, nullptr) != 0) {
        session.reset(stream, NGHTTP2_INTERNAL_ERROR);
        out.error.emplace("the response head could not be submitted");
        return SendProgress::failed;
      }
      stream.head_sent = true;
      session.kick();
      return SendProgress::done;
    }
    // The head waits for the body's first frame.
    if (!ready) return SendProgress::done;
    if (!session.submit_body_head(stream)) {
      out.error.emplace("the response head could not be submitted");
      return SendProgress::failed;
    }
    session.kick();
  } else if (ready) {
    // A task added a frame, or the end: nghttp2 goes on with them.
    nghttp2_session_resume_data(session.session(), stream.id);
    session.kick();
  }
  return !stream.has_pending() || stream.body_finished ? SendProgress::done : SendProgress::blocked;
}

asio::awaitable<Status> Http2ResponseSink::wait_for_room() {
  // nghttp2 asks for the next frame once the client's window has room and the last one is out.
  while (!stream.frame_wanted && !closed()) co_await stream.frame_event->wait();
  if (closed()) co_return Error("the stream closed");
  stream.frame_wanted = false;
  co_return ok();
}

void Http2ResponseSink::fail(const Error& error) {
  log::debug(kHttp2Target, "response body failed", {{"error", error_chain_text(error)}});
  session.reset(stream, NGHTTP2_INTERNAL_ERROR);
}

}  // namespace kestro::http2_detail
