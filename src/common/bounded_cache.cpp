// The bounded in-memory cache: least recently used eviction under a byte and an entry limit.
#include "common/bounded_cache.hpp"

#include <algorithm>

namespace kestro {

namespace {

std::atomic<std::uint64_t> next_cache_id{1};

}  // namespace

// The small entries this thread found in its caches, each shared with its cache: while the entry
// is not marked removed, it is still in the cache, under the same key and validator, and a hit
// needs neither the cache's mutex nor its table. Each slot hands out references counted on a
// count of the thread's own (`local`), which keeps one reference to the cache's value. `recent`
// holds the last entries this thread hit in a table, by cache and hash: the candidates for a
// slot.
struct BoundedCache::Front {
  struct Slot {
    std::uint64_t cache = 0;  // 0: empty
    std::size_t hash = 0;
    std::shared_ptr<Node> node;
    std::shared_ptr<const void> local;
    void release() noexcept {
      cache = 0;
      node.reset();
      local.reset();
    }
  };
  struct Recent {
    std::uint64_t cache = 0;
    std::size_t hash = 0;
  };
  std::array<Slot, front_slots> slots;
  std::size_t next = 0;
  std::array<Recent, front_recent> recent;
  std::size_t next_recent = 0;

  // Whether this thread hit the entry of `cache` with `hash` in a table lately; if not, it is
  // noted as hit now.
  bool hit_lately(std::uint64_t cache, std::size_t hash) noexcept {
    for (const Recent& r : recent)
      if (r.cache == cache && r.hash == hash) return true;
    recent[next_recent] = Recent{cache, hash};
    next_recent = (next_recent + 1) % recent.size();
    return false;
  }

  static Front& of_this_thread() noexcept {
    thread_local Front front;
    return front;
  }
};

BoundedCache::BoundedCache(std::uint64_t max_bytes, std::uint64_t max_entries)
    : max_bytes_(max_bytes), max_entries_(max_entries), id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)) {}

void BoundedCache::touch(Node& node) noexcept {
  // An entry that holds the clock's value already is the most recently used one (every stamp is
  // a fresh clock value): nothing moves, and threads hitting one hot entry write nothing shared.
  if (node.stamp.load(std::memory_order_relaxed) == clock_.load(std::memory_order_relaxed)) return;
  node.stamp.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void BoundedCache::order_place(std::size_t index, Aged aged) noexcept {
  aged.node->order_index = index;
  order_[index] = aged;
}

void BoundedCache::order_sift_up(std::size_t index) noexcept {
  const Aged moving = order_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (order_[parent].stamp <= moving.stamp) break;
    order_place(index, order_[parent]);
    index = parent;
  }
  order_place(index, moving);
}

void BoundedCache::order_sift_down(std::size_t index) noexcept {
  const Aged moving = order_[index];
  const std::size_t n = order_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= n) break;
    if (child + 1 < n && order_[child + 1].stamp < order_[child].stamp) ++child;
    if (moving.stamp <= order_[child].stamp) break;
    order_place(index, order_[child]);
    index = child;
  }
  order_place(index, moving);
}

void BoundedCache::order_push(Node& node, std::uint64_t stamp) {
  order_.push_back(Aged{stamp, &node});
  order_sift_up(order_.size() - 1);
}

void BoundedCache::order_remove(std::size_t index) noexcept {
  const std::size_t last = order_.size() - 1;
  if (index != last) {
    const std::uint64_t removed = order_[index].stamp;
    order_place(index, order_[last]);
    order_.pop_back();
    if (order_[index].stamp < removed) {
      order_sift_up(index);
    } else {
      order_sift_down(index);
    }
  } else {
    order_.pop_back();
  }
}

std::shared_ptr<BoundedCache::Node>* BoundedCache::find_locked(std::string_view key, std::size_t hash) noexcept {
  if (buckets_.empty()) return nullptr;
  std::shared_ptr<Node>* link = &buckets_[hash & (buckets_.size() - 1)];
  while (*link) {
    Node& node = **link;
    if (node.hash == hash && node.key == key) return link;
    link = &node.next;
  }
  return nullptr;
}

std::shared_ptr<BoundedCache::Node>& BoundedCache::link_of_locked(const Node& node) noexcept {
  std::shared_ptr<Node>* link = &buckets_[node.hash & (buckets_.size() - 1)];
  while (link->get() != &node) link = &(*link)->next;
  return *link;
}

void BoundedCache::link_locked(std::shared_ptr<Node> node) {
  if (count_ + 1 > buckets_.size()) {
    std::vector<std::shared_ptr<Node>> grown(std::max<std::size_t>(16, buckets_.size() * 2));
    for (std::shared_ptr<Node>& head : buckets_) {
      while (head) {
        std::shared_ptr<Node> moving = std::move(head);
        head = std::move(moving->next);
        std::shared_ptr<Node>& into = grown[moving->hash & (grown.size() - 1)];
        moving->next = std::move(into);
        into = std::move(moving);
      }
    }
    buckets_ = std::move(grown);
  }
  std::shared_ptr<Node>& head = buckets_[node->hash & (buckets_.size() - 1)];
  node->next = std::move(head);
  head = std::move(node);
  ++count_;
}

std::shared_ptr<BoundedCache::Node>& BoundedCache::oldest_locked() {
  for (;;) {
    Aged& top = order_.front();
    const std::uint64_t stamp = top.node->stamp.load(std::memory_order_relaxed);
    if (stamp == top.stamp) return link_of_locked(*top.node);
    // Hit since it was placed: its place is further down.
    top.stamp = stamp;
    order_sift_down(0);
  }
}

std::shared_ptr<BoundedCache::Node> BoundedCache::remove_locked(std::shared_ptr<Node>& link) {
  std::shared_ptr<Node> node = std::move(link);
  link = std::move(node->next);
  --count_;
  bytes_.store(bytes_.load(std::memory_order_relaxed) - node->cost, std::memory_order_relaxed);
  node->removed.store(true, std::memory_order_release);
  order_remove(node->order_index);
  return node;
}

std::shared_ptr<const void> BoundedCache::get(std::string_view key, std::size_t hash, const CacheValidator& validator) {
  Front& front = Front::of_this_thread();
  for (Front::Slot& slot : front.slots) {
    if (slot.cache != id_) continue;
    if (slot.node->removed.load(std::memory_order_acquire)) {
      // Its entry has left the cache: let it go now, not when the slot is reused.
      slot.release();
      continue;
    }
    if (slot.hash != hash || slot.node->key != key) continue;
    if (!(slot.node->validator == validator)) break;  // stale: removed below
    touch(*slot.node);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return slot.local;
  }

  std::shared_ptr<Node> found;
  std::shared_ptr<Node> stale;  // let go of after the lock
  {
    std::unique_lock guard(lock_);
    if (std::shared_ptr<Node>* link = find_locked(key, hash)) {
      if ((*link)->validator == validator) {
        found = *link;
        touch(*found);
        hits_.fetch_add(1, std::memory_order_relaxed);
      } else {
        stale = remove_locked(*link);
      }
    }
    if (!found) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
  }
  if (found->cost > front_max_cost || !found->in_fronts || !front.hit_lately(id_, hash)) return found->value;
  Front::Slot* slot = nullptr;
  for (Front::Slot& candidate : front.slots)
    if (candidate.cache == 0) slot = &candidate;
  if (!slot) {
    slot = &front.slots[front.next];
    front.next = (front.next + 1) % front.slots.size();
  }
  slot->cache = id_;
  slot->hash = hash;
  slot->local = std::shared_ptr<const void>(std::make_shared<const std::shared_ptr<const void>>(found->value),
                                            found->value.get());
  slot->node = std::move(found);
  return slot->local;
}

void BoundedCache::insert(std::string key, std::size_t hash, const CacheValidator& validator,
                          std::shared_ptr<const void> value, std::uint64_t cost, Keep keep) {
  if (cost > max_bytes_ || max_entries_ == 0) return;
  auto node = std::make_shared<Node>();
  node->validator = validator;
  node->value = std::move(value);
  node->cost = cost;
  node->in_fronts = keep == Keep::anywhere;
  node->key = std::move(key);
  node->hash = hash;
  // The entries taken out, let go of after the lock: their values may close files or give
  // memory back. One insert usually evicts at most one; any beyond these go under the lock.
  std::array<std::shared_ptr<Node>, 4> removed;
  std::size_t removed_count = 0;
  const auto take = [&](std::shared_ptr<Node> node) {
    if (removed_count < removed.size()) removed[removed_count++] = std::move(node);
  };
  std::unique_lock guard(lock_);
  if (std::shared_ptr<Node>* link = find_locked(node->key, hash)) take(remove_locked(*link));
  while (count_ != 0 && (bytes_.load(std::memory_order_relaxed) + cost > max_bytes_ || count_ >= max_entries_))
    take(remove_locked(oldest_locked()));
  const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
  node->stamp.store(stamp, std::memory_order_relaxed);
  order_.reserve(count_ + 1);
  Node& stored = *node;
  link_locked(std::move(node));
  order_push(stored, stamp);
  bytes_.store(bytes_.load(std::memory_order_relaxed) + cost, std::memory_order_relaxed);
  guard.unlock();
}

std::uint64_t BoundedCache::clear() {
  std::unique_lock guard(lock_);
  const std::uint64_t n = count_;
  // The buckets stay; each chain is taken apart one entry at a time.
  for (std::shared_ptr<Node>& head : buckets_) {
    while (head) {
      std::shared_ptr<Node> node = std::move(head);
      head = std::move(node->next);
      node->removed.store(true, std::memory_order_release);
    }
  }
  count_ = 0;
  order_.clear();
  bytes_.store(0, std::memory_order_relaxed);
  return n;
}

CacheStats BoundedCache::stats() const {
  std::unique_lock guard(lock_);
  return CacheStats{count_, bytes_.load(std::memory_order_relaxed), max_bytes_, hits_.load(std::memory_order_relaxed),
                    misses_.load(std::memory_order_relaxed)};
}

std::shared_ptr<BoundedCache> new_bounded_cache(std::uint64_t max_bytes, std::uint64_t max_entries) {
  return std::make_shared<BoundedCache>(max_bytes, max_entries);
}

}  // namespace kestro
