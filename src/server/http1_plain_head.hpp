// The request head of the plainest form, read without the general parser: most requests are a GET
// or HEAD of an origin-form target with a few ordinary fields, and nothing about their framing to
// decide. Anything else (another method or version, a byte outside the plain ranges, a folded
// line, a field that bears on framing or the connection) is left to the general parser, which
// reads the same bytes from the start again.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace kestro {

namespace plain_head_detail {

// The token characters of a field name: letters, digits and !#$%&'*+-.^_`|~.
constexpr bool kTokenChar[256] = {
    // clang-format off
    0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,
    0,1,0,1,1,1,1,1, 0,0,1,1,0,1,1,0, 1,1,1,1,1,1,1,1, 1,1,0,0,0,0,0,0,
    0,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1, 1,1,1,0,0,0,1,1,
    1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1, 1,1,1,0,1,0,1,0,
    // clang-format on
};

// The offset of the first byte of `text` from `at` on that is below `Low` or above 0x7E, or
// text.size() when there is none; eight bytes are looked at a time where there are that many (a
// byte b is below n exactly when b - n borrows into its high bit while b's own high bit is clear;
// b + 1 reaches the high bit exactly from 0x7F, and only 0xFF carries on, caught by its own bit).
template <unsigned char Low>
std::size_t find_outside(std::string_view text, std::size_t at) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + at, 8);
    if ((((v - ones * Low) & ~v) | v | (v + ones)) & highs) break;
  }
  for (; at < text.size(); ++at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < Low || b > 0x7E) return at;
  }
  return at;
}

// Whether the token `name` is `lower` (letters and '-', of the same length) but for the case of
// its letters: a letter's case is its 0x20 bit, and the only other byte that bit turns into '-'
// is CR, no token byte.
inline bool is_name(std::string_view name, std::string_view lower) noexcept {
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((name[i] | 0x20) != lower[i]) return false;
  return true;
}

// The code of a field name: the usual request names are told apart here, the rest looked up.
inline boost::beast::http::field field_code(std::string_view name) noexcept {
  namespace http = boost::beast::http;
  switch (name.size()) {
    case 4:
      if (is_name(name, "host")) return http::field::host;
      break;
    case 6:
      if (is_name(name, "accept")) return http::field::accept;
      if (is_name(name, "cookie")) return http::field::cookie;
      break;
    case 10:
      if (is_name(name, "user-agent")) return http::field::user_agent;
      break;
    case 15:
      if (is_name(name, "accept-encoding")) return http::field::accept_encoding;
      if (is_name(name, "accept-language")) return http::field::accept_language;
      break;
    default:
      break;
  }
  return http::string_to_field(name);
}

// Fields left to the general parser: those that decide the framing, the connection's fate or an
// interim answer.
inline bool bears_on_framing(boost::beast::http::field code) noexcept {
  namespace http = boost::beast::http;
  return code == http::field::connection || code == http::field::proxy_connection ||
         code == http::field::content_length || code == http::field::transfer_encoding ||
         code == http::field::upgrade || code == http::field::expect || code == http::field::keep_alive ||
         code == http::field::te || code == http::field::trailer;
}

}  // namespace plain_head_detail

// The longest head read here; a longer one goes to the general parser.
inline constexpr std::size_t kPlainHeadLimit = 8192;

// Reads the head at the start of `bytes` when it is whole and of the plain form: "GET" or "HEAD",
// one space, a target of bytes 0x21 to 0x7E, one space, "HTTP/1.1" or "HTTP/1.0", then fields
// of a token name, a colon and a value of tabs and bytes 0x20 to 0x7E (blanks around it dropped),
// none of them about framing or the connection, each line ended by CR LF, and CR LF after them.
// Fills the record's method, method text, version and fields (which must be empty) as the general
// parser would, points `target` at the request target in `bytes`, and returns the head's length;
// 0 when the head is not taken (the record may hold part of it then). Such a request has no body, and keeps the connection open
// exactly when it is HTTP/1.1.
inline std::size_t parse_plain_request_head(std::string_view bytes, HttpRequest& request, std::string_view& target) {
  namespace http = boost::beast::http;
  using namespace plain_head_detail;
  const std::string_view head = bytes.substr(0, kPlainHeadLimit);
  const char* const p = head.data();
  const std::size_t size = head.size();
  // The shortest head: "GET / HTTP/1.1" CR LF CR LF.
  if (size < 18) return 0;
  http::verb method;
  std::string_view method_text;
  if (std::memcmp(p, "GET ", 4) == 0) {
    method = http::verb::get;
    method_text = "GET";
  } else if (std::memcmp(p, "HEAD ", 5) == 0) {
    method = http::verb::head;
    method_text = "HEAD";
  } else {
    return 0;
  }
  std::size_t at = method_text.size() + 1;
  // The target runs to the next byte outside 0x21..0x7E, which must be a space.
  const std::size_t target_end = find_outside<0x21>(head, at);
  if (target_end == at || target_end + 11 > size || p[target_end] != ' ') return 0;
  const std::string_view target_text(p + at, target_end - at);
  at = target_end + 1;
  int version;
  if (std::memcmp(p + at, "HTTP/1.", 7) != 0 || p[at + 8] != '\r' || p[at + 9] != '\n') return 0;
  if (p[at + 7] == '1') {
    version = 11;
  } else if (p[at + 7] == '0') {
    version = 10;
  } else {
    return 0;
  }
  at += 10;
  request.method = method;
  if (std::string_view(request.method_text) != method_text) request.method_text.assign(method_text);
  request.version = version;
  target = target_text;
  for (;;) {
    if (at + 2 > size) return 0;
    if (p[at] == '\r' && p[at + 1] == '\n') return at + 2;
    // The name: token characters up to the colon.
    const std::size_t name_start = at;
    while (at < size && kTokenChar[static_cast<unsigned char>(p[at])]) ++at;
    if (at == name_start || at >= size || p[at] != ':') return 0;
    const std::string_view name(p + name_start, at - name_start);
    ++at;
    // The value: up to CR LF, tabs and bytes 0x20..0x7E only; a next line that begins with a blank
    // would continue it (a folded line).
    const std::size_t value_start = at;
    std::size_t end = at;
    for (;;) {
      end = find_outside<0x20>(head, end);
      if (end < size && p[end] == '\t') {
        ++end;
        continue;
      }
      break;
    }
    if (end + 2 >= size || p[end] != '\r' || p[end + 1] != '\n' || p[end + 2] == ' ' || p[end + 2] == '\t') {
      return 0;
    }
    const http::field code = field_code(name);
    if (bears_on_framing(code)) return 0;
    std::string_view value(p + value_start, end - value_start);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.fields.insert(code, name, value);
    at = end + 2;
  }
}

}  // namespace kestro
