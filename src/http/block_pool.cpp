// The per-thread block lists: their clean-up at thread end.
#include "http/block_pool.hpp"

namespace kestro::block_pool {

constinit thread_local Lists t_lists{};

namespace {

// Frees the thread's kept blocks when the thread ends; a block freed after that (by a later
// thread-local or static destructor) goes straight back to the heap.
struct Cleanup {
  ~Cleanup() {
    Lists& lists = t_lists;
    lists.ended = true;
    lists.kept = false;
    for (std::size_t c = 0; c < kClasses; ++c) {
      FreeBlock* block = lists.head[c];
      while (block) {
        KESTRO_POOL_UNPOISON(block, (c + 1) * kGranule);
        FreeBlock* next = block->next;
        ::operator delete(block);
        block = next;
      }
      lists.head[c] = nullptr;
      lists.count[c] = 0;
    }
  }
};

}  // namespace

void keep_first(FreeBlock* block, std::size_t c) noexcept {
  Lists& lists = t_lists;
  if (lists.ended) {
    ::operator delete(block);
    return;
  }
  thread_local Cleanup cleanup;
  (void)cleanup;
  lists.kept = true;
  block->next = lists.head[c];
  KESTRO_POOL_POISON(block, (c + 1) * kGranule);
  lists.head[c] = block;
  ++lists.count[c];
}

std::size_t kept_blocks(std::size_t bytes) noexcept {
  return bytes > kLargest ? 0 : t_lists.count[size_class(bytes)];
}

}  // namespace kestro::block_pool
