/*
 * Validates UTF-8 and builds repair and white-space trimming on that one check. utf8_error stops
 * at the first bad sequence; replace_invalid_utf8 calls it again on the rest after each
 * replacement, and unicode_space_length uses it through is_valid_utf8 before decoding a character.
 * Trimming asks unicode_space_length at both ends, so malformed bytes stop it.
 */
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace kestro {

std::string Utf8Error::message() const {
  if (error_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_length) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return Utf8Error{i, 1};
    }
    // The invalid sequence is the longest prefix of a valid one that was seen, at least one byte.
    if (i + 1 >= n) return Utf8Error{i, 0};
    // Only the second byte has a range that depends on the lead byte: ED A0 fails here with length
    // 1, since A0 is above 9F.
    auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    if (b1 < lo || b1 > hi) return Utf8Error{i, 1};
    for (size_t k = 2; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      auto b = static_cast<std::uint8_t>(bytes[i + k]);
      // The k bytes before this one fitted, so E2 82 41 reports length 2 and leaves the 41 to be
      // read as text.
      if (b < 0x80 || b > 0xBF) return Utf8Error{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  while (std::optional<Utf8Error> bad = utf8_error(bytes)) {
    out.append(bytes.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // An incomplete sequence has length 0; counting it as one byte makes each round shorten
    // `bytes`, without which the loop would not end.
    const std::size_t skip = bad->valid_up_to + std::max<std::size_t>(bad->error_length, 1);
    bytes.remove_prefix(std::min(skip, bytes.size()));
  }
  out.append(bytes);
  return out;
}

namespace {

bool is_unicode_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

size_t unicode_space_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || bytes.size() < len || !is_valid_utf8(bytes.substr(0, len))) return 0;
  // The mask keeps the lead byte's payload bits: for E3 80 80 it is 0F, the lead gives 3, and two
  // six-bit steps give U+3000.
  std::uint32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(bytes[k]) & 0x3F);
  return is_unicode_space(c) ? len : 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (size_t n = unicode_space_length(text)) text.remove_prefix(n);
  for (;;) {
    // The last code point starts at most four bytes from the end.
    bool trimmed = false;
    // A tail counts only when one space fills it whole: after "a" E2 80 83, lengths 1 and 2 begin
    // with continuation bytes and give 0, and length 3 matches U+2003.
    for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
      std::string_view tail = text.substr(text.size() - len);
      if (unicode_space_length(tail) == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

}  // namespace kestro
