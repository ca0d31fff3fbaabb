#include <unistd.h>

#include "platform/platform.hpp"

namespace kestro::platform {

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace kestro::platform
