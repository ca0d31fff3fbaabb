// Counts the program's heap allocations: a benchmark linked with allocation_count.cpp replaces the
// global operator new with one that counts each call.
#pragma once

#include <cstdint>

namespace kestro::bench {

// Allocations made so far by every thread.
std::uint64_t allocation_count() noexcept;

}  // namespace kestro::bench
