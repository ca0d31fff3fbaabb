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

#include <concepts>
#include <cstdint>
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

// Writes `line` (which ends in "\n") to standard output in one piece while holding the standard
// output lock that synchronous log lines use. Returns false when the write failed.
bool write_stdout_locked(std::string_view line) noexcept;

// Appends `text` as a JSON string (quotes included) with standard escaping. Bytes that are not
// valid UTF-8 become U+FFFD, so every line stays valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The most bytes write_json_string() writes for a text of `size` bytes (a control byte becomes
// six).
constexpr std::size_t json_string_bound(std::size_t size) noexcept {
  return 2 + 6 * size;
}

// Writes what append_json_string() appends at `out`, which has room for
// json_string_bound(text.size()) bytes; returns the end of what it wrote. It may write scratch
// bytes past that end, never past the bound.
char* write_json_string(char* out, std::string_view text) noexcept;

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
