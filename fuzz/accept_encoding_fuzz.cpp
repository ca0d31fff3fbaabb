// Accept-Encoding values of any shape give weights between 0 and 1, the same from the one-pass
// scan as from the per-coding one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "request/compression.hpp"

using kestro::fuzz::require;

// Input: header values separated by "\n".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto values = kestro::fuzz::lines(std::string_view(reinterpret_cast<const char*>(data), size), 64);
  const auto weights = kestro::accept_encoding_weights(values);
  for (float w : {weights.br, weights.gzip, weights.identity}) require(w >= 0.0f && w <= 1.0f);
  require(kestro::accept_encoding_quality(values, "br") == weights.br);
  require(kestro::accept_encoding_quality(values, "gzip") == weights.gzip);
  require(kestro::accept_encoding_quality(values, "identity") == weights.identity);
  const auto candidates = kestro::coding_candidates(weights);
  require(candidates[0].weight >= candidates[1].weight);
  return 0;
}
