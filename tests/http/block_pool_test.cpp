#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"

namespace kestro {
namespace {

namespace pool = block_pool;

// Each test runs on a thread of its own, so the lists start empty and end with the thread.
template <class F>
void on_new_thread(F&& f) {
  std::thread thread(std::forward<F>(f));
  thread.join();
}

TEST(BlockPool, KeepsSmallBlocksPerClassUpToItsLimit) {
  struct Case {
    std::size_t bytes;
    std::size_t same_class_as;  // another size of the same class: it gets the freed block back
    bool kept;
  };
  const Case cases[] = {
      {1, 64, true}, {64, 1, true}, {65, 128, true}, {500, 449, true}, {512, 449, true}, {513, 513, false}, {4096, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    on_new_thread([&] {
      void* first = pool::allocate(c.bytes);
      pool::deallocate(first, c.bytes);
      EXPECT_EQ(pool::kept_blocks(c.bytes), c.kept ? 1u : 0u);
      void* again = pool::allocate(c.same_class_as);
      if (c.kept) {
        EXPECT_EQ(again, first);
      }
      EXPECT_EQ(pool::kept_blocks(c.bytes), 0u);
      pool::deallocate(again, c.same_class_as);
    });
  }

  // However many blocks a burst frees, a thread keeps a bounded number of them.
  on_new_thread([] {
    for (const std::size_t bytes : {std::size_t(64), std::size_t(512)}) {
      std::vector<void*> burst;
      for (int i = 0; i < 2000; ++i) burst.push_back(pool::allocate(bytes));
      for (void* block : burst) pool::deallocate(block, bytes);
      EXPECT_EQ(pool::kept_blocks(bytes), pool::kKeepBytes / bytes);
    }
  });
}

// Fields made on one thread and let go on another (a response built on the blocking pool and
// written by an event loop): the blocks go to the freeing thread's lists and serve it from then on;
// every thread's lists are freed when it ends (the leak check of the sanitizer build sees any
// block left behind).
TEST(BlockPool, FieldsMayEndOnAnotherThread) {
  std::vector<HttpResponseHead> made(50);
  on_new_thread([&] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
      made[i].set("x-request-id", std::string(40, char('a' + i % 26)));
    }
  });
  on_new_thread([&] {
    std::size_t before = 0;
    for (std::size_t c = 0; c < pool::kClasses; ++c) before += pool::kept_blocks((c + 1) * pool::kGranule);
    EXPECT_EQ(before, 0u);
    made.clear();
    std::size_t kept = 0;
    for (std::size_t c = 0; c < pool::kClasses; ++c) kept += pool::kept_blocks((c + 1) * pool::kGranule);
    EXPECT_GE(kept, 100u);
    // The kept blocks serve this thread's next fields, which read back as written.
    HttpHeaders fields;
    for (int i = 0; i < 100; ++i) fields.insert("x-field-" + std::to_string(i), std::to_string(i * i));
    int i = 0;
    for (const auto& field : fields) {
      EXPECT_EQ(field.name_string(), "x-field-" + std::to_string(i));
      EXPECT_EQ(field.value(), std::to_string(i * i));
      ++i;
    }
    EXPECT_EQ(i, 100);
  });
}

// Fields let go by a thread-local destructor that runs after the thread's lists were freed (a
// thread-local made before the first block was kept) go straight back to the heap: nothing is
// kept in lists that nobody frees again (the sanitizer build's leak check), nothing is written
// into freed lists.
TEST(BlockPool, BlocksFreedAfterTheThreadsListsEndAreNotKept) {
  struct Holder {
    HttpHeaders fields;
  };
  for (int round = 0; round < 3; ++round) {
    on_new_thread([] {
      thread_local Holder holder;
      holder.fields.insert("x-late", std::string(100, 'x'));
      // The first kept block registers the lists' clean-up, after the holder was made.
      HttpHeaders early;
      early.insert("x-early", "1");
    });
  }
}

// A freed field element stays unusable in the sanitizer build: writing to it is reported, as if
// the heap had it back.
TEST(BlockPoolDeathTest, WritingToAKeptBlockIsReportedUnderTheSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* block = static_cast<char*>(pool::allocate(100));
        pool::deallocate(block, 100);
        block[10] = 'x';
      },
      "use-after-poison");
#else
  GTEST_SKIP() << "only the sanitizer build reports this";
#endif
}

}  // namespace
}  // namespace kestro
