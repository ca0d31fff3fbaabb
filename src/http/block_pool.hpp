// Per-thread lists of small free blocks for what every request makes and lets go again: header
// fields, the response head, small body objects. A block goes back to the list of the thread
// that frees it (a request may end on another thread than the one it began on); each list keeps
// at most kKeepBytes of blocks and frees the rest, so a thread never holds more than
// kClasses * kKeepBytes whatever the load was. A thread's blocks are freed when it ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KESTRO_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KESTRO_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KESTRO_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KESTRO_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kestro::block_pool {

inline constexpr std::size_t kGranule = 64;
inline constexpr std::size_t kClasses = 8;  // blocks of 64, 128, ... 512 bytes
inline constexpr std::size_t kLargest = kGranule * kClasses;
inline constexpr std::size_t kKeepBytes = 32 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  std::array<FreeBlock*, kClasses> head;
  std::array<std::uint16_t, kClasses> count;
  // Set once the thread's clean-up is registered (the first block kept); cleared for good when
  // the thread ends, after which blocks are freed at once.
  bool kept;
  bool ended;
};

// Zero-initialised and trivially destructible: usable from any other thread-local or static
// destructor of the thread.
extern constinit thread_local Lists t_lists;

constexpr std::size_t size_class(std::size_t bytes) noexcept { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }
constexpr std::size_t keep_limit(std::size_t c) noexcept { return kKeepBytes / ((c + 1) * kGranule); }

// Registers the thread's clean-up and keeps `block`; frees it when the thread is ending.
void keep_first(FreeBlock* block, std::size_t c) noexcept;
// The number of blocks of `bytes`' class kept on this thread (for tests).
std::size_t kept_blocks(std::size_t bytes) noexcept;

inline void* allocate(std::size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t c = size_class(bytes);
  Lists& lists = t_lists;
  if (FreeBlock* block = lists.head[c]) {
    KESTRO_POOL_UNPOISON(block, (c + 1) * kGranule);
    lists.head[c] = block->next;
    --lists.count[c];
    return block;
  }
  return ::operator new((c + 1) * kGranule);
}

inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = size_class(bytes);
  Lists& lists = t_lists;
  auto* block = static_cast<FreeBlock*>(p);
  if (!lists.kept) {
    keep_first(block, c);
    return;
  }
  if (lists.count[c] >= keep_limit(c)) {
    ::operator delete(p);
    return;
  }
  block->next = lists.head[c];
  KESTRO_POOL_POISON(block, (c + 1) * kGranule);
  lists.head[c] = block;
  ++lists.count[c];
}

// A stateless allocator over the lists, for containers that make and free small blocks per
// request (the header field type). Every instance is equal to every other.
template <class T>
class Allocator {
 public:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not pooled");
  using value_type = T;
  using is_always_equal = std::true_type;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block_pool::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { block_pool::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// Gives a class pooled `new` and `delete` (a body object made per response, say).
struct Pooled {
  static void* operator new(std::size_t bytes) { return block_pool::allocate(bytes); }
  static void operator delete(void* p, std::size_t bytes) noexcept { block_pool::deallocate(p, bytes); }
};

}  // namespace kestro::block_pool
