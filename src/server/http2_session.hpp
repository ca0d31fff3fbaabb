// The HTTP/2 session of one connection, private to the HTTP/2 files: the stream records, the
// nghttp2 session with its callbacks and output, and the stream's sides that the stream core
// drives (the request body a handler reads, the response the request driver sends).
// http2_session.cpp holds the session's framing and callbacks, http2_streams.cpp the life of a
// stream from its head to its answer, http2.cpp the connection's read and write loops.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_driver.hpp"
#include "http/stream.hpp"
#include "server/http2.hpp"
#include "server/waiting_connections.hpp"
#include "server/wake_event.hpp"

namespace kestro::http2_detail {

using clock = std::chrono::steady_clock;

inline constexpr std::string_view kHttp2Target = "kestrohttpd";
// The decoded size of one request head beyond which the connection ends (GOAWAY
// ENHANCE_YOUR_CALM); between the head limit and this, the request alone gets a 431.
inline constexpr std::size_t kHeaderBlockDecodeLimit = 2 * kRequestHeadLimit;
// Reading pauses while more than this much output waits to be written, or more than this many
// frames wait in the session's queues: a client that sends requests and never reads its
// answers cannot make the server hold them without bound.
inline constexpr std::size_t kOutputBacklogBytes = 1024 * 1024;
inline constexpr std::size_t kOutboundQueueLimit = 1024;
// Streams the server may refuse or see reset beyond those it answered before the client counts as
// abusive (GOAWAY ENHANCE_YOUR_CALM).
inline constexpr std::uint64_t kRefusalAllowance = 128;
// The writer writes once this much output has gathered (or when nghttp2 has no more to give).
inline constexpr std::size_t kWriteBatch = 64 * 1024;
// DATA payloads up to this size are copied in with the frames even where larger ones go out as
// slices of the body: a small answer then costs a few bytes of copying instead of a buffer of
// its own in the write and a share of its body.
inline constexpr std::size_t kCopiedPayload = 1024;
// Over TLS a DATA frame of a body piece larger than a write batch (a body held in memory) carries
// at most this much, so that the frame with its 9-byte header is exactly one full TLS record (16
// KiB of plaintext) and the batches of such a piece end on record boundaries. With 16 KiB payloads
// every batch of four frames ended in a record of 36 bytes, which cost both ends a record of its
// own (and the client two more reads). Smaller pieces (a body made in pieces, say) go in frames
// of the usual size: cut to records they would take one frame more each and save no record. A
// file region, read straight into the output frame by frame, always goes in record-sized frames.
inline constexpr std::size_t kRecordPlaintext = 16 * 1024;
inline constexpr std::size_t kRecordDataPayload = kRecordPlaintext - 9;
// Request-body bytes that nobody reads and that are taken in (and dropped) after the response
// has ended, so that the client can finish its upload; beyond this, the stream is reset instead.
inline constexpr std::uint64_t kDiscardLimit = kUnreadBodyDrainLimit;
// The opaque data of our keep-alive PINGs.
inline constexpr std::uint8_t kPingData[8] = {'k', 'e', 'e', 'p', 'a', 'l', 'v', 'e'};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether a response field of this (lower-case) name has a value of its own in every response.
// Such a value is not entered in the header table: it would only cost the work of entering it and
// push out entries the next responses could use.
inline bool unique_per_response(std::string_view lower_name) {
  return lower_name == "x-request-id";
}

// How a response field of this name is entered in the header table.
inline std::uint8_t index_flags(std::string_view lower_name) {
  return unique_per_response(lower_name) ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
}

// A field whose value is never entered still names an entry when one of that name is in the
// table (only the value is then written out, not the name as well). So the first such field of a
// connection is entered, which puts its name there, and it is entered again only once a head
// shows the name gone (pushed out by the entries made since): nghttp2 files the entries of one
// name in one chain of its table's index, which other names share (":status" shares
// x-request-id's), and a lookup walks the chain past every entry of another name. Entered now
// and then whatever the table held, they filled it with one chain of some sixty entries on a
// connection whose other fields repeat, walked on every response. Every kUniqueNameCheckEvery-th
// head with such a field is looked at (its header block, as it leaves) to see whether the name
// was there.
inline constexpr std::uint64_t kUniqueNameCheckEvery = 8;

// Of the field at `index` of a header block: whether it is a literal never entered whose name is
// written out (true) or one whose name is an entry's (false); nothing when the block ends before
// it, the field is of another kind, or the block cannot be read.
std::optional<bool> name_written_out(const std::uint8_t* block, std::size_t size, std::size_t index);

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
  // the current body frame not yet framed, and `pending_file` the part of a file region not yet
  // read (read straight into the output as its DATA frames are made; `pending` goes first).
  OutgoingResponse response;
  bool head_sent = false;
  bool head_has_body = false;  // the head, once submitted, is followed by DATA frames
  // The place, among the head's fields, of a field whose value is never entered, when the header
  // block of this head is to be looked at for whether its name was in the table (-1: not).
  std::int32_t unique_field = -1;
  std::uint64_t unique_order = 0;  // the head's number among those with such a field
  // The response head: kept while the body's first frame is awaited, and until the stream ends,
  // since nghttp2 reads its field values (and the status text) only when it sends the HEADERS.
  HttpResponseHead head;
  char status_text[3] = {};
  SharedBytes pending;
  std::optional<FileRegion> pending_file;
  bool disk_read = false;  // the next bytes of `pending_file` are being read on the blocking pool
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
  bool has_pending() const noexcept { return !pending.empty() || pending_file; }
  std::uint64_t pending_size() const noexcept {
    return pending.size() + (pending_file ? pending_file->length : 0);
  }
  // Whether the answer waits for the client alone: its head has been submitted, and what is left
  // of it is ready to go (bytes, or the end), held back only by the client's flow-control window
  // or by a client that does not read.
  bool waits_for_client() const noexcept {
    return head_sent && !response_ended && !closed && !reset_sent && !disk_read && (has_pending() || body_finished);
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
  // While receive() takes bytes that had arrived before the loop's last readiness wait returned:
  // the requests that come whole in them and are answered at once are marked so
  // (HttpRequest::arrived_before_wait).
  void set_arrived_before_wait(bool on) noexcept { arrived_before_wait_ = on; }
  // The time for the session's records of when a stream moved (its progress, the last activity):
  // while the session takes input in or makes output, the clock reading taken when that began,
  // so that the streams of one batch share one reading; otherwise the clock itself (a stream task
  // may run long after the last batch).
  clock::time_point now() const noexcept { return in_batch_ ? batch_now_ : clock::now(); }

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
      frames_.release();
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
  friend struct Http2ResponseSink;

  // An open stream by id: nghttp2 keeps each stream's record as the stream's data.
  Http2Stream* lookup(std::int32_t id) const {
    if (head_stream_ && head_stream_->id == id) return head_stream_;
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  Http2Stream* find(std::int32_t id) const { return closing_ ? nullptr : lookup(id); }
  // Takes a closing stream out of the list of open streams.
  std::shared_ptr<Http2Stream> remove(Http2Stream& stream);
  void append_output(const std::uint8_t* data, std::size_t size);
  // Room for `size` more bytes at the end of the output, which the caller fills before they go
  // out (extend_output), the end of the output being a run of frame bytes.
  std::byte* output_room(std::size_t size);
  void extend_output(std::size_t size);
  // Reads up to `length` bytes of the stream's file region straight into the output, behind room
  // for the DATA frame header that nghttp2 makes next (on_send_data fills it in): the bytes read,
  // 0 when the page cache does not hold the next ones (the blocking pool reads them: read_from_disk),
  // or the error.
  Result<std::size_t> stage_file_payload(Http2Stream& stream, std::size_t length);
  // Reads the next bytes of the stream's file region on the blocking pool into `pending`, then
  // lets nghttp2 go on with the stream.
  void read_from_disk(Http2Stream& stream);
  struct DiskRead {
    std::size_t bytes = 0;
    std::optional<Error> error;
  };
  void disk_read_done(Http2Stream& stream, std::shared_ptr<std::byte[]> buffer, DiskRead outcome);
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
  // What the stream needs once the request driver has begun its answer: a task that fetches the
  // body's first frame when the head waits for it.
  void after_begin(Http2Stream& stream, SendProgress progress);
  // Submits the stream's head (Http2Stream::head) with the body to follow.
  bool submit_body_head(Http2Stream& stream);
  // Fetches body frames that have to be waited for, each once nghttp2 wants it.
  asio::awaitable<void> pump_body(std::shared_ptr<Http2Stream> stream);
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
  // The frame bytes: a buffer left unfilled when made, since file payloads are read into it.
  class FrameBytes {
   public:
    const std::byte* data() const noexcept { return bytes_.get(); }
    std::byte* data() noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void reserve(std::size_t n);
    // The next `n` bytes, within the capacity, now count as written.
    void extend(std::size_t n) noexcept { size_ += n; }
    void clear() noexcept { size_ = 0; }
    void release() noexcept {
      bytes_.reset();
      size_ = capacity_ = 0;
    }

   private:
    std::unique_ptr<std::byte[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  // The DATA frame whose payload stage_file_payload() read into the output, behind the room left
  // for its header at frames_[header, header + 9), until on_send_data fills the header in.
  struct StagedFrame {
    std::int32_t stream_id = 0;
    std::size_t header = 0;
    std::size_t length = 0;
  };
  // Grows frames_ for `needed` bytes in all.
  void reserve_frames(std::size_t needed);
  const bool contiguous_output_;
  FrameBytes frames_;
  std::optional<StagedFrame> staged_;
  std::vector<Chunk> output_;
  std::size_t output_first_ = 0;
  std::size_t output_bytes_ = 0;
  std::vector<asio::const_buffer> output_buffers_;
  bool inline_ = false;
  bool arrived_before_wait_ = false;
  // Set while receive() or produce_output() runs, batch_now_ being the clock reading it took.
  bool in_batch_ = false;
  clock::time_point batch_now_{};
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
  // Heads with a field whose value is never entered (unique_per_response) submitted so far, the
  // number of the last one whose field was entered (0: none yet), and whether a head submitted
  // after that one showed the name gone from the table.
  std::uint64_t unique_heads_ = 0;
  std::uint64_t unique_entered_at_ = 0;
  bool unique_name_gone_ = false;
  // Looks at a HEADERS frame as it leaves: whether the name of its unique field was in the table.
  void check_unique_name(const std::uint8_t* frame, std::size_t length);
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
  bool calm_ = false;          // ended with ENHANCE_YOUR_CALM: input is no longer decoded
  bool input_ended_ = false;   // the client shut its side of the connection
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

// The stream's side of its response, as the request driver sends it (see request_driver.hpp).
// The head leaves with the body's first frame; later frames are taken as nghttp2 asks for them
// (Http2Session::on_read_body), and a task fetches only a frame that has to be awaited.
struct Http2ResponseSink {
  // File regions are read into the session's output as their frames are made.
  static constexpr bool kPassFileRegions = true;
  static constexpr bool kDateByWriter = false;
  static constexpr bool kResetsRefusals = false;

  Http2Session& session;
  Http2Stream& stream;

  OutgoingResponse& response() noexcept { return stream.response; }
  BlockingPool* blocking() const noexcept { return session.context().blocking; }
  void head(HttpResponse& response, const FinalizedHead& finalized, const HttpRequest*, bool) {
    stream.head = std::move(response.head);
    stream.head_has_body = finalized.write_body;
  }
  void data(BodyFrame&& frame, bool) {
    // Ready to go: from now on the answer waits for the client.
    stream.progress = session.now();
    // A frame that carries its bytes both in memory and as a file region goes from memory.
    if (!frame.data.empty() || !frame.file) {
      stream.pending = std::move(frame.data);
    } else {
      stream.pending_file = std::move(frame.file);
    }
  }
  void end(std::optional<HttpHeaders>& trailers) {
    stream.progress = session.now();
    stream.body_finished = true;
    stream.trailers = std::move(trailers);
    stream.frame_task = false;
  }
  void fail(const Error& error);
  void refuse(StreamRefusal) noexcept {}
  SendProgress send_now(clock::time_point);
  // From now on a task fetches the frames: nghttp2's data callback no longer takes them itself.
  SendProgress frame_awaited() noexcept {
    stream.frame_task = true;
    return SendProgress::done;
  }
  asio::awaitable<Status> wait_for_room();
  std::optional<Error> stopped() const {
    if (closed()) return Error("the stream closed");
    return std::nullopt;
  }
  std::optional<Error> withhold() const { return stopped(); }
  // nghttp2 takes what is left of the answer from the stream record itself.
  bool delivered() const noexcept { return true; }
  asio::awaitable<Status> delivery() { co_return ok(); }
  bool drains_unread_body() const noexcept { return false; }
  void unread_body_drained(bool) noexcept {}

  bool closed() const noexcept { return stream.closed || session.closing_; }
};

}  // namespace kestro::http2_detail
