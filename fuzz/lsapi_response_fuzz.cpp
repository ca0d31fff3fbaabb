// The LSAPI response: the header-block parser in both byte orders (first byte 0 or 1), the
// buffered packet reader over a connection (first byte 2) and the streaming packet reader with a
// consumer that takes every chunk (first byte 3). Every response must hand its budget charge back
// once dropped.
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_stream.hpp"
#include "php_gateway/wire.hpp"

namespace {

boost::asio::awaitable<void> read_one(kestro::PhpConnection& connection,
                                      std::shared_ptr<kestro::PhpPayloadBudget> budget) {
  auto response = co_await kestro::read_lsapi_response(connection, 1 << 19, budget);
  if (response && (response->status < 200 || response->status > 599)) std::abort();
  if (response && response->payload_charge.bytes() != response->body.size()) std::abort();
}

// Streams one response in mode on to a consumer that drops each chunk once taken.
boost::asio::awaitable<void> stream_one(kestro::PhpConnection& connection,
                                        std::shared_ptr<kestro::PhpPayloadBudget> budget) {
  using namespace kestro;
  namespace asio = boost::asio;
  PhpStream stream = fuzzing::draining_php_stream(co_await asio::this_coro::executor, budget);
  Status read = co_await stream_lsapi_response(connection, stream);
  if (read) read = co_await finish_php_stream(stream);
  if (read && stream.head_slot->take()) std::abort();  // a clean end has always delivered the head
  stream.chunks->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
    case 1: {
      const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(rest.data()), rest.size());
      auto head = lsapi::parse_lsapi_response_headers(payload, data[0] & 1);
      if (head && (head->status < 100 || head->status > 999)) std::abort();
      return 0;
    }
    default: {
      const bool streamed = data[0] & 1;
      auto budget = new_payload_budget(1 << 20);
      fuzzing::read_from_peer(rest, [&](PhpConnection& connection) {
        return streamed ? stream_one(connection, budget) : read_one(connection, budget);
      });
      if (budget->reserved_payload_bytes.load() != 0) std::abort();
      return 0;
    }
  }
}
