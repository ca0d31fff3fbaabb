#include "platform/readiness_waits.hpp"

#include <sys/epoll.h>

namespace kestro::platform {

namespace {
thread_local std::uint64_t readiness_waits = 0;
thread_local bool arrived_before_wait = false;
}  // namespace

std::uint64_t readiness_waits_on_this_thread() noexcept { return readiness_waits; }

void set_request_arrived_before_wait(bool arrived) noexcept { arrived_before_wait = arrived; }
bool request_arrived_before_wait() noexcept { return arrived_before_wait; }

}  // namespace kestro::platform

// The program's epoll_wait: counted before it waits, so that a wait that reports anything has
// moved the figure by the time its report is acted on. The wait itself is the system's
// (epoll_pwait with no signal mask is epoll_wait).
extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  ++kestro::platform::readiness_waits;
  return ::epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}
