// How often the calling thread has asked the system for readiness, and what a connection knows
// about the request it is about to start: every epoll_wait of the program (the event loops'
// reactors call it) passes through a definition of epoll_wait that this layer gives the program,
// which counts the call on the calling thread before it waits.
#pragma once

#include <cstdint>

namespace kestro::platform {

// The number of readiness waits the calling thread has begun so far. A figure that has not moved
// since some earlier moment means that no wait began since: whatever a wait reported to this
// thread since then was reported before that moment. 0 on a thread whose waits are not counted
// (nothing can be concluded from the figure there).
std::uint64_t readiness_waits_on_this_thread() noexcept;

// Set by a connection around the start of one request on this thread: the request's first bytes
// had arrived before the thread's last readiness wait returned. A connection knows it when its
// socket held nothing when it began to wait and a wait then reported the socket readable, since
// the system reports bytes that have arrived by the time it looks.
void set_request_arrived_before_wait(bool arrived) noexcept;
bool request_arrived_before_wait() noexcept;

}  // namespace kestro::platform
