// HTTP/2 on one connection (nghttp2's session API driven by the connection's coroutines): the
// stream limit, keep-alive pings, request bodies under flow control, response bodies pulled from
// their ResponseBody only as fast as the client's window lets them out, and GOAWAY at shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "server/http1.hpp"

namespace kestro {

// The protocol settings of an HTTP/2 connection.
struct Http2Settings {
  // Streams the client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS); more are refused.
  std::uint32_t max_concurrent_streams = 32;
  // A PING goes out once nothing has been received for this long ...
  std::chrono::milliseconds ping_interval{15000};
  // ... and its acknowledgement must arrive within this limit, or the connection ends.
  std::chrono::milliseconds ping_ack_limit{10000};
  // The receive window of each stream and of the whole connection: the request-body bytes a
  // client may send ahead of the handler's reads.
  std::uint32_t stream_window = 256 * 1024;
  std::uint32_t connection_window = 1024 * 1024;
};

// Serves HTTP/2 on a connection whose client preface has been read: `received` holds the bytes
// read so far, the preface first. Ends with success when the client closes the connection or when
// the session is over (GOAWAY exchanged and every stream done), with an error on a protocol or
// I/O error, the idle time-out or a missing PING acknowledgement. When `context.shutdown` is set,
// a GOAWAY tells the client to open no more streams; the open ones are still served.
boost::asio::awaitable<Status> serve_http2(PlainStream& stream, const ServeContext& context,
                                           std::span<const std::byte> received, const Http2Settings& settings = {});
boost::asio::awaitable<Status> serve_http2(TlsStream& stream, const ServeContext& context,
                                           std::span<const std::byte> received, const Http2Settings& settings = {});

}  // namespace kestro
