// The connections that wait for a request, for the moment every connection slot is taken: a new
// connection then takes the slot of the one that has waited longest (for its first request
// bytes, or for the next request of a keep-alive connection), which is closed without an answer.
// A client that opens connections and sends nothing can thus keep no one else out; only
// connections in the middle of a request hold their slots against newcomers.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {

class WaitingConnections;

namespace detail {
struct WaitingShard;
}

// One connection's entry. It is made, used and destroyed on the connection's event loop, which
// runs on one thread; only the claim of its slot comes from another thread.
class WaitingEntry {
 public:
  using clock = std::chrono::steady_clock;
  // Called on the connection's loop once a new connection has taken the slot: the connection
  // ends at once, without an answer.
  using Reclaimed = void (*)(void* target);

  WaitingEntry() = default;
  ~WaitingEntry() { leave(); }
  WaitingEntry(const WaitingEntry&) = delete;
  WaitingEntry& operator=(const WaitingEntry&) = delete;

  // Enters the registry of the connection's slots, on the calling thread, whose event loop is
  // `loop`; `reclaimed(target)` is how the connection hears that its slot was taken.
  void join(WaitingConnections& registry, const boost::asio::any_io_executor& loop, Reclaimed reclaimed,
            void* target);
  // Leaves it (the connection no longer holds a slot); also done on destruction.
  void leave() noexcept;

  // The connection now waits for a request (its first bytes, or the next request): from `since`
  // on, a new connection may take its slot. Nothing happens once the slot has been taken.
  void waiting(clock::time_point since) noexcept {
    std::int64_t expected = kServing;
    const std::int64_t at = std::max<std::int64_t>(since.time_since_epoch().count(), 1);
    state_.compare_exchange_strong(expected, at, std::memory_order_acq_rel, std::memory_order_relaxed);
  }
  // The connection stops waiting (bytes arrived, or it ends): true when it still holds its slot,
  // false when a new connection took it meanwhile and the connection must end at once.
  bool serving() noexcept {
    std::int64_t current = state_.load(std::memory_order_acquire);
    while (current > 0) {
      if (state_.compare_exchange_weak(current, kServing, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return current == kServing;
  }
  // Whether a new connection took the slot.
  bool taken() const noexcept { return state_.load(std::memory_order_acquire) < 0; }

 private:
  friend class WaitingConnections;
  friend struct detail::WaitingShard;
  static constexpr std::int64_t kServing = 0;
  static constexpr std::int64_t kTaken = -1;     // claimed; the loop has not been told yet
  static constexpr std::int64_t kReclaimed = -2;  // claimed, and the loop has been told

  // kServing, kTaken or kReclaimed, or since when the connection waits (steady clock ticks).
  std::atomic<std::int64_t> state_{kServing};
  detail::WaitingShard* shard_ = nullptr;  // null while not joined
  WaitingEntry* prev_ = nullptr;
  WaitingEntry* next_ = nullptr;
  Reclaimed reclaimed_ = nullptr;
  void* target_ = nullptr;
};

// Every joined entry, in one shard per thread that has one (each shard behind a lock of its own,
// which only its thread takes but for a reclaim).
class WaitingConnections {
 public:
  WaitingConnections();
  ~WaitingConnections();
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Claims the slot of the connection that has waited longest and has its loop end it (`keep`
  // keeps the registry alive until then). False when no connection waits.
  bool reclaim_oldest(const std::shared_ptr<void>& keep);
  // The number of joined entries that wait now (for tests).
  std::size_t waiting_count() const;

 private:
  friend class WaitingEntry;
  detail::WaitingShard& shard_of_this_thread(const boost::asio::any_io_executor& loop);

  const std::uint64_t id_;  // tells registries apart in the threads' shard caches
  mutable std::mutex mutex_;  // over shards_; taken before any shard's lock
  std::vector<std::unique_ptr<detail::WaitingShard>> shards_;
};

}  // namespace kestro
