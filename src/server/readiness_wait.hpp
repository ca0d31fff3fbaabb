// A wait for readability on a socket that its loop's epoll reactor registered once, for the
// socket's whole life: a connection that waits after each request pays no system call for it.
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include "platform/receive_ahead.hpp"
#include "server/reactor_join.hpp"
#include "server/runtime.hpp"

namespace kestro {

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KESTRO_READINESS_WAIT 1
// A wait for readability on a socket that the loop's epoll reactor registered edge-triggered once,
// for the socket's whole life. Asio's own wait (async_wait) re-registers the socket with epoll_ctl
// on every call, so that a socket that is already readable reports again; a connection that
// waits after each request would pay one system call per request for it. This wait goes into the
// reactor's read queue as a read would, without epoll_ctl, and the reactor completes it on the
// next edge. That is sound only when the socket holds nothing unread, which the caller says
// (`drained`: its last read took less than it asked for, or nothing); otherwise the wait
// completes at once, and the caller reads. It never tells the reactor that the socket is empty,
// so Asio's own reads still try the socket first. It leans on Asio's reactor internals, so it is
// built for the one Boost version it was checked against; other versions use async_wait.
// `Owner` is the connection: it derives from its wait (so that the wait needs no pointer to it)
// and the wait's completion calls its `on_ready(ec)`.
template <class Owner>
class ReadinessWait : public asio::detail::reactor_op {
  using error_code = boost::system::error_code;

 public:
  ReadinessWait() : reactor_op(error_code(), &ReadinessWait::perform, &ReadinessWait::complete) {}

 private:
  // Reaches the reactor state of an Asio socket (a protected member of its base).
  struct SocketInternals : asio::ip::tcp::socket {
    static auto& of(asio::ip::tcp::socket& socket) {
      constexpr auto member = &SocketInternals::impl_;
      return (socket.*member).get_implementation();
    }
  };

 public:
  // The reactor of the socket's loop, looked up once per wait object (a loop's address says
  // nothing: a loop made after another one ended may take its place in memory).
  asio::detail::reactor& reactor_for(asio::ip::tcp::socket& socket) {
    if (!reactor_) {
      reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
    }
    return *reactor_;
  }

  // Puts the wait into the reactor's queue for `socket`, which must be the only wait or read of
  // that socket in the queue; completes at once unless `drained` (not while bytes received
  // ahead are held). With `receive_ahead`, a drained socket is received for by the loop when its
  // readiness wait reports it (see platform/receive_ahead.hpp): the completion's reader takes that
  // with received(). (A TLS socket's bytes are OpenSSL's to receive: it waits without.)
  void start(asio::ip::tcp::socket& socket, bool drained, bool receive_ahead) {
    ec_ = {};
    starting_ = true;
    drained_ = drained && !ahead_.holds();
    auto& impl = SocketInternals::of(socket);
    if (drained_ && receive_ahead) ahead_.expect(impl.reactor_data_, impl.socket_);
    reactor_for(socket).start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, true, true);
    starting_ = false;
  }

  // What the loop received for the socket since the wait began, if anything.
  platform::ReceiveAhead* received() noexcept { return ahead_.holds() ? &ahead_ : nullptr; }

 private:
  // Run by the reactor on an edge (the wait is over), and from start() as a first try (over
  // unless the socket is drained).
  static status perform(reactor_op* base) {
    auto* self = static_cast<ReadinessWait*>(base);
    return self->starting_ && self->drained_ ? not_done : done;
  }

  // `owner` is null when the loop is destroyed with the wait queued: nothing is called then.
  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    if (!owner) return;
    auto* self = static_cast<ReadinessWait*>(base);
    // Whatever ended the wait, nothing more is received ahead for it; what was is kept.
    self->ahead_.done();
    static_cast<Owner*>(self)->on_ready(self->ec_);
  }

  asio::detail::reactor* reactor_ = nullptr;
  bool starting_ = false;
  bool drained_ = false;
  // Left before the socket closes: the wait is destroyed before the connection's socket.
  platform::ReceiveAhead ahead_;
};
#endif

#if defined(KESTRO_READINESS_WAIT) != defined(KESTRO_DEFERRED_JOIN)
// A connection that waits for the first edge of its socket needs the socket to join the reactor on
// the connection's own thread right before that wait.
#error "the readiness wait and the deferred reactor join are built for the same reactors"
#endif

}  // namespace kestro
