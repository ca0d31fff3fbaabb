// Reading a whole TOML text into the configuration records. Private to config/.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "config/toml_reader.hpp"

namespace kestro::detail {

// Parses `text` and reads a Config from its root table. Errors come back rendered with their
// position. On success the parsed document is moved into `keep_root` when it is given.
Result<Config> read_config_document(std::string_view text, toml::table* keep_root);

}  // namespace kestro::detail
