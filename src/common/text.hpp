// Small text helpers every subsystem shares.
#pragma once

#include <string>
#include <string_view>

namespace kestro {

// ASCII lower case of a character (other bytes unchanged).
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// ASCII lower case of `text` (other bytes unchanged).
std::string ascii_lower(std::string_view text);
// Appends the ASCII lower case of `text` to `out`.
void append_ascii_lower(std::string& out, std::string_view text);

// `text` for an error message that quotes outside bytes: every C0 control character but line
// feed, and every C1 control character (U+0080..U+009F, written C2 80..C2 9F in UTF-8), becomes
// "\xNN" with the code in lower-case hexadecimal; everything else is kept.
std::string escape_control_characters(std::string_view text);

// True when `text` holds a control character: U+0000..U+001F, U+007F, or U+0080..U+009F (written
// C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view text) noexcept;

}  // namespace kestro
