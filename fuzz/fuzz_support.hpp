// Helpers the fuzz targets share: a check that stops the run, and splitting an input into lines.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kestro::fuzz {

// A broken property: libFuzzer records the input as a crash.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// The input split at '\n' into at most `most` pieces (the last keeps the rest).
inline std::vector<std::string_view> lines(std::string_view input, std::size_t most) {
  std::vector<std::string_view> out;
  while (!input.empty() && out.size() + 1 < most) {
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  if (!input.empty()) out.push_back(input);
  return out;
}

}  // namespace kestro::fuzz
