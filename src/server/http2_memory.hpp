// The memory functions handed to nghttp2. A session makes and frees a few small blocks for every
// stream (the stream record, the queued response head with a copy of its fields, the queued
// body); these come from the thread's block lists (http/block_pool.hpp) instead of the heap, so
// a stream answered at once costs no heap allocation inside nghttp2. Each block carries its size
// in front of it, since nghttp2 frees without naming one; blocks beyond the lists' largest class
// come from the heap as before.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace kestro::http2_memory {

// The bytes in front of each block that hold its size (keeps the block aligned as malloc's are).
inline constexpr std::size_t kHeaderBytes = 16;

// malloc, free, calloc and realloc with C semantics: null on failure (or for a calloc whose size
// overflows), never an exception; free and realloc accept null. A realloc that fails leaves the
// old block as it was.
void* allocate(std::size_t size, void* user) noexcept;
void release(void* block, void* user) noexcept;
void* allocate_zeroed(std::size_t count, std::size_t size, void* user) noexcept;
void* reallocate(void* block, std::size_t size, void* user) noexcept;

// The table for nghttp2_session_server_new3 (nghttp2 copies it).
nghttp2_mem* pooled() noexcept;

// Blocks of the size of one stream record, kept per thread for the next stream (a record is
// larger than the block lists' classes). The first size given back fixes the size kept; blocks of
// other sizes, and any beyond kKeptStreamBlocks, go back to the heap, as does every block given
// back once the thread's kept blocks have been freed at its end.
inline constexpr std::size_t kKeptStreamBlocks = 32;
void* take_stream_block(std::size_t size);
void give_stream_block(void* block, std::size_t size) noexcept;
// The number of blocks kept on this thread (for tests).
std::size_t kept_stream_blocks() noexcept;

// An allocator over those blocks, for std::allocate_shared of a stream record.
template <class T>
struct StreamAllocator {
  using value_type = T;
  StreamAllocator() noexcept = default;
  template <class U>
  StreamAllocator(const StreamAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(take_stream_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { give_stream_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const StreamAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kestro::http2_memory
