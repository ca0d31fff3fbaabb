// Apache-style configuration: the vhost importer, the access-file (.htaccess) parser and host
// patterns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"

namespace kestro {

// Imports an Apache-style vhost configuration (with its includes) into a complete Config whose
// use_explicit_listeners is set.
Result<Config> import_apache_config(const std::string& path);

// The parsed policy of one access file. Its members are filled in by the access-file parser.
struct AccessFile {};

// The AllowOverride classes a directory permits; nullopt means no restriction.
struct OverrideRestriction {};

// Parses access-file text (at most 65,536 bytes).
Result<AccessFile> parse_access_file(std::string_view text, const std::optional<OverrideRestriction>& restriction);

// A compiled ServerName/ServerAlias host pattern: '*' matches any run of characters (dots
// included, possibly none), '?' exactly one character, everything else itself, ignoring ASCII
// case; the pattern must match the whole name.
class HostPattern {
 public:
  explicit HostPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view name) const noexcept;
  // The pattern as written, without trailing dots.
  const std::string& text() const noexcept { return pattern_; }

 private:
  std::string pattern_;
};

// Checks a host name or pattern (1 to 253 bytes of ASCII letters, digits, '*', '?', '.', '-' and
// '_'), drops its trailing dots and compiles it. Fails with
// "invalid ServerName/ServerAlias host pattern".
Result<std::shared_ptr<const HostPattern>> host_pattern_regex(std::string_view host);

}  // namespace kestro
