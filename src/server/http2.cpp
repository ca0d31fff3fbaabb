// HTTP/2 on one connection. nghttp2 keeps the protocol state; three coroutines drive it on the
// connection's strand: the reader feeds received bytes into the session and writes the answers
// that are ready at once as far as the socket takes them without waiting (one write per batch of
// input), the writer writes what is left and what stream tasks add later, and the keep-alive
// loop pings a quiet client. A request that
// came whole and whose handling is done at once (RequestHandler::start_request) is answered inside
// the session's input callbacks, its body frames taken as nghttp2 asks for them; a request that
// has to wait (for its handler, its body, or a body frame) gets a stream task of its own on the
// same strand. Either way the session is never touched from two threads.
//
// Response bodies are pulled, never pushed: nghttp2 asks for DATA only while the client's
// flow-control window has room, and only then, once the previous frame has gone out, does the
// stream task ask its ResponseBody for the next frame. DATA frames are written from the body's own
// bytes (nghttp2's no-copy mode). Request bodies are the mirror image: the client's window opens
// only as the handler reads.
#include "server/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "http/field_names.hpp"
#include "http/stream.hpp"
#include "platform/socket_io.hpp"
#include "server/drained_wait.hpp"
#include "server/http2_memory.hpp"
#include "server/waiting_connections.hpp"
#include "server/wake_event.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

constexpr std::string_view kHttp2Target = "kestrohttpd";
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// The decoded size of one request head beyond which the connection ends (GOAWAY
// ENHANCE_YOUR_CALM); between the head limit and this, the request alone gets a 431.
constexpr std::size_t kHeaderBlockDecodeLimit = 2 * kRequestHeadLimit;
// Reading pauses while more than this much output waits to be written, or more than this many
// frames wait in the session's queues: a client that sends requests and never reads its
// answers cannot make the server hold them without bound.
constexpr std::size_t kOutputBacklogBytes = 1024 * 1024;
constexpr std::size_t kOutboundQueueLimit = 1024;
// Streams the server may refuse or see reset beyond those it answered before the client counts as
// abusive (GOAWAY ENHANCE_YOUR_CALM).
constexpr std::uint64_t kRefusalAllowance = 128;
// The writer writes once this much output has gathered (or when nghttp2 has no more to give).
constexpr std::size_t kWriteBatch = 64 * 1024;
// DATA payloads up to this size are copied in with the frames even where larger ones go out as
// slices of the body: a small answer then costs a few bytes of copying instead of a buffer of
// its own in the write and a share of its body.
constexpr std::size_t kCopiedPayload = 1024;
// Over TLS a DATA frame of a body piece larger than a write batch (a body held in memory) carries
// at most this much, so that the frame with its 9-byte header is exactly one full TLS record (16
// KiB of plaintext) and the batches of such a piece end on record boundaries. With 16 KiB payloads
// every batch of four frames ended in a record of 36 bytes, which cost both ends a record of its
// own (and the client two more reads). Smaller pieces (the pump's file reads, say) go in frames
// of the usual size: cut to records they would take one frame more each and save no record.
constexpr std::size_t kRecordPlaintext = 16 * 1024;
constexpr std::size_t kRecordDataPayload = kRecordPlaintext - 9;
// Request-body bytes that nobody reads and that are taken in (and dropped) after the response
// has ended, so that the client can finish its upload; beyond this, the stream is reset instead.
constexpr std::uint64_t kDiscardLimit = kUnreadBodyDrainLimit;
// How long the last frames (a GOAWAY) may take to go out when the session ends on an error.
constexpr std::chrono::seconds kFinalFlushWait{1};
// The opaque data of our keep-alive PINGs.
constexpr std::uint8_t kPingData[8] = {'k', 'e', 'e', 'p', 'a', 'l', 'v', 'e'};

bool is_clean_http2_end(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `name` is the literal `text`: a length check and a comparison of a known size, which
// the compiler makes in place.
template <std::size_t N>
bool is_name(std::string_view name, const char (&text)[N]) noexcept {
  return name.size() == N - 1 && std::memcmp(name.data(), text, N - 1) == 0;
}

// Whether a response field of this (lower-case) name has a value of its own in every response.
// Such a value is not entered in the header table: it would only cost the work of entering it and
// push out entries the next responses could use.
bool unique_per_response(std::string_view lower_name) { return lower_name == "x-request-id"; }

// How a response field of this name is entered in the header table.
std::uint8_t index_flags(std::string_view lower_name) {
  return unique_per_response(lower_name) ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
}

// A field whose value is never entered still names an entry when one of that name is in the
// table (only the value is then written out, not the name as well). So the first such field of a
// connection, and every kUniqueNameIndexEvery-th after it, is entered, which puts its name there
// (again, should the entries made since have pushed it out) at the price of one entry now and then.
constexpr std::uint64_t kUniqueNameIndexEvery = 32;

// The body of a request that came whole with its head (END_STREAM on HEADERS): there is none.
class EndedRequestBody final : public RequestBody {
 public:
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override { co_return std::size_t{0}; }
  std::optional<std::uint64_t> content_length() const noexcept override { return declared; }
  bool finished() const noexcept override { return true; }

  std::optional<std::uint64_t> declared;
};

// One stream: the request as it arrives, its body, and the response on its way out. A stream
// whose request came whole and whose answer is ready at once is answered inside the session's
// input callbacks and never gets a task, wake-ups or a cancellation signal; those are made only
// for a stream that has to wait (for the handler, its request body or a body frame).
struct Http2Stream : std::enable_shared_from_this<Http2Stream> {
  explicit Http2Stream(std::int32_t stream_id) noexcept : id(stream_id) {}

  const std::int32_t id;
  std::size_t slot = 0;  // its place in the session's list of open streams

  // The request, collected field by field.
  HttpRequest request;
  FramedHead request_head{FramedProtocol::http2};
  EndedRequestBody ended_body;
  // Every field the decoder handed over for this head, kept or not (name, value and the 32
  // bytes a table entry costs): it bounds the work one header block can cause.
  std::size_t decoded_bytes = 0;
  bool expects_continue = false;
  std::optional<std::uint64_t> content_length;

  // Request body bytes received and not yet read.
  ReceivedBody body;
  bool body_ended = false;  // the client has sent END_STREAM
  std::uint64_t body_received = 0;
  std::uint64_t discarded = 0;  // received bytes dropped unread
  bool upload_stopped = false;

  // The response: its body and the pump that takes frames from it; `pending` holds the part of
  // the current body frame not yet framed.
  std::unique_ptr<ResponseBody> response_body;
  std::optional<ResponsePump> pump;
  bool head_sent = false;
  // The response head: kept while the body's first frame is awaited, and until the stream ends,
  // since nghttp2 reads its field values (and the status text) only when it sends the HEADERS.
  HttpResponseHead head;
  char status_text[3] = {};
  SharedBytes pending;
  bool body_finished = false;  // no frame after `pending`
  std::optional<HttpHeaders> trailers;
  bool frame_wanted = false;    // nghttp2 asked for data while `pending` was empty
  bool frame_task = false;      // a task fetches the body's frames (else they are taken at once)
  bool response_ended = false;  // END_STREAM has been sent
  // When the answer last moved: a frame of it went out, or a body frame became ready to go.
  clock::time_point progress{};
  bool reset_sent = false;  // the server has reset the stream

  bool closed = false;
  bool task_running = false;
  // Made with the stream's first task.
  std::optional<WakeEvent> body_event;
  std::optional<WakeEvent> frame_event;
  std::optional<asio::cancellation_signal> cancel;

  std::size_t buffered() const noexcept { return body.unread(); }
  // Whether the answer waits for the client alone: its head has been submitted, and what is left
  // of it is ready to go (bytes, or the end), held back only by the client's flow-control window
  // or by a client that does not read.
  bool waits_for_client() const noexcept {
    return head_sent && !response_ended && !closed && !reset_sent && (!pending.empty() || body_finished);
  }
  void wake_body() {
    if (body_event) body_event->notify();
  }
  void wake_frame() {
    if (frame_event) frame_event->notify();
  }
};

// The state of one HTTP/2 connection, shared by its coroutines and stream tasks.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // `contiguous_output`: body bytes are copied in with the frames, so that the output is one run
  // of bytes (for TLS, which makes records of it); otherwise they go out as slices of the body.
  Http2Session(asio::any_io_executor executor, const ServeContext& context, const Http2Settings& settings,
               bool contiguous_output)
      : executor_(std::move(executor)),
        context_(context),
        settings_(settings),
        contiguous_output_(contiguous_output),
        write_event_(executor_),
        drained_event_(executor_),
        tasks_done_(executor_),
        last_read_(clock::now()),
        ping_event_(executor_),
        last_activity_(last_read_),
        watch_timer_(executor_) {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Creates the nghttp2 session and queues the server's SETTINGS.
  Status start();

  nghttp2_session* session() const noexcept { return session_; }
  const Http2Settings& settings() const noexcept { return settings_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  const ServeContext& context() const noexcept { return context_; }

  // Wakes the writer: the session may have something to send. While the reader takes input in
  // and writes the answers itself (set_inline), the writer is left alone: the reader wakes it
  // (wake_writer) only when something is left for it.
  void kick() {
    if (!inline_) wake_writer();
  }
  void wake_writer() { write_event_.notify(); }
  void set_inline(bool on) noexcept { inline_ = on; }

  // --- the reader
  // Feeds received bytes into the session. An error is a connection error.
  Status receive(const std::byte* data, std::size_t size);
  // Whether the writer is writing now (the output is its own until it is done).
  bool writer_busy() const noexcept { return writer_busy_; }
  void set_writer_busy(bool busy) noexcept { writer_busy_ = busy; }
  clock::time_point last_read() const noexcept { return last_read_; }
  // The last frame from the client other than an acknowledgement of our own PING: the server's
  // keep-alive traffic does not keep an idle connection open.
  clock::time_point last_activity() const noexcept { return last_activity_; }
  // No stream open and no stream task running.
  bool idle() const noexcept { return streams_.empty() && live_tasks_ == 0; }
  // The reader waits for input (true) or has stopped waiting (false). While it waits and the
  // session is idle with nothing left to send, the connection waits for a request as an idle
  // HTTP/1.1 connection does, and a new connection may take its slot meanwhile.
  void reader_waits(bool waits) {
    reader_waiting_ = waits;
    mark_waiting_if_idle();
  }
  void mark_waiting_if_idle() {
    if (reader_waiting_ && context_.waiting && idle() && output_bytes_ == 0 && !writer_busy_) {
      context_.waiting->waiting(clock::now());
    }
  }
  // When the request head now arriving in CONTINUATION frames began.
  const std::optional<clock::time_point>& head_started() const noexcept { return head_started_; }
  // The idle and head watcher's timer: cancelled when a head begins, so it looks again.
  asio::steady_timer& watch_timer() noexcept { return watch_timer_; }

  // --- the writer
  // Lets the session serialise frames into the output (up to about kWriteBatch bytes).
  Status produce_output();
  bool has_output() const noexcept { return output_bytes_ > 0; }
  // The output as buffers; valid until the output changes.
  const std::vector<asio::const_buffer>& output_buffers();
  // The output as one run of bytes (with contiguous output only).
  asio::const_buffer contiguous_output() const noexcept {
    const Chunk& chunk = output_[output_first_];
    return {frames_.data() + chunk.begin, chunk.end - chunk.begin};
  }
  bool contiguous() const noexcept { return contiguous_output_; }
  std::size_t output_size() const noexcept { return output_bytes_; }
  // The first `n` bytes of the output have been written.
  void consume_output(std::size_t n);
  void clear_output();
  // After a write that left nothing: the reader resumes if it waited for the drain, and the
  // stream tasks whose frames were out are asked for more.
  void output_written() {
    if (drain_wanted_) {
      drain_wanted_ = false;
      drained_event_.notify();
    }
    wake_frame_requests();
    mark_waiting_if_idle();
  }
  // Wakes the stream tasks whose next body frame nghttp2 asked for while their last one was out.
  void wake_frame_requests();
  // True when the session is over: nothing to read, nothing to send.
  bool finished() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }
  asio::awaitable<void> wait_for_work() { return write_event_.wait(); }
  // More output waits than the reader may add to; it resumes once the writer has drained it.
  // Once the session has ended for abuse, nothing more is read: the connection ends when the
  // GOAWAY has left. (Input read then would only be dropped, and a reader that drops whatever
  // arrives never waits: it would hold the loop for as long as the client keeps sending.)
  bool backlogged() const noexcept {
    return calm_ || output_bytes_ > kOutputBacklogBytes ||
           nghttp2_session_get_outbound_queue_size(session_) > kOutboundQueueLimit;
  }
  asio::awaitable<void> wait_for_drain() {
    drain_wanted_ = true;
    return drained_event_.wait();
  }
  // A stream refused by the server or reset by the client; too many beyond the answered ones end
  // the connection with ENHANCE_YOUR_CALM.
  void count_refusal() {
    if (++refused_ <= answered_ + kRefusalAllowance || calm_) return;
    calm_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    kick();
  }

  // --- keep-alive and shutdown
  void send_ping();
  // Frees the output storage kept between writes while nothing waits in it, and the kept names
  // while no stream is open.
  void release_idle_storage() {
    if (output_bytes_ == 0 && !writer_busy_) {
      clear_output();
      std::string().swap(frames_);
      std::vector<Chunk>().swap(output_);
      std::vector<asio::const_buffer>().swap(output_buffers_);
    }
    // With no stream open, no HEADERS waiting in nghttp2 points at the kept names.
    if (streams_.empty()) {
      lower_names_.reset();
      lower_name_count_ = 0;
    }
  }
  bool ping_acked() const noexcept { return ping_acked_; }
  asio::awaitable<void> wait_for_ping_ack() {
    while (!ping_acked_) co_await ping_event_.wait();
  }
  // GOAWAY: no new streams; the open ones are still served.
  void begin_shutdown();
  // The client has shut its side of the connection (a half-close): it sends nothing more. Streams
  // whose request has not ended can never complete and are reset; the others are still answered,
  // and the session then ends by the idle rule. No keep-alive PING goes out any more, since no
  // acknowledgement can come.
  void end_input();
  bool input_ended() const noexcept { return input_ended_; }
  // Resets the streams whose answers have waited for the client for `idle` (no frame of them went
  // out since they had one ready): their requests, files and buffers go. Gives the next time one
  // may be due (time_point::max() when none waits).
  clock::time_point reset_stalled_streams(clock::time_point now, clock::duration idle);
  // After a half-close, or once the streams reset for stalling are gone, a session with nothing
  // left open has nothing more to wait for: the idle watcher looks again at once.
  void look_again_if_idle() {
    if ((input_ended_ || stalls_reset_) && idle()) {
      stalls_reset_ = false;
      watch_timer_.cancel();
    }
  }

  // The error that ended the session from the protocol side, if any (a GOAWAY with an error code).
  const std::optional<Error>& failure() const noexcept { return failure_; }

  // --- the end
  // Stops every stream task; afterwards nothing touches the session but the final flush.
  void close();
  asio::awaitable<void> wait_for_tasks();

 private:
  friend struct Http2BodySource;

  // An open stream by id: nghttp2 keeps each stream's record as the stream's data.
  Http2Stream* lookup(std::int32_t id) const {
    if (head_stream_ && head_stream_->id == id) return head_stream_;
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  Http2Stream* find(std::int32_t id) const { return closing_ ? nullptr : lookup(id); }
  // Takes a closing stream out of the list of open streams.
  std::shared_ptr<Http2Stream> remove(Http2Stream& stream);
  void append_output(const std::uint8_t* data, std::size_t size);
  void start_stream(Http2Stream& stream);
  // Runs `task` for the stream as its task (with the stream's wake-ups and cancellation signal).
  void spawn_task(const std::shared_ptr<Http2Stream>& stream, asio::awaitable<void> task);
  void reset(Http2Stream& stream, std::uint32_t code);
  // Gives the window of `length` received bytes back without anyone reading them.
  void discard(Http2Stream& stream, std::size_t length);
  // Ends the request side of a stream whose response is complete (RST_STREAM NO_ERROR).
  void stop_upload(Http2Stream& stream);
  void request_frame(Http2Stream& stream);
  // The task of a stream whose handling waits: the handling from its start (with the request body
  // read as it arrives) or from where it stopped, then the response.
  asio::awaitable<void> run_stream(std::shared_ptr<Http2Stream> stream, std::optional<Step<HttpResponse>> handling);
  // Finalises the response and submits its head with the body's first frame when that is there
  // at once (or without a body); false when the first frame has to be waited for (pump_body).
  bool begin_response(Http2Stream& stream, HttpResponse response);
  // Submits the stream's head (Http2Stream::head) with the body to follow.
  bool submit_body_head(Http2Stream& stream);
  bool apply_frame(Http2Stream& stream, Result<std::optional<BodyFrame>> frame);
  // Fetches body frames that have to be waited for, each once nghttp2 wants it.
  asio::awaitable<void> pump_body(std::shared_ptr<Http2Stream> stream);
  // Answers the stream with a short text (a literal) in place of the handler.
  void submit_refusal(Http2Stream& stream, RefusalAnswer answer);
  int submit_head(Http2Stream& stream, const nghttp2_data_provider* provider);

  // nghttp2 callbacks.
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user);
  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                          nghttp2_data_source* source, void* user);
  static ssize_t on_read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user);
  static ssize_t on_data_length(nghttp2_session*, std::uint8_t, std::int32_t stream_id, std::int32_t session_window,
                                std::int32_t stream_window, std::uint32_t max_frame, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);

  asio::any_io_executor executor_;
  const ServeContext& context_;
  const Http2Settings settings_;
  nghttp2_session* session_ = nullptr;
  // The open streams, in no order; each knows its place (slot). Their records come from the
  // thread's kept stream blocks.
  std::vector<std::shared_ptr<Http2Stream>> streams_;
  // The stream whose request head arrived last (or null once it is gone): the fields of a head
  // find their stream here, not in the map.
  Http2Stream* head_stream_ = nullptr;

  // Output gathered for the next write: runs of frame bytes (frames_[begin, end)) and slices of
  // body bytes (`data`). The chunks before output_first_ have been written; the storage is kept
  // from write to write, the frame bytes up to kKeptFrameBytes: a whole batch with the frame
  // that ends it, so that a busy connection whose body bytes are copied in (TLS) does not grow
  // and free its buffer for every batch. A connection that has gone quiet gives it back
  // (release_idle_storage).
  struct Chunk {
    std::size_t begin = 0;
    std::size_t end = 0;
    SharedBytes data;
  };
  static constexpr std::size_t kKeptFrameBytes = kWriteBatch + 32 * 1024;
  const bool contiguous_output_;
  std::string frames_;
  std::vector<Chunk> output_;
  std::size_t output_first_ = 0;
  std::size_t output_bytes_ = 0;
  std::vector<asio::const_buffer> output_buffers_;
  bool inline_ = false;
  bool writer_busy_ = false;
  bool drain_wanted_ = false;
  bool reader_waiting_ = false;
  std::vector<std::shared_ptr<Http2Stream>> frame_requests_;
  // Scratch space of submit_head, kept between responses.
  std::string head_names_;
  std::vector<nghttp2_nv> head_fields_;
  // The first few names outside the header type's table that this connection's responses
  // carried (x-request-id, x-content-type-options, ...), as they were set and lower-case; made
  // with the first such name. An entry never changes once made, so nghttp2 may keep pointing at
  // it.
  struct LowerName {
    std::string raw;
    std::string lower;
    std::uint8_t flags = 0;  // of its name-value pairs
    bool unique = false;     // unique_per_response(lower)
  };
  static constexpr std::size_t kLowerNames = 8;
  static constexpr std::size_t kLowerNameBytes = 64;
  std::unique_ptr<std::array<LowerName, kLowerNames>> lower_names_;
  std::size_t lower_name_count_ = 0;
  // The kept lower-case form of `raw`, made now if there is room; null when there is none.
  const LowerName* kept_lower_name(std::string_view raw);
  // Fields with a value of their own in every response (unique_per_response) submitted so far.
  std::uint64_t unique_fields_sent_ = 0;
  // Scratch names' places in head_fields_ and head_names_, for submit_head.
  std::vector<std::pair<std::size_t, std::size_t>> scratch_names_;
  WakeEvent write_event_;
  WakeEvent drained_event_;
  std::uint64_t answered_ = 0;  // streams closed normally
  std::uint64_t refused_ = 0;   // streams refused by the server or reset by the client

  std::size_t live_tasks_ = 0;
  WakeEvent tasks_done_;
  bool closing_ = false;

  clock::time_point last_read_;
  bool ping_acked_ = true;
  WakeEvent ping_event_;
  std::optional<Error> failure_;
  bool calm_ = false;  // ended with ENHANCE_YOUR_CALM: input is no longer decoded
  bool input_ended_ = false;  // the client shut its side of the connection
  bool stalls_reset_ = false;  // streams were reset for stalling: look again once they are gone
  clock::time_point last_activity_;
  std::optional<clock::time_point> head_started_;
  asio::steady_timer watch_timer_;
};

// The stream's side of the request body the handler reads (see FramedRequestBody); reading
// opens the client's window again.
struct Http2BodySource {
  std::shared_ptr<Http2Session> session;
  std::shared_ptr<Http2Stream> stream;

  ReceivedBody& received() const noexcept { return stream->body; }
  void on_read() {
    Http2Stream& s = *stream;
    if (!s.expects_continue) return;
    s.expects_continue = false;
    if (s.body_ended || s.buffered() != 0 || s.closed || session->closing_) return;
    const nghttp2_nv status{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                            NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session->session(), NGHTTP2_FLAG_NONE, s.id, nullptr, &status, 1, nullptr);
    session->kick();
  }
  std::optional<Error> failure() const {
    if (session->closing_) return Error("connection closed");
    return std::nullopt;
  }
  bool over_limit() const noexcept { return false; }
  bool ended() const noexcept { return stream->body_ended; }
  bool gone() const noexcept { return stream->closed; }
  void credit(std::size_t n) {
    if (stream->closed) return;
    nghttp2_session_consume(session->session(), stream->id, n);
    session->kick();
  }
  asio::awaitable<void> arrival() { return stream->body_event->wait(); }
  std::optional<std::uint64_t> declared() const noexcept { return stream->content_length; }
  void let_go() noexcept {}
};

// ---------------------------------------------------------------------------------------------
// Session set-up, input and output

Status Http2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("out of memory");
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, on_send_data);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  if (contiguous_output_) nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, on_data_length);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return Error("out of memory");
  }
  // Windows open only as far as request bodies have been read.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // A stream is freed when it closes rather than kept for a while in case the client names it in
  // a priority: such a priority then counts from the root, as for a stream never seen.
  nghttp2_option_set_no_closed_streams(options, 1);

  // The session's per-stream blocks come from the thread's block lists.
  const int created = nghttp2_session_server_new3(&session_, callbacks, this, options, http2_memory::pooled());
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return Error(nghttp2_strerror(created));

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
  };
  int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  if (rv == 0) {
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings_.connection_window));
  }
  if (rv != 0) return Error(nghttp2_strerror(rv));
  return ok();
}

Status Http2Session::receive(const std::byte* data, std::size_t size) {
  // Once the session has been ended for abuse, nothing more is decoded: what arrives while the
  // GOAWAY leaves is dropped.
  if (calm_) return ok();
  last_read_ = clock::now();
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  kick();
  if (rv < 0) return Error(nghttp2_strerror(static_cast<int>(rv)));
  return ok();
}

void Http2Session::append_output(const std::uint8_t* data, std::size_t size) {
  if (output_.size() == output_first_ || !output_.back().data.empty()) {
    output_.push_back(Chunk{frames_.size(), frames_.size(), {}});
  }
  // Grown by doubling up to the size kept between writes, and no further unless one batch needs
  // more: doubling past it would make the buffer of a batch of large frames (about 80 KiB) too
  // big to keep, and every batch would grow a new one from nothing.
  if (const std::size_t needed = frames_.size() + size; needed > frames_.capacity()) {
    frames_.reserve(std::max(needed, std::min(2 * frames_.capacity(), kKeptFrameBytes)));
  }
  frames_.append(reinterpret_cast<const char*>(data), size);
  output_.back().end = frames_.size();
  output_bytes_ += size;
}

Status Http2Session::produce_output() {
  const int rv = nghttp2_session_send(session_);
  if (rv != 0) return Error(nghttp2_strerror(rv));
  return ok();
}

const std::vector<asio::const_buffer>& Http2Session::output_buffers() {
  output_buffers_.clear();
  for (std::size_t i = output_first_; i < output_.size(); ++i) {
    const Chunk& chunk = output_[i];
    if (!chunk.data.empty()) {
      output_buffers_.emplace_back(chunk.data.data(), chunk.data.size());
    } else if (chunk.end > chunk.begin) {
      output_buffers_.emplace_back(frames_.data() + chunk.begin, chunk.end - chunk.begin);
    }
  }
  return output_buffers_;
}

void Http2Session::consume_output(std::size_t n) {
  if (n >= output_bytes_) return clear_output();
  output_bytes_ -= n;
  while (n > 0) {
    Chunk& chunk = output_[output_first_];
    const std::size_t size = chunk.data.empty() ? chunk.end - chunk.begin : chunk.data.size();
    if (n >= size) {
      n -= size;
      chunk.data = {};
      ++output_first_;
      continue;
    }
    if (chunk.data.empty()) {
      chunk.begin += n;
    } else {
      chunk.data = chunk.data.slice(n, size - n);
    }
    n = 0;
  }
}

void Http2Session::clear_output() {
  output_.clear();
  output_first_ = 0;
  output_bytes_ = 0;
  if (frames_.capacity() > kKeptFrameBytes) {
    std::string().swap(frames_);
  } else {
    frames_.clear();
  }
}

void Http2Session::wake_frame_requests() {
  for (const auto& stream : frame_requests_) stream->wake_frame();
  frame_requests_.clear();
}

void Http2Session::send_ping() {
  ping_acked_ = false;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kPingData);
  kick();
}

void Http2Session::begin_shutdown() {
  if (closing_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void Http2Session::close() {
  closing_ = true;
  for (const auto& stream : streams_) {
    stream->closed = true;
    if (stream->task_running) stream->cancel->emit(asio::cancellation_type::terminal);
    stream->wake_body();
    stream->wake_frame();
  }
  frame_requests_.clear();
}

asio::awaitable<void> Http2Session::wait_for_tasks() {
  while (live_tasks_ > 0) co_await tasks_done_.wait();
}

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
  if (s.request_head.too_large()) {
    submit_refusal(s, refusal_answer(HeadRefusal::head_too_large));
    return;
  }
  HttpRequest& request = s.request;
  // nghttp2 has checked the content-length field already (one, of digits).
  if (Result<std::optional<std::uint64_t>> declared = s.request_head.finish(request, context_.connection)) {
    s.content_length = *declared;
  }
  s.expects_continue = s.request_head.expects_continue();
  // A CONNECT request has no :path (nghttp2 refuses one that has), so its path stays empty.

  if (!s.body_ended) {
    // The handler may read the request body as it arrives: that takes a task.
    const std::shared_ptr<Http2Stream> stream = s.shared_from_this();
    spawn_task(stream, run_stream(stream, std::nullopt));
    return;
  }
  // The request came whole: its answer may be ready at once.
  s.ended_body.declared = s.content_length;
  request.body = &s.ended_body;
  std::optional<Step<HttpResponse>> handling;
  try {
    if (std::optional<HttpResponse> response = handle_at_once(context_.handler, request, handling)) {
      if (!begin_response(s, std::move(*response))) {
        s.frame_wanted = true;
        s.frame_task = true;
        const std::shared_ptr<Http2Stream> stream = s.shared_from_this();
        spawn_task(stream, pump_body(stream));
      }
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
  HttpResponse response = co_await Step<HttpResponse>::finish(std::move(*handling));
  if (stream->closed || closing_) co_return;
  if (begin_response(*stream, std::move(response))) {
    kick();
    co_return;
  }
  stream->frame_wanted = true;
  stream->frame_task = true;
  co_await pump_body(stream);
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
      if (kept->unique && unique_fields_sent_++ % kUniqueNameIndexEvery == 0) flags &= ~NGHTTP2_NV_FLAG_NO_INDEX;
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

void Http2Session::submit_refusal(Http2Stream& stream, RefusalAnswer answer) {
  const std::string_view text = answer.text;
  HttpResponse response = plain_text_response(answer.status, text);
  stream.head = std::move(response.head);
  stream.head.set(http::field::date, http_date_now());
  stream.pending = SharedBytes::copy_of(text);
  stream.body_finished = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = on_read_body;
  submit_head(stream, &provider);
  kick();
}

// Takes a frame the pump gave: bytes to send, or the end. False when the stream was reset (or is
// gone) instead.
bool Http2Session::apply_frame(Http2Stream& stream, Result<std::optional<BodyFrame>> frame) {
  if (stream.closed || closing_) return false;
  ResponsePump& pump = *stream.pump;
  if (!frame) {
    log::debug(kHttp2Target, "response body failed", {{"error", error_chain_text(frame.error())}});
    reset(stream, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  // Ready to go: from now on the answer waits for the client.
  stream.progress = clock::now();
  if (!*frame) {
    stream.body_finished = true;
  } else {
    stream.pending = std::move((*frame)->data);
    if (pump.at_end()) {
      // The body says this was its last frame: the end goes out with it, so the declared length
      // is checked now, before the frame is sent.
      if (Status complete = pump.check_end(); !complete) {
        log::debug(kHttp2Target, "response body failed", {{"error", error_chain_text(complete.error())}});
        reset(stream, NGHTTP2_INTERNAL_ERROR);
        return false;
      }
      stream.body_finished = true;
    }
  }
  if (stream.body_finished) {
    stream.trailers = std::move(pump.trailers());
    stream.frame_task = false;
  }
  return true;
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
  stream.progress = clock::now();
  return true;
}

bool Http2Session::begin_response(Http2Stream& stream, HttpResponse response) {
  FinalizedHead finalized =
      start_response(response, &stream.request, stream.response_body, stream.pump, false, context_.blocking);
  if (!finalized.valid) {
    submit_refusal(stream, {500, "Internal Server Error\n"});
    return true;
  }
  if (!finalized.write_body) {
    response.body.reset();
    stream.head = std::move(response.head);
    if (submit_head(stream, nullptr) != 0) reset(stream, NGHTTP2_INTERNAL_ERROR);
    return true;
  }
  // The first frame is taken before the head goes out, so that a small body leaves with it.
  std::optional<Result<std::optional<BodyFrame>>> first = stream.pump->ready_next();
  // If it has to be waited for, the head waits with it.
  stream.head = std::move(response.head);
  if (!first) return false;
  if (apply_frame(stream, std::move(*first))) submit_body_head(stream);
  return true;
}

asio::awaitable<void> Http2Session::pump_body(std::shared_ptr<Http2Stream> stream) {
  Http2Stream& s = *stream;
  // A task started from the session's callbacks runs after them, not inside them.
  co_await asio::post(executor_, asio::use_awaitable);
  for (;;) {
    while (!s.frame_wanted && !s.closed && !closing_) co_await s.frame_event->wait();
    if (s.closed || closing_) co_return;
    s.frame_wanted = false;
    if (!apply_frame(s, co_await s.pump->next())) co_return;
    if (!s.head_sent) {
      if (!submit_body_head(s)) co_return;
    } else {
      nghttp2_session_resume_data(session_, s.id);
    }
    kick();
    if (s.body_finished) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// nghttp2 callbacks

ssize_t Http2Session::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  static_cast<Http2Session*>(user)->append_output(data, length);
  return static_cast<ssize_t>(length);
}

int Http2Session::on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                               nghttp2_data_source* source, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  self.append_output(framehd, 9);
  // No padding is ever asked for, so frame->data.padlen is 0.
  (void)frame;
  if (length > 0) {
    const bool whole = length == stream.pending.size();
    if (self.contiguous_output_ || length <= kCopiedPayload) {
      self.append_output(reinterpret_cast<const std::uint8_t*>(stream.pending.data()), length);
      if (whole) stream.pending = {};
    } else if (whole) {
      self.output_.push_back(Chunk{0, 0, std::exchange(stream.pending, SharedBytes())});
      self.output_bytes_ += length;
    } else {
      self.output_.push_back(Chunk{0, 0, stream.pending.slice(0, length)});
      self.output_bytes_ += length;
    }
    if (!whole) stream.pending = stream.pending.slice(length, stream.pending.size() - length);
  }
  return self.output_bytes_ >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

ssize_t Http2Session::on_data_length(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     std::int32_t session_window, std::int32_t stream_window, std::uint32_t max_frame,
                                     void* user) {
  // nghttp2's own payload size, which it keeps to whatever larger frames the client allows.
  std::int64_t wanted = kRecordPlaintext;
  if (const Http2Stream* stream = static_cast<Http2Session*>(user)->lookup(stream_id);
      stream && stream->pending.size() > kWriteBatch) {
    wanted = kRecordDataPayload;
  }
  const std::int64_t allowed = std::min<std::int64_t>({wanted, session_window, stream_window, max_frame});
  return static_cast<ssize_t>(std::max<std::int64_t>(allowed, 1));
}

ssize_t Http2Session::on_read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  if (self.closing_) return NGHTTP2_ERR_DEFERRED;
  if (stream.pending.empty() && !stream.body_finished && !stream.frame_task && stream.pump) {
    // A frame that is there at once is taken here; one that has to be waited for gets a task.
    std::optional<Result<std::optional<BodyFrame>>> frame = stream.pump->ready_next();
    if (!frame) {
      if (stream.closed) return NGHTTP2_ERR_DEFERRED;
      stream.frame_wanted = true;
      stream.frame_task = true;
      const std::shared_ptr<Http2Stream> owner = stream.shared_from_this();
      self.spawn_task(owner, self.pump_body(owner));
      return NGHTTP2_ERR_DEFERRED;
    }
    if (!self.apply_frame(stream, std::move(*frame))) return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = 0;
  if (!stream.pending.empty()) {
    n = std::min(length, stream.pending.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n < stream.pending.size() || !stream.body_finished) return static_cast<ssize_t>(n);
  } else if (!stream.body_finished) {
    self.request_frame(stream);
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (stream.trailers) {
    std::vector<std::string> names;
    std::vector<nghttp2_nv> fields;
    for (const auto& field : *stream.trailers) names.push_back(ascii_lower(field.name_string()));
    std::size_t index = 0;
    for (const auto& field : *stream.trailers) {
      const std::string& name = names[index++];
      if (!trailer_field_allowed(name, field.value())) continue;
      fields.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value().data())), name.size(),
                                  field.value().size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!fields.empty() && nghttp2_submit_trailer(session, stream_id, fields.data(), fields.size()) == 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return static_cast<ssize_t>(n);
}

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) == 0) {
    self.head_started_ = self.last_read_;
    self.watch_timer_.cancel();
  }
  auto stream = std::allocate_shared<Http2Stream>(http2_memory::StreamAllocator<Http2Stream>(), frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self.head_stream_ = stream.get();
  stream->slot = self.streams_.size();
  self.streams_.push_back(std::move(stream));
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                            std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                            void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  // Trailer fields of a request body have no place in the request handed over; they are dropped.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* stream = self.find(frame->hd.stream_id);
  if (!stream) return 0;
  // A few table entries referenced again and again decode to far more than they take on the
  // wire, and each decoded field is checked byte by byte. A head that decodes to more than twice
  // the head limit is an attack, not a large request: decoding stops here, before the rest of the
  // block, and the connection ends once its GOAWAY has left.
  stream->decoded_bytes += namelen + valuelen + 32;
  if (stream->decoded_bytes > kHeaderBlockDecodeLimit) {
    if (!self.calm_) {
      self.calm_ = true;
      nghttp2_session_terminate_session(self.session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return NGHTTP2_ERR_PAUSE;
  }
  if (stream->request_head.too_large()) return 0;
  stream->request_head.add(stream->request, as_text(name_data, namelen), as_text(value_data, valuelen));
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // Frames are only taken in by receive(), which notes when their bytes were read. Only requests
  // and their bodies count as activity: PINGs (ours acknowledged, or the client's own), SETTINGS,
  // WINDOW_UPDATE, PRIORITY and resets keep no connection open by themselves.
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) self.last_activity_ = self.last_read_;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      self.head_started_.reset();
      Http2Stream* stream = self.lookup(frame->hd.stream_id);
      if (!stream) break;
      if (end_stream) {
        stream->body_ended = true;
        stream->wake_body();
      }
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.start_stream(*stream);
      break;
    }
    case NGHTTP2_DATA:
      if (Http2Stream* stream = self.find(frame->hd.stream_id); stream && end_stream) {
        stream->body_ended = true;
        stream->wake_body();
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 &&
          std::memcmp(frame->ping.opaque_data, kPingData, sizeof kPingData) == 0) {
        self.ping_acked_ = true;
        self.ping_event_.notify();
      }
      break;
    case NGHTTP2_RST_STREAM:
      self.count_refusal();
      break;
    case NGHTTP2_GOAWAY:
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.failure_) {
        self.failure_ =
            Error(std::string("the client ended the connection: ") + nghttp2_http2_strerror(frame->goaway.error_code));
      }
      break;
    default:
      break;
  }
  return 0;
}

int Http2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  Http2Stream* stream = self.find(stream_id);
  if (!stream) {
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }
  stream->body_received += length;
  if (stream->response_ended || !stream->task_running) {
    // Nobody will read these bytes: give their window back at once.
    self.discard(*stream, length);
    return 0;
  }
  stream->body.append(data, length);
  stream->wake_body();
  return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (Http2Stream* stream = self.find(frame->hd.stream_id)) stream->progress = clock::now();
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (Http2Stream* stream = self.find(frame->hd.stream_id)) {
          stream->response_ended = true;
          // The response is complete while the client is still sending. The rest of a small body is
          // taken in and dropped, so that the client finishes its request normally; a larger one
          // is stopped with RST_STREAM NO_ERROR.
          if (!stream->body_ended) {
            const std::size_t unread = stream->buffered();
            stream->body.clear();
            self.discard(*stream, unread);
            if (stream->content_length && *stream->content_length > stream->body_received &&
                *stream->content_length - stream->body_received + stream->discarded > kDiscardLimit) {
              self.stop_upload(*stream);
            }
          }
        }
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) self.count_refusal();
      break;
    case NGHTTP2_GOAWAY:
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.failure_) {
        self.failure_ =
            Error(std::string("HTTP/2 protocol error: ") + nghttp2_http2_strerror(frame->goaway.error_code));
      }
      break;
    default:
      break;
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                                  void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  auto* record = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!record) return 0;
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  if (error_code == NGHTTP2_NO_ERROR) ++self.answered_;
  // The end of a stream counts as activity (a long answer leaves the idle time whole after it),
  // unless the server reset it.
  if (!record->reset_sent) self.last_activity_ = clock::now();
  std::shared_ptr<Http2Stream> stream = self.remove(*record);
  if (self.head_stream_ == stream.get()) self.head_stream_ = nullptr;
  stream->closed = true;
  // Bytes received and never read still hold part of the connection's window.
  if (const std::size_t unread = stream->buffered(); unread > 0) nghttp2_session_consume_connection(session, unread);
  stream->body.clear();
  stream->pending = {};
  // A request whose response has not been completed is abandoned.
  if (stream->task_running && !stream->response_ended) stream->cancel->emit(asio::cancellation_type::terminal);
  stream->wake_body();
  stream->wake_frame();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The connection's coroutines

// Writes what the socket takes of the session's output now, without waiting: the number of
// bytes written, with `ec` set to would_block when the socket is full.
std::size_t write_now(PlainStream& io, Http2Session& session, error_code& ec) {
  return io.next_layer().write_some(session.output_buffers(), ec);
}

std::size_t write_now(TlsStream& io, Http2Session& session, error_code& ec) {
  const asio::const_buffer out = session.contiguous_output();
  return io.next_layer().write_now(out.data(), out.size(), ec);
}

// Sends the session's answers from the reader itself, as long as the socket takes them at once;
// the writer is woken only for what is left (a full socket), for the end of the session, or when
// it is writing already.
template <class Stream>
Status flush_now(Stream& io, Http2Session& session) {
  // Output left over from the last try means a full socket: that is the writer's to wait for, and
  // more answers wait in the session's queues (bounded there) until it has gone.
  if (session.writer_busy() || session.has_output() || io.deadline_passed()) {
    session.wake_writer();
    return ok();
  }
  for (;;) {
    if (Status produced = session.produce_output(); !produced) {
      session.wake_writer();
      return produced;
    }
    if (!session.has_output()) break;
    error_code ec;
    const std::size_t n = write_now(io, session, ec);
    if (n > 0) {
      io.note_progress();
      session.consume_output(n);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && session.has_output())) {
      session.wake_writer();
      return ok();
    }
    if (ec) return from_error_code(ec);
    session.output_written();
  }
  // Streams whose next body frame nghttp2 asked for while producing nothing (a window that
  // opened) fetch it now, as they would once a write is done.
  session.wake_frame_requests();
  if (session.finished()) session.wake_writer();
  return ok();
}

// Takes received bytes in and sends the answers (flush_now).
template <class Stream>
Status take_input(Stream& io, Http2Session& session, const std::byte* data, std::size_t size) {
  session.set_inline(true);
  Status status = session.receive(data, size);
  if (status) status = flush_now(io, session);
  session.set_inline(false);
  if (!status) session.wake_writer();
  return status;
}

// Reads what has arrived without waiting: the count, or 0 with `ec` set (would_block when
// nothing has; in_progress when TLS has to write before it can read).
std::size_t read_now(PlainStream& io, std::span<std::byte> into, error_code& ec) {
  // Through the platform's receive, which counts the bytes for the missing-path memo: the
  // requests of one read then share one look at its change notices, as over TLS.
  const std::ptrdiff_t n = platform::socket_receive_nowait(io.next_layer().native_handle(), into.data(), into.size());
  if (n > 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
  return 0;
}

std::size_t read_now(TlsStream& io, std::span<std::byte> into, error_code& ec) {
  const std::size_t n = io.next_layer().read_now(into.data(), into.size(), ec);
  if (ec == asio::error::would_block && SSL_want_write(io.next_layer().native_handle())) ec = asio::error::in_progress;
  return n;
}

// Whether the last receive found the socket empty: a would-block, or (TLS) OpenSSL's last receive
// from the socket found nothing and nothing received is left in OpenSSL. Only a receive that found
// nothing proves the socket empty: one that took less than it asked for may have left the peer's
// end of the stream behind it (data and FIN that came together are reported as one edge, and the
// FIN is returned by the next receive), and a wait for the next edge would then sleep until the
// idle limit with the client long gone.
bool socket_drained(PlainStream&, std::size_t, std::size_t, const error_code& ec) {
  return ec == asio::error::would_block;
}

bool socket_drained(TlsStream& io, std::size_t, std::size_t, const error_code& ec) {
  return (!ec || ec == asio::error::would_block) && io.next_layer().read_drained();
}

// Reads, takes in and answers (take_input) until the connection ends. A read is tried at once and
// the socket waited on only when it has nothing; a read that emptied the socket (socket_drained)
// is followed by a wait, not by a read that would find nothing.
template <class Stream>
asio::awaitable<Status> read_loop(Stream& io, std::shared_ptr<Http2Session> session,
                                  std::span<const std::byte> received) {
  constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;
  // The first bytes came through the HTTP/1 reader.
  if constexpr (kPlain) platform::socket_note_received(received.size());
  KESTRO_CO_TRY(take_input(io, *session, received.data(), received.size()));
  std::vector<std::byte> buffer(kReadChunk);
  bool drained = false;
  for (;;) {
    while (session->backlogged()) {
      drained = false;  // what arrived meanwhile has been announced already
      co_await session->wait_for_drain();
    }
    error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (io.deadline_passed()) {
      ec = asio::error::timed_out;
    } else if (!drained) {
      n = read_now(io, buffer, ec);
      // A receive that found nothing leaves the socket as drained as one that emptied it.
      if (ec == asio::error::would_block) drained = socket_drained(io, buffer.size(), n, ec);
    }
    if (ec == asio::error::would_block) {
      session->reader_waits(true);
      // Wait until the socket has bytes, under the stream's deadline. One that the last receive
      // found empty, with nothing run on the loop since, is waited on without re-registering it
      // with the kernel (async_wait_drained); any other with Asio's wait.
      error_code waited;
      if (!drained) {
        std::tie(waited, std::ignore) = co_await io.async_wait_readable(use_nothrow);
      } else if (!io.begin_wait()) {
        waited = asio::error::timed_out;
      } else {
        std::tie(waited) = co_await async_wait_drained(boost::beast::get_lowest_layer(io.next_layer()), use_nothrow);
        waited = io.end_wait(waited);
      }
      session->reader_waits(false);
      // Whatever ended the wait, a connection whose slot went to a new one ends here.
      if (WaitingEntry* waiting = session->context().waiting; waiting && !waiting->serving()) {
        co_return Error("connection slot given to a new connection");
      }
      drained = false;
      if (waited) co_return from_error_code(waited);
      continue;
    }
    if (ec == asio::error::in_progress)
      std::tie(ec, n) = co_await io.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec) {
      if (!is_clean_http2_end(ec)) co_return from_error_code(ec);
      // A half-close: the answers still go out, and the session ends by the idle rule (or by an
      // error of the writer, or the lifetime), not here.
      session->end_input();
      asio::steady_timer forever(session->executor(), clock::time_point::max());
      co_await forever.async_wait(use_nothrow);
      co_return ok();
    }
    io.note_progress();
    drained = socket_drained(io, buffer.size(), n, ec);
    KESTRO_CO_TRY(take_input(io, *session, buffer.data(), n));
  }
}

template <class Stream>
asio::awaitable<Status> write_all(Stream& io, Http2Session& session) {
  // Over TLS the output is one run of bytes, which becomes full records.
  error_code ec;
  if (session.contiguous()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(io, session.contiguous_output(), use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(io, session.output_buffers(), use_nothrow);
  }
  if (ec) co_return from_error_code(ec);
  co_return ok();
}

template <class Stream>
asio::awaitable<Status> write_loop(Stream& io, std::shared_ptr<Http2Session> session) {
  for (;;) {
    KESTRO_CO_TRY(session->produce_output());
    if (!session->has_output()) {
      if (session->finished()) co_return ok();
      session->wake_frame_requests();
      co_await session->wait_for_work();
      continue;
    }
    session->set_writer_busy(true);
    Status written = co_await write_all(io, *session);
    session->set_writer_busy(false);
    if (!written) co_return written;
    session->clear_output();
    session->output_written();
  }
}

// `tls`: the connection's TLS object (null in cleartext), whose record buffers a quiet connection
// gives back with the session's own storage.
asio::awaitable<Status> keep_alive(std::shared_ptr<Http2Session> session, SSL* tls) {
  asio::steady_timer timer(session->executor());
  const auto interval = session->settings().ping_interval;
  for (;;) {
    timer.expires_at(session->last_read() + interval);
    co_await timer.async_wait(use_nothrow);
    if (clock::now() < session->last_read() + interval) continue;
    session->release_idle_storage();
    if (session->input_ended()) {
      // Nothing can acknowledge a PING any more: the idle rule ends the session.
      timer.expires_at(clock::time_point::max());
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    // Not while OpenSSL holds received bytes not yet read (a reader paused by a backlog); OpenSSL
    // itself refuses while a record is half written.
    if (tls && SSL_has_pending(tls) == 0) SSL_free_buffers(tls);
    session->send_ping();
    timer.expires_after(session->settings().ping_ack_limit);
    co_await (session->wait_for_ping_ack() || timer.async_wait(use_nothrow));
    if (!session->ping_acked()) co_return Error("keep-alive timed out", ErrorKind::timed_out);
  }
}

// Ends a connection that has been idle (no stream, and no request or request body arriving) for
// the idle limit, or at once once idle after the client's half-close, with a GOAWAY, and one whose
// request head has been arriving in CONTINUATION frames for longer than the head limit, at once.
// Resets the streams whose answers have waited for the client for the idle limit (a client that
// opens no window, or reads nothing): a connection whose only traffic is PINGs and such streams
// thus ends like an idle one.
asio::awaitable<Status> watch_idle(std::shared_ptr<Http2Session> session, clock::duration idle, clock::duration head) {
  asio::steady_timer& timer = session->watch_timer();
  bool ending = false;
  for (;;) {
    const auto now = clock::now();
    const auto& started = session->head_started();
    if (started && now >= *started + head) co_return Error("request head timed out", ErrorKind::timed_out);
    auto next = now + idle;  // streams are open: look again later
    if (!ending && session->idle()) {
      // After a half-close no request can come: nothing is left to wait for.
      next = session->input_ended() ? now : session->last_activity() + idle;
      if (now >= next) {
        // The session ends once the GOAWAY has left; the writer finishes it.
        ending = true;
        session->begin_shutdown();
        next = clock::time_point::max();
      }
    } else if (ending) {
      next = clock::time_point::max();
    }
    // Answers that wait for the client past the idle limit are given up, also after a GOAWAY.
    if (!session->idle()) next = std::min(next, session->reset_stalled_streams(now, idle));
    if (started) next = std::min(next, *started + head);
    timer.expires_at(next);
    co_await timer.async_wait(use_nothrow);
  }
}

asio::awaitable<Status> watch_shutdown(std::shared_ptr<Http2Session> session, ShutdownFlag* shutdown) {
  if (shutdown) {
    co_await shutdown->wait();
    if (shutdown->is_set()) session->begin_shutdown();
  }
  asio::steady_timer forever(session->executor(), clock::time_point::max());
  co_await forever.async_wait(use_nothrow);
  co_return ok();
}

template <class Stream>
asio::awaitable<Status> serve(Stream& io, const ServeContext& context, std::span<const std::byte> received,
                              Http2Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // Reads and writes are tried at once and never block (TLS sockets are non-blocking already).
    error_code ignored;
    io.next_layer().non_blocking(true, ignored);
  }
  auto session = std::make_shared<Http2Session>(executor, context, settings, std::is_same_v<Stream, TlsStream>);
  KESTRO_CO_TRY(session->start());
  SSL* tls = nullptr;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // OpenSSL would free its record buffers whenever they empty (the mode the TLS set-up gives
    // every connection, for idle HTTP/1.1 keep-alive) and allocate them again for the next read
    // and the next write: twice per batch of streams here. They are kept instead, and given back
    // with the session's storage once the connection has been quiet for the ping interval.
    tls = io.next_layer().native_handle();
    SSL_clear_mode(tls, SSL_MODE_RELEASE_BUFFERS);
  }

  Status status = ok();
  bool cancelled = false;
  try {
    auto outcome = co_await (read_loop(io, session, received) || write_loop(io, session) || keep_alive(session, tls) ||
                             watch_idle(session, context.limits.idle, context.limits.header) ||
                             watch_shutdown(session, context.shutdown));
    status = std::visit([](Status& s) { return std::move(s); }, outcome);
  } catch (const boost::system::system_error&) {
    // The connection's lifetime ran out, or its task was aborted.
    cancelled = true;
  }
  if (status && session->failure()) status = *session->failure();

  // Every stream task ends before the connection does; the handler and the connection facts they
  // use belong to the connection task.
  co_await asio::this_coro::reset_cancellation_state();
  session->close();
  co_await session->wait_for_tasks();

  // A protocol error leaves a GOAWAY queued: it goes out if it can do so quickly (and unless a
  // write was cut off halfway, which leaves nothing sensible to add).
  if (!cancelled && !status && !session->has_output() && !status.error().has_kind(ErrorKind::io) &&
      !status.error().has_kind(ErrorKind::timed_out)) {
    if (session->produce_output() && session->has_output()) {
      asio::steady_timer limit(executor, kFinalFlushWait);
      co_await (write_all(io, *session) || limit.async_wait(use_nothrow));
    }
  }
  if (cancelled) co_return Error("connection cancelled");
  co_return status;
}

}  // namespace

asio::awaitable<Status> serve_http2(PlainStream& stream, const ServeContext& context,
                                    std::span<const std::byte> received, const Http2Settings& settings) {
  return serve(stream, context, received, settings);
}

asio::awaitable<Status> serve_http2(TlsStream& stream, const ServeContext& context, std::span<const std::byte> received,
                                    const Http2Settings& settings) {
  return serve(stream, context, received, settings);
}

}  // namespace kestro
