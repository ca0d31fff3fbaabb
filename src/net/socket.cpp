/*
 * Carries out socket work for coroutines on an event loop without blocking: streams, listeners and
 * datagram batches. The awaitable methods describe their work in an Op tied to the socket's
 * registration; detail::perform makes the matching system call and returns a result of zero or
 * more, or a negated errno. Progress through a long datagram send is kept in the Op, so a later
 * call continues where the last one stopped. Closing, releasing or parking a socket empties its
 * handle, and a parked socket can later return to its loop or give up its bare descriptor under
 * the lock of the parking lot.
 */
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "net/net.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kestro::net {

namespace detail {

// What a datagram socket needs for its batches, made once with the socket.
struct DatagramState {
  // Room for both kinds of packet info at once, since report_destinations can turn both on for an
  // IPv6 socket.
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
  std::array<mmsghdr, DatagramSocket::kBatch> messages{};
  std::array<iovec, DatagramSocket::kBatch> pieces{};
  // CMSG_SPACE pads to the control alignment, so each row starts aligned as long as the first one
  // does.
  alignas(cmsghdr) std::array<std::array<char, kControl>, DatagramSocket::kBatch> control{};
  // Which batch each message of a send comes from, and how many of its bytes it carries.
  std::array<std::uint32_t, DatagramSocket::kBatch> source{};
  std::array<std::size_t, DatagramSocket::kBatch> carried{};
};

}  // namespace detail

namespace {

using detail::Op;
using detail::OpKind;

// Cleared once the kernel refuses to split a datagram send; every later send goes datagram by
// datagram.
std::atomic<bool> segmentation_works{true};

// The system call is the argument, so errno is read straight after it, before anything else can
// change it.
long outcome(long r) noexcept {
  return r < 0 ? -static_cast<long>(errno) : r;
}

// The code is passed in rather than read here, so a caller can save errno before a ::close that
// may overwrite it.
Error os_error(const char* what, int code) {
  return Error::from_errno(code).context(what);
}

// The destination address of a received message, from its control data.
void read_destination(const msghdr& message, ReceivedDatagram& datagram) noexcept {
  // Zero stays as the answer when the control data holds no packet info.
  datagram.to_length = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      // Copied out because CMSG_DATA need not be aligned for the structure. The port in the
      // address stays 0, as packet info has none.
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = info.ipi6_addr;
      std::memcpy(&datagram.to, &to, sizeof to);
      datagram.to_length = sizeof to;
      return;
    }
    // This branch does not end the walk, so an IPv6 entry found after an IPv4 one replaces it: the
    // IPv6 form wins in either order.
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = info.ipi_addr;
      std::memcpy(&datagram.to, &to, sizeof to);
      datagram.to_length = sizeof to;
    }
  }
}

// Here op.size counts messages, not bytes: message i lands at i * op.slot in the buffer. With a
// slot of 1500, the third message starts at byte 3000, however short the first two were.
long receive_datagrams(Op& op) noexcept {
  detail::DatagramState& state = *op.reg->datagrams;
  auto* buffer = static_cast<std::uint8_t*>(op.data);
  for (std::size_t i = 0; i < op.size; ++i) {
    state.pieces[i] = iovec{buffer + i * op.slot, op.slot};
    msghdr& header = state.messages[i].msg_hdr;
    // Rebuilt for each call, because recvmmsg overwrites the name and control lengths with what it
    // received, and a send uses the same headers.
    header = msghdr{};
    header.msg_name = &op.received[i].from;
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &state.pieces[i];
    header.msg_iovlen = 1;
    header.msg_control = state.control[i].data();
    header.msg_controllen = state.control[i].size();
  }
  // May return fewer messages than asked for; only the first n entries of op.received are filled
  // in.
  const int n = ::recvmmsg(op.reg->fd, state.messages.data(), static_cast<unsigned>(op.size), MSG_DONTWAIT, nullptr);
  if (n < 0) return -static_cast<long>(errno);
  for (int i = 0; i < n; ++i) {
    ReceivedDatagram& datagram = op.received[i];
    datagram.offset = static_cast<std::size_t>(i) * op.slot;
    datagram.length = state.messages[static_cast<std::size_t>(i)].msg_len;
    datagram.from_length = state.messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen;
    read_destination(state.messages[static_cast<std::size_t>(i)].msg_hdr, datagram);
  }
  return n;
}

// Moves a send of datagram batches on past `messages` messages of the last plan.
void advance_datagrams(Op& op, const detail::DatagramState& state, std::size_t messages) noexcept {
  // A message never spans two batches, so one comparison per message is enough. For a batch of
  // 100000 bytes sent as 64800 and 35200, the first message leaves offset at 64800; the second
  // reaches the size, so first and total go up and offset returns to 0.
  for (std::size_t j = 0; j < messages; ++j) {
    op.offset += state.carried[j];
    if (op.offset >= op.outgoing[op.first].size) {
      ++op.first;
      ++op.total;
      op.offset = 0;
    }
  }
}

// Sends what is left of the batches: their count when all went, -EAGAIN when the socket filled.
long send_datagrams(Op& op) noexcept {
  // The state is shared with receives and holds only the current plan. What must survive an
  // -EAGAIN is in op.first, op.offset and op.total.
  detail::DatagramState& state = *op.reg->datagrams;
  // One message carries at most one IPv4 datagram's worth of payload when the kernel splits it.
  constexpr std::size_t kMaxSplitBytes = 65535 - 20 - 8;
  while (op.first < op.count) {
    std::size_t n = 0;
    bool first_segmented = false;
    const bool split = segmentation_works.load(std::memory_order_relaxed);
    // Planning moves these copies ahead; op itself advances only by what sendmmsg reports as
    // taken.
    std::uint32_t batch = op.first;
    std::size_t offset = op.offset;
    while (n < DatagramSocket::kBatch && batch < op.count) {
      const OutgoingDatagrams& out = op.outgoing[batch];
      const std::size_t left = out.size - offset;
      std::size_t length = left;
      bool segmented = false;
      if (out.segment > 0 && left > out.segment) {
        if (split) {
          // Whole segments per message, at most 64. A segment of 1200 gives 65507 / 1200 = 54, so
          // 64800 bytes; a segment of 1000 gives 65, cut to 64. The lower bound of 1 keeps a
          // segment above 65507 from planning empty messages forever.
          const std::size_t per_message = std::clamp<std::size_t>(kMaxSplitBytes / out.segment, 1, 64);
          length = std::min(left, per_message * out.segment);
          // A message of exactly one segment needs no splitting and goes without the control data.
          segmented = length > out.segment;
        } else {
          // Without kernel splitting each datagram takes a message of its own, so 100000 bytes at
          // 1200 need 84 of them, the last with 400 bytes, over as many rounds as kBatch demands.
          length = out.segment;
        }
      }
      state.pieces[n] = iovec{const_cast<char*>(static_cast<const char*>(out.data)) + offset, length};
      msghdr& header = state.messages[n].msg_hdr;
      header = msghdr{};
      header.msg_name = const_cast<sockaddr*>(out.to);
      header.msg_namelen = out.to_length;
      header.msg_iov = &state.pieces[n];
      header.msg_iovlen = 1;
      if (segmented) {
        header.msg_control = state.control[n].data();
        // Only the part used by this one control message is announced, not the whole row.
        header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t size = out.segment;
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
        if (n == 0) first_segmented = true;
      }
      state.carried[n] = length;
      ++n;
      offset += length;
      // An empty batch also gets here, with length 0, so it sends one empty datagram and the plan
      // moves on.
      if (offset >= out.size) {
        ++batch;
        offset = 0;
      }
    }
    // An error is returned only when the first message fails; a later failure shows as a smaller
    // count and comes up again when the next round starts with that message.
    const int sent = ::sendmmsg(op.reg->fd, state.messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent >= 0) {
      advance_datagrams(op, state, static_cast<std::size_t>(sent));
      continue;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return -EAGAIN;
    // Nothing was sent and op is unchanged, so the same plan is built again.
    if (code == EINTR) continue;
    // The error belongs to message 0, so only its segmentation matters. The next round sends the
    // same bytes as single datagrams, and with the flag cleared this branch cannot be taken for
    // them again.
    if (first_segmented && (code == EIO || code == EINVAL || code == ENOPROTOOPT || code == EOPNOTSUPP)) {
      segmentation_works.store(false, std::memory_order_relaxed);  // split by hand from now on
      continue;
    }
    // The step covers the whole first message, and a batch finished this way still counts in
    // op.total, so the result tells batches dealt with, not batches delivered.
    advance_datagrams(op, state, 1);  // the system refused this datagram: it is dropped
  }
  return static_cast<long>(op.total);
}

}  // namespace

// Makes one attempt at the operation. The calls use MSG_DONTWAIT, except accept4, which relies on
// the listening descriptor being non-blocking.
long detail::perform(Op& op) noexcept {
  const int fd = op.reg->fd;
  switch (op.kind) {
    case OpKind::receive:
    case OpKind::receive_lent:
      // Both kinds need op.data to point at op.size bytes by now; Socket::receive_lent itself sets
      // only the size.
      return outcome(::recv(fd, op.data, op.size, MSG_DONTWAIT));
    case OpKind::send: {
      if (op.count - op.first == 1) {
        // MSG_NOSIGNAL turns a send to a closed connection into EPIPE instead of a SIGPIPE that
        // would end the process by default.
        return outcome(
            ::send(fd, op.pieces[op.first].iov_base, op.pieces[op.first].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL));
      }
      msghdr message{};
      message.msg_iov = &op.pieces[op.first];
      message.msg_iovlen = op.count - op.first;
      return outcome(::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    case OpKind::accept: {
      int accepted;
      socklen_t length;
      do {
        // accept4 reads the length as the room available and writes back the address size, so each
        // try starts from the original value.
        length = *op.address_length;
        accepted = ::accept4(fd, static_cast<sockaddr*>(op.data), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      } while (accepted < 0 && errno == EINTR);
      if (accepted < 0) return -static_cast<long>(errno);
      *op.address_length = length;
      return accepted;
    }
    case OpKind::receive_datagrams:
      return receive_datagrams(op);
    case OpKind::send_datagrams:
      return send_datagrams(op);
    case OpKind::readable:
    case OpKind::writable:
      // Nothing to transfer: readiness itself is the result.
      return 0;
  }
  return 0;
}

// One answer for the whole process, true until a split send is refused. Relaxed order is enough
// because the flag guards no other data.
bool datagram_segmentation_works() noexcept {
  return segmentation_works.load(std::memory_order_relaxed);
}

// What every socket of the loop has.

Result<sockaddr_storage> detail::Registered::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (reg_ == nullptr) return os_error("cannot read the local address", EBADF);
  if (::getsockname(reg_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return os_error("cannot read the local address", errno);
  }
  return address;
}

void detail::Registered::cancel() noexcept {
  if (reg_ != nullptr) reg_->loop->cancel_ops(reg_);
}

void detail::Registered::close() noexcept {
  // The exchange empties the handle first, so a second close does nothing. The batch state is
  // freed before the loop takes the registration back, since reg is not touched after that.
  if (Registration* reg = std::exchange(reg_, nullptr); reg != nullptr) {
    delete reg->datagrams;
    reg->datagrams = nullptr;
    reg->loop->remove(reg);
  }
}

// Gives the descriptor up instead of closing it; -1 means the handle was already empty.
int detail::Registered::release() noexcept {
  Registration* reg = std::exchange(reg_, nullptr);
  if (reg == nullptr) return -1;
  delete reg->datagrams;
  reg->datagrams = nullptr;
  return reg->loop->release(reg);
}

// Stream sockets.

ParkedSocket Socket::park() noexcept {
  // Ends in one of three ways: an empty handle gives an empty result, a loop without a parking lot
  // gives a bare descriptor, and otherwise the registration is kept for a later unpark.
  ParkedSocket parked;
  detail::Registration* reg = reg_;
  if (reg == nullptr) return parked;
  Loop& loop = *reg->loop;
  std::shared_ptr<detail::ParkingLot> lot = loop.parking_lot();
  if (!lot) {
    parked.fd_ = release();
    return parked;
  }
  loop.free_left();
  // Pending operations, the lent buffer and the batch state belong to this use of the socket, so
  // all are dropped before the registration changes hands.
  loop.cancel_ops(reg);
  if (reg->lent != nullptr) loop.give_back(std::exchange(reg->lent, nullptr));
  reg->lent_size = 0;
  delete reg->datagrams;
  reg->datagrams = nullptr;
  reg_ = nullptr;
  parked.lot_ = std::move(lot);
  parked.reg_ = reg;
  parked.fd_ = reg->fd;
  return parked;
}

// Call only when parked_on(loop) is true, which is not checked here. Clearing all three fields
// makes a later close or take_out on the parked handle do nothing.
Socket Socket::unpark(Loop& loop, ParkedSocket& parked) noexcept {
  loop.free_left();
  detail::Registration* reg = std::exchange(parked.reg_, nullptr);
  parked.lot_.reset();
  parked.fd_ = -1;
  return Socket(reg);
}

bool ParkedSocket::parked_on(const Loop& loop) const noexcept {
  // False for a socket parked as a bare descriptor, which has no lot; such a one can only be taken
  // out or closed.
  return lot_ != nullptr && reg_ != nullptr && lot_ == loop.lot_;
}

// Hands the registration back through the lot's list instead of touching the loop directly. Under
// the mutex, a null lot loop means there is no loop left to give it to.
void ParkedSocket::leave_record() noexcept {
  if (!lot_) return;
  {
    std::lock_guard lock(lot_->mutex);
    if (lot_->loop != nullptr) {
      try {
        lot_->left.push_back(reg_);
        // Set after the push, so the flag never announces a record that failed to get into the
        // list.
        lot_->any_left.store(true, std::memory_order_release);
      } catch (const std::bad_alloc&) {
        // The record stays taken: one place of the loop's pool, lost while the loop lives.
      }
    }
  }
  lot_.reset();
  reg_ = nullptr;
}

int ParkedSocket::take_out() noexcept {
  if (fd_ < 0) return -1;
  // Done before leave_record, which drops the lot. The lock ends with this block because
  // leave_record takes the same mutex.
  if (lot_) {
    std::lock_guard lock(lot_->mutex);
    // The loop's readiness set may be changed from any thread; while the loop lives its descriptor
    // stays open (under this lock). A descriptor that never joined the set is refused, harmlessly.
    if (lot_->loop != nullptr) (void)::epoll_ctl(lot_->epoll, EPOLL_CTL_DEL, fd_, nullptr);
  }
  leave_record();
  return std::exchange(fd_, -1);
}

void ParkedSocket::close() noexcept {
  if (fd_ < 0) return;
  leave_record();
  // Closing takes the descriptor out of the readiness set.
  ::close(std::exchange(fd_, -1));
}

// Owns the descriptor from the start: it is closed when the loop cannot watch it, so the caller
// must not close it again.
Result<Socket> Socket::adopt(Loop& loop, int fd, bool join_now) {
  detail::Registration* reg = loop.add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, join_now);
  if (reg == nullptr) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot watch the socket", code);
  }
  return Socket(reg);
}

// The task starts only when awaited or run, so the address must stay valid until then; it is not
// used after the first suspension.
Task<Result<Socket>> Socket::connect(Loop& loop, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return os_error("cannot make a socket", errno);
  const int r = ::connect(fd, address, length);
  if (r != 0 && errno != EINPROGRESS) {
    const int code = errno;
    ::close(fd);
    co_return os_error("cannot connect", code);
  }
  Result<Socket> socket = adopt(loop, fd);
  // A connection made at once needs no wait.
  if (!socket || r == 0) co_return socket;
  const IoResult ready = co_await socket->writable();
  if (!ready.ok()) co_return os_error("cannot connect", ready.error());
  int code = 0;
  socklen_t size = sizeof code;
  // A failed connection also becomes writable, so SO_ERROR is what tells success from failure.
  if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) co_return os_error("cannot connect", code);
  co_return socket;
}

detail::OpAwaiter Socket::receive(void* data, std::size_t size) noexcept {
  detail::OpAwaiter awaiter = detail::make_op(reg_, OpKind::receive);
  awaiter.op.data = data;
  awaiter.op.size = size;
  // recv gives 0 at the end of the stream, so an empty buffer would look the same as a closed
  // peer. An error already in early is kept.
  if (size == 0 && awaiter.early == 0) awaiter.early = -EINVAL;
  return awaiter;
}

detail::OpAwaiter Socket::receive_lent() noexcept {
  detail::OpAwaiter awaiter = detail::make_op(reg_, OpKind::receive_lent);
  awaiter.op.size = Loop::kLentSize;
  return awaiter;
}

// Clearing the pointer makes a second call harmless; park returns the buffer in the same way.
void Socket::give_back_lent() noexcept {
  if (reg_ != nullptr && reg_->lent != nullptr) {
    reg_->loop->give_back(std::exchange(reg_->lent, nullptr));
    reg_->lent_size = 0;
  }
}

detail::OpAwaiter Socket::send(const void* data, std::size_t size) noexcept {
  const iovec piece{const_cast<void*>(data), size};
  // The local iovec may go away on return because the overload copies it into the op; the bytes it
  // points to must outlive the send.
  return send(std::span<const iovec>(&piece, 1));
}

detail::OpAwaiter Socket::send(std::span<const iovec> pieces) noexcept {
  detail::OpAwaiter awaiter = detail::make_op(reg_, OpKind::send);
  std::uint32_t count = 0;
  for (const iovec& piece : pieces) {
    // Empty pieces take no place: lengths 5, 0 and 7 become two pieces. Only a non-empty piece
    // beyond kMaxPieces makes the send -EINVAL.
    if (piece.iov_len == 0) continue;
    if (count == detail::kMaxPieces) {
      if (awaiter.early == 0) awaiter.early = -EINVAL;
      break;
    }
    awaiter.op.pieces[count++] = piece;
  }
  awaiter.op.count = count;
  return awaiter;
}

detail::OpAwaiter Socket::readable() noexcept {
  return detail::make_op(reg_, OpKind::readable);
}
detail::OpAwaiter Socket::writable() noexcept {
  return detail::make_op(reg_, OpKind::writable);
}

void Socket::shutdown_send() noexcept {
  // Ends only the sending direction; data from the peer can still be received.
  if (reg_ != nullptr) ::shutdown(reg_->fd, SHUT_WR);
}

// Listeners.

namespace {

// Sets options before the bind, where they take effect. Once one fails the rest are skipped, so
// errno still belongs to the failure.
Result<int> bound_socket(int type, const sockaddr* address, socklen_t length, bool reuse_port, bool v6_only) {
  const int fd = ::socket(address->sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("cannot make a socket", errno);
  const int on = 1;
  bool set = true;
  // For streams this lets a listener bind again while old connections linger in TIME_WAIT. On
  // datagram sockets it would let several share a port, so they skip it.
  if (type == SOCK_STREAM) set = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (set && reuse_port) set = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  if (set && address->sa_family == AF_INET6) {
    const int only = v6_only ? 1 : 0;
    // Set either way, so the system-wide default does not decide whether IPv4 is accepted too.
    set = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0;
  }
  if (!set) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot set up the socket", code);
  }
  if (::bind(fd, address, length) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot bind the socket", code);
  }
  return fd;
}

}  // namespace

Result<Listener> Listener::open(Loop& loop, const sockaddr* address, socklen_t length, const ListenOptions& options) {
  const int fd = KESTRO_TRY(bound_socket(SOCK_STREAM, address, length, options.reuse_port, options.v6_only));
  const int on = 1;
  const bool tcp = address->sa_family == AF_INET || address->sa_family == AF_INET6;
  // Accepted connections inherit TCP_NODELAY from the listener on Linux. Unix sockets lack the
  // option and go straight to listen.
  if ((tcp && options.no_delay && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) ||
      ::listen(fd, options.backlog) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot listen", code);
  }
  return adopt(loop, fd);
}

Result<Listener> Listener::adopt(Loop& loop, int fd) {
  detail::Registration* reg = loop.add(fd, EPOLLIN);
  if (reg == nullptr) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot watch the socket", code);
  }
  return Listener(reg);
}

Listener::Accept Listener::accept() noexcept {
  Accept accept;
  accept.op.kind = OpKind::accept;
  accept.op.reg = reg_;
  return accept;
}

void Listener::Accept::await_suspend(std::coroutine_handle<> waiter) noexcept {
  // These point into the awaiter itself, so they are set only now, when it is being awaited and no
  // longer moves.
  op.data = &peer;
  op.address_length = &peer_length;
  detail::start(op, waiter);
}

Accepted Listener::Accept::await_resume() noexcept {
  op.waiter = {};  // resumed: nothing left to withdraw
  Accepted accepted;
  if (op.reg == nullptr) {
    accepted.error = EBADF;
    return accepted;
  }
  if (op.result < 0) {
    accepted.error = static_cast<int>(-op.result);
    return accepted;
  }
  accepted.fd = static_cast<int>(op.result);
  accepted.peer = peer;
  accepted.peer_length = peer_length;
  return accepted;
}

// Datagram sockets.

Result<DatagramSocket> DatagramSocket::open(Loop& loop, const sockaddr* address, socklen_t length, bool reuse_port) {
  // With v6_only false, an IPv6 socket also takes IPv4 datagrams.
  const int fd = KESTRO_TRY(bound_socket(SOCK_DGRAM, address, length, reuse_port, false));
  return adopt(loop, fd);
}

Result<DatagramSocket> DatagramSocket::adopt(Loop& loop, int fd) {
  // Allocated before the registration exists, so nothing can throw between adding it and storing
  // the state. On failure the unique_ptr frees it; on success close, release or park does.
  auto state = std::make_unique<detail::DatagramState>();
  detail::Registration* reg = loop.add(fd, EPOLLIN | EPOLLOUT);
  if (reg == nullptr) {
    const int code = errno;
    ::close(fd);
    return os_error("cannot watch the socket", code);
  }
  reg->datagrams = state.release();
  return DatagramSocket(reg);
}

Status DatagramSocket::report_destinations(bool ipv6) {
  if (reg_ == nullptr) return os_error("cannot receive datagram destinations", EBADF);
  const int on = 1;
  // On an IPv6 socket a failure here is ignored, and the IPv6 option below decides the result.
  if (::setsockopt(reg_->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 && !ipv6) {
    return os_error("cannot receive datagram destinations", errno);
  }
  if (ipv6 && ::setsockopt(reg_->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
    return os_error("cannot receive datagram destinations", errno);
  }
  return ok();
}

detail::OpAwaiter DatagramSocket::receive(std::span<std::uint8_t> buffer, std::size_t slot,
                                          std::span<ReceivedDatagram> out) noexcept {
  detail::OpAwaiter awaiter = detail::make_op(reg_, OpKind::receive_datagrams);
  // The smallest of three limits: 10000 bytes in slots of 1500 hold 6 datagrams, but an out of 4
  // entries cuts that to 4. kBatch keeps the count within the socket's state arrays, and a zero
  // slot is caught before the division.
  const std::size_t count = slot == 0 ? 0 : std::min({out.size(), buffer.size() / slot, kBatch});
  awaiter.op.data = buffer.data();
  awaiter.op.size = count;
  awaiter.op.slot = slot;
  awaiter.op.received = out.data();
  if (count == 0 && awaiter.early == 0) awaiter.early = -EINVAL;
  return awaiter;
}

detail::OpAwaiter DatagramSocket::send(std::span<const OutgoingDatagrams> batches) noexcept {
  detail::OpAwaiter awaiter = detail::make_op(reg_, OpKind::send_datagrams);
  // Only the pointer is kept, so the batches, their payloads and their addresses must stay valid
  // until the send ends. No batches at all gives a result of 0.
  awaiter.op.outgoing = batches.data();
  awaiter.op.count = static_cast<std::uint32_t>(batches.size());
  return awaiter;
}

}  // namespace kestro::net
