// The facts document a slot's PHP prints about itself, and the ABI and CA rows read from its
// phpinfo report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_runtime/runtime_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)kestro::parse_facts(input);
  kestro::Artifact artifact;
  artifact.php_api = "20220829";
  artifact.zend_module_api = "20220829";
  artifact.zend_extension_api = "420220829";
  artifact.thread_safety = "NTS";
  (void)kestro::verify_phpinfo_abi(input, artifact);
  (void)kestro::phpinfo_ca_value(input, "curl.cainfo");
  return 0;
}
