// The shared payload budget: exact limit, rejections, peak, charges that give back once, and
// reservations racing on several threads.
#include <gtest/gtest.h>

#include <thread>

#include "php_gateway/php_gateway.hpp"

namespace kestro {
namespace {

TEST(PayloadBudget, ReservationsStopAtTheLimitAndGiveBackOnce) {
  auto budget = new_payload_budget(1000);
  auto first = try_reserve(budget, 600);
  ASSERT_TRUE(first);
  auto second = try_reserve(budget, 400);  // reaching the limit exactly is allowed
  ASSERT_TRUE(second);
  EXPECT_FALSE(try_reserve(budget, 1));
  EXPECT_FALSE(try_reserve(budget, UINT64_MAX));  // the sum overflows
  EXPECT_EQ(budget->rejections.load(), 2u);
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 1000u);

  second->reset();
  second->reset();  // a second reset gives nothing back
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 600u);

  {
    PhpPayloadCharge moved = std::move(*first);
    EXPECT_EQ(first->bytes(), 0u);
    EXPECT_TRUE(moved.try_reserve_more(100));
    EXPECT_FALSE(moved.try_reserve_more(301));
    EXPECT_EQ(moved.bytes(), 700u);
  }
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u);
  EXPECT_EQ(budget->peak_payload_bytes.load(), 1000u);
  EXPECT_EQ(budget->rejections.load(), 3u);

  // Releasing hands the duty over: nothing is given back until the taker does it.
  auto charge = try_reserve(budget, 50);
  auto [owner, bytes] = charge->release();
  charge.reset();
  EXPECT_EQ(owner, budget);
  EXPECT_EQ(bytes, 50u);
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 50u);
  budget->reserved_payload_bytes -= bytes;

  // A zero reservation touches nothing, and a charge without a budget holds nothing.
  auto zero = try_reserve(budget, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(budget->peak_payload_bytes.load(), 1000u);
  PhpPayloadCharge none;
  EXPECT_TRUE(none.try_reserve_more(1 << 30));
  EXPECT_EQ(none.bytes(), 0u);
}

TEST(PayloadBudget, ConcurrentReservationsNeverPassTheLimitTogether) {
  for (int round = 0; round < 200; ++round) {
    auto budget = new_payload_budget(1001);
    std::optional<PhpPayloadCharge> a, b;
    std::thread ta([&] { a = try_reserve(budget, 501); });
    std::thread tb([&] { b = try_reserve(budget, 501); });
    ta.join();
    tb.join();
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    EXPECT_EQ(budget->rejections.load(), 1u);
    EXPECT_EQ(budget->reserved_payload_bytes.load(), 501u);
  }
}

TEST(PayloadBudget, StatusListsItsKeysInOrder) {
  auto budget = new_payload_budget(4096);
  auto charge = try_reserve(budget, 100);
  EXPECT_FALSE(try_reserve(budget, 5000));
  charge->reset();
  EXPECT_EQ(compact_json(php_buffer_budget_status(*budget)),
            "{\"limit_payload_bytes\":4096,\"peak_payload_bytes\":100,\"rejections\":1,\"reserved_payload_bytes\":0,"
            "\"scope\":\"Logical PHP input plus encoded input and response payload; excludes allocator slack, "
            "bounded transport records/windows, static cache and PHP processes\"}");
}

}  // namespace
}  // namespace kestro
