#include "server/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <system_error>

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
  // The member's executor: the io_context of an event loop (what connections run on), kept as a
  // plain pointer, else any other executor, kept out of line. An idle connection holds its entry,
  // which so fits in 64 bytes.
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
}

TaskSet::~TaskSet() {
  abort_all();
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

TaskSet::Member::Member(Member&& other) noexcept
    : state_(std::move(other.state_)), node_(std::exchange(other.node_, nullptr)) {}
TaskSet::Member::~Member() { end(ok()); }

TaskSet::Member& TaskSet::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    end(ok());
    state_ = std::move(other.state_);
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

void TaskSet::Member::on_abort(Abort abort, void* target) {
  {
    std::lock_guard lock(state_->mutex);
    if (!node_->abort_missed) {
      node_->abort = abort;
      node_->target = target;
      return;
    }
    node_->abort_missed = false;
  }
  // The set was aborted before the task was ready to hear of it.
  abort(target);
}

void TaskSet::Member::end(Status outcome) {
  if (!node_) return;
  MemberNode* node = std::exchange(node_, nullptr);
  const std::shared_ptr<State> state = std::move(state_);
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
  member.state_ = state_;
  std::lock_guard lock(state_->mutex);
  MemberNode* node = state_->spare;
  if (node) {
    state_->spare = node->next;
  } else {
    node = new MemberNode;
  }
  if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
    node->loop = &loop->context();
  } else {
    node->other = std::make_unique<asio::any_io_executor>(std::move(executor));
  }
  node->aborted = false;
  node->abort_missed = false;
  node->prev = nullptr;
  node->next = std::exchange(state_->members, node);
  if (node->next) node->next->prev = node;
  ++state_->member_count;
  state_->update_count();
  member.node_ = node;
  return member;
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->member_count;
}

std::size_t TaskSet::running_estimate() const noexcept { return state_->count.load(std::memory_order_relaxed); }

asio::awaitable<std::optional<Status>> TaskSet::next() {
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

void TaskSet::abort_all() {
  std::lock_guard lock(state_->mutex);
  for (State::Entry& entry : state_->running) State::abort(entry);
  for (MemberNode* node = state_->members; node; node = node->next) State::abort(state_, *node);
}

// ---------------------------------------------------------------------------------------------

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
  for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
}

EventLoops::~EventLoops() {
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

std::optional<ConnectionSlots::Permit> ConnectionSlots::try_acquire() noexcept {
  std::uint64_t current = available_.load(std::memory_order_acquire);
  while (current > 0) {
    if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace kestro
