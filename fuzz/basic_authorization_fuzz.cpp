// Basic credentials: any Authorization value either yields no credentials or a user and password
// within their bounds and without control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admission/protection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string_view values[] = {value};
  auto credentials = kestro::parse_basic_authorization(values);
  if (credentials) {
    if (credentials->user.empty() || credentials->user.size() > 256 || credentials->password.size() > 512)
      __builtin_trap();
    if (credentials->user.find(':') != std::string_view::npos) __builtin_trap();
    for (unsigned char c : credentials->user + credentials->password)
      if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
