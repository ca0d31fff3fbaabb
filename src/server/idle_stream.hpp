// IdleTimeoutStream: a stream wrapper that fails reads and writes once no byte has moved for the
// idle period.
#pragma once

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/deadline_sweep.hpp"

namespace kestro {

// Wraps a plain or TLS stream while it is served. Every read or write first checks the deadline
// and fails at once with a timed-out error when it has passed; otherwise it runs on the inner
// stream and, when it moved at least one byte, moves the deadline one idle period ahead. An
// operation still pending when the deadline passes is cancelled (by the loop's deadline sweep, so
// within its tick) and fails with the same error. Moving a deadline is a store: the stream holds
// no timer, and nothing is re-armed per operation. The stream stays in its loop's sweep for its
// whole life (the sweep passes over it while nothing is pending), so starting and ending an
// operation touch no list.
template <class Inner>
class IdleTimeoutStream : private SweepEntry {
 public:
  using executor_type = typename Inner::executor_type;
  using clock = std::chrono::steady_clock;

  // `sweep` is the one of the loop the stream runs on.
  IdleTimeoutStream(Inner&& inner, clock::duration idle, DeadlineSweep& sweep)
      : inner_(std::move(inner)),
        sweep_(sweep),
        deadline_(clock::now() + idle),
        idle_(idle) {
    sweep_.add(*this);
  }
  ~IdleTimeoutStream() { sweep_.remove(*this); }
  IdleTimeoutStream(const IdleTimeoutStream&) = delete;
  IdleTimeoutStream& operator=(const IdleTimeoutStream&) = delete;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }

  // A second deadline (the request-head limit) enforced the same way until it is cleared: once it
  // has passed, operations fail with the timed-out error and head_deadline_passed() is true.
  void set_head_deadline(clock::time_point deadline) noexcept { head_deadline_ = deadline; }
  void clear_head_deadline() noexcept { head_deadline_ = clock::time_point::max(); }
  bool head_deadline_passed() const noexcept { return head_deadline_passed(clock::now()); }
  // True when the next operation would fail with the timed-out error.
  bool deadline_passed() const noexcept { return deadline_passed(clock::now()); }
  // The same, for a caller that read the clock moments before (once for a turn of its loop).
  bool head_deadline_passed(clock::time_point now) const noexcept { return now >= head_deadline_; }
  bool deadline_passed(clock::time_point now) const noexcept { return now >= next_deadline(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start<MutableBufferSequence, Op::read>(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return start<ConstBufferSequence, Op::write>(buffers, std::forward<Token>(token));
  }
  // Waits until the socket has bytes to read, under the same deadline; completes with 0 bytes.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start<int, Op::wait_read>(0, std::forward<Token>(token));
  }
  // The same, for a caller whose last read of the socket took less than it asked for (it is
  // drained): waits for the event loop's next report of the socket, without looking first.
  template <class Token>
  auto async_wait_readable_reported(Token&& token) {
    return start<int, Op::wait_reported>(0, std::forward<Token>(token));
  }
  // Waits until the socket can take more bytes (for writes made beside the stream, such as
  // sendfile), under the same deadline; completes with 0 bytes.
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return start<int, Op::wait_write>(0, std::forward<Token>(token));
  }
  // Bytes moved beside the stream count as progress: the deadline moves one idle period ahead.
  void note_progress() noexcept { note_progress(clock::now()); }
  void note_progress(clock::time_point now) noexcept { deadline_ = now + idle_; }

  // For a wait made on the socket beside the stream, held to the same deadline. begin_wait() is
  // false when the deadline has passed (the wait fails with the timed-out error at once);
  // otherwise the wait counts as pending until end_wait(), and the sweep cancels it once the
  // deadline passes. end_wait() gives the error the wait completes with.
  bool begin_wait() { return begin_wait(clock::now()); }
  bool begin_wait(clock::time_point now) {
    if (now >= next_deadline()) return false;
    ++pending_;
    return true;
  }
  boost::system::error_code end_wait(boost::system::error_code ec) noexcept {
    --pending_;
    if (fired_) {
      if (pending_ == 0) fired_ = false;
      if (ec == boost::asio::error::operation_aborted || !ec) ec = boost::asio::error::timed_out;
    }
    return ec;
  }

 private:
  clock::time_point next_deadline() const noexcept { return std::min(deadline_, head_deadline_); }

  // Called by the sweep: pending operations are cancelled once the deadline has passed (once:
  // the operations cancelled end with the timed-out error, and a later one fails at its start).
  void check(clock::time_point now) override {
    if (pending_ == 0 || fired_ || now < next_deadline()) return;
    fired_ = true;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(inner_).cancel(ignored);
  }

  enum class Op { read, write, wait_read, wait_reported, wait_write };

  template <class Buffers, Op Kind, class Token>
  auto start(const Buffers& buffers, Token&& token) {
    enum { starting, running, failed_at_once };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, state = int(starting)](auto& self, boost::system::error_code ec = {},
                                               std::size_t n = 0) mutable {
          static_cast<void>(buffers);  // the waits have none
          if (state == starting) {
            if (clock::now() >= next_deadline()) {
              state = failed_at_once;
              boost::asio::post(inner_.get_executor(),
                                boost::asio::append(std::move(self), boost::asio::error::timed_out, std::size_t(0)));
              return;
            }
            state = running;
            ++pending_;
            if constexpr (Kind == Op::read) {
              inner_.async_read_some(buffers, std::move(self));
            } else if constexpr (Kind == Op::write) {
              inner_.async_write_some(buffers, std::move(self));
            } else if constexpr (Kind == Op::wait_reported) {
              boost::beast::get_lowest_layer(inner_).async_wait_reported(
                  boost::asio::socket_base::wait_read, boost::asio::append(std::move(self), std::size_t(0)));
            } else {
              constexpr auto kind = Kind == Op::wait_read ? boost::asio::socket_base::wait_read
                                                          : boost::asio::socket_base::wait_write;
              boost::beast::get_lowest_layer(inner_).async_wait(kind,
                                                                boost::asio::append(std::move(self), std::size_t(0)));
            }
            return;
          }
          if (state == running) {
            --pending_;
            if (fired_) {
              if (pending_ == 0) fired_ = false;
              if (ec == boost::asio::error::operation_aborted || !ec) ec = boost::asio::error::timed_out;
            } else if (!ec && n > 0) {
              deadline_ = clock::now() + idle_;
            }
          }
          self.complete(ec, n);
        },
        token, inner_);
  }

  // The small members first: they fit beside the sweep entry's own.
  bool fired_ = false;  // the deadline passed while an operation was pending
  int pending_ = 0;
  Inner inner_;
  DeadlineSweep& sweep_;
  clock::time_point deadline_;
  clock::time_point head_deadline_ = clock::time_point::max();
  clock::duration idle_;
};

}  // namespace kestro
