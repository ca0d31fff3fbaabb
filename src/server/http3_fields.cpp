// The header checks of HTTP/3 requests and responses.
#include <array>

#include "common/text.hpp"
#include "http/stream.hpp"
#include "server/http3.hpp"

namespace kestro {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale; the string_view leaves out the
// literal's terminator, so a NUL byte is refused.
bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The result is a view into the caller's buffer, so it must not outlive it; all-blank text comes
// back empty.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Entries must stay lower case, since names are lowered and then compared exactly.
constexpr std::array<std::string_view, 20> kForbiddenTrailers = {
    "te",           "host",          "range",         "cookie",         "expect",
    "upgrade",      "trailer",       "forwarded",     "connection",     "keep-alive",
    "content-type", "max-forwards",  "authorization", "content-range",  "cache-control",
    "content-length", "proxy-connection", "content-encoding", "transfer-encoding", "proxy-authorization",
};

constexpr std::array<std::string_view, 6> kConnectionSpecific = {
    "connection", "proxy-connection", "keep-alive", "transfer-encoding", "upgrade", "te",
};

}  // namespace

// One forbidden field rejects the whole set, while an empty set passes.
bool check_http3_trailers(const HttpHeaders& trailers) {
  for (const auto& field : trailers) {
    const std::string name = ascii_lower(field.name_string());
    if (name.starts_with("if-") || name.starts_with("x-forwarded-")) return false;
    for (const std::string_view forbidden : kForbiddenTrailers) {
      if (name == forbidden) return false;
    }
  }
  return true;
}

void strip_connection_specific_headers(HttpHeaders& fields) {
  // Names are gathered first and erased later, so the walk stays valid even if a value lists
  // "connection" itself.
  std::vector<std::string> named;
  for (auto [it, end] = fields.equal_range("connection"); it != end; ++it) {
    const std::string_view value = it->value();
    if (!is_field_text(value)) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      // Without the min, a missing comma would give npos, and npos + 1 wraps to 0 and loops
      // forever. For "close, X-Foo" comma is 5, then 12, and start ends at 13.
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view piece = trim(value.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      bool token = true;
      for (const char c : piece) token = token && is_token_char(c);
      // A piece such as "a b" is skipped without dropping its neighbours.
      if (token) named.push_back(ascii_lower(piece));
    }
  }
  for (const std::string& name : named) fields.erase(name);
  // Runs even when no connection field was present.
  for (const std::string_view name : kConnectionSpecific) fields.erase(name);
}

}  // namespace kestro
