#include <gtest/gtest.h>

#include <thread>

#include "request/request.hpp"

namespace kestro {
namespace {

std::shared_ptr<const void> value(int v) {
  return std::make_shared<const int>(v);
}
int as_int(const std::shared_ptr<const void>& p) {
  return *static_cast<const int*>(p.get());
}
CacheValidator validator(std::uint64_t a, std::uint64_t b = 0) {
  return CacheValidator{{a, b, 0, 0}, 2};
}

TEST(BoundedCache, StartsEmptyWithItsLimits) {
  auto cache = new_bounded_cache(4194304, 128);
  CacheStats s = cache->stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.max_bytes, 4194304u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 0u);
  EXPECT_EQ(cache->max_entries(), 128u);
  EXPECT_EQ(cache_stats_json(s).dump(), R"({"entries":0,"bytes":0,"max_bytes":4194304,"hits":0,"misses":0})");
}

TEST(BoundedCache, StaleValidatorDropsTheEntry) {
  auto cache = new_bounded_cache(1000, 10);
  cache->insert("a", validator(1, 2), value(7), 100);
  EXPECT_EQ(as_int(cache->get("a", validator(1, 2))), 7);
  EXPECT_EQ(cache->get("a", validator(1, 3)), nullptr);  // stale: removed
  EXPECT_EQ(cache->get("a", validator(1, 2)), nullptr);
  CacheStats s = cache->stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
}

TEST(BoundedCache, EvictsTheLeastRecentlyUsedToStayWithinBothLimits) {
  struct Case {
    std::uint64_t max_bytes, max_entries, cost;
    std::vector<std::string> survivors;  // after inserting a, b, c, touching a, inserting d
  };
  const std::vector<Case> cases = {
      {1000, 3, 10, {"a", "c", "d"}},  // entry limit: b is the oldest untouched
      {30, 100, 10, {"a", "c", "d"}},  // byte limit
      {25, 100, 10, {"c", "d"}},       // room for two: a goes before it is touched
  };
  for (const auto& c : cases) {
    auto cache = new_bounded_cache(c.max_bytes, c.max_entries);
    for (std::string k : {"a", "b", "c"}) cache->insert(k, validator(1), value(1), c.cost);
    (void)cache->get("a", validator(1));
    cache->insert("d", validator(1), value(1), c.cost);
    std::vector<std::string> present;
    for (std::string k : {"a", "b", "c", "d"})
      if (cache->get(k, validator(1))) present.push_back(k);
    EXPECT_EQ(present, c.survivors) << c.max_bytes << "/" << c.max_entries;
    CacheStats s = cache->stats();
    EXPECT_LE(s.bytes, c.max_bytes);
    EXPECT_LE(s.entries, c.max_entries);
    EXPECT_EQ(s.bytes, s.entries * c.cost);
  }
}

TEST(BoundedCache, RefusesWhatCanNeverFitAndReplacesSameKey) {
  auto cache = new_bounded_cache(100, 2);
  cache->insert("big", validator(1), value(1), 101);
  EXPECT_EQ(cache->stats().entries, 0u);
  auto none = new_bounded_cache(100, 0);
  none->insert("a", validator(1), value(1), 1);
  EXPECT_EQ(none->stats().entries, 0u);

  cache->insert("a", validator(1), value(1), 60);
  cache->insert("a", validator(2), value(2), 70);  // replaces, does not evict itself twice
  EXPECT_EQ(cache->stats().bytes, 70u);
  EXPECT_EQ(as_int(cache->get("a", validator(2))), 2);
  EXPECT_EQ(cache->clear(), 1u);
  EXPECT_EQ(cache->stats().bytes, 0u);
}

TEST(BoundedCache, ValuesOutliveEvictionAndConcurrentUseKeepsTheInvariants) {
  auto cache = new_bounded_cache(500, 8);
  cache->insert("keep", validator(1), value(42), 10);
  auto held = cache->get("keep", validator(1));
  cache->clear();
  EXPECT_EQ(as_int(held), 42);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k" + std::to_string((i * 31 + t) % 40);
        if (!cache->get(key, validator(1))) cache->insert(key, validator(1), value(i), 10 + i % 50);
      }
    });
  }
  for (auto& th : threads) th.join();
  CacheStats s = cache->stats();
  EXPECT_LE(s.entries, 8u);
  EXPECT_LE(s.bytes, 500u);
  EXPECT_EQ(s.hits + s.misses, 8001u);  // with the lookup of "keep"
}

}  // namespace
}  // namespace kestro
