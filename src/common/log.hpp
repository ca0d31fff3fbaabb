// Structured logging: events with a target, a level, a message and named fields, written as one
// compact JSON line each on standard output:
//   {"timestamp":"2026-12-13T09:13:54.123456Z","level":"INFO","fields":{"message":"...",...},"target":"kestrohttpd"}
// Inside an entered span the line also carries "span" (the innermost span) and "spans" (outermost
// first). Before init_logging() runs, events are discarded.
//
// The filter comes from the environment variable KESTRO_LOG, in the RUST_LOG directive syntax:
// comma-separated directives, each "target=level", a bare "level" (every target) or a bare
// "target" (every level of it). An event is judged by the directive with the longest target that
// is a prefix of the event's target. Unset, invalid or one of "kestrohttp=info",
// "kestrohttpd=info", "zorv_web_engine=info" (compared in canonical form): the default filter,
// `kestrohttpd` and `zorv_web_engine` at INFO.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace kestro::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value: text, integer, boolean or float. Texts are borrowed for the duration of the call.
using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) Field(std::string_view n, I v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Field(std::string_view n, U v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

// True when an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event if the filter admits it. Fields keep the order given.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}

// A named context with fields. While entered on a thread, every event logged on that thread
// carries it. A span that the filter does not admit records nothing and is never shown.
//
// Entering is thread-bound: a coroutine must not hold an Entered guard across a suspension
// point; it enters the span again around each synchronous stretch instead.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});

  class Entered {
   public:
    explicit Entered(const Span* span) noexcept;
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    bool pushed_ = false;
  };
  [[nodiscard]] Entered enter() const noexcept { return Entered(this); }

  // The span's JSON object: {"name":...,<fields>}; empty when the filter dropped the span.
  const std::string& json() const noexcept { return json_; }

 private:
  std::string json_;
};

// True while the calling thread has entered at least one recorded span.
bool in_span() noexcept;

// Writes `line` (which ends in "\n") to standard output in one piece, after the lines pending
// there, while holding the standard output lock that synchronous log lines use. Returns false
// when the write failed.
bool write_stdout_locked(std::string_view line) noexcept;

// While alive on an event loop's thread, gathers the thread's direct access-log lines in a batch
// that it hands over, whole, to the lines pending for standard output: when the batch reaches
// kLineBatchBytes, when the loop calls flush_thread_lines() (which `flush_soon(context)` must
// arrange for the end of the loop's current turn; it is called once for the first line of each
// batch and returns false when it cannot, and the batch is handed over at once) and when the
// scope ends. The pending lines of all loops go out together, in the order they were handed
// over, in one write: once kPendingWriteBytes have gathered, before any other line of the
// process (which follows them), when a loop's scope ends, and at the latest kPendingLineDelay
// after the first of them was handed over (a thread of the logger, started with the first
// loop, sees to that). So each thread's lines keep their order, a stop writes everything, and a
// crash loses at most the lines of the last kPendingLineDelay. A failed write loses those lines
// alone, as a failed line did before. Threads outside such a scope write every line at once
// (after what is pending).
class LineBatching {
 public:
  using FlushSoon = bool (*)(void* context) noexcept;
  LineBatching(FlushSoon flush_soon, void* context) noexcept;
  ~LineBatching();
  LineBatching(const LineBatching&) = delete;
  LineBatching& operator=(const LineBatching&) = delete;
};

inline constexpr std::size_t kLineBatchBytes = 32768;
// A file takes one large write for far less work than many small ones of the same bytes.
inline constexpr std::size_t kPendingWriteBytes = 262144;
inline constexpr std::chrono::milliseconds kPendingLineDelay{20};

// Hands the calling thread's batch, if any, over to the lines pending for standard output.
void flush_thread_lines() noexcept;

// Room for a line of at most `bound` bytes at the end of the calling thread's batch; null when
// the thread does not batch (or no room can be had), and the line is then written at once.
char* reserve_batched_line(std::size_t bound) noexcept;
// Takes the line written at the reserved room, up to `end`, into the batch.
void commit_batched_line(const char* end) noexcept;

// Appends `text` as a JSON string (quotes included) with standard escaping. Bytes that are not
// valid UTF-8 become U+FFFD, so every line stays valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The most bytes write_json_string() writes for a text of `size` bytes (a control byte becomes
// six).
constexpr std::size_t json_string_bound(std::size_t size) noexcept {
  return 2 + 6 * size;
}

namespace detail {

// Bit 7 of a byte of the result is set where `v` holds a byte that cannot go out as it is: below
// 0x20, '"', '\\' or above 0x7F. A byte b < n shows as (b - n) borrowing into the high bit while
// b's own high bit is clear, for the whole word at once (an equality is a zero byte of v ^ c).
// A borrow can only mark bytes above a marked one, so the lowest mark is exact.
constexpr std::uint64_t json_escape_marks(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
  return below(v, 0x20) | below(v ^ (ones * '"'), 1) | below(v ^ (ones * '\\'), 1) | (v & highs);
}

// write_json_string() for any text, a word of eight bytes at a time.
char* write_json_string_in_words(char* out, std::string_view text) noexcept;

}  // namespace detail

// Writes what append_json_string() appends at `out`, which has room for
// json_string_bound(text.size()) bytes; returns the end of what it wrote. It may write scratch
// bytes past that end, never past the bound.
//
// Texts of up to 32 bytes that need no escaping, most of a log line's, are copied here as two or
// four words that may overlap (or three bytes), looked at all at once.
inline char* write_json_string(char* out, std::string_view text) noexcept {
  const char* const p = text.data();
  const std::size_t n = text.size();
  if (n > 16 && n <= 32) {
    // Four words: the first two and the last two, overlapping in the middle for less than 32.
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + n - 16, 8);
    std::memcpy(&w3, p + n - 8, 8);
    if ((detail::json_escape_marks(w0) | detail::json_escape_marks(w1) | detail::json_escape_marks(w2) |
         detail::json_escape_marks(w3)) != 0)
      return detail::write_json_string_in_words(out, text);
    std::memcpy(out + 1, &w0, 8);
    std::memcpy(out + 9, &w1, 8);
    std::memcpy(out + 1 + n - 16, &w2, 8);
    std::memcpy(out + 1 + n - 8, &w3, 8);
  } else if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    if ((detail::json_escape_marks(head) | detail::json_escape_marks(tail)) != 0)
      return detail::write_json_string_in_words(out, text);
    std::memcpy(out + 1, &head, 8);
    std::memcpy(out + 1 + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head4, tail4;
    std::memcpy(&head4, p, 4);
    std::memcpy(&tail4, p + n - 4, 4);
    if (detail::json_escape_marks(head4 | std::uint64_t{tail4} << 32) != 0)
      return detail::write_json_string_in_words(out, text);
    std::memcpy(out + 1, &head4, 4);
    std::memcpy(out + 1 + n - 4, &tail4, 4);
  } else if (n >= 1 && n < 4) {
    // The first, middle and last bytes cover all three; the rest of the word is blanks.
    const auto first = static_cast<unsigned char>(p[0]), middle = static_cast<unsigned char>(p[n / 2]),
               last = static_cast<unsigned char>(p[n - 1]);
    const std::uint64_t word = 0x2020202020000000u | first | std::uint64_t{middle} << 8 | std::uint64_t{last} << 16;
    if (detail::json_escape_marks(word) != 0) return detail::write_json_string_in_words(out, text);
    out[1] = static_cast<char>(first);
    out[1 + n / 2] = static_cast<char>(middle);
    out[n] = static_cast<char>(last);
  } else if (n != 0) {
    return detail::write_json_string_in_words(out, text);
  }
  out[0] = '"';
  out[n + 1] = '"';
  return out + n + 2;
}

// Appends the current UTC time as 2026-12-13T09:13:54.123456Z (microseconds truncated).
void append_timestamp(std::string& out);

// The same timestamp written at `out` (kTimestampSize bytes); returns its end.
inline constexpr std::size_t kTimestampSize = 27;
char* write_timestamp(char* out) noexcept;

// Owns the background writer of buffered mode; destroying it writes out what is still queued and
// flushes (waiting a bounded time for that).
class LogWriterGuard {
 public:
  virtual ~LogWriterGuard() = default;
};

// Installs the filter (from the filter variable) and the writer. Called once per process, by
// the mode dispatcher, with the value of --buffered-logs; returns the writer guard in buffered
// mode and null otherwise. A second call changes nothing and returns null.
std::unique_ptr<LogWriterGuard> init_logging(bool buffered_logs);

// Whether access-log lines may go straight to standard output, bypassing the subscriber.
bool direct_access_log_enabled() noexcept;

// The `logging` member of the status report.
Json logging_status_json();

// The name of the environment variable that holds the log filter.
inline constexpr const char* kFilterVariable = "KESTRO_LOG";

// Capacity of the buffered writer's queue, in lines.
inline constexpr std::size_t kLogQueueLimit = 1024;

}  // namespace kestro::log
