// UTF-8 checks for bytes that come from files and paths.
#pragma once

#include <string_view>

namespace kestro {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kestro
