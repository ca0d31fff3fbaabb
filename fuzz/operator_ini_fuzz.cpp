// Operator INI texts and the validator's report: the section scan of an INI file, and the check of
// the JSON report that the PHP validator prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestro::php_worker::scan_ini_sections("/etc/php/operator.ini", text);
  (void)kestro::php_worker::check_validator_report(text, "8.2.36");
  const std::string_view trimmed = kestro::trim_unicode_whitespace(text);
  if (trimmed.size() > text.size() || trimmed.data() < text.data()) __builtin_trap();
  return 0;
}
