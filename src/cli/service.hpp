// The service-name rule shared by --service-run and the service actions.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace kestro {

// A service name begins with "kestrohttp-" or "zorv-web-" and has at least one more byte, is at
// most 63 bytes long, and holds only ASCII letters, digits, '-' and '_'.
Status validate_service_name(std::string_view name);

}  // namespace kestro
