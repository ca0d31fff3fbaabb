#include "cli/service.hpp"

#include <string>

namespace kestro {

Status validate_service_name(std::string_view name) {
  constexpr std::string_view kPrefix = "kestrohttp-";
  constexpr std::string_view kLegacyPrefix = "zorv-web-";
  constexpr size_t kMaxLength = 63;
  const bool prefixed = (name.starts_with(kPrefix) && name.size() > kPrefix.size()) ||
                        (name.starts_with(kLegacyPrefix) && name.size() > kLegacyPrefix.size());
  if (!prefixed)
    return Error("service name must start with '" + std::string(kPrefix) + "' and have a suffix",
                 ErrorKind::invalid_input);
  if (name.size() > kMaxLength)
    return Error("service name too long (max " + std::to_string(kMaxLength) + ")", ErrorKind::invalid_input);
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return Error("service name must be ASCII letters, digits, '-' or '_' only", ErrorKind::invalid_input);
  }
  return ok();
}

}  // namespace kestro
