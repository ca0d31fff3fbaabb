// The io_uring ring of one thread's batched system calls: only that thread submits to it, and it
// reaps every completion itself right away.
#pragma once

#include <liburing.h>

namespace kestro::platform {

// Sets `ring` up with `entries` entries, with the single-submitter flags where the system knows
// them; false (nothing set up) where io_uring cannot be used.
inline bool set_up_thread_ring(io_uring& ring, unsigned entries) noexcept {
  if (::io_uring_queue_init(entries, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) != 0 &&
      ::io_uring_queue_init(entries, &ring, 0) != 0) {
    return false;
  }
  (void)::io_uring_register_ring_fd(&ring);  // a cheaper submission where the system offers it
  return true;
}

}  // namespace kestro::platform
