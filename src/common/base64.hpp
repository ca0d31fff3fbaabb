// Base64 with the standard alphabet of RFC 4648 ("+" and "/"), always padded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// The padded encoding of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes a padded text strictly: the length must be a multiple of four, "=" may only pad the
// last group (one or two of them, as its length needs), and the bits that padding leaves over
// must be zero, so every byte string has exactly one accepted encoding. Failures are
// invalid-data errors naming the fault and its offset. The empty text decodes to nothing.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kestro
