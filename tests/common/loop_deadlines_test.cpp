#include "common/loop_deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct Entry : DeadlineLink<Entry> {
  explicit Entry(std::string n, std::vector<std::string>& log) : name(std::move(n)), passed(log) {}
  void deadline_passed() noexcept { passed.push_back(name); }
  std::string name;
  std::vector<std::string>& passed;
};

// Deadlines inserted in any order end soonest first; one removed in time never ends; a new
// soonest deadline moves the timer forward, and a later one does not hold the earlier back.
TEST(LoopDeadlines, EndSoonestFirstAndOnlyWhileListed) {
  boost::asio::io_context loop;
  LoopDeadlines<Entry> deadlines;
  std::vector<std::string> passed;
  Entry late("late", passed), middle("middle", passed), early("early", passed), removed("removed", passed),
      same("same", passed);
  const clock::time_point start = clock::now();
  deadlines.insert(late, start + 300ms, loop.get_executor());
  deadlines.insert(middle, start + 200ms, loop.get_executor());
  deadlines.insert(removed, start + 50ms, loop.get_executor());
  deadlines.insert(early, start + 100ms, loop.get_executor());
  deadlines.insert(same, start + 200ms, loop.get_executor());
  deadlines.remove(removed);
  EXPECT_FALSE(removed.listed());

  boost::asio::steady_timer check(loop, start + 150ms);
  std::vector<std::string> at_check;
  check.async_wait([&](const boost::system::error_code&) { at_check = passed; });
  loop.run();

  EXPECT_EQ(at_check, (std::vector<std::string>{"early"}));
  EXPECT_EQ(passed, (std::vector<std::string>{"early", "middle", "same", "late"}));
  for (const Entry* e : {&late, &middle, &early, &same}) EXPECT_FALSE(e->listed());
  EXPECT_GE(clock::now() - start, 300ms);
}

// An entry may list itself again when its time comes, and clearing forgets every entry.
TEST(LoopDeadlines, AnEntryListedAgainFromItsOwnEndAndClear) {
  boost::asio::io_context loop;
  LoopDeadlines<Entry> deadlines;
  std::vector<std::string> passed;
  struct Again : DeadlineLink<Again> {
    LoopDeadlines<Again>* list;
    boost::asio::io_context* loop;
    int times = 0;
    void deadline_passed() noexcept {
      if (++times < 3) list->insert(*this, clock::now() + 10ms, loop->get_executor());
    }
  };
  LoopDeadlines<Again> again_list;
  Again again;
  again.list = &again_list;
  again.loop = &loop;
  again_list.insert(again, clock::now() + 10ms, loop.get_executor());

  Entry forgotten("forgotten", passed);
  deadlines.insert(forgotten, clock::now() + 20ms, loop.get_executor());
  deadlines.clear();
  loop.run();
  EXPECT_EQ(again.times, 3);
  EXPECT_TRUE(passed.empty());
}

// Once its last entry is removed, the list holds no wait on the loop: a loop with nothing else to
// do returns from run() at once instead of at the removed deadline; an entry listed afterwards
// still ends at its time.
TEST(LoopDeadlines, AnEmptiedListLetsTheLoopEnd) {
  boost::asio::io_context loop;
  LoopDeadlines<Entry> deadlines;
  std::vector<std::string> passed;
  Entry first("first", passed), second("second", passed), later("later", passed);
  deadlines.insert(first, clock::now() + 30s, loop.get_executor());
  deadlines.insert(second, clock::now() + 20s, loop.get_executor());
  deadlines.remove(first);
  deadlines.remove(second);
  const clock::time_point start = clock::now();
  loop.run();
  EXPECT_LT(clock::now() - start, 5s);

  loop.restart();
  deadlines.insert(later, clock::now() + 10ms, loop.get_executor());
  loop.run();
  EXPECT_EQ(passed, (std::vector<std::string>{"later"}));
}

}  // namespace
}  // namespace kestro
