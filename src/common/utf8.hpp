// UTF-8 checks for bytes that come from files, paths and requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Where a byte string stops being UTF-8: the length of its valid prefix, and the length of the
// invalid sequence found there (0 when the bytes end in the middle of a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_length = 0;

  // "invalid utf-8 sequence of N bytes from index I", or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// The first place where `bytes` is not well-formed UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are invalid); nullopt when all of it is.
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;

// True when `bytes` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8_error(bytes).has_value(); }

// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// The length in bytes of the Unicode white-space character that `bytes` begins with (see below),
// or 0 when `bytes` begins with anything else.
size_t unicode_space_length(std::string_view bytes) noexcept;

// `text` without the Unicode white space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes that do not
// decode as UTF-8 are not white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace kestro
