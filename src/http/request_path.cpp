// The gate every request path passes before it is mapped onto a site's files: one percent-decoding
// pass, UTF-8, and the refusal of whatever could climb out of the root, name a hidden or PHP
// configuration file, or mean something special to Windows file naming (sites are often copied
// from Windows hosts, so those names stay refused here too).
#include <array>
#include <cstdint>
#include <cstring>

#include "common/ascii_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "http/request_path.hpp"

namespace kestro {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using text::iends_with;
using text::iequals;

Error unsafe_path() { return Error("unsafe path", ErrorKind::permission_denied); }
Error unsafe_windows_path() { return Error("unsafe Windows path", ErrorKind::permission_denied); }

// Calls `visit` for every non-empty '/'-separated segment; stops early when it returns true.
template <class Visit>
bool any_segment(std::string_view path, Visit&& visit) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i && visit(path.substr(i, end - i))) return true;
    i = end + 1;
  }
  return false;
}

// Device names that Windows resolves in every directory: CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1..COM9 and LPT1..LPT9, also with the superscript digits one to three.
bool is_reserved_device_stem(std::string_view stem) noexcept {
  if (stem.size() < 3 || stem.size() > 7) return false;
  char buffer[7];
  for (std::size_t i = 0; i < stem.size(); ++i) buffer[i] = text::ascii_upper(stem[i]);
  const std::string_view u(buffer, stem.size());
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
  if (u.size() < 4 || (u.substr(0, 3) != "COM" && u.substr(0, 3) != "LPT")) return false;
  std::string_view digit = u.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool unsafe_windows_segment(std::string_view segment) noexcept {
  if (segment.find_first_of(":~") != std::string_view::npos) return true;
  if (segment.back() == ' ' || segment.back() == '.') return true;
  return is_reserved_device_stem(segment.substr(0, segment.find('.')));
}

// Whether `name` holds ".ini" in any letter case, which every PHP configuration name does.
bool holds_dot_ini(std::string_view name) noexcept {
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos && name.size() - dot >= 4;
       dot = name.find('.', dot + 1)) {
    if ((name[dot + 1] | 0x20) == 'i' && (name[dot + 2] | 0x20) == 'n' && (name[dot + 3] | 0x20) == 'i') return true;
  }
  return false;
}

// php.ini, .user.ini, any *.ini, its editor backup *.ini~, and *.ini.* copies (php.ini.bak).
bool is_php_config_name(std::string_view name) {
  if (!holds_dot_ini(name) || !is_valid_utf8(name)) return false;
  return iequals(name, "php.ini") || iequals(name, ".user.ini") || iends_with(name, ".ini") ||
         iends_with(name, ".ini~") || text::icontains(name, ".ini.");
}

bool is_separator(char c, bool verbatim) noexcept { return c == '\\' || (!verbatim && c == '/'); }

// The text up to the next separator, and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  for (size_t i = 0; i < path.size(); ++i)
    if (is_separator(path[i], verbatim)) return {path.substr(0, i), path.substr(i + 1)};
  return {path, std::string_view()};
}

// How a Windows path begins: the length of its prefix (drive, UNC share, device or verbatim
// form), which is one component of its own, and whether the rest is verbatim ('\' alone
// separates there).
struct WindowsPrefix {
  size_t length = 0;
  bool verbatim = false;
};

// The index of the separator that ends the component starting at `start`, or the path's end.
size_t component_end(std::string_view path, size_t start, bool verbatim) {
  size_t i = start;
  while (i < path.size() && !is_separator(path[i], verbatim)) ++i;
  return i;
}

WindowsPrefix windows_prefix(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    const bool backslashes_only = path[0] == '\\' && path[1] == '\\';
    if (backslashes_only && path.size() >= 4 && path[2] == '?' && path[3] == '\\') {
      // \\?\UNC\server\share, \\?\C:, \\?\name
      if (path.substr(4, 4) == "UNC\\") {
        const size_t server_end = component_end(path, 8, true);
        if (server_end == path.size()) return {server_end, true};
        return {component_end(path, server_end + 1, true), true};
      }
      if (path.size() >= 6 && is_letter(path[4]) && path[5] == ':') return {6, true};
      return {component_end(path, 4, true), true};
    }
    if (path.size() >= 4 && path[2] == '.' && sep(path[3])) {
      // \\.\device
      return {component_end(path, 4, false), false};
    }
    // \\server\share or //server/share
    const size_t server_end = component_end(path, 2, false);
    if (server_end == 2 || server_end == path.size()) return {};
    const size_t share_end = component_end(path, server_end + 1, false);
    if (share_end == server_end + 1) return {};
    return {share_end, false};
  }
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') return {2, false};
  return {};
}

// The classes of a path byte for the one-pass test below.
enum ByteClass : std::uint8_t { plain, slash, dot, other };

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t b = 0; b < 256; ++b) {
    const bool printable = b > 0x20 && b < 0x7F && b != '\\' && b != ':' && b != '~';
    classes[b] = printable ? plain : other;
  }
  classes['/'] = slash;
  classes['.'] = dot;
  return classes;
}();

// The common path in one pass: rooted, printable ASCII only (no '\\', ':' or '~'), no segment
// beginning or ending with '.', no ".ini" in any letter case anywhere, and no segment whose stem
// (up to its first '.') is a reserved device name. Such a path is valid UTF-8 and passes every
// check of check_request_path (no name component can hold ".ini", whatever the splitting); false
// means only that the full checks decide.
bool plainly_safe(std::string_view path) noexcept {
  const size_t size = path.size();
  if (size == 0 || path[0] != '/') return false;
  const char* const p = path.data();
  size_t segment = 1;   // where the current segment begins
  size_t stem_end = 0;  // its first '.', 0 while it has none
  for (size_t i = 1;; ++i) {
    const std::uint8_t kind = i == size ? std::uint8_t{slash} : kByteClasses[static_cast<unsigned char>(p[i])];
    if (kind == plain) continue;
    if (kind == slash) {
      if (i > segment) {
        if (p[segment] == '.' || p[i - 1] == '.') return false;
        const size_t stem = (stem_end ? stem_end : i) - segment;
        // Every device name begins with one of the letters of CON, PRN, AUX, NUL, COM and LPT.
        const char first = static_cast<char>(p[segment] | 0x20);
        const bool device_letter = first == 'c' || first == 'p' || first == 'a' || first == 'n' || first == 'l';
        if (device_letter && stem >= 3 && stem <= 7 && is_reserved_device_stem(std::string_view(p + segment, stem)))
          return false;
      }
      if (i == size) return true;
      segment = i + 1;
      stem_end = 0;
    } else if (kind == dot) {
      if (!stem_end) stem_end = i;
      if (size - i >= 4 && (p[i + 1] | 0x20) == 'i' && (p[i + 2] | 0x20) == 'n' && (p[i + 3] | 0x20) == 'i')
        return false;
    } else {
      return false;
    }
  }
}

}  // namespace

bool names_php_config_file(std::string_view path) {
  // Every such name holds ".ini" in some letter case: most paths hold none and are done here.
  if (path.size() < 4) return false;
  bool dot_ini = false;
  for (const char* dot = static_cast<const char*>(std::memchr(path.data(), '.', path.size())); dot;) {
    const std::size_t at = static_cast<std::size_t>(dot - path.data());
    if (path.size() - at >= 4 && (dot[1] | 0x20) == 'i' && (dot[2] | 0x20) == 'n' && (dot[3] | 0x20) == 'i') {
      dot_ini = true;
      break;
    }
    dot = static_cast<const char*>(std::memchr(dot + 1, '.', path.size() - at - 1));
  }
  if (!dot_ini) return false;
  const WindowsPrefix prefix = windows_prefix(path);
  std::string_view rest = path.substr(prefix.length);
  while (!rest.empty()) {
    auto [name, after] = next_component(rest, prefix.verbatim);
    if (!name.empty() && name != "." && name != ".." && is_php_config_name(name)) return true;
    rest = after;
  }
  return false;
}

Status check_request_path(std::string_view path) {
  if (plainly_safe(path)) return ok();
  if (path.empty() || path.front() != '/') return unsafe_path();
  if (path.find('\\') != std::string_view::npos) return unsafe_path();
  if (has_control_character(path)) return unsafe_path();
  if (names_php_config_file(path)) return unsafe_path();
  if (any_segment(path, [](std::string_view s) { return s.front() == '.'; })) return unsafe_path();
  if (any_segment(path, unsafe_windows_segment)) return unsafe_windows_path();
  return ok();
}

Result<std::string> decode_and_check_path(std::string_view raw) {
  // Written through a pointer into room for the whole raw text (decoding only shortens it).
  std::string decoded(raw.size(), '\0');
  char* const begin = decoded.data();
  char* out = begin;
  for (size_t i = 0; i < raw.size();) {
    const void* found = std::memchr(raw.data() + i, '%', raw.size() - i);
    const size_t percent = found ? static_cast<size_t>(static_cast<const char*>(found) - raw.data()) : raw.size();
    std::memcpy(out, raw.data() + i, percent - i);
    out += percent - i;
    i = percent;
    if (i == raw.size()) break;
    if (i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        *out++ = static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    *out++ = '%';
    ++i;
  }
  decoded.resize(static_cast<size_t>(out - begin));
  // Plain ASCII is UTF-8: the full checks run only for what the one pass cannot vouch for.
  if (plainly_safe(decoded)) return decoded;
  if (auto bad = utf8_error(decoded)) return Error(bad->message(), ErrorKind::invalid_data);
  KESTRO_TRY(check_request_path(decoded));
  return decoded;
}

}  // namespace kestro
