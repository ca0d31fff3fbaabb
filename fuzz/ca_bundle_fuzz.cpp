// The text of a PHP runtime's CA bundle: PEM sections and the certificates in them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_runtime/runtime_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kestro::check_ca_bundle_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
