// Bytes a writer hands to its socket's loop and does not wait for: they are copied, and the loop
// sends them as one of the operations of its turn (in the turn's io_uring submission, with the
// receives and sends of everything else the turn did), going on by itself when the socket takes
// only part of them. A writer that hands over a small answer this way pays for no system call of
// its own.
//
// The writer keeps its order by sending nothing beside the handed bytes while they wait: it takes
// them back first (send_now) or waits until they have gone. A failed send is kept (error()) and
// the owner named with tell() is told from a turn of the loop. Everything here runs on the thread
// of the socket's loop.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "net/net.hpp"

namespace kestro::net {

class HandedSend {
 public:
  // Called from a turn of the loop once a send of the handed bytes failed (error() tells). It must
  // not destroy the HandedSend; it may cancel the socket's pending operations.
  using Failed = void (*)(void* owner) noexcept;

  // The most bytes one writer may have waiting.
  static constexpr std::size_t kLimit = 16 * 1024;

  HandedSend() noexcept = default;
  // Takes the waiting bytes back from the loop and drops them.
  ~HandedSend() { clear(); }
  HandedSend(const HandedSend&) = delete;
  HandedSend& operator=(const HandedSend&) = delete;

  // True when `bytes` more fit within kLimit.
  bool fits(std::size_t bytes) const noexcept { return waiting() + bytes <= kLimit; }
  // Copies the `count` pieces behind the bytes waiting and has the loop of `socket` send them.
  // False (nothing taken) when they do not fit, no memory could be had, the socket is closed or
  // another write of it is pending.
  bool append(Socket& socket, const iovec* pieces, std::size_t count) noexcept;
  // Names whom a failed send tells. Kept while bytes wait (given again after each append).
  void tell(void* owner, Failed failed) noexcept;

  // The bytes not sent yet.
  std::size_t waiting() const noexcept;
  bool empty() const noexcept { return waiting() == 0; }
  // The error a send of the bytes met (an errno value), 0 when none.
  int error() const noexcept;

  // Takes the waiting bytes back from the loop and sends what `socket` takes of them now: 0 when
  // all went, EAGAIN when some are left (they are the caller's to send from here on: send_now
  // again once the socket has room), else the error (kept in error()).
  int send_now(Socket& socket) noexcept;
  // Takes the waiting bytes back from the loop and drops them.
  void clear() noexcept;

 private:
  struct Block;
  static void on_done(detail::Op& op, bool run) noexcept;
  // Takes the outcome of the loop's send so far into the block: nothing is with the loop after.
  void take_back() noexcept;
  void start() noexcept;
  void release() noexcept;

  Block* block_ = nullptr;
};

}  // namespace kestro::net
