// The buffered LSAPI client: the packet reader, the request writer, one exchange on a given
// connection and one on a connection of its own.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"
#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs one LSAPI exchange and collects the whole answer in memory. The request is encoded into a
// single buffer, then written while the answer is read, so a back end that answers before it has
// taken the whole request does not stall either side. The reader normally decides when the
// exchange ends; the writer ends it only by failing or being cancelled. Output is bounded twice,
// by the caller's limit and by the shared payload budget.
constexpr std::string_view kLsapiTarget = "kestrohttpd::lsapi";

Error write_failed(Error cause) { return std::move(cause).context("LSAPI request write failed", ErrorKind::io); }

}  // namespace

// Reads packets until END. A packet header must pass its check before its payload length is used,
// and the header block must come before body data and only once. The charge travels in the
// response, so the reserved room is held along with the body it pays for.
asio::awaitable<Result<PhpResponse>> read_lsapi_response(PhpConnection& connection, std::uint64_t output_limit,
                                                         const std::shared_ptr<PhpPayloadBudget>& budget) {
  using lsapi::PacketType;
  PhpResponse response;
  response.payload_charge = PhpPayloadCharge(budget);
  bool headers_seen = false;
  std::uint64_t packets = 0;
  std::uint64_t stderr_bytes = 0;

  while (true) {
    // Counted before the read, so exactly kMaxResponsePackets packets may arrive; this bounds a
    // stream of empty packets, which the byte limits would not stop.
    if (++packets > lsapi::kMaxResponsePackets) co_return Error("too many LSAPI packets", ErrorKind::invalid_data);
    std::array<std::byte, lsapi::kHeaderBytes> header_bytes;
    if (auto read = co_await connection.read_exact(header_bytes); !read) co_return std::move(read).error();
    const lsapi::PacketHeader header = KESTRO_CO_TRY(lsapi::check_lsapi_packet_header(header_bytes));
    const std::size_t length = header.payload_length;

    if (header.type == static_cast<std::uint8_t>(PacketType::body_data) && headers_seen) {
      // Body bytes are read straight into the body.
      if (response.body.size() + length > output_limit)
        co_return Error("PHP output limit exceeded", ErrorKind::invalid_data);
      // The budget is asked before the body grows, so a refused packet costs no memory.
      if (!response.payload_charge.try_reserve_more(length)) co_return payload_budget_exhausted();
      const std::size_t at = response.body.size();
      response.body.resize(at + length);
      if (auto read = co_await connection.read_exact(std::span(response.body).subspan(at)); !read) co_return std::move(read).error();
      continue;
    }

    // The size comes from the peer, but the header check has already capped it. Body data that
    // arrives before the headers also takes this path and is refused below.
    std::vector<std::byte> payload(length);
    if (auto read = co_await connection.read_exact(payload); !read) co_return std::move(read).error();
    switch (static_cast<PacketType>(header.type)) {
      case PacketType::header_block: {
        if (headers_seen) co_return Error("invalid LSAPI response headers", ErrorKind::invalid_data);
        headers_seen = true;
        PhpResponseHead head = KESTRO_CO_TRY(lsapi::parse_lsapi_response_headers(payload, header.big_endian));
        KESTRO_CO_TRY(lsapi::check_final_status(head.status));
        response.status = head.status;
        response.headers = std::move(head.headers);
        // Only recorded here: the END packet, not this length, ends the loop.
        response.declared_length = head.declared_length;
        break;
      }
      case PacketType::body_data:
        co_return Error("LSAPI body before headers", ErrorKind::invalid_data);
      case PacketType::end_of_response:
        KESTRO_CO_TRY(lsapi::check_end_packet(length, headers_seen));
        co_return response;
      case PacketType::stderr_text:
        stderr_bytes += length;
        if (stderr_bytes > lsapi::kMaxStderrBytes) co_return Error("PHP stderr limit exceeded", ErrorKind::invalid_data);
        log::warn(kLsapiTarget, "PHP emitted stderr (content omitted)", {{"bytes", std::uint64_t{length}}});
        break;
      default:
        KESTRO_CO_TRY(lsapi::check_other_packet(header.type, length));
        break;
    }
  }
}

asio::awaitable<Status> write_lsapi_request(PhpConnection& connection, std::span<const std::byte> encoded) {
  php_io::WriteProgress progress;
  co_await php_io::write_all(connection.socket(), encoded, progress);
  // The error is tested first because a failed write also counts as finished; a write that is not
  // finished was cancelled.
  if (progress.error) co_return std::move(*progress.error);
  if (!progress.finished) co_return Error("PHP exchange cancelled", ErrorKind::interrupted);
  co_return ok();
}

// The first branch to end cancels the other. A successful writer parks, so index 0 means a failed
// or cancelled write. The second value of the outcome says whether the whole request was written,
// not whether the answer was good, so callers must look at the response too.
asio::awaitable<PhpExchangeOutcome> lsapi_exchange(PhpConnection& connection, std::span<const std::byte> encoded,
                                                   std::uint64_t output_limit,
                                                   const std::shared_ptr<PhpPayloadBudget>& budget) {
  php_io::WriteProgress progress;
  auto outcome = co_await (php_io::write_or_fail(connection.socket(), encoded, progress) ||
                           read_lsapi_response(connection, output_limit, budget));
  if (outcome.index() == 0) {
    if (progress.error) co_return PhpExchangeOutcome{write_failed(std::move(*progress.error)), false};
    co_return PhpExchangeOutcome{Error("PHP exchange cancelled", ErrorKind::interrupted), false};
  }
  // The answer may be complete while request bytes are still unsent. One attempt that does not
  // wait may finish them; otherwise the outcome reports the write as incomplete.
  if (std::get<1>(outcome)) php_io::finish_write_without_waiting(connection.socket(), encoded, progress);
  co_return PhpExchangeOutcome{std::move(std::get<1>(outcome)), progress.complete()};
}

// Connects first and encodes afterwards, so a request that cannot be encoded still costs a
// connection. The connection belongs to this call and is not offered for reuse, which is why only
// the response is returned.
asio::awaitable<Result<PhpResponse>> lsapi_open_and_send(std::string_view endpoint, PhpRequest request,
                                                         std::uint64_t output_limit,
                                                         std::shared_ptr<PhpPayloadBudget> budget) {
  if (endpoint.size() >= 5 && endpoint.starts_with("unix:"))
    co_return Error("Unix LSAPI sockets unavailable; use loopback TCP", ErrorKind::unsupported);
  if (endpoint.size() < 4 || !endpoint.starts_with("tcp:"))
    co_return Error("lsphp_socket must begin unix: or tcp:", ErrorKind::invalid_input);
  // LSAPI endpoints are loopback literals, as every PHP endpoint; no name is resolved.
  const SocketAddress address = KESTRO_CO_TRY(parse_php_endpoint(endpoint));
  auto connected = co_await connect_php_backend(address);
  if (!connected) co_return std::move(connected).error();
  PhpConnection connection = std::move(connected).value();
  const std::vector<std::byte> encoded = KESTRO_CO_TRY(encode_lsapi_request(request));
  // The encoded packet holds its own copy of the body, so the request need not stay in memory
  // during the exchange.
  request = PhpRequest{};
  PhpExchangeOutcome outcome = co_await lsapi_exchange(connection, encoded, output_limit, budget);
  co_return std::move(outcome.response);
}

}  // namespace kestro
