// The processor facts the server sizes its event loops by.
#pragma once

#include <cstddef>

namespace kestro::platform {

// The CPUs this process may run on (its CPU affinity), at least 1.
std::size_t usable_cpu_count() noexcept;

}  // namespace kestro::platform
