// The coroutine type of the event loop: a lazily started task that another coroutine awaits, or
// that a loop runs on its own (Loop::spawn). A task's frame is its only allocation; awaiting one
// resumes the awaiter straight from the task's end, without a trip through the loop.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace kestro::net {

class Loop;
template <class T = void>
class Task;

namespace detail {

// What every task's promise holds besides its value: who resumes when it ends, and, for a task
// the loop runs on its own, the loop's list of such tasks (so that the loop can end those still
// waiting when it is destroyed).
struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;
  Loop* spawned_on = nullptr;
  PromiseBase* prev = nullptr;
  PromiseBase* next = nullptr;
  std::coroutine_handle<> self;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

// Unlinks a spawned task from its loop once it has ended and frees its frame (loop.cpp).
void finish_spawned(PromiseBase& promise) noexcept;

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept {
    PromiseBase& promise = handle.promise();
    if (promise.spawned_on != nullptr) {
      // Nobody awaits a spawned task: a failure has nowhere to go.
      if (promise.failure) std::terminate();
      finish_spawned(promise);
      return std::noop_coroutine();
    }
    return promise.continuation ? promise.continuation : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  FinalAwaiter final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  FinalAwaiter final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return !handle_ || handle_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    auto& promise = handle_.promise();
    if (promise.failure) std::rethrow_exception(promise.failure);
    if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
  }

  // Gives the frame up (to the loop that will run it).
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  auto handle = std::coroutine_handle<Promise<T>>::from_promise(*this);
  self = handle;
  return Task<T>(handle);
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  auto handle = std::coroutine_handle<Promise<void>>::from_promise(*this);
  self = handle;
  return Task<void>(handle);
}
}  // namespace detail

}  // namespace kestro::net
