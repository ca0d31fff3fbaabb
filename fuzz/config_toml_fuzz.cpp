// The native configuration reader: any bytes either read as a configuration or give one error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kestro::deserialize_config(text);
  (void)config;
  return 0;
}
