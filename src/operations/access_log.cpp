// The JSON access log: the record of one response, written as a direct line on standard output
// or as the "HTTP response" event.
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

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

// The line is written at a pointer into a buffer that has room for all of it (line_bound()), so
// no member checks for room or grows anything.
template <std::size_t N>
char* put(char* out, const char (&text)[N]) noexcept {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

constexpr std::size_t kNumberBytes = 20;  // the digits of any 64-bit number

template <class T>
char* put_number(char* out, T value) noexcept {
  return std::to_chars(out, out + kNumberBytes, value).ptr;
}

// The decimal text of each byte value, "0" to "255", padded to four bytes, and its length.
struct ByteText {
  char text[4];
  std::uint8_t size;
};
constexpr auto kByteTexts = [] {
  std::array<ByteText, 256> texts{};
  for (std::size_t b = 0; b < 256; ++b) {
    ByteText& t = texts[b];
    if (b >= 100) t.text[t.size++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[t.size++] = static_cast<char>('0' + b / 10 % 10);
    t.text[t.size++] = static_cast<char>('0' + b % 10);
  }
  return texts;
}();

// An IPv4 address as its text, written here (a dotted quad needs no escaping); others through
// their text form.
constexpr std::size_t kIpBytes = log::json_string_bound(64);
char* put_ip(char* out, const IpAddress& ip) {
  if (!ip.is_v4()) return log::write_json_string(out, ip.to_string());
  *out++ = '"';
  for (std::size_t i = 0; i < 4; ++i) {
    // All four bytes of the text are copied; those past its length are written over next.
    const ByteText& t = kByteTexts[ip.bytes[i]];
    std::memcpy(out, t.text, 4);
    out += t.size;
    *out++ = i < 3 ? '.' : '"';
  }
  return out;
}

// "Some(5120)" or "None", quotes included.
char* put_expected_bytes(char* out, const std::optional<std::uint64_t>& bytes) noexcept {
  if (!bytes) return put(out, "\"None\"");
  out = put(out, "\"Some(");
  out = put_number(out, *bytes);
  return put(out, ")\"");
}

// Besides the texts: the member names, the punctuation, the fixed members and the target take
// 380 bytes, the timestamp 27, three numbers at most 60 and the expected length 28 (495 in all),
// and the two addresses.
constexpr std::size_t kFixedLineBytes = 512 + 2 * kIpBytes;

// `user_agent` is access_log_header_text(c.user_agent), looked at once per line.
std::size_t line_bound(const RequestContext& c, std::string_view result, std::string_view user_agent) noexcept {
  const std::string_view resolved = c.resolved_path ? *c.resolved_path : c.requested_path;
  const std::size_t texts = c.cache_status.size() + c.client_ip_source.size() + c.handler.size() + c.host.size() +
                            intent_text(c.intent).size() + c.method.size() + c.request_id.view().size() +
                            c.requested_path.size() + resolved.size() + result.size() + user_agent.size();
  return kFixedLineBytes + log::json_string_bound(texts);
}

// Writes the line at `out`, which has room for line_bound() bytes; returns its end.
char* write_line(char* out, const RequestContext& c, std::uint64_t body_bytes, std::string_view result,
                 std::string_view user_agent, std::chrono::steady_clock::time_point now) {
  out = put(out, "{\"timestamp\":\"");
  out = log::write_timestamp(out);
  out = put(out, "\",\"level\":\"INFO\",\"fields\":{\"body_bytes\":");
  out = put_number(out, body_bytes);
  out = put(out, ",\"body_expected_bytes\":");
  out = put_expected_bytes(out, c.body_expected_bytes);
  out = put(out, ",\"cache_status\":");
  out = log::write_json_string(out, c.cache_status);
  out = put(out, ",\"client_ip\":");
  out = put_ip(out, c.client_ip);
  out = put(out, ",\"client_ip_source\":");
  out = log::write_json_string(out, c.client_ip_source);
  out = put(out, ",\"duration_ms\":");
  out = put_number(out, duration_ms(c.started, now));
  out = put(out, ",\"event\":\"http_request\",\"handler\":");
  out = log::write_json_string(out, c.handler);
  out = put(out, ",\"host\":");
  out = log::write_json_string(out, c.host);
  out = put(out, ",\"intent\":");
  out = log::write_json_string(out, intent_text(c.intent));
  out = put(out, ",\"message\":\"HTTP response\",\"method\":");
  out = log::write_json_string(out, c.method);
  out = put(out, ",\"peer_ip\":");
  out = put_ip(out, c.peer_ip);
  out = put(out, ",\"request_id\":");
  out = log::write_json_string(out, c.request_id.view());
  out = put(out, ",\"requested_path\":");
  out = log::write_json_string(out, c.requested_path);
  out = put(out, ",\"resolved_path\":");
  out = log::write_json_string(out, c.resolved_path ? *c.resolved_path : c.requested_path);
  out = put(out, ",\"result\":");
  out = log::write_json_string(out, result);
  out = put(out, ",\"schema_version\":1,\"status\":");
  out = put_number(out, c.status);
  out = put(out, ",\"user_agent\":");
  out = log::write_json_string(out, user_agent);
  return put(out, "},\"target\":\"kestrohttpd::access_log\"}\n");
}

// Whether the calling thread is formatting a direct line already (a re-entrant call from a
// signal-free path is impossible today, but the buffer must never be shared).
thread_local bool t_direct_buffer_busy = false;
// Room for this thread's direct lines: its size is the room, and it only grows (up to the limit
// below), so a line costs no allocation and no clearing.
thread_local std::string t_direct_buffer;

bool write_direct_access_log_line(const RequestContext& context, std::uint64_t body_bytes, std::string_view result) {
  if (t_direct_buffer_busy) return false;
  const std::string_view user_agent = access_log_header_text(context.user_agent);
  // On an event loop the line is formatted straight into the loop's batch.
  const std::size_t bound = line_bound(context, result, user_agent);
  if (char* at = log::reserve_batched_line(bound)) {
    log::commit_batched_line(
        write_line(at, context, body_bytes, result, user_agent, std::chrono::steady_clock::now()));
    return true;
  }
  t_direct_buffer_busy = true;
  std::string_view line;
  try {
    if (t_direct_buffer.size() < bound) t_direct_buffer.resize(bound);
    char* const start = t_direct_buffer.data();
    line = {start, static_cast<std::size_t>(write_line(start, context, body_bytes, result, user_agent,
                                                       std::chrono::steady_clock::now()) -
                                            start)};
  } catch (...) {
    t_direct_buffer_busy = false;
    return false;
  }
  // A write error loses the record, without retry and without a message.
  (void)log::write_stdout_locked(line);
  if (t_direct_buffer.size() > kDirectBufferLimit) std::string().swap(t_direct_buffer);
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

// Bit 7 of a byte of the result is set where `v` holds a byte that is neither a tab nor in 0x20 to
// 0x7E. Each byte is judged on its own (no carry or borrow crosses into its neighbour), so every
// mark is exact.
constexpr std::uint64_t unprintable_marks(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7fu;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const std::uint64_t low7 = v & lows;
  const std::uint64_t at_least_space = (low7 + ones * (0x80 - 0x20)) & highs;
  const std::uint64_t is_del = (low7 + ones * 0x01) & highs;  // 0x7F (or above, marked anyway)
  const std::uint64_t t = v ^ (ones * '\t');
  const std::uint64_t is_tab = ~(((t & lows) + lows) | t) & highs;
  return (v & highs) | (~at_least_space & ~is_tab & highs) | is_del;
}

}  // namespace

bool is_log_printable(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t word;
  if (n >= 8) {
    // Whole words, then the last eight bytes (bytes are judged alone, so looking at some twice
    // changes nothing).
    for (std::size_t at = 0; at + 8 <= n; at += 8) {
      std::memcpy(&word, p + at, 8);
      if (unprintable_marks(word) != 0) return false;
    }
    std::memcpy(&word, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    word = head | std::uint64_t{tail} << 32;
  } else if (n != 0) {
    // The first, middle and last bytes cover all three; the rest of the word is blanks.
    word = 0x2020202020000000u | static_cast<unsigned char>(p[0]) |
           std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  } else {
    return true;
  }
  return unprintable_marks(word) == 0;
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
  const std::string_view user_agent = access_log_header_text(context.user_agent);
  const std::size_t bound = line_bound(context, result, user_agent);
  out.resize(bound);
  char* const end = write_line(out.data(), context, body_bytes, result, user_agent, now);
  assert(static_cast<std::size_t>(end - out.data()) <= bound);
  out.resize(static_cast<std::size_t>(end - out.data()));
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
