/*
 * Converts between bytes and base64 text through 24-bit groups: three bytes are packed into one
 * integer and leave as four 6-bit digits, and decoding runs the other way. One alphabet string
 * serves both directions, since the reverse table is built from it at compile time. Decoding stops
 * at the first fault and returns no partial output.
 */
#include "common/base64.hpp"

#include <array>

namespace kestro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, '=' included, so misplaced padding fails the digit test
  // in base64_decode.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kReverse = make_reverse();

Error invalid(std::string what, std::size_t offset) {
  return Error(what + " at offset " + std::to_string(offset), ErrorKind::invalid_data);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "A" (0x41) gives 0x410000, whose first two digits are both
    // 16, hence "QQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return Error("invalid base64 length " + std::to_string(text.size()), ErrorKind::invalid_data);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      // The fourth character decides first: "QQ=A" keeps padding at 0, and its '=' is then refused
      // as a digit at offset 2.
      if (text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = group + k;
      if (k >= 4 - padding) {
        // Padding still shifts in six zero bits, so the decoded bytes sit at the same places in v
        // for every group.
        v <<= 6;
        continue;
      }
      const std::int8_t digit = kReverse[static_cast<unsigned char>(text[at])];
      if (digit < 0) return invalid(text[at] == '=' ? "invalid base64 padding" : "invalid base64 byte", at);
      v = (v << 6) | static_cast<std::uint32_t>(digit);
    }
    // Bits that the padding leaves over must be zero: "QQ==" is the only encoding of "A".
    if ((padding == 2 && (v & 0xffff) != 0) || (padding == 1 && (v & 0xff) != 0))
      return invalid("invalid base64 last symbol", group + 3 - padding);
    out += static_cast<char>((v >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace kestro
