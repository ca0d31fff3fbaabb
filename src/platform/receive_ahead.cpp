#include "platform/receive_ahead.hpp"

#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestro::platform {

namespace {

std::atomic<bool> receiving_enabled{true};
std::atomic<std::uint64_t> made_ahead{0};

// A readiness wait of Asio's reactor reports at most this many events; more in one wait are
// left to their readers.
constexpr unsigned kRingEntries = 128;
constexpr std::size_t kSpareCount = kRingEntries;
constexpr std::size_t kFirstTable = 256;

std::size_t hash(const void* key, std::size_t mask) noexcept {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

}  // namespace

struct ReceiveBatch {
  enum class State { unset, ready, off };

  struct Slot {
    const void* key = nullptr;
    ReceiveAhead* ahead = nullptr;
  };

  ~ReceiveBatch() {
    for (Slot& slot : table) {
      if (slot.ahead != nullptr) {
        slot.ahead->listed_ = false;
        slot.ahead->batch_ = nullptr;
      }
    }
    if (state == State::ready) ::io_uring_queue_exit(&ring);
    for (char* buffer : spare) std::free(buffer);
  }

  bool set_up() noexcept {
    if (state != State::unset) return state == State::ready;
    state = State::off;
    if (!receiving_enabled.load(std::memory_order_relaxed)) return false;
    // Only this thread submits, and it reaps every completion itself right away.
    if (::io_uring_queue_init(kRingEntries, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN) != 0 &&
        ::io_uring_queue_init(kRingEntries, &ring, 0) != 0) {
      return false;
    }
    (void)::io_uring_register_ring_fd(&ring);  // a cheaper submission where the system offers it
    try {
      table.resize(kFirstTable);
      spare.reserve(kSpareCount);
    } catch (...) {
      ::io_uring_queue_exit(&ring);
      return false;
    }
    state = State::ready;
    return true;
  }

  // The table: open addressing with linear probing, keyed by the events' key, at most half full.
  Slot* find(const void* key) noexcept {
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = hash(key, mask);; i = (i + 1) & mask) {
      Slot& slot = table[i];
      if (slot.key == key) return &slot;
      if (slot.key == nullptr) return nullptr;
    }
  }

  bool insert(ReceiveAhead* ahead) noexcept {
    if (2 * (listed + 1) > table.size() && !grow()) return false;
    place(ahead);
    ++listed;
    return true;
  }

  void place(ReceiveAhead* ahead) noexcept {
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = hash(ahead->key_, mask);; i = (i + 1) & mask) {
      Slot& slot = table[i];
      if (slot.key == nullptr) {
        slot = {ahead->key_, ahead};
        return;
      }
      if (slot.key == ahead->key_) {
        // The record of a socket that its reader did not leave (it never is for a live socket
        // with another reader): the newcomer's.
        slot.ahead->listed_ = false;
        slot.ahead->expecting_ = false;
        slot.ahead = ahead;
        --listed;
        return;
      }
    }
  }

  void erase(ReceiveAhead* ahead) noexcept {
    Slot* found = find(ahead->key_);
    if (found == nullptr || found->ahead != ahead) return;
    --listed;
    // Backward-shift deletion: the entries after the hole that would not be found past it move in.
    const std::size_t mask = table.size() - 1;
    std::size_t hole = static_cast<std::size_t>(found - table.data());
    for (std::size_t i = (hole + 1) & mask; table[i].key != nullptr; i = (i + 1) & mask) {
      const std::size_t home = hash(table[i].key, mask);
      // Moves when its home is not in (hole, i], cyclically.
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        table[hole] = table[i];
        hole = i;
      }
    }
    table[hole] = {};
  }

  bool grow() noexcept {
    std::vector<Slot> old;
    try {
      old.resize(2 * table.size());
    } catch (...) {
      return false;
    }
    old.swap(table);
    for (const Slot& slot : old) {
      if (slot.ahead != nullptr) place(slot.ahead);
    }
    return true;
  }

  char* take_buffer() noexcept {
    if (!spare.empty()) {
      char* buffer = spare.back();
      spare.pop_back();
      return buffer;
    }
    return static_cast<char*>(std::malloc(ReceiveAhead::kSize));
  }

  void give_buffer(char* buffer) noexcept {
    if (spare.size() < kSpareCount) {
      spare.push_back(buffer);  // room was reserved: never allocates
    } else {
      std::free(buffer);
    }
  }

  void receive(const epoll_event* events, int count) noexcept {
    std::size_t picked = 0;
    for (int i = 0; i < count; ++i) {
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) continue;
      Slot* slot = find(events[i].data.ptr);
      if (slot == nullptr) continue;
      ReceiveAhead* ahead = slot->ahead;
      if (ahead->holds()) {
        // The edge that this report is goes to nobody: the reader must not take the socket for
        // drained after taking what it holds.
        ahead->more_ = true;
      } else if (ahead->expecting_ && picked < kRingEntries) {
        chosen[picked++] = ahead;
      }
    }
    if (picked < 2) return;
    unsigned queued = 0;
    for (std::size_t i = 0; i < picked; ++i) {
      ReceiveAhead* ahead = chosen[i];
      char* buffer = take_buffer();
      if (buffer == nullptr) continue;
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
      if (sqe == nullptr) {
        give_buffer(buffer);
        break;
      }
      ahead->data_ = buffer;
      ::io_uring_prep_recv(sqe, ahead->fd_, buffer, ReceiveAhead::kSize, MSG_DONTWAIT);
      sqe->user_data = i;
      ++queued;
    }
    if (queued == 0) return;
    made_ahead.fetch_add(queued, std::memory_order_relaxed);  // once a batch
    const int submitted = ::io_uring_submit_and_wait(&ring, queued);
    if (submitted < 0 && submitted != -EINTR) {
      // Nothing was handed over: the readers receive themselves from now on.
      give_up(picked);
      return;
    }
    for (unsigned done = 0; done < queued;) {
      io_uring_cqe* cqe = nullptr;
      int r = ::io_uring_peek_cqe(&ring, &cqe);
      if (r == -EAGAIN) r = ::io_uring_wait_cqe(&ring, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) {
        // Receives may still be under way into the buffers: they are left to the ring's end.
        for (std::size_t i = 0; i < picked; ++i) {
          if (chosen[i]->data_ != nullptr && !chosen[i]->holds()) chosen[i]->data_ = nullptr;
        }
        ::io_uring_queue_exit(&ring);
        state = State::off;
        return;
      }
      ReceiveAhead* ahead = chosen[static_cast<std::size_t>(cqe->user_data)];
      ahead->result_ = cqe->res;
      if (cqe->res <= 0) {
        give_buffer(ahead->data_);
        ahead->data_ = nullptr;
      }
      ::io_uring_cqe_seen(&ring, cqe);
      ++done;
    }
  }

  // The ring cannot be used: the buffers go back and the readers receive themselves.
  void give_up(std::size_t picked) noexcept {
    for (std::size_t i = 0; i < picked; ++i) {
      if (chosen[i]->data_ != nullptr) give_buffer(chosen[i]->data_);
      chosen[i]->data_ = nullptr;
    }
    ::io_uring_queue_exit(&ring);
    state = State::off;
  }

  io_uring ring{};
  State state = State::unset;
  std::vector<Slot> table;  // size a power of two
  std::size_t listed = 0;
  std::vector<char*> spare;
  ReceiveAhead* chosen[kRingEntries] = {};
};

namespace {
thread_local ReceiveBatch batch;
}  // namespace

bool ReceiveAhead::available() noexcept { return batch.set_up(); }

ReceiveAhead::~ReceiveAhead() {
  if (listed_ && batch_ != nullptr) batch_->erase(this);
  if (data_ != nullptr) {
    if (batch_ != nullptr) {
      batch_->give_buffer(data_);
    } else {
      std::free(data_);
    }
  }
}

void ReceiveAhead::expect(const void* key, int fd) noexcept {
  if (holds()) return;
  ReceiveBatch& b = batch;
  if (!b.set_up()) return;
  if (listed_ && key != key_) {
    b.erase(this);
    listed_ = false;
  }
  key_ = key;
  fd_ = fd;
  more_ = false;
  if (!listed_) {
    if (!b.insert(this)) return;
    listed_ = true;
    batch_ = &b;
  }
  expecting_ = true;
}

void ReceiveAhead::done() noexcept {
  expecting_ = false;
  if (listed_ && !holds()) {
    if (batch_ != nullptr) batch_->erase(this);
    listed_ = false;
  }
}

long ReceiveAhead::take(void* out) noexcept {
  const long result = result_;
  result_ = kNone;
  if (result > 0) std::memcpy(out, data_, static_cast<std::size_t>(result));
  if (data_ != nullptr) {
    if (batch_ != nullptr) {
      batch_->give_buffer(data_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
  }
  if (listed_ && !expecting_) {
    if (batch_ != nullptr) batch_->erase(this);
    listed_ = false;
  }
  return result;
}

void receive_ahead(const epoll_event* events, int count) noexcept {
  ReceiveBatch& b = batch;
  if (b.state == ReceiveBatch::State::ready && b.listed > 1) b.receive(events, count);
}

std::uint64_t receives_made_ahead() noexcept { return made_ahead.load(std::memory_order_relaxed); }

void set_receive_ahead_enabled(bool enabled) noexcept { receiving_enabled.store(enabled); }

}  // namespace kestro::platform
