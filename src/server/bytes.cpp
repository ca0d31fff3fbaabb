// Shared immutable bytes and the budget-charged response buffers built on them.
#include "php_gateway/php_gateway.hpp"
#include "server/http.hpp"

namespace kestro {

namespace {

// The owner of budget-charged bytes: frees the storage, then gives the charge back.
struct BudgetedBuffer {
  // The destructor uses `budget` without a null check, so this owner is made only once a budget is
  // known to exist.
  std::vector<std::byte> storage;
  std::shared_ptr<PhpPayloadBudget> budget;
  std::uint64_t charged = 0;

  ~BudgetedBuffer() {
    // Swapping with an empty vector releases the capacity, which clear() would keep. The memory is
    // thus gone before the budget shows room for it.
    std::vector<std::byte>().swap(storage);
    budget->reserved_payload_bytes.fetch_sub(charged, std::memory_order_acq_rel);
  }
};

}  // namespace

SharedBytes SharedBytes::from_vector(std::vector<std::byte> bytes) {
  if (bytes.empty()) return {};
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  const std::byte* data = owner->data();
  const std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::from_string(std::string text) {
  if (text.empty()) return {};
  auto owner = std::make_shared<const std::string>(std::move(text));
  // Taken only after the move into the shared owner: a short string keeps its characters inside
  // the object itself, so a pointer into `text` would not follow them.
  const auto* data = reinterpret_cast<const std::byte*>(owner->data());
  const std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
  return from_string(std::string(text));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const noexcept {
  // Out-of-range requests are clamped. With 10 bytes, offset 8 and length 5 give the last 2;
  // offset 12 becomes 10 and gives none. Comparing with `size_ - offset` avoids the overflow that
  // `offset + length` could have.
  if (offset > size_) offset = size_;
  if (length > size_ - offset) length = size_ - offset;
  return SharedBytes(owner_, data_ + offset, length);
}

SharedBytes make_response_body(std::vector<std::byte> buffer, std::shared_ptr<PhpPayloadBudget> budget,
                               std::uint64_t charged) {
  if (!budget) return SharedBytes::from_vector(std::move(buffer));
  auto owner = std::make_shared<BudgetedBuffer>();
  owner->storage = std::move(buffer);
  owner->budget = std::move(budget);
  owner->charged = charged;
  const std::byte* data = owner->storage.data();
  const std::size_t size = owner->storage.size();
  // The type-erased pointer still runs ~BudgetedBuffer, so the charge returns when the last holder
  // of the owner, slices included, lets go.
  return SharedBytes(std::shared_ptr<const void>(std::move(owner)), data, size);
}

boost::asio::awaitable<Result<std::optional<BodyFrame>>> FullBody::next_frame() {
  if (done_) co_return std::optional<BodyFrame>();
  // The body is one frame, even when empty; later calls report the end.
  done_ = true;
  co_return std::optional<BodyFrame>(BodyFrame{std::move(bytes_), std::nullopt});
}

IpAddress canonical_ip(const IpAddress& address) noexcept {
  return address.canonical();
}

}  // namespace kestro
