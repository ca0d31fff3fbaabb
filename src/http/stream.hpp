// The stream core the protocol codecs share: what every codec does the same way with a request
// once its framing has given up the head. A codec fills the request record's raw texts from its
// own framing and hands the rest to these steps: the record's common facts, the refusal of a head
// before any handler sees the request, and the request body of a framed stream. The request
// driver, which answers the request, is request_driver.hpp's.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace kestro {

// Why a codec refuses a request before the handler sees it.
enum class HeadRefusal : std::uint8_t {
  bad_head,            // a head that does not parse, or a target of none of the known forms
  head_too_large,      // a head over the request head limit
  bad_pseudo_header,   // a pseudo-field that is unknown, repeated, misplaced or missing
  bad_content_length,  // a content-length that is not one run of digits
  connect,             // CONNECT, which is not served
  bad_scheme,          // a scheme the protocol does not serve (HTTP/3: anything but https)
};

// How a protocol that refuses by resetting the request stream says why.
enum class StreamRefusal : std::uint8_t {
  message_error,     // the request is malformed
  request_rejected,  // the request is well formed but not served
};

// What a refusal comes to: the answer of a codec that answers it (its status and its body text,
// a literal), the reset of one that resets the stream instead, and the reason logged for it.
struct RefusalAnswer {
  unsigned status = 0;
  std::string_view text;
  StreamRefusal reset = StreamRefusal::message_error;
  std::string_view reason;
};

// The one table of refusals: every codec carries out what it gives for `refusal`.
constexpr RefusalAnswer refusal_answer(HeadRefusal refusal) noexcept {
  constexpr std::string_view kBadRequest = "Bad Request\n";
  constexpr std::string_view kNotServed = "HTTP/3 requires HTTPS and ordinary requests; CONNECT is not implemented";
  switch (refusal) {
    case HeadRefusal::head_too_large:
      return {431, "Request Header Fields Too Large\n", StreamRefusal::message_error,
              "request header section too large"};
    case HeadRefusal::bad_pseudo_header:
      return {400, kBadRequest, StreamRefusal::message_error, "malformed request pseudo-header"};
    case HeadRefusal::bad_content_length:
      return {400, kBadRequest, StreamRefusal::message_error, "invalid Content-Length"};
    case HeadRefusal::connect:
      return {400, kBadRequest, StreamRefusal::request_rejected, kNotServed};
    case HeadRefusal::bad_scheme:
      return {400, kBadRequest, StreamRefusal::message_error, kNotServed};
    case HeadRefusal::bad_head:
      break;
  }
  return {400, kBadRequest, StreamRefusal::message_error, "malformed request head"};
}

// Splits a target of the origin form, as a framed protocol's :path carries it ("/p?q"), into the
// record's path and query. The record's strings keep their room.
void set_origin_target(HttpRequest& request, std::string_view path_and_query);

// Completes a record whose method text, scheme, authority, target and fields a framed protocol
// (HTTP/2: version 20, HTTP/3: version 30) has filled: the connection facts, the method and the
// version.
void finish_framed_request(HttpRequest& request, const Connection& connection, int version);

// Completes a record the HTTP/1.1 head parser has filled (method, version, fields) from the head's
// `target`: the connection facts and the target's parts. `length_unknown`: the request's transfer
// coding does not end in chunked. The reason for a 400 refusal when the record cannot be made.
std::optional<std::string_view> finish_http1_request(HttpRequest& request, std::string_view target,
                                                     const Connection& connection, bool length_unknown);

// Whether an HTTP/1.1 request asks for a 100 (Continue) before it sends its body.
bool expects_continue(const HttpRequest& request);

// Whether a field value is text: tabs and the bytes 0x20..0x7e only.
bool is_field_text(std::string_view value) noexcept;

// The body length a framed request's fields declare: none, a length, or an error: "duplicate
// Content-Length" (more than one field line), "invalid Content-Length" (empty, or anything but
// digits), "failed to convert header to a str" (a byte outside tab and 0x20..0x7e), "number too
// large to fit in target type".
Result<std::optional<std::uint64_t>> framed_content_length(const HttpHeaders& fields);

// The framed protocol a request head came over: it sets how the head's size is bounded.
enum class FramedProtocol : std::uint8_t {
  http2,  // the size of the same head as an HTTP/1.1 request, against the request head limit
  http3,  // the field section size as QPACK counts it (32 bytes more per field)
};

// A framed protocol's request head as its decoder hands over the fields, one at a time, built
// straight into the stream's request record; then the record's completion once the head has ended.
class FramedHead {
 public:
  explicit FramedHead(FramedProtocol protocol) noexcept;

  // Takes one decoded field (names lower-case, checked by the decoder). A head over its bound
  // takes no more fields and keeps none (too_large()).
  void add(HttpRequest& request, std::string_view name, std::string_view value);
  bool too_large() const noexcept { return too_large_; }

  // What a finished head comes to: the body length it declares, or the refusal it earns.
  struct Finished {
    std::optional<std::uint64_t> declared;
    std::optional<HeadRefusal> refusal;
    std::string reason;  // why it is refused, as logged (empty: the refusal's own reason)
  };
  // Completes the record once the head has ended: the cookie fields joined into one (HTTP/2), the
  // connection facts, the method and the version; unless the head is refused: over its bound,
  // CONNECT or a scheme other than https (HTTP/3, which serves https alone), or a content-length
  // that is unusable (the reason: framed_content_length's error).
  Finished finish(HttpRequest& request, const Connection& connection);
  // Whether the finished head asks for a 100 (Continue) before the body.
  bool expects_continue() const noexcept { return expects_continue_; }

  // The field section size bound of an HTTP/3 request head.
  static constexpr std::uint64_t kFieldSectionLimit = 32768;

 private:
  std::string cookie_;
  std::uint64_t bytes_ = 0;
  FramedProtocol protocol_;
  bool too_large_ = false;
  bool has_expect_ = false;
  bool expects_continue_ = false;
};

// The request body bytes a framed protocol (HTTP/2, HTTP/3) has received and the handler has not
// read yet, in order. Bytes read go, so the buffer holds at most about what the flow-control
// window lets the client send ahead.
class ReceivedBody {
 public:
  std::size_t unread() const noexcept { return bytes_.size() - start_; }
  void append(const std::uint8_t* data, std::size_t size) {
    const auto* from = reinterpret_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
  }
  // Moves up to out.size() unread bytes into `out`; their count.
  std::size_t take(std::span<std::byte> out) noexcept {
    const std::size_t n = std::min(unread(), out.size());
    if (n == 0) return 0;
    std::memcpy(out.data(), bytes_.data() + start_, n);
    start_ += n;
    if (start_ == bytes_.size()) {
      clear();
    } else if (start_ >= unread()) {
      // The read part is the larger: the rest moves to the front.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return n;
  }
  // Drops every unread byte.
  void clear() noexcept {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t start_ = 0;
};

// The request body of a framed protocol (HTTP/2, HTTP/3) as the handler reads it: the bytes its
// stream has received, in order. A read takes them and gives their room back to the client's
// window. `Source` is the codec's side of one stream:
//   ReceivedBody& received()            the bytes received and not read yet
//   void on_read()                      a read begins (HTTP/2: the 100 (Continue) a client awaits)
//   std::optional<Error> failure()      why every read fails now: the connection or the body broke
//   bool over_limit()                   more than the body limit arrived: once the bytes within it
//                                       are read, the read fails
//   bool ended()                        the client has sent the end of the body
//   bool gone()                         the client reset the stream, or it no longer reads
//   void credit(std::size_t n)          n bytes were read: their room goes back to the client
//   boost::asio::awaitable<void> arrival()   waits for bytes, the end or any change above
//   std::optional<std::uint64_t> declared()  the length the head declared
//   void let_go()                       the handler is done with the body (at its destruction)
template <class Source>
class FramedRequestBody final : public RequestBody {
 public:
  template <class... Args>
  explicit FramedRequestBody(Args&&... args) : source_{std::forward<Args>(args)...} {}
  FramedRequestBody(const FramedRequestBody&) = delete;
  FramedRequestBody& operator=(const FramedRequestBody&) = delete;
  ~FramedRequestBody() override { source_.let_go(); }

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) override {
    if (out.empty()) co_return std::size_t(0);
    source_.on_read();
    for (;;) {
      if (std::optional<Error> failure = source_.failure()) co_return std::move(*failure);
      if (const std::size_t n = source_.received().take(out); n > 0) {
        source_.credit(n);
        co_return n;
      }
      // What arrived within the limit has been read; the rest is refused.
      if (source_.over_limit()) co_return Error("body exceeds configured limit", ErrorKind::too_large);
      if (source_.ended()) co_return std::size_t(0);
      if (source_.gone()) co_return Error("the client reset the stream");
      co_await source_.arrival();
    }
  }
  std::optional<std::uint64_t> content_length() const noexcept override { return source_.declared(); }
  bool finished() const noexcept override {
    return source_.ended() && source_.received().unread() == 0 && !source_.over_limit();
  }

 private:
  Source source_;
};

}  // namespace kestro
