// A streamed LSAPI exchange: the request is written while the packets of the answer are read into
// a PhpStream, and the exchange watches whether anybody still takes the output.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Feeds an LSAPI answer to a PhpStream packet by packet instead of collecting it. An exchange
// races three branches: the request writer, the packet reader and a watch on the consumer of the
// output. It runs on a pooled connection, which goes back to the pool only after a clean exchange,
// or on a connection opened for it alone. The entry point encodes the request and hands the
// exchange to the shared stream driver, so the packet and the target are kept in shared ownership.
constexpr std::string_view kLsapiStreamTarget = "kestrohttpd::lsapi::streaming";

// Reads exactly out.size() bytes of the answer, delivering a held head when its wait passes.
asio::awaitable<Status> read_packet_bytes(PhpConnection& connection, PhpStream& stream, std::span<std::byte> out) {
  Status read = co_await wait_php_stream(stream, connection, out);
  if (!read) co_return std::move(read).error().context("LSAPI connection closed before response END", ErrorKind::io);
  co_return ok();
}

}  // namespace

// Keeps the packet rules of the buffered reader, but hands the head and each body chunk on as they
// arrive. The awaited deliveries set the pace: the next packet is not read until the stream has
// taken the current one.
asio::awaitable<Status> stream_lsapi_response(PhpConnection& connection, PhpStream& stream) {
  using lsapi::PacketType;
  std::uint64_t packets = 0;
  std::uint64_t stderr_bytes = 0;
  bool headers_seen = false;
  while (true) {
    if (packets == lsapi::kMaxResponsePackets) co_return Error("too many LSAPI packets", ErrorKind::invalid_data);
    ++packets;
    std::array<std::byte, lsapi::kHeaderBytes> header_bytes;
    if (Status read = co_await read_packet_bytes(connection, stream, header_bytes); !read) co_return read;
    const lsapi::PacketHeader header = KESTRO_CO_TRY(lsapi::check_lsapi_packet_header(header_bytes));
    const std::size_t length = header.payload_length;

    // Each case reads its own payload, so a packet can be refused on its type or length before
    // memory is set aside for it.
    switch (static_cast<PacketType>(header.type)) {
      case PacketType::header_block: {
        if (headers_seen) co_return Error("invalid LSAPI response headers", ErrorKind::invalid_data);
        std::vector<std::byte> payload(length);
        if (Status read = co_await read_packet_bytes(connection, stream, payload); !read) co_return read;
        PhpResponseHead head = KESTRO_CO_TRY(lsapi::parse_lsapi_response_headers(payload, header.big_endian));
        KESTRO_CO_TRY(lsapi::check_final_status(head.status));
        // Set only once the block has been parsed and its status accepted, so body data can never
        // follow a rejected head.
        headers_seen = true;
        if (Status delivered = co_await deliver_php_headers(stream, head.status, std::move(head.headers)); !delivered)
          co_return delivered;
        break;
      }
      case PacketType::body_data: {
        if (!headers_seen) co_return Error("LSAPI body before headers", ErrorKind::invalid_data);
        // An empty body packet carries nothing to deliver, but it still counts towards the packet
        // limit.
        if (length == 0) break;
        // The room is reserved before the bytes are taken in; a failed read gives it back.
        PhpPayloadCharge charge = KESTRO_CO_TRY(reserve_php_output(stream, length));
        std::vector<std::byte> payload(length);
        if (Status read = co_await read_packet_bytes(connection, stream, payload); !read) co_return read;
        // The charge moves along with the bytes it covers, so the room stays reserved after this
        // loop has gone on to the next packet.
        if (Status pushed = co_await push_php_stdout(stream, std::move(payload), std::move(charge)); !pushed)
          co_return pushed;
        break;
      }
      case PacketType::end_of_response:
        KESTRO_CO_TRY(lsapi::check_end_packet(length, headers_seen));
        co_return ok();
      case PacketType::stderr_text: {
        // Added up before the payload is read, so text over the limit is neither allocated nor
        // taken in. The payload must still be read when it is allowed, or the next packet header
        // would start in the middle of it.
        stderr_bytes += length;
        if (stderr_bytes > lsapi::kMaxStderrBytes)
          co_return Error("PHP stderr limit exceeded", ErrorKind::invalid_data);
        std::vector<std::byte> payload(length);
        if (Status read = co_await read_packet_bytes(connection, stream, payload); !read) co_return read;
        log::warn(kLsapiStreamTarget, "PHP emitted stderr (content omitted)", {{"bytes", std::uint64_t{length}}});
        break;
      }
      default:
        // No payload is read here because none can remain: an acknowledgement passes only when
        // empty, and the other types end the exchange.
        KESTRO_CO_TRY(lsapi::check_other_packet(header.type, length));
        break;
    }
  }
}

// The outcome's index follows the order of the operands: 0 for the writer, 1 for the reader, 2 for
// the consumer watch. The first to end cancels the other two. A finished writer parks, so index 0
// is a failed write or, with no error recorded, a cancellation.
asio::awaitable<PhpStreamOutcome> lsapi_stream_exchange(PhpConnection& connection, std::span<const std::byte> encoded,
                                                        PhpStream& stream) {
  php_io::WriteProgress progress;
  // The request write comes first in every round, then the reader, then the consumer watch.
  auto outcome = co_await (php_io::write_or_fail(connection.socket(), encoded, progress) ||
                           stream_lsapi_response(connection, stream) || php_io::watch_consumer(*stream.consumer));
  switch (outcome.index()) {
    case 0:
      if (progress.error)
        co_return PhpStreamOutcome{std::move(*progress.error).context("LSAPI request write failed", ErrorKind::io)};
      co_return PhpStreamOutcome{Error("PHP exchange cancelled", ErrorKind::interrupted)};
    case 2:
      co_return PhpStreamOutcome{Error("PHP response consumer cancelled", ErrorKind::interrupted)};
    default:
      break;
  }
  Status& read = std::get<1>(outcome);
  if (!read) co_return PhpStreamOutcome{std::move(read)};
  php_io::finish_write_without_waiting(connection.socket(), encoded, progress);
  // Taken before finish_php_stream, which may suspend: what counts is whether the consumer was
  // still there when the answer ended.
  const bool consumer_alive = stream.consumer->is_open();
  if (Status finished = co_await finish_php_stream(stream); !finished) co_return PhpStreamOutcome{std::move(finished)};
  // The connection can serve again only if the whole request went out; unsent bytes would leave
  // the back end waiting in the middle of a packet.
  co_return PhpStreamOutcome{ok(), progress.complete() && consumer_alive};
}

// Runs the exchange on a connection leased from the pool. Checking in is the exception: it takes a
// successful status, a reusable connection and a lease that allows keep-alive. On every other path
// the lease is simply dropped.
asio::awaitable<Status> lsapi_stream_exchange(const std::shared_ptr<PhpPool>& pool, std::span<const std::byte> encoded,
                                              PhpStream& stream) {
  auto lease = co_await checkout_php_connection(pool, false);
  if (!lease) co_return std::move(lease).error();
  PhpStreamOutcome outcome = co_await lsapi_stream_exchange(lease->connection, encoded, stream);
  if (outcome.status && outcome.reusable && lease->keep_alive) checkin_php_connection(std::move(*lease));
  co_return std::move(outcome.status);
}

namespace {

// Both pointers are taken by value, so the coroutine itself keeps the packet and the target alive
// while it is suspended. Without a pool, the connection is opened for this exchange and `reusable`
// is ignored.
asio::awaitable<Status> lsapi_stream_on_target(std::shared_ptr<const std::vector<std::byte>> encoded,
                                               std::shared_ptr<const PhpExchangeTarget> target, PhpStream& stream) {
  if (target->pool) co_return co_await lsapi_stream_exchange(target->pool, *encoded, stream);
  auto connection = co_await php_io::connect_php_target(*target);
  if (!connection) co_return std::move(connection).error();
  PhpStreamOutcome outcome = co_await lsapi_stream_exchange(*connection, *encoded, stream);
  co_return std::move(outcome.status);
}

}  // namespace

asio::awaitable<Result<PhpStreamedResponse>> stream_php_lsapi(PhpRequest request, const PhpExchangeTarget& target,
                                                              PhpStreamOptions options) {
  // Encoded before anything starts: a request that cannot be encoded starts no exchange.
  auto encoded = encode_lsapi_request(request);
  if (!encoded) co_return std::move(encoded).error();
  request = PhpRequest{};
  // Done before the exchange is started, so its checkout comes after the pool has been told of the
  // target's generation.
  if (target.pool && target.pool_generation) advance_pool_epoch(*target.pool, *target.pool_generation);
  // The exchange runs in a task of its own and may outlive this call, so it gets shared bytes and
  // an owned copy of the target instead of references to the caller's.
  auto bytes = std::make_shared<const std::vector<std::byte>>(std::move(*encoded));
  auto owned = own_php_target(target);
  // The lambda is no coroutine itself: it passes copies of both pointers on, so the running
  // exchange does not depend on the lambda object staying alive.
  PhpStreamExchange exchange = [bytes, owned](PhpStream& stream) {
    return lsapi_stream_on_target(bytes, owned, stream);
  };
  co_return co_await run_php_stream(std::move(exchange), target, std::move(options));
}

}  // namespace kestro
