// Budget-charged response bytes.
#include "php_gateway/payload_budget.hpp"

namespace kestro {

namespace {

// The owner of budget-charged bytes: frees the storage, then gives the charge back.
struct BudgetedBuffer {
  std::vector<std::byte> storage;
  std::shared_ptr<PhpPayloadBudget> budget;
  std::uint64_t charged = 0;

  ~BudgetedBuffer() {
    // Swapping with an empty temporary frees the heap block at this point. Left to member
    // destruction, the block would go only after this body, so the budget would show room while
    // the bytes were still in memory.
    std::vector<std::byte>().swap(storage);
    budget->reserved_payload_bytes.fetch_sub(charged, std::memory_order_acq_rel);
  }
};

}  // namespace

SharedBytes make_response_body(std::vector<std::byte> buffer, std::shared_ptr<PhpPayloadBudget> budget,
                               std::uint64_t charged) {
  if (!budget) return SharedBytes::from_vector(std::move(buffer));
  auto owner = std::make_shared<BudgetedBuffer>();
  owner->storage = std::move(buffer);
  owner->budget = std::move(budget);
  owner->charged = charged;
  // Pointer and size are read before owner is moved into the result; the vector is not touched
  // afterwards, so both stay valid while a holder remains.
  const std::byte* data = owner->storage.data();
  const std::size_t size = owner->storage.size();
  return SharedBytes(std::shared_ptr<const void>(std::move(owner)), data, size);
}

}  // namespace kestro
