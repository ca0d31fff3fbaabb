#include "net/handed_send.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace kestro::net {

// The loop's send and the bytes it sends: one block, the bytes behind the head.
struct HandedSend::Block : detail::Op {
  enum class State : std::uint8_t {
    idle,       // nothing with the loop
    with_loop,  // the loop's send is queued or waits for room, or has ended and its callback not run
  };
  // Still queued or waiting for room (not ended). (A record since reused by another socket never
  // names this send.)
  bool pending() const noexcept { return reg->writer == this || queued_at >= 0; }
  HandedSend* owner_send = nullptr;
  Loop* loop = nullptr;
  void* owner = nullptr;
  Failed failed = nullptr;
  std::uint32_t capacity = 0;  // of the bytes
  std::uint32_t filled = 0;  // the bytes written into the block
  std::uint32_t sent = 0;
  int error = 0;
  State state = State::idle;
  std::byte* bytes() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
};

namespace {

// Blocks of this size are kept for reuse by the thread; larger ones are freed when emptied.
constexpr std::size_t kSpareSize = 4096;
constexpr std::size_t kSpareCount = 64;

struct SpareBlocks {
  ~SpareBlocks() {
    for (void* block : blocks) std::free(block);
  }
  std::vector<void*> blocks;
};
thread_local SpareBlocks spare_blocks;

}  // namespace

namespace {

// Takes the outcome of the send that left the loop into the block's counts.
template <class Block>
void absorb(Block& block, bool completed) noexcept {
  block.sent += static_cast<std::uint32_t>(block.total);
  block.total = 0;
  if (completed && block.result < 0 && block.result != -ECANCELED && block.error == 0) {
    block.error = static_cast<int>(-block.result);
  }
}

template <class Block>
Block* take_block(std::size_t bytes) noexcept {
  void* memory = nullptr;
  std::size_t room = kSpareSize - sizeof(Block);
  SpareBlocks& spare = spare_blocks;
  if (bytes <= room && !spare.blocks.empty()) {
    memory = spare.blocks.back();
    spare.blocks.pop_back();
  } else {
    if (bytes > room) room = bytes;
    memory = std::malloc(sizeof(Block) + room);
    if (memory == nullptr) return nullptr;
  }
  auto* block = new (memory) Block;
  block->capacity = static_cast<std::uint32_t>(room);
  return block;
}

template <class Block>
void give_block(Block* block) noexcept {
  const bool spare_size = block->capacity == kSpareSize - sizeof(Block);
  block->~Block();
  SpareBlocks& spare = spare_blocks;
  if (spare_size && spare.blocks.size() < kSpareCount) {
    try {
      spare.blocks.push_back(block);
      return;
    } catch (...) {
    }
  }
  std::free(block);
}

}  // namespace

std::size_t HandedSend::waiting() const noexcept {
  return block_ == nullptr ? 0 : block_->filled - block_->sent - block_->total;
}

int HandedSend::error() const noexcept { return block_ == nullptr ? 0 : block_->error; }

void HandedSend::tell(void* owner, Failed failed) noexcept {
  if (block_ != nullptr) {
    block_->owner = owner;
    block_->failed = failed;
  }
}

bool HandedSend::append(Socket& socket, const iovec* pieces, std::size_t count) noexcept {
  detail::Registration* reg = socket.registration();
  if (reg == nullptr) return false;
  // Another write of the socket is pending: the bytes would not keep their place behind it.
  if (reg->writer != nullptr && (block_ == nullptr || reg->writer != block_)) return false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
  if (!fits(size) || error() != 0) return false;
  if (block_ == nullptr) {
    block_ = take_block<Block>(size);
    if (block_ == nullptr) return false;
    block_->owner_send = this;
    block_->loop = reg->loop;
  } else if (block_->filled + size > block_->capacity) {
    // The bytes move: nothing of the loop's may point into them meanwhile.
    take_back();
    Block& old = *block_;
    const std::size_t waiting_now = old.filled - old.sent;
    if (waiting_now + size <= old.capacity) {
      std::memmove(old.bytes(), old.bytes() + old.sent, waiting_now);
    } else {
      Block* grown = take_block<Block>(waiting_now + size);
      if (grown == nullptr) {
        start();  // (what waits goes on as before)
        return false;
      }
      std::memcpy(grown->bytes(), old.bytes() + old.sent, waiting_now);
      grown->owner_send = this;
      grown->loop = old.loop;
      grown->owner = old.owner;
      grown->failed = old.failed;
      give_block(block_);
      block_ = grown;
    }
    block_->filled = static_cast<std::uint32_t>(waiting_now);
    block_->sent = 0;
  }
  Block& block = *block_;
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    std::memcpy(block.bytes() + block.filled, pieces[i].iov_base, pieces[i].iov_len);
    block.filled += static_cast<std::uint32_t>(pieces[i].iov_len);
  }
  switch (block.state) {
    case Block::State::idle:
      block.reg = reg;
      start();
      break;
    case Block::State::with_loop:
      if (block.pending()) {
        // Not being made (that happens only within the loop's flush): the send takes the new
        // bytes too.
        block.first = 0;
        block.count = 1;
        block.pieces[0] = iovec{block.bytes() + block.sent + block.total, block.filled - block.sent - block.total};
      }
      break;  // (ended: its callback sends what came since)
  }
  return true;
}

void HandedSend::start() noexcept {
  Block& block = *block_;
  if (block.filled == block.sent || block.reg == nullptr || block.reg->fd < 0) return;
  block.kind = detail::OpKind::send;
  block.done = &HandedSend::on_done;
  block.first = 0;
  block.count = 1;
  block.total = 0;
  block.pieces[0] = iovec{block.bytes() + block.sent, block.filled - block.sent};
  block.state = Block::State::with_loop;
  detail::start(block, {});  // (ended at once when the socket cannot join the readiness set)
}

void HandedSend::take_back() noexcept {
  Block& block = *block_;
  if (block.state == Block::State::idle) return;
  if (block.pending()) {
    block.loop->withdraw(block);
    absorb(block, false);
  } else {
    block.loop->forget_completed(block);
    absorb(block, true);
  }
  block.state = Block::State::idle;
}

void HandedSend::on_done(detail::Op& op, bool run) noexcept {
  auto& block = static_cast<Block&>(op);
  block.state = Block::State::idle;
  absorb(block, true);
  if (!run) return;  // the loop goes: the bytes stay with their owner
  HandedSend& self = *block.owner_send;
  if (block.error != 0) {
    if (block.failed != nullptr) block.failed(block.owner);
    return;
  }
  if (block.sent == block.filled) return self.release();
  // Bytes appended while the outcome waited for this turn go on; a cancelled send stays with
  // its owner.
  if (block.result != -ECANCELED) self.start();
}

int HandedSend::send_now(Socket& socket) noexcept {
  if (block_ == nullptr) return 0;
  take_back();
  Block& block = *block_;
  if (block.error != 0) return block.error;
  detail::Registration* reg = socket.registration();
  if (reg == nullptr) return block.error = EBADF;
  while (block.filled != block.sent) {
    const ssize_t n =
        ::send(reg->fd, block.bytes() + block.sent, block.filled - block.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        reg->writable = false;
        return EAGAIN;
      }
      block.error = errno;
      return block.error;
    }
    block.sent += static_cast<std::uint32_t>(n);
  }
  release();
  return 0;
}

void HandedSend::clear() noexcept {
  if (block_ == nullptr) return;
  take_back();
  release();
}

void HandedSend::release() noexcept {
  if (block_ != nullptr) give_block(block_);
  block_ = nullptr;
}

}  // namespace kestro::net
