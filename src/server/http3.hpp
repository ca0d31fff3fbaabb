// HTTP/3 over QUIC (ngtcp2 with GnuTLS, nghttp3): the UDP endpoint of one TLS listener with its
// address validation (Retry) and connection admission, the connection driver (at most 32 requests
// at once, GOAWAY drain, lifetime limits, the final close), the request streams that hand each
// request to the shared RequestHandler and send its response under flow control, and the header
// checks HTTP/3 applies to request and response heads.
//
// Typical use by the server run, per TLS listener:
//
//   auto endpoint = bind_http3_endpoint(event_loops, address, tls_cell, protection_settings);
//   tasks.spawn(http3_executor(*endpoint), http3_listener_task(Http3ListenerInput{endpoint, ...}));
//
// An endpoint has one UDP socket per event loop, all bound to the listener's address; the kernel
// hands each datagram to the socket named by the first byte of its connection ID. Everything of
// one socket (its connections and their requests) runs on that loop's thread: the socket and its
// connections on the thread's net::Loop (current_loop_host()), the requests on its io_context,
// so nothing in it takes a lock. The loops must be threads run by run_event_loop (EventLoops).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "common/net.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"

namespace kestro {

class TlsConfigCell;

// HTTP/3 application error codes.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;
inline constexpr std::uint64_t kH3MessageError = 0x10e;

// How long an address-validation (Retry) token stays valid.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Requests one connection runs at once (also the client's bidirectional stream credit).
inline constexpr std::size_t kHttp3MaxRequests = 32;

class Http3Endpoint;

// Binds one UDP socket per event loop of `loops` on `listen` (sharing the address when there are
// several) and makes them a QUIC server endpoint, with TLS 1.3, ALPN "h3" and the certificates of
// `tls` (followed on every handshake, so a reload reaches new handshakes). Errors: "cannot bind HTTP/3 UDP listener" with the operating-system
// error as its cause; the TLS layer's error for a configuration it refuses; "idle time-out out of
// range" for an idle limit too large for QUIC.
Result<std::shared_ptr<Http3Endpoint>> bind_http3_endpoint(std::span<const boost::asio::any_io_executor> loops,
                                                           const SocketAddress& listen,
                                                           std::shared_ptr<TlsConfigCell> tls,
                                                           const ProtectionSettings& settings);

// The bound address of an endpoint, and the executor its listener task runs on (the first
// socket's thread).
SocketAddress http3_local_address(const Http3Endpoint& endpoint);
boost::asio::any_io_executor http3_executor(const Http3Endpoint& endpoint);
// The connections the endpoint holds state for (handshaking, serving or draining); callable from
// any thread.
std::size_t http3_connection_count(const Http3Endpoint& endpoint);

// Everything one HTTP/3 listener task takes.
struct Http3ListenerInput {
  std::shared_ptr<Http3Endpoint> endpoint;
  std::shared_ptr<ServingCell> serving;
  std::shared_ptr<ConnectionSlots> connection_slots;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<RequestHandler> handler;
  std::shared_ptr<BlockingPool> blocking;  // may be null
};

// Receives QUIC connection attempts until shutdown: Retry for an unvalidated client, then the
// connection gate and a connection slot (CONNECTION_REFUSED without them), then one connection
// task per attempt. At shutdown the connections drain (GOAWAY) for at most kDrainWait; then every
// one still open is closed with 0x100 "server stopping" (so is every one of a socket whose task is
// aborted). Runs on http3_executor(endpoint).
boost::asio::awaitable<Status> http3_listener_task(Http3ListenerInput input);

// ---------------------------------------------------------------------------------------------
// Header checks (header maps with lower-case names)

// False when a trailer section holds a field that routes, frames or changes the processing of a
// request (if-*, x-forwarded-*, host, content-length, authorization, ...).
bool check_http3_trailers(const HttpHeaders& trailers);
// Removes the fields named by `connection` and the connection-specific fields themselves
// (connection, proxy-connection, keep-alive, transfer-encoding, upgrade, te).
void strip_connection_specific_headers(HttpHeaders& fields);

}  // namespace kestro
