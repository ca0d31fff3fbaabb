// Text helpers private to the Apache-style parsers: ASCII case, HTTP header names and values, and
// regular-expression escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ascii_text.hpp"
#include "common/error.hpp"

namespace kestro::apache_text {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
using text::iequals;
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
