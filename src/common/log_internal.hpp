// The parts of the logger behind log.hpp: the event filter, the line format and the buffered
// writer. Private to src/common (and its tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace kestro::log::detail {

// The most verbose level a directive admits; `off` admits nothing.
enum class LevelFilter : std::uint8_t { off, error, warn, info, debug, trace };

std::string_view level_filter_name(LevelFilter level) noexcept;

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level = LevelFilter::trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // `kestrohttpd` and `zorv_web_engine` at INFO.
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const noexcept;
  // Directives as "target=level" (a bare level for an all-targets directive), joined by ",".
  std::string canonical() const;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  // Most specific first: longer targets before shorter ones, then by text.
  std::vector<Directive> directives_;
};

// Parses a filter text; nullopt when any directive is malformed. An empty text (or one holding
// only commas) parses as a filter without directives, which admits ERROR events of every target.
std::optional<Filter> parse_filter(std::string_view text);

struct FilterChoice {
  Filter filter;
  bool is_default = true;
};

// Picks the filter from the variable's raw value (nullopt when the variable is unset).
FilterChoice choose_filter(const std::optional<std::string_view>& raw);

// Whether access-log lines go straight to standard output: only with the default filter and
// synchronous output.
inline bool direct_access_log_for(const FilterChoice& choice, bool buffered_logs) noexcept {
  return choice.is_default && !buffered_logs;
}

// Formats one event line (with its final "\n") into `out`, replacing its contents. `spans` are
// the JSON objects of the entered spans, outermost first.
void format_event(std::string& out, Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields, const std::vector<const std::string*>& spans);

// Writes all of `data` to `fd`, retrying after interruptions and partial writes and waiting
// while a non-blocking descriptor is full. False on any other error.
bool write_fully(int fd, std::string_view data) noexcept;

// The lock that keeps lines on standard output whole. Whoever holds it is inside one write of
// one line, a few microseconds, so a thread that finds it taken spins for a while (kSpinLimit)
// before it sleeps: waking a sleeper costs both threads more than the wait itself. A thread
// that has spun that long without luck sleeps until the holder wakes it.
class OutputLock {
 public:
  static constexpr std::chrono::microseconds kSpinLimit{20};

  void lock() noexcept {
    std::uint32_t free = 0;
    if (state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended();
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
  void lock_contended() noexcept;
  std::atomic<std::uint32_t> state_{kFree};
};

// The one lock of standard output, shared by synchronous lines, direct access-log lines and the
// background writer's flushes.
OutputLock& stdout_lock() noexcept;

// Writes `line` to `fd` in one piece under stdout_lock(); false when the write failed.
bool write_line_locked(int fd, std::string_view line) noexcept;

// A bounded multi-producer queue of lines that never blocks its producers (a ring of sequenced
// cells). Only one consumer may pop at a time.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);  // rounded up to a power of two
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Moves `line` in and returns true, or returns false (leaving `line` alone) when full.
  bool try_push(std::string& line) noexcept;
  bool try_pop(std::string& out) noexcept;
  std::size_t capacity() const noexcept { return mask_ + 1; }

 private:
  struct Cell;
  Cell* cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

// The background writer of buffered mode: a lossy queue of lines and one thread, named
// "zorv-log-writer", that batches them into a 64 KiB buffer over `fd`.
class BufferedWriter {
 public:
  BufferedWriter(int fd, std::size_t queue_capacity, std::size_t buffer_bytes);
  ~BufferedWriter();  // stop() with a bounded wait
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Queues the line; when the queue is full the line is dropped and counted. Never waits.
  void submit(std::string&& line) noexcept;
  const std::shared_ptr<std::atomic<std::uint64_t>>& drop_counter() const noexcept;
  // Asks the thread to write out what is queued, flush and end; waits at most `limit` for it.
  // Returns true when the thread ended in time.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Adds one to a counter, staying at the maximum instead of wrapping.
void saturating_increment(std::atomic<std::uint64_t>& counter) noexcept;

}  // namespace kestro::log::detail
