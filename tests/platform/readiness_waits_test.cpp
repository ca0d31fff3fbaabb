// The watched descriptor of a thread's readiness waits, against real wait sets and pipes: its
// reports reach the watch and never the caller of the wait, and every wait that could have
// missed it moves the figure.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/readiness_waits.hpp"

namespace kestro {
namespace {

using platform::watch_alerts_on_this_thread;
using platform::watch_readable_on_this_thread;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  void fill() const { ASSERT_EQ(::write(write, "x", 1), 1); }
  void drain() const {
    char bytes[64];
    while (::read(read, bytes, sizeof bytes) > 0) {
    }
  }
};

// A wait set as an event loop keeps one: its own descriptors, each with an aligned record.
struct WaitSet {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  ~WaitSet() { ::close(fd); }
  void add(const Pipe& pipe, std::uint64_t data) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = data;
    ASSERT_EQ(::epoll_ctl(fd, EPOLL_CTL_ADD, pipe.read, &event), 0);
  }
  // One wait that returns at once: the records it reports.
  std::vector<std::uint64_t> wait(int room = 8) const {
    std::vector<epoll_event> events(static_cast<std::size_t>(room));
    const int n = ::epoll_wait(fd, events.data(), room, 0);
    EXPECT_GE(n, 0);
    std::vector<std::uint64_t> reported;
    for (int i = 0; i < n; ++i) reported.push_back(events[static_cast<std::size_t>(i)].data.u64);
    return reported;
  }
};

// Runs `body` on a thread of its own, whose waits have not been counted yet.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ReadinessWaits, WatchedDescriptorIsReportedToTheWatchAlone) {
  on_new_thread([] {
    WaitSet set;
    Pipe loop;
    Pipe watched;
    set.add(loop, 8);
    // Nothing to watch with until the thread has waited on its set.
    EXPECT_FALSE(watch_readable_on_this_thread(watched.read));
    EXPECT_TRUE(set.wait().empty());
    ASSERT_TRUE(watch_readable_on_this_thread(watched.read));

    std::uint64_t mark = watch_alerts_on_this_thread();
    EXPECT_TRUE(set.wait().empty());
    loop.fill();
    EXPECT_EQ(set.wait(), std::vector<std::uint64_t>{8});
    loop.drain();
    EXPECT_EQ(watch_alerts_on_this_thread(), mark) << "waits that did not find it readable";

    watched.fill();
    EXPECT_TRUE(set.wait().empty()) << "its report reached the caller";
    EXPECT_NE(watch_alerts_on_this_thread(), mark);
    mark = watch_alerts_on_this_thread();
    // Edge-triggered: what stays unread is not reported again, a new change is.
    EXPECT_TRUE(set.wait().empty());
    EXPECT_EQ(watch_alerts_on_this_thread(), mark);
    loop.fill();
    watched.fill();
    EXPECT_EQ(set.wait(), std::vector<std::uint64_t>{8});
    EXPECT_NE(watch_alerts_on_this_thread(), mark);
  });
}

TEST(ReadinessWaits, EveryWaitThatCouldMissTheWatchedDescriptorMovesTheFigure) {
  struct Case {
    const char* name;
    std::function<void(WaitSet& set, Pipe& loop)> between;
    bool moves;
  };
  const Case cases[] = {
      {"waits on the set that find nothing", [](WaitSet& set, Pipe&) { set.wait(), set.wait(); }, false},
      {"a wait with room to spare", [](WaitSet& set, Pipe& loop) { loop.fill(), set.wait(2); }, false},
      {"a wait on another set", [](WaitSet&, Pipe&) { WaitSet().wait(); }, true},
      {"a wait that fills its whole list", [](WaitSet& set, Pipe& loop) { loop.fill(), set.wait(1); }, true},
      {"another thread waits on the set", [](WaitSet& set, Pipe&) { on_new_thread([&] { set.wait(); }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_new_thread([&] {
      WaitSet set;
      Pipe loop;
      Pipe watched;
      set.add(loop, 8);
      set.wait();
      ASSERT_TRUE(watch_readable_on_this_thread(watched.read));
      const std::uint64_t mark = watch_alerts_on_this_thread();
      c.between(set, loop);
      EXPECT_EQ(watch_alerts_on_this_thread() != mark, c.moves);
    });
  }
  // A set closed and made anew under its old number is another set.
  on_new_thread([] {
    Pipe watched;
    auto set = std::make_unique<WaitSet>();
    const int number = set->fd;
    set->wait();
    ASSERT_TRUE(watch_readable_on_this_thread(watched.read));
    const std::uint64_t mark = watch_alerts_on_this_thread();
    set.reset();
    set = std::make_unique<WaitSet>();
    if (set->fd != number) GTEST_SKIP() << "the number was not given again";
    set->wait();
    EXPECT_NE(watch_alerts_on_this_thread(), mark);
  });
  // Where nothing is watched, or cannot be, every reading moves.
  on_new_thread([] {
    Pipe watched;
    WaitSet first;
    WaitSet second;
    first.wait();
    second.wait();
    EXPECT_FALSE(watch_readable_on_this_thread(watched.read)) << "a thread that waits on two sets";
    EXPECT_NE(watch_alerts_on_this_thread(), watch_alerts_on_this_thread());
  });
}

}  // namespace
}  // namespace kestro
