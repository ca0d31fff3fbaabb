// What the protocol layer (HTTP/1.1 and HTTP/2 now, HTTP/3 later) hands to the request pipeline
// and takes back from it: the connection facts, the request with its streamed body, the response
// with its streamed body, and the handler interface the pipeline implements.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Connection facts

// The facts of one TCP or QUIC connection; every request gets its own copy.
struct Connection {
  SocketAddress local_addr;  // the accepted socket's own address (a concrete interface address)
  SocketAddress peer_addr;   // the remote end exactly as accepted (may be IPv4-mapped IPv6)
  bool tls = false;          // came in on an HTTPS listener (always true for HTTP/3)
  IpAddress client_ip;       // canonical_ip(peer_addr) at accept time; the request entry may replace it
  bool client_ip_from_header = false;
};

// The client IP of a peer address: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes a.b.c.d,
// every other address is returned unchanged.
IpAddress canonical_ip(const IpAddress& address) noexcept;

// ---------------------------------------------------------------------------------------------
// Shared immutable bytes

// A shared, immutable byte buffer: a view of bytes kept alive by a reference-counted owner.
// Copies share the owner; the bytes are freed (and any budget charge given back) when the last
// copy goes. Never mutated in place.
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
// Budget-charged bytes

// The server-wide budget of PHP payload bytes in memory (php_gateway/php_gateway.hpp).
struct PhpPayloadBudget;

// Turns a finished buffer into shared immutable bytes without copying. With a budget, `charged`
// bytes (already charged by the caller) are given back to it, by one atomic subtraction, when the
// last copy of the returned bytes is released. Without a budget the amount is ignored.
SharedBytes make_response_body(std::vector<std::byte> buffer, std::shared_ptr<PhpPayloadBudget> budget,
                               std::uint64_t charged);

// ---------------------------------------------------------------------------------------------
// Requests

using HttpHeaders = boost::beast::http::fields;
// Method, target, version and header fields. The version is 10 or 11 for HTTP/1.x, 20 for
// HTTP/2 and 30 for HTTP/3. An HTTP/2 request's target is absolute ("scheme://authority/path",
// from its pseudo-header fields) when it names an authority, its path alone when it does not, and
// the authority for CONNECT; its cookie fields arrive joined into one, as in HTTP/1.1.
using HttpRequestHead = boost::beast::http::request_header<>;
using HttpResponseHead = boost::beast::http::response_header<>;

// The streamed body of a request, read by the pipeline while it handles the request.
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
};

// One request as the protocol layer hands it over. `body` is never null and stays valid until the
// response to this request has been written or dropped.
struct HttpRequest {
  HttpRequestHead head;
  RequestBody* body = nullptr;
};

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

// One frame of a response body: data, or the trailer fields that end it.
struct BodyFrame {
  SharedBytes data;
  std::optional<HttpHeaders> trailers;
};

// A streamed response body. The protocol layer asks for the next frame only after it has written
// the previous one, so a slow client holds the producer back.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next frame, or nullopt when the body has no more. An error aborts the response: the
  // connection (HTTP/1) or the stream (HTTP/2, HTTP/3) is reset, never finished as if complete.
  virtual boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() = 0;
  // True when next_frame() would return nullopt.
  virtual bool is_end_stream() const noexcept = 0;
  virtual SizeHint size_hint() const noexcept = 0;
};

// A body held in memory as one piece.
class FullBody final : public ResponseBody {
 public:
  explicit FullBody(SharedBytes bytes) noexcept : bytes_(std::move(bytes)), done_(bytes_.empty()) {}
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override;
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

// ---------------------------------------------------------------------------------------------
// The request service

// What every protocol hands each request to. The request pipeline implements it; the handler
// object lives as long as the server run and may be called concurrently from many connections.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Handles one request. Never fails as a whole: errors become error responses. The call may be
  // abandoned at any suspension point (connection lifetime, client gone).
  virtual boost::asio::awaitable<HttpResponse> handle_request(Connection connection, HttpRequest& request) = 0;
};

}  // namespace kestro
