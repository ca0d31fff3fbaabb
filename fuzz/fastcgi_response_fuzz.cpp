// The FastCGI record reader and the reuse preflight, fed whatever a back end might send. The first
// byte picks which one runs. Every response must hand its budget charge back once dropped.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  if (size == 0) return 0;
  const bool preflight = data[0] & 1;
  auto budget = new_payload_budget(1 << 20);
  fuzzing::read_from_peer({data + 1, size - 1},
                          [&](PhpConnection& connection) { return read_one(connection, budget, preflight); });
  if (budget->reserved_payload_bytes.load() != 0) std::abort();
  return 0;
}
