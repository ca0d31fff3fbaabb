// What the in-place installation, the scheduled installation and the service actions share of the
// installed engine.
#pragma once

#include <string>

#include "common/error.hpp"

namespace kestro::updates {

// The canonical path of the running program's own file. It must be a regular file, not reached
// through a link of its own: "installed engine must be a regular executable". Failures to read
// or resolve it are the operating system's errors.
Result<std::string> installed_engine_path();

}  // namespace kestro::updates
