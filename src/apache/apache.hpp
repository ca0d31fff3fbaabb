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

}  // namespace kestro
