/*
 * Validates a host authority and returns the host part as a view into the caller's text. The text
 * is first split into host and optional port, with a bracketed IPv6 literal handled apart from a
 * plain name; shared checks on both parts follow. Their order decides which error a text with
 * several faults reports.
 */
#include "common/host.hpp"

#include <cstdint>

#include "common/net.hpp"

namespace kestro {

namespace {

bool is_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An unsigned 16-bit decimal number: an optional '+', then one or more digits, at most 65535.
Status parse_port(std::string_view text) {
  std::string_view digits = text;
  // One sign is dropped: "+80" passes, while "+" alone and "++80" are reported as an invalid
  // digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (digits.empty()) return Error("invalid digit found in string");
  std::uint32_t value = 0;
  // A separate first pass makes "99999x" an invalid digit and not a number that is too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
  }
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 655359 or below, so it cannot wrap however long
    // the text is; leading zeros pass.
    if (value > 65535) return Error("number too large to fit in target type");
  }
  return ok();
}

}  // namespace

Result<std::string_view> parse_host_authority(std::string_view authority) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  bool bracketed = false;

  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 authority");
    // For "[::1]:80" the bracket closes at index 4, which gives the host "::1" and the rest ":80".
    host = authority.substr(1, close - 1);
    if (auto parsed = parse_ipv6(host); !parsed) return parsed.error().context("invalid IPv6 authority");
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("invalid authority");
      has_port = true;
      port = rest.substr(1);
    }
    bracketed = true;
  } else {
    // The first colon splits, so an IPv6 address without brackets such as "::1" has an empty host
    // and is refused below.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }

  if (host.empty()) return Error("invalid authority");
  // Searching the whole authority before the port is parsed gives "user:pw@host" the plain error
  // and not a port error.
  if (authority.find('@') != std::string_view::npos) return Error("invalid authority");
  if (!bracketed) {
    for (char c : host)
      if (!is_host_byte(c)) return Error("invalid authority");
  }
  if (has_port) {
    if (auto st = parse_port(port); !st) return std::move(st).error().context("invalid authority port");
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // A name made of dots alone passes the byte check and becomes empty just above.
  if (host.empty()) return Error("invalid authority");
  return host;
}

}  // namespace kestro
