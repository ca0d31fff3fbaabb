// A wake-up for one coroutine of a net::Loop: notify() wakes the waiter, or is kept for the next
// wait when nobody waits. Waiters always re-check their condition, since a wait also ends at its
// deadline. The loop's counterpart of WakeEvent (an Asio coroutine's), with nothing allocated per
// wait; notify() may come from anything on the loop's thread (an Asio handler included).
#pragma once

#include <coroutine>

#include "net/net.hpp"

namespace kestro {

class LoopWake {
 public:
  explicit LoopWake(net::Loop& loop) noexcept : timer_(loop) {}
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  void notify() noexcept {
    ready_ = true;
    timer_.cancel();  // (resumes a waiter in the loop's next turn)
  }

  struct Wait {
    LoopWake& wake;
    net::Timer::Wait timed;
    bool await_ready() const noexcept { return wake.ready_; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { timed.await_suspend(waiter); }
    void await_resume() noexcept {
      if (timed.suspended) (void)timed.await_resume();
      wake.ready_ = false;
    }
  };
  // Returns at the latest at `deadline`.
  Wait wait_until(net::Clock::time_point deadline) noexcept { return Wait{*this, timer_.wait_until(deadline)}; }
  Wait wait() noexcept { return wait_until(net::Clock::time_point::max()); }

 private:
  net::Timer timer_;
  bool ready_ = false;
};

}  // namespace kestro
