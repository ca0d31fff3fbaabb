/*
 * Turns ASCII digits into a 64-bit number in one pass from the left, holding each digit to the
 * limit before adding it; one function explains a refusal with an error, the other returns
 * nothing.
 */
#include "common/decimal.hpp"

namespace kestro {

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Error("cannot parse integer from empty string", ErrorKind::invalid_input);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string", ErrorKind::invalid_input);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string", ErrorKind::invalid_input);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap; `d > max` first keeps `max - d` from
    // wrapping. With max 255 and value 25, a 5 passes (250 / 10 = 25), a 6 fails (249 / 10 = 24).
    if (d > max || value > (max - d) / 10) return Error("number too large to fit in target type", ErrorKind::invalid_input);
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t max) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (d > max || value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace kestro
