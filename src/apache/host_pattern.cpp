// ServerName/ServerAlias host patterns, matched by a small wildcard matcher (no regular
// expression is built from configuration text), and ServerName values.
#include "apache/apache.hpp"
#include "apache/text.hpp"
#include "common/decimal.hpp"

namespace kestro {

namespace {

constexpr std::string_view invalid_pattern = "invalid ServerName/ServerAlias host pattern";

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// '*' and '?' are allowed here because patterns use them; parse_server_name has to refuse them
// itself.
bool is_pattern_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '?' ||
         c == '.' || c == '-' || c == '_';
}

}  // namespace

// ASCII case is ignored and the whole name must match. "*.example.com" does not match
// "example.com", because the dot after the '*' has to be present.
bool HostPattern::matches(std::string_view name) const noexcept {
  // Greedy matching with one back-track point (the last '*'): linear in practice, O(n*m) at worst.
  const std::string_view p = pattern_;
  size_t pi = 0, ni = 0;
  size_t star = std::string_view::npos, star_ni = 0;
  while (ni < name.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_ni = ni;
    } else if (pi < p.size() && (p[pi] == '?' || lower(p[pi]) == lower(name[ni]))) {
      ++pi;
      ++ni;
    } else if (star != std::string_view::npos) {
      // The last '*' takes one more byte and matching restarts just behind it. Earlier stars need
      // no retry, since the later one can absorb the difference.
      pi = star + 1;
      ni = ++star_ni;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Result<std::shared_ptr<const HostPattern>> host_pattern_regex(std::string_view host) {
  // The length is measured before trailing dots are removed, so they count toward the 253.
  if (host.empty() || host.size() > 253) return Error(std::string(invalid_pattern));
  for (char c : host)
    if (!is_pattern_byte(c)) return Error(std::string(invalid_pattern));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::make_shared<const HostPattern>(std::string(host));
}

Result<ServerNameSpec> parse_server_name(std::string_view text) {
  ServerNameSpec spec;
  std::string_view authority = text;
  if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string scheme = apache_text::ascii_lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https")
      return Error("ServerName scheme must be http or https", ErrorKind::invalid_input);
    spec.scheme = std::move(scheme);
    authority = text.substr(sep + 3);
  }
  if (authority.find_first_of("/?#@[]") != std::string_view::npos)
    return Error("ServerName requires hostname[:port], without path/userinfo or IPv6 literal", ErrorKind::invalid_input);
  std::string_view host = authority;
  // Splits at the last colon, so "a:b:80" leaves "a:b" as the host, which the ':' test below
  // refuses.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_unsigned_decimal(authority.substr(colon + 1), 65535);
    if (!port || *port == 0) return Error("invalid ServerName port", ErrorKind::invalid_input);
    host = authority.substr(0, colon);
  }
  if (host.find_first_of("?*:") != std::string_view::npos)
    return Error("ServerName must be an explicit hostname", ErrorKind::invalid_input);
  // Called only for its checks on length and characters; the pattern is dropped. An empty host, as
  // in ":80", fails here.
  KESTRO_TRY(host_pattern_regex(host));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  spec.host = apache_text::ascii_lower(host);
  return spec;
}

}  // namespace kestro
