// The admin pipe's request classification and reply framing.
#include "common/utf8.hpp"
#include "operations/operations.hpp"

namespace kestro {

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

struct CommandLine {
  std::string_view line;
  ControlRequest command;
};

// Lines are compared whole, version included, so "GET /cache/status?x HTTP/1.1" or a lower-case
// method matches no entry.
constexpr CommandLine kCommandLines[] = {
    {"POST /config/reload HTTP/1.1", ControlRequest::reload}, {"POST /config/reload HTTP/1.0", ControlRequest::reload},
    {"GET /cache/status HTTP/1.1", ControlRequest::status},   {"GET /cache/status HTTP/1.0", ControlRequest::status},
    {"POST /cache/purge HTTP/1.1", ControlRequest::purge},    {"POST /cache/purge HTTP/1.0", ControlRequest::purge},
};

}  // namespace

std::string_view reload_trigger_text(ReloadTrigger trigger) noexcept {
  return trigger == ReloadTrigger::operator_request ? "operator" : "certificate-change";
}

// A buffer that is full but holds no blank line also counts as complete;
// classify_control_request() then reports it as incomplete.
bool control_request_complete(std::string_view buffer) noexcept {
  return buffer.size() >= kControlRequestLimit || buffer.ends_with(kEndOfHead);
}

ControlRequest classify_control_request(std::string_view request) noexcept {
  // The UTF-8 check covers the whole text, so a bad byte after the head also makes the request
  // incomplete. Past this test the text holds at least one LF, so the search below finds one.
  if (!is_valid_utf8(request) || request.find(kEndOfHead) == std::string_view::npos) return ControlRequest::incomplete;
  std::string_view line = request.substr(0, request.find('\n'));
  // Only one CR is dropped: a line ending in CR CR LF keeps a CR and is unknown.
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (const CommandLine& known : kCommandLines)
    if (line == known.line) return known.command;
  return ControlRequest::unknown;
}

// The body is not appended here; `body_length` has to be its size in bytes.
std::string control_reply_head(unsigned status, std::size_t body_length) {
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason;
  head += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_length) +
          "\r\nConnection: close\r\n\r\n";
  return head;
}

std::string control_reply_body(const Json& value) {
  return compact_json(sorted_json(value));
}

}  // namespace kestro
