// The plain-head reader of the HTTP/1.1 connection against the general parser: any head the reader
// takes, the parser reads the same way (see tests/support/plain_head_differential.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/plain_head_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestro::PlainHeadComparison compared =
      kestro::compare_plain_head(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!compared.agrees) __builtin_trap();
  return 0;
}
