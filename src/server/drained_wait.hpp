// A wait for readability on a socket that its reader has just found empty, made without asking the
// kernel anything.
//
// The loop's epoll reactor registers each socket edge-triggered once, for the socket's whole life.
// Asio's own wait (socket::async_wait) re-registers the socket with epoll_ctl on every call, so
// that a socket that is already readable reports again; a reader that waits after each batch of
// input pays one system call per batch for that. The wait here goes into the reactor's read queue
// as a read would, without epoll_ctl, and completes on the socket's next edge. That is sound only
// when the socket held nothing unread at the reader's last receive and the loop has not looked for
// edges since (an edge it saw with no wait queued would be spent): the caller promises both by
// starting the wait right after a receive that found the socket empty (would-block, or less than
// it asked for), on the loop thread that runs the socket's reactor, with no suspension between.
//
// The wait owns its handler like any Asio operation (the loop's shutdown destroys it), honours
// per-operation cancellation and socket::cancel() like async_wait, and completes with
// operation_aborted when cancelled. It leans on the reactor's internals, so it is built for the
// one Boost version it was checked against; elsewhere async_wait_drained is Asio's async_wait.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KESTRO_DRAINED_WAIT 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace kestro {

#ifdef KESTRO_DRAINED_WAIT
namespace drained_wait_detail {

namespace detail = boost::asio::detail;

// The reactor state of an Asio socket (a protected member of its base).
struct SocketInternals : boost::asio::ip::tcp::socket {
  static auto& of(boost::asio::ip::tcp::socket& socket) {
    constexpr auto member = &SocketInternals::impl_;
    return (socket.*member).get_implementation();
  }
};

// Cancels the queued wait, as Asio's own reactor operations are cancelled.
class Cancellation {
 public:
  Cancellation(detail::reactor* reactor, detail::reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, detail::reactor::read_op, this);
    }
  }

 private:
  detail::reactor* reactor_;
  detail::reactor::per_descriptor_data* data_;
  int descriptor_;
};

template <class Handler, class IoExecutor>
class WaitOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &WaitOp::do_perform, &WaitOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // True while the reactor is first offered the wait (from start_op, as a speculative try): the
  // socket is known to be empty then, so the wait stays queued for the next edge.
  bool starting = false;

 private:
  static status do_perform(reactor_op* base) { return static_cast<WaitOp*>(base)->starting ? not_done : done; }

  static void do_complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<WaitOp*>(base);
    ptr p = {detail::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back (it may own that memory).
    detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

template <class Handler>
void start_wait(boost::asio::ip::tcp::socket& socket, Handler handler) {
  using IoExecutor = boost::asio::ip::tcp::socket::executor_type;
  using Op = WaitOp<Handler, IoExecutor>;
  auto& impl = SocketInternals::of(socket);
  auto& reactor = boost::asio::use_service<detail::reactor>(
      boost::asio::query(socket.get_executor(), boost::asio::execution::context));
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(handler, socket.get_executor());
  if (slot.is_connected()) {
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  }
  Op* op = p.p;
  p.v = p.p = nullptr;
  op->starting = true;
  reactor.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, true, true);
  // Queued (the loop thread is the only one that runs this reactor, and it is here), or posted
  // for completion (a closed socket): in both cases the operation is still alive.
  op->starting = false;
}

}  // namespace drained_wait_detail
#endif

// Waits until `socket`, found empty by the receive just made, has bytes again (see above); the
// completion signature is void(error_code).
template <class Token>
auto async_wait_drained(boost::asio::ip::tcp::socket& socket, Token&& token) {
#ifdef KESTRO_DRAINED_WAIT
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket](auto handler) { drained_wait_detail::start_wait(socket, std::move(handler)); }, token);
#else
  return socket.async_wait(boost::asio::socket_base::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace kestro
