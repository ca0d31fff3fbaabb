// Collecting a request body for PHP under the per-request limit and the shared budget.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "php_gateway/gateway_test.hpp"

namespace kestro {
namespace body_collect_test {

namespace asio = boost::asio;

// A client body that hands out its chunks (or an error, or a wait that never ends) one read at a
// time, as a protocol layer does. Outside the anonymous namespace: the collector's coroutine frame,
// instantiated for it, has it as a member.
struct ScriptedBody {
  // Marks a read that waits until it is cancelled.
  struct Stall {};
  std::vector<std::variant<std::string, Error, Stall>> chunks;
  std::optional<std::uint64_t> declared;
  // The read position: the current chunk, and how many of its bytes were already handed out.
  std::size_t next = 0;
  std::size_t offset = 0;
  int reads = 0;

  std::optional<std::uint64_t> content_length() const noexcept { return declared; }

  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> out) {
    ++reads;
    // Zero bytes mean the end of the body, so an empty string chunk would end it early; the cases
    // use non-empty ones.
    if (next == chunks.size()) co_return std::size_t{0};
    // The position does not move, so reading again would give the same error.
    if (std::holds_alternative<Error>(chunks[next])) co_return std::get<Error>(chunks[next]);
    if (std::holds_alternative<Stall>(chunks[next])) {
      // This expiry is never reached, so the wait ends by cancellation, which as_tuple returns as
      // a value instead of throwing.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error("stalled");
    }
    const std::string& chunk = std::get<std::string>(chunks[next]);
    // A chunk larger than the buffer is spread over several reads, and one read never joins two
    // chunks.
    const std::size_t n = std::min(out.size(), chunk.size() - offset);
    std::memcpy(out.data(), chunk.data() + offset, n);
    offset += n;
    if (offset == chunk.size()) {
      ++next;
      offset = 0;
    }
    co_return n;
  }
};

}  // namespace body_collect_test

namespace {

using body_collect_test::ScriptedBody;
namespace asio = boost::asio;

using Outcome = std::variant<CollectedPhpBody, PhpBodyError>;

// The body is passed by reference and keeps its state, so the caller can look at its read count
// afterwards.
Outcome collect(ScriptedBody& body, std::uint64_t max_body_bytes, const std::shared_ptr<PhpPayloadBudget>& budget) {
  return testing::run_task(collect_php_request_body(body, max_body_bytes, budget));
}

// The budget is charged two bytes for each body byte, while the body limit counts the body itself.
// With a budget of 1000, 500 bytes just fit and 501 would need 1002. Two chunks of 300 reserve 600
// and then fail at 1200.
TEST(BodyCollection, LimitsBudgetAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::variant<std::string, Error, ScriptedBody::Stall>> chunks;
    std::optional<std::uint64_t> declared;
    std::uint64_t max_body_bytes;
    std::uint64_t budget;
    std::optional<PhpBodyError> error;
  };
  const std::vector<Case> cases = {
      {"within the budget", {std::string(500, 'a')}, 500, 1000, 1000, std::nullopt},
      {"one byte over the budget", {std::string(501, 'a')}, 501, 1000, 1000, PhpBodyError::BudgetExhausted},
      {"second chunk refused", {std::string(300, 'a'), std::string(300, 'b')}, std::nullopt, 1000, 1000,
       PhpBodyError::BudgetExhausted},
      {"exactly the body limit", {std::string(100, 'a'), std::string(28, 'b')}, std::nullopt, 128, 1000, std::nullopt},
      {"one byte over the body limit", {std::string(100, 'a'), std::string(29, 'b')}, std::nullopt, 128, 1000,
       PhpBodyError::TooLarge},
      {"declared over the body limit", {std::string(10, 'a')}, 129, 128, 1000, PhpBodyError::TooLarge},
      {"broken stream", {std::string(10, 'a'), Error("malformed chunked encoding")}, std::nullopt, 128, 1000,
       PhpBodyError::Malformed},
      // The protocol layer refused the rest for its size (a chunk announced beyond the limit, or
      // HTTP/3 bytes past it), before the collector saw the limit's worth.
      {"refused for its size by the protocol",
       {std::string(10, 'a'), Error("body exceeds configured limit", ErrorKind::too_large)}, std::nullopt, 128, 1000,
       PhpBodyError::TooLarge},
      {"empty", {}, 0, 128, 1000, std::nullopt},
      {"large, in many reads", {std::string(300000, 'z')}, 300000, 1 << 20, 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    auto budget = new_payload_budget(c.budget);
    // The chunks are copied from the case; position and read count start at zero.
    ScriptedBody body{c.chunks, c.declared};
    Outcome outcome = collect(body, c.max_body_bytes, budget);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<PhpBodyError>(outcome)) << c.name;
      EXPECT_EQ(std::get<PhpBodyError>(outcome), *c.error) << c.name;
      // Charges taken for earlier chunks must be returned too, such as the 600 held when the
      // second chunk is refused.
      EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u) << c.name;
      // Bodies that are too large or malformed do not count as budget rejections.
      EXPECT_EQ(budget->rejections.load(), *c.error == PhpBodyError::BudgetExhausted ? 1u : 0u) << c.name;
      if (c.name == "declared over the body limit") {
        // A declared length of 129 against a limit of 128 is refused before anything is read or
        // reserved.
        EXPECT_EQ(body.reads, 0);
        EXPECT_EQ(budget->peak_payload_bytes.load(), 0u);
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CollectedPhpBody>(outcome)) << c.name;
    // This refers into outcome, so it must not be used once outcome is reassigned below.
    CollectedPhpBody& collected = std::get<CollectedPhpBody>(outcome);
    std::string expected;
    // Cases without an error hold nothing but strings, so this get cannot throw.
    for (const auto& chunk : c.chunks) expected += std::get<std::string>(chunk);
    // An empty request may come back without a body object, which counts as empty text.
    EXPECT_EQ(collected.body ? testing::to_text(*collected.body) : "", expected) << c.name;
    EXPECT_EQ(collected.payload_charge.bytes(), 2 * expected.size()) << c.name;
    EXPECT_EQ(budget->reserved_payload_bytes.load(), 2 * expected.size()) << c.name;
    // The peak equals the final charge, so growing over many reads must not reserve extra for a
    // moment: 300000 bytes peak at 600000.
    EXPECT_EQ(budget->peak_payload_bytes.load(), 2 * expected.size()) << c.name;
    outcome = PhpBodyError::Malformed;  // drops the body and its charge
    EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u) << c.name;
  }
}

TEST(BodyCollection, AbandonedCollectionGivesEverythingBack) {
  using namespace asio::experimental::awaitable_operators;
  auto budget = new_payload_budget(1 << 20);
  // The first 1000 bytes arrive, then the body stalls with their charge still held.
  ScriptedBody body{{std::string(1000, 'a'), ScriptedBody::Stall{}}, std::nullopt};
  // The coroutine uses the lambda's captures after it suspends, so the lambda is kept in a named
  // variable that outlives the run.
  auto task = [&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // When the timer wins, the operator cancels the collection and waits for it to finish, so its
    // charge is already settled when the race returns.
    auto raced = co_await (collect_php_request_body(body, 1 << 20, budget) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The operator flattens the collection's own variant: the timer is the third alternative.
    co_return raced.index() == 2;
  };
  EXPECT_TRUE(testing::run_task(task()));
  // The 1000 bytes were charged as 2000 before the timeout, so the zero below shows a real return
  // and not a collection that never began.
  EXPECT_EQ(budget->peak_payload_bytes.load(), 2000u);
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u);
}

}  // namespace
}  // namespace kestro
