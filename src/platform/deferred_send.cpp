#include "platform/deferred_send.hpp"

#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestro::platform {

namespace {

std::atomic<bool> batching_enabled{true};

// Buffers of this size are kept for reuse by the thread; larger ones are freed when emptied.
constexpr std::uint32_t kSpareSize = 4096;
constexpr std::size_t kSpareCount = 64;
constexpr unsigned kRingEntries = 256;

}  // namespace

struct SendBatch {
  enum class State { unset, ready, off };

  ~SendBatch() {
    for (DeferredSend* member : members) {
      if (member != nullptr) {
        member->slot_ = -1;
        member->batch_ = nullptr;
      }
    }
    if (state == State::ready) ::io_uring_queue_exit(&ring);
    for (char* buffer : spare) std::free(buffer);
  }

  bool set_up() noexcept {
    if (state != State::unset) return state == State::ready;
    state = State::off;
    if (!batching_enabled.load(std::memory_order_relaxed)) return false;
    // Only this thread submits, and it reaps every completion itself right away.
    if (::io_uring_queue_init(kRingEntries, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) != 0 &&
        ::io_uring_queue_init(kRingEntries, &ring, 0) != 0) {
      return false;
    }
    (void)::io_uring_register_ring_fd(&ring);  // a cheaper submission where the system offers it
    try {
      members.reserve(kRingEntries);
      spare.reserve(kSpareCount);
    } catch (...) {
      ::io_uring_queue_exit(&ring);
      return false;
    }
    state = State::ready;
    return true;
  }

  char* take_buffer(std::uint32_t size) noexcept {
    if (size <= kSpareSize && !spare.empty()) {
      char* buffer = spare.back();
      spare.pop_back();
      return buffer;
    }
    return static_cast<char*>(std::malloc(size <= kSpareSize ? kSpareSize : size));
  }

  void give_buffer(char* buffer, std::uint32_t capacity) noexcept {
    if (capacity == kSpareSize && spare.size() < kSpareCount) {
      spare.push_back(buffer);  // room was reserved: never allocates
    } else {
      std::free(buffer);
    }
  }

  // Sends every member's bytes: in rounds of at most the ring's size, each round one system call
  // that hands the sends over and returns once all of them are done (a send on a non-blocking
  // socket with MSG_DONTWAIT is done at once: it takes what fits, or reports EAGAIN).
  bool send_all() noexcept {
    if (members.empty()) return false;
    std::size_t next = 0;
    while (next < members.size()) {
      unsigned queued = 0;
      for (; next < members.size(); ++next) {
        DeferredSend* member = members[next];
        if (member == nullptr || member->empty()) continue;
        io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
        if (sqe == nullptr) break;
        ::io_uring_prep_send(sqe, member->fd_, member->data_ + member->sent_, member->waiting(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        sqe->user_data = next;
        ++queued;
      }
      if (queued == 0) break;
      int submitted = ::io_uring_submit_and_wait(&ring, queued);
      if (submitted < 0 && submitted != -EINTR) {
        // Nothing was handed over: the members send their bytes themselves from now on.
        give_up();
        break;
      }
      for (unsigned done = 0; done < queued;) {
        io_uring_cqe* cqe = nullptr;
        int r = ::io_uring_peek_cqe(&ring, &cqe);
        if (r == -EAGAIN) r = ::io_uring_wait_cqe(&ring, &cqe);
        if (r == -EINTR) continue;
        if (r < 0) {
          give_up();
          return finish();
        }
        DeferredSend* member = members[static_cast<std::size_t>(cqe->user_data)];
        if (member != nullptr) member->sent_by_batch(cqe->res);
        ::io_uring_cqe_seen(&ring, cqe);
        ++done;
      }
    }
    return finish();
  }

  // Every member leaves the batch; those with bytes left are told.
  bool finish() noexcept {
    stuck.clear();
    for (DeferredSend* member : members) {
      if (member == nullptr) continue;
      member->slot_ = -1;
      if (member->empty()) {
        member->release();
      } else {
        stuck.push_back(member);  // room was reserved with the members': never allocates
      }
    }
    members.clear();
    for (DeferredSend* member : stuck) member->stuck_(member->owner_);
    const bool told = !stuck.empty();
    stuck.clear();
    return told;
  }

  // The batch cannot be used: members keep their bytes and send them themselves.
  void give_up() noexcept {
    ::io_uring_queue_exit(&ring);
    state = State::off;
  }

  io_uring ring{};
  State state = State::unset;
  std::vector<DeferredSend*> members;
  std::vector<DeferredSend*> stuck;
  std::vector<char*> spare;
};

namespace {
thread_local SendBatch batch;
}  // namespace

bool DeferredSend::available() noexcept { return batch.set_up(); }

DeferredSend::~DeferredSend() { clear(); }

bool DeferredSend::append(int fd, const iovec* pieces, std::size_t count) noexcept {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
  SendBatch& b = batch;
  if (!b.set_up()) return false;
  if (slot_ < 0) {
    try {
      if (b.members.size() == b.members.capacity()) b.members.reserve(2 * b.members.capacity() + 16);
      if (b.stuck.capacity() < b.members.capacity()) b.stuck.reserve(b.members.capacity());
    } catch (...) {
      return false;
    }
  }
  const std::size_t waiting_now = waiting();
  const std::size_t needed = waiting_now + size;
  if (data_ == nullptr || size_ + size > capacity_) {
    if (data_ != nullptr && needed <= capacity_) {
      std::memmove(data_, data_ + sent_, waiting_now);
    } else {
      const auto capacity = static_cast<std::uint32_t>(needed <= kSpareSize ? kSpareSize : needed);
      char* buffer = b.take_buffer(capacity);
      if (buffer == nullptr) return false;
      if (waiting_now > 0) std::memcpy(buffer, data_ + sent_, waiting_now);
      if (data_ != nullptr) b.give_buffer(data_, capacity_);
      data_ = buffer;
      capacity_ = capacity;
    }
    size_ = static_cast<std::uint32_t>(waiting_now);
    sent_ = 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    std::memcpy(data_ + size_, pieces[i].iov_base, pieces[i].iov_len);
    size_ += static_cast<std::uint32_t>(pieces[i].iov_len);
  }
  fd_ = fd;
  if (slot_ < 0) {
    slot_ = static_cast<std::int32_t>(b.members.size());
    b.members.push_back(this);
    batch_ = &b;
  }
  return true;
}

int DeferredSend::send_now() noexcept {
  while (!empty()) {
    const ssize_t n = ::send(fd_, data_ + sent_, waiting(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      error_ = errno;
      return error_;
    }
    sent_ += static_cast<std::uint32_t>(n);
  }
  if (slot_ < 0) release();
  return 0;
}

void DeferredSend::clear() noexcept {
  if (slot_ >= 0 && batch_ != nullptr) batch_->members[static_cast<std::size_t>(slot_)] = nullptr;
  slot_ = -1;
  size_ = sent_ = 0;
  release();
}

void DeferredSend::release() noexcept {
  if (data_ != nullptr) batch.give_buffer(data_, capacity_);
  data_ = nullptr;
  capacity_ = size_ = sent_ = 0;
}

bool DeferredSend::sent_by_batch(long n) noexcept {
  if (n == -EAGAIN) return true;
  if (n < 0) {
    error_ = static_cast<int>(-n);
    return true;
  }
  sent_ += static_cast<std::uint32_t>(n);
  return !empty();
}

bool send_deferred_before_wait() noexcept { return batch.state == SendBatch::State::ready && batch.send_all(); }

void set_deferred_sends_enabled(bool enabled) noexcept { batching_enabled.store(enabled); }

}  // namespace kestro::platform
