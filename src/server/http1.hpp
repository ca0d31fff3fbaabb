// HTTP serving on one connection: version detection from the first bytes (the HTTP/2 preface
// hands the connection to http2.hpp), and HTTP/1.1 with keep-alive, the request-head limits and
// streamed response bodies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "http/http.hpp"
#include "server/idle_stream.hpp"
#include "server/listener.hpp"
#include "server/tls_stream.hpp"

namespace kestro {

using PlainStream = IdleTimeoutStream<boost::asio::ip::tcp::socket>;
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
};

// The first bytes of an HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves requests until the client ends the connection (success) or an error ends it. The first
// request head, the version detection included, must arrive within the header limit counted from
// the call; later heads within the header limit counted from their first byte.
boost::asio::awaitable<Status> serve_http(PlainStream& stream, const ServeContext& context);
boost::asio::awaitable<Status> serve_http(TlsStream& stream, const ServeContext& context);

}  // namespace kestro
