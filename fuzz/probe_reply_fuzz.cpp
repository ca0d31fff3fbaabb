// The reply of a worker's readiness probe: the strict JSON reader of the facts and the object-cache
// attestation built from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_workers/php_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto facts = kestro::php_worker::parse_probe_facts(body);
  if (facts) {
    auto attested = kestro::php_worker::attest_kestrocache_capabilities(facts->modules, facts->kestrocache);
    if (attested && attested->version != "0.3.4-dev") __builtin_trap();
  }
  return 0;
}
