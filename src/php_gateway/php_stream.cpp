// The streaming state every streamed exchange feeds: output reservations, holding the head back
// in mode auto, delivering it, and sending output chunks to the response body.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "php_gateway/gateway_io.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using php_io::use_nothrow;

namespace {

// Held-back output is delivered at the latest when it reaches this many chunks.
constexpr std::size_t kMaxQueuedChunks = 32;

Error consumer_cancelled() { return Error("PHP response consumer cancelled", ErrorKind::interrupted); }

Error output_limit_exceeded() { return Error("PHP output limit exceeded", ErrorKind::invalid_data); }

}  // namespace

Result<PhpPayloadCharge> reserve_php_output(PhpStream& stream, std::uint64_t length) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(stream.output_bytes, length, &total) || total > stream.max_output_bytes)
    return output_limit_exceeded();
  if (!stream.budget || length == 0) return PhpPayloadCharge();
  auto charge = try_reserve(stream.budget, length);
  if (!charge) return payload_budget_exhausted();
  return std::move(*charge);
}

asio::awaitable<Status> deliver_php_headers(PhpStream& stream, std::uint16_t status, PhpHeaderMap headers) {
  if (stream.headers_seen) co_return Error("duplicate PHP response headers", ErrorKind::invalid_data);
  stream.headers_seen = true;
  headers.erase("content-length");
  stream.pending_head.emplace(status, std::move(headers));
  if (!stream.wait) co_return co_await deliver_php_response(stream, false);
  stream.flush_deadline = std::chrono::steady_clock::now() + *stream.wait;
  co_return ok();
}

asio::awaitable<Status> push_php_stdout(PhpStream& stream, std::vector<std::byte> bytes, PhpPayloadCharge charge) {
  if (!stream.headers_seen) co_return Error("PHP body before headers", ErrorKind::invalid_data);
  if (__builtin_add_overflow(stream.output_bytes, bytes.size(), &stream.output_bytes) ||
      stream.output_bytes > stream.max_output_bytes)
    co_return output_limit_exceeded();
  if (bytes.empty()) co_return ok();
  const std::size_t length = bytes.size();
  auto chunk = std::make_shared<const PhpOutputChunk>(PhpOutputChunk{std::move(bytes), std::move(charge)});
  if (!stream.pending_head) co_return co_await send_php_chunk(stream, std::move(chunk));
  stream.queue.push_back(std::move(chunk));
  stream.queued_bytes += length;
  if (stream.queued_bytes >= stream.buffer_bytes || stream.queue.size() >= kMaxQueuedChunks)
    co_return co_await deliver_php_response(stream, false);
  co_return ok();
}

asio::awaitable<Status> deliver_php_response(PhpStream& stream, bool complete) {
  if (!stream.pending_head) co_return Error("PHP response headers unavailable", ErrorKind::invalid_data);
  auto [status, headers] = std::move(*stream.pending_head);
  stream.pending_head.reset();
  stream.flush_deadline.reset();
  if (complete && status != 204 && status != 304) headers.set("content-length", std::to_string(stream.output_bytes));
  std::shared_ptr<PhpHeadChannel> sender = stream.head_slot ? stream.head_slot->take() : nullptr;
  if (!sender) co_return Error("duplicate PHP response delivery", ErrorKind::invalid_data);
  auto head = std::make_shared<Result<PhpStreamHead>>(PhpStreamHead{status, std::move(headers), complete});
  if (!sender->try_send(boost::system::error_code(), std::move(head))) co_return consumer_cancelled();
  std::vector<PhpChunk> queue = std::move(stream.queue);
  stream.queue.clear();
  stream.queued_bytes = 0;
  for (PhpChunk& chunk : queue) {
    Status sent = co_await send_php_chunk(stream, std::move(chunk));
    if (!sent) co_return sent;
  }
  co_return ok();
}

asio::awaitable<Status> send_php_chunk(PhpStream& stream, PhpChunk chunk) {
  auto [ec] = co_await stream.chunks->async_send(boost::system::error_code(), std::move(chunk), use_nothrow);
  if (ec) co_return consumer_cancelled();
  co_return ok();
}

asio::awaitable<Status> wait_php_stream(PhpStream& stream, PhpConnection& connection, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (!stream.flush_deadline) {
      Status step = co_await connection.read_step(out, done);
      if (!step) co_return step;
      continue;
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, *stream.flush_deadline);
    auto raced = co_await (connection.read_step(out, done) || deadline.async_wait(use_nothrow));
    if (raced.index() == 0) {
      Status& step = std::get<0>(raced);
      if (!step) co_return std::move(step);
      continue;
    }
    // The wait after the head has passed while the back end is silent: what is held goes out now.
    Status delivered = co_await deliver_php_response(stream, false);
    if (!delivered) co_return delivered;
  }
  co_return ok();
}

asio::awaitable<Status> finish_php_stream(PhpStream& stream) {
  if (!stream.headers_seen) co_return Error("PHP ended without response headers", ErrorKind::invalid_data);
  if (stream.pending_head) co_return co_await deliver_php_response(stream, true);
  co_return ok();
}

}  // namespace kestro
