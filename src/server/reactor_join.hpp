// Accepted sockets that join their loop's reactor only when they first have to wait.
//
// Asio registers a socket with its loop's epoll instance when the socket takes its descriptor
// (an epoll_ctl and a record from the reactor's locked pool), and its close gives the record back
// (the lock again). A plain connection whose request is already there when it is accepted, and
// that is answered and closed in the same turn of the loop, never waits, so it needs none of it.
// adopt_accepted() gives a socket its descriptor without registering it; join_reactor() registers
// it before its first wait or asynchronous operation. Until then the socket serves non-blocking
// reads, writes, options and its close like any other; an asynchronous operation on it would fail
// at once with bad_descriptor, and cancelling it does nothing (it has nothing queued). This leans
// on the reactor's internals, so it is built for the one Boost version it was checked against;
// elsewhere the socket is registered when it is adopted, as Asio does.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KESTRO_DEFERRED_JOIN 1
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#endif

namespace kestro {

namespace reactor_join_detail {

// Reaches the implementation record of an Asio socket (a protected member of its base).
struct SocketInternals : boost::asio::ip::tcp::socket {
  static auto& of(boost::asio::ip::tcp::socket& socket) {
    constexpr auto member = &SocketInternals::impl_;
    return (socket.*member).get_implementation();
  }
};

}  // namespace reactor_join_detail

// Makes `socket` (open on nothing) the owner of `fd`, a connection just accepted non-blocking
// from a listening socket: the socket is told that it is non-blocking and that no other descriptor
// shares its file (Asio would otherwise switch it to non-blocking with a system call of its own,
// and take it out of the epoll instance with another before closing it). Where deferral is built
// the socket is not registered with its reactor yet; elsewhere it is, and an error says that it
// could not be (`fd` is then still the caller's).
inline boost::system::error_code adopt_accepted(boost::asio::ip::tcp::socket& socket,
                                                const boost::asio::ip::tcp& protocol, int fd) {
  namespace ops = boost::asio::detail::socket_ops;
  boost::system::error_code ec;
#ifdef KESTRO_DEFERRED_JOIN
  auto& impl = reactor_join_detail::SocketInternals::of(socket);
  impl.socket_ = fd;
  impl.protocol_ = protocol;
  impl.state_ = ops::stream_oriented;
#else
  socket.assign(protocol, fd, ec);
  if (ec) return ec;
#endif
  auto& state = reactor_join_detail::SocketInternals::of(socket).state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::user_set_non_blocking |
                                       ops::internal_non_blocking);
  return ec;
}

// Registers a socket made by adopt_accepted() with its loop's reactor, once; later calls do
// nothing. Every wait and asynchronous operation on the socket needs it. Runs on the socket's
// loop, or before that loop has seen the socket. After an error the socket is still unregistered
// (the connection has to end: it cannot wait).
#ifdef KESTRO_DEFERRED_JOIN
// The same with the reactor of the socket's loop in hand (looking it up takes the loop's service
// lock).
inline boost::system::error_code join_reactor(boost::asio::ip::tcp::socket& socket,
                                              boost::asio::detail::reactor& reactor) {
  auto& impl = reactor_join_detail::SocketInternals::of(socket);
  if (impl.reactor_data_ || impl.socket_ < 0) return {};
  if (const int err = reactor.register_descriptor(impl.socket_, impl.reactor_data_)) {
    reactor.cleanup_descriptor_data(impl.reactor_data_);
    return boost::system::error_code(err, boost::system::system_category());
  }
  return {};
}
#endif

inline boost::system::error_code join_reactor(boost::asio::ip::tcp::socket& socket) {
#ifdef KESTRO_DEFERRED_JOIN
  if (reactor_join_detail::SocketInternals::of(socket).reactor_data_) return {};
  return join_reactor(socket, boost::asio::use_service<boost::asio::detail::reactor>(
                                  boost::asio::query(socket.get_executor(), boost::asio::execution::context)));
#else
  (void)socket;
  return {};
#endif
}

// Whether the socket is registered with its reactor (always where deferral is not built).
inline bool joined_reactor(boost::asio::ip::tcp::socket& socket) noexcept {
#ifdef KESTRO_DEFERRED_JOIN
  return reactor_join_detail::SocketInternals::of(socket).reactor_data_ != nullptr;
#else
  (void)socket;
  return true;
#endif
}

}  // namespace kestro
