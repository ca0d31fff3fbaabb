// The host minimum against a given kernel release, for tests; check_host_minimum reads the
// release of the running kernel.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace kestro::detail {

// check_host_minimum on a host whose kernel release (uname -r) is `release`.
Status check_host_minimum_on(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version,
                             std::string_view release);

}  // namespace kestro::detail
