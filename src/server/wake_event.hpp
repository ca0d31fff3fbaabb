// A wake-up for one coroutine on a strand: notify() wakes the waiter, or is kept for the next wait
// when nobody waits. Waiters always re-check their condition, since a wake-up may also come from
// cancellation or a deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace kestro {

class WakeEvent {
 public:
  using clock = std::chrono::steady_clock;

  explicit WakeEvent(const boost::asio::any_io_executor& executor) : timer_(executor, clock::time_point::max()) {}
  void notify() {
    ready_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait() { return wait_until(clock::time_point::max()); }
  // Returns at the latest at `deadline`.
  boost::asio::awaitable<void> wait_until(clock::time_point deadline) {
    if (!ready_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    ready_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool ready_ = false;
};

}  // namespace kestro
