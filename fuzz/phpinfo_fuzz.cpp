// PHP information reports: the row lookup in both forms and the scanned-file list. The first line
// of the input is the row name looked up, the rest the report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_workers/php_worker.hpp"
#include "platform/phpinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, newline);
  const std::string_view report = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  (void)kestro::platform::phpinfo_value(report, key);
  (void)kestro::platform::phpinfo_cell_text(report);
  for (const auto& file : kestro::php_worker::parse_scanned_ini_files(report)) {
    // Pieces are trimmed and never empty.
    if (file.empty() || file.front() == ' ' || file.back() == ' ') __builtin_trap();
  }
  return 0;
}
