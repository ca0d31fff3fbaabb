/*
 * Collects the small sends of one thread and passes them to the kernel together through io_uring.
 * append() copies bytes into a block and enters the DeferredSend in the thread-local SendBatch,
 * where the block's slot is its index in members. send_deferred_before_wait() runs send_all(),
 * which queues one send per member and notes each result in its block. finish() then empties the
 * list, gives back the blocks that went out whole and calls the stuck callback of the rest.
 * send_now() and clear() work on a single connection and must keep slot and members in step.
 */
#include "platform/deferred_send.hpp"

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

std::atomic<bool> batching_enabled{true};

// Buffers of this size are kept for reuse by the thread; larger ones are freed when emptied.
constexpr std::uint32_t kSpareSize = 4096;
// At most 64 blocks of 4096 bytes stay with a thread, 256 KiB in all.
constexpr std::size_t kSpareCount = 64;
constexpr unsigned kRingEntries = 256;

}  // namespace

struct SendBatch {
  enum class State { unset, ready, off };

  // The members keep their blocks; only the links back are cut, so that a later clear() does not
  // index a list that is gone.
  ~SendBatch() {
    for (DeferredSend* member : members) {
      if (member != nullptr && member->block_ != nullptr) {
        member->block_->slot = -1;
        member->block_->batch = nullptr;
      }
    }
    if (state == State::ready) ::io_uring_queue_exit(&ring);
    for (void* block : spare) std::free(block);
  }

  bool set_up() noexcept {
    if (state != State::unset) return state == State::ready;
    // Set before anything can fail: each early return leaves the thread off for good, and later
    // calls neither retry nor build a second ring.
    state = State::off;
    if (!batching_enabled.load(std::memory_order_relaxed)) return false;
    if (!set_up_thread_ring(ring, kRingEntries)) return false;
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

  // A block with room for at least `bytes` (its capacity set), or null.
  DeferredSend::Block* take_block(std::size_t bytes) noexcept {
    void* memory = nullptr;
    // Header and bytes share the 4096: with the 48-byte header of a 64-bit build, 4048 bytes fit a
    // spare block, while a request for 5000 gets an allocation of its own with capacity 5000.
    std::size_t room = kSpareSize - sizeof(DeferredSend::Block);
    if (bytes <= room && !spare.empty()) {
      memory = spare.back();
      spare.pop_back();
    } else {
      if (bytes > room) room = bytes;
      memory = std::malloc(sizeof(DeferredSend::Block) + room);
      if (memory == nullptr) return nullptr;
    }
    // The header is built anew even in reused memory, so slot starts at -1 and size, sent and
    // error at 0.
    auto* block = new (memory) DeferredSend::Block;
    block->capacity = static_cast<std::uint32_t>(room);
    return block;
  }

  void give_block(DeferredSend::Block* block) noexcept {
    // Read before the header is destroyed. Only blocks of exactly the spare capacity are kept,
    // which lets take_block() reuse one without checking its size.
    const bool spare_size = block->capacity == kSpareSize - sizeof(DeferredSend::Block);
    block->~Block();
    if (spare_size && spare.size() < kSpareCount) {
      spare.push_back(block);  // room was reserved: never allocates
    } else {
      std::free(block);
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
        // A null entry was cleared after joining; an empty one was already sent by send_now().
        if (member == nullptr || member->empty()) continue;
        io_uring_sqe* sqe = ::io_uring_get_sqe(&ring);
        // The ring is full: next is not advanced, so this member opens the following round. With
        // 256 entries, 300 members go as 256 and then 44.
        if (sqe == nullptr) break;
        DeferredSend::Block& block = *member->block_;
        ::io_uring_prep_send(sqe, block.fd, block.data() + block.sent, block.size - block.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        // Completions may arrive in any order, so each carries its member's index, which stays
        // valid because members is not changed before finish().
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
        // The result can be ignored here, since finish() looks at empty() itself.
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
      // finish() relies on every listed member still having its block; send_now() therefore keeps
      // an emptied block while its slot is set.
      member->block_->slot = -1;
      if (member->empty()) {
        member->release();
      } else {
        stuck.push_back(member);  // room was reserved with the members': never allocates
      }
    }
    // Emptied before the callbacks run, so that an append made by one of them joins the next
    // batch.
    members.clear();
    for (DeferredSend* member : stuck) {
      if (member->block_->stuck != nullptr) member->block_->stuck(member->block_->owner);
    }
    const bool told = !stuck.empty();
    stuck.clear();
    return told;
  }

  // The batch cannot be used: members keep their bytes and send them themselves.
  void give_up() noexcept {
    ::io_uring_queue_exit(&ring);
    // Off is final for this thread, and it also keeps the destructor from exiting the ring a
    // second time.
    state = State::off;
  }

  io_uring ring{};
  State state = State::unset;
  // Indexed by slot; clear() leaves a null hole instead of erasing, because erasing would shift
  // the other members' slots.
  std::vector<DeferredSend*> members;
  std::vector<DeferredSend*> stuck;
  std::vector<void*> spare;
};

namespace {
thread_local SendBatch batch;
}  // namespace

bool DeferredSend::available() noexcept { return batch.set_up(); }

bool DeferredSend::append(int fd, const iovec* pieces, std::size_t count) noexcept {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
  SendBatch& b = batch;
  if (!b.set_up()) return false;
  // All list growth happens before any byte is taken, so a failed allocation returns false with
  // nothing changed and the push_back below cannot throw. A full list of 256 grows to 528.
  const bool joining = block_ == nullptr || block_->slot < 0;
  if (joining) {
    try {
      if (b.members.size() == b.members.capacity()) b.members.reserve(2 * b.members.capacity() + 16);
      if (b.stuck.capacity() < b.members.capacity()) b.stuck.reserve(b.members.capacity());
    } catch (...) {
      return false;
    }
  }
  if (block_ == nullptr) {
    block_ = b.take_block(size);
    if (block_ == nullptr) return false;
  } else if (block_->size + size > block_->capacity) {
    Block& old = *block_;
    // Space of bytes already sent is reclaimed first. With capacity 4048, size 4000 and sent 3000,
    // 1000 bytes wait: 500 more fit after moving them to the front, but 3500 more need a new block
    // of 4500.
    const std::size_t waiting_now = old.size - old.sent;
    if (waiting_now + size <= old.capacity) {
      std::memmove(old.data(), old.data() + old.sent, waiting_now);
      old.size = static_cast<std::uint32_t>(waiting_now);
      old.sent = 0;
    } else {
      Block* grown = b.take_block(waiting_now + size);
      if (grown == nullptr) return false;
      std::memcpy(grown->data(), old.data() + old.sent, waiting_now);
      grown->size = static_cast<std::uint32_t>(waiting_now);
      // The slot moves along, so the member keeps its place in the batch; fd is left out because
      // it is set below for both cases.
      grown->owner = old.owner;
      grown->stuck = old.stuck;
      grown->batch = old.batch;
      grown->slot = old.slot;
      grown->error = old.error;
      b.give_block(block_);
      block_ = grown;
    }
  }
  Block& block = *block_;
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    std::memcpy(block.data() + block.size, pieces[i].iov_base, pieces[i].iov_len);
    block.size += static_cast<std::uint32_t>(pieces[i].iov_len);
  }
  block.fd = fd;
  if (block.slot < 0) {
    block.slot = static_cast<std::int32_t>(b.members.size());
    b.members.push_back(this);
    block.batch = &b;
  }
  return true;
}

int DeferredSend::send_now() noexcept {
  if (block_ == nullptr) return 0;
  Block& block = *block_;
  while (block.size != block.sent) {
    const ssize_t n = ::send(block.fd, block.data() + block.sent, block.size - block.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      block.error = errno;
      return block.error;
    }
    block.sent += static_cast<std::uint32_t>(n);
  }
  // Only a block outside the batch may go back here; finish() releases one that is still listed.
  if (block.slot < 0) release();
  return 0;
}

void DeferredSend::clear() noexcept {
  if (block_ == nullptr) return;
  if (block_->slot >= 0 && block_->batch != nullptr) block_->batch->members[static_cast<std::size_t>(block_->slot)] = nullptr;
  release();
}

void DeferredSend::release() noexcept {
  if (block_ != nullptr) batch.give_block(block_);
  block_ = nullptr;
}

// A short send is not repeated in the batch: if 200 of 300 bytes went, sent grows by 200 and
// finish() reports the member as stuck with 100 left. EAGAIN leaves error untouched.
bool DeferredSend::sent_by_batch(long n) noexcept {
  if (n == -EAGAIN) return true;
  if (n < 0) {
    block_->error = static_cast<int>(-n);
    return true;
  }
  block_->sent += static_cast<std::uint32_t>(n);
  return !empty();
}

// The state is checked without set_up(), so a thread that never deferred a send gets no ring just
// by waiting.
bool send_deferred_before_wait() noexcept { return batch.state == SendBatch::State::ready && batch.send_all(); }

void set_deferred_sends_enabled(bool enabled) noexcept { batching_enabled.store(enabled); }

}  // namespace kestro::platform
