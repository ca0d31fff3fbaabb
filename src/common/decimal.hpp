// Unsigned decimal numbers written in configuration and access files.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Reads `text` as an unsigned decimal number of at most `max`: an optional '+', then one or more
// digits and nothing else. The first fault found from the left decides the error:
// "cannot parse integer from empty string" (empty text), "invalid digit found in string" (a sign
// alone, a '-', any other character) or "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// The value of `digits` when it is one or more ASCII digits and nothing else (no sign, no blank)
// and at most `max`; nothing otherwise. A content-length value has this shape.
std::optional<std::uint64_t> parse_digits(std::string_view digits,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept;

}  // namespace kestro
