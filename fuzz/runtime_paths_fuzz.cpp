// Runtime-relative paths and PHP versions from catalogs and archives: an accepted path stays
// below its base and names nothing Windows would read differently; an accepted version is
// written back exactly as it was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "php_runtime/php_runtime.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto path = kestro::check_archive_path(raw)) {
    require(*path == raw);
    require(!raw.empty() && raw.size() <= 512 && raw.front() != '/' && raw.back() != '/');
    require(raw.find("//") == std::string_view::npos);
    for (unsigned char c : raw) require(c >= 0x20 && c <= 0x7F && c != ':' && c != '\\');
    const std::string framed = "/" + std::string(raw) + "/";
    require(framed.find("/../") == std::string::npos && framed.find("/./") == std::string::npos);
    require(framed.find("./") == std::string::npos && framed.find(" /") == std::string::npos);
  }

  if (auto version = kestro::parse_exact_php_version(raw)) {
    const std::string written =
        std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
    require(written == raw);
  }
  if (auto series = kestro::check_php_series(raw)) {
    require((series->major == 7 && series->minor == 4) || (series->major == 8 && series->minor <= 5));
    require(std::to_string(series->major) + "." + std::to_string(series->minor) == raw);
  }
  return 0;
}
