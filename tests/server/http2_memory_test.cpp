// The memory functions handed to nghttp2 keep C's malloc semantics over the thread's block
// lists: a block of any size holds what was written to it, calloc zeroes a block that an earlier
// owner filled, realloc keeps the bytes whether it stays in place or moves, and impossible sizes
// give null instead of an exception. A real session made with them then serves streams.
#include "server/http2_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/block_pool.hpp"

namespace kestro {
namespace {

using namespace http2_memory;

void fill(void* block, std::size_t size, std::uint8_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
}

bool holds(const void* block, std::size_t size, std::uint8_t seed) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(seed + i)) return false;
  }
  return true;
}

TEST(Http2Memory, BlocksOfEverySizeHoldTheirBytesAndAreReused) {
  // Sizes around the lists' classes (the header counts towards the class) and beyond the largest.
  const std::size_t sizes[] = {0, 1, 47, 48, 49, 112, 113, 200, 495, 496, 497, 511, 512, 513, 4096, 70000};
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    void* block = allocate(sizes[i], nullptr);
    ASSERT_NE(block, nullptr) << sizes[i];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << sizes[i];
    fill(block, sizes[i], static_cast<std::uint8_t>(i));
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(holds(blocks[i], sizes[i], std::uint8_t(i))) << sizes[i];
  for (void* block : blocks) release(block, nullptr);
  release(nullptr, nullptr);

  // A freed small block is the next one of its class: it went back to the thread's lists.
  void* first = allocate(100, nullptr);
  const std::size_t kept = block_pool::kept_blocks(100 + kHeaderBytes);
  release(first, nullptr);
  EXPECT_EQ(block_pool::kept_blocks(100 + kHeaderBytes), kept + 1);
  void* again = allocate(90, nullptr);
  EXPECT_EQ(again, first);
  release(again, nullptr);
}

TEST(Http2Memory, CallocZeroesABlockThatAnEarlierOwnerFilled) {
  for (std::size_t size : {std::size_t(24), std::size_t(300), std::size_t(2000)}) {
    void* used = allocate(size, nullptr);
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xAB, size);
    release(used, nullptr);
    // Four of 75 bytes make 300; the same class as `used` for the small sizes.
    auto* zeroed = static_cast<std::uint8_t*>(allocate_zeroed(4, size / 4, nullptr));
    ASSERT_NE(zeroed, nullptr);
    for (std::size_t i = 0; i < size / 4 * 4; ++i) ASSERT_EQ(zeroed[i], 0) << size << " byte " << i;
    release(zeroed, nullptr);
  }
}

TEST(Http2Memory, ReallocKeepsTheBytesInPlaceOrMoved) {
  struct Case {
    std::size_t from, to;
  };
  // Within a class (grows in place), across classes, from the lists to the heap and back,
  // shrinking, and growing again after a shrink.
  const Case cases[] = {{10, 40}, {40, 10}, {10, 200}, {200, 480}, {480, 600}, {600, 100}, {5000, 9000}, {9000, 16}};
  for (const Case& c : cases) {
    void* block = allocate(c.from, nullptr);
    ASSERT_NE(block, nullptr);
    fill(block, c.from, 7);
    void* moved = reallocate(block, c.to, nullptr);
    ASSERT_NE(moved, nullptr) << c.from << " -> " << c.to;
    EXPECT_TRUE(holds(moved, std::min(c.from, c.to), 7)) << c.from << " -> " << c.to;
    // The whole new size is usable.
    fill(moved, c.to, 9);
    void* back = reallocate(moved, c.from, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(holds(back, std::min(c.from, c.to), 9)) << c.from << " -> " << c.to << " -> " << c.from;
    release(back, nullptr);
  }
  void* made = reallocate(nullptr, 64, nullptr);
  ASSERT_NE(made, nullptr);
  fill(made, 64, 1);
  release(made, nullptr);
}

TEST(Http2Memory, ImpossibleSizesGiveNullNotAnException) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(allocate(kMax, nullptr), nullptr);
  EXPECT_EQ(allocate(kMax - kHeaderBytes + 1, nullptr), nullptr);
  EXPECT_EQ(allocate_zeroed(kMax / 2, 3, nullptr), nullptr);
  void* block = allocate(32, nullptr);
  ASSERT_NE(block, nullptr);
  fill(block, 32, 3);
  EXPECT_EQ(reallocate(block, kMax, nullptr), nullptr);
  // A failed realloc leaves the old block as it was.
  EXPECT_TRUE(holds(block, 32, 3));
  release(block, nullptr);
}

// Stream blocks: one size is kept per thread, up to the limit; other sizes and the rest go back
// to the heap; what a thread keeps is freed when it ends (LeakSanitizer in the sanitized build).
TEST(Http2Memory, StreamBlocksOfOneSizeAreKeptPerThreadUpToTheLimit) {
  std::thread([] {
    constexpr std::size_t kSize = 1400;
    EXPECT_EQ(kept_stream_blocks(), 0u);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kKeptStreamBlocks + 5; ++i) {
      blocks.push_back(take_stream_block(kSize));
      std::memset(blocks.back(), 0x5A, kSize);
    }
    for (void* block : blocks) give_stream_block(block, kSize);
    EXPECT_EQ(kept_stream_blocks(), kKeptStreamBlocks);
    // Another size is neither kept nor handed out for this one.
    void* other = take_stream_block(kSize / 2);
    EXPECT_EQ(kept_stream_blocks(), kKeptStreamBlocks);
    give_stream_block(other, kSize / 2);
    EXPECT_EQ(kept_stream_blocks(), kKeptStreamBlocks);
    // The kept blocks come back, last given first, and every byte of them is usable.
    std::vector<void*> back;
    for (std::size_t i = 0; i < kKeptStreamBlocks; ++i) {
      void* block = take_stream_block(kSize);
      EXPECT_EQ(block, blocks[kKeptStreamBlocks - 1 - i]);
      std::memset(block, 0xA5, kSize);
      back.push_back(block);
    }
    EXPECT_EQ(kept_stream_blocks(), 0u);
    // Beyond them, new blocks come from the heap.
    void* fresh = take_stream_block(kSize);
    give_stream_block(fresh, kSize);
    for (void* block : back) give_stream_block(block, kSize);
    EXPECT_EQ(kept_stream_blocks(), kKeptStreamBlocks);
  }).join();
}

ssize_t collect(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

nghttp2_nv field(const char* name, const char* value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                    NGHTTP2_NV_FLAG_NONE};
}

// What one side decoded: the values of one field name, in order.
struct Decoded {
  std::string wire;  // what this side sent
  std::string name;
  std::vector<std::string> values;
};

int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& decoded = *static_cast<Decoded*>(user);
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == decoded.name) {
    decoded.values.emplace_back(reinterpret_cast<const char*>(value), valuelen);
  }
  return 0;
}

// A server session made with these functions decodes a client's requests and answers them, and
// the client decodes the answers; deleting it gives every block back (LeakSanitizer in the
// sanitized build).
TEST(Http2Memory, ASessionServesStreamsWithThePooledMemory) {
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session* s, const std::uint8_t* data, std::size_t length, int flags, void* user) {
        return collect(s, data, length, flags, &static_cast<Decoded*>(user)->wire);
      });
  Decoded server_side{{}, ":path", {}};
  Decoded client_side{{}, ":status", {}};
  nghttp2_session* server = nullptr;
  nghttp2_session* client = nullptr;
  ASSERT_EQ(nghttp2_session_server_new3(&server, callbacks, &server_side, nullptr, pooled()), 0);
  ASSERT_EQ(nghttp2_session_client_new(&client, callbacks, &client_side), 0);
  nghttp2_session_callbacks_del(callbacks);

  const std::string path = "/a/path/long/enough/to/take/a/block/of/its/own?with=a&query=string";
  const nghttp2_nv request[] = {field(":method", "GET"), field(":scheme", "http"), field(":authority", "example.test"),
                                field(":path", path.c_str()), field("user-agent", "http2-memory-test")};
  constexpr int kStreams = 20;
  nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, nullptr, 0);
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_GT(nghttp2_submit_request(client, nullptr, request, std::size(request), nullptr, nullptr), 0);
  }
  ASSERT_EQ(nghttp2_session_send(client), 0);
  const std::string& to_server = client_side.wire;
  ASSERT_EQ(nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(to_server.data()), to_server.size()),
            static_cast<ssize_t>(to_server.size()));
  ASSERT_EQ(server_side.values.size(), std::size_t(kStreams));
  for (const std::string& seen : server_side.values) EXPECT_EQ(seen, path);

  const nghttp2_nv response[] = {field(":status", "204"), field("server", "test"),
                                 field("x-a-rather-long-field-name", "with a value that differs per response")};
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(nghttp2_submit_response(server, 1 + 2 * i, response, std::size(response), nullptr), 0);
  }
  ASSERT_EQ(nghttp2_session_send(server), 0);
  const std::string& to_client = server_side.wire;
  ASSERT_EQ(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(to_client.data()), to_client.size()),
            static_cast<ssize_t>(to_client.size()));
  EXPECT_EQ(client_side.values, std::vector<std::string>(kStreams, "204"));
  nghttp2_session_del(server);
  nghttp2_session_del(client);
}

}  // namespace
}  // namespace kestro
