// The request-path gate: any bytes are either refused or decoded into a path that can only name
// something below a site root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "http/request_path.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)kestro::names_php_config_file(raw);
  auto decoded = kestro::decode_and_check_path(raw);
  if (!decoded) return 0;
  const std::string& path = *decoded;
  require(path.size() <= raw.size());
  require(!path.empty() && path.front() == '/');
  require(kestro::is_valid_utf8(path));
  require(path.find('\\') == std::string::npos);
  require(path.find("/.") == std::string::npos);  // no ".", "..", nor any dot-name
  require(path.find(':') == std::string::npos);
  require(path.find('~') == std::string::npos);
  for (unsigned char c : path) require(c >= 0x20 && c != 0x7F);
  require(!kestro::names_php_config_file(path));
  require(kestro::check_request_path(path).has_value());
  return 0;
}
