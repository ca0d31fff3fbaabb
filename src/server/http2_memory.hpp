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

}  // namespace kestro::http2_memory
