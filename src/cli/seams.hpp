// Stand-ins for the operations that the modes of other subsystems provide and that this build does
// not have yet. Each one fails with an error that names its mode. Each is replaced by the real
// operation when it lands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"

namespace kestro::seam {

// Mode bodies.
Result<Json> install_kestrocache_module(const KestroCacheRequest& request);
Result<Json> kestrocache_action(const KestroCacheRequest& request);  // ini

}  // namespace kestro::seam
