#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kestro
