// What the PHP doctor reads of a PHP executable's output: the "-v" banner, the "-m" module list
// and "key => value" lines of "-i". The first line of the input is the key looked up, the rest the
// output given to all three readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_setup/php_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, newline);
  const std::string_view output = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (auto banner = kestro::php_setup::parse_php_version_banner(output)) {
    if (banner->version.empty() || banner->version.size() > 64) __builtin_trap();
  }
  if (auto modules = kestro::php_setup::parse_module_inventory(output)) {
    if (modules->empty() || modules->size() > 256) __builtin_trap();
    for (const auto& module : *modules)
      if (module.empty() || module.size() > 80) __builtin_trap();
  }
  if (auto value = kestro::php_setup::find_phpinfo_value(output, key)) {
    if (value->size() > 4096 || value->find('<') != std::string::npos) __builtin_trap();
  }
  return 0;
}
