// Deadlines kept by one event loop: an intrusive list, soonest first, and the one timer that
// wakes at the soonest. Only the loop's own thread touches a list (each loop runs on one thread),
// so there are no locks; an entry leaves the list when its owner ends or when its time comes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace kestro {

// The list's links inside an entry. `Entry` derives from DeadlineLink<Entry> and has
// `void deadline_passed() noexcept`, which the list calls once the entry's time has come (the
// entry is no longer listed by then).
template <class Entry>
class DeadlineLink {
 public:
  bool listed() const noexcept { return listed_; }

 private:
  template <class>
  friend class LoopDeadlines;
  std::chrono::steady_clock::time_point deadline_;
  Entry* previous_ = nullptr;
  Entry* next_ = nullptr;
  bool listed_ = false;
};

template <class Entry>
class LoopDeadlines {
 public:
  using clock = std::chrono::steady_clock;

  // Lists `entry` until `deadline`. Limits of one length come in the order they end, so the walk
  // from the newest end is short.
  void insert(Entry& entry, clock::time_point deadline, const boost::asio::any_io_executor& executor) {
    DeadlineLink<Entry>& link = entry;
    link.deadline_ = deadline;
    Entry* after = newest_;
    while (after && link_of(*after).deadline_ > deadline) after = link_of(*after).previous_;
    link.previous_ = after;
    link.next_ = after ? link_of(*after).next_ : oldest_;
    (link.next_ ? link_of(*link.next_).previous_ : newest_) = &entry;
    (after ? link_of(*after).next_ : oldest_) = &entry;
    link.listed_ = true;
    if (!timer_) timer_.emplace(executor);
    // The timer waits for the soonest deadline; it moves only for a new soonest one.
    if (!armed_ || (oldest_ == &entry && deadline < armed_for_)) arm();
  }

  void remove(Entry& entry) noexcept {
    DeadlineLink<Entry>& link = entry;
    (link.previous_ ? link_of(*link.previous_).next_ : oldest_) = link.next_;
    (link.next_ ? link_of(*link.next_).previous_ : newest_) = link.previous_;
    link.previous_ = link.next_ = nullptr;
    link.listed_ = false;
    // With nothing left to wait for, the timer's wait goes too: a pending wait is work that keeps
    // the loop's run() from returning once everything else has ended (at shutdown, say).
    if (!oldest_ && armed_) {
      armed_ = false;
      timer_->cancel();
    }
  }

  // The loop is going away: the timer goes and the entries are forgotten.
  void clear() noexcept {
    timer_.reset();
    oldest_ = newest_ = nullptr;
  }

 private:
  static DeadlineLink<Entry>& link_of(Entry& entry) noexcept { return entry; }

  void arm() {
    armed_ = true;
    armed_for_ = link_of(*oldest_).deadline_;
    timer_->expires_at(armed_for_);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) expire();
    });
  }

  // Ends every entry whose time has come; one that ended earlier is simply not listed any more.
  void expire() {
    armed_ = false;
    const clock::time_point now = clock::now();
    while (oldest_ && link_of(*oldest_).deadline_ <= now) {
      Entry& late = *oldest_;
      remove(late);
      late.deadline_passed();
    }
    if (oldest_ && !armed_) arm();
  }

  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  clock::time_point armed_for_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

}  // namespace kestro
