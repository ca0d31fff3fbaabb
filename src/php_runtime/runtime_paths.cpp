// Runtime-relative paths: the rule for every path a catalog or a runtime archive names inside a
// runtime tree, and the lookup of a catalog entry point in an installed tree.
#include <sys/stat.h>

#include <array>

#include "php_runtime/php_runtime.hpp"

namespace kestro {

namespace {

constexpr std::size_t kMaxPathBytes = 512;
constexpr std::size_t kMaxComponentBytes = 180;

constexpr ArchivePathRule kPhpArchivePaths{"unsafe PHP archive path", "unsafe PHP archive path component",
                                           "reserved Windows PHP archive path", 0x7F};

bool component_safe(std::string_view part, unsigned char highest_byte) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.size() > kMaxComponentBytes) return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > highest_byte) return false;
    if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') return false;
  }
  return true;
}

// Windows device names, matched on the part before the first "." in any letter case.
bool reserved_device_name(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 7> kDevices = {"CON",    "PRN",    "AUX",    "NUL",
                                                               "CLOCK$", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices)
    if (stem == device) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

Result<std::string> check_archive_path(std::string_view path) {
  return check_relative_archive_path(path, kPhpArchivePaths);
}

Result<std::string> check_relative_archive_path(std::string_view path, const ArchivePathRule& rule) {
  const auto unsafe_path = [&] { return Error(std::string(rule.unsafe_path)); };
  if (path.empty() || path.size() > kMaxPathBytes) return unsafe_path();
  if (path.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos) return unsafe_path();
  if (path.front() == '/' || path.back() == '/') return unsafe_path();

  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component_safe(part, rule.highest_byte)) return Error(std::string(rule.unsafe_component));
    if (reserved_device_name(part)) return Error(std::string(rule.reserved_name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

Result<std::string> resolve_catalog_entrypoint(const std::string& base, std::string_view relative) {
  const std::string checked = KESTRO_TRY(check_archive_path(relative));
  const std::string joined = base.ends_with('/') ? base + checked : base + "/" + checked;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0) return Error::last_os_error();
  // Links, directories and special files alike: only a regular file is an entry point.
  if (!S_ISREG(st.st_mode)) return Error("catalog entrypoint must be a regular file");
  return joined;
}

}  // namespace kestro
