/*
 * Every function works byte by byte on ASCII ranges without consulting the locale, so UTF-8 bytes
 * pass through case changes and escaping untouched. The check functions turn a false from the
 * matching predicate into an invalid_input error.
 */
#include "apache/text.hpp"

namespace kestro::apache_text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  // substr clamps the length, so a text shorter than the prefix simply compares unequal, and
  // offset 0 cannot throw even on empty text.
  return text.substr(0, prefix.size()) == prefix;
}

bool is_header_name(std::string_view name) noexcept {
  // The loop below would accept an empty name.
  if (name.empty()) return false;
  for (char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) noexcept {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

Status check_header_name(std::string_view name) {
  if (!is_header_name(name)) return Error("invalid HTTP header name", ErrorKind::invalid_input);
  return ok();
}

Status check_header_value(std::string_view value) {
  if (!is_header_value(value)) return Error("invalid HTTP header value", ErrorKind::invalid_input);
  return ok();
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The backslash goes in before the character: a.b becomes a\.b.
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kestro::apache_text
