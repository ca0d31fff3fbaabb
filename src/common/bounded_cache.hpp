// The bounded in-memory cache of shared immutable values: least recently used eviction under a
// byte and an entry limit. The request pipeline keeps access files, local PHP INI files and gzip
// bodies in instances of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The version of the source an entry was made from: up to five 64-bit words (three for INI
// texts, four for access files, two for the shared static cache, five for document proofs). A
// lookup with a different validator discards the entry.
struct CacheValidator {
  std::array<std::uint64_t, 5> words{};
  std::uint8_t count = 0;
  friend bool operator==(const CacheValidator&, const CacheValidator&) = default;
};

// A snapshot of a cache's counters.
struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// A cache of shared immutable values by text key, bounded by a total cost in bytes and by an entry
// count; the least recently used entry goes first. Thread-safe: one mutex per cache for inserts,
// removals and misses. A hit on a small entry this thread found before, while that entry has not
// left the cache since, is answered from the thread's own front without the mutex (see get).
class BoundedCache {
 public:
  BoundedCache(std::uint64_t max_bytes, std::uint64_t max_entries);
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The value under `key` when its validator equals `validator`; a stale entry is removed. Each
  // hit makes its entry the most recently used one and counts; a hit from the thread's front
  // hands out a reference counted on this thread's own count, so that threads answering the same
  // hot entry do not share one counter.
  std::shared_ptr<const void> get(std::string_view key, const CacheValidator& validator) {
    return get(key, key_hash(key), validator);
  }
  // The same with the key's hash (key_hash) worked out by the caller, who may keep it for the
  // insert that follows a miss.
  std::shared_ptr<const void> get(std::string_view key, std::size_t hash, const CacheValidator& validator);
  static std::size_t key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  // Where an entry's value may be kept: `anywhere` lets threads' fronts keep it too (a small
  // entry, see front_max_cost), `cache_only` never, for a value that holds something (an open
  // file) that must be let go of as soon as the entry leaves the cache and its users are done.
  enum class Keep : std::uint8_t { anywhere, cache_only };
  // Stores `value` under `key`, evicting the least recently used entries as needed. A value that
  // costs more than the whole cache (or a cache of 0 entries) is not stored.
  void insert(std::string key, const CacheValidator& validator, std::shared_ptr<const void> value, std::uint64_t cost,
              Keep keep = Keep::anywhere) {
    const std::size_t hash = key_hash(key);
    insert(std::move(key), hash, validator, std::move(value), cost, keep);
  }
  // The same with the key's hash (key_hash).
  void insert(std::string key, std::size_t hash, const CacheValidator& validator, std::shared_ptr<const void> value,
              std::uint64_t cost, Keep keep = Keep::anywhere);
  // Removes every entry; returns how many there were.
  std::uint64_t clear();
  CacheStats stats() const;

  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  std::uint64_t max_entries() const noexcept { return max_entries_; }
  // Whether an entry of `cost` would fit beside the entries held now, without evicting any for
  // their bytes. Read without the lock: an estimate that other threads' inserts may outdate.
  bool has_room_for(std::uint64_t cost) const noexcept {
    return cost <= max_bytes_ && bytes_.load(std::memory_order_relaxed) <= max_bytes_ - cost;
  }

  // Entries of at most this cost may be answered from a thread's front; a front keeps at most
  // front_slots of them, so an entry that has left the cache stays alive in a thread that found
  // it at most until that thread's next lookup in this cache (bounded by slots x cost anyway).
  // An entry joins a thread's front on the thread's second hit on it from the table within its
  // last front_recent such hits: a hot entry soon answers from the front, while hits spread over
  // many entries never pay for filling it.
  static constexpr std::uint64_t front_max_cost = 16 * 1024;
  static constexpr std::size_t front_slots = 8;
  static constexpr std::size_t front_recent = 16;

 private:
  // An entry of the cache, shared with the fronts that found it.
  struct Node {
    // The key it is stored under and its hash, worked out once, and the next entry of its bucket
    // (under the lock): first, so that a walk along a bucket reads one line of each entry it
    // passes. The table never hashes a text again and compares texts only when hashes agree.
    // Fixed once stored, but for next.
    std::size_t hash = 0;
    std::shared_ptr<Node> next;
    std::string key;
    CacheValidator validator;
    std::shared_ptr<const void> value;
    std::uint64_t cost = 0;
    bool in_fronts = true;  // fronts may keep it
    // Set, under the lock, when it leaves the cache: a front that holds it lets it go.
    std::atomic<bool> removed{false};
    std::atomic<std::uint64_t> stamp{0};  // the clock value of its last insert or hit
    std::size_t order_index = 0;          // its place in the age order, under the lock
  };
  struct Front;
  // The entries by age: a binary min-heap of stamps, each as it stood when last placed. Hits move
  // a stamp forward without the lock and leave the heap alone; since a stamp only grows, a placed
  // stamp is never above the entry's own, and an entry at the top whose stamp still equals its
  // placed one is exactly the least recently used. One at the top that was hit since is placed
  // anew (lower down) before the top is looked at again.
  struct Aged {
    std::uint64_t stamp;
    Node* node;
  };

  // Makes `node` the most recently used entry.
  void touch(Node& node) noexcept;
  // Takes the entry out, under the lock, and gives it back so that its value can be let go of
  // after the lock (closing what it holds).
  std::shared_ptr<Node> remove_locked(std::shared_ptr<Node>& link);
  // The link (a bucket's head or an entry's next) that holds the entry under `key`, or null;
  // under the lock.
  std::shared_ptr<Node>* find_locked(std::string_view key, std::size_t hash) noexcept;
  // The link that holds this very entry, found by identity: no key is compared. Under the lock;
  // the entry must be in the cache.
  std::shared_ptr<Node>& link_of_locked(const Node& node) noexcept;
  // Puts `node` in its bucket, growing the table when the entries outnumber the buckets.
  void link_locked(std::shared_ptr<Node> node);
  // The heap's steps, under the lock.
  void order_push(Node& node, std::uint64_t stamp);
  void order_remove(std::size_t index) noexcept;
  void order_sift_down(std::size_t index) noexcept;
  void order_sift_up(std::size_t index) noexcept;
  void order_place(std::size_t index, Aged aged) noexcept;
  // The link that holds the least recently used entry, under the lock; the cache must not be
  // empty.
  std::shared_ptr<Node>& oldest_locked();

  mutable std::mutex lock_;
  // The entries by key: a power of two of buckets (none until the first insert), each a chain
  // through the entries' next links.
  std::vector<std::shared_ptr<Node>> buckets_;
  std::size_t count_ = 0;
  std::vector<Aged> order_;
  std::atomic<std::uint64_t> bytes_{0};  // written under the lock only
  const std::uint64_t max_bytes_;
  const std::uint64_t max_entries_;
  const std::uint64_t id_;  // unique in the process, never reused
  // Read on every front hit, written only when the clock moves past a most recently used entry:
  // kept apart from the counters every hit writes.
  alignas(64) std::atomic<std::uint64_t> clock_{0};
  alignas(64) std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

// An empty cache with those limits and all counters at zero.
std::shared_ptr<BoundedCache> new_bounded_cache(std::uint64_t max_bytes, std::uint64_t max_entries);

}  // namespace kestro
