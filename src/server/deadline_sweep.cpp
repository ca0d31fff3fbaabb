#include "server/deadline_sweep.hpp"

#include <boost/asio/strand.hpp>
#include <cstdlib>

namespace kestro {

namespace asio = boost::asio;

asio::execution_context::id DeadlineSweep::id;

DeadlineSweep::DeadlineSweep(asio::io_context& context) : asio::execution_context::service(context), timer_(context) {}

DeadlineSweep& DeadlineSweep::of(const asio::any_io_executor& executor) {
  asio::io_context* context = nullptr;
  if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
    context = &loop->context();
  } else if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    context = &strand->get_inner_executor().context();
  }
  // Connections run on io_context loops only; anything else is a fault of the caller.
  if (!context) std::abort();
  return asio::use_service<DeadlineSweep>(*context);
}

void DeadlineSweep::add(SweepEntry& entry) {
  if (entry.linked_ || stopped_) return;
  entry.linked_ = true;
  entry.prev_ = nullptr;
  entry.next_ = first_;
  if (first_) first_->prev_ = &entry;
  first_ = &entry;
  arm();
}

void DeadlineSweep::remove(SweepEntry& entry) noexcept {
  if (!entry.linked_) return;
  if (cursor_ == &entry) cursor_ = entry.next_;
  if (entry.prev_) {
    entry.prev_->next_ = entry.next_;
  } else {
    first_ = entry.next_;
  }
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.linked_ = false;
}

void DeadlineSweep::shutdown() {
  stopped_ = true;
  timer_.cancel();
}

// The timer runs only while something is linked; once nothing is, the last tick lets it stop, so
// an idle loop can run out of work.
void DeadlineSweep::arm() {
  if (armed_ || stopped_) return;
  armed_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([this](boost::system::error_code ec) {
    armed_ = false;
    if (ec || stopped_) return;
    sweep();
    if (first_) arm();
  });
}

void DeadlineSweep::sweep() {
  const auto now = clock::now();
  for (SweepEntry* entry = first_; entry; entry = cursor_) {
    cursor_ = entry->next_;
    entry->check(now);
  }
  cursor_ = nullptr;
}

}  // namespace kestro
