#include "common/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kestro::log {

namespace {

std::atomic<bool> g_installed{false};
std::atomic<bool> g_direct_access_log{false};
std::mutex g_stdout_mutex;

const char* level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void append_timestamp(std::string& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  out += buf;
}

void write_all(std::string_view text) {
  std::lock_guard lock(g_stdout_mutex);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  const bool ours = target.starts_with("kestrohttpd") || target.starts_with("zorv_web_engine");
  return ours && level >= Level::info;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  Json f = Json::object();
  f["message"] = message;
  for (const Field& field : fields) {
    std::visit([&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::string_view>) f[std::string(field.name)] = std::string(v);
      else f[std::string(field.name)] = v;
    }, field.value);
  }
  std::string line = "{\"timestamp\":\"";
  append_timestamp(line);
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"fields\":";
  line += compact_json(f);
  line += ",\"target\":";
  line += compact_json(Json(std::string(target)));
  line += "}";
  write_line(line);
}

void write_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  write_all(text);
}

std::unique_ptr<LogWriterGuard> init_logging(bool buffered_logs) {
  g_installed.store(true, std::memory_order_release);
  g_direct_access_log.store(!buffered_logs, std::memory_order_release);
  return nullptr;
}

bool direct_access_log_enabled() noexcept { return g_direct_access_log.load(std::memory_order_acquire); }

Json logging_status_json() {
  Json j = Json::object();
  j["dropped_log_writes"] = 0;
  j["mode"] = "synchronous";
  j["queue_limit_records"] = 0;
  return j;
}

}  // namespace kestro::log
