// Small helpers shared by the admission modules.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro::admission_detail {

// Reads `text` as an unsigned decimal number of at most `max`: an optional '+', then digits only.
// Errors: "cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type".
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// Overwrites the whole buffer of `secret` (its spare capacity included) and empties it.
inline void wipe(std::string& secret) noexcept {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// True when the two byte strings are equal; the time taken depends only on their lengths.
inline bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestro::admission_detail
