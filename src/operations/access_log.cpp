// The JSON access log: the record of one response, written as a direct line on standard output
// or as the "HTTP response" event.
#include <charconv>

#include "common/decimal.hpp"
#include "common/log.hpp"
#include "operations/operations.hpp"

namespace kestro {

namespace {

constexpr std::string_view kAccessLogTarget = "kestrohttpd::access_log";
constexpr std::size_t kMaxLoggedHeaderBytes = 512;
constexpr std::size_t kDirectBufferLimit = 65536;

// "Some(5120)" or "None".
struct ExpectedBytesText {
  char data[32];
  std::size_t size;
  std::string_view view() const noexcept { return {data, size}; }
};

ExpectedBytesText expected_bytes_text(const std::optional<std::uint64_t>& bytes) noexcept {
  ExpectedBytesText t{};
  if (!bytes) {
    std::string_view none = "None";
    none.copy(t.data, none.size());
    t.size = none.size();
    return t;
  }
  char* p = t.data;
  for (char c : std::string_view("Some(")) *p++ = c;
  p = std::to_chars(p, t.data + sizeof t.data, *bytes).ptr;
  *p++ = ')';
  t.size = static_cast<std::size_t>(p - t.data);
  return t;
}

std::uint64_t duration_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  if (now <= started) return 0;
  const auto elapsed = now - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

template <class T>
void append_number(std::string& out, T value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// `member` is the member's opening: a comma when it is not the first, its key in quotes and the
// colon (the keys are fixed ASCII names).
void append_member(std::string& out, std::string_view member, std::string_view text) {
  out += member;
  log::append_json_string(out, text);
}

template <class T>
void append_number_member(std::string& out, std::string_view member, T value) {
  out += member;
  append_number(out, value);
}

// An address as its text, for IPv4 written here without a string of its own (a dotted quad needs
// no escaping).
void append_ip_member(std::string& out, std::string_view member, const IpAddress& ip) {
  if (!ip.is_v4()) return append_member(out, member, ip.to_string());
  char text[18];
  char* p = text;
  *p++ = '"';
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, p + 3, ip.bytes[i]).ptr;
  }
  *p++ = '"';
  out += member;
  out.append(text, static_cast<std::size_t>(p - text));
}

// Whether the calling thread is formatting a direct line already (a re-entrant call from a
// signal-free path is impossible today, but the buffer must never be shared).
thread_local bool t_direct_buffer_busy = false;
thread_local std::string t_direct_buffer;

bool write_direct_access_log_line(const RequestContext& context, std::uint64_t body_bytes, std::string_view result) {
  if (t_direct_buffer_busy) return false;
  t_direct_buffer_busy = true;
  try {
    format_access_log_line(t_direct_buffer, context, body_bytes, result, std::chrono::steady_clock::now());
  } catch (...) {
    t_direct_buffer_busy = false;
    return false;
  }
  // A write error loses the record, without retry and without a message.
  (void)log::write_stdout_locked(t_direct_buffer);
  if (t_direct_buffer.capacity() > kDirectBufferLimit) std::string().swap(t_direct_buffer);
  t_direct_buffer_busy = false;
  return true;
}

void emit_access_log_event(const RequestContext& context, std::uint64_t body_bytes, std::string_view result) {
  if (!log::enabled(log::Level::info, kAccessLogTarget)) return;
  const std::string client_ip = context.client_ip.to_string();
  const std::string peer_ip = context.peer_ip.to_string();
  const ExpectedBytesText expected = expected_bytes_text(context.body_expected_bytes);
  const std::string_view resolved = context.resolved_path ? *context.resolved_path : context.requested_path;
  log::info(kAccessLogTarget, "HTTP response",
            {
                {"schema_version", 1},
                {"event", "http_request"},
                {"request_id", context.request_id.view()},
                {"client_ip", client_ip},
                {"peer_ip", peer_ip},
                {"client_ip_source", context.client_ip_source},
                {"user_agent", access_log_header_text(context.user_agent)},
                {"host", context.host},
                {"method", context.method},
                {"requested_path", context.requested_path},
                {"resolved_path", resolved},
                {"handler", context.handler},
                {"intent", intent_text(context.intent)},
                {"status", context.status},
                {"cache_status", context.cache_status},
                {"body_expected_bytes", expected.view()},
                {"body_bytes", body_bytes},
                {"duration_ms", duration_ms(context.started, std::chrono::steady_clock::now())},
                {"result", result},
            });
}

}  // namespace

bool is_log_printable(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> capture_log_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (value->empty()) return std::string();
  if (!is_log_printable(*value)) return std::nullopt;
  return std::string(value->substr(0, kMaxLoggedHeaderBytes));
}

std::string_view access_log_header_text(const std::optional<std::string>& value) noexcept {
  if (!value || value->empty() || !is_log_printable(*value)) return "";
  return std::string_view(*value).substr(0, kMaxLoggedHeaderBytes);
}

std::string cache_status_text(std::optional<std::string_view> header_text) {
  if (!header_text) return "BYPASS";
  return std::string(*header_text);
}

std::string log_host_text(std::optional<std::string_view> target_authority,
                          std::optional<std::string_view> host_header) {
  std::string_view chosen;
  if (target_authority) {
    chosen = *target_authority;
  } else {
    if (!host_header || !is_log_printable(*host_header)) return "invalid";
    chosen = *host_header;
  }
  if (chosen.find('@') != std::string_view::npos) return "invalid";
  return std::string(chosen);
}

std::string_view initial_log_handler(std::string_view requested_path) noexcept {
  return requested_path.starts_with("/.well-known/acme-challenge/") ? "acme" : "response";
}

std::optional<std::uint64_t> log_expected_body_bytes(bool is_head, std::optional<std::string_view> content_length) {
  if (is_head) return 0;
  if (!content_length) return std::nullopt;
  return parse_digits(*content_length);
}

void format_access_log_line(std::string& out, const RequestContext& context, std::uint64_t body_bytes,
                            std::string_view result, std::chrono::steady_clock::time_point now) {
  out.clear();
  out += "{\"timestamp\":\"";
  log::append_timestamp(out);
  out += "\",\"level\":\"INFO\",\"fields\":{";
  append_number_member(out, "\"body_bytes\":", body_bytes);
  append_member(out, ",\"body_expected_bytes\":", expected_bytes_text(context.body_expected_bytes).view());
  append_member(out, ",\"cache_status\":", context.cache_status);
  append_ip_member(out, ",\"client_ip\":", context.client_ip);
  append_member(out, ",\"client_ip_source\":", context.client_ip_source);
  append_number_member(out, ",\"duration_ms\":", duration_ms(context.started, now));
  out += ",\"event\":\"http_request\"";
  append_member(out, ",\"handler\":", context.handler);
  append_member(out, ",\"host\":", context.host);
  append_member(out, ",\"intent\":", intent_text(context.intent));
  out += ",\"message\":\"HTTP response\"";
  append_member(out, ",\"method\":", context.method);
  append_ip_member(out, ",\"peer_ip\":", context.peer_ip);
  append_member(out, ",\"request_id\":", context.request_id.view());
  append_member(out, ",\"requested_path\":", context.requested_path);
  append_member(out, ",\"resolved_path\":", context.resolved_path ? *context.resolved_path : context.requested_path);
  append_member(out, ",\"result\":", result);
  out += ",\"schema_version\":1";
  append_number_member(out, ",\"status\":", context.status);
  append_member(out, ",\"user_agent\":", access_log_header_text(context.user_agent));
  out += "},\"target\":\"kestrohttpd::access_log\"}\n";
}

bool access_log_enabled() noexcept {
  return log::direct_access_log_enabled() || log::enabled(log::Level::info, kAccessLogTarget);
}

void write_access_log(const RequestContext& context, std::uint64_t body_bytes, std::string_view result) {
  if (log::direct_access_log_enabled() && !log::in_span()) {
    if (write_direct_access_log_line(context, body_bytes, result)) return;
  }
  emit_access_log_event(context, body_bytes, result);
}

}  // namespace kestro
