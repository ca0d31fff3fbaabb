#include <gtest/gtest.h>

#include <thread>

#include "request/generation_reader.hpp"
#include "request/request.hpp"

namespace kestro {
namespace {

std::shared_ptr<const Generation> generation_with_body_limit(std::uint64_t limit) {
  auto g = std::make_shared<Generation>();
  g->config.max_body_bytes = limit;
  return g;
}

TEST(GenerationCell, ReadersKeepTheGenerationTheyTookAcrossASwap) {
  auto first = generation_with_body_limit(1);
  auto cell = new_generation_cell(first);
  const auto held = current_generation(*cell);
  EXPECT_EQ(held, first);

  const auto previous = swap_generation(*cell, generation_with_body_limit(2));
  EXPECT_EQ(previous, first);
  EXPECT_EQ(held->config.max_body_bytes, 1u);  // a request in flight keeps its generation
  EXPECT_EQ(current_generation(*cell)->config.max_body_bytes, 2u);

  EXPECT_EQ(swap_generation(*cell, nullptr), nullptr);  // never left empty
  EXPECT_EQ(current_generation(*cell)->config.max_body_bytes, 2u);
}

TEST(GenerationCell, ConcurrentReadersAlwaysSeeAWholeGeneration) {
  auto cell = new_generation_cell(generation_with_body_limit(0));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        const auto g = current_generation(*cell);
        if (!g || g->config.max_body_bytes < last) ++bad;  // never empty, never going back
        last = g ? g->config.max_body_bytes : last;
      }
    });
  for (std::uint64_t n = 1; n <= 2000; ++n) (void)swap_generation(*cell, generation_with_body_limit(n));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(current_generation(*cell)->config.max_body_bytes, 2000u);
}

// Threads reading through one reader: after a swap returns, every thread's next read gives the new
// generation; a reference taken before keeps its own; threads beyond the reader's slots read right
// too; and the generations the slots held are let go with the reader.
TEST(GenerationReader, EachThreadsNextReadAfterASwapGivesTheNewGeneration) {
  auto cell = new_generation_cell(generation_with_body_limit(1));
  auto reader = std::make_unique<GenerationReader>(cell);
  const std::size_t threads = GenerationReader::kSlots + 8;
  std::vector<std::shared_ptr<const Generation>> before(threads), after(threads);
  std::vector<std::thread> running;
  std::atomic<std::size_t> read_once{0};
  std::atomic<bool> swapped{false};
  for (std::size_t t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      before[t] = reader->current();
      (void)reader->current();  // from the slot
      ++read_once;
      while (!swapped.load()) std::this_thread::yield();
      after[t] = reader->current();
    });
  while (read_once.load() < threads) std::this_thread::yield();
  std::weak_ptr<const Generation> first = current_generation(*cell);
  EXPECT_EQ(reader->current()->config.max_body_bytes, 1u);
  (void)swap_generation(*cell, generation_with_body_limit(2));
  swapped = true;
  for (auto& r : running) r.join();
  for (std::size_t t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(before[t]->config.max_body_bytes, 1u);
    EXPECT_EQ(after[t]->config.max_body_bytes, 2u);
  }
  // This thread read before the swap too: its slot moves on as well.
  EXPECT_EQ(reader->current()->config.max_body_bytes, 2u);

  before.clear();
  EXPECT_TRUE(first.expired());  // no slot still holds it: every thread read again
  std::weak_ptr<const Generation> second = current_generation(*cell);
  after.clear();
  (void)swap_generation(*cell, generation_with_body_limit(3));
  EXPECT_FALSE(second.expired());  // slots of threads that have not read since hold it
  reader.reset();
  EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace kestro
