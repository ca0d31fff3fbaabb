// The console of a command mode: whether a person sits at standard input and standard error, and
// one answer line read from standard input.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace kestro::platform {

// Whether standard input, or standard error, is attached to a terminal (isatty). Files, pipes and
// the null device are not.
bool standard_input_is_terminal() noexcept;
bool standard_error_is_terminal() noexcept;

// Reads from standard input up to and including the first line feed, up to the end of input, or
// until `limit` bytes were read, whichever comes first, and never a byte beyond: what follows stays
// for the next read. An interrupted read is retried; other read errors are the operating system's.
// One reader at a time: concurrent callers wait for each other.
Result<std::string> read_standard_input_line(std::size_t limit);

}  // namespace kestro::platform
