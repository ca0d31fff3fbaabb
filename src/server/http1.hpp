// What serving HTTP on one TCP connection shares between its protocols: the connection's streams,
// the context its requests are served in and the HTTP/2 preface that tells the versions apart.
// The connection itself is connection.cpp's, HTTP/1.1 the codec's (http1_codec.hpp), HTTP/2
// http2.hpp's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/asio_socket.hpp"

#include "common/error.hpp"
#include "http/http.hpp"
#include "server/idle_stream.hpp"
#include "server/listener.hpp"
#include "server/tls_stream.hpp"

namespace kestro {

class WaitingEntry;

using PlainStream = IdleTimeoutStream<net::AsioSocket>;
using TlsStream = IdleTimeoutStream<TlsSocket>;

struct ServeContext {
  RequestHandler& handler;
  const Connection& connection;
  const ConnectionLimits& limits;
  // The server's shutdown flag, when the connection should hear of it (HTTP/2 answers it with a
  // GOAWAY); null otherwise.
  ShutdownFlag* shutdown = nullptr;
  // Where file-region bodies are read when they cannot be sent as they are; null reads them in
  // place.
  BlockingPool* blocking = nullptr;
  // The connection's entry among those that may give their slot to a new connection while they
  // wait for a request (an HTTP/2 connection with no stream open marks itself); null when none.
  WaitingEntry* waiting = nullptr;
};

// The first bytes of an HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace kestro
