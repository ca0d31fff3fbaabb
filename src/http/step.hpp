// Step<T>: a piece of request handling that finishes at once when nothing in it has to wait, and
// otherwise stops at its first wait and is finished later inside an Asio coroutine.
//
// A step is a C++ coroutine. Steps call steps with co_await; the chain runs straight through on
// the caller's thread, with no executor, no post and no cancellation slot. Where a step has to
// wait (a trip to the blocking pool, a PHP exchange, the shared limiter), it awaits wait_for()
// with the Asio operation that does the waiting: the chain stops there and the caller sees that
// the step is not done. The caller then either had its answer at once (done() after start()) or
// hands the step to finish(), an Asio coroutine that runs each wait the chain stopped at and
// resumes the chain after it, until the step is done. Both ways run the same code.
//
// Frames come from a small per-thread free list, so a chain that finishes at once allocates
// nothing once the thread has served a few requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestro {

template <class T>
class Step;

namespace step_detail {

// Per-thread free lists of coroutine frames by size class (multiples of 256 bytes up to 16 KiB);
// larger frames come from the heap.
void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

// A wait a chain stopped at: run() performs it inside the driving Asio coroutine and keeps its
// result for the step that awaits it.
class PendingWait {
 public:
  virtual boost::asio::awaitable<void> run() = 0;

 protected:
  ~PendingWait() = default;
};

// What the chain of one outermost step shares: the wait it stopped at and where to resume it.
struct Driver {
  PendingWait* pending = nullptr;
  std::coroutine_handle<> resume_at;
  bool started = false;
};

struct PromiseBase {
  Driver own_driver;
  Driver* driver = &own_driver;  // the outermost step's, once awaited by another step
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Step<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Step<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// The awaiter of wait_for(): stops the chain on an Asio operation.
template <class R>
class WaitAwaiter final : public PendingWait {
 public:
  explicit WaitAwaiter(boost::asio::awaitable<R> work) noexcept : work_(std::move(work)) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) noexcept {
    Driver& driver = *self.promise().driver;
    driver.pending = this;
    driver.resume_at = self;
  }
  R await_resume() { return std::move(*result_); }
  boost::asio::awaitable<void> run() override { result_.emplace(co_await std::move(work_)); }

 private:
  boost::asio::awaitable<R> work_;
  std::optional<R> result_;
};

}  // namespace step_detail

template <class T>
class [[nodiscard]] Step {
 public:
  using promise_type = step_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Step() noexcept = default;
  explicit Step(Handle handle) noexcept : handle_(handle) {}
  Step(Step&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Step& operator=(Step&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Step() {
    if (handle_) handle_.destroy();
  }

  // Runs the step as the outermost one until it is done or stops at a wait; true when done.
  bool start() {
    handle_.promise().own_driver.started = true;
    handle_.resume();
    return handle_.done();
  }
  bool done() const noexcept { return handle_.done(); }
  // The result of a done step (an exception it ended with is thrown again).
  T take() { return handle_.promise().take(); }

  // Finishes a step (starting it first when it was not) inside an Asio coroutine: every wait the
  // chain stops at is run here and the chain resumed after it. Cancellation of the coroutine
  // drops the step at its wait.
  static boost::asio::awaitable<T> finish(Step step) {
    step_detail::Driver& driver = step.handle_.promise().own_driver;
    if (!driver.started) step.start();
    while (!step.handle_.done()) {
      step_detail::PendingWait* wait = std::exchange(driver.pending, nullptr);
      co_await wait->run();
      std::exchange(driver.resume_at, {}).resume();
    }
    co_return step.take();
  }

  // Awaited by another step: runs inline and shares the outer step's driver.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
    promise_type& promise = handle_.promise();
    promise.driver = caller.promise().driver;
    promise.continuation = caller;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace step_detail {
template <class T>
Step<T> Promise<T>::get_return_object() noexcept {
  return Step<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Step<void> Promise<void>::get_return_object() noexcept {
  return Step<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace step_detail

// Inside a step: waits for an Asio operation (the chain stops here when run at once) and gives its
// result.
template <class R>
step_detail::WaitAwaiter<R> wait_for(boost::asio::awaitable<R> work) {
  static_assert(!std::is_void_v<R>, "a wait gives a value");
  return step_detail::WaitAwaiter<R>(std::move(work));
}

}  // namespace kestro
