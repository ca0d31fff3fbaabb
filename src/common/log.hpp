// Structured logging: events with a target, a level, a message and named fields, written as one
// compact JSON line each on standard output:
//   {"timestamp":"2026-12-13T09:13:54.123456Z","level":"INFO","fields":{"message":"...",...},"target":"kestrohttpd"}
// Before init_logging() runs, events are discarded.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json.hpp"

namespace kestro::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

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
    requires(!std::same_as<I, bool>)
  Field(std::string_view n, I v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Field(std::string_view n, U v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

// True when an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event if the filter admits it.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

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

// Writes one already formatted line (without its newline) through the installed writer. Used by
// the access log's direct path.
void write_line(std::string_view line);

// Owns the background writer of buffered mode; destroying it drains the queue (bounded wait).
class LogWriterGuard {
 public:
  virtual ~LogWriterGuard() = default;
};

// Installs the filter (from the KESTRO_LOG / RUST_LOG-style filter variable) and the writer.
// Called once per process, by the mode dispatcher.
std::unique_ptr<LogWriterGuard> init_logging(bool buffered_logs);

// Whether access-log lines may go straight to standard output, bypassing the filter.
bool direct_access_log_enabled() noexcept;

// The `logging` member of the status report.
Json logging_status_json();

// The name of the environment variable that holds the log filter.
inline constexpr const char* kFilterVariable = "KESTRO_LOG";

}  // namespace kestro::log
