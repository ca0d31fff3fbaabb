// The bounded in-memory cache: least recently used eviction under a byte and an entry limit.
#include "common/bounded_cache.hpp"

namespace kestro {

std::shared_ptr<const void> BoundedCache::get(std::string_view key, const CacheValidator& validator) {
  std::unique_lock guard(lock_);
  const std::uint64_t stamp = ++clock_;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.validator == validator) {
      it->second.stamp = stamp;
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second.value;
    }
    bytes_ -= it->second.cost;
    entries_.erase(it);
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void BoundedCache::insert(std::string key, const CacheValidator& validator, std::shared_ptr<const void> value,
                          std::uint64_t cost) {
  if (cost > max_bytes_ || max_entries_ == 0) return;
  std::unique_lock guard(lock_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.cost;
    entries_.erase(it);
  }
  while (!entries_.empty() && (bytes_ + cost > max_bytes_ || entries_.size() >= max_entries_)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    bytes_ -= oldest->second.cost;
    entries_.erase(oldest);
  }
  const std::uint64_t stamp = ++clock_;
  bytes_ += cost;
  entries_.emplace(std::move(key), Entry{validator, std::move(value), cost, stamp});
}

std::uint64_t BoundedCache::clear() {
  std::unique_lock guard(lock_);
  std::uint64_t n = entries_.size();
  entries_.clear();
  bytes_ = 0;
  return n;
}

CacheStats BoundedCache::stats() const {
  std::unique_lock guard(lock_);
  return CacheStats{entries_.size(), bytes_, max_bytes_, hits_.load(std::memory_order_relaxed),
                    misses_.load(std::memory_order_relaxed)};
}

std::shared_ptr<BoundedCache> new_bounded_cache(std::uint64_t max_bytes, std::uint64_t max_entries) {
  return std::make_shared<BoundedCache>(max_bytes, max_entries);
}

}  // namespace kestro
