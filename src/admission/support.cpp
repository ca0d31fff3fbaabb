/*
 * Converts decimal text to an unsigned number in one pass, reporting bad input as invalid_data
 * errors.
 */
#include "admission/support.hpp"

namespace kestro::admission_detail {

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Error("cannot parse integer from empty string", ErrorKind::invalid_data);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends up here, not at the empty-string error.
  if (digits.empty()) return Error("invalid digit found in string", ErrorKind::invalid_data);
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string", ErrorKind::invalid_data);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max or wraps: with max 255 and value 25,
    // digit 5 passes (25 > 25 is false) but 6 fails (25 > 24).
    if (too_large || value > (max - digit) / 10) {
      too_large = true;  // keep looking: a bad digit further on decides first
      continue;
    }
    value = value * 10 + digit;
  }
  if (too_large) return Error("number too large to fit in target type", ErrorKind::invalid_data);
  return value;
}

}  // namespace kestro::admission_detail
