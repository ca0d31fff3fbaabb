// A stream socket of the event loop that Asio code reads and writes like one of its own: an
// AsyncReadStream and AsyncWriteStream (so Beast, asio::async_write and asio::ssl::stream run over
// it), with readiness waits, cancellation and close.
//
// Its operations are the loop's own: a receive or send joins the turn's io_uring batch (or is one
// system call where the loop makes them so), and a wait takes the loop's readiness report of the
// socket. The Asio handler is called from a turn of the loop, never from within the call that
// starts the operation, through the handler's associated executor (dispatched, so inline when the
// loop is hosted on that executor's io_context, as on a server thread). The operation's state
// (the loop's operation record and the handler) takes one block from the handler's associated
// allocator, by default Asio's recycling allocator, and gives it back before the handler runs: a
// steady stream of operations allocates nothing. A terminal, partial or total cancellation
// through the handler's cancellation slot ends the operation with operation_aborted, as cancel()
// and close() end every pending one.
//
// One read (or read wait) and one write (or write wait) may be pending at a time; a second one in
// the same direction completes with device_or_resource_busy. A write sends every byte of the
// first kMaxPieces non-empty buffers it is given before it completes (waiting while the socket is
// full), a read takes what has arrived, up to the first non-empty buffer's size.
//
// Everything here runs on the thread of the socket's loop, which is hosted on `host`.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "net/asio_host.hpp"
#include "net/net.hpp"

namespace kestro::net {

namespace detail {

// The error code of a loop outcome (a negative errno value).
inline boost::system::error_code asio_error(long result) noexcept {
  if (result == -ECANCELED) return boost::asio::error::operation_aborted;
  return boost::system::error_code(static_cast<int>(-result), boost::system::system_category());
}

// Marks a writable wait as the end of a connect (in the wait's otherwise unused `size`).
inline constexpr std::size_t kConnecting = 1;

// What the loop's result of a receive, send, wait or connect says in Asio's terms.
inline void asio_outcome(const Op& op, boost::system::error_code& ec, std::size_t& bytes) noexcept {
  ec = {};
  bytes = 0;
  if (op.kind == OpKind::receive || op.kind == OpKind::receive_lent) {
    if (op.result > 0) {
      bytes = static_cast<std::size_t>(op.result);
    } else if (op.result == 0) {
      // (a read of no bytes completes at once with none, and no error)
      if (op.size > 0) ec = boost::asio::error::eof;
    } else {
      ec = asio_error(op.result);
    }
    return;
  }
  if (op.kind == OpKind::send) {
    // Cut off: what went before the cut is counted.
    if (op.result < 0) {
      ec = asio_error(op.result);
      if (op.result == -ECANCELED) bytes = op.total;
    } else {
      bytes = static_cast<std::size_t>(op.result);
    }
    return;
  }
  if (op.result < 0) {
    ec = asio_error(op.result);
  } else if (op.kind == OpKind::writable && op.size == kConnecting) {
    // A connect that waited: the socket's pending error says how it went. (`slot` holds the
    // descriptor it started on: a socket closed since has nothing to tell.)
    if (op.reg == nullptr || op.reg->fd != static_cast<int>(op.slot)) {
      ec = boost::asio::error::operation_aborted;
      return;
    }
    int code = 0;
    socklen_t size = sizeof code;
    if (::getsockopt(op.reg->fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
    if (code != 0) ec = boost::system::error_code(code, boost::system::system_category());
  }
}

// One operation of an AsioSocket: the loop's record of it and the Asio handler it completes.
template <class Handler, class Signature>
struct AsioOp;

template <class Handler, class... Args>
struct AsioOp<Handler, void(boost::system::error_code, Args...)> final : Op {
  using Allocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
      Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<AsioOp>;

  // Ends the operation when the handler's cancellation slot is signalled.
  struct Cancel {
    Loop* loop;
    Op* op;
    void operator()(boost::asio::cancellation_type_t type) const noexcept {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
          cancellation_type::none) {
        loop->cancel_op(*op);
      }
    }
  };

  AsioOp(Handler&& h, const AsioHost::Executor& executor) : handler(std::move(h)), executor(executor) {}

  Handler handler;
  // The host's executor, where the handler runs unless it has one of its own. The operation is
  // no work of the io_context's: the host's waits keep it running while the loop is hosted, and
  // once it is not, the loop makes no more turns that could complete the operation. (Unless the
  // host counts operations as work, HostWork::operations: then it is, until its handler is
  // dispatched.)
  AsioHost::Executor executor;
  bool counted = false;

  static AsioOp* make(Handler&& handler, AsioHost& host) {
    Allocator allocator(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    AsioOp* op = std::allocator_traits<Allocator>::allocate(allocator, 1);
    try {
      std::allocator_traits<Allocator>::construct(allocator, op, std::move(handler), host.get_executor());
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(allocator, op, 1);
      throw;
    }
    op->done = &AsioOp::finish;
    if (host.counts_operations()) {
      op->executor.on_work_started();
      op->counted = true;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{&host.loop(), op});
    return op;
  }

  // From a turn of the loop: the block goes back to the allocator, then the handler is called.
  static void finish(Op& base, bool run) noexcept {
    auto* self = static_cast<AsioOp*>(&base);
    boost::system::error_code ec;
    std::size_t bytes = 0;
    asio_outcome(base, ec, bytes);
    auto slot = boost::asio::get_associated_cancellation_slot(self->handler);
    if (slot.is_connected()) slot.clear();
    Handler handler(std::move(self->handler));
    const AsioHost::Executor fallback = self->executor;
    const bool counted = self->counted;
    Allocator allocator(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    std::allocator_traits<Allocator>::destroy(allocator, self);
    std::allocator_traits<Allocator>::deallocate(allocator, self, 1);
    if (run) {
      auto executor = boost::asio::get_associated_executor(handler, fallback);
      if constexpr (sizeof...(Args) == 0) {
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), ec));
      } else {
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), ec, bytes));
      }
    }
    // Once the handler has run or been queued (queued, it is work of its own).
    if (counted) fallback.on_work_finished();
  }
};

}  // namespace detail

class AsioSocket {
 public:
  using executor_type = AsioHost::Executor;
  using lowest_layer_type = AsioSocket;
  using native_handle_type = int;
  using endpoint_type = boost::asio::ip::tcp::endpoint;
  // The completions of reads and writes, and of waits.
  using Transfer = void(boost::system::error_code, std::size_t);
  using Wait = void(boost::system::error_code);

  // The most buffers one write takes.
  static constexpr std::size_t kMaxPieces = detail::kMaxPieces;

  // `socket` must be a socket of `host`'s loop.
  AsioSocket(AsioHost& host, Socket socket) noexcept : host_(&host), socket_(std::move(socket)) {}
  // Takes the connected, non-blocking descriptor `fd` into the loop of `host`; it is closed on
  // failure. With `join_now` false it joins the loop's readiness set only once it first waits.
  static Result<AsioSocket> adopt(AsioHost& host, int fd, bool join_now = true) {
    Result<Socket> socket = Socket::adopt(host.loop(), fd, join_now);
    if (!socket) return std::move(socket).error();
    return AsioSocket(host, std::move(*socket));
  }
  // A new stream socket of `family` (AF_INET, AF_INET6, AF_UNIX) on the loop of `host`, to
  // connect with async_connect. It joins the loop's readiness set only once it first waits.
  static Result<AsioSocket> open(AsioHost& host, int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno(errno).context("cannot make a socket");
    return adopt(host, fd, /*join_now=*/false);
  }
  AsioSocket(AsioSocket&&) noexcept = default;
  AsioSocket& operator=(AsioSocket&&) noexcept = default;
  // Closes the socket: the pending operations complete with operation_aborted.
  ~AsioSocket() = default;

  executor_type get_executor() const noexcept { return host_->get_executor(); }
  AsioHost& host() const noexcept { return *host_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  Socket& socket() noexcept { return socket_; }

  bool is_open() const noexcept { return socket_.is_open(); }
  native_handle_type native_handle() const noexcept { return socket_.fd(); }

  // Reads what has arrived into the first non-empty buffer. Completes with (error_code, bytes):
  // eof at the end of the stream; (no error, 0) at once for buffers that hold nothing.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      into = boost::asio::mutable_buffer(*it);
      if (into.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, Transfer>(
        [](auto handler, AsioSocket* self, boost::asio::mutable_buffer into) {
          auto* op = self->template make_op<Transfer>(std::move(handler), detail::OpKind::receive);
          op->data = into.data();
          op->size = into.size();
          self->start(*op, into.size() == 0 ? 0 : 1);
        },
        token, this, into);
  }

  // Receives into a buffer the loop lends when the socket has bytes (see Socket::receive_lent):
  // the socket holds no buffer while it waits. Completes with (error_code, bytes), eof at the end
  // of the stream; the bytes are in lent() until give_back_lent(). With `after_report` (for a
  // caller whose last read took less than it asked for, or a socket nothing has read yet) the
  // receive waits for the loop's next report of the socket instead of trying first, unless the
  // loop saw the peer's end of the stream (a read finds it now).
  template <class Token>
  auto async_receive_lent(bool after_report, Token&& token) {
    return boost::asio::async_initiate<Token, Transfer>(
        [](auto handler, AsioSocket* self, bool after_report) {
          auto* op = self->template make_op<Transfer>(std::move(handler), detail::OpKind::receive_lent);
          op->size = Loop::kLentSize;
          if (op->reg != nullptr && after_report && !op->reg->ended && op->reg->reader == nullptr) {
            op->reg->readable = false;
          }
          self->start(*op, 1);
        },
        token, this, after_report);
  }
  std::span<const std::byte> lent() const noexcept { return socket_.lent(); }
  void give_back_lent() noexcept { socket_.give_back_lent(); }

  // Writes every byte of the first kMaxPieces non-empty buffers, waiting while the socket is
  // full. Completes with (error_code, bytes); the buffers must stay until then.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Transfer>(
        [](auto handler, AsioSocket* self, const ConstBufferSequence& buffers) {
          auto* op = self->template make_op<Transfer>(std::move(handler), detail::OpKind::send);
          std::size_t total = 0;
          op->count = static_cast<std::uint32_t>(gather(buffers, op->pieces, total));
          self->start(*op, op->count == 0 ? 0 : 1);
        },
        token, this, buffers);
  }

  // Connects the socket (made by open()) to `address`, a TCP or Unix address: at once where the
  // system connects at once (a Unix socket whose listener has room), else once the loop reports
  // the socket writable. Completes with (error_code): the connect's error, operation_aborted when
  // cancelled or closed first. The address is copied before the call returns.
  template <class Token>
  auto async_connect(const sockaddr* address, socklen_t length, Token&& token) {
    return boost::asio::async_initiate<Token, Wait>(
        [](auto handler, AsioSocket* self, const sockaddr* address, socklen_t length) {
          detail::Op* op = self->template make_op<Wait>(std::move(handler), detail::OpKind::writable);
          Loop& loop = self->host_->loop();
          if (op->reg == nullptr) return loop.complete_unstarted(*op, -EBADF);
          // (EINTR leaves the connect going on, as EINPROGRESS does)
          const int r = ::connect(op->reg->fd, address, length);
          if (r == 0) return loop.complete_unstarted(*op, 0);
          if (errno != EINPROGRESS && errno != EINTR) return loop.complete_unstarted(*op, -errno);
          op->size = detail::kConnecting;
          op->slot = static_cast<std::size_t>(op->reg->fd);
          op->reg->writable = false;  // not connected yet: the report of the connect tells
          self->start_wait(op, boost::asio::socket_base::wait_write, false);
        },
        token, this, address, length);
  }

  // Lets go of the socket without closing it: its descriptor (-1 when closed), out of this loop,
  // for an AsioSocket of another host to adopt. Pending operations end with operation_aborted.
  int release() noexcept { return socket_.release(); }
  // Lets go of the socket without closing it, kept in its loop's readiness set (Socket::park; on
  // the loop's thread). Pending operations end with operation_aborted.
  ParkedSocket park() noexcept { return socket_.park(); }
  // Takes back a socket `parked` on the loop of `host` (on its thread).
  static AsioSocket unpark(AsioHost& host, ParkedSocket& parked) noexcept {
    return AsioSocket(host, Socket::unpark(host.loop(), parked));
  }

  // Waits until the socket is readable (wait_read: bytes, the end of the stream or an error wait
  // to be read) or writable (wait_write). Completes with (error_code). Looks at the socket first
  // (one system call) unless the loop knows it drained or full since its last report.
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type type, Token&& token) {
    return boost::asio::async_initiate<Token, Wait>(
        [](auto handler, AsioSocket* self, boost::asio::socket_base::wait_type type) {
          self->start_wait(self->template make_op<Wait>(std::move(handler), wait_kind(type)), type, true);
        },
        token, this, type);
  }

  // Waits for the loop's next readiness report of the socket, without looking first: for a caller
  // whose last read took less than it asked for (wait_read), or whose last write could not send
  // everything (wait_write), so that bytes or room that came since are reported. Completes with
  // (error_code).
  template <class Token>
  auto async_wait_reported(boost::asio::socket_base::wait_type type, Token&& token) {
    return boost::asio::async_initiate<Token, Wait>(
        [](auto handler, AsioSocket* self, boost::asio::socket_base::wait_type type) {
          self->start_wait(self->template make_op<Wait>(std::move(handler), wait_kind(type)), type, false);
        },
        token, this, type);
  }

  // Reads what has arrived into the buffers (at most kMaxPieces of them) now, with one system call
  // and without waiting: the bytes read, or 0 with `ec` set (would_block when nothing has arrived,
  // eof at the end of the stream). A read that takes less than it asked for tells the loop that
  // the socket is drained (unless the peer's end of the stream was reported), so that async_wait waits for the next report without looking. Not
  // while a read of the loop is pending.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) noexcept {
    iovec pieces[kMaxPieces];
    std::size_t asked = 0;
    const std::size_t count = gather(buffers, pieces, asked);
    ec = {};
    detail::Registration* reg = socket_.registration();
    if (reg == nullptr) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (asked == 0) return 0;
    ssize_t n;
    do {
      if (count == 1) {
        n = ::recv(reg->fd, pieces[0].iov_base, pieces[0].iov_len, MSG_DONTWAIT);
      } else {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        n = ::recvmsg(reg->fd, &message, MSG_DONTWAIT);
      }
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    (void)note_received(asked, n, error);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
    } else {
      ec = boost::system::error_code(error, boost::system::system_category());
    }
    return 0;
  }

  // Tells the loop what a receive from the socket made beside its operations found (one that
  // code reading the descriptor itself made, such as a TLS library's): `asked` bytes asked for,
  // and `got` bytes, 0 at the end of the stream, or -1 with `error`. As after read_some(), a
  // receive that found nothing, or took less than it asked for while no report has told of the
  // peer's end of the stream, leaves the socket drained: async_wait then waits for the loop's
  // next report without looking, since bytes that arrive later make one. True when it did. Not
  // while a read of the loop is pending.
  bool note_received(std::size_t asked, std::ptrdiff_t got, int error) noexcept {
    detail::Registration* reg = socket_.registration();
    if (reg == nullptr) return false;
    // (the peer's end of the stream may lie behind the bytes taken, with no report to come for it)
    const bool drained = got > 0 ? static_cast<std::size_t>(got) < asked && !reg->ended
                                 : got < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    if (drained) reg->readable = false;
    return drained;
  }

  // Sends what the socket takes now of the buffers (at most kMaxPieces of them), with one system
  // call and without waiting: the bytes sent, or 0 with `ec` set (would_block when the socket is
  // full). A send that leaves bytes behind tells the loop that the socket is full. Not while a
  // write of the loop is pending.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) noexcept {
    return send(buffers, 0, ec);
  }
  // The same with the send's `flags` (MSG_MORE, say).
  template <class ConstBufferSequence>
  std::size_t send(const ConstBufferSequence& buffers, int flags, boost::system::error_code& ec) noexcept {
    iovec pieces[kMaxPieces];
    std::size_t offered = 0;
    const std::size_t count = gather(buffers, pieces, offered);
    ec = {};
    detail::Registration* reg = socket_.registration();
    if (reg == nullptr) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (offered == 0) return 0;
    ssize_t n;
    do {
      if (count == 1) {
        n = ::send(reg->fd, pieces[0].iov_base, pieces[0].iov_len, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        n = ::sendmsg(reg->fd, &message, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < offered) reg->writable = false;
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) reg->writable = false;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }

  // The socket never blocks (for code written against Asio's sockets).
  bool non_blocking() const noexcept { return true; }
  void non_blocking(bool mode, boost::system::error_code& ec) noexcept {
    ec = mode ? boost::system::error_code() : boost::asio::error::operation_not_supported;
  }

  // Ends the pending operations with operation_aborted.
  void cancel() noexcept { socket_.cancel(); }
  void cancel(boost::system::error_code& ec) noexcept {
    ec = {};
    socket_.cancel();
  }
  // Closes the socket; its pending operations end with operation_aborted.
  void close() noexcept { socket_.close(); }
  void close(boost::system::error_code& ec) noexcept {
    ec = {};
    socket_.close();
  }
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) noexcept {
    ec = {};
    if (!socket_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
    } else if (::shutdown(socket_.fd(), static_cast<int>(what)) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }

  endpoint_type local_endpoint(boost::system::error_code& ec) const noexcept { return endpoint(&::getsockname, ec); }
  endpoint_type remote_endpoint(boost::system::error_code& ec) const noexcept { return endpoint(&::getpeername, ec); }

 private:
  static detail::OpKind wait_kind(boost::asio::socket_base::wait_type type) noexcept {
    return type == boost::asio::socket_base::wait_write ? detail::OpKind::writable : detail::OpKind::readable;
  }

  template <class Signature, class Handler>
  detail::Op* make_op(Handler&& handler, detail::OpKind kind) {
    detail::Op* op = detail::AsioOp<std::decay_t<Handler>, Signature>::make(std::move(handler), *host_);
    op->kind = kind;
    op->reg = socket_.registration();
    return op;
  }

  // Starts `op` on the loop, or completes it in the next turn with no bytes moved (`work` 0) or on
  // a closed socket.
  void start(detail::Op& op, int work) noexcept {
    if (op.reg == nullptr) return host_->loop().complete_unstarted(op, -EBADF);
    if (work == 0) return host_->loop().complete_unstarted(op, 0);
    detail::start(op, {});
    // Started outside a turn (from a handler of the io_context), a queued operation needs one.
    if (op.queued_at >= 0) host_->loop().request_turn();
  }

  void start_wait(detail::Op* op, boost::asio::socket_base::wait_type type, bool look) noexcept {
    if (type != boost::asio::socket_base::wait_read && type != boost::asio::socket_base::wait_write) {
      return host_->loop().complete_unstarted(*op, -EOPNOTSUPP);
    }
    if (op->reg == nullptr) return host_->loop().complete_unstarted(*op, -EBADF);
    detail::Registration& registration = *op->reg;
    const bool reads = type == boost::asio::socket_base::wait_read;
    // The peer's end of the stream was reported: a read finds it (or the error) now.
    if (reads && registration.ended && registration.reader == nullptr) {
      return host_->loop().complete_unstarted(*op, 0);
    }
    if (look && (reads ? registration.reader : registration.writer) == nullptr &&
        (reads ? registration.readable : registration.writable)) {
      // Not known to be drained (full): a look tells. When it finds nothing, the next report does.
      pollfd probe{registration.fd, static_cast<short>(reads ? POLLIN | POLLRDHUP : POLLOUT), 0};
      if (::poll(&probe, 1, 0) != 0) return host_->loop().complete_unstarted(*op, 0);
      (reads ? registration.readable : registration.writable) = false;
    }
    detail::start(*op, {});  // (a wait is never queued: it takes the next report)
  }

  // The first kMaxPieces non-empty buffers as pieces, and their total size.
  template <class Buffers>
  static std::size_t gather(const Buffers& buffers, iovec (&pieces)[kMaxPieces], std::size_t& total) noexcept {
    std::size_t count = 0;
    total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
      total += piece.size();
    }
    return count;
  }

  template <class Call>
  endpoint_type endpoint(Call call, boost::system::error_code& ec) const noexcept {
    ec = {};
    endpoint_type out;
    socklen_t length = static_cast<socklen_t>(out.capacity());
    if (!socket_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
    } else if (call(socket_.fd(), out.data(), &length) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
      out.resize(length);
    }
    return out;
  }

  AsioHost* host_;
  Socket socket_;
};

}  // namespace kestro::net
