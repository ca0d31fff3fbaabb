// The operating-system layer: every facility that the server would take from Windows is reached
// through this directory, with a Linux back end.
#pragma once

#include <cstdint>

namespace kestro::platform {

// The id of the running process.
std::uint32_t current_process_id() noexcept;

}  // namespace kestro::platform
