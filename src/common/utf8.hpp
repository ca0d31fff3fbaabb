// UTF-8 checks for bytes that come from files and paths.
#pragma once

#include <string_view>

namespace kestro {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `text` without the Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes that do not
// decode as UTF-8 are not white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace kestro
