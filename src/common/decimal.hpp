// Unsigned decimal numbers written in configuration and access files.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Reads `text` as an unsigned decimal number of at most `max`: an optional '+', then one or more
// digits and nothing else. The first fault found from the left decides the error:
// "cannot parse integer from empty string" (empty text), "invalid digit found in string" (a sign
// alone, a '-', any other character) or "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace kestro
