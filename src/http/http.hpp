// The protocol-neutral core of HTTP that every protocol (HTTP/1.1 and HTTP/2 now, HTTP/3 later)
// shares with the request pipeline: the connection facts, the request record each protocol fills
// once, streamed request and response bodies (with file-region frames), the request handler
// interface, and the one response finalisation and response pump that every protocol calls
// before and while it writes a response. Nothing here knows PHP, the access log or a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loop_figures.hpp"
#include "common/net.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "http/block_pool.hpp"
#include "http/fields.hpp"
#include "http/step.hpp"
#include "platform/platform.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Small text helpers shared by the protocols

// True when `text` holds CR, LF or NUL, which would break a message's framing.
bool has_line_break(std::string_view text) noexcept;
// The value of a content-length field: one to nineteen decimal digits, nothing else.
std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept;
// Fields that belong to one HTTP/1 connection and are never forwarded in a response of any
// protocol: connection, keep-alive, proxy-connection, transfer-encoding, upgrade (lower case).
bool is_connection_specific_field(std::string_view lower_name) noexcept;
// The value of the `date` response field for the current second (formatted once per second per
// thread).
std::string_view http_date_now();
// The `alt-svc` value announcing HTTP/3 on `port`: h3=":PORT"; ma=300.
std::string alt_svc_value(std::uint16_t port);

// ---------------------------------------------------------------------------------------------
// Connection facts

// The facts of one TCP or QUIC connection; every request gets its own copy.
struct Connection {
  SocketAddress local_addr;  // the accepted socket's own address (a concrete interface address)
  SocketAddress peer_addr;   // the remote end exactly as accepted (may be IPv4-mapped IPv6)
  bool tls = false;          // came in on an HTTPS listener (always true for HTTP/3)
  IpAddress client_ip;       // canonical_ip(peer_addr) at accept time; the request entry may replace it
  bool client_ip_from_header = false;
  // The TLS server name the client asked for (SNI), lower case; null without TLS or SNI.
  std::shared_ptr<const std::string> server_name;
  // The ALPN protocol agreed in the handshake ("h2", "http/1.1", "h3"); empty when none was.
  std::string_view alpn;
  // The figures of the event loop that serves the connection, on that loop's thread; null where
  // no loop tells them.
  const LoopFigures* loop = nullptr;
};

// The client IP of a peer address: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes a.b.c.d,
// every other address is returned unchanged.
IpAddress canonical_ip(const IpAddress& address) noexcept;

// ---------------------------------------------------------------------------------------------
// Shared immutable bytes

// A shared, immutable byte buffer: a view of bytes kept alive by a reference-counted owner.
// Copies share the owner; the bytes are freed (and any charge given back) when the last copy
// goes. Never mutated in place.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes ownership of `bytes` without copying them.
  static SharedBytes from_vector(std::vector<std::byte> bytes);
  static SharedBytes from_string(std::string text);
  // Copies `text` (for small constant bodies).
  static SharedBytes copy_of(std::string_view text);
  // Refers to `text` without copying or owning it: only for text that lives as long as the
  // program (a literal).
  static SharedBytes constant(std::string_view text) noexcept {
    return SharedBytes({}, reinterpret_cast<const std::byte*>(text.data()), text.size());
  }

  const std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> span() const noexcept { return {data_, size_}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  // An owned copy of the bytes.
  std::vector<std::byte> to_vector() const { return {data_, data_ + size_}; }
  // A view of part of the bytes sharing the same owner.
  SharedBytes slice(std::size_t offset, std::size_t length) const noexcept;

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Requests

// A request head (request line and fields) must fit into this many bytes.
inline constexpr std::size_t kRequestHeadLimit = 32768;

// The unread rest of a request body that a protocol takes in and drops after the response so
// that the connection (HTTP/1.1) or stream (HTTP/2) ends normally; a longer rest is refused: the
// HTTP/1.1 connection closes, the HTTP/2 stream is stopped with RST_STREAM NO_ERROR.
inline constexpr std::uint64_t kUnreadBodyDrainLimit = 1024 * 1024;

using HttpMethod = boost::beast::http::verb;

// The streamed body of a request, read by the pipeline while it handles the request. Nothing
// reads a body that nobody asks for: a protocol takes in at most a small bounded remainder of an
// unread body after the response (to keep the connection or stream usable) and refuses the rest.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the next bytes of the body into `buffer` and returns their count; 0 at the end of the
  // body. A protocol or I/O error (a client that breaks off, malformed chunking) is an error.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buffer) = 0;
  // The declared length, when the request declared one.
  virtual std::optional<std::uint64_t> content_length() const noexcept = 0;
  // True once the whole body has been read.
  virtual bool finished() const noexcept = 0;
  // The reader takes at most `max_bytes` of the body; call before the first read. A protocol whose
  // framing announces body bytes before they arrive (an HTTP/1.1 chunk size) then fails the read
  // that meets an announcement beyond it at once, with an error of kind too_large, instead of
  // waiting for bytes that will be refused anyway.
  virtual void limit_length(std::uint64_t max_bytes) noexcept { static_cast<void>(max_bytes); }
};

// One request as a protocol hands it over, its target parsed once:
// - origin form "/p?q" (HTTP/1.1): path "/p", query "q", no authority, the scheme from the
//   connection ("https" over TLS, else "http");
// - absolute form "http://a/p?q" (HTTP/1.1) and HTTP/2's pseudo-fields: scheme, authority, path
//   ("/" when the target names none) and query as given;
// - authority form (CONNECT): the authority alone, the path empty;
// - asterisk form: the path "*".
// The path is exactly as received: still percent-encoded, without the query. `fields` are the
// header fields (an HTTP/2 request's cookie fields arrive joined into one, as in HTTP/1.1). The
// version is 10 or 11 for HTTP/1.x, 20 for HTTP/2 and 30 for HTTP/3. `body` is never null and
// stays valid until the response to this request has been written or dropped.
struct HttpRequest {
  Connection connection;
  HttpMethod method = HttpMethod::unknown;
  std::string method_text;
  std::string scheme;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  int version = 11;
  HttpHeaders fields;
  RequestBody* body = nullptr;
  // The request's head had arrived before the last readiness wait of its connection's loop
  // returned (see connection.loop): the connection knows it when its socket held nothing when it
  // began to wait and that wait then reported the socket readable, since the system reports the
  // bytes that have arrived by the time it looks. False when not known.
  bool arrived_before_wait = false;

  bool is_head() const noexcept { return method == HttpMethod::head; }
  // The path and query as one request target ("/p?q").
  std::string path_and_query() const;
};

// Splits an HTTP/1 request target into `request`'s scheme, authority, path and query; `tls`
// gives the scheme of an origin-form target. False for a target of none of the four forms.
bool parse_request_target(std::string_view target, bool tls, HttpRequest& request);

// ---------------------------------------------------------------------------------------------
// Responses

// The size of a body: at least `lower` bytes and, when known, at most `upper`. Equal bounds mean
// an exact length.
struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;

  static SizeHint exact(std::uint64_t n) noexcept { return {n, n}; }
  std::optional<std::uint64_t> exact_length() const noexcept {
    if (upper && *upper == lower) return lower;
    return std::nullopt;
  }
};

// A part of an open regular file that a body sends as it is: plain HTTP/1.1 hands it to the
// kernel (sendfile), the other protocols read it in pooled buffers off the event loop.
struct FileRegion {
  std::shared_ptr<const FileHandle> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One frame of a response body: bytes in memory, a file region, or the trailer fields that end
// the body.
struct BodyFrame {
  SharedBytes data;
  std::optional<FileRegion> file;
  std::optional<HttpHeaders> trailers;

  static BodyFrame bytes(SharedBytes data) { return BodyFrame{std::move(data), std::nullopt, std::nullopt}; }
  static BodyFrame region(FileRegion region) { return BodyFrame{{}, std::move(region), std::nullopt}; }
  static BodyFrame trailer_fields(HttpHeaders fields) { return BodyFrame{{}, std::nullopt, std::move(fields)}; }
  // The body bytes the frame carries.
  std::uint64_t size() const noexcept { return file ? file->length : data.size(); }
};

// What the protocol decided for a response once it finalised the head: the final status, the
// length it declared (none when the body is delimited otherwise) and whether the body is sent.
struct ResponseFraming {
  unsigned status = 0;
  std::optional<std::uint64_t> declared_length;
  bool head_request = false;
  bool sends_body = true;
};

// A streamed response body. The protocol layer asks for the next frame only after it has written
// the previous one, so a slow client holds the producer back.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next frame, or nullopt when the body has no more. An error aborts the response: the
  // connection (HTTP/1) or the stream (HTTP/2, HTTP/3) is reset, never finished as if complete.
  virtual boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() = 0;
  // The next frame when it is there without waiting (what next_frame() would give at once), or
  // nullopt when getting it would wait; a protocol that writes without a coroutine asks this
  // first. Bodies held in memory answer it; the default never does.
  virtual std::optional<Result<std::optional<BodyFrame>>> ready_frame() { return std::nullopt; }
  // True when next_frame() would return nullopt.
  virtual bool is_end_stream() const noexcept = 0;
  virtual SizeHint size_hint() const noexcept = 0;
  // Told once, before any frame is asked for, how the response goes out. Wrappers that record
  // the exchange (the access log) read it; plain bodies ignore it.
  virtual void framed(const ResponseFraming&) noexcept {}
};

// A body held in memory as one piece.
class FullBody final : public ResponseBody, public block_pool::Pooled {
 public:
  explicit FullBody(SharedBytes bytes) noexcept : bytes_(std::move(bytes)), done_(bytes_.empty()) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override;
  std::optional<Result<std::optional<BodyFrame>>> ready_frame() override;
  bool is_end_stream() const noexcept override { return done_; }
  SizeHint size_hint() const noexcept override { return SizeHint::exact(done_ ? 0 : bytes_.size()); }

 private:
  SharedBytes bytes_;
  bool done_;
};

// One response. A null body is an empty body.
struct HttpResponse {
  HttpResponseHead head;
  std::unique_ptr<ResponseBody> body;
};

// A short text/plain (charset utf-8) response with `content-length`, except for 204 and 304.
HttpResponse plain_text_response(unsigned status, std::string_view text);
// The same response for a text that lives as long as the program (a literal): the body refers to
// the text instead of a copy.
HttpResponse constant_text_response(unsigned status, std::string_view text);

// ---------------------------------------------------------------------------------------------
// The request service

// What every protocol hands each request to. The request pipeline implements it; the handler
// object lives as long as the server run and may be called concurrently from many connections.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Handles one request. Never fails as a whole: errors become error responses. The call may be
  // abandoned at any suspension point (connection lifetime, client gone).
  virtual boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) = 0;
  // The same handling as a step: a protocol that start()s it has the response at once when no
  // part of the handling waits, and otherwise finishes it in a coroutine (Step::finish), with
  // the same outcome. The default stops at once on handle_request().
  virtual Step<HttpResponse> start_request(HttpRequest& request);
};

// ---------------------------------------------------------------------------------------------
// Response finalisation and the response pump, shared by every protocol

// The outcome of finalising a response head.
struct FinalizedHead {
  // False when the head cannot be sent as it is (a status outside 200..999, a field name that is
  // empty or starts with ':', CR, LF or NUL in a name or value): the protocol sends
  // internal_error_response() instead.
  bool valid = true;
  ResponseFraming framing;
  // True when body frames are to be written (a body that sends and is not declared empty).
  bool write_body = false;
  // True when the head lacks a `date` field that the protocol writes itself, as the last field
  // line (only when finalize_response() was asked to leave it to the protocol).
  bool date_missing = false;
};

// Checks and completes `response` for sending to a request that was (or was not) HEAD, the same
// way for every protocol: the status and field checks, connection-specific fields removed (the
// protocol adds its own), `date` added when missing, an unreadable `content-length` removed and
// none on a 204, the body's exact size declared when nothing was, `content-length: 0` for an
// absent body where one is allowed. 1xx, 204 and 304 responses and responses to HEAD carry no
// body. On success the body (when there is one) is told the framing. With `date_by_writer`, a
// protocol that writes its head itself (HTTP/1.1) writes a missing `date` after the head's fields
// instead (FinalizedHead::date_missing), where the field would have gone; finalisation still adds
// it to a head that gains a content-length after it.
FinalizedHead finalize_response(HttpResponse& response, bool head_request, bool date_by_writer = false);

// The 500 response sent in place of one whose head cannot be sent: "Internal Server Error\n".
HttpResponse internal_error_response();

// True when a trailer field may be sent: a non-empty name that is not a pseudo-field and not
// connection-specific, and no CR, LF or NUL in name or value. `lower_name` is lower case.
bool trailer_field_allowed(std::string_view lower_name, std::string_view value) noexcept;

// The blocking pool the pump reads file regions on.
using BlockingPool = boost::asio::thread_pool;

// Pulls a response body frame by frame for a protocol and holds it to the declared length: a
// body that carries more bytes than declared, or ends with fewer, is an error and the protocol
// resets. Empty frames are skipped; trailers are kept for the end. File regions are passed on as
// they are when the protocol sends them itself (plain HTTP/1.1), else read into pooled buffers on
// the blocking pool, at most kPumpChunk bytes at a time.
class ResponsePump {
 public:
  static constexpr std::size_t kPumpChunk = 64 * 1024;

  ResponsePump(ResponseBody& body, std::optional<std::uint64_t> declared, bool pass_file_regions,
               BlockingPool* blocking) noexcept
      : body_(body), declared_(declared), pass_files_(pass_file_regions), blocking_(blocking) {}

  // The next frame with body bytes (data, or a file region when passed on), or nullopt at the
  // end of the body. An error: the body failed, or broke its declared length.
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next();
  // What next() would give at once, or nullopt when it would wait (for the body, or to read a
  // file region); a later next() or ready_next() goes on from there.
  std::optional<Result<std::optional<BodyFrame>>> ready_next();
  // True when the body has no frame after the last one returned.
  bool at_end() const noexcept { return ended_ || (!region_ && body_.is_end_stream()); }
  // Once at_end(): whether the body carried exactly what it declared.
  Status check_end() const { return check_length(true); }
  std::uint64_t produced() const noexcept { return produced_; }
  std::optional<HttpHeaders>& trailers() noexcept { return trailers_; }

 private:
  boost::asio::awaitable<Result<SharedBytes>> read_region();
  // Takes in one frame of the body, in place: true when `frame` is to be handed out as it now is
  // (a frame, the end, or an error put in its place), false when there is nothing to hand out yet
  // (trailers, an empty frame, a region to read).
  bool accept(Result<std::optional<BodyFrame>>& frame);
  Status check_length(bool ending) const;

  ResponseBody& body_;
  std::optional<std::uint64_t> declared_;
  bool pass_files_;
  BlockingPool* blocking_;
  std::optional<FileRegion> region_;  // the unread rest of a region being read in pieces
  std::optional<HttpHeaders> trailers_;
  std::uint64_t produced_ = 0;
  bool ended_ = false;
};

}  // namespace kestro
