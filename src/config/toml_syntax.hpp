// A light scanner of TOML text that names the key behind a redefinition error of the parser.
// Private to config/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/toml_reader.hpp"

namespace kestro::detail {

struct DuplicateKey {
  std::string message;  // "duplicate key `k` in document root" / "... in table `a.b`"
  Span span;            // the repeated key
};

// When the parser's error `description` at byte `error_offset` is a key or table defined a
// second time, the duplicate-key message and the place of the repeated key; otherwise nothing.
std::optional<DuplicateKey> describe_duplicate_key(std::string_view text, size_t error_offset,
                                                   std::string_view description);

}  // namespace kestro::detail
