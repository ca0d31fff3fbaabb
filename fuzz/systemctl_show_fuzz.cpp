// Output of `systemctl show`, whatever it holds: every record read back from its own lines gives
// the same records, and a command property's executable is the text between its markers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/systemd.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto units = kestro::platform::parse_systemctl_show(input);
  if (!units) return 0;
  std::string again;
  for (const auto& unit : *units) {
    require(!unit.lines().empty());
    if (!again.empty()) again += '\n';
    for (const auto& [name, value] : unit.lines()) {
      require(!name.empty() && name.find('=') == std::string::npos && name.find('\n') == std::string::npos);
      require(unit.value(name).has_value());
      again += name + "=" + value + "\n";
      if (auto path = kestro::platform::exec_property_path(value)) {
        require(!path->empty() && value.starts_with("{ path=" + *path + " ; argv[]="));
        require(path->find(" ; argv[]=") == std::string::npos);
      }
    }
  }
  auto reread = kestro::platform::parse_systemctl_show(again);
  require(reread && *reread == *units);
  return 0;
}
