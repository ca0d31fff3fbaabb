// The stream core the protocol codecs share: what every codec does the same way with a request
// once its framing has given up the head. A codec fills the request record's raw texts from its
// own framing and hands the rest to these steps: the record's common facts, the answer to a head
// it refuses before any handler sees the request, and the drop of a body nobody read.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>
#include <string_view>

#include "http/http.hpp"

namespace kestro {

// Why a codec refuses a request before the handler sees it.
enum class HeadRefusal : std::uint8_t {
  bad_head,        // a head that does not parse, or a target of none of the known forms
  head_too_large,  // a head over the request head limit
};

// The answer to a refused head: its status and its body text (a literal).
struct RefusalAnswer {
  unsigned status = 0;
  std::string_view text;
};

// The answer every codec that answers a refusal (rather than resetting) sends for `refusal`.
constexpr RefusalAnswer refusal_answer(HeadRefusal refusal) noexcept {
  switch (refusal) {
    case HeadRefusal::head_too_large:
      return {431, "Request Header Fields Too Large\n"};
    case HeadRefusal::bad_head:
      break;
  }
  return {400, "Bad Request\n"};
}

// Splits a target of the origin form, as a framed protocol's :path carries it ("/p?q"), into the
// record's path and query. The record's strings keep their room.
void set_origin_target(HttpRequest& request, std::string_view path_and_query);

// Completes a record whose method text, scheme, authority, target and fields a framed protocol
// (HTTP/2: version 20, HTTP/3: version 30) has filled: the connection facts, the method and the
// version.
void finish_framed_request(HttpRequest& request, const Connection& connection, int version);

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

// Reads and drops the unread rest of a request body after its response, so that the connection
// goes on. True when the body ended within kUnreadBodyDrainLimit bytes; false when it failed or
// went on beyond them.
boost::asio::awaitable<bool> drain_unread_body(RequestBody& body);

}  // namespace kestro
