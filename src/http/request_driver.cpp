/*
 * Holds the untemplated steps of the driver: starting a handler, finalising a head and setting up
 * its pump, and emptying a request body left unread after the answer.
 */
#include "http/request_driver.hpp"

#include <array>
#include <cstddef>

namespace kestro {

std::optional<HttpResponse> handle_at_once(RequestHandler& handler, HttpRequest& request,
                                           std::optional<Step<HttpResponse>>& step) {
  step.emplace(handler.start_request(request));
  if (!step->start()) return std::nullopt;
  std::optional<HttpResponse> response(step->take());
  // An empty step tells answer_request that no handling waits in it; the response is taken out
  // first.
  step.reset();
  return response;
}

FinalizedHead start_response(HttpResponse& response, const HttpRequest* request, std::unique_ptr<ResponseBody>& body,
                             std::optional<ResponsePump>& pump, bool pass_file_regions, BlockingPool* blocking,
                             bool date_by_writer) {
  FinalizedHead finalized = finalize_response(response, request != nullptr && request->is_head(), date_by_writer);
  // write_body implies a non-null body, so the dereference below holds; otherwise the body stays
  // in response.
  if (finalized.valid && finalized.write_body) {
    body = std::move(response.body);
    pump.emplace(*body, finalized.framing.declared_length, pass_file_regions, blocking);
  }
  return finalized;
}

boost::asio::awaitable<bool> drain_unread_body(RequestBody& body) {
  std::array<std::byte, 4096> sink;
  std::uint64_t dropped = 0;
  while (!body.finished()) {
    Result<std::size_t> n = co_await body.read(sink);
    if (!n) co_return false;
    dropped += *n;
    // Checked after each read: exactly the limit still passes, one byte more gives up even if the
    // body just ended.
    if (dropped > kUnreadBodyDrainLimit) co_return false;
  }
  co_return true;
}

}  // namespace kestro
