// Output that connections hand over during one turn of their thread's event loop and that the
// thread sends for all of them at once, in one system call, just before the loop next waits for
// readiness (the program's epoll_wait, see readiness_waits.cpp, calls send_deferred_before_wait).
// On this machine a system call's entry and exit cost more than the work of a small send, so one
// call for the whole turn's answers instead of one each is most of what a small answer costs.
//
// Each send of the batch is made on a non-blocking socket as a direct send would be: it takes
// what the socket takes at once and never waits. Bytes the socket did not take stay with their
// connection, which is told (DeferredSend's `stuck` callback, on the loop's thread, before the
// wait) and writes them itself. Everything here is used from one thread: the thread of the loop
// that owns the connection.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kestro::platform {

struct SendBatch;

// What a connection has handed to its thread's batch: one pointer, null while nothing waits, so
// that an idle connection pays for no more. The bytes and the state of their sending live in a
// block taken from the thread's spare ones when the first bytes are handed over and given back
// once they have all gone.
class DeferredSend {
 public:
  // Called from the batch's send when the bytes could not all go out (the socket was full, or
  // the send failed: error() tells). It must not destroy the DeferredSend; it may cancel the
  // connection's pending operations, whose completions the loop then runs.
  using Stuck = void (*)(void* owner) noexcept;

  // The most bytes one connection may have waiting for the batch.
  static constexpr std::size_t kLimit = 16 * 1024;

  DeferredSend() noexcept = default;
  // Leaves the batch; bytes still waiting are dropped.
  ~DeferredSend() { clear(); }
  DeferredSend(const DeferredSend&) = delete;
  DeferredSend& operator=(const DeferredSend&) = delete;

  // True when the calling thread sends in batches (its batch is set up on the first call; false
  // where the system offers no way to, or batching is switched off).
  static bool available() noexcept;

  // True when `bytes` more fit within kLimit.
  bool fits(std::size_t bytes) const noexcept { return waiting() + bytes <= kLimit; }
  // Copies the `count` pieces behind the bytes already waiting, for the socket `fd`, and joins
  // the calling thread's batch if not in it. Only after fits(); false (nothing taken) when no room
  // could be had.
  bool append(int fd, const iovec* pieces, std::size_t count) noexcept;
  // Names who the batch tells when the waiting bytes cannot all go out. The name is kept with the
  // bytes: it is given after appending, before the thread's loop next waits, and holds until they
  // have all gone.
  void tell(void* owner, Stuck stuck) noexcept {
    if (block_ != nullptr) {
      block_->owner = owner;
      block_->stuck = stuck;
    }
  }

  // The bytes waiting to be sent.
  std::size_t waiting() const noexcept { return block_ == nullptr ? 0 : block_->size - block_->sent; }
  bool empty() const noexcept { return block_ == nullptr || block_->size == block_->sent; }
  // The error the batch's send met (an errno value), 0 when none.
  int error() const noexcept { return block_ == nullptr ? 0 : block_->error; }

  // Sends the waiting bytes now, as far as the socket takes them without waiting: 0 when all
  // went, EAGAIN when some are left, else the error (kept in error()).
  int send_now() noexcept;
  // Drops the waiting bytes and leaves the batch.
  void clear() noexcept;

 private:
  friend struct SendBatch;

  // The head of a block; the bytes follow it.
  struct Block {
    void* owner = nullptr;
    Stuck stuck = nullptr;
    SendBatch* batch = nullptr;  // the batch joined last
    int fd = -1;
    std::int32_t slot = -1;  // the place in the thread's batch, -1 when not in it
    std::uint32_t capacity = 0;  // of the bytes
    std::uint32_t size = 0;
    std::uint32_t sent = 0;
    int error = 0;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  void release() noexcept;
  // Notes that the batch sent `n` bytes (or met `-n` as an error); true when some are left.
  bool sent_by_batch(long n) noexcept;

  Block* block_ = nullptr;
};

// Sends what the calling thread's connections handed over since its last call. True when a
// connection was told that its bytes could not all go out: its loop then has work queued, and the
// wait that follows must not block.
bool send_deferred_before_wait() noexcept;

// Switches batching off (or on again) for threads whose batch is not yet set up (for tests of
// the direct path).
void set_deferred_sends_enabled(bool enabled) noexcept;

}  // namespace kestro::platform
