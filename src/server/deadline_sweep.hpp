// DeadlineSweep: one coarse timer per event loop that looks at the time limits of the loop's
// connections, so that no connection holds a timer of its own and moving a deadline is a plain
// store: nothing is re-armed or re-registered per request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace kestro {

class DeadlineSweep;

// Something with deadlines, checked by its loop's sweep about every DeadlineSweep::kTick while it
// is linked. check() may unlink any entry, itself included; it must not block.
class SweepEntry {
 public:
  using clock = std::chrono::steady_clock;
  virtual void check(clock::time_point now) = 0;

 protected:
  SweepEntry() = default;
  ~SweepEntry() = default;
  SweepEntry(const SweepEntry&) = delete;
  SweepEntry& operator=(const SweepEntry&) = delete;

 private:
  friend class DeadlineSweep;
  SweepEntry* prev_ = nullptr;
  SweepEntry* next_ = nullptr;
  bool linked_ = false;
};

// The sweep of one single-threaded io_context. All calls come from that context's thread.
class DeadlineSweep final : public boost::asio::execution_context::service {
 public:
  using clock = std::chrono::steady_clock;
  // The granularity of every limit it enforces: a deadline is seen at most this late.
  static constexpr std::chrono::milliseconds kTick{100};

  static boost::asio::execution_context::id id;
  explicit DeadlineSweep(boost::asio::io_context& context);

  // The sweep of the io_context that `executor` (or the strand it is) runs on. Each io_context
  // has its own service registry, so the lock this takes is its loop's alone; ask once per
  // connection and pass the sweep on.
  static DeadlineSweep& of(const boost::asio::any_io_executor& executor);

  void add(SweepEntry& entry);
  void remove(SweepEntry& entry) noexcept;

 private:
  void shutdown() override;
  void arm();
  void sweep();

  boost::asio::steady_timer timer_;
  SweepEntry* first_ = nullptr;
  SweepEntry* cursor_ = nullptr;  // the next entry of a sweep in progress
  bool armed_ = false;
  bool stopped_ = false;
};

// A single deadline with an action run once when it has passed, linked into its loop's sweep for
// as long as it lives (or until it fires or is cancelled).
template <class Action>
class SweepDeadline final : public SweepEntry {
 public:
  SweepDeadline(DeadlineSweep& sweep, clock::time_point at, Action action)
      : sweep_(sweep), at_(at), action_(std::move(action)) {
    sweep_.add(*this);
  }
  ~SweepDeadline() { sweep_.remove(*this); }

  bool passed() const noexcept { return fired_; }
  // Stops the deadline from firing.
  void cancel() noexcept { sweep_.remove(*this); }

  void check(clock::time_point now) override {
    if (now < at_) return;
    fired_ = true;
    sweep_.remove(*this);
    action_();
  }

 private:
  bool fired_ = false;  // first: it fits beside the entry's own members
  DeadlineSweep& sweep_;
  clock::time_point at_;
  Action action_;
};

}  // namespace kestro
