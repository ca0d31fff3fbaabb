#include "common/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "common/log_internal.hpp"

namespace kestro::log {

namespace detail {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<LevelFilter> parse_level(std::string_view text) noexcept {
  struct Name {
    std::string_view name;
    std::string_view digit;
    LevelFilter level;
  };
  static constexpr Name names[] = {
      {"off", "0", LevelFilter::off},   {"error", "1", LevelFilter::error}, {"warn", "2", LevelFilter::warn},
      {"info", "3", LevelFilter::info}, {"debug", "4", LevelFilter::debug}, {"trace", "5", LevelFilter::trace},
  };
  for (const Name& n : names)
    if (ascii_iequal(text, n.name) || text == n.digit) return n.level;
  return std::nullopt;
}

// Targets are module paths; anything that would belong to another part of the directive syntax
// (span and field selectors, separators, blanks) is refused.
bool valid_target(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view text) noexcept;

LevelFilter required_filter(Level level) noexcept {
  switch (level) {
    case Level::error:
      return LevelFilter::error;
    case Level::warn:
      return LevelFilter::warn;
    case Level::info:
      return LevelFilter::info;
    case Level::debug:
      return LevelFilter::debug;
    case Level::trace:
      return LevelFilter::trace;
  }
  return LevelFilter::trace;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one.
size_t utf8_sequence_length(const unsigned char* s, size_t left) noexcept {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const size_t n = utf8_sequence_length(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

template <class T>
void append_number(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  out.append(buf, end);
}

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v))
            append_number(out, v);
          else
            out += "null";
        } else {
          append_number(out, v);
        }
      },
      value);
}

void append_fields(std::string& out, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_value(out, f.value);
  }
}

}  // namespace

std::string_view level_filter_name(LevelFilter level) noexcept {
  switch (level) {
    case LevelFilter::off:
      return "off";
    case LevelFilter::error:
      return "error";
    case LevelFilter::warn:
      return "warn";
    case LevelFilter::info:
      return "info";
    case LevelFilter::debug:
      return "debug";
    case LevelFilter::trace:
      return "trace";
  }
  return "off";
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
    return a.target < b.target;
  });
}

Filter Filter::default_filter() {
  return Filter({{"kestrohttpd", LevelFilter::info}, {"zorv_web_engine", LevelFilter::info}});
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return required_filter(level) <= d.level;
  }
  return false;
}

std::string Filter::canonical() const {
  std::string out;
  for (const Directive& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) {
      out += d.target;
      out += '=';
    }
    out += level_filter_name(d.level);
  }
  return out;
}

std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  auto add = [&](Directive d) {
    // A later directive for the same target replaces the earlier one.
    std::erase_if(directives, [&](const Directive& e) { return e.target == d.target; });
    directives.push_back(std::move(d));
  };
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          add({"", *level});
        } else if (valid_target(piece)) {
          add({std::string(piece), LevelFilter::trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        add({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Like RUST_LOG: a filter that names nothing still lets errors through.
  if (directives.empty()) directives.push_back({"", LevelFilter::error});
  return Filter(std::move(directives));
}

FilterChoice choose_filter(const std::optional<std::string_view>& raw) {
  if (!raw || !valid_utf8(*raw)) return {Filter::default_filter(), true};
  std::optional<Filter> parsed = parse_filter(*raw);
  if (!parsed) return {Filter::default_filter(), true};
  const std::string canonical = parsed->canonical();
  if (canonical == "kestrohttp=info" || canonical == "kestrohttpd=info" || canonical == "zorv_web_engine=info")
    return {Filter::default_filter(), true};
  return {std::move(*parsed), false};
}

void format_event(std::string& out, Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields, const std::vector<const std::string*>& spans) {
  out.clear();
  out += "{\"timestamp\":\"";
  append_timestamp(out);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, message);
  append_fields(out, fields);
  out += "},\"target\":";
  append_json_string(out, target);
  if (!spans.empty()) {
    out += ",\"span\":";
    out += *spans.back();
    out += ",\"spans\":[";
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) out += ',';
      out += *spans[i];
    }
    out += ']';
  }
  out += "}\n";
}

bool write_fully(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void OutputLock::lock_contended() noexcept {
  // The clock is read every few turns only; a turn is one load and one pause.
  const auto give_up = std::chrono::steady_clock::now() + kSpinLimit;
  for (unsigned turn = 1;; ++turn) {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree &&
        state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    cpu_relax();
    if (turn % 8 == 0 && std::chrono::steady_clock::now() >= give_up) break;
  }
  // Marked as wanted by a sleeper, so that the holder's unlock wakes one. Once woken, the lock
  // is taken in that state too: other sleepers may still wait behind it.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
    state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
}

OutputLock& stdout_lock() noexcept {
  static OutputLock lock;
  return lock;
}

bool write_line_locked(int fd, std::string_view line) noexcept {
  std::lock_guard lock(stdout_lock());
  return write_fully(fd, line);
}

void saturating_increment(std::atomic<std::uint64_t>& counter) noexcept {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (current != UINT64_MAX && !counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------------------------
// LineQueue: the bounded ring of Dmitry Vyukov. Each cell carries a sequence number that tells
// producers and the consumer whose turn it is; positions are claimed with one compare-exchange.

struct LineQueue::Cell {
  std::atomic<std::size_t> sequence;
  std::string line;
};

LineQueue::LineQueue(std::size_t capacity) {
  std::size_t size = 2;
  while (size < capacity) size <<= 1;
  mask_ = size - 1;
  cells_ = new Cell[size];
  for (std::size_t i = 0; i < size; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

LineQueue::~LineQueue() {
  delete[] cells_;
}

bool LineQueue::try_push(std::string& line) noexcept {
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  while (true) {
    Cell& cell = cells_[pos & mask_];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.line = std::move(line);
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

bool LineQueue::try_pop(std::string& out) noexcept {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  while (true) {
    Cell& cell = cells_[pos & mask_];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        out = std::move(cell.line);
        cell.line = std::string();
        cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// BufferedWriter

struct BufferedWriter::State {
  State(int fd_, std::size_t capacity, std::size_t buffer_bytes_)
      : fd(fd_), queue(capacity), buffer_bytes(buffer_bytes_) {}

  const int fd;
  LineQueue queue;
  const std::size_t buffer_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Wake-ups: producers bump `epoch` and wake the thread only when it said it was sleeping.
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<bool> sleeping{false};
  std::atomic<bool> stopping{false};

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread thread;

  void flush(std::string& buffer) {
    if (buffer.empty()) return;
    {
      std::lock_guard lock(stdout_lock());
      // A failed write loses the batch; the writer carries on with the next lines.
      (void)write_fully(fd, buffer);
    }
    buffer.clear();
  }

  // Takes every queued line into the buffer, flushing whenever it would overflow and once the
  // queue has run empty.
  void drain(std::string& buffer, std::string& line) {
    while (queue.try_pop(line)) {
      if (buffer.size() + line.size() > buffer_bytes) flush(buffer);
      if (line.size() > buffer_bytes) {
        std::lock_guard lock(stdout_lock());
        (void)write_fully(fd, line);
      } else {
        buffer += line;
      }
    }
    flush(buffer);
  }

  void run() {
    std::string buffer;
    buffer.reserve(buffer_bytes);
    std::string line;
    while (true) {
      const std::uint32_t seen = epoch.load(std::memory_order_seq_cst);
      drain(buffer, line);
      if (stopping.load(std::memory_order_seq_cst)) {
        drain(buffer, line);
        break;
      }
      sleeping.store(true, std::memory_order_seq_cst);
      if (epoch.load(std::memory_order_seq_cst) == seen && !stopping.load(std::memory_order_seq_cst))
        epoch.wait(seen, std::memory_order_seq_cst);
      sleeping.store(false, std::memory_order_seq_cst);
    }
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  }

  void wake() {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) epoch.notify_one();
  }
};

BufferedWriter::BufferedWriter(int fd, std::size_t queue_capacity, std::size_t buffer_bytes)
    : state_(std::make_shared<State>(fd, queue_capacity, buffer_bytes)) {
  state_->thread = std::thread([state = state_] { state->run(); });
  pthread_setname_np(state_->thread.native_handle(), "zorv-log-writer");
}

BufferedWriter::~BufferedWriter() {
  stop(std::chrono::seconds(2));
}

void BufferedWriter::submit(std::string&& line) noexcept {
  State& s = *state_;
  if (s.stopping.load(std::memory_order_acquire)) {
    // The thread is gone or going: write the line ourselves rather than lose it.
    std::lock_guard lock(stdout_lock());
    (void)write_fully(s.fd, line);
    return;
  }
  if (!s.queue.try_push(line)) {
    saturating_increment(*s.dropped);
    return;
  }
  s.wake();
}

const std::shared_ptr<std::atomic<std::uint64_t>>& BufferedWriter::drop_counter() const noexcept {
  return state_->dropped;
}

bool BufferedWriter::stop(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.thread.joinable()) {
    std::lock_guard lock(s.done_mutex);
    return s.done;
  }
  s.stopping.store(true, std::memory_order_seq_cst);
  s.epoch.fetch_add(1, std::memory_order_seq_cst);
  s.epoch.notify_one();
  bool ended;
  {
    std::unique_lock lock(s.done_mutex);
    ended = s.done_cv.wait_for(lock, limit, [&] { return s.done; });
  }
  // A thread stuck on a blocked standard output is left behind; it holds its own state.
  if (ended)
    s.thread.join();
  else
    s.thread.detach();
  return ended;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Process-wide state, written once by init_logging.

namespace {

using detail::BufferedWriter;
using detail::Filter;

std::atomic<bool> g_initialised{false};
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<BufferedWriter*> g_writer{nullptr};
std::atomic<std::atomic<std::uint64_t>*> g_drop_counter{nullptr};
std::atomic<bool> g_direct_access_log{false};

thread_local std::vector<const std::string*> t_spans;

class WriterGuard final : public LogWriterGuard {
 public:
  explicit WriterGuard(BufferedWriter* writer) : writer_(writer) {}
  ~WriterGuard() override { writer_->stop(std::chrono::seconds(2)); }

 private:
  BufferedWriter* writer_;
};

// The direct lines that loop threads have handed over at the ends of their turns, gathered from
// all of them so that standard output gets few large writes (a large write into a file costs
// the kernel far less per byte than many small ones). Lines arrive whole and in each thread's
// order, and leave in the order they arrived: when kPendingWriteBytes have gathered, when another
// line of the process is written (it goes out after them, in the same write when it fits), when a
// loop ends, or kPendingLineDelay after the first of them arrived, whichever comes first; the
// last is the work of the flusher thread, which the first loop starts.
//
// Locks: `lock_` guards what is pending and is held for a copy at most; stdout_lock() is held
// for a write. A thread that writes takes `lock_` and then stdout_lock(), and lets go of `lock_`
// before it writes, so the next lines gather while it does; the buffer it writes (the spare) is
// its own while it holds stdout_lock().
class PendingLines {
 public:
  // Takes `lines` after those pending; writes all out once enough have gathered.
  void add(std::string_view lines) noexcept {
    if (lines.empty()) return;
    lock_.lock();
    if (!reserve()) {
      write_out_and_unlock(lines);  // no memory: in order, at once
      return;
    }
    if (capacity_ - size_ < lines.size()) {
      write_out_and_unlock(lines);  // what is pending, then these
      return;
    }
    const bool was_empty = size_ == 0;
    std::memcpy(data_.get() + size_, lines.data(), lines.size());
    size_ += lines.size();
    if (size_ >= kPendingWriteBytes) {
      write_out_and_unlock({});
      return;
    }
    lock_.unlock();
    if (was_empty) wake_flusher();
  }

  // Writes out what is pending and then `line` (when not empty), in one write when it fits.
  // Returns false when a write failed.
  bool write_out(std::string_view line) noexcept {
    lock_.lock();
    if (!line.empty() && size_ != 0 && capacity_ - size_ >= line.size()) {
      std::memcpy(data_.get() + size_, line.data(), line.size());
      size_ += line.size();
      line = {};
    }
    return write_out_and_unlock(line);
  }

  // Starts the flusher thread with the first loop that batches. It stays for the life of the
  // process, asleep while nothing is pending: a thread that ends with the last loop would race
  // with a loop that begins as another ends (one starting it anew while the other waits for it).
  void start_flusher() noexcept {
    std::lock_guard guard(flusher_mutex_);
    if (flusher_started_) return;
    try {
      std::thread flusher([this] { run_flusher(); });
      pthread_setname_np(flusher.native_handle(), "kestro-logflush");
      flusher.detach();
      flusher_started_ = true;
    } catch (...) {
      // No thread: lines wait for the next write instead (a full buffer, another line, a loop's
      // end), and the next loop tries again.
    }
  }

 private:
  // Room for a write's worth of lines and two full batches of a thread after them.
  static constexpr std::size_t kCapacity = kPendingWriteBytes + 2 * kLineBatchBytes;

  // Called with `lock_` held.
  bool reserve() noexcept {
    if (data_) return true;
    data_.reset(new (std::nothrow) char[kCapacity]);
    if (!data_) return false;
    capacity_ = kCapacity;
    return true;
  }

  // Called with `lock_` held; lets go of it. Writes what is pending, then `extra`.
  bool write_out_and_unlock(std::string_view extra) noexcept {
    if (size_ == 0 && extra.empty()) {
      lock_.unlock();
      return true;
    }
    std::lock_guard output(detail::stdout_lock());
    // The pending lines become the spare's, and the spare (empty) takes them over.
    std::swap(data_, spare_);
    std::swap(capacity_, spare_capacity_);
    const std::size_t size = std::exchange(size_, 0);
    lock_.unlock();
    bool ok = true;
    // A failed write loses those lines, without retry and without a message.
    if (size != 0) ok = detail::write_fully(STDOUT_FILENO, {spare_.get(), size});
    if (!extra.empty()) ok = detail::write_fully(STDOUT_FILENO, extra) && ok;
    return ok;
  }

  void wake_flusher() noexcept {
    {
      std::lock_guard guard(flusher_mutex_);
      if (wanted_ || !flusher_started_) return;
      wanted_ = true;
    }
    flusher_wake_.notify_one();
  }

  // Writes out the pending lines kPendingLineDelay after a hand-over found none pending.
  [[noreturn]] void run_flusher() noexcept {
    std::unique_lock guard(flusher_mutex_);
    while (true) {
      flusher_wake_.wait(guard, [&] { return wanted_; });
      guard.unlock();
      std::this_thread::sleep_for(kPendingLineDelay);
      guard.lock();
      // Lines handed over from here on, into an empty buffer, wake the thread again.
      wanted_ = false;
      guard.unlock();
      (void)write_out({});
      guard.lock();
    }
  }

  detail::OutputLock lock_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Guarded by stdout_lock().
  std::unique_ptr<char[]> spare_;
  std::size_t spare_capacity_ = 0;

  std::mutex flusher_mutex_;
  std::condition_variable flusher_wake_;
  bool flusher_started_ = false;
  bool wanted_ = false;  // a wake-up is due, or the thread is waiting out the delay
};

// Never destroyed: loop threads may hand lines over until the process ends.
PendingLines& pending_lines() noexcept {
  static PendingLines* const lines = new PendingLines();
  return *lines;
}

// The calling loop thread's batch of lines (see LineBatching). Only its own thread touches it.
struct ThreadBatch {
  bool active = false;
  bool flush_pending = false;
  LineBatching::FlushSoon flush_soon = nullptr;
  void* context = nullptr;
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // Hands the batch over to the lines pending for standard output.
  void hand_over() noexcept {
    if (size == 0) return;
    pending_lines().add({data.get(), size});
    size = 0;
  }
};

thread_local ThreadBatch t_batch;

void emit_line(std::string_view line) {
  if (BufferedWriter* writer = g_writer.load(std::memory_order_acquire)) {
    writer->submit(std::string(line));
    return;
  }
  // After the lines handed over so far, this thread's included.
  t_batch.hand_over();
  (void)pending_lines().write_out(line);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view target) noexcept {
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  if (filter == nullptr) return false;
  // The last answer of this thread, kept with what it was asked for: most calls ask again about
  // the target of the call before (the access log's, once per request). A filter is never
  // replaced in place, so its address names it.
  struct Answer {
    const Filter* filter = nullptr;
    Level level = Level::info;
    std::uint8_t size = 0;
    bool enabled = false;
    char target[62];
  };
  thread_local Answer last;
  if (last.filter == filter && last.level == level && last.size == target.size() &&
      std::memcmp(last.target, target.data(), target.size()) == 0) {
    return last.enabled;
  }
  const bool answer = filter->enabled(level, target);
  if (target.size() <= sizeof last.target) {
    last.filter = filter;
    last.level = level;
    last.size = static_cast<std::uint8_t>(target.size());
    last.enabled = answer;
    std::memcpy(last.target, target.data(), target.size());
  }
  return answer;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  thread_local std::string buffer;
  thread_local bool busy = false;
  // Logging never fails its caller: a line that cannot be formatted (out of memory) is lost.
  if (busy) {
    try {
      std::string line;
      detail::format_event(line, level, target, message, fields, t_spans);
      emit_line(line);
    } catch (...) {
    }
    return;
  }
  busy = true;
  try {
    detail::format_event(buffer, level, target, message, fields, t_spans);
    emit_line(buffer);
  } catch (...) {
  }
  if (buffer.capacity() > 65536) std::string().swap(buffer);
  busy = false;
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  json_ = "{\"name\":";
  append_json_string(json_, name);
  detail::append_fields(json_, fields);
  json_ += '}';
}

Span::Entered::Entered(const Span* span) noexcept {
  if (span->json_.empty()) return;
  try {
    t_spans.push_back(&span->json_);
    pushed_ = true;
  } catch (...) {
    // Out of memory: the span is simply not shown.
  }
}

Span::Entered::~Entered() {
  if (pushed_) t_spans.pop_back();
}

bool in_span() noexcept {
  return !t_spans.empty();
}

LineBatching::LineBatching(FlushSoon flush_soon, void* context) noexcept {
  t_batch.hand_over();
  t_batch.active = true;
  t_batch.flush_pending = false;
  t_batch.flush_soon = flush_soon;
  t_batch.context = context;
  pending_lines().start_flusher();
}

LineBatching::~LineBatching() {
  t_batch.hand_over();
  (void)pending_lines().write_out({});
  t_batch.active = false;
  t_batch.flush_pending = false;
  t_batch.data.reset();
  t_batch.capacity = 0;
}

void flush_thread_lines() noexcept {
  t_batch.flush_pending = false;
  t_batch.hand_over();
}

char* reserve_batched_line(std::size_t bound) noexcept {
  ThreadBatch& b = t_batch;
  if (!b.active) return nullptr;
  if (b.capacity - b.size < bound) {
    b.hand_over();
    if (b.capacity < bound) {
      // Room for a full batch and one more line of the largest kind seen.
      const std::size_t capacity = std::max(2 * kLineBatchBytes, kLineBatchBytes + bound);
      std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
      if (!data) return nullptr;
      b.data = std::move(data);
      b.capacity = capacity;
    }
  }
  return b.data.get() + b.size;
}

void commit_batched_line(const char* end) noexcept {
  ThreadBatch& b = t_batch;
  b.size = static_cast<std::size_t>(end - b.data.get());
  if (b.size >= kLineBatchBytes) {
    b.hand_over();
  } else if (!b.flush_pending) {
    b.flush_pending = true;
    if (!b.flush_soon(b.context)) flush_thread_lines();
  }
}

bool write_stdout_locked(std::string_view line) noexcept {
  return pending_lines().write_out(line);
}

namespace {

// How many bytes of the word come before the first marked one.
int plain_bytes_before(std::uint64_t marks) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// Printable ASCII but '"' and '\\', and DEL: the bytes that go out as they are.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return plain;
}();

template <std::size_t N>
char* put(char* out, const char (&text)[N]) noexcept {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + json_string_bound(text.size()));
  char* const end = write_json_string(out.data() + at, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace detail {

char* write_json_string_in_words(char* out, std::string_view text) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p != end) {
    // Plain runs are copied a word at a time. The word is stored before it is looked at: with
    // eight bytes of text left the bound leaves room for it, and what follows a marked byte is
    // written over.
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      std::memcpy(out, &v, 8);
      const std::uint64_t marks = json_escape_marks(v);
      if (marks != 0) {
        const int plain = plain_bytes_before(marks);
        out += plain;
        p += plain;
        break;
      }
      out += 8;
      p += 8;
    }
    if (end - p < 8 && text.size() >= 8 && p != end) {
      // The last bytes, as the last word of the text: when it is all plain, the bytes before them
      // in it were copied as they are, so the word goes over them.
      std::uint64_t v;
      std::memcpy(&v, end - 8, 8);
      if (json_escape_marks(v) == 0) {
        const auto left = end - p;
        std::memcpy(out - (8 - left), &v, 8);
        out += left;
        break;
      }
    }
    while (p != end && kPlainByte[*p]) *out++ = static_cast<char>(*p++);
    if (p == end) break;

    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = detail::utf8_sequence_length(p, static_cast<size_t>(end - p));
      if (n == 0) {
        out = put(out, "\xEF\xBF\xBD");
        ++p;
      } else {
        std::memcpy(out, p, n);
        out += n;
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out = put(out, "\\\"");
        break;
      case '\\':
        out = put(out, "\\\\");
        break;
      case '\n':
        out = put(out, "\\n");
        break;
      case '\r':
        out = put(out, "\\r");
        break;
      case '\t':
        out = put(out, "\\t");
        break;
      case '\b':
        out = put(out, "\\b");
        break;
      case '\f':
        out = put(out, "\\f");
        break;
      default:  // the other control bytes
        out = put(out, "\\u00");
        *out++ = hex[c >> 4];
        *out++ = hex[c & 0xF];
    }
    ++p;
  }
  *out++ = '"';
  return out;
}

}  // namespace detail

void append_timestamp(std::string& out) {
  char text[kTimestampSize];
  out.append(text, write_timestamp(text));
}

char* write_timestamp(char* out) noexcept {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  if (micros < 0) {  // before 1970: floor, not truncate toward zero
    secs -= seconds(1);
    micros += 1000000;
  }
  // The date and time of day change once a second; keep them per thread.
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local char cached[20];  // "2026-12-13T09:13:54."
  auto put_digits = [](char* at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  if (secs.count() != cached_second) {
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    put_digits(cached, tm.tm_year + 1900, 4);
    cached[4] = '-';
    put_digits(cached + 5, tm.tm_mon + 1, 2);
    cached[7] = '-';
    put_digits(cached + 8, tm.tm_mday, 2);
    cached[10] = 'T';
    put_digits(cached + 11, tm.tm_hour, 2);
    cached[13] = ':';
    put_digits(cached + 14, tm.tm_min, 2);
    cached[16] = ':';
    put_digits(cached + 17, tm.tm_sec, 2);
    cached[19] = '.';
    cached_second = secs.count();
  }
  std::memcpy(out, cached, 20);
  put_digits(out + 20, static_cast<int>(micros), 6);
  out[26] = 'Z';
  return out + kTimestampSize;
}

std::unique_ptr<LogWriterGuard> init_logging(bool buffered_logs) {
  if (g_initialised.exchange(true)) return nullptr;

  const char* raw = std::getenv(kFilterVariable);
  const detail::FilterChoice choice = detail::choose_filter(raw ? std::optional<std::string_view>(raw) : std::nullopt);

  std::unique_ptr<LogWriterGuard> guard;
  if (buffered_logs) {
    // Lives until the process ends: late events after the guard has gone are written directly.
    auto* writer = new BufferedWriter(STDOUT_FILENO, kLogQueueLimit, 65536);
    g_writer.store(writer, std::memory_order_release);
    g_drop_counter.store(writer->drop_counter().get(), std::memory_order_release);
    guard = std::make_unique<WriterGuard>(writer);
  }
  g_direct_access_log.store(detail::direct_access_log_for(choice, buffered_logs), std::memory_order_release);
  g_filter.store(new Filter(choice.filter), std::memory_order_release);
  return guard;
}

bool direct_access_log_enabled() noexcept {
  return g_direct_access_log.load(std::memory_order_acquire);
}

Json logging_status_json() {
  Json j = Json::object();
  if (const auto* counter = g_drop_counter.load(std::memory_order_acquire)) {
    j["dropped_log_writes"] = counter->load(std::memory_order_relaxed);
    j["mode"] = "buffered";
    j["overload_policy"] = "drop and count; requests never block on the log queue";
    j["queue_limit_records"] = kLogQueueLimit;
  } else {
    j["dropped_log_writes"] = 0;
    j["mode"] = "synchronous";
    j["queue_limit_records"] = 0;
  }
  return j;
}

}  // namespace kestro::log
