// A unit file's text, whatever it holds: the settings read from one section carry no line break,
// their keys no "=", and written back as a unit (where the writer takes them) they read back the
// same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/systemd.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string_view section : {"Service", "Unit"}) {
    std::vector<kestro::platform::UnitSetting> settings = kestro::platform::unit_file_settings(input, section);
    for (const auto& setting : settings) {
      require(setting.key.find('=') == std::string::npos && setting.key.find('\n') == std::string::npos);
      require(setting.value.find('\n') == std::string::npos);
    }
    const std::array<kestro::platform::UnitSection, 1> sections = {
        kestro::platform::UnitSection{std::string(section), settings}};
    auto text = kestro::platform::unit_text(sections);
    if (!text) continue;
    require(kestro::platform::unit_file_settings(*text, section) == settings);
  }
  return 0;
}
