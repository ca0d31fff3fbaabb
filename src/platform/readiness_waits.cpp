#include "platform/readiness_waits.hpp"


#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace kestro::platform {

namespace {

thread_local std::uint64_t readiness_waits = 0;
thread_local bool arrived_before_wait = false;

// Wait sets are told apart by descriptor number and by how often a set was made under that
// number; sets numbered beyond the table are never watched.
constexpr int tracked_sets = 4096;

struct SetRecord {
  std::atomic<const void*> waiter{nullptr};  // the thread state of the first thread that waited on it
  std::atomic<bool> shared{false};           // another thread waited on it too
  std::atomic<std::uint64_t> made{0};        // sets made under this number so far
};
std::array<SetRecord, tracked_sets> sets;

struct WaitState {
  int set = -1;              // the set this thread waited on first
  bool several_sets = false;
  int watched_set = -1;      // the set holding the watched descriptor, -1 when none
  std::uint64_t watched_made = 0;
  std::uint64_t alerts = 0;
  int refused_set = -1;  // the set that last refused the watch, while it stands
  std::uint64_t refused_made = 0;
};
thread_local WaitState state;

// The loop that keeps this thread's figures, if one does, and whether the watched descriptor is
// in its set.
thread_local const LoopWaits* loop_waits = nullptr;
thread_local bool loop_watched = false;
// Added to the loop's count of waits: beyond every figure told before the loop was named.
thread_local std::uint64_t loop_waits_base = 0;

bool tracked(int set) noexcept { return set >= 0 && set < tracked_sets; }

// The watched descriptor's events carry the address of the watching thread's state with the low
// bit set: an odd value, which no event loop's own record (an aligned address) ever is.
std::uint64_t watch_tag(const WaitState& s) noexcept { return reinterpret_cast<std::uintptr_t>(&s) | 1u; }
bool is_watch_tag(std::uint64_t data) noexcept { return (data & 1u) != 0; }

// Notes that the calling thread waits on `set`.
void note_waiter(int set) noexcept {
  if (!tracked(set)) return;
  SetRecord& record = sets[static_cast<std::size_t>(set)];
  const void* me = &state;
  const void* waiter = record.waiter.load(std::memory_order_relaxed);
  if (waiter == me) return;
  if (waiter == nullptr && record.waiter.compare_exchange_strong(waiter, me)) return;
  // Marked before this thread's wait begins: a thread that finds no mark had every report of
  // the set to itself until then.
  record.shared.store(true);
}

void note_made(int set) noexcept {
  if (!tracked(set)) return;
  SetRecord& record = sets[static_cast<std::size_t>(set)];
  record.made.fetch_add(1);
  record.shared.store(false);
  record.waiter.store(nullptr);
}

}  // namespace

std::uint64_t readiness_waits_on_this_thread() noexcept {
  // (a loop's figure counts from 0 as this one does: 0 tells that nothing can be concluded)
  return loop_waits != nullptr ? loop_waits_base + *loop_waits->waits : readiness_waits;
}

void set_loop_waits_on_this_thread(const LoopWaits* loop) noexcept {
  // Figures told after the change never equal figures told before it: both only grow across it.
  if (loop_waits != nullptr) readiness_waits = loop_waits_base + *loop_waits->waits;
  ++readiness_waits;
  if (loop != nullptr) loop_waits_base = readiness_waits - *loop->waits;
  loop_waits = loop;
  loop_watched = false;
  ++state.alerts;
}

void set_request_arrived_before_wait(bool arrived) noexcept { arrived_before_wait = arrived; }
bool request_arrived_before_wait() noexcept { return arrived_before_wait; }

bool watch_readable_on_this_thread(int fd) noexcept {
  WaitState& s = state;
  if (loop_waits != nullptr) {
    ++s.alerts;
    loop_watched = loop_waits->watch(loop_waits->loop, fd);
    return loop_watched;
  }
  if (s.set < 0 || s.several_sets || !tracked(s.set)) return false;
  SetRecord& record = sets[static_cast<std::size_t>(s.set)];
  if (record.waiter.load() != &s || record.shared.load()) return false;
  const std::uint64_t made = record.made.load();
  if (s.refused_set == s.set && s.refused_made == made) return false;  // asked once is enough
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = watch_tag(s);
  if (::epoll_ctl(s.set, EPOLL_CTL_ADD, fd, &event) != 0) {
    s.refused_set = s.set;
    s.refused_made = made;
    return false;
  }
  s.watched_set = s.set;
  s.watched_made = made;
  ++s.alerts;
  return true;
}

std::uint64_t watch_alerts_on_this_thread() noexcept {
  WaitState& s = state;
  if (loop_waits != nullptr) {
    if (!loop_watched) return ++s.alerts;
    // Both figures only grow: their sum stands still only while neither moves.
    return s.alerts + *loop_waits->alerts;
  }
  if (s.watched_set < 0) return ++s.alerts;
  const SetRecord& record = sets[static_cast<std::size_t>(s.watched_set)];
  if (record.shared.load() || record.made.load(std::memory_order_relaxed) != s.watched_made) {
    s.watched_set = -1;
    return ++s.alerts;
  }
  return s.alerts;
}

}  // namespace kestro::platform

using kestro::platform::WaitState;

// The program's wait sets are made here, so that a set made anew under an old number is told
// from the old one.
extern "C" int epoll_create1(int flags) {
  const int set = static_cast<int>(::syscall(SYS_epoll_create1, flags));
  kestro::platform::note_made(set);
  return set;
}
extern "C" int epoll_create(int size) {
  if (size <= 0) {
    errno = EINVAL;
    return -1;
  }
  return epoll_create1(0);
}

// The program's epoll_wait: counted before it waits, so that a wait that reports anything has
// moved the figure by the time its report is acted on. The wait itself is the system's
// (epoll_pwait with no signal mask is epoll_wait). A report of the watched descriptor is taken
// out of the list before the event loop sees it.
extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  using namespace kestro::platform;
  ++readiness_waits;
  WaitState& s = state;
  if (s.set != epfd) {
    if (s.set < 0) {
      s.set = epfd;
    } else {
      s.several_sets = true;
    }
  }
  note_waiter(epfd);
  const bool watched = s.watched_set == epfd;
  if (s.watched_set >= 0 && !watched) ++s.alerts;
  int n = ::epoll_pwait(epfd, events, maxevents, timeout, nullptr);
  if (n <= 0) return n;
  if (watched && n == maxevents) ++s.alerts;
  // Whoever waits, a watched descriptor's report never reaches an event loop. One that belongs to
  // another thread tells that this set is not that thread's alone.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (!is_watch_tag(events[i].data.u64)) {
      if (kept != i) events[kept] = events[i];
      ++kept;
    } else if (events[i].data.u64 == watch_tag(s)) {
      ++s.alerts;
    } else if (tracked(epfd)) {
      sets[static_cast<std::size_t>(epfd)].shared.store(true);
    }
  }
  return kept;
}
