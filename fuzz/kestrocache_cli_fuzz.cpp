// What the operator's PHP CLI prints when the KestroCache manager inspects and probes it: the
// version banner, the inventory and phpinfo texts (the input cut at NUL bytes into the three), the
// load probe's answer and a recorded Runtime; and a slot's receipt.json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "object_cache/object_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto version = kestro::parse_php_cli_identity(input)) {
    if (!kestro::check_exact_php85_patch(*version)) __builtin_trap();
  }
  std::string_view parts[3];
  std::string_view rest = input;
  for (std::string_view& part : parts) {
    const auto cut = rest.find('\0');
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const kestro::PhpBinaryFacts facts{"/usr/bin/php", std::string(64, 'a'), "linux", "x86_64", "x86_64"};
  if (auto runtime = kestro::build_runtime_record(parts[0], parts[1], parts[2], facts)) {
    if (runtime->machine.size() > 32 || runtime->php_extension_build.size() > 64) __builtin_trap();
    if (!kestro::extension_build_matches(runtime->php_extension_build, runtime->zend_module_api,
                                         runtime->thread_safety == "ZTS"))
      __builtin_trap();
    auto again = kestro::parse_runtime(kestro::compact_json(kestro::write_runtime_json(*runtime)));
    if (!again || !(*again == *runtime)) __builtin_trap();
  }
  if (auto probe = kestro::parse_load_probe(input)) {
    auto again = kestro::parse_load_probe(kestro::compact_json(kestro::write_load_probe_json(*probe)));
    if (!again || !(*again == *probe)) __builtin_trap();
    (void)kestro::accept_load_probe(*probe, kestro::Runtime{}, "1.0.0");
  }
  if (auto receipt = kestro::parse_receipt_json(input)) {
    // The written form reads back to itself.
    const std::string text = kestro::render_receipt_json(*receipt);
    auto again = kestro::parse_receipt_json(text);
    if (!again || kestro::render_receipt_json(*again) != text) __builtin_trap();
  }
  (void)kestro::parse_runtime(input);
  (void)kestro::ini_safe_module_path(input, "windows");
  return 0;
}
