// The event loop hosted inside a Boost.Asio io_context, and coroutines of either kind awaiting
// each other on one thread.
//
// How a server thread runs now: the thread runs its io_context, and its net::Loop runs inside it.
// An AsioHost waits, through Asio's own reactor, until the loop's epoll descriptor is readable (a
// socket of the loop was reported, a post or a stop came) or the loop's next timer is due; then it
// runs the loop's turns until one finds no work (at most kTurnsPerRun in a row: with work left, it
// posts itself behind Asio's waiting handlers) and waits again. Code moves from Asio's sockets
// and awaitables to the loop's one file at a time: an Asio coroutine awaits a net task with
// `co_await await_on(host, task(), asio::use_awaitable)`, a net task awaits an Asio coroutine with
// `co_await await_asio(host, coroutine())`. Both kinds run on the one thread that runs the
// io_context, so neither needs a lock.
//
// How it will run later: once no socket of a server thread is Asio's any more, the thread calls
// Loop::run itself and the host goes; the io_context moves to a thread of its own for what still
// needs it (child processes, signals, the resolver), and the two reach each other with Loop::post
// and asio::post.
//
// Lifetimes: the host goes before its loop and its io_context (destroying it ends the Asio
// coroutines still waiting for a net task: their frames are destroyed).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/net.hpp"

namespace kestro::net {

namespace detail {
struct TaskBridgeBase;
}

// What keeps the io_context that hosts a loop running.
enum class HostWork {
  // The host's own waits: run() goes on until the host stops (a server thread).
  waits,
  // Only the pending operations of the loop's AsioSockets: run() returns once none is pending and
  // nothing of Asio's waits (a harness or a tool that runs its io_context until its work is done).
  // The loop's timers and tasks are no such work.
  operations,
};

class AsioHost {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // How many turns run in a row before Asio's waiting handlers get their go.
  static constexpr unsigned kTurnsPerRun = 8;

  // Hosts `loop` on `context`: the thread that runs `context` runs the loop from now on.
  AsioHost(boost::asio::io_context& context, Loop& loop, HostWork work = HostWork::waits);
  // Stops hosting and destroys the Asio coroutines still waiting for a net task.
  ~AsioHost();
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // Stops hosting: the host's waits end, so the io_context's run() returns once nothing else is
  // pending. Loop::stop (from any thread) does the same.
  void stop() noexcept;
  bool stopped() const noexcept { return stopped_; }

  Loop& loop() noexcept { return loop_; }
  Executor get_executor() const noexcept { return executor_; }
  // Whether each pending AsioSocket operation counts as work of the io_context (HostWork).
  bool counts_operations() const noexcept { return work_ == HostWork::operations; }

  // The host that lives on `context` (the last one made there, while it lives), or null: for code
  // that runs on an io_context and opens sockets of the loop hosted there.
  static AsioHost* of(boost::asio::execution_context& context) noexcept;

  // Has the loop run turns soon (work reached it from Asio's side).
  void schedule() noexcept;

  // The await_on bridges waiting on the loop (destroyed with the host).
  void link(detail::TaskBridgeBase& bridge) noexcept;
  void unlink(detail::TaskBridgeBase& bridge) noexcept;

 private:
  // Shared with the pending handlers, which may outlive the host (queued in the io_context).
  struct Anchor {
    AsioHost* host = nullptr;
  };

  static void wake(void* host) noexcept;
  void run_turns();
  void wait();
  void on_readable(const boost::system::error_code& error);
  void on_timer(const boost::system::error_code& error);

  // With HostWork::operations, a wait just started stops counting as work of the io_context (its
  // handler counts it again first thing, before the io_context counts its end).
  void leave_uncounted() noexcept;

  Executor executor_;
  Loop& loop_;
  HostWork work_;
  std::shared_ptr<Anchor> anchor_;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  Clock::time_point timer_deadline_ = Clock::time_point::max();
  bool waiting_ = false;
  bool scheduled_ = false;
  bool stopped_ = false;
  detail::TaskBridgeBase* bridges_ = nullptr;
};

// The host of the loop that code running on `context` opens its sockets on: the one hosted there
// (a server thread's, see AsioHost::of), or else one that `context` owns from then on, made on
// first use: its waits keep no run() going (HostWork::operations), and it goes with `context`.
// For code that runs on server threads and, in tools and tests, on a plain io_context.
AsioHost& host_for(boost::asio::io_context& context);
// The same for the io_context behind `executor` (that io_context's executor, or a strand of it
// or of a type-erased executor of it); null for an executor of anything else.
AsioHost* host_for(const boost::asio::any_io_executor& executor);

namespace detail {

template <class T>
struct TaskCompletionOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct TaskCompletionOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using TaskCompletion = typename TaskCompletionOf<T>::type;

// What the host knows of a task awaited by an Asio coroutine: enough to end it with the host.
struct TaskBridgeBase {
  TaskBridgeBase* prev = nullptr;
  TaskBridgeBase* next = nullptr;
  std::coroutine_handle<Promise<void>> driver;  // the net coroutine that awaits the task
  virtual void detach() noexcept = 0;           // before its frame is destroyed without finishing

 protected:
  ~TaskBridgeBase() = default;
};

// Destroys the driver of `bridge` (which holds the task and the handler) before it finishes.
void end_bridge(AsioHost& host, TaskBridgeBase& bridge) noexcept;

// Takes the driver's own handle (a net coroutine's promise type).
struct OwnHandle {
  std::coroutine_handle<Promise<void>> handle;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Promise<void>> self) noexcept {
    handle = self;
    return false;
  }
  std::coroutine_handle<Promise<void>> await_resume() const noexcept { return handle; }
};

// Hands the driver, started by the initiation, to its loop, which runs the rest from its next turn.
struct StartOnLoop {
  Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Promise<void>> self) noexcept { loop.spawn(Task<void>(self)); }
  void await_resume() const noexcept {}
};

// A task awaited by an Asio coroutine: lives in the frame of the net coroutine (the driver) that
// awaits the task and then hands the outcome to the Asio coroutine's handler.
template <class T, class Handler>
struct TaskBridge final : TaskBridgeBase {
  using Slot = boost::asio::associated_cancellation_slot_t<Handler>;

  struct Cancel {
    TaskBridge* bridge;
    void operator()(boost::asio::cancellation_type_t type) {
      using boost::asio::cancellation_type;
      if (bridge == nullptr ||
          (type & (cancellation_type::terminal | cancellation_type::partial)) == cancellation_type::none) {
        return;
      }
      std::exchange(bridge, nullptr)->cancel();
    }
  };

  TaskBridge(AsioHost& host, Handler&& handler) : host(host), handler(std::move(handler)) {}

  AsioHost& host;
  std::optional<Handler> handler;
  Cancel* cancel_handler = nullptr;

  void listen_for_cancellation() {
    Slot slot = boost::asio::get_associated_cancellation_slot(*handler);
    if (slot.is_connected()) cancel_handler = &slot.template emplace<Cancel>(Cancel{this});
  }

  void detach() noexcept override {
    if (cancel_handler != nullptr) {
      cancel_handler->bridge = nullptr;
      cancel_handler = nullptr;
    }
  }

  // Completes the Asio coroutine from a handler of its own (never from within the initiation,
  // nor from within a turn of the loop).
  template <class... Values>
  void complete(Values&&... values) {
    detach();
    Handler done = std::move(*handler);
    handler.reset();
    auto executor = boost::asio::get_associated_executor(done, host.get_executor());
    boost::asio::post(executor, [done = std::move(done), ... values = std::forward<Values>(values)]() mutable {
      Slot slot = boost::asio::get_associated_cancellation_slot(done);
      if (slot.is_connected()) slot.clear();
      std::move(done)(std::move(values)...);
    });
  }

  // The Asio side asked for cancellation: the task ends at once (its frame is destroyed, its
  // operations withdrawn) and the Asio coroutine resumes with operation_aborted.
  void cancel() {
    cancel_handler = nullptr;  // (it has let go already)
    const std::exception_ptr aborted =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    if constexpr (std::is_void_v<T>) {
      complete(aborted);
    } else {
      complete(aborted, T{});
    }
    end_bridge(host, *this);
  }
};

template <class T, class Handler>
Task<void> drive_for_asio(AsioHost& host, Task<T> task, Handler handler) {
  TaskBridge<T, Handler> bridge(host, std::move(handler));
  bridge.driver = co_await OwnHandle{};
  host.link(bridge);
  bridge.listen_for_cancellation();
  co_await StartOnLoop{host.loop()};
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    host.unlink(bridge);
    bridge.complete(failure);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    host.unlink(bridge);
    if (value) {
      bridge.complete(failure, std::move(*value));
    } else {
      bridge.complete(failure, T{});
    }
  }
}

// An Asio coroutine awaited by a net coroutine: shared by the awaiter (in the net coroutine's
// frame) and the completion handler (in Asio's hands). It holds the cancellation signal, which must
// outlive the Asio coroutine, so it goes after both are done with it.
template <class T>
struct AsioBridge {
  Loop& loop;
  std::coroutine_handle<> waiter;
  boost::asio::cancellation_signal signal;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  bool done = false;       // the Asio coroutine ended
  bool abandoned = false;  // the net coroutine's frame went before that
  bool lost = false;       // Asio destroyed the handler without calling it (its io_context ended)
};

template <class T, class Executor>
struct AsioCompletion {
  AsioBridge<T>* bridge;
  Executor executor;

  AsioCompletion(AsioBridge<T>* bridge, Executor executor) noexcept : bridge(bridge), executor(std::move(executor)) {}
  AsioCompletion(AsioCompletion&& other) noexcept
      : bridge(std::exchange(other.bridge, nullptr)), executor(std::move(other.executor)) {}
  AsioCompletion& operator=(AsioCompletion&&) = delete;
  ~AsioCompletion() {
    if (bridge == nullptr) return;
    if (bridge->abandoned) {
      delete bridge;
    } else {
      bridge->lost = true;
    }
  }

  template <class... Values>
  void operator()(std::exception_ptr failure, Values&&... values) {
    AsioBridge<T>* b = std::exchange(bridge, nullptr);
    if (b->abandoned) {
      // Asio is not done with the signal until this handler has returned.
      boost::asio::post(executor, [b] { delete b; });
      return;
    }
    b->done = true;
    b->failure = std::move(failure);
    if constexpr (std::is_void_v<T>) {
      b->value.emplace(true);
    } else {
      (b->value.emplace(std::forward<Values>(values)), ...);
    }
    b->loop.make_ready(b->waiter);  // (which has the host run a turn soon)
  }
};

template <class T, class Executor>
class AsioAwaiter {
 public:
  AsioAwaiter(AsioHost& host, boost::asio::awaitable<T, Executor> coroutine) noexcept
      : host_(host), coroutine_(std::move(coroutine)) {}
  AsioAwaiter(const AsioAwaiter&) = delete;
  AsioAwaiter& operator=(const AsioAwaiter&) = delete;
  ~AsioAwaiter() {
    if (bridge_ == nullptr) return;
    if (bridge_->lost || bridge_->done) {
      bridge_->loop.forget(bridge_->waiter);  // ready, but the frame goes before it resumes
      delete bridge_;
      return;
    }
    // The frame goes while the Asio coroutine runs: it is cancelled, and never resumes this one.
    bridge_->abandoned = true;
    bridge_->signal.emit(boost::asio::cancellation_type::terminal);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    bridge_ = new AsioBridge<T>{host_.loop(), waiter, {}, {}, {}, false, false, false};
    boost::asio::co_spawn(
        host_.get_executor(), std::move(coroutine_),
        boost::asio::bind_cancellation_slot(bridge_->signal.slot(),
                                            AsioCompletion<T, AsioHost::Executor>(bridge_, host_.get_executor())));
  }
  T await_resume() {
    std::unique_ptr<AsioBridge<T>> bridge(std::exchange(bridge_, nullptr));
    if (bridge->failure) std::rethrow_exception(bridge->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*bridge->value);
  }

 private:
  AsioHost& host_;
  boost::asio::awaitable<T, Executor> coroutine_;
  AsioBridge<T>* bridge_ = nullptr;
};

}  // namespace detail

// Awaited from an Asio coroutine (any completion token): runs `task` on the host's loop and
// completes with its result, or its exception, from a handler of the io_context. A terminal or
// partial cancellation of the awaiting operation ends the task at once (its frame is destroyed,
// its operations withdrawn) and completes with operation_aborted. T must be default-constructible
// (as for co_spawn).
template <class T, class CompletionToken>
auto await_on(AsioHost& host, Task<T> task, CompletionToken&& token) {
  static_assert(std::is_void_v<T> || std::is_default_constructible_v<T>,
                "an Asio completion carries a value also when it reports an exception");
  return boost::asio::async_initiate<CompletionToken, detail::TaskCompletion<T>>(
      [](auto handler, AsioHost* host, Task<T> task) {
        // The driver takes the handler and listens for cancellation at once, then goes to the loop.
        detail::drive_for_asio<T>(*host, std::move(task), std::move(handler)).release().resume();
        host->schedule();
      },
      token, &host, std::move(task));
}

// Awaited from a net coroutine: runs `coroutine` on the host's io_context and resumes on the
// loop with its result, or its exception. When the net coroutine's frame is destroyed while it
// waits, the Asio coroutine is cancelled (terminal) and never resumes it; it must then not use
// the frame's objects any more.
template <class T, class Executor>
detail::AsioAwaiter<T, Executor> await_asio(AsioHost& host, boost::asio::awaitable<T, Executor> coroutine) {
  return detail::AsioAwaiter<T, Executor>(host, std::move(coroutine));
}

}  // namespace kestro::net
