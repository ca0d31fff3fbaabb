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

// One descriptor per thread whose readiness the thread's own waits hear of and keep to
// themselves: it is added, edge-triggered and for input, to the one wait set this thread waits
// on, and a wait that reports it readable moves watch_alerts_on_this_thread() and hands the event
// loop nothing for it. False (nothing added) where that cannot be relied on: the thread has not
// waited yet, has waited on more than one set, or shares its set with another thread. Closing
// the descriptor ends the watch; a later call may add another.
bool watch_readable_on_this_thread(int fd) noexcept;

// A figure that has not moved between two moments of this thread means that every readiness
// wait of the thread that returned in between looked at the whole of its wait set, which holds
// the watched descriptor, and none found it readable: a change of the descriptor's readiness that
// happened before such a wait's look is reported by that wait. Waits on another set, waits that
// filled their whole event list (they may have left reports unread), a set that another thread
// came to wait on or that was made anew, and a wait that reported the descriptor each move it;
// so does every call on a thread with no descriptor watched.
std::uint64_t watch_alerts_on_this_thread() noexcept;

// An event loop that makes the calling thread's readiness waits itself and keeps the figures
// above: `waits`, the waits it has begun, and `alerts`, which moves whenever one of its waits may
// have found the descriptor it watches readable (it reported it, or may have left its report
// unread). `watch(loop, fd)` makes `fd` that descriptor in place of any before (false when it
// cannot). The figures are read where they live, with no call; they must stay while named.
struct LoopWaits {
  const std::uint64_t* waits = nullptr;
  const std::uint64_t* alerts = nullptr;
  bool (*watch)(void* loop, int fd) noexcept = nullptr;
  void* loop = nullptr;
};

// Names the loop whose waits the calling thread's figures follow from now on (null: the program's
// epoll_wait calls again). The thread's waits must all be that loop's then, as far as the sockets
// a request can arrive on are concerned: a wait that reports such a socket is one of its waits.
void set_loop_waits_on_this_thread(const LoopWaits* loop) noexcept;

}  // namespace kestro::platform
