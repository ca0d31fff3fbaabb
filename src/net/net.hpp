// The server's event loop: one per thread, readiness from epoll (edge-triggered), and the
// receives and sends that a turn's coroutines ask for gathered and made together, in one io_uring
// submission, just before the loop next waits. Where io_uring cannot be had (an old kernel, a
// seccomp filter) or is not wanted, the same operations are made one system call each; nothing
// else changes.
//
// A turn of the loop:
//   1. resume the coroutines whose operations completed or that were posted or spawned;
//   2. make every receive and send they asked for on a socket that is ready, all in one
//      submission (completions go back to step 1): those of coroutines, the sends handed over
//      by callers that do not wait for them (HandedSend), and the receives into buffers the loop
//      lends for the turn (Socket::receive_lent), so that a socket that waits holds no buffer;
//   3. wait for readiness, a timer or a post (without blocking while step 1 has work); the sockets
//      reported ready join the next batch for their waiting operations.
// An operation lives in the awaiting coroutine's frame and names a socket of the loop by pointer:
// nothing is allocated per operation, and dispatch is a switch over the operation's kind.
//
// Everything here belongs to the loop's thread, except Loop::post and Loop::stop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "net/task.hpp"

struct epoll_event;

namespace kestro::net {

using Clock = std::chrono::steady_clock;

class Loop;

// How a loop makes its receives and sends.
enum class Batching {
  io_uring,  // a turn's operations in one submission (one call each where io_uring is missing)
  direct,    // one system call each
};

struct LoopOptions {
  Batching batching = Batching::io_uring;
  unsigned ring_entries = 256;  // the most operations in one submission
};

// What a loop has done so far (for tests and measurements).
struct LoopCounters {
  std::uint64_t turns = 0;
  std::uint64_t waits = 0;               // readiness waits made
  std::uint64_t submissions = 0;         // io_uring submissions of batched operations
  std::uint64_t batched_operations = 0;  // operations made through those submissions
  std::uint64_t direct_operations = 0;   // operations made with a system call of their own
  std::uint64_t batched_closes = 0;      // descriptors of close_soon closed through those submissions
  // Moves whenever a wait may have found the watched descriptor readable (see Loop::watch): it
  // reported it, or filled its room for reports and may have left that one unread.
  std::uint64_t watch_reports = 0;
  std::uint64_t lent_buffers = 0;  // receive buffers the loop has made for lending (see Loop::lend)
  std::uint64_t lent_out = 0;      // those lent out now
  // Bytes received on the loop's thread by code that reads its sockets itself and counts what it
  // read through Loop::count_received (TLS, HTTP/2 in cleartext), each count once its read returned.
  std::uint64_t bytes_received = 0;
};

// The outcome of an operation: a count (bytes, connections, datagrams), or a negative errno value.
struct IoResult {
  long value = 0;
  bool ok() const noexcept { return value >= 0; }
  int error() const noexcept { return value < 0 ? static_cast<int>(-value) : 0; }
  std::size_t count() const noexcept { return value > 0 ? static_cast<std::size_t>(value) : 0; }
};

// A datagram read by DatagramSocket::receive: where it lies in the buffer, who sent it and, where
// the system tells (see DatagramSocket::report_destinations), the address it was sent to
// (`to_length` 0 when not; the port is not set).
struct ReceivedDatagram {
  std::size_t offset = 0;
  std::size_t length = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;
  sockaddr_storage to{};
  socklen_t to_length = 0;
};

// Bytes to send as datagrams to one address: one datagram, or with `segment` > 0 and more bytes
// than that, datagrams of `segment` bytes each (the last may be shorter), which the kernel splits
// itself where it can.
struct OutgoingDatagrams {
  const void* data = nullptr;
  std::size_t size = 0;
  const sockaddr* to = nullptr;
  socklen_t to_length = 0;
  std::uint16_t segment = 0;
};

namespace detail {

enum class OpKind : std::uint8_t {
  receive,
  receive_lent,  // into a buffer the loop lends when the attempt is made (see Socket::receive_lent)
  send,
  accept,
  receive_datagrams,
  send_datagrams,
  readable,
  writable,
};

struct Registration;
struct DatagramState;
struct ParkingLot;

// The most pieces one stream send takes.
inline constexpr std::size_t kMaxPieces = 8;

// One operation of a coroutine (it lives in its frame while it waits), or of a caller that is
// no coroutine and is told through `done` (then it lives wherever that caller keeps it).
struct Op {
  // Called from a turn of the loop once the operation has completed, in place of resuming
  // `waiter`. `run` is false only when the loop (or the host it runs in) goes first: the callee
  // then lets go of what it holds without going on (see Loop::drop_callbacks).
  using Done = void (*)(Op& op, bool run) noexcept;

  OpKind kind = OpKind::receive;
  Registration* reg = nullptr;
  std::coroutine_handle<> waiter;
  Done done = nullptr;
  long result = 0;
  std::int32_t queued_at = -1;  // the place in the loop's batch, -1 when not in it
  // receive, receive_datagrams: the buffer; receive_lent: the buffer lent for the attempt in
  // hand; accept: the peer address's room
  void* data = nullptr;
  std::size_t size = 0;
  // send: the pieces left to send; send_datagrams: the batches (outgoing) and how far they went
  iovec pieces[kMaxPieces]{};
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::size_t total = 0;   // bytes sent so far, datagram batches handled so far
  std::size_t offset = 0;  // send_datagrams: bytes of outgoing[first] already sent
  msghdr message{};        // send through io_uring: the pieces left
  const OutgoingDatagrams* outgoing = nullptr;
  ReceivedDatagram* received = nullptr;
  std::size_t slot = 0;
  socklen_t* address_length = nullptr;
};

// The loop's record of a descriptor in its readiness set. Records live in the loop's pool, so
// sockets move freely; readiness events carry the record's place and generation, and an event of
// a record since reused is dropped.
struct Registration {
  Loop* loop = nullptr;
  int fd = -1;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  bool readable = true;  // not known to be drained since the last report
  bool writable = true;  // not known to be full since the last report
  // A report said the peer ended the stream (or an error waits): a read that takes less than it
  // asks for may then leave that end behind it, with no report to come for it.
  bool ended = false;
  // In the loop's readiness set. A socket adopted without joining it joins when an operation
  // first waits for a report (the report of what arrived before that is not lost: the set
  // reports a descriptor that is ready when it joins); one that never waits never joins.
  bool joined = true;
  std::uint32_t events = 0;  // the readiness it is watched for
  std::uint32_t lent_size = 0;  // the bytes in `lent`
  Op* reader = nullptr;
  Op* writer = nullptr;
  DatagramState* datagrams = nullptr;
  // The bytes a lent receive took, in the loop's buffer, until the socket gives it back.
  std::byte* lent = nullptr;
};

// What a loop shares with the threads that hold its parked descriptors (ParkedSocket). `loop` is
// cleared when the loop goes: from then on a parked descriptor is a plain one (its record went
// with the loop, and the readiness set with it).
struct ParkingLot {
  std::mutex mutex;
  Loop* loop = nullptr;
  int epoll = -1;
  // Records of parked descriptors that other threads took out or closed, for the loop to free on
  // its thread; `any_left` tells it without the lock that there are some.
  std::vector<Registration*> left;
  std::atomic<bool> any_left{false};
};

// What the loop's readiness reports of `reg` carry (Loop::AfterWait): its place and generation,
// so that no report of a closed socket ever carries the key of one open since.
inline std::uint64_t readiness_key(const Registration& reg) noexcept {
  return (std::uint64_t{reg.generation} << 32) | reg.index;
}

// Starts `op` on its socket (await_suspend of every operation; an operation told through `done`
// starts with no waiter).
void start(Op& op, std::coroutine_handle<> waiter) noexcept;
// Makes one attempt of `op` with a system call of its own: its outcome, -EAGAIN when it must wait.
long perform(Op& op) noexcept;
// Takes a pending `op` back from its socket without completing it, or its completed coroutine
// out of the loop's ready list: the coroutine's frame is being destroyed while it waits.
void withdraw(Op& op) noexcept;

struct OpAwaiter {
  Op op;
  long early = 0;  // an outcome known before starting (a closed socket, a bad argument)
  ~OpAwaiter() { withdraw(op); }
  bool await_ready() const noexcept { return early != 0; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { start(op, waiter); }
  IoResult await_resume() noexcept {
    op.waiter = {};  // resumed: nothing left to withdraw
    return IoResult{early != 0 ? early : op.result};
  }
};

// An operation of `kind` on `reg` (refused with EBADF when the socket is closed).
inline OpAwaiter make_op(Registration* reg, OpKind kind) noexcept {
  OpAwaiter awaiter;
  awaiter.op.kind = kind;
  awaiter.op.reg = reg;
  if (reg == nullptr) awaiter.early = -EBADF;
  return awaiter;
}

// What the loop's socket types share: the registration they own, closed with them.
class Registered {
 public:
  Registered() noexcept = default;
  explicit Registered(Registration* reg) noexcept : reg_(reg) {}
  Registered(Registered&& other) noexcept : reg_(std::exchange(other.reg_, nullptr)) {}
  Registered& operator=(Registered&& other) noexcept {
    if (this != &other) {
      close();
      reg_ = std::exchange(other.reg_, nullptr);
    }
    return *this;
  }
  ~Registered() { close(); }

  bool is_open() const noexcept { return reg_ != nullptr; }
  int fd() const noexcept { return reg_ == nullptr ? -1 : reg_->fd; }
  // The loop's record of the socket (null once closed), for operations made outside this class.
  Registration* registration() const noexcept { return reg_; }
  // The address the socket is bound to (with the port the system chose for port 0).
  Result<sockaddr_storage> local_address() const;
  // Ends the pending operations with ECANCELED (their coroutines resume in the next turn).
  void cancel() noexcept;
  // Closes the socket; its pending operations end with ECANCELED.
  void close() noexcept;
  // Lets go of the socket without closing it: its descriptor (-1 when closed), out of the loop's
  // readiness set, for a socket of another loop to adopt. Pending operations end with ECANCELED.
  int release() noexcept;

 protected:
  Registration* reg_ = nullptr;
};

}  // namespace detail

// A timer of one loop: wakes an awaiting coroutine, or calls a function, at its deadline. Timers
// of one deadline fire in the order they were armed.
class Timer {
 public:
  using Callback = void (*)(void* argument) noexcept;

  explicit Timer(Loop& loop) noexcept : loop_(&loop) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls `callback(argument)` on the loop's thread at `deadline`, unless cancelled or armed
  // again before. The callback may arm the timer again.
  void arm(Clock::time_point deadline, Callback callback, void* argument) noexcept;

  // Waits until `deadline`: true when it passed, false when the timer was cancelled (or armed
  // again) first.
  struct Wait {
    Timer& timer;
    Clock::time_point deadline;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept;
    bool await_resume() noexcept {
      suspended = {};
      return timer.fired_;
    }
    // A frame destroyed while it waits leaves the timer unarmed, and is not resumed once ready.
    ~Wait() { timer.forget_waiter(suspended); }
    std::coroutine_handle<> suspended{};
  };
  Wait wait_until(Clock::time_point deadline) noexcept { return Wait{*this, deadline, {}}; }
  Wait wait_for(Clock::duration delay) noexcept { return Wait{*this, Clock::now() + delay, {}}; }

  // Stops the timer; a coroutine waiting on it resumes with false.
  void cancel() noexcept;
  bool armed() const noexcept { return heap_index_ >= 0; }
  Clock::time_point deadline() const noexcept { return deadline_; }

 private:
  friend class Loop;
  void forget_waiter(std::coroutine_handle<> suspended) noexcept;
  Loop* loop_;
  Clock::time_point deadline_{};
  std::uint64_t order_ = 0;
  std::ptrdiff_t heap_index_ = -1;
  Callback callback_ = nullptr;
  void* argument_ = nullptr;
  std::coroutine_handle<> waiter_;
  bool fired_ = false;
};

class Loop {
 public:
  explicit Loop(LoopOptions options = {});
  // Ends the tasks still waiting (their frames are destroyed) and closes the loop.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // True when the loop's operations go through io_uring (made with the loop's first batch; false
  // once the system refused it).
  bool batched() const noexcept { return ring_wanted_; }

  // Runs `task` on the loop from its next turn on; the loop owns it until it ends. On the loop's
  // thread (or before the loop runs).
  void spawn(Task<void> task) noexcept;

  // Runs turns until stop() is called.
  void run();
  // Runs turns without waiting for anything until a turn finds no work; returns how many turns
  // found some.
  std::size_t poll();

  // Ends run() after the current turn. From any thread.
  void stop() noexcept;
  // Calls `function(argument)` on the loop's thread during one of its next turns. From any thread.
  void post(void (*function)(void*) noexcept, void* argument);

  const LoopCounters& counters() const noexcept { return counters_; }

  // Closes `fd`, a descriptor that nothing uses any more (a file opened for one request, say),
  // with the operations of the loop's turn in progress: in their io_uring submission when the turn
  // makes one, so that it costs no system call of its own; otherwise once the turn's operations
  // are made, before the loop waits. On the loop's thread.
  void close_soon(int fd) noexcept;
  // Counts `bytes` received from one of the loop's sockets by a read made outside the loop's
  // operations (counters().bytes_received).
  void count_received(std::size_t bytes) noexcept { counters_.bytes_received += bytes; }

  // Adds `fd` (edge-triggered, for input) to the loop's readiness set as the one descriptor whose
  // reports the loop keeps to itself: a wait that reports it moves counters().watch_reports and
  // hands nothing on. So, while that figure stands still between two moments, every wait of the
  // loop that returned in between looked at its whole set and found `fd` not readable: a change
  // that made `fd` readable before such a wait looked was reported by it. A later call watches its
  // descriptor in place of the one before (closing a watched descriptor ends its watch). False
  // when the system refused.
  bool watch(int fd) noexcept;

  // Called in each turn just before the loop waits for readiness (not in the turns that skip the
  // wait): for work that is best done once for everything the turn's coroutines did (a batched
  // send made outside the loop). When it returns true it has given the loop work (completed an
  // operation, say), and the wait does not block. {} for nothing.
  struct BeforeWait {
    bool (*call)(void* argument) noexcept = nullptr;
    void* argument = nullptr;
  };
  void set_before_wait(BeforeWait before) noexcept { before_wait_ = before; }
  // Called in each turn with the reports of the loop's readiness wait, when it reported anything,
  // before the loop acts on them: for work made once for all the sockets one wait reported
  // (receiving for them outside the loop). A socket's reports carry detail::readiness_key of its
  // registration (the loop's own descriptors carry keys no registration has).
  struct AfterWait {
    void (*call)(void* argument, const epoll_event* events, int count) noexcept = nullptr;
    void* argument = nullptr;
  };
  void set_after_wait(AfterWait after) noexcept { after_wait_ = after; }

  // The receive buffers the loop lends (see Socket::receive_lent): taken for an attempt and given
  // back when it found nothing or once its bytes were taken. A few spare ones are kept; lend() is
  // null when no memory could be had.
  static constexpr std::size_t kLentSize = 4096;
  std::byte* lend() noexcept;
  void give_back(std::byte* buffer) noexcept;

  // Lets go of every operation told through a callback, pending on an open socket or completed
  // with its callback not run, without going on (as an io_context destroys the handlers it holds
  // when it goes). That may close sockets, whose operations complete and go the same way. Called
  // when the loop goes, and by a host that goes before it.
  void drop_callbacks() noexcept;
  // Runs the callbacks of the operations completed so far, outside a turn (nothing within one):
  // for a host that stops, so that the handlers of operations ended before (a cancellation, a
  // close) still run, as the handlers an io_context has queued do.
  void run_callbacks() noexcept;

  // Running inside another event loop (net/asio_host.hpp), on the loop's thread. The host waits
  // until descriptor() is readable (a socket of the loop was reported, a post or a stop came) or
  // next_deadline() has passed, then calls run_turn() while it returns true, and waits again.
  // (A turn's io_uring submission completes within that turn: nothing else needs waiting for.)
  struct Host {
    void (*wake)(void* host) noexcept = nullptr;
    void* host = nullptr;
  };
  // Whom to tell when work reaches the loop outside its turns (see request_turn); {} for nobody.
  void set_host(Host host) noexcept { host_ = host; }
  int descriptor() const noexcept { return epoll_; }
  // The deadline of the earliest armed timer; Clock::time_point::max() when none is armed.
  Clock::time_point next_deadline() const noexcept;
  // Runs one turn without waiting; true when the next turn has work already.
  bool run_turn();
  // True once for each stop() (the request is taken).
  bool take_stop() noexcept { return stopping_.exchange(false, std::memory_order_acq_rel); }
  // Tells the host that work reached the loop from its own thread outside a turn (a task started
  // or a coroutine resumed by the host's handlers): it runs a turn soon. Nothing within a turn.
  void request_turn() noexcept {
    if (!running_turns_ && host_.wake != nullptr) host_.wake(host_.host);
  }

  // Awaited from a coroutine of another loop (or this one), moves it onto this loop.
  struct Enter {
    Loop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { loop.post(&resume_posted, waiter.address()); }
    void await_resume() const noexcept {}
  };
  Enter enter() noexcept { return Enter{*this}; }

  // The parts of the loop that its sockets and timers use.
  // With `join` false the descriptor joins the readiness set only when an operation first waits
  // for a report of it (see Registration::joined).
  detail::Registration* add(int fd, std::uint32_t events, bool join = true) noexcept;
  // Joins the readiness set now if not in it yet: false (errno set) when the system refused.
  bool join(detail::Registration& reg) noexcept;
  void remove(detail::Registration* reg) noexcept;
  // Takes `reg` out of the loop without closing its descriptor, which leaves the readiness set
  // (its pending operations end with ECANCELED): the descriptor, for another loop to adopt.
  int release(detail::Registration* reg) noexcept;
  // The loop's record of its parked descriptors (see Socket::park), made on first use; null when
  // no memory could be had.
  std::shared_ptr<detail::ParkingLot> parking_lot() noexcept;
  // Frees the records of parked descriptors that other threads have taken out or closed since.
  void free_left() noexcept;
  void cancel_ops(detail::Registration* reg) noexcept;
  void queue(detail::Op& op) noexcept;
  void complete(detail::Op& op, long result) noexcept;
  // Completes an operation told through `done` that never started (a closed socket, nothing to
  // move): its callback runs in the next turn, as for any other completion.
  void complete_unstarted(detail::Op& op, long result) noexcept;
  // Ends `op` with ECANCELED if it is still pending on its socket (nothing otherwise: it has
  // completed, and its owner hears of that in a turn).
  void cancel_op(detail::Op& op) noexcept;
  void withdraw(detail::Op& op) noexcept;
  // Takes an operation told through `done` out of the completed ones whose callbacks have not run
  // (its owner goes, or has taken the outcome itself): the callback is not called.
  void forget_completed(detail::Op& op) noexcept;
  void make_ready(std::coroutine_handle<> handle) {
    ready_.push_back(handle);
    request_turn();
  }
  // Takes `handle` out of the coroutines to resume: its frame is about to be destroyed.
  void forget(std::coroutine_handle<> handle) noexcept;
  void add_timer(Timer& timer) noexcept;  // (only a failed allocation throws: that ends the program)
  void remove_timer(Timer& timer) noexcept;
  void unlink_spawned(detail::PromiseBase& promise) noexcept;

 private:
  struct Posted {
    void (*function)(void*) noexcept;
    void* argument;
  };
  struct Ring;

  static void resume_posted(void* address) noexcept;

  bool turn(bool may_wait);
  void flush() noexcept;
  void submit_and_reap(unsigned queued) noexcept;
  void close_left() noexcept;
  void perform_directly(detail::Op& op) noexcept;
  void finish(detail::Op& op, long result) noexcept;
  void finish_attempt(detail::Op& op, long result) noexcept;
  void dispatch(std::uint64_t key, std::uint32_t events) noexcept;
  void wake_for(detail::Registration& reg, detail::Op* op) noexcept;
  void run_posts() noexcept;
  std::size_t fire_timers() noexcept;
  static bool earlier(const Timer* a, const Timer* b) noexcept;
  void heap_up(std::size_t i) noexcept;
  void heap_down(std::size_t i) noexcept;

  LoopOptions options_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd of posts and stop
  std::unique_ptr<Ring> ring_;
  bool ring_wanted_ = false;
  LoopCounters counters_;
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> running_;
  // Completed operations told through their callbacks, and those of the turn in progress.
  std::vector<detail::Op*> completed_;
  std::vector<detail::Op*> completed_running_;
  std::vector<detail::Op*> batch_;
  // Descriptors to close with the turn's operations (close_soon), and those put in the ring since
  // its last submission (closed directly when it is given up before they went in).
  std::vector<int> closing_;
  std::vector<int> closing_in_ring_;
  std::vector<Timer*> timers_;  // a binary heap by (deadline, order)
  std::uint64_t timer_order_ = 0;
  // The pool of registrations: blocks that never move, and the free ones.
  std::vector<std::unique_ptr<detail::Registration[]>> blocks_;
  std::vector<detail::Registration*> by_index_;
  std::vector<detail::Registration*> free_;
  std::vector<std::byte*> lent_spare_;  // see lend()
  std::mutex spawned_lock_;  // a task may end on another loop than the one it was spawned on
  detail::PromiseBase* spawned_ = nullptr;
  unsigned turns_without_wait_ = 0;
  std::mutex posts_lock_;
  std::vector<Posted> posts_;
  std::vector<Posted> posts_running_;
  std::atomic<bool> stopping_{false};
  bool running_turns_ = false;
  bool events_left_ = false;  // the last readiness wait filled its room
  int watched_ = -1;          // the descriptor of watch(), -1 when none
  BeforeWait before_wait_{};
  AfterWait after_wait_{};
  Host host_{};
  std::shared_ptr<detail::ParkingLot> lot_;

  friend class ParkedSocket;
};

// A stream socket's descriptor that stays in its loop's readiness set while no socket owns it
// (Socket::park): the loop that parked it takes it back (Socket::unpark) with no system call, and
// any thread may take it out of that set for another loop (take_out) or close it. While parked,
// the loop's reports of it only mark its record. It owns the descriptor.
class ParkedSocket {
 public:
  ParkedSocket() noexcept = default;
  ParkedSocket(ParkedSocket&& other) noexcept
      : lot_(std::move(other.lot_)), reg_(std::exchange(other.reg_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}
  ParkedSocket& operator=(ParkedSocket&& other) noexcept {
    if (this != &other) {
      close();
      lot_ = std::move(other.lot_);
      reg_ = std::exchange(other.reg_, nullptr);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~ParkedSocket() { close(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // Whether `loop` parked it, so that Socket::unpark takes it back there (on that loop's thread).
  bool parked_on(const Loop& loop) const noexcept;
  // From any thread: the descriptor, out of its loop's readiness set, for another loop to adopt
  // (-1 when there is none). The parked socket is empty after.
  int take_out() noexcept;
  // From any thread: closes the descriptor.
  void close() noexcept;

 private:
  friend class Socket;
  // The loop's record goes back to it (to be freed on its thread), the descriptor stays here.
  void leave_record() noexcept;

  std::shared_ptr<detail::ParkingLot> lot_;
  detail::Registration* reg_ = nullptr;
  int fd_ = -1;
};

// A connected stream socket on one loop (TCP or Unix). Closing it ends its pending operations
// with ECANCELED.
class Socket : public detail::Registered {
 public:
  Socket() noexcept = default;
  // Takes the non-blocking descriptor `fd` into `loop`'s readiness set; it is closed on failure.
  // With `join_now` false it joins only when an operation first waits for the socket: a
  // connection that is answered and closed with no wait never costs that.
  static Result<Socket> adopt(Loop& loop, int fd, bool join_now = true);
  // Connects to `address`, waiting for the connection on `loop`.
  static Task<Result<Socket>> connect(Loop& loop, const sockaddr* address, socklen_t length);
  // Lets go of the socket without closing it and without taking it out of the loop's readiness
  // set (on the loop's thread): pending operations end with ECANCELED. A socket kept aside for a
  // while and most often taken up again by the same loop so costs no system call either way.
  // (Where the loop cannot keep the record, the descriptor leaves the set as with release().)
  ParkedSocket park() noexcept;
  // Takes back a socket `parked` on `loop` (parked.parked_on(loop)), on the loop's thread.
  static Socket unpark(Loop& loop, ParkedSocket& parked) noexcept;

  // Receives up to `size` bytes: how many (0 at the end of the stream) or an error.
  detail::OpAwaiter receive(void* data, std::size_t size) noexcept;
  // Receives up to Loop::kLentSize bytes into a buffer the loop lends when the socket is ready
  // (made in the turn's batch like any receive): how many (0 at the end of the stream) or an
  // error. While it waits the socket holds no buffer. The bytes stay in lent() until
  // give_back_lent(), the next lent receive or the close, which give the buffer back.
  detail::OpAwaiter receive_lent() noexcept;
  std::span<const std::byte> lent() const noexcept {
    return reg_ == nullptr || reg_->lent == nullptr ? std::span<const std::byte>()
                                                    : std::span<const std::byte>(reg_->lent, reg_->lent_size);
  }
  void give_back_lent() noexcept;
  // Sends all the bytes (of at most kMaxPieces pieces), waiting while the socket is full: how
  // many were sent, or an error. The bytes are not copied: they must stay until the send ends.
  detail::OpAwaiter send(const void* data, std::size_t size) noexcept;
  detail::OpAwaiter send(std::span<const iovec> pieces) noexcept;
  // Waits until the socket is reported readable or writable, without receiving or sending.
  detail::OpAwaiter readable() noexcept;
  detail::OpAwaiter writable() noexcept;

  // Ends the sending direction (the peer reads the end of the stream).
  void shutdown_send() noexcept;

 private:
  explicit Socket(detail::Registration* reg) noexcept : Registered(reg) {}
};

// A connection taken from a Listener: its descriptor (non-blocking, close-on-exec), to be adopted
// by a Socket on this loop or another, and the peer's address.
struct Accepted {
  int fd = -1;
  int error = 0;
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
};

struct ListenOptions {
  int backlog = 128;
  // Several sockets (one per loop) on one address, the kernel spreading connections among them.
  bool reuse_port = false;
  bool v6_only = false;
  // Accepted TCP connections start with Nagle's algorithm off (they take the listening socket's).
  bool no_delay = true;
};

// A listening stream socket on one loop (TCP, or Unix for local channels).
class Listener : public detail::Registered {
 public:
  Listener() noexcept = default;
  static Result<Listener> open(Loop& loop, const sockaddr* address, socklen_t length, const ListenOptions& options);
  // Takes the listening, non-blocking descriptor `fd` into `loop`'s readiness set (a socket set up
  // elsewhere, or one of several descriptors of one listening socket, each loop accepting from its
  // own); it is closed on failure.
  static Result<Listener> adopt(Loop& loop, int fd);

  struct Accept {
    detail::Op op;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(sockaddr_storage);
    ~Accept() { detail::withdraw(op); }
    bool await_ready() const noexcept { return op.reg == nullptr; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept;
    Accepted await_resume() noexcept;
  };
  // Waits for the next connection.
  Accept accept() noexcept;

 private:
  explicit Listener(detail::Registration* reg) noexcept : Registered(reg) {}
};

// A UDP socket on one loop, reading and writing datagrams in batches.
class DatagramSocket : public detail::Registered {
 public:
  // The most datagrams one receive reads and one system call sends.
  static constexpr std::size_t kBatch = 64;

  DatagramSocket() noexcept = default;
  // Binds a UDP socket to `address` (with `reuse_port`, shared with other sockets of the process).
  static Result<DatagramSocket> open(Loop& loop, const sockaddr* address, socklen_t length, bool reuse_port);
  // Takes the bound, non-blocking UDP descriptor `fd` into `loop`'s readiness set (a socket set
  // up elsewhere, for a loop that runs on another thread); it is closed on failure.
  static Result<DatagramSocket> adopt(Loop& loop, int fd);
  // Has each received datagram report the address it was sent to (for a wildcard bind).
  Status report_destinations(bool ipv6);

  // Waits for datagrams and reads those waiting, at most out.size() (and kBatch), datagram i into
  // buffer[i * slot, (i + 1) * slot), in one system call: how many, or an error of the socket.
  detail::OpAwaiter receive(std::span<std::uint8_t> buffer, std::size_t slot, std::span<ReceivedDatagram> out) noexcept;
  // Sends the batches (kBatch datagrams a system call), waiting while the socket is full:
  // how many batches were handled. A datagram the system refuses (an address it cannot reach)
  // is dropped, as the network might have dropped it.
  detail::OpAwaiter send(std::span<const OutgoingDatagrams> batches) noexcept;

 private:
  explicit DatagramSocket(detail::Registration* reg) noexcept : Registered(reg) {}
};

// True while the kernel splits segmented datagram sends itself (cleared the first time it
// refuses to).
bool datagram_segmentation_works() noexcept;

}  // namespace kestro::net
