/*
 * Answers two questions about the running process, its id and how many CPUs it may use, and checks
 * at compile time that kMaxUnixSocketPath matches the system's sun_path.
 */
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/cpu.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

static_assert(kMaxUnixSocketPath + 1 == sizeof(sockaddr_un::sun_path));

std::uint32_t current_process_id() noexcept {
  return static_cast<std::uint32_t>(::getpid());
}

std::size_t usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process pinned to 2 of 16 CPUs gets 2; the online count is only the fallback, and the result
  // is never below 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace kestro::platform
