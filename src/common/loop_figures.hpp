// What the event loop of a thread tells about its readiness waits to code above it that must know
// whether something it read came after a request arrived (the memo of missing paths). The server
// keeps one record per thread, filled from the net::Loop that the thread serves on, and hands it
// with every connection, hence every request, that the loop serves. The figures are read where
// the loop keeps them, with no call; a record with no loop holds nothing, and nothing can be
// concluded from it.
#pragma once

#include <cstdint>

namespace kestro {

struct LoopFigures {
  // The readiness waits the loop has begun. A figure that has not moved since some earlier
  // moment means that no wait began since: whatever a wait reported was reported before then.
  const std::uint64_t* waits = nullptr;
  // Moves whenever one of the loop's waits may have found the watched descriptor (see `watch`)
  // readable: it reported it, or filled its room for reports and may have left that one unread;
  // also when another descriptor comes to be watched. While it stands still between two moments,
  // every wait that returned in between looked at the whole readiness set and found the watched
  // descriptor not readable.
  const std::uint64_t* watch_reports = nullptr;
  // The bytes the loop's connections received through the receives the loop counts (TLS, and
  // HTTP/2 in cleartext): each count is added once its receive returned.
  const std::uint64_t* bytes_received = nullptr;
  // Makes `fd` (edge-triggered, for input) the one descriptor whose readiness the loop's waits
  // keep to themselves, in place of any before; false when the system refused.
  bool (*watch)(void* loop, int fd) noexcept = nullptr;
  // Closes `fd`, which nothing uses any more, with the operations of the loop's turn in progress
  // (in their batch, when the loop makes one) when called on the loop's thread; otherwise at once.
  void (*close_soon)(void* loop, int fd) noexcept = nullptr;
  void* loop = nullptr;
  // Moves whenever the record comes to name another loop or none: figures taken under two
  // serials belong to different loops and are never compared. 0 only while no loop was named.
  std::uint64_t serial = 0;

  bool has_loop() const noexcept { return waits != nullptr && serial != 0; }
};

}  // namespace kestro
