// ServerName/ServerAlias host patterns, matched by a small wildcard matcher (no regular
// expression is built from configuration text).
#include "apache/apache.hpp"

namespace kestro {

namespace {

constexpr std::string_view invalid_pattern = "invalid ServerName/ServerAlias host pattern";

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_pattern_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '?' ||
         c == '.' || c == '-' || c == '_';
}

}  // namespace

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
  if (host.empty() || host.size() > 253) return Error(std::string(invalid_pattern));
  for (char c : host)
    if (!is_pattern_byte(c)) return Error(std::string(invalid_pattern));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::make_shared<const HostPattern>(std::string(host));
}

}  // namespace kestro
