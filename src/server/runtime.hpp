// Small building blocks of the server's task structure: task sets, the shutdown flag, one-shot
// bind reports, and the server-wide connection slots.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/error_code.hpp"
#include "common/loop_figures.hpp"
#include "common/net.hpp"

namespace kestro {

namespace net {
class AsioHost;
class Loop;
}

namespace asio = boost::asio;

class WaitingConnections;

// Completion token for operations whose errors are values, never exceptions.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace detail {

// A set of waiters that one call wakes all at once. Each waiter registers under the owner's lock
// together with the check of its condition, so no wake-up is lost between check and wait.
class WakeList {
 public:
  using Timer = asio::steady_timer;
  struct Waiter {
    asio::any_io_executor executor;
    std::shared_ptr<Timer> timer;
  };
  using Handle = std::list<Waiter>::iterator;

  // Registers a waiter on the current coroutine's executor. Call with the owner's lock held.
  Handle add(const asio::any_io_executor& executor, std::shared_ptr<Timer> timer) {
    return waiters_.insert(waiters_.end(), Waiter{executor, std::move(timer)});
  }
  // Removes a waiter that has returned. Call with the owner's lock held.
  void remove(Handle handle) { waiters_.erase(handle); }
  // Wakes every waiter. Call with the owner's lock held.
  void wake_all();

 private:
  std::list<Waiter> waiters_;
};

}  // namespace detail

// The server run's broadcast stop flag: starts false; once set, every waiter wakes and every later
// wait returns at once.
class ShutdownFlag {
 public:
  void set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Completes once the flag is set.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  detail::WakeList waiters_;
};

// A set of tasks, each on a strand of its own. The set can wait for the next task to end, abort
// every task, and aborts the tasks still running when it is destroyed.
class TaskSet {
  struct State;
  struct MemberNode;
  struct LoopMembers;

 public:
  // With keep_outcomes, the outcome of every ended task is queued for next(); without, outcomes
  // are discarded (panics included).
  TaskSet(asio::any_io_executor executor, bool keep_outcomes);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on a new strand of the set's executor.
  void spawn(asio::awaitable<Status> task);
  // Starts `task` on `strand`, which no other task uses.
  void spawn(asio::any_io_executor strand, asio::awaitable<Status> task);

  // A task that runs without a coroutine of its own (from callbacks on its loop). It counts as
  // running from adopt() until end(); abort_all() has on_abort()'s callback called on the task's
  // executor. Dropping a member that has not ended ends it. Its entry in the set is kept for the
  // next member once it ends, so adopting costs no allocation once the set has had as many
  // members at once.
  //
  // A member of a set that discards outcomes, on the event loop the set was made with (a
  // connection on its loop), takes no lock: adopt() counts it (from any thread), and on_abort()
  // and end() touch only its loop's own list of members.
  class Member {
   public:
    using Abort = void (*)(void* target);
    Member() noexcept = default;
    Member(Member&& other) noexcept
        : loop_(std::exchange(other.loop_, nullptr)),
          entry_(std::exchange(other.entry_, nullptr)),
          adopted_after_(other.adopted_after_) {}
    Member& operator=(Member&& other) noexcept;
    // A member moved from (most of those destroyed) has nothing to end.
    ~Member() {
      if (loop_ || entry_) end(ok());
    }
    // Where the task hears of an abort: `abort(target)`, called at most once on the task's
    // executor (and never after end()); at once, from here, when the set was aborted before.
    // Call from that executor.
    void on_abort(Abort abort, void* target);
    // The task has ended with `outcome` (kept when the set keeps outcomes); no abort reaches it
    // after this. Call from the task's executor.
    void end(Status outcome);

   private:
    friend class TaskSet;
    // On the set's loop: that loop's members, and how many aborts the set had had when this one
    // was adopted (it hears only later ones). Null otherwise.
    LoopMembers* loop_ = nullptr;
    // The member's entry: in its loop's list (once on_abort() named the callback) when loop_ is
    // set, else in the set's locked list.
    void* entry_ = nullptr;
    std::uint64_t adopted_after_ = 0;
  };
  // A member whose task runs on `executor`.
  Member adopt(asio::any_io_executor executor);
  // Tasks started and not yet ended.
  std::size_t running() const;
  // The same count read without the set's lock: it may lag a task that starts or ends on another
  // thread at this moment (for balancing, not for decisions that must be exact).
  std::size_t running_estimate() const noexcept;
  // The outcome of the next task to end (a panic or an abort becomes an error), or nullopt when
  // no task is running and none is queued.
  asio::awaitable<std::optional<Status>> next();
  // Waits until no task is running.
  asio::awaitable<void> join();
  // Asks every running task to stop at its next suspension point.
  void abort_all();

 private:
  asio::awaitable<void> join_locked();
  asio::awaitable<void> join_loop_members();

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  // The members on the set's own loop (when the set discards outcomes and its executor is an
  // event loop's); the set holds one reference to it while it lives.
  LoopMembers* loop_members_ = nullptr;
};

// The event loops connections live on: the server run's own loop plus one io_context per further
// usable CPU, each run by a thread of its own. Every loop accepts connections itself, and each
// connection stays on its loop for its whole life, so nothing on a connection's path needs a
// strand or a lock.
class EventLoops {
 public:
  // `home` is the loop the server run is on; `count` the number of loops in all (at least 1).
  EventLoops(asio::any_io_executor home, std::size_t count);
  // Stops the hosted net::Loops of the extra threads and lets their io_contexts run out of work,
  // then joins the threads.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The next loop, in turn.
  asio::any_io_executor next() noexcept;
  // Loop `index` (< size()); loop 0 is `home`.
  const asio::any_io_executor& at(std::size_t index) const noexcept { return executors_[index]; }
  std::size_t size() const noexcept { return executors_.size(); }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::vector<asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

// Runs `loop` on the calling thread until it ends, with the thread's access-log lines written
// in batches at the end of each turn of the loop. The thread's net::Loop is made first and hosted
// on `loop` (current_loop_host() reaches it meanwhile); it goes before this returns. While the
// host waits for the net::Loop, `loop` does not run out of work: stop() it, or stop the host
// (EventLoops does on its threads).
void run_event_loop(asio::io_context& loop);
// The same with `events` as the thread's net::Loop, which outlives the call: for a caller that
// destroys `loop` (and the coroutines it still holds, with their sockets) only afterwards.
void run_event_loop(asio::io_context& loop, net::Loop& events);

// The net::Loop of the calling thread, hosted on the io_context that the thread runs through
// run_event_loop (or while a ThreadLoopHost lives); null on any other thread.
net::AsioHost* current_loop_host() noexcept;

// The figures of the calling thread's net::Loop (see current_loop_host), for the connections and
// requests it serves. The record is the thread's own and stays while the thread lives: it names
// the loop only while the loop serves the thread (has_loop()), and a loop named after another
// gets a serial of its own.
const LoopFigures* current_loop_figures() noexcept;

// A net::Loop hosted on `context` for the calling thread, named by current_loop_host() while it
// lives: for a thread that runs its io_context itself (a test, the fuzz harness) as
// run_event_loop does. Made and destroyed on that thread; it goes before `context`. With `loop`
// it hosts that loop, which outlives it and may outlive `context` too: a harness that stops its
// io_context while coroutines still hold sockets of the loop keeps the loop until the io_context
// (and with it those coroutines) is gone.
struct LoopTies;

class ThreadLoopHost {
 public:
  explicit ThreadLoopHost(asio::io_context& context, net::Loop* loop = nullptr);
  ~ThreadLoopHost();
  ThreadLoopHost(const ThreadLoopHost&) = delete;
  ThreadLoopHost& operator=(const ThreadLoopHost&) = delete;
  net::AsioHost& host() noexcept { return *host_; }

 private:
  std::unique_ptr<net::Loop> own_loop_;
  std::unique_ptr<net::AsioHost> host_;
  net::AsioHost* previous_ = nullptr;
  std::unique_ptr<LoopTies> ties_;
};

// A TCP listener's one-shot report of its bind: the bound address or the bind error's text.
using BindReport = std::variant<SocketAddress, std::string>;

// The receiving side of a bind report.
class BindReportReceiver {
 public:
  // Waits for the report at most `limit`: the report, or "channel closed" when the sender went
  // away without one, or "deadline has elapsed".
  asio::awaitable<Result<BindReport>> receive(std::chrono::steady_clock::duration limit);

 private:
  friend class BindReportSender;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, BindReport)>;
  std::shared_ptr<Channel> channel_;
};

// The sending side; destroying it without sending closes the channel.
class BindReportSender {
 public:
  BindReportSender() = default;
  BindReportSender(BindReportSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  BindReportSender& operator=(BindReportSender&&) = delete;
  ~BindReportSender();

  // Creates a connected pair whose channel runs on `executor`.
  static std::pair<BindReportSender, BindReportReceiver> make(const asio::any_io_executor& executor);
  // Sends the report; a receiver that no longer waits is ignored. Sends at most once.
  void send(BindReport report);

 private:
  std::shared_ptr<BindReportReceiver::Channel> channel_;
};

// The server-wide connection limit: a counting semaphore taken without waiting. When every slot
// is taken, a new connection may take the slot of a connection that waits for a request
// (reclaim()).
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // One held slot; destroying it gives the slot back.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<ConnectionSlots> slots) noexcept : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      slots_ = std::move(other.slots_);
      return *this;
    }
    ~Permit() { release(); }
    void release() noexcept {
      if (slots_) slots_->available_.fetch_add(1, std::memory_order_acq_rel);
      slots_.reset();
    }
    // The slots this one belongs to; null once released (or for an empty permit).
    ConnectionSlots* slots() const noexcept { return slots_.get(); }

   private:
    std::shared_ptr<ConnectionSlots> slots_;
  };

  explicit ConnectionSlots(std::uint64_t permits);
  ~ConnectionSlots();
  // One slot, or nullopt when none is free.
  std::optional<Permit> try_acquire() noexcept;
  // The slot of the connection that has waited longest for a request, which is closed without an
  // answer (on its own loop, soon after: until then the slots in use are one more than the
  // permits); nullopt when no connection waits.
  std::optional<Permit> reclaim();
  std::uint64_t available() const noexcept {
    const std::int64_t n = available_.load(std::memory_order_acquire);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  // The connections that may give their slots up.
  WaitingConnections& waiting() noexcept { return *waiting_; }

 private:
  // Below zero while reclaimed connections have not closed yet.
  std::atomic<std::int64_t> available_;
  std::unique_ptr<WaitingConnections> waiting_;
};

}  // namespace kestro
