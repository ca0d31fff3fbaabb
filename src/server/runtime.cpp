#include "server/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "common/log.hpp"
#include "net/asio_host.hpp"
#include "server/waiting_connections.hpp"

namespace kestro {

void detail::WakeList::wake_all() {
  for (Waiter& w : waiters_) {
    asio::post(w.executor, [timer = w.timer] { timer->cancel(); });
  }
}

// ---------------------------------------------------------------------------------------------

void ShutdownFlag::set() {
  std::lock_guard lock(mutex_);
  set_.store(true, std::memory_order_release);
  waiters_.wake_all();
}

asio::awaitable<void> ShutdownFlag::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  detail::WakeList::Handle handle;
  {
    std::lock_guard lock(mutex_);
    if (set_.load(std::memory_order_acquire)) co_return;
    handle = waiters_.add(executor, timer);
  }
  co_await timer->async_wait(use_nothrow);
  std::lock_guard lock(mutex_);
  waiters_.remove(handle);
}

// ---------------------------------------------------------------------------------------------

// An adopted member's entry: linked into the set's list of members while the member runs, kept
// in the set's spare list after it ended.
struct TaskSet::MemberNode {
  MemberNode* prev = nullptr;
  MemberNode* next = nullptr;
  // The set's state, held while the member runs (the member may outlive the set).
  std::shared_ptr<State> state;
  // The member's executor: the io_context of an event loop, kept as a plain pointer, else any
  // other executor, kept out of line.
  asio::io_context* loop = nullptr;
  std::unique_ptr<asio::any_io_executor> other;
  Member::Abort abort = nullptr;
  void* target = nullptr;
  // Counts the members this entry has served, so that an abort posted for one never reaches the
  // next.
  std::uint64_t serial = 0;
  bool aborted = false;
  bool abort_missed = false;  // the abort came before on_abort() named a callback
};

struct TaskSet::State {
  struct Entry {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    bool aborted = false;
  };
  using Node = MemberNode;

  ~State() {
    for (Node* node = spare; node;) delete std::exchange(node, node->next);
  }

  bool keep_outcomes = false;
  std::mutex mutex;
  std::list<Entry> running;
  Node* members = nullptr;  // adopted members still running
  Node* spare = nullptr;    // entries of members that ended
  std::size_t member_count = 0;
  // running.size() + member_count, also readable without the lock.
  std::atomic<std::size_t> count{0};
  std::deque<Status> finished;
  detail::WakeList waiters;

  bool empty() const noexcept { return running.empty() && member_count == 0; }
  void update_count() noexcept { count.store(running.size() + member_count, std::memory_order_relaxed); }

  // Posts a terminal cancellation to the task's own strand, where its coroutine runs.
  static void abort(Entry& entry) {
    if (entry.aborted) return;
    entry.aborted = true;
    asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  // Has the member's abort callback called on its executor, unless it has ended by then.
  static void abort(const std::shared_ptr<State>& state, Node& node) {
    if (node.aborted) return;
    node.aborted = true;
    auto call = [state, &node, serial = node.serial] {
      Member::Abort abort = nullptr;
      void* target = nullptr;
      {
        std::lock_guard lock(state->mutex);
        if (node.serial != serial) return;
        abort = std::exchange(node.abort, nullptr);
        target = node.target;
        if (!abort) node.abort_missed = true;
      }
      // Ending the member happens on this executor too: it cannot end before the call.
      if (abort) abort(target);
    };
    if (node.loop) {
      asio::post(*node.loop, std::move(call));
    } else {
      asio::post(*node.other, std::move(call));
    }
  }
};

// The members a set adopts on its own event loop. Their entries are linked, walked and unlinked
// on the loop's thread only, so none of that takes a lock; what other threads touch is two
// counters. The list lives as long as the set, its members, and the calls queued on the loop for
// it (each holds a reference), whichever ends last.
struct TaskSet::LoopMembers {
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Member::Abort abort = nullptr;  // null once called
    void* target = nullptr;
    std::uint64_t adopted_after = 0;  // the member's Member::adopted_after_
  };

  // The references: the members running (adopted and not yet ended) in the low bits, plus kHold
  // for the set and for each call queued on the loop.
  static constexpr std::uint64_t kHold = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kMembers = kHold - 1;

  // A reference held by a call queued on the loop; let go of when the call has run or is dropped.
  class Hold {
   public:
    explicit Hold(LoopMembers* members) noexcept : members_(members) {
      members_->refs.fetch_add(kHold, std::memory_order_relaxed);
    }
    Hold(Hold&& other) noexcept : members_(std::exchange(other.members_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (members_) members_->release(kHold);
    }
    LoopMembers& operator*() const noexcept { return *members_; }

   private:
    LoopMembers* members_;
  };

  explicit LoopMembers(asio::io_context& context) : loop(context) {}
  ~LoopMembers() {
    for (Chunk* chunk = chunks; chunk;) delete std::exchange(chunk, chunk->next);
  }

  std::size_t running() const noexcept { return refs.load(std::memory_order_acquire) & kMembers; }

  void release(std::uint64_t amount) {
    if (refs.fetch_sub(amount, std::memory_order_acq_rel) == amount) delete this;
  }

  // Loop thread only from here on.

  Entry* take_entry() {
    if (!spare) {
      auto* chunk = new Chunk;
      chunk->next = std::exchange(chunks, chunk);
      for (Entry& entry : chunk->entries) entry.next = std::exchange(spare, &entry);
    }
    Entry* entry = std::exchange(spare, spare->next);
    *entry = Entry{};
    return entry;
  }

  void link(Entry& entry) noexcept {
    entry.prev = nullptr;
    entry.next = std::exchange(first, &entry);
    if (entry.next) entry.next->prev = &entry;
  }

  void unlink(Entry& entry) noexcept {
    if (cursor == &entry) cursor = entry.next;
    (entry.prev ? entry.prev->next : first) = entry.next;
    if (entry.next) entry.next->prev = entry.prev;
    entry.prev = nullptr;
    entry.next = std::exchange(spare, &entry);
  }

  // Abort number `serial` of the set: every member adopted before it hears it, once.
  void abort(std::uint64_t serial) {
    aborts_run = std::max(aborts_run, serial);
    for (Entry* entry = first; entry; entry = cursor) {
      cursor = entry->next;
      if (entry->abort && entry->adopted_after < serial) std::exchange(entry->abort, nullptr)(entry->target);
    }
    cursor = nullptr;
  }

  // The last member running has ended: wakes every join waiting for that.
  void wake_joins() {
    for (detail::WakeList::Waiter& waiter : joins) {
      asio::post(waiter.executor, [timer = std::move(waiter.timer)] { timer->cancel(); });
    }
    joins.clear();
  }

  asio::io_context& loop;
  std::atomic<std::uint64_t> refs{kHold};
  // How many times the set has been aborted (abort_all() calls).
  std::atomic<std::uint64_t> aborts{0};

  // The highest abort whose walk has run here: a member adopted before it that names its callback
  // later hears it at once.
  std::uint64_t aborts_run = 0;
  Entry* first = nullptr;
  Entry* cursor = nullptr;  // the next entry of an abort walk in progress
  Entry* spare = nullptr;
  // Entries are made in chunks and kept until the list goes: an idle connection's entry costs its
  // own size and nothing more.
  struct Chunk {
    static constexpr std::size_t kEntries = 64;
    Chunk* next = nullptr;
    Entry entries[kEntries];
  };
  Chunk* chunks = nullptr;
  // Joins waiting for the last member to end.
  std::vector<detail::WakeList::Waiter> joins;
};

namespace {

Status outcome_of(std::exception_ptr exception, Status status) {
  if (!exception) return status;
  try {
    std::rethrow_exception(exception);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return Error("task was cancelled");
    return Error(std::string("task panicked: ") + e.what());
  } catch (const std::exception& e) {
    return Error(std::string("task panicked: ") + e.what());
  } catch (...) {
    return Error("task panicked");
  }
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor, bool keep_outcomes)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->keep_outcomes = keep_outcomes;
  if (const auto* loop = executor_.target<asio::io_context::executor_type>(); loop && !keep_outcomes) {
    loop_members_ = new LoopMembers(loop->context());
  }
}

TaskSet::~TaskSet() {
  abort_all();
  if (loop_members_) loop_members_->release(LoopMembers::kHold);
}

void TaskSet::spawn(asio::awaitable<Status> task) {
  spawn(asio::make_strand(executor_), std::move(task));
}

void TaskSet::spawn(asio::any_io_executor strand, asio::awaitable<Status> task) {
  std::list<State::Entry>::iterator entry;
  {
    std::lock_guard lock(state_->mutex);
    entry = state_->running.insert(state_->running.end(), State::Entry{strand});
    state_->update_count();
  }
  auto signal = entry->signal;
  // The handler keeps the signal alive until the spawned operation has let go of its slot.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [state = state_, entry, signal](std::exception_ptr e, Status status) {
                                                Status outcome = outcome_of(e, std::move(status));
                                                std::lock_guard lock(state->mutex);
                                                state->running.erase(entry);
                                                state->update_count();
                                                if (state->keep_outcomes) state->finished.push_back(std::move(outcome));
                                                state->waiters.wake_all();
                                              }));
}

TaskSet::Member& TaskSet::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    end(ok());
    loop_ = std::exchange(other.loop_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    adopted_after_ = other.adopted_after_;
  }
  return *this;
}

void TaskSet::Member::on_abort(Abort abort, void* target) {
  if (loop_) {
    LoopMembers::Entry* entry = loop_->take_entry();
    entry->abort = abort;
    entry->target = target;
    entry->adopted_after = adopted_after_;
    loop_->link(*entry);
    entry_ = entry;
    // An abort that came after the member was adopted has already been walked: it is heard now.
    if (loop_->aborts_run > adopted_after_) std::exchange(entry->abort, nullptr)(target);
    return;
  }
  auto* node = static_cast<MemberNode*>(entry_);
  {
    std::lock_guard lock(node->state->mutex);
    if (!node->abort_missed) {
      node->abort = abort;
      node->target = target;
      return;
    }
    node->abort_missed = false;
  }
  // The set was aborted before the task was ready to hear of it.
  abort(target);
}

void TaskSet::Member::end(Status outcome) {
  if (loop_) {
    LoopMembers* members = std::exchange(loop_, nullptr);
    if (auto* entry = static_cast<LoopMembers::Entry*>(std::exchange(entry_, nullptr))) {
      // On the loop: when this was the last member running, joins waiting for that wake. (A
      // member that never named a callback may end on any thread; a join then sees it at its
      // next look.)
      members->unlink(*entry);
      if (!members->joins.empty() && members->running() == 1) members->wake_joins();
    }
    members->release(1);
    return;
  }
  if (!entry_) return;
  auto* node = static_cast<MemberNode*>(std::exchange(entry_, nullptr));
  const std::shared_ptr<State> state = std::move(node->state);
  std::lock_guard lock(state->mutex);
  (node->prev ? node->prev->next : state->members) = node->next;
  if (node->next) node->next->prev = node->prev;
  ++node->serial;
  node->abort = nullptr;
  node->target = nullptr;
  node->loop = nullptr;
  node->other.reset();
  node->prev = nullptr;
  node->next = std::exchange(state->spare, node);
  --state->member_count;
  state->update_count();
  if (state->keep_outcomes) state->finished.push_back(std::move(outcome));
  state->waiters.wake_all();
}

TaskSet::Member TaskSet::adopt(asio::any_io_executor executor) {
  Member member;
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop_members_ && loop && &loop->context() == &loop_members_->loop) {
    // Counted now, from whichever thread; its entry is made on the loop, by on_abort().
    loop_members_->refs.fetch_add(1, std::memory_order_relaxed);
    member.adopted_after_ = loop_members_->aborts.load(std::memory_order_acquire);
    member.loop_ = loop_members_;
    return member;
  }
  std::lock_guard lock(state_->mutex);
  MemberNode* node = state_->spare;
  if (node) {
    state_->spare = node->next;
  } else {
    node = new MemberNode;
  }
  if (loop) {
    node->loop = &loop->context();
  } else {
    node->other = std::make_unique<asio::any_io_executor>(std::move(executor));
  }
  node->state = state_;
  node->aborted = false;
  node->abort_missed = false;
  node->prev = nullptr;
  node->next = std::exchange(state_->members, node);
  if (node->next) node->next->prev = node;
  ++state_->member_count;
  state_->update_count();
  member.entry_ = node;
  return member;
}

std::size_t TaskSet::running() const {
  const std::size_t on_loop = loop_members_ ? loop_members_->running() : 0;
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->member_count + on_loop;
}

std::size_t TaskSet::running_estimate() const noexcept {
  const std::size_t on_loop = loop_members_ ? loop_members_->running() : 0;
  return state_->count.load(std::memory_order_relaxed) + on_loop;
}

asio::awaitable<std::optional<Status>> TaskSet::next() {
  // Without kept outcomes, the next outcome is none, once nothing runs.
  if (loop_members_) {
    co_await join();
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    detail::WakeList::Handle handle;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->finished.empty()) {
        Status outcome = std::move(state_->finished.front());
        state_->finished.pop_front();
        co_return std::optional<Status>(std::move(outcome));
      }
      if (state_->empty()) co_return std::nullopt;
      handle = state_->waiters.add(executor, timer);
    }
    co_await timer->async_wait(use_nothrow);
    {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(handle);
    }
    // Cut short by the caller's own cancellation: leave queued outcomes for a later call.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

asio::awaitable<void> TaskSet::join() {
  for (;;) {
    co_await join_locked();
    if (!loop_members_) co_return;
    co_await join_loop_members();
    // A task spawned meanwhile is waited for too.
    {
      std::lock_guard lock(state_->mutex);
      if (state_->empty() && loop_members_->running() == 0) co_return;
    }
  }
}

asio::awaitable<void> TaskSet::join_locked() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    detail::WakeList::Handle handle;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->empty()) co_return;
      handle = state_->waiters.add(executor, timer);
    }
    co_await timer->async_wait(use_nothrow);
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(handle);
  }
}

// The loop's members end on the loop, so the wait is registered there, where it checks the count
// again. A member that ends elsewhere wakes nobody: the wait looks again every kJoinLook.
asio::awaitable<void> TaskSet::join_loop_members() {
  constexpr std::chrono::milliseconds kJoinLook{100};
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  while (loop_members_->running() != 0) {
    timer->expires_after(kJoinLook);
    asio::post(loop_members_->loop, [hold = LoopMembers::Hold(loop_members_), executor, timer]() mutable {
      LoopMembers& members = *hold;
      if (members.running() == 0) return asio::post(executor, [timer] { timer->cancel(); });
      for (const detail::WakeList::Waiter& waiter : members.joins) {
        if (waiter.timer == timer) return;
      }
      members.joins.push_back(detail::WakeList::Waiter{std::move(executor), std::move(timer)});
    });
    co_await timer->async_wait(use_nothrow);
  }
}

void TaskSet::abort_all() {
  if (loop_members_) {
    const std::uint64_t serial = loop_members_->aborts.fetch_add(1, std::memory_order_acq_rel) + 1;
    // A member adopted after this call does not hear it; with none running, nothing does.
    if (loop_members_->running() != 0) {
      asio::post(loop_members_->loop,
                 [hold = LoopMembers::Hold(loop_members_), serial] { (*hold).abort(serial); });
    }
  }
  std::lock_guard lock(state_->mutex);
  for (State::Entry& entry : state_->running) State::abort(entry);
  for (MemberNode* node = state_->members; node; node = node->next) State::abort(state_, *node);
}

// ---------------------------------------------------------------------------------------------

namespace {

thread_local net::AsioHost* current_host = nullptr;
thread_local LoopTies* current_ties = nullptr;
// The thread's loop figures: they name the loop of current_ties, or none.
thread_local LoopFigures thread_figures;
std::atomic<std::uint64_t> figure_serials{0};

// Names `loop` (null: none) in the thread's figures, under a serial never used before.
void name_loop(net::Loop* loop) noexcept {
  LoopFigures figures;
  if (loop != nullptr) {
    figures.waits = &loop->counters().waits;
    figures.watch_reports = &loop->counters().watch_reports;
    figures.bytes_received = &loop->counters().bytes_received;
    figures.watch = [](void* events, int fd) noexcept { return static_cast<net::Loop*>(events)->watch(fd); };
    figures.close_soon = [](void* events, int fd) noexcept {
      net::Loop* on = static_cast<net::Loop*>(events);
      // (only the loop's own thread may add to its turn)
      if (current_host != nullptr && &current_host->loop() == on) {
        on->close_soon(fd);
      } else {
        ::close(fd);
      }
    };
    figures.loop = loop;
  }
  figures.serial = figure_serials.fetch_add(1, std::memory_order_relaxed) + 1;
  thread_figures = figures;
}

}  // namespace

const LoopFigures* current_loop_figures() noexcept { return &thread_figures; }

// What ties the calling thread to its net::Loop while it serves on it: the thread's loop figures
// are the loop's.
struct LoopTies {
  explicit LoopTies(net::Loop& loop) noexcept : loop(loop), previous(std::exchange(current_ties, this)) {
    name_loop(&loop);
  }
  ~LoopTies() {
    current_ties = previous;
    name_loop(previous == nullptr ? nullptr : &previous->loop);
  }
  LoopTies(const LoopTies&) = delete;
  LoopTies& operator=(const LoopTies&) = delete;

  net::Loop& loop;
  LoopTies* previous;
};

namespace {

// Names the thread's host while the thread runs its io_context.
struct CurrentHost {
  explicit CurrentHost(net::AsioHost& host) noexcept : ties(host.loop()) { current_host = &host; }
  ~CurrentHost() { current_host = nullptr; }
  CurrentHost(const CurrentHost&) = delete;
  CurrentHost& operator=(const CurrentHost&) = delete;
  LoopTies ties;
};

}  // namespace

net::AsioHost* current_loop_host() noexcept {
  return current_host;
}

ThreadLoopHost::ThreadLoopHost(asio::io_context& context, net::Loop* loop)
    : own_loop_(loop == nullptr ? std::make_unique<net::Loop>() : nullptr),
      host_(std::make_unique<net::AsioHost>(context, loop == nullptr ? *own_loop_ : *loop)),
      previous_(std::exchange(current_host, host_.get())),
      ties_(std::make_unique<LoopTies>(host_->loop())) {}

ThreadLoopHost::~ThreadLoopHost() {
  ties_.reset();
  current_host = previous_;
  host_.reset();
  own_loop_.reset();
}

void run_event_loop(asio::io_context& loop) {
  net::Loop events;
  run_event_loop(loop, events);
}

void run_event_loop(asio::io_context& loop, net::Loop& events) {
  // Posted behind the handlers already ready, the flush runs once they have.
  constexpr log::LineBatching::FlushSoon flush_soon = [](void* context) noexcept {
    try {
      asio::post(*static_cast<asio::io_context*>(context), [] { log::flush_thread_lines(); });
      return true;
    } catch (...) {
      return false;
    }
  };
  const log::LineBatching batching(flush_soon, &loop);
  net::AsioHost host(loop, events);
  const CurrentHost current(host);
  loop.run();
}

EventLoops::EventLoops(asio::any_io_executor home, std::size_t count) {
  executors_.push_back(std::move(home));
  for (std::size_t i = 1; i < count; ++i) {
    // One thread per loop: the loop needs no locking of its own beyond what posts from other
    // threads (shutdown, task ends) require.
    auto& context = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    // The loop's reactor (its epoll, event and timer descriptors) is made now rather than with its
    // first connection, so the server's descriptors do not grow as connections arrive.
    asio::steady_timer reactor(context);
    guards_.emplace_back(context.get_executor());
    executors_.push_back(context.get_executor());
  }
  for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { run_event_loop(*c); });
}

EventLoops::~EventLoops() {
  // The hosts' waits would keep the io_contexts running.
  for (auto& context : contexts_) {
    asio::post(*context, [] {
      if (net::AsioHost* host = current_loop_host()) host->stop();
    });
  }
  for (Guard& guard : guards_) guard.reset();
  for (std::thread& thread : threads_) thread.join();
}

asio::any_io_executor EventLoops::next() noexcept {
  const std::size_t n = next_.fetch_add(1, std::memory_order_relaxed);
  return executors_[n % executors_.size()];
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<BindReport>> BindReportReceiver::receive(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (channel_->async_receive(use_nothrow) || timer.async_wait(use_nothrow));
  if (outcome.index() == 1) co_return Error("deadline has elapsed", ErrorKind::timed_out);
  auto [ec, report] = std::get<0>(std::move(outcome));
  if (ec) co_return Error("channel closed");
  co_return report;
}

BindReportSender::~BindReportSender() {
  if (channel_) channel_->close();
}

std::pair<BindReportSender, BindReportReceiver> BindReportSender::make(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<BindReportReceiver::Channel>(executor, 1);
  BindReportSender sender;
  sender.channel_ = channel;
  BindReportReceiver receiver;
  receiver.channel_ = std::move(channel);
  return {std::move(sender), std::move(receiver)};
}

void BindReportSender::send(BindReport report) {
  if (!channel_) return;
  channel_->try_send(boost::system::error_code(), std::move(report));
  channel_.reset();
}

// ---------------------------------------------------------------------------------------------

ConnectionSlots::ConnectionSlots(std::uint64_t permits)
    : available_(static_cast<std::int64_t>(std::min<std::uint64_t>(permits, std::numeric_limits<std::int64_t>::max()))),
      waiting_(std::make_unique<WaitingConnections>()) {}

ConnectionSlots::~ConnectionSlots() = default;

std::optional<ConnectionSlots::Permit> ConnectionSlots::try_acquire() noexcept {
  std::int64_t current = available_.load(std::memory_order_acquire);
  while (current > 0) {
    if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

std::optional<ConnectionSlots::Permit> ConnectionSlots::reclaim() {
  std::shared_ptr<ConnectionSlots> self = shared_from_this();
  if (!waiting_->reclaim_oldest(self)) return std::nullopt;
  // The slot is handed on before its holder has closed: its permit comes back then.
  available_.fetch_sub(1, std::memory_order_acq_rel);
  return Permit(std::move(self));
}

}  // namespace kestro
