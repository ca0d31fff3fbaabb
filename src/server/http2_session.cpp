// The HTTP/2 session of one connection: nghttp2's session set up with the server's settings, the
// bytes the connection reads fed into it, the frames it makes gathered for the writer (DATA frames
// from the body's own bytes, nghttp2's no-copy mode: a file region's bytes are read straight into
// the output behind their frame header), and nghttp2's callbacks, which build the stream records
// as requests arrive and keep them as frames go out.
#include "server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "server/http2_memory.hpp"

namespace kestro::http2_detail {

namespace {

// Reads an HPACK integer of a `prefix`-bit prefix (RFC 7541, 5.1) at `at`.
bool read_hpack_integer(const std::uint8_t*& at, const std::uint8_t* end, int prefix, std::uint64_t& value) {
  if (at == end) return false;
  const std::uint8_t mask = static_cast<std::uint8_t>((1u << prefix) - 1);
  value = *at++ & mask;
  if (value < mask) return true;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (at == end) return false;
    const std::uint8_t byte = *at++;
    value += std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool skip_hpack_string(const std::uint8_t*& at, const std::uint8_t* end) {
  std::uint64_t size = 0;
  if (!read_hpack_integer(at, end, 7, size) || size > static_cast<std::uint64_t>(end - at)) return false;
  at += size;
  return true;
}

}  // namespace

std::optional<bool> name_written_out(const std::uint8_t* block, std::size_t size, std::size_t index) {
  const std::uint8_t* at = block;
  const std::uint8_t* const end = block + size;
  std::size_t field = 0;
  while (at < end) {
    const std::uint8_t first = *at;
    std::uint64_t entry = 0;
    if ((first & 0x80) != 0) {  // an entry, whole
      if (!read_hpack_integer(at, end, 7, entry) || field++ == index) return std::nullopt;
      continue;
    }
    if ((first & 0xe0) == 0x20) {  // a table size update: no field
      if (!read_hpack_integer(at, end, 5, entry)) return std::nullopt;
      continue;
    }
    // A literal: entered (01), not entered (0000) or never entered (0001).
    const bool entered = (first & 0xc0) == 0x40;
    const bool never = !entered && (first & 0x10) != 0;
    if (!read_hpack_integer(at, end, entered ? 6 : 4, entry)) return std::nullopt;
    if (field == index) return never ? std::optional<bool>(entry == 0) : std::nullopt;
    if ((entry == 0 && !skip_hpack_string(at, end)) || !skip_hpack_string(at, end)) return std::nullopt;
    ++field;
  }
  return std::nullopt;
}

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
  batch_now_ = clock::now();
  last_read_ = batch_now_;
  in_batch_ = true;
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  in_batch_ = false;
  kick();
  if (rv < 0) return Error(nghttp2_strerror(static_cast<int>(rv)));
  return ok();
}

void Http2Session::FrameBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::byte[]>(n);
  if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
  bytes_ = std::move(bigger);
  capacity_ = n;
}

void Http2Session::reserve_frames(std::size_t needed) {
  // Grown by doubling up to the size kept between writes, and no further unless one batch needs
  // more: doubling past it would make the buffer of a batch of large frames (about 80 KiB) too
  // big to keep, and every batch would grow a new one from nothing.
  if (needed > frames_.capacity()) {
    frames_.reserve(std::max(needed, std::min(2 * frames_.capacity(), kKeptFrameBytes)));
  }
}

std::byte* Http2Session::output_room(std::size_t size) {
  if (output_.size() == output_first_ || !output_.back().data.empty()) {
    output_.push_back(Chunk{frames_.size(), frames_.size(), {}});
  }
  reserve_frames(frames_.size() + size);
  return frames_.data() + frames_.size();
}

void Http2Session::extend_output(std::size_t size) {
  frames_.extend(size);
  output_.back().end = frames_.size();
  output_bytes_ += size;
}

void Http2Session::append_output(const std::uint8_t* data, std::size_t size) {
  std::memcpy(output_room(size), data, size);
  extend_output(size);
}

Status Http2Session::produce_output() {
  batch_now_ = clock::now();
  in_batch_ = true;
  const int rv = nghttp2_session_send(session_);
  in_batch_ = false;
  if (rv != 0) return Error(nghttp2_strerror(rv));
  // A payload read in for a DATA frame that did not follow would leave room with no header in it.
  if (staged_) return Error("a DATA frame read in was not sent");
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
    frames_.release();
  } else {
    frames_.clear();
  }
}

Result<std::size_t> Http2Session::stage_file_payload(Http2Stream& stream, std::size_t length) {
  FileRegion& region = *stream.pending_file;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, region.length));
  // Scopes do not nest: inside a caller's own, the read is left to the pool.
  if (wanted == 0 || CachedFileWork::current() != 0) return std::size_t{0};
  char* const into = reinterpret_cast<char*>(output_room(9 + wanted) + 9);
  std::size_t got = 0;
  {
    // What the page cache holds is read here; bytes that would wait for the disk are left to
    // the pool (a part that was there goes out first).
    CachedFileWork cached;
    while (got < wanted) {
      Result<std::size_t> n = read_at(*region.file, region.offset + got, std::span(into + got, wanted - got));
      if (!n) {
        if (got == 0 && !cached.would_block()) return std::move(n).error().context("cannot read the response file");
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
  }
  if (got == 0) return std::size_t{0};
  staged_ = StagedFrame{stream.id, frames_.size(), got};
  extend_output(9 + got);
  region.offset += got;
  region.length -= got;
  if (region.length == 0) stream.pending_file.reset();
  return got;
}

void Http2Session::read_from_disk(Http2Stream& stream) {
  if (stream.disk_read || !stream.pending_file) return;
  stream.disk_read = true;
  const FileRegion& region = *stream.pending_file;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(region.length, ResponsePump::kPumpChunk));
  // Counted as a stream task: the session ends only once the read is back.
  ++live_tasks_;
  auto resume = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
  auto read = [self = shared_from_this(), owner = stream.shared_from_this(), file = region.file,
               offset = region.offset, size, buffer = std::make_shared_for_overwrite<std::byte[]>(size),
               resume = std::move(resume)]() mutable {
    DiskRead outcome;
    Result<std::size_t> got = read_at(*file, offset, std::span(reinterpret_cast<char*>(buffer.get()), size));
    if (got) {
      outcome.bytes = *got;
    } else {
      outcome.error.emplace(std::move(got).error());
    }
    asio::post(resume, [self = std::move(self), owner = std::move(owner), buffer = std::move(buffer),
                        outcome = std::move(outcome)]() mutable {
      self->disk_read_done(*owner, std::move(buffer), std::move(outcome));
    });
  };
  if (BlockingPool* pool = context_.blocking) {
    asio::post(*pool, std::move(read));
  } else {
    asio::post(executor_, std::move(read));
  }
}

void Http2Session::disk_read_done(Http2Stream& stream, std::shared_ptr<std::byte[]> buffer, DiskRead outcome) {
  stream.disk_read = false;
  if (!closing_ && !stream.closed && !stream.reset_sent && stream.pending_file) {
    if (outcome.error || outcome.bytes == 0) {
      // A file that shrank under the response cannot fill what the head promised.
      const Error error = outcome.error ? std::move(*outcome.error).context("cannot read the response file")
                                        : Error("response file ended early");
      Http2ResponseSink{*this, stream}.fail(error);
    } else {
      FileRegion& region = *stream.pending_file;
      region.offset += outcome.bytes;
      region.length -= outcome.bytes;
      if (region.length == 0) stream.pending_file.reset();
      const std::byte* data = buffer.get();
      stream.pending = SharedBytes(std::shared_ptr<const void>(std::move(buffer), data), data, outcome.bytes);
      stream.progress = now();
      nghttp2_session_resume_data(session_, stream.id);
    }
    kick();
  }
  if (--live_tasks_ == 0) tasks_done_.notify();
  mark_waiting_if_idle();
  look_again_if_idle();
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
// nghttp2 callbacks

ssize_t Http2Session::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  // nghttp2 hands over one frame (or one frame's header block part) per call.
  if (length > 9 && data[3] == NGHTTP2_HEADERS) self.check_unique_name(data, length);
  self.append_output(data, length);
  return static_cast<ssize_t>(length);
}

void Http2Session::check_unique_name(const std::uint8_t* frame, std::size_t length) {
  const std::size_t payload = std::size_t{frame[0]} << 16 | std::size_t{frame[1]} << 8 | frame[2];
  const std::uint8_t flags = frame[4];
  // A whole header block in this frame, with nothing before it (nghttp2 pads no response head
  // and gives it no priority).
  if (9 + payload != length || (flags & NGHTTP2_FLAG_END_HEADERS) == 0 ||
      (flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) != 0) {
    return;
  }
  const std::int32_t id = static_cast<std::int32_t>((std::uint32_t{frame[5]} & 0x7f) << 24 |
                                                    std::uint32_t{frame[6]} << 16 | std::uint32_t{frame[7]} << 8 |
                                                    frame[8]);
  Http2Stream* stream = lookup(id);
  if (!stream || stream->unique_field < 0) return;
  const std::optional<bool> gone = name_written_out(frame + 9, payload, static_cast<std::size_t>(stream->unique_field));
  // An interim head (100) ends before the field: the final head is looked at when it leaves.
  if (!gone) return;
  stream->unique_field = -1;
  // Heads submitted before the last entered field may show the name gone from before it.
  if (*gone && stream->unique_order > unique_entered_at_) unique_name_gone_ = true;
}

int Http2Session::on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                               nghttp2_data_source* source, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  // No padding is ever asked for, so frame->data.padlen is 0.
  if (self.staged_) {
    // The payload was read in by the data callback just before, behind room for this header,
    // and nothing has been added to the output since.
    const StagedFrame staged = *std::exchange(self.staged_, std::nullopt);
    if (staged.stream_id != frame->hd.stream_id || staged.length != length ||
        staged.header + 9 + length != self.frames_.size()) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(self.frames_.data() + staged.header, framehd, 9);
    return self.output_bytes_ >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }
  self.append_output(framehd, 9);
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
  // nghttp2's own payload size, which it keeps to whatever larger frames the client allows. A file
  // region is read frame by frame whatever the frames' size: its frames always fill records.
  std::int64_t wanted = kRecordPlaintext;
  if (const Http2Stream* stream = static_cast<Http2Session*>(user)->lookup(stream_id);
      stream && (stream->pending_size() > kWriteBatch || (stream->pending.empty() && stream->pending_file))) {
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
  if (stream.disk_read) return NGHTTP2_ERR_DEFERRED;
  if (!stream.has_pending() && !stream.body_finished && !stream.frame_task && stream.response.body_open) {
    // A frame that is there at once is taken here; one that has to be waited for gets a task.
    Http2ResponseSink sink{self, stream};
    if (!take_ready_frame(sink)) {
      if (stream.closed) return NGHTTP2_ERR_DEFERRED;
      stream.frame_task = true;
      const std::shared_ptr<Http2Stream> owner = stream.shared_from_this();
      self.spawn_task(owner, self.pump_body(owner));
      return NGHTTP2_ERR_DEFERRED;
    }
    // The body failed: the stream has been reset.
    if (stream.response.error) return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = 0;
  if (!stream.pending.empty()) {
    n = std::min(length, stream.pending.size());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n < stream.pending_size() || !stream.body_finished) return static_cast<ssize_t>(n);
  } else if (stream.pending_file) {
    Result<std::size_t> read = self.stage_file_payload(stream, length);
    if (!read) {
      Http2ResponseSink{self, stream}.fail(read.error());
      return NGHTTP2_ERR_DEFERRED;
    }
    if (*read == 0) {
      self.read_from_disk(stream);
      return NGHTTP2_ERR_DEFERRED;
    }
    n = *read;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.pending_file || !stream.body_finished) return static_cast<ssize_t>(n);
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
    case NGHTTP2_DATA: {
      Http2Stream* stream = self.find(frame->hd.stream_id);
      if (!stream) break;
      stream->progress = self.now();
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) break;
      stream->response_ended = true;
      // The response is complete while the client is still sending. The rest of a small body is
      // taken in and dropped, so that the client finishes its request normally; a larger one is
      // stopped with RST_STREAM NO_ERROR.
      if (!stream->body_ended) {
        const std::size_t unread = stream->buffered();
        stream->body.clear();
        self.discard(*stream, unread);
        if (stream->content_length && *stream->content_length > stream->body_received &&
            *stream->content_length - stream->body_received + stream->discarded > kDiscardLimit) {
          self.stop_upload(*stream);
        }
      }
      break;
    }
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
  if (!record->reset_sent) self.last_activity_ = self.now();
  std::shared_ptr<Http2Stream> stream = self.remove(*record);
  if (self.head_stream_ == stream.get()) self.head_stream_ = nullptr;
  stream->closed = true;
  // Bytes received and never read still hold part of the connection's window.
  if (const std::size_t unread = stream->buffered(); unread > 0) nghttp2_session_consume_connection(session, unread);
  stream->body.clear();
  stream->pending = {};
  stream->pending_file.reset();
  // A request whose response has not been completed is abandoned.
  if (stream->task_running && !stream->response_ended) stream->cancel->emit(asio::cancellation_type::terminal);
  stream->wake_body();
  stream->wake_frame();
  return 0;
}

}  // namespace kestro::http2_detail
