// The FastCGI record readers and the reuse preflight, fed whatever a back end might send. The first
// byte picks which one runs: bit 0 the preflight, else bit 1 the streaming reader (with a consumer
// that takes every chunk) instead of the buffered one. Every response must hand its budget charge
// back once dropped.
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_stream.hpp"

namespace {

boost::asio::awaitable<void> read_one(kestro::PhpConnection& connection,
                                      std::shared_ptr<kestro::PhpPayloadBudget> budget, bool preflight) {
  if (preflight) {
    kestro::Status status = co_await kestro::fastcgi_reuse_preflight(connection);
    (void)status;
    co_return;
  }
  auto response = co_await kestro::read_fastcgi_response(connection, 1 << 19, budget, 1);
  if (response && response->payload_charge.bytes() != response->body.size()) std::abort();
}

// Streams one response in mode auto (so the held head and its queue are exercised too) to a
// consumer that drops each chunk once taken.
boost::asio::awaitable<void> stream_one(kestro::PhpConnection& connection,
                                        std::shared_ptr<kestro::PhpPayloadBudget> budget) {
  using namespace kestro;
  namespace asio = boost::asio;
  PhpStream stream = fuzzing::draining_php_stream(co_await asio::this_coro::executor, budget);
  stream.buffer_bytes = 4096;
  stream.wait = std::chrono::milliseconds(1);
  Status read = co_await stream_fastcgi_response(connection, 1, stream);
  if (read && stream.head_slot->take()) std::abort();  // a clean end has always delivered the head
  stream.chunks->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  if (size == 0) return 0;
  const bool preflight = data[0] & 1;
  const bool streamed = !preflight && (data[0] & 2);
  auto budget = new_payload_budget(1 << 20);
  fuzzing::read_from_peer({data + 1, size - 1}, [&](PhpConnection& connection) {
    return streamed ? stream_one(connection, budget) : read_one(connection, budget, preflight);
  });
  if (budget->reserved_payload_bytes.load() != 0) std::abort();
  return 0;
}
