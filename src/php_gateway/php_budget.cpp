// The shared budget of PHP payload bytes in memory and the charges held against it.
#include "php_gateway/php_gateway.hpp"

namespace kestro {

namespace {

// Reserves `n` bytes by compare-and-swap, so concurrent reservations can never pass the limit
// together; raises the peak afterwards. False (and one rejection counted) when it would pass.
bool reserve_bytes(PhpPayloadBudget& budget, std::uint64_t n) noexcept {
  // A request for nothing succeeds even on a full budget and counts no rejection.
  if (n == 0) return true;
  std::uint64_t current = budget.reserved_payload_bytes.load(std::memory_order_relaxed);
  std::uint64_t wanted = 0;
  do {
    // The overflow test comes first, so a sum that wrapped round cannot pass as a small one. With
    // a limit of 100 and 90 reserved, 10 more gives 100 and passes, while 11 gives 101 and is
    // refused. A failed exchange reloads current, so the test runs again on the fresh total.
    if (__builtin_add_overflow(current, n, &wanted) || wanted > budget.limit_payload_bytes) {
      budget.rejections.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!budget.reserved_payload_bytes.compare_exchange_weak(current, wanted, std::memory_order_acq_rel,
                                                                std::memory_order_relaxed));
  std::uint64_t peak = budget.peak_payload_bytes.load(std::memory_order_relaxed);
  // Stops as soon as another thread has recorded a peak at least this high.
  while (peak < wanted &&
         !budget.peak_payload_bytes.compare_exchange_weak(peak, wanted, std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace

std::shared_ptr<PhpPayloadBudget> new_payload_budget(std::uint64_t limit) {
  return std::make_shared<PhpPayloadBudget>(limit);
}

PhpPayloadCharge& PhpPayloadCharge::operator=(PhpPayloadCharge&& other) noexcept {
  if (this != &other) {
    // The old charge must go back before budget_ is overwritten, or its bytes would stay reserved
    // for good.
    reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool PhpPayloadCharge::try_reserve_more(std::uint64_t n) noexcept {
  // Without a budget nothing is counted, so bytes_ does not grow and reset() has nothing to give
  // back.
  if (!budget_) return true;
  if (!reserve_bytes(*budget_, n)) return false;
  bytes_ += n;
  return true;
}

void PhpPayloadCharge::absorb(PhpPayloadCharge&& other) noexcept {
  if (!budget_) budget_ = other.budget_;
  // The bytes only change holder, so the budget's total is left alone. When both charges have a
  // budget it must be the same one, because reset() gives the whole sum back to budget_.
  bytes_ += std::exchange(other.bytes_, 0);
  other.budget_.reset();
}

void PhpPayloadCharge::reset() noexcept {
  if (budget_ && bytes_ != 0) budget_->reserved_payload_bytes.fetch_sub(bytes_, std::memory_order_acq_rel);
  // budget_ is kept, so the charge can reserve again after a reset.
  bytes_ = 0;
}

std::pair<std::shared_ptr<PhpPayloadBudget>, std::uint64_t> PhpPayloadCharge::release() noexcept {
  // Nothing is subtracted here: the duty to give the bytes back passes to the caller with the
  // pair, and this charge is left empty so that a later reset() cannot return them twice.
  return {std::move(budget_), std::exchange(bytes_, 0)};
}

std::optional<PhpPayloadCharge> try_reserve(const std::shared_ptr<PhpPayloadBudget>& budget, std::uint64_t n) {
  PhpPayloadCharge charge(budget);
  if (!charge.try_reserve_more(n)) return std::nullopt;
  return charge;
}

Error payload_budget_exhausted() {
  return Error("aggregate PHP payload budget exhausted", ErrorKind::payload_budget_exhausted);
}

bool is_payload_budget_exhausted(const Error& error) noexcept {
  return error.has_kind(ErrorKind::payload_budget_exhausted);
}

Json php_buffer_budget_status(const PhpPayloadBudget& budget) {
  Json status = Json::object();
  status["limit_payload_bytes"] = budget.limit_payload_bytes;
  status["peak_payload_bytes"] = budget.peak_payload_bytes.load(std::memory_order_relaxed);
  status["rejections"] = budget.rejections.load(std::memory_order_relaxed);
  status["reserved_payload_bytes"] = budget.reserved_payload_bytes.load(std::memory_order_relaxed);
  status["scope"] =
      "Logical PHP input plus encoded input and response payload; excludes allocator slack, bounded transport "
      "records/windows, static cache and PHP processes";
  return status;
}

}  // namespace kestro
