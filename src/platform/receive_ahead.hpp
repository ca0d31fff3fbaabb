// Receives for the sockets that one readiness wait of a thread's event loop reports readable, all
// of them in one system call, before the loop runs the completions of their waits; each socket's
// reader then finds its bytes already received instead of making a receive call of its own. On
// this machine a system call's entry and exit cost more than a small receive, so one call for all
// of a turn's receives instead of one each is a good part of what a small request costs.
//
// A reader that is about to wait for its socket's next edge, the socket being drained (its last
// receive found it empty), says so with ReceiveAhead::expect(). When the thread's next readiness
// wait reports that socket readable (or failed), the receive is made for it into a buffer of the
// thread's; the reader's wait completes as usual and the reader takes the outcome with take()
// instead of receiving. A reader leaves with done() when its wait completes, however it completes
// (a cancelled wait too: bytes received for it stay with it until taken), and when it is
// destroyed, which must be before the thread's loop waits again once its socket is closed: so a
// socket whose descriptor number is reused never receives for the old one. With only one such socket reported by a wait, nothing
// is received ahead (a batch of one costs more than a direct receive).
//
// The readiness wait's events are matched by the key they carry (the event loop's record of the
// socket); a key nobody expects is never followed. Everything here is used from one thread: the
// thread of the loop that runs the socket.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kestro::platform {

struct ReceiveBatch;

class ReceiveAhead {
 public:
  // The most bytes received ahead for one socket (what one read of the reader asks for).
  static constexpr std::size_t kSize = 4096;

  ReceiveAhead() noexcept = default;
  ~ReceiveAhead();
  ReceiveAhead(const ReceiveAhead&) = delete;
  ReceiveAhead& operator=(const ReceiveAhead&) = delete;

  // True when the calling thread receives ahead (set up on the first call; false where the
  // system offers no way to, or receiving ahead is switched off).
  static bool available() noexcept;

  // The socket `fd`, drained, waits for its next edge; `key` is what its readiness events carry.
  // Nothing is done while an outcome is held (the reader takes that first).
  void expect(const void* key, int fd) noexcept;
  // The wait has completed: nothing more is received for the socket until the next expect().
  // An outcome already received is kept.
  void done() noexcept;

  // True when an outcome waits to be taken.
  bool holds() const noexcept { return entry_ != nullptr && entry_->result != kNone; }
  // Takes the outcome: the bytes received are copied to `out` (room for kSize) and their number
  // returned; 0 for the end of the stream; a negative errno value for a failure (-EAGAIN: nothing
  // was there after all). Only after holds().
  long take(void* out) noexcept;
  // True when the socket was reported readable again after the receive ahead was made (before
  // done()): it may hold more than was taken.
  bool more_reported() const noexcept { return entry_ != nullptr && entry_->more; }

 private:
  friend struct ReceiveBatch;
  static constexpr int kNone = std::numeric_limits<int>::min();

  // A reader's state while it expects or holds an outcome, taken from its thread's spare ones, so
  // that a reader costs one pointer the rest of the time.
  struct Entry {
    const void* key = nullptr;
    char* data = nullptr;  // the bytes received, while an outcome with bytes is held
    int fd = -1;
    int result = kNone;  // what the receive returned (at most kSize, or a negative errno value)
    bool listed = false;     // in the batch's table (expecting, or holding an outcome)
    bool expecting = false;  // between expect() and done()
    bool more = false;
  };

  // Gives the entry back once it neither expects nor holds.
  void release_if_idle() noexcept;

  Entry* entry_ = nullptr;
};

// Receives ahead for the expecting sockets among the `count` events a readiness wait of the
// calling thread reported (called by the program's epoll_wait, before the events reach the loop).
void receive_ahead(const epoll_event* events, int count) noexcept;

// How many receives all threads made ahead so far (for tests and measurements).
std::uint64_t receives_made_ahead() noexcept;

// Switches receiving ahead off (or on again) for threads whose batch is not yet set up (for
// tests of the direct path).
void set_receive_ahead_enabled(bool enabled) noexcept;

}  // namespace kestro::platform
