#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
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

// Whether an entry would fit beside those held now without evicting any for their bytes: what
// a caller asks before spending memory on a value it could keep another way.
TEST(BoundedCache, TellsWhetherAnEntryFitsTheByteBudget) {
  auto cache = new_bounded_cache(100, 10);
  EXPECT_TRUE(cache->has_room_for(100));
  EXPECT_FALSE(cache->has_room_for(101));
  cache->insert("a", validator(1), value(1), 60);
  EXPECT_TRUE(cache->has_room_for(40));
  EXPECT_FALSE(cache->has_room_for(41));
  cache->insert("b", validator(1), value(2), 0);
  EXPECT_TRUE(cache->has_room_for(40));
  EXPECT_EQ(cache->get("a", validator(2)), nullptr);  // stale: its bytes are free again
  EXPECT_TRUE(cache->has_room_for(100));
  cache->insert("a", validator(1), value(1), 100);
  EXPECT_FALSE(cache->has_room_for(1));
  EXPECT_EQ(cache->clear(), 2u);
  EXPECT_TRUE(cache->has_room_for(100));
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

// A hit answered without the cache's lock (from what this thread found before) must still be
// exactly what the cache holds now: nothing that left it, nothing of another cache.
TEST(BoundedCache, RepeatedHitsAnswerOnlyWhatTheCacheHoldsNow) {
  struct Case {
    const char* name;
    std::function<void(BoundedCache&)> change;  // after "a" (value 1) has been found twice
    int want;                                   // the next lookup of "a" with validator 1; 0: a miss
  };
  const std::vector<Case> cases = {
      {"unchanged", [](BoundedCache&) {}, 1},
      {"replaced under the same validator", [](BoundedCache& c) { c.insert("a", validator(1), value(2), 10); }, 2},
      {"evicted by the byte limit", [](BoundedCache& c) { c.insert("b", validator(1), value(3), 95); }, 0},
      {"evicted by the entry limit",
       [](BoundedCache& c) {
         for (std::string k : {"b", "c", "d"}) c.insert(k, validator(1), value(3), 1);
       },
       0},
      {"removed by a stale lookup", [](BoundedCache& c) { (void)c.get("a", validator(9)); }, 0},
      {"another entry replaced and removed",
       [](BoundedCache& c) {
         c.insert("b", validator(1), value(3), 1);
         c.insert("b", validator(2), value(4), 1);
         (void)c.get("b", validator(5));
       },
       1},
      {"cleared", [](BoundedCache& c) { c.clear(); }, 0},
      {"cleared and stored again", [](BoundedCache& c) { c.clear(); c.insert("a", validator(1), value(4), 10); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = new_bounded_cache(100, 3);
    cache->insert("a", validator(1), value(1), 10);
    ASSERT_EQ(as_int(cache->get("a", validator(1))), 1);
    ASSERT_EQ(as_int(cache->get("a", validator(1))), 1);
    c.change(*cache);
    auto found = cache->get("a", validator(1));
    EXPECT_EQ(found ? as_int(found) : 0, c.want);
    // Another thread, which never found "a" before, agrees.
    std::shared_ptr<const void> elsewhere;
    std::thread([&] { elsewhere = cache->get("a", validator(1)); }).join();
    EXPECT_EQ(elsewhere ? as_int(elsewhere) : 0, c.want);
  }

  // Caches never share what a thread found, even one made where a dropped one lived.
  for (int round = 0; round < 3; ++round) {
    auto first = new_bounded_cache(100, 3);
    auto second = new_bounded_cache(100, 3);
    first->insert("k", validator(1), value(10 + round), 1);
    second->insert("k", validator(1), value(20 + round), 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(as_int(first->get("k", validator(1))), 10 + round);
      EXPECT_EQ(as_int(second->get("k", validator(1))), 20 + round);
    }
  }
  auto dropped = new_bounded_cache(100, 3);
  dropped->insert("k", validator(1), value(5), 1);
  (void)dropped->get("k", validator(1));
  dropped.reset();
  auto next = new_bounded_cache(100, 3);
  EXPECT_EQ(next->get("k", validator(1)), nullptr);
}

// Keys are told apart by their texts, whatever their hashes: two keys given the same hash (as a
// collision would) keep their own values, from the table and from a thread's front alike.
TEST(BoundedCache, KeysWithTheSameHashStayApart) {
  auto cache = new_bounded_cache(1000, 8);
  constexpr std::size_t shared_hash = 42;
  cache->insert("x", shared_hash, validator(1), value(1), 1);
  cache->insert("y", shared_hash, validator(1), value(2), 1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(as_int(cache->get("x", shared_hash, validator(1))), 1);
    EXPECT_EQ(as_int(cache->get("y", shared_hash, validator(1))), 2);
  }
  EXPECT_EQ(cache->get("z", shared_hash, validator(1)), nullptr);
  cache->insert("x", shared_hash, validator(2), value(3), 1);  // replaces x only
  EXPECT_EQ(cache->get("x", shared_hash, validator(1)), nullptr);
  EXPECT_EQ(as_int(cache->get("y", shared_hash, validator(1))), 2);
  EXPECT_EQ(cache->stats().entries, 1u);
}

// Entries that share a bucket leave in their order of use: eviction takes the oldest out of its
// chain, not a neighbour, wherever it stands there (new entries go in front of the chain).
TEST(BoundedCache, EntriesOfOneBucketLeaveInTheirOrderOfUse) {
  auto cache = new_bounded_cache(1000, 3);
  constexpr std::size_t shared_hash = 7;
  for (std::string k : {"x", "y", "z"}) cache->insert(k, shared_hash, validator(1), value(1), 1);
  struct Step {
    std::vector<std::string> hits;  // before the insert
    std::string inserted;
    std::string gone;
    std::vector<std::string> kept;  // oldest first: looking them up keeps that order
  };
  const std::vector<Step> steps = {
      {{"x"}, "w", "y", {"z", "x", "w"}},       // chain z y x: y, in its middle
      {{}, "v", "z", {"x", "w", "v"}},          // chain w z x: z, in its middle
      {{}, "u", "x", {"w", "v", "u"}},          // chain v w x: x, at its end
      {{"w", "v"}, "t", "u", {"w", "v", "t"}},  // chain u v w: u, at its head
  };
  for (const Step& step : steps) {
    for (const std::string& k : step.hits) ASSERT_NE(cache->get(k, shared_hash, validator(1)), nullptr) << k;
    cache->insert(step.inserted, shared_hash, validator(1), value(2), 1);
    EXPECT_EQ(cache->get(step.gone, shared_hash, validator(1)), nullptr) << step.inserted;
    for (const std::string& k : step.kept) EXPECT_NE(cache->get(k, shared_hash, validator(1)), nullptr) << k;
    EXPECT_EQ(cache->stats().entries, 3u);
  }
}

TEST(BoundedCache, RepeatedHitsKeepTheLeastRecentlyUsedOrderAndTheCounts) {
  auto cache = new_bounded_cache(1000, 3);
  for (std::string k : {"a", "b", "c"}) cache->insert(k, validator(1), value(1), 10);
  for (std::string k : {"a", "b", "c", "a"}) ASSERT_NE(cache->get(k, validator(1)), nullptr) << k;
  // The last hit on "a" made it the most recently used: "b" goes first, then "c".
  cache->insert("d", validator(1), value(1), 10);
  EXPECT_EQ(cache->get("b", validator(1)), nullptr);
  for (std::string k : {"a", "a", "a", "d"}) ASSERT_NE(cache->get(k, validator(1)), nullptr) << k;
  cache->insert("e", validator(1), value(1), 10);
  EXPECT_EQ(cache->get("c", validator(1)), nullptr);
  for (std::string k : {"a", "d", "e"}) EXPECT_NE(cache->get(k, validator(1)), nullptr) << k;
  CacheStats s = cache->stats();
  EXPECT_EQ(s.hits, 4u + 4u + 3u);
  EXPECT_EQ(s.misses, 2u);
}

// A thread keeps no value that left the cache for longer than its next lookup in that cache, and
// never keeps large values, or values kept by the cache only, at all.
TEST(BoundedCache, ThreadsLetGoOfValuesThatLeftTheCache) {
  struct Case {
    const char* name;
    std::uint64_t cost;
    BoundedCache::Keep keep;
    bool next_lookup_needed;
  };
  const std::vector<Case> cases = {
      {"small", 10, BoundedCache::Keep::anywhere, true},
      {"large", BoundedCache::front_max_cost + 1, BoundedCache::Keep::anywhere, false},
      {"small, cache only", 0, BoundedCache::Keep::cache_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = new_bounded_cache(1 << 20, 1);
    std::weak_ptr<const void> watched;
    {
      auto v = value(7);
      watched = v;
      cache->insert("a", validator(1), std::move(v), c.cost, c.keep);
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(as_int(cache->get("a", validator(1))), 7);
    cache->insert("b", validator(1), value(8), 1);  // evicts "a"
    EXPECT_EQ(watched.expired(), !c.next_lookup_needed);
    (void)cache->get("b", validator(1));
    EXPECT_TRUE(watched.expired());
  }
}

// A long random mix of lookups (hits, misses, stale validators), inserts (new keys, replacements,
// costs large enough to evict several entries at once, values too large to store) and clears,
// checked after every step against a plain model of least-recently-used eviction: the same keys
// held, the same total cost, the same counts. Costs both below and above the size answered from
// a thread's front, so hits from the front and from the table both move entries forward.
TEST(BoundedCache, EvictionOrderMatchesAPlainModelOverARandomMix) {
  struct ModelEntry {
    std::uint64_t version;
    std::uint64_t cost;
    std::uint64_t used;  // the model's clock at the last insert or hit
  };
  struct Limits {
    std::uint64_t max_bytes;
    std::uint64_t max_entries;
  };
  for (const Limits limits : {Limits{100000, 16}, Limits{40000, 64}, Limits{1 << 20, 1}}) {
    SCOPED_TRACE(std::to_string(limits.max_bytes) + " bytes, " + std::to_string(limits.max_entries) + " entries");
    auto cache = new_bounded_cache(limits.max_bytes, limits.max_entries);
    std::map<std::string, ModelEntry> model;
    std::uint64_t clock = 0, hits = 0, misses = 0, bytes = 0;
    std::mt19937_64 random(74);
    auto evict_oldest = [&] {
      auto oldest = model.begin();
      for (auto it = model.begin(); it != model.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      bytes -= oldest->second.cost;
      model.erase(oldest);
    };
    for (int step = 0; step < 4000; ++step) {
      const std::string key = "k" + std::to_string(random() % 40);
      const std::uint64_t version = random() % 4 == 0 ? 2 : 1;
      const unsigned action = random() % 100;
      if (action < 55) {
        auto found = model.find(key);
        const bool hit = found != model.end() && found->second.version == version;
        const std::shared_ptr<const void> got = cache->get(key, validator(version));
        ASSERT_EQ(got != nullptr, hit) << "step " << step << " get " << key;
        if (hit) {
          ASSERT_EQ(as_int(got), static_cast<int>(version));
          found->second.used = ++clock;
          ++hits;
        } else {
          if (found != model.end()) {
            bytes -= found->second.cost;
            model.erase(found);
          }
          ++misses;
        }
      } else if (action < 99) {
        static constexpr std::uint64_t costs[] = {1, 100, 5000, BoundedCache::front_max_cost + 1, 30000, 200000};
        const std::uint64_t cost = costs[random() % std::size(costs)];
        cache->insert(key, validator(version), value(static_cast<int>(version)), cost);
        if (cost > limits.max_bytes) continue;
        if (auto found = model.find(key); found != model.end()) {
          bytes -= found->second.cost;
          model.erase(found);
        }
        while (!model.empty() && (bytes + cost > limits.max_bytes || model.size() >= limits.max_entries))
          evict_oldest();
        model[key] = ModelEntry{version, cost, ++clock};
        bytes += cost;
      } else {
        EXPECT_EQ(cache->clear(), model.size());
        model.clear();
        bytes = 0;
      }
      const CacheStats stats = cache->stats();
      ASSERT_EQ(stats.entries, model.size()) << "step " << step;
      ASSERT_EQ(stats.bytes, bytes) << "step " << step;
      ASSERT_EQ(stats.hits, hits) << "step " << step;
      ASSERT_EQ(stats.misses, misses) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace kestro
