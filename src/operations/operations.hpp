// Operations: request ids and intents, the JSON access log, and the configuration generations
// that a running server reads and a reload replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Request ids

// A request id: the wall-clock time in nanoseconds since the Unix epoch, the process id and a
// per-process counter starting at 1, each in lower-case hexadecimal, joined by "-"
// (e.g. "18f0c5583edf8115-1092-1"). Held inline: making one never allocates.
class RequestId {
 public:
  RequestId() = default;
  std::string_view view() const noexcept { return {data_, size_}; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const RequestId& a, const RequestId& b) noexcept { return a.view() == b.view(); }

 private:
  friend RequestId make_request_id(unsigned __int128 nanos, std::uint32_t pid, std::uint64_t counter) noexcept;
  char data_[64] = {};  // at most 32 + 1 + 8 + 1 + 16 characters
  std::uint8_t size_ = 0;
};

// The next id of this process; never fails; callable from any thread.
RequestId new_request_id() noexcept;

// The id made of these three numbers.
RequestId make_request_id(unsigned __int128 nanos, std::uint32_t pid, std::uint64_t counter) noexcept;

// ---------------------------------------------------------------------------------------------
// Request intent

enum class RequestIntent : std::uint8_t { acme_challenge, update_check, update_download, download, web_request };

// "acme_challenge", "update_check", "update_download", "download" or "web_request".
std::string_view intent_text(RequestIntent intent) noexcept;

// Sorts a request by its path as received (not percent-decoded, without the query).
RequestIntent classify_request_intent(std::string_view path) noexcept;

// ---------------------------------------------------------------------------------------------
// Access log

// The access-log target the site handler attaches to a response: the path it resolved the
// request to and the handler that answered ("static", "fastcgi", "lsapi" or "redirect"; always
// a string literal).
struct Target {
  std::string resolved_path;
  std::string_view handler;
};

// Per-request facts gathered by the request entry and handed, with the response body, to
// wrap_access_log_body(). Fixed texts (`client_ip_source`, `handler`) are string literals.
struct RequestContext {
  RequestId request_id;
  std::chrono::steady_clock::time_point started{};
  std::string method;
  std::string requested_path;  // as received: not percent-decoded, no query, "/" when empty
  RequestIntent intent = RequestIntent::web_request;
  std::string host;
  std::optional<std::string> user_agent;  // from capture_log_header()
  IpAddress client_ip{};
  std::string_view client_ip_source = "socket";  // or "cloudflare"
  IpAddress peer_ip{};                           // IPv4-mapped addresses held as IPv4
  std::string_view handler = "response";
  std::optional<std::string> resolved_path;
  std::string cache_status = "BYPASS";
  std::uint16_t status = 0;
  std::optional<std::uint64_t> body_expected_bytes;
};

// True when every byte is a tab or in 0x20..0x7E.
bool is_log_printable(std::string_view text) noexcept;

// The user agent as kept for the log: nothing for no header or one with a byte that is neither
// a tab nor 0x20..0x7E; an empty value stays empty; otherwise its first 512 bytes.
std::optional<std::string> capture_log_header(std::optional<std::string_view> value);

// The user agent as written: "" for no value, an empty one or one with unprintable bytes;
// otherwise the text cut to 512 characters.
std::string_view access_log_header_text(const std::optional<std::string>& value) noexcept;

// "BYPASS" without a header text, else the text itself.
std::string cache_status_text(std::optional<std::string_view> header_text);

// The `host` member: the target's authority when the request target carries one, else the Host
// header when it is printable; "invalid" when there is no Host header, it is not printable, or
// the chosen text holds an "@"; an empty Host header gives "".
std::string log_host_text(std::optional<std::string_view> target_authority,
                          std::optional<std::string_view> host_header);

// The handler before the response is known: "acme" under "/.well-known/acme-challenge/", else
// "response".
std::string_view initial_log_handler(std::string_view requested_path) noexcept;

// The expected body length: 0 for HEAD; otherwise the printable content-length value when it
// is an unsigned decimal number; otherwise nothing.
std::optional<std::uint64_t> log_expected_body_bytes(bool is_head, std::optional<std::string_view> content_length);

// Writes one access-log record: a direct line when allowed and outside any span, else the
// "HTTP response" event through the logger and its filter.
void write_access_log(const RequestContext& context, std::uint64_t body_bytes, std::string_view result);

// Formats the direct line ({"timestamp":...,"level":"INFO","fields":{20 members in alphabetical
// order},"target":"kestrohttpd::access_log"} and "\n") into `out`, replacing its contents.
void format_access_log_line(std::string& out, const RequestContext& context, std::uint64_t body_bytes,
                            std::string_view result, std::chrono::steady_clock::time_point now);

}  // namespace kestro
