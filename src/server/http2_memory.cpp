#include "server/http2_memory.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "http/block_pool.hpp"

namespace kestro::http2_memory {

namespace {

static_assert(kHeaderBytes >= sizeof(std::size_t) && kHeaderBytes % alignof(std::max_align_t) == 0);

std::byte* start_of(void* block) noexcept {
  return static_cast<std::byte*>(block) - kHeaderBytes;
}

// The bytes the block was taken for, its header included.
std::size_t total_of(void* block) noexcept {
  std::size_t total;
  std::memcpy(&total, start_of(block), sizeof total);
  return total;
}

struct KeptStreamBlocks {
  void* head;
  std::size_t size;
  std::size_t count;
  bool registered;  // the thread's clean-up is registered
  bool ended;       // the thread is ending: nothing is kept any more
};

// Zero-initialised and trivially destructible, like the block lists.
constinit thread_local KeptStreamBlocks t_stream_blocks{};

struct StreamBlocksCleanup {
  ~StreamBlocksCleanup() {
    KeptStreamBlocks& kept = t_stream_blocks;
    kept.ended = true;
    while (void* block = kept.head) {
      KESTRO_POOL_UNPOISON(block, kept.size);
      kept.head = *static_cast<void**>(block);
      ::operator delete(block);
    }
    kept.count = 0;
  }
};

}  // namespace

void* take_stream_block(std::size_t size) {
  KeptStreamBlocks& kept = t_stream_blocks;
  if (void* block = kept.head; block && size == kept.size) {
    KESTRO_POOL_UNPOISON(block, size);
    kept.head = *static_cast<void**>(block);
    --kept.count;
    return block;
  }
  return ::operator new(size);
}

void give_stream_block(void* block, std::size_t size) noexcept {
  KeptStreamBlocks& kept = t_stream_blocks;
  if (kept.ended || kept.count >= kKeptStreamBlocks || size < sizeof(void*) || (kept.size != 0 && size != kept.size)) {
    ::operator delete(block);
    return;
  }
  if (!kept.registered) {
    thread_local StreamBlocksCleanup cleanup;
    (void)cleanup;
    kept.registered = true;
  }
  kept.size = size;
  *static_cast<void**>(block) = kept.head;
  KESTRO_POOL_POISON(block, size);
  kept.head = block;
  ++kept.count;
}

std::size_t kept_stream_blocks() noexcept {
  return t_stream_blocks.count;
}

void* allocate(std::size_t size, void*) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  const std::size_t total = size + kHeaderBytes;
  void* start;
  try {
    start = block_pool::allocate(total);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(start, &total, sizeof total);
  return static_cast<std::byte*>(start) + kHeaderBytes;
}

void release(void* block, void*) noexcept {
  if (!block) return;
  block_pool::deallocate(start_of(block), total_of(block));
}

void* allocate_zeroed(std::size_t count, std::size_t size, void* user) noexcept {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = allocate(count * size, user);
  // A block from the lists holds what its last owner left there.
  if (block) std::memset(block, 0, count * size);
  return block;
}

void* reallocate(void* block, std::size_t size, void* user) noexcept {
  if (!block) return allocate(size, user);
  if (size > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  const std::size_t total = total_of(block);
  const std::size_t wanted = size + kHeaderBytes;
  // A smaller size keeps the block and its recorded size, so that it goes back where it came from.
  if (wanted <= total) return block;
  // A larger one that still fits the block's class grows in place.
  if (total <= block_pool::kLargest && wanted <= block_pool::kLargest &&
      block_pool::size_class(wanted) == block_pool::size_class(total)) {
    std::memcpy(start_of(block), &wanted, sizeof wanted);
    return block;
  }
  void* moved = allocate(size, user);
  if (!moved) return nullptr;
  std::memcpy(moved, block, total - kHeaderBytes);
  release(block, user);
  return moved;
}

nghttp2_mem* pooled() noexcept {
  // Never written: nghttp2 takes it by a pointer to non-const and copies it.
  static nghttp2_mem table{nullptr, allocate, release, allocate_zeroed, reallocate};
  return &table;
}

}  // namespace kestro::http2_memory
