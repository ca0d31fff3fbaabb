/*
 * Lowers ASCII letters and finds or escapes control characters, working byte by byte so that other
 * UTF-8 text passes through unchanged. Both scanners treat C2 followed by 80..9F as one C1
 * character, but only the escaping one lets line feed and DEL through.
 */
#include "common/text.hpp"

namespace kestro {

std::string ascii_lower(std::string_view text) {
  std::string out;
  append_ascii_lower(out, text);
  return out;
}

void append_ascii_lower(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  // Starts at the old end, so what `out` already held keeps its case.
  for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned code) {
    out.append("\\x");
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n') {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The increment steps over the second byte as well, so C2 85 becomes the four characters
      // \x85.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace kestro
