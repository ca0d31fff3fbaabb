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

namespace kestro {

// Wraps a plain or TLS stream while it is served. Every read or write first checks the deadline
// and fails at once with a timed-out error when it has passed; otherwise it runs on the inner
// stream and, when it moved at least one byte, moves the deadline one idle period ahead. An
// operation still pending when the deadline passes is cancelled and fails with the same error.
// One timer per stream, armed lazily and only re-aimed on expiry; never re-created per operation.
template <class Inner>
class IdleTimeoutStream {
 public:
  using executor_type = typename Inner::executor_type;
  using clock = std::chrono::steady_clock;

  IdleTimeoutStream(Inner&& inner, clock::duration idle)
      : inner_(std::move(inner)), watch_(std::make_shared<Watch>(inner_.get_executor())), idle_(idle) {
    watch_->deadline = clock::now() + idle_;
    watch_->stream = this;
  }
  ~IdleTimeoutStream() {
    watch_->stream = nullptr;
    watch_->timer.cancel();
  }
  IdleTimeoutStream(const IdleTimeoutStream&) = delete;
  IdleTimeoutStream& operator=(const IdleTimeoutStream&) = delete;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }

  // A second deadline (the request-head limit) enforced the same way until it is cleared: once it
  // has passed, operations fail with the timed-out error and head_deadline_passed() is true.
  void set_head_deadline(clock::time_point deadline) {
    watch_->head_deadline = deadline;
    if (watch_->armed) watch_->timer.cancel();  // the handler re-aims it at the earlier deadline
  }
  void clear_head_deadline() noexcept { watch_->head_deadline.reset(); }
  bool head_deadline_passed() const noexcept { return watch_->head_deadline && clock::now() >= *watch_->head_deadline; }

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
  // Waits until the socket can take more bytes (for writes made beside the stream, such as
  // sendfile), under the same deadline; completes with 0 bytes.
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return start<int, Op::wait_write>(0, std::forward<Token>(token));
  }
  // Bytes moved beside the stream count as progress: the deadline moves one idle period ahead.
  void note_progress() { watch_->deadline = clock::now() + idle_; }

 private:
  // Shared with the timer's handler, which may run after the stream is gone.
  struct Watch {
    explicit Watch(const executor_type& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    clock::time_point deadline;
    std::optional<clock::time_point> head_deadline;
    IdleTimeoutStream* stream = nullptr;
    int pending = 0;
    bool armed = false;
    bool fired = false;  // the deadline passed while an operation was pending
  };

  static clock::time_point next_deadline(const Watch& watch) {
    return watch.head_deadline ? std::min(watch.deadline, *watch.head_deadline) : watch.deadline;
  }

  static void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->armed) return;
    watch->armed = true;
    watch->timer.expires_at(next_deadline(*watch));
    watch->timer.async_wait([watch](boost::system::error_code) {
      watch->armed = false;
      if (!watch->stream || watch->pending == 0) return;
      if (clock::now() >= next_deadline(*watch)) {
        watch->fired = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(watch->stream->inner_).cancel(ignored);
        return;
      }
      arm(watch);
    });
  }

  enum class Op { read, write, wait_read, wait_write };

  template <class Buffers, Op Kind, class Token>
  auto start(const Buffers& buffers, Token&& token) {
    enum { starting, running, failed_at_once };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, state = int(starting)](auto& self, boost::system::error_code ec = {},
                                               std::size_t n = 0) mutable {
          if (state == starting) {
            if (clock::now() >= next_deadline(*watch_)) {
              state = failed_at_once;
              boost::asio::post(inner_.get_executor(),
                                boost::asio::append(std::move(self), boost::asio::error::timed_out, std::size_t(0)));
              return;
            }
            state = running;
            ++watch_->pending;
            arm(watch_);
            if constexpr (Kind == Op::read) {
              inner_.async_read_some(buffers, std::move(self));
            } else if constexpr (Kind == Op::write) {
              inner_.async_write_some(buffers, std::move(self));
            } else {
              constexpr auto kind = Kind == Op::wait_read ? boost::asio::socket_base::wait_read
                                                          : boost::asio::socket_base::wait_write;
              boost::beast::get_lowest_layer(inner_).async_wait(kind,
                                                                boost::asio::append(std::move(self), std::size_t(0)));
            }
            return;
          }
          if (state == running) {
            --watch_->pending;
            if (watch_->fired) {
              if (watch_->pending == 0) watch_->fired = false;
              if (ec == boost::asio::error::operation_aborted || !ec) ec = boost::asio::error::timed_out;
            } else if (!ec && n > 0) {
              watch_->deadline = clock::now() + idle_;
            }
          }
          self.complete(ec, n);
        },
        token, inner_);
  }

  Inner inner_;
  std::shared_ptr<Watch> watch_;
  clock::duration idle_;
};

}  // namespace kestro
