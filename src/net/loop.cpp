#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "net/net.hpp"

namespace kestro::net {

namespace {

// The key that the readiness events of the loop's eventfd carry (no registration has it).
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
// The key of the watched descriptor's events (see Loop::watch; no registration has it either).
constexpr std::uint64_t kWatchKey = ~std::uint64_t{1};
constexpr std::size_t kRegistrationBlock = 64;
constexpr int kEventRoom = 256;
// How many turns in a row may skip the readiness wait while coroutines are ready; the next one
// looks (without blocking), so that sockets and posts are never starved by busy coroutines.
constexpr unsigned kTurnsWithoutWait = 3;
// How many times one turn may run what its batch completed and make the batch that follows.
constexpr unsigned kRoundsPerTurn = 3;

std::uint64_t key_of(const detail::Registration& reg) noexcept { return detail::readiness_key(reg); }

bool is_reader(detail::OpKind kind) noexcept {
  using detail::OpKind;
  return kind == OpKind::receive || kind == OpKind::receive_lent || kind == OpKind::accept ||
         kind == OpKind::receive_datagrams || kind == OpKind::readable;
}

}  // namespace

// The loop's io_uring, made by the first submission on the loop's thread, which thereby becomes
// its only submitter.
struct Loop::Ring {
  io_uring ring{};

  ~Ring() { ::io_uring_queue_exit(&ring); }

  static std::unique_ptr<Ring> make(unsigned entries) {
    auto ring = std::make_unique<Ring>();
    if (::io_uring_queue_init(entries, &ring->ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) != 0 &&
        ::io_uring_queue_init(entries, &ring->ring, 0) != 0) {
      return nullptr;
    }
    (void)::io_uring_register_ring_fd(&ring->ring);  // a cheaper submission where the system offers it
    return ring;
  }
};

Loop::Loop(LoopOptions options) : options_(options) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make an event loop");
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make an event loop");
  }
  ring_wanted_ = options_.batching == Batching::io_uring;
  batch_.reserve(options_.ring_entries);
  ready_.reserve(64);
  running_.reserve(64);
  completed_.reserve(64);
  completed_running_.reserve(64);
}

Loop::~Loop() {
  if (lot_) {
    std::lock_guard lock(lot_->mutex);
    lot_->loop = nullptr;
    lot_->left.clear();
  }
  // Destroying a waiting task's frame closes its sockets and timers, which still need the loop.
  for (;;) {
    detail::PromiseBase* task = nullptr;
    {
      std::lock_guard lock(spawned_lock_);
      task = spawned_;
      if (task != nullptr) {
        spawned_ = task->next;
        if (spawned_ != nullptr) spawned_->prev = nullptr;
        task->spawned_on = nullptr;
      }
    }
    if (task == nullptr) break;
    task->self.destroy();
  }
  drop_callbacks();
  close_left();
  for (std::byte* buffer : lent_spare_) delete[] buffer;
  ring_.reset();
  ::close(wake_);
  ::close(epoll_);
}

void Loop::drop_callbacks() noexcept {
  for (detail::Registration* reg : by_index_) {
    for (detail::Op** holder : {&reg->reader, &reg->writer}) {
      detail::Op* op = *holder;
      if (reg->fd < 0 || op == nullptr || op->done == nullptr) continue;
      *holder = nullptr;
      if (op->queued_at >= 0) batch_[static_cast<std::size_t>(op->queued_at)] = nullptr;
      op->queued_at = -1;
      op->done(*op, false);
    }
  }
  while (!completed_.empty()) {
    detail::Op* op = completed_.back();
    completed_.pop_back();
    if (op != nullptr) op->done(*op, false);
  }
}

std::byte* Loop::lend() noexcept {
  std::byte* buffer = nullptr;
  if (!lent_spare_.empty()) {
    buffer = lent_spare_.back();
    lent_spare_.pop_back();
  } else {
    buffer = new (std::nothrow) std::byte[kLentSize];
    if (buffer == nullptr) return nullptr;
    ++counters_.lent_buffers;
  }
  ++counters_.lent_out;
  return buffer;
}

void Loop::give_back(std::byte* buffer) noexcept {
  --counters_.lent_out;
  // The buffers in use at once are those of one turn's receives whose bytes were not taken yet:
  // a few are kept for the next turns, the rest freed.
  constexpr std::size_t kLentSpare = 64;
  if (lent_spare_.size() < kLentSpare) {
    try {
      lent_spare_.push_back(buffer);
      return;
    } catch (...) {
    }
  }
  delete[] buffer;
}

void Loop::run_callbacks() noexcept {
  if (running_turns_) return;
  running_turns_ = true;
  // (bounded: callbacks that complete more each round cannot keep it going)
  for (int round = 0; round < 4 && !completed_.empty(); ++round) {
    completed_running_.swap(completed_);
    for (detail::Op* op : completed_running_) {
      if (op != nullptr) op->done(*op, true);
    }
    completed_running_.clear();
  }
  running_turns_ = false;
}

void Loop::spawn(Task<void> task) noexcept {
  auto handle = task.release();
  if (!handle) return;
  detail::PromiseBase& promise = handle.promise();
  promise.spawned_on = this;
  {
    std::lock_guard lock(spawned_lock_);
    promise.next = spawned_;
    if (spawned_ != nullptr) spawned_->prev = &promise;
    spawned_ = &promise;
  }
  make_ready(handle);
}

void Loop::unlink_spawned(detail::PromiseBase& promise) noexcept {
  std::lock_guard lock(spawned_lock_);
  if (promise.prev != nullptr) promise.prev->next = promise.next;
  if (promise.next != nullptr) promise.next->prev = promise.prev;
  if (spawned_ == &promise) spawned_ = promise.next;
  promise.prev = promise.next = nullptr;
}

void detail::finish_spawned(PromiseBase& promise) noexcept {
  promise.spawned_on->unlink_spawned(promise);
  promise.self.destroy();
}

void Loop::run() {
  while (!stopping_.load(std::memory_order_acquire)) turn(true);
  stopping_.store(false, std::memory_order_relaxed);
}

std::size_t Loop::poll() {
  std::size_t worked = 0;
  for (;;) {
    if (turn(false)) {
      ++worked;
    } else if (ready_.empty() && completed_.empty() && batch_.empty()) {
      return worked;
    }
  }
}

bool Loop::run_turn() {
  turn(false);
  return !ready_.empty() || !completed_.empty() || !batch_.empty() || events_left_;
}

Clock::time_point Loop::next_deadline() const noexcept {
  return timers_.empty() ? Clock::time_point::max() : timers_.front()->deadline_;
}

void Loop::forget(std::coroutine_handle<> handle) noexcept {
  std::erase(ready_, handle);
  // A turn in progress skips it.
  std::replace(running_.begin(), running_.end(), handle, std::coroutine_handle<>{});
}

void Loop::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Loop::post(void (*function)(void*) noexcept, void* argument) {
  bool was_empty;
  {
    std::lock_guard lock(posts_lock_);
    was_empty = posts_.empty();
    posts_.push_back(Posted{function, argument});
  }
  // A queue that held posts already has a wake-up on its way, taken before the queue is.
  if (was_empty) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void Loop::resume_posted(void* address) noexcept {
  std::coroutine_handle<>::from_address(address).resume();
}

void Loop::close_soon(int fd) noexcept {
  if (fd < 0) return;
  if (running_turns_) {
    try {
      closing_.push_back(fd);
      return;
    } catch (...) {
      // (no memory: closed at once)
    }
  }
  ::close(fd);
}

void Loop::close_left() noexcept {
  for (const int fd : closing_in_ring_) ::close(fd);
  closing_in_ring_.clear();
  for (const int fd : closing_) ::close(fd);
  closing_.clear();
}

void Loop::run_posts() noexcept {
  std::uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
  {
    std::lock_guard lock(posts_lock_);
    posts_running_.swap(posts_);
  }
  for (const Posted& posted : posts_running_) posted.function(posted.argument);
  posts_running_.clear();
}

// One turn; true when it ran a coroutine, a callback or an operation.
bool Loop::turn(bool may_wait) {
  ++counters_.turns;
  running_turns_ = true;
  bool worked = false;
  // What the batch's operations completed runs in the same turn, and what that asks for goes in
  // a batch of its own (a receive's bytes answered with a send, say), a few times over, before
  // the loop looks for readiness again.
  for (unsigned round = 0;; ++round) {
    running_.swap(ready_);
    completed_running_.swap(completed_);
    // (by index: a coroutine may take a later one out, see forget)
    for (std::size_t i = 0; i < running_.size(); ++i) {
      if (running_[i]) running_[i].resume();
    }
    // (a callback may complete more: they join the next round's; by index: one may take a later
    // one out, see forget_completed)
    for (std::size_t i = 0; i < completed_running_.size(); ++i) {
      if (detail::Op* op = completed_running_[i]; op != nullptr) op->done(*op, true);
    }
    if (!running_.empty() || !completed_running_.empty()) worked = true;
    running_.clear();
    completed_running_.clear();
    if (batch_.empty()) break;
    flush();
    worked = true;
    if (round + 1 == kRoundsPerTurn || (ready_.empty() && completed_.empty())) break;
  }
  // Descriptors no submission took: closed now, before the loop waits.
  close_left();

  bool busy = !ready_.empty() || !completed_.empty() || stopping_.load(std::memory_order_relaxed);
  if (busy && may_wait && turns_without_wait_ < kTurnsWithoutWait) {
    ++turns_without_wait_;
    const bool fired = fire_timers() > 0;
    running_turns_ = false;
    return fired || worked;
  }
  turns_without_wait_ = 0;
  if (before_wait_.call != nullptr && before_wait_.call(before_wait_.argument)) {
    busy = true;
    worked = true;
  }

  timespec timeout{0, 0};
  timespec* wait_for = &timeout;
  if (!busy && may_wait) {
    if (timers_.empty()) {
      wait_for = nullptr;
    } else {
      const auto left = timers_.front()->deadline_ - Clock::now();
      if (left > Clock::duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      }
    }
  }
  epoll_event events[kEventRoom];
  ++counters_.waits;
  int count = ::epoll_pwait2(epoll_, events, kEventRoom, wait_for, nullptr);
  if (count < 0 && errno == ENOSYS) {
    int ms = -1;
    if (wait_for != nullptr) ms = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_nsec + 999999) / 1000000);
    count = ::epoll_wait(epoll_, events, kEventRoom, ms);
  }
  if (count > 0 && after_wait_.call != nullptr) after_wait_.call(after_wait_.argument, events, count);
  for (int i = 0; i < count; ++i) dispatch(events[i].data.u64, events[i].events);
  events_left_ = count == kEventRoom;
  // A wait that filled its room may have left the watched descriptor's report for the next one.
  if (events_left_ && watched_ >= 0) ++counters_.watch_reports;
  if (count > 0) worked = true;
  if (fire_timers() > 0) worked = true;
  running_turns_ = false;
  return worked;
}

void Loop::dispatch(std::uint64_t key, std::uint32_t events) noexcept {
  if (key == kWakeKey) {
    run_posts();
    return;
  }
  if (key == kWatchKey) {
    ++counters_.watch_reports;
    return;
  }
  const auto index = static_cast<std::uint32_t>(key);
  if (index >= by_index_.size()) return;
  detail::Registration& reg = *by_index_[index];
  if (reg.generation != static_cast<std::uint32_t>(key >> 32) || reg.fd < 0) return;  // closed since
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) reg.ended = true;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    reg.readable = true;
    if (reg.reader != nullptr) wake_for(reg, reg.reader);
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    reg.writable = true;
    if (reg.writer != nullptr) wake_for(reg, reg.writer);
  }
}

void Loop::wake_for(detail::Registration&, detail::Op* op) noexcept {
  using detail::OpKind;
  if (op->kind == OpKind::readable || op->kind == OpKind::writable) {
    complete(*op, 0);
  } else if (op->queued_at < 0) {
    queue(*op);
  }
}

bool Loop::watch(int fd) noexcept {
  // Whatever happened to the descriptor watched before, the figure moves. (That one left the set
  // when it was closed; its number may name another of the loop's descriptors by now.)
  ++counters_.watch_reports;
  watched_ = -1;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWatchKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0 &&
      (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0)) {
    return false;
  }
  watched_ = fd;
  return true;
}

detail::Registration* Loop::add(int fd, std::uint32_t events, bool join) noexcept {
  if (free_.empty()) {
    try {
      auto block = std::make_unique<detail::Registration[]>(kRegistrationBlock);
      by_index_.reserve(by_index_.size() + kRegistrationBlock);
      free_.reserve(by_index_.size() + kRegistrationBlock);
      for (std::size_t i = kRegistrationBlock; i-- > 0;) {
        block[i].index = static_cast<std::uint32_t>(by_index_.size() + i);
        free_.push_back(&block[i]);
      }
      for (std::size_t i = 0; i < kRegistrationBlock; ++i) by_index_.push_back(&block[i]);
      blocks_.push_back(std::move(block));
    } catch (...) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  detail::Registration* reg = free_.back();
  reg->loop = this;
  reg->fd = fd;
  reg->readable = true;
  reg->writable = true;
  reg->ended = false;
  reg->reader = reg->writer = nullptr;
  reg->datagrams = nullptr;
  reg->lent = nullptr;
  reg->lent_size = 0;
  reg->events = events;
  reg->joined = false;
  if (join && !this->join(*reg)) {
    reg->fd = -1;
    return nullptr;
  }
  free_.pop_back();
  return reg;
}

bool Loop::join(detail::Registration& reg) noexcept {
  if (reg.joined) return true;
  epoll_event event{};
  event.events = reg.events | EPOLLET;
  event.data.u64 = key_of(reg);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, reg.fd, &event) != 0) return false;
  reg.joined = true;
  return true;
}

void Loop::remove(detail::Registration* reg) noexcept {
  cancel_ops(reg);
  if (reg->lent != nullptr) give_back(std::exchange(reg->lent, nullptr));
  reg->lent_size = 0;
  // Closing takes the descriptor out of the readiness set (unless a copy of it lives on, in a
  // child process between fork and exec: then its events carry a generation that is gone).
  ::close(reg->fd);
  reg->fd = -1;
  ++reg->generation;
  free_.push_back(reg);  // room was reserved with the block
}

int Loop::release(detail::Registration* reg) noexcept {
  cancel_ops(reg);
  const int fd = std::exchange(reg->fd, -1);
  // The descriptor stays open: it must leave the readiness set itself, or its reports would go on
  // waking this loop (carrying a generation that is gone).
  if (reg->joined) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  reg->joined = false;
  ++reg->generation;
  free_.push_back(reg);  // room was reserved with the block
  return fd;
}

std::shared_ptr<detail::ParkingLot> Loop::parking_lot() noexcept {
  if (!lot_) {
    try {
      lot_ = std::make_shared<detail::ParkingLot>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    lot_->loop = this;
    lot_->epoll = epoll_;
  }
  return lot_;
}

void Loop::free_left() noexcept {
  if (!lot_ || !lot_->any_left.load(std::memory_order_acquire)) return;
  std::vector<detail::Registration*> left;
  {
    std::lock_guard lock(lot_->mutex);
    left.swap(lot_->left);
    lot_->any_left.store(false, std::memory_order_relaxed);
  }
  for (detail::Registration* reg : left) {
    // Its descriptor has left the readiness set (taken out, or closed); reports still on their
    // way carry a generation that is gone.
    reg->fd = -1;
    reg->joined = false;
    ++reg->generation;
    free_.push_back(reg);  // room was reserved with the block
  }
}

void Loop::cancel_ops(detail::Registration* reg) noexcept {
  if (reg->reader != nullptr) complete(*reg->reader, -ECANCELED);
  if (reg->writer != nullptr) complete(*reg->writer, -ECANCELED);
}

void Loop::queue(detail::Op& op) noexcept {
  op.queued_at = static_cast<std::int32_t>(batch_.size());
  batch_.push_back(&op);
  // Queued outside a turn (from a handler of the host's), the operation needs one soon.
  request_turn();
}

void Loop::complete(detail::Op& op, long result) noexcept {
  op.result = result;
  if (op.reg->reader == &op) op.reg->reader = nullptr;
  if (op.reg->writer == &op) op.reg->writer = nullptr;
  if (op.queued_at >= 0) {
    batch_[static_cast<std::size_t>(op.queued_at)] = nullptr;
    op.queued_at = -1;
  }
  if (op.done != nullptr) {
    completed_.push_back(&op);
    request_turn();
    return;
  }
  make_ready(op.waiter);
}

void Loop::complete_unstarted(detail::Op& op, long result) noexcept {
  op.result = result;
  op.queued_at = -1;
  completed_.push_back(&op);
  request_turn();
}

void Loop::cancel_op(detail::Op& op) noexcept {
  if (op.reg != nullptr && (op.reg->reader == &op || op.reg->writer == &op)) complete(op, -ECANCELED);
}

void Loop::withdraw(detail::Op& op) noexcept {
  if (op.reg->reader == &op) op.reg->reader = nullptr;
  if (op.reg->writer == &op) op.reg->writer = nullptr;
  if (op.queued_at >= 0) {
    batch_[static_cast<std::size_t>(op.queued_at)] = nullptr;
    op.queued_at = -1;
  }
}

void Loop::forget_completed(detail::Op& op) noexcept {
  std::erase(completed_, &op);
  // A turn in progress skips it.
  std::replace(completed_running_.begin(), completed_running_.end(), &op, static_cast<detail::Op*>(nullptr));
}

void detail::withdraw(Op& op) noexcept {
  if (!op.waiter || op.reg == nullptr) return;
  Loop& loop = *op.reg->loop;
  loop.withdraw(op);
  loop.forget(op.waiter);  // completed, but the frame goes before it resumes
}

void detail::start(Op& op, std::coroutine_handle<> waiter) noexcept {
  op.waiter = waiter;
  op.queued_at = -1;
  Registration& reg = *op.reg;
  Loop& loop = *reg.loop;
  const bool reads = is_reader(op.kind);
  Op*& holder = reads ? reg.reader : reg.writer;
  if (holder != nullptr) {
    // One operation in each direction at a time.
    loop.complete(op, -EBUSY);
    return;
  }
  holder = &op;
  if (op.kind == OpKind::receive_lent && reg.lent != nullptr) {
    // Bytes of the last lent receive not taken: they are dropped with their buffer.
    loop.give_back(std::exchange(reg.lent, nullptr));
    reg.lent_size = 0;
  }
  if ((op.kind == OpKind::send || op.kind == OpKind::send_datagrams) && op.first == op.count) {  // nothing to send
    loop.complete(op, 0);
    return;
  }
  const bool waits = op.kind == OpKind::readable || op.kind == OpKind::writable;  // for the next report
  if (!waits && (reads ? reg.readable : reg.writable)) {
    loop.queue(op);
    return;
  }
  if (!loop.join(reg)) loop.complete(op, -errno);
}

// Makes the queued operations: receives and sends in one io_uring submission when there are
// several (more than the ring holds: in several, in order), everything else one call each.
void Loop::flush() noexcept {
  using detail::Op;
  using detail::OpKind;
  const auto through_ring = [](const Op* op) {
    return op->kind == OpKind::receive || op->kind == OpKind::receive_lent || op->kind == OpKind::send;
  };
  std::size_t ring_ops = 0;
  if (ring_wanted_) {
    for (const Op* op : batch_) {
      if (op != nullptr && through_ring(op)) ++ring_ops;
    }
    ring_ops += closing_.size();
    if (ring_ops >= 2 && ring_ == nullptr) {
      ring_ = Ring::make(options_.ring_entries);
      if (ring_ == nullptr) ring_wanted_ = false;  // no io_uring here: one call each from now on
    }
  }
  unsigned queued = 0;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Op* op = batch_[i];
    if (op == nullptr) continue;
    if (op->kind == OpKind::receive_lent && op->data == nullptr) {
      op->data = lend();
      if (op->data == nullptr) {
        complete(*op, -ENOMEM);
        continue;
      }
    }
    io_uring_sqe* sqe = nullptr;
    if (ring_ops >= 2 && ring_ != nullptr && through_ring(op)) {
      sqe = ::io_uring_get_sqe(&ring_->ring);
      if (sqe == nullptr) {
        // The ring is full: what it holds goes first.
        submit_and_reap(queued);
        queued = 0;
        if (ring_ != nullptr) sqe = ::io_uring_get_sqe(&ring_->ring);
      }
    }
    if (sqe == nullptr) {
      op->queued_at = -1;
      batch_[i] = nullptr;
      perform_directly(*op);
      continue;
    }
    if (op->kind == OpKind::receive || op->kind == OpKind::receive_lent) {
      ::io_uring_prep_recv(sqe, op->reg->fd, op->data, op->size, MSG_DONTWAIT);
    } else if (op->count - op->first == 1) {
      ::io_uring_prep_send(sqe, op->reg->fd, op->pieces[op->first].iov_base, op->pieces[op->first].iov_len,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      op->message = msghdr{};
      op->message.msg_iov = &op->pieces[op->first];
      op->message.msg_iovlen = op->count - op->first;
      ::io_uring_prep_sendmsg(sqe, op->reg->fd, &op->message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::io_uring_sqe_set_data(sqe, op);
    ++queued;
  }
  // The descriptors to close ride in the same submission. Their completions carry the descriptor
  // (shifted, with the low bit set: an operation's address never has it) instead of an operation.
  if (ring_ops >= 2 && ring_ != nullptr && !closing_.empty()) {
    if (closing_in_ring_.capacity() < closing_in_ring_.size() + closing_.size()) {
      try {
        closing_in_ring_.reserve(closing_in_ring_.size() + closing_.size());
      } catch (...) {
        // (no memory: they are closed directly after the batch)
      }
    }
    std::size_t taken = 0;
    for (; taken < closing_.size() && closing_in_ring_.size() < closing_in_ring_.capacity(); ++taken) {
      io_uring_sqe* sqe = ring_ != nullptr ? ::io_uring_get_sqe(&ring_->ring) : nullptr;
      if (sqe == nullptr && ring_ != nullptr) {
        submit_and_reap(queued);
        queued = 0;
        if (ring_ != nullptr) sqe = ::io_uring_get_sqe(&ring_->ring);
      }
      if (sqe == nullptr) break;
      const int fd = closing_[taken];
      ::io_uring_prep_close(sqe, fd);
      ::io_uring_sqe_set_data64(sqe, (static_cast<std::uint64_t>(fd) << 1) | 1);
      closing_in_ring_.push_back(fd);
      ++queued;
    }
    closing_.erase(closing_.begin(), closing_.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  if (queued > 0) submit_and_reap(queued);
  // Descriptors put in a ring given up before they went in.
  for (const int fd : closing_in_ring_) ::close(fd);
  closing_in_ring_.clear();
  // Operations the ring failed to make (it is given up then) are made one by one.
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    if (Op* op = batch_[i]; op != nullptr) {
      op->queued_at = -1;
      batch_[i] = nullptr;
      perform_directly(*op);
    }
  }
  batch_.clear();
}

// Submits the `queued` operations prepared in the ring, waits for all of them (each completes at
// once: none may wait for its socket) and takes their outcomes.
void Loop::submit_and_reap(unsigned queued) noexcept {
  using detail::Op;
  ++counters_.submissions;
  counters_.batched_operations += queued;
  const int submitted = ::io_uring_submit_and_wait(&ring_->ring, queued);
  if (submitted < 0 && submitted != -EINTR) {
    // Nothing went in: the ring is given up and its operations stay in the batch.
    ring_.reset();
    ring_wanted_ = false;
    return;
  }
  // The closes put in went in with the submission.
  closing_in_ring_.clear();
  for (unsigned done = 0; done < queued;) {
    io_uring_cqe* cqe = nullptr;
    int r = ::io_uring_peek_cqe(&ring_->ring, &cqe);
    if (r == -EAGAIN) r = ::io_uring_wait_cqe(&ring_->ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) {
      // Cannot happen with completions owed; the ring is given up (its end waits for what it
      // holds) and the operations not taken yet stay in the batch.
      ring_.reset();
      ring_wanted_ = false;
      return;
    }
    const std::uint64_t data = ::io_uring_cqe_get_data64(cqe);
    const long result = cqe->res;
    ::io_uring_cqe_seen(&ring_->ring, cqe);
    ++done;
    if ((data & 1) != 0) {
      // A close of close_soon. One this ring cannot make (an older kernel) is made directly.
      if (result == -EINVAL || result == -EOPNOTSUPP) {
        ::close(static_cast<int>(data >> 1));
      } else {
        ++counters_.batched_closes;
      }
      continue;
    }
    Op* op = reinterpret_cast<Op*>(static_cast<std::uintptr_t>(data));
    batch_[static_cast<std::size_t>(op->queued_at)] = nullptr;
    op->queued_at = -1;
    finish(*op, result);
  }
}

void Loop::perform_directly(detail::Op& op) noexcept {
  ++counters_.direct_operations;
  finish(op, detail::perform(op));
}

// Takes the outcome of one attempt of a queued operation: it completes, or waits for the next
// readiness report of its socket.
void Loop::finish(detail::Op& op, long result) noexcept {
  finish_attempt(op, result);
  // Left waiting for a report: the socket must be in the readiness set for one to come.
  detail::Registration& reg = *op.reg;
  if (!reg.joined && (reg.reader == &op || reg.writer == &op) && !join(reg)) complete(op, -errno);
}

void Loop::finish_attempt(detail::Op& op, long result) noexcept {
  using detail::OpKind;
  detail::Registration& reg = *op.reg;
  switch (op.kind) {
    case OpKind::receive_lent: {
      // The buffer stays lent only with bytes in it.
      auto* buffer = static_cast<std::byte*>(std::exchange(op.data, nullptr));
      if (result > 0) {
        reg.lent = buffer;
        reg.lent_size = static_cast<std::uint32_t>(result);
      } else {
        give_back(buffer);
      }
      if (result == -EAGAIN || result == -EWOULDBLOCK) {
        reg.readable = false;
        return;
      }
      if (result > 0 && static_cast<std::size_t>(result) < op.size && !reg.ended) reg.readable = false;
      complete(op, result);
      return;
    }
    case OpKind::receive:
    case OpKind::accept:
    case OpKind::receive_datagrams:
      if (result == -EAGAIN || result == -EWOULDBLOCK) {
        reg.readable = false;
        return;
      }
      // A short read drained the socket, unless the peer's end of the stream was reported (it may
      // lie behind the bytes read, and no report would come for it); the end stays readable.
      if (op.kind == OpKind::receive && result > 0 && static_cast<std::size_t>(result) < op.size && !reg.ended) {
        reg.readable = false;
      }
      if (op.kind == OpKind::receive_datagrams && result >= 0 && static_cast<std::size_t>(result) < op.size) {
        reg.readable = false;
      }
      complete(op, result);
      return;
    case OpKind::send: {
      if (result == -EAGAIN || result == -EWOULDBLOCK) {
        reg.writable = false;
        return;
      }
      if (result < 0) {
        complete(op, result);
        return;
      }
      auto sent = static_cast<std::size_t>(result);
      op.total += sent;
      while (op.first < op.count && sent >= op.pieces[op.first].iov_len) {
        sent -= op.pieces[op.first].iov_len;
        ++op.first;
      }
      if (op.first == op.count) {
        complete(op, static_cast<long>(op.total));
        return;
      }
      op.pieces[op.first].iov_base = static_cast<char*>(op.pieces[op.first].iov_base) + sent;
      op.pieces[op.first].iov_len -= sent;
      reg.writable = false;  // a short send filled the socket
      return;
    }
    case OpKind::send_datagrams:
      if (result == -EAGAIN) {
        reg.writable = false;
        return;
      }
      complete(op, result);
      return;
    case OpKind::readable:
    case OpKind::writable:
      complete(op, result);
      return;
  }
}

// Timers: a binary heap ordered by deadline, then by the order of arming.

bool Loop::earlier(const Timer* a, const Timer* b) noexcept {
  return a->deadline_ < b->deadline_ || (a->deadline_ == b->deadline_ && a->order_ < b->order_);
}

void Loop::heap_up(std::size_t i) noexcept {
  Timer* timer = timers_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    Timer* up = timers_[parent];
    if (!earlier(timer, up)) break;
    timers_[i] = up;
    up->heap_index_ = static_cast<std::ptrdiff_t>(i);
    i = parent;
  }
  timers_[i] = timer;
  timer->heap_index_ = static_cast<std::ptrdiff_t>(i);
}

void Loop::heap_down(std::size_t i) noexcept {
  Timer* timer = timers_[i];
  const std::size_t size = timers_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= size) break;
    if (child + 1 < size) {
      Timer* l = timers_[child];
      Timer* r = timers_[child + 1];
      if (earlier(r, l)) ++child;
    }
    Timer* down = timers_[child];
    if (!earlier(down, timer)) break;
    timers_[i] = down;
    down->heap_index_ = static_cast<std::ptrdiff_t>(i);
    i = child;
  }
  timers_[i] = timer;
  timer->heap_index_ = static_cast<std::ptrdiff_t>(i);
}

void Loop::add_timer(Timer& timer) noexcept {
  timer.order_ = ++timer_order_;
  timers_.push_back(&timer);
  heap_up(timers_.size() - 1);
  if (timer.heap_index_ == 0) request_turn();  // a host waits for an earlier deadline now
}

void Loop::remove_timer(Timer& timer) noexcept {
  const auto i = static_cast<std::size_t>(timer.heap_index_);
  timer.heap_index_ = -1;
  Timer* last = timers_.back();
  timers_.pop_back();
  if (last == &timer) return;
  timers_[i] = last;
  last->heap_index_ = static_cast<std::ptrdiff_t>(i);
  heap_up(i);
  heap_down(static_cast<std::size_t>(last->heap_index_));
}

std::size_t Loop::fire_timers() noexcept {
  if (timers_.empty()) return 0;
  const Clock::time_point now = Clock::now();
  std::size_t fired = 0;
  while (!timers_.empty() && timers_.front()->deadline_ <= now) {
    Timer& timer = *timers_.front();
    remove_timer(timer);
    timer.fired_ = true;
    ++fired;
    if (timer.waiter_) {
      ready_.push_back(std::exchange(timer.waiter_, {}));
    } else if (timer.callback_ != nullptr) {
      timer.callback_(timer.argument_);  // may arm the timer again
    }
  }
  return fired;
}

void Timer::arm(Clock::time_point deadline, Callback callback, void* argument) noexcept {
  cancel();
  deadline_ = deadline;
  callback_ = callback;
  argument_ = argument;
  fired_ = false;
  loop_->add_timer(*this);
}

void Timer::Wait::await_suspend(std::coroutine_handle<> waiter) noexcept {
  suspended = waiter;
  timer.cancel();
  timer.deadline_ = deadline;
  timer.callback_ = nullptr;
  timer.waiter_ = waiter;
  timer.fired_ = false;
  timer.loop_->add_timer(timer);
}

void Timer::forget_waiter(std::coroutine_handle<> suspended) noexcept {
  if (!suspended) return;
  if (waiter_ == suspended) {
    waiter_ = {};
    if (heap_index_ >= 0) loop_->remove_timer(*this);
  } else {
    loop_->forget(suspended);  // fired or cancelled, but the frame goes before it resumes
  }
}

void Timer::cancel() noexcept {
  if (heap_index_ >= 0) loop_->remove_timer(*this);
  fired_ = false;
  if (waiter_) loop_->make_ready(std::exchange(waiter_, {}));
}

}  // namespace kestro::net
