// What a slot's PHP prints about itself: the facts document, the ABI and CA rows of its phpinfo
// report, its version banner and its module list.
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
  if (auto banner = kestro::parse_php_version_diagnostic(input)) {
    // The version passed the exact-version rule.
    if (!kestro::parse_exact_php_version(banner->version)) __builtin_trap();
  }
  if (auto modules = kestro::parse_worker_module_inventory(input)) {
    for (const auto& name : *modules)
      if (name.empty()) __builtin_trap();
    artifact.modules = {"Core", "KestroCache"};
    (void)kestro::check_module_inventory(*modules, artifact, true);
  }
  return 0;
}
