#include "server/waiting_connections.hpp"

#include <boost/asio/post.hpp>
#include <limits>

namespace kestro {

namespace detail {

// The entries of one thread's connections, in no order.
struct WaitingShard {
  WaitingShard(std::thread::id owner_thread, boost::asio::any_io_executor owner_loop)
      : thread(owner_thread), loop(std::move(owner_loop)) {}

  const std::thread::id thread;
  const boost::asio::any_io_executor loop;
  std::mutex mutex;  // over the list and the entries' links
  WaitingEntry* first = nullptr;

  void link(WaitingEntry& entry) {
    std::lock_guard lock(mutex);
    entry.prev_ = nullptr;
    entry.next_ = first;
    if (first) first->prev_ = &entry;
    first = &entry;
  }
  void unlink(WaitingEntry& entry) noexcept {
    std::lock_guard lock(mutex);
    if (entry.prev_) {
      entry.prev_->next_ = entry.next_;
    } else {
      first = entry.next_;
    }
    if (entry.next_) entry.next_->prev_ = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
  }

  // Tells the connections of this shard whose slots were taken, one at a time. Runs on the
  // shard's loop: an entry is only destroyed there, so the one found stays valid once the lock is
  // let go, until its connection has been told.
  void tell_taken() {
    for (;;) {
      WaitingEntry* found = nullptr;
      {
        std::lock_guard lock(mutex);
        for (WaitingEntry* e = first; e; e = e->next_) {
          std::int64_t expected = WaitingEntry::kTaken;
          if (e->state_.compare_exchange_strong(expected, WaitingEntry::kReclaimed, std::memory_order_acq_rel)) {
            found = e;
            break;
          }
        }
      }
      if (!found) return;
      found->reclaimed_(found->target_);
    }
  }
};

}  // namespace detail

namespace {

std::atomic<std::uint64_t> next_registry_id{1};

// The shard the calling thread last used, and the registry it belongs to.
struct ShardCache {
  std::uint64_t registry = 0;
  detail::WaitingShard* shard = nullptr;
};
thread_local ShardCache shard_cache;

}  // namespace

void WaitingEntry::join(WaitingConnections& registry, const boost::asio::any_io_executor& loop, Reclaimed reclaimed,
                        void* target) {
  leave();
  reclaimed_ = reclaimed;
  target_ = target;
  state_.store(kServing, std::memory_order_relaxed);
  shard_ = &registry.shard_of_this_thread(loop);
  shard_->link(*this);
}

void WaitingEntry::leave() noexcept {
  if (!shard_) return;
  shard_->unlink(*this);
  shard_ = nullptr;
}

WaitingConnections::WaitingConnections() : id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

WaitingConnections::~WaitingConnections() = default;

detail::WaitingShard& WaitingConnections::shard_of_this_thread(const boost::asio::any_io_executor& loop) {
  ShardCache& cache = shard_cache;
  if (cache.registry == id_) return *cache.shard;
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  detail::WaitingShard* shard = nullptr;
  for (const auto& s : shards_) {
    if (s->thread == self) shard = s.get();
  }
  if (!shard) shard = shards_.emplace_back(std::make_unique<detail::WaitingShard>(self, loop)).get();
  cache = ShardCache{id_, shard};
  return *shard;
}

bool WaitingConnections::reclaim_oldest(const std::shared_ptr<void>& keep) {
  // The entry found may stop waiting before it is claimed; then the next oldest is looked for.
  // A few tries are enough: each failed one means a connection went on serving meanwhile.
  constexpr int kTries = 4;
  std::lock_guard registry(mutex_);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    detail::WaitingShard* oldest_shard = nullptr;
    WaitingEntry* oldest = nullptr;
    std::int64_t oldest_since = std::numeric_limits<std::int64_t>::max();
    for (const auto& shard : shards_) {
      std::lock_guard lock(shard->mutex);
      for (WaitingEntry* e = shard->first; e; e = e->next_) {
        const std::int64_t since = e->state_.load(std::memory_order_acquire);
        if (since > 0 && since < oldest_since) {
          oldest_since = since;
          oldest = e;
          oldest_shard = shard.get();
        }
      }
    }
    if (!oldest) return false;
    std::lock_guard lock(oldest_shard->mutex);
    // Still linked (the entry may have gone since the shard's lock was let go): looked up again.
    bool linked = false;
    for (WaitingEntry* e = oldest_shard->first; e && !linked; e = e->next_) linked = e == oldest;
    if (!linked) continue;
    std::int64_t expected = oldest_since;
    if (!oldest->state_.compare_exchange_strong(expected, WaitingEntry::kTaken, std::memory_order_acq_rel)) continue;
    // Posted while the shard holds a live entry: its loop is still running.
    boost::asio::post(oldest_shard->loop, [keep, shard = oldest_shard] { shard->tell_taken(); });
    return true;
  }
  return false;
}

std::size_t WaitingConnections::waiting_count() const {
  std::lock_guard registry(mutex_);
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    for (const WaitingEntry* e = shard->first; e; e = e->next_) {
      if (e->state_.load(std::memory_order_acquire) > 0) ++count;
    }
  }
  return count;
}

}  // namespace kestro
