#include "platform/receive_ahead.hpp"

#include "platform/thread_ring.hpp"

#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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
constexpr std::size_t kSpareEntries = 1024;

// Set once the thread's batch is destroyed with the thread (a plain flag, which outlives it):
// readers left then free what they hold themselves.
thread_local bool batch_gone = false;

std::size_t hash(const void* key, std::size_t mask) noexcept {
  // (keys are addresses, whose low bits are alike, or numbers that differ in their low bits only)
  const std::uintptr_t k = reinterpret_cast<std::uintptr_t>(key);
  return static_cast<std::size_t>((k ^ (k >> 4)) * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

}  // namespace

struct ReceiveBatch {
  enum class State { unset, ready, off };
  using Entry = ReceiveAhead::Entry;

  // The entries in the table belong to their readers, which free them if they outlive the batch.
  ~ReceiveBatch() {
    batch_gone = true;
    if (state == State::ready) ::io_uring_queue_exit(&ring);
    for (char* buffer : spare) std::free(buffer);
    for (Entry* entry : spare_entries) delete entry;
  }

  bool set_up() noexcept {
    if (state != State::unset) return state == State::ready;
    state = State::off;
    if (!receiving_enabled.load(std::memory_order_relaxed)) return false;
    if (!set_up_thread_ring(ring, kRingEntries)) return false;
    try {
      table.resize(kFirstTable);
      spare.reserve(kSpareCount);
      spare_entries.reserve(kSpareEntries);
    } catch (...) {
      ::io_uring_queue_exit(&ring);
      return false;
    }
    state = State::ready;
    return true;
  }

  // The table: open addressing with linear probing, keyed by the entries' key (what the events
  // carry), at most half full.
  Entry** find(const void* key) noexcept {
    if (table.empty()) return nullptr;
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = hash(key, mask);; i = (i + 1) & mask) {
      Entry*& slot = table[i];
      if (slot == nullptr) return nullptr;
      if (slot->key == key) return &slot;
    }
  }

  bool insert(Entry* entry) noexcept {
    if (2 * (listed + 1) > table.size() && !grow()) return false;
    place(entry);
    ++listed;
    entry->listed = true;
    return true;
  }

  void place(Entry* entry) noexcept {
    const std::size_t mask = table.size() - 1;
    for (std::size_t i = hash(entry->key, mask);; i = (i + 1) & mask) {
      Entry*& slot = table[i];
      if (slot == nullptr) {
        slot = entry;
        return;
      }
      if (slot->key == entry->key) {
        // The record of a socket that its reader did not leave (it never is for a live socket
        // with another reader): the newcomer's. The old reader keeps its entry, with what it
        // holds, until it leaves.
        slot->listed = false;
        slot->expecting = false;
        slot = entry;
        --listed;
        return;
      }
    }
  }

  void erase(Entry* entry) noexcept {
    entry->listed = false;
    Entry** found = find(entry->key);
    if (found == nullptr || *found != entry) return;
    --listed;
    // Backward-shift deletion: the entries after the hole that would not be found past it move in.
    const std::size_t mask = table.size() - 1;
    std::size_t hole = static_cast<std::size_t>(found - table.data());
    for (std::size_t i = (hole + 1) & mask; table[i] != nullptr; i = (i + 1) & mask) {
      const std::size_t home = hash(table[i]->key, mask);
      // Moves when its home is not in (hole, i], cyclically.
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        table[hole] = table[i];
        hole = i;
      }
    }
    table[hole] = nullptr;
  }

  bool grow() noexcept {
    std::vector<Entry*> old;
    try {
      old.resize(2 * table.size());
    } catch (...) {
      return false;
    }
    old.swap(table);
    for (Entry* entry : old) {
      if (entry != nullptr) place(entry);
    }
    return true;
  }

  Entry* take_entry() noexcept {
    if (!spare_entries.empty()) {
      Entry* entry = spare_entries.back();
      spare_entries.pop_back();
      return entry;
    }
    return new (std::nothrow) Entry;
  }

  void give_entry(Entry* entry) noexcept {
    if (entry->data != nullptr) give_buffer(entry->data);
    // Room is reserved when the batch is set up (a thread whose batch is not, frees).
    if (spare_entries.size() < spare_entries.capacity()) {
      *entry = Entry{};
      spare_entries.push_back(entry);  // room was reserved: never allocates
    } else {
      delete entry;
    }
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
    if (spare.size() < spare.capacity()) {
      spare.push_back(buffer);  // room was reserved: never allocates
    } else {
      std::free(buffer);
    }
  }

  void receive(const epoll_event* events, int count) noexcept {
    std::size_t picked = 0;
    for (int i = 0; i < count; ++i) {
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) continue;
      Entry** slot = find(events[i].data.ptr);
      if (slot == nullptr) continue;
      Entry* entry = *slot;
      if (entry->result != ReceiveAhead::kNone) {
        // The edge that this report is goes to nobody: the reader must not take the socket for
        // drained after taking what it holds.
        entry->more = true;
      } else if (entry->expecting && picked < kRingEntries) {
        chosen[picked++] = entry;
      }
    }
    if (picked < 2) return;
    unsigned queued = 0;
    for (std::size_t i = 0; i < picked; ++i) {
      Entry* entry = chosen[i];
      char* buffer = take_buffer();
      if (buffer == nullptr) continue;
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
      if (sqe == nullptr) {
        give_buffer(buffer);
        break;
      }
      entry->data = buffer;
      ::io_uring_prep_recv(sqe, entry->fd, buffer, ReceiveAhead::kSize, MSG_DONTWAIT);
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
          if (chosen[i]->data != nullptr && chosen[i]->result == ReceiveAhead::kNone) chosen[i]->data = nullptr;
        }
        ::io_uring_queue_exit(&ring);
        state = State::off;
        return;
      }
      Entry* entry = chosen[static_cast<std::size_t>(cqe->user_data)];
      entry->result = cqe->res;
      if (cqe->res <= 0) {
        give_buffer(entry->data);
        entry->data = nullptr;
      }
      ::io_uring_cqe_seen(&ring, cqe);
      ++done;
    }
  }

  // The ring cannot be used: the buffers go back and the readers receive themselves.
  void give_up(std::size_t picked) noexcept {
    for (std::size_t i = 0; i < picked; ++i) {
      if (chosen[i]->data != nullptr) give_buffer(chosen[i]->data);
      chosen[i]->data = nullptr;
    }
    ::io_uring_queue_exit(&ring);
    state = State::off;
  }

  io_uring ring{};
  State state = State::unset;
  std::vector<Entry*> table;  // size a power of two
  std::size_t listed = 0;
  std::vector<char*> spare;
  std::vector<Entry*> spare_entries;
  Entry* chosen[kRingEntries] = {};
};

namespace {
thread_local ReceiveBatch batch;
}  // namespace

bool ReceiveAhead::available() noexcept { return batch.set_up(); }

ReceiveAhead::~ReceiveAhead() {
  if (entry_ == nullptr) return;
  if (batch_gone) {
    std::free(entry_->data);
    delete entry_;
    return;
  }
  if (entry_->listed) batch.erase(entry_);
  batch.give_entry(entry_);
}

void ReceiveAhead::expect(const void* key, int fd) noexcept {
  if (holds()) return;
  ReceiveBatch& b = batch;
  if (!b.set_up()) return;
  if (entry_ != nullptr && entry_->listed && key != entry_->key) b.erase(entry_);
  if (entry_ == nullptr) {
    entry_ = b.take_entry();
    if (entry_ == nullptr) return;
  }
  entry_->key = key;
  entry_->fd = fd;
  entry_->more = false;
  if (!entry_->listed && !b.insert(entry_)) {
    b.give_entry(entry_);
    entry_ = nullptr;
    return;
  }
  entry_->expecting = true;
}

void ReceiveAhead::done() noexcept {
  if (entry_ == nullptr) return;
  entry_->expecting = false;
  release_if_idle();
}

void ReceiveAhead::release_if_idle() noexcept {
  if (entry_ == nullptr || entry_->expecting || entry_->result != kNone) return;
  if (entry_->listed) batch.erase(entry_);
  batch.give_entry(entry_);
  entry_ = nullptr;
}

long ReceiveAhead::take(void* out) noexcept {
  Entry& entry = *entry_;
  const long result = entry.result;
  entry.result = kNone;
  if (result > 0) std::memcpy(out, entry.data, static_cast<std::size_t>(result));
  if (entry.data != nullptr) {
    batch.give_buffer(entry.data);
    entry.data = nullptr;
  }
  release_if_idle();
  return result;
}

void receive_ahead(const epoll_event* events, int count) noexcept {
  ReceiveBatch& b = batch;
  if (b.state == ReceiveBatch::State::ready && b.listed > 1) b.receive(events, count);
}

std::uint64_t receives_made_ahead() noexcept { return made_ahead.load(std::memory_order_relaxed); }

void set_receive_ahead_enabled(bool enabled) noexcept { receiving_enabled.store(enabled); }

}  // namespace kestro::platform
