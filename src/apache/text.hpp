// Text helpers private to the Apache-style parsers: Unicode white space over UTF-8, ASCII case,
// HTTP header names and values, and regular-expression escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::apache_text {

// The code point that starts at `pos` and its length in bytes. A byte that does not start a
// well-formed sequence stands for itself (length 1), so no input can stall the caller.
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 1;
};
CodePoint decode_at(std::string_view text, std::size_t pos) noexcept;

// The Unicode White_Space characters.
bool is_unicode_space(std::uint32_t c) noexcept;
// The character at `cp` is white space (a stray byte of 0x80 or more never is).
bool is_space(const CodePoint& cp) noexcept;
// `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text) noexcept;

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b) noexcept;
bool starts_with(std::string_view text, std::string_view prefix) noexcept;

// A header name: one or more RFC 9110 token characters.
bool is_header_name(std::string_view name) noexcept;
// A header value: no byte below 0x20 other than tab, and no 0x7F.
bool is_header_value(std::string_view value) noexcept;
Status check_header_name(std::string_view name);
Status check_header_value(std::string_view value);

// `text` with every regular-expression metacharacter escaped by a backslash.
std::string regex_escape(std::string_view text);

}  // namespace kestro::apache_text
