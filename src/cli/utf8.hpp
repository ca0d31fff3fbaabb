// UTF-8 validation for command-line texts and admin replies.
#pragma once

#include <string_view>

namespace kestro {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kestro
