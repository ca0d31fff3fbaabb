// Operations: request ids and intents, the JSON access log, and the configuration generations
// that a running server reads and a reload replaces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/net.hpp"
#include "http/http.hpp"

namespace kestro {

struct Generation;     // the configuration generation a request took at entry (request/)
class GenerationCell;  // the cell holding the current generation (request/)
struct SiteEntry;      // the site a request was routed to (request/)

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

// What the PHP gateway tells about the request it served.
struct PhpFacts {
  std::string_view backend;  // "fastcgi" or "lsapi" (a literal); empty when PHP was not used
  std::string endpoint;      // the endpoint or worker that answered
  bool streamed = false;     // the response was streamed rather than buffered
};

// Where a request came in among the readiness waits of the event loop that serves it, as the
// loop told it when the request entered: what the memo of missing paths compares with its own
// last read of change notices to know whether that read came after the request arrived.
struct LoopTurn {
  const LoopFigures* loop = nullptr;  // the loop's figures; null (or naming no loop): none told
  std::uint64_t serial = 0;           // LoopFigures::serial then
  std::uint64_t waits = 0;            // readiness waits the loop had begun
  std::uint64_t watch_reports = 0;    // the figure of the loop's watched-descriptor reports
  std::uint64_t bytes_received = 0;   // bytes the loop had counted as received
  bool arrived_before_wait = false;   // the request's bytes were there before the last wait returned
  bool bytes_counted = false;         // the request's bytes came through the counted receives
};

// The per-request context: one record per request that every stage of the pipeline writes into
// and the access log reads last, when the response body ends. The request entry creates it for
// every admitted request and fills the request facts (only when the access log is on: nothing
// else reads them) and the loop turn; routing and the site handler write what they learn (the
// site, the user, the PHP back end, and of the answer they make: the handler, the resolved path
// and the cache outcome; a step that replaces an answer writes these anew); the protocol layer
// reports, through the access-log body, the status and the length it actually declared. Fixed
// texts (`client_ip_source`, `handler`, `cache_status`, `php.backend`) are string literals.
struct RequestContext {
  // Made member by member, without value-initialisation's zero fill of the whole record first.
  RequestContext() noexcept {}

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
  std::string_view cache_status = "BYPASS";  // "HIT", "MISS" or "BYPASS"
  std::uint16_t status = 0;
  std::optional<std::uint64_t> body_expected_bytes;

  // Facts of the later stages, for whoever reads the context after them.
  const SiteEntry* site = nullptr;  // the selected site (owned by the request's generation: valid
                                    // while the request is handled, not in the access log)
  std::optional<std::string> authenticated_user;
  PhpFacts php;
  LoopTurn turn;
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

// True when access-log records are written at all (the log filter lets them through).
bool access_log_enabled() noexcept;

// Writes one access-log record: a direct line when allowed and outside any span, else the
// "HTTP response" event through the logger and its filter.
void write_access_log(const RequestContext& context, std::uint64_t body_bytes, std::string_view result);

// The request facts known once the request has been admitted: the id, the start instant, the
// method, the path as received, its intent, the host, the user agent and the addresses.
RequestContext begin_request_context(RequestId id, const HttpRequest& request);

// Fills in what the finished response itself is: its status, and the body length it will
// declare as far as the entry can tell (0 for HEAD; an empty body's 0; a body's exact size). The
// protocol layer corrects both through the access-log body once it has framed the response. No
// response header is read: what the steps learned is already in the context.
void finish_request_context(RequestContext& context, bool is_head, const HttpResponse& response);

// Until the request entry is built: a handler in front of `inner` that gives every request an id,
// sets `server` and `x-request-id` on its response and wraps the body for the access log.
std::shared_ptr<RequestHandler> make_access_log_handler(std::shared_ptr<RequestHandler> inner);

// Wraps a response body (null for none) so that exactly one access-log record is written: when the
// body ends ("completed"), when it fails ("body_error") or when the protocol layer drops it
// ("completed" if it had ended or the expected byte count was reached, else "interrupted"). A
// body that ends short of its declared length is "interrupted". The status and
// `body_expected_bytes` logged are those the protocol layer framed the response with (0 for
// HEAD); a body that is dropped before it is framed keeps what the context held.
std::unique_ptr<ResponseBody> wrap_access_log_body(std::unique_ptr<ResponseBody> body, RequestContext&& context);

// Formats the direct line ({"timestamp":...,"level":"INFO","fields":{20 members in alphabetical
// order},"target":"kestrohttpd::access_log"} and "\n") into `out`, replacing its contents.
void format_access_log_line(std::string& out, const RequestContext& context, std::uint64_t body_bytes,
                            std::string_view result, std::chrono::steady_clock::time_point now);

// ---------------------------------------------------------------------------------------------
// Reload state

// The fingerprint of the start-up-only settings: (key, text) pairs in a fixed order.
using StartupFingerprint = std::vector<std::pair<std::string, std::string>>;

// The one shared record of the reload machinery, created by the server run after the first
// generation and before it spawns its tasks.
struct ReloadState {
  std::string config_path;    // the --config path; every reload reads it again
  std::string config_format;  // the --config-format text ("auto", "toml" or "apache")
  StartupFingerprint startup_fingerprint;
  std::shared_ptr<GenerationCell> generations;

  // The reload counters and the last failure (together the reload statistics).
  std::atomic<std::uint64_t> generation{1};  // number of the current generation
  std::atomic<std::uint64_t> reload_successes{0};
  std::atomic<std::uint64_t> reload_failures{0};
  mutable std::mutex last_failure_mutex;
  std::optional<std::string> last_failure;  // kept across later successful reloads

  // False during start-up, true once every listener is bound, false again when stopping starts.
  std::atomic<bool> server_ready{false};
};

// {"generation":N,"last_failure":text or null,"reload_failures":N,"reload_successes":N}.
Json reload_status_json(const ReloadState& state);

// Why a reload runs: "operator" (the admin pipe) or "certificate-change" (the certificate watcher).
enum class ReloadTrigger : std::uint8_t { operator_request, certificate_change };
std::string_view reload_trigger_text(ReloadTrigger trigger) noexcept;

// ---------------------------------------------------------------------------------------------
// Admin pipe protocol (server side)
//
// One HTTP/1.x-shaped request per connection, one reply with a JSON body.

// The server reads at most this many bytes at a time, and stops reading once the request holds
// more than kControlRequestLimit - 1 bytes (so a request is at most 2303 bytes).
inline constexpr std::size_t kControlReadChunk = 256;
inline constexpr std::size_t kControlRequestLimit = 2048;
// How long one exchange may last, reading, command and reply together.
inline constexpr std::chrono::seconds kControlExchangeLimit{2};

// True when the server stops reading: the buffer ends with CR LF CR LF or holds 2048 bytes or more.
bool control_request_complete(std::string_view buffer) noexcept;

// What one request asks for, from its first line (exact bytes, HTTP/1.1 or HTTP/1.0):
// "POST /config/reload", "GET /cache/status", "POST /cache/purge". `incomplete` when the text
// holds no CR LF CR LF anywhere (checked first); `unknown` for any other first line. The first
// line ends at the first LF, without one CR before it. The text of a request that is not valid
// UTF-8 is taken as empty (hence incomplete).
enum class ControlRequest : std::uint8_t { incomplete, unknown, reload, status, purge };
ControlRequest classify_control_request(std::string_view request) noexcept;

// The reply's head: "HTTP/1.1 <status> <reason>\r\nContent-Type: application/json\r\n
// Content-Length: <length>\r\nConnection: close\r\n\r\n"; reason "OK" for 200, "Bad Request" for
// 400, "Not Found" otherwise.
std::string control_reply_head(unsigned status, std::size_t body_length);

// The reply's body: `value` as compact JSON with every object's members in ascending byte order
// of their keys, at every level.
std::string control_reply_body(const Json& value);

}  // namespace kestro
