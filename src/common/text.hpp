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

}  // namespace kestro
