// The streaming state every streamed exchange feeds (output reservations, holding the head back
// in mode auto, delivering it, sending output chunks) and the driver: the exchange task under its
// deadline, the hand-over of the head and the body that takes the chunks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

Error consumer_cancelled() {
  return Error("PHP response consumer cancelled", ErrorKind::interrupted);
}

Error output_limit_exceeded() {
  return Error("PHP output limit exceeded", ErrorKind::invalid_data);
}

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

Error php_stream_deadline_exceeded() {
  return Error("timed out", ErrorKind::timed_out)
      .context("PHP streaming absolute deadline exceeded", ErrorKind::timed_out);
}

namespace {

// What the exchange task and the body share: the chunk channel, the consumer watch, and the
// outcome the task leaves before it sends the end marker (a null chunk).
struct StreamShared {
  std::shared_ptr<PhpChunkChannel> chunks;
  std::shared_ptr<PhpConsumerWatch> consumer;
  std::optional<Status> completion;

  // Nobody takes the output any more: the exchange stops at its next wait.
  void abandon() noexcept {
    consumer->close();
    chunks->close();
  }
};

// The streamed body: the chunks in order, then the end or the exchange's error.
class PhpStreamBody final : public ResponseBody {
 public:
  PhpStreamBody(std::shared_ptr<StreamShared> shared, PhpRequestHolds holds) noexcept
      : shared_(std::move(shared)), holds_(std::move(holds)) {}
  PhpStreamBody(const PhpStreamBody&) = delete;
  PhpStreamBody& operator=(const PhpStreamBody&) = delete;
  ~PhpStreamBody() override { shared_->abandon(); }

  asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() override {
    if (done_) co_return std::nullopt;
    auto [ec, chunk] = co_await shared_->chunks->async_receive(use_nothrow);
    if (!ec && chunk) co_return BodyFrame::bytes(SharedBytes(chunk, chunk->bytes.data(), chunk->bytes.size()));
    done_ = true;
    holds_.reset();
    if (ec || !shared_->completion) co_return Error("PHP streaming driver ended without completion");
    if (!*shared_->completion) co_return std::move(*shared_->completion).error();
    co_return std::nullopt;
  }
  bool is_end_stream() const noexcept override { return done_; }
  SizeHint size_hint() const noexcept override { return {}; }

 private:
  std::shared_ptr<StreamShared> shared_;
  PhpRequestHolds holds_;
  bool done_ = false;
};

// The exchange task: runs the exchange under the deadline while anybody takes its output, then
// reports: the error on the head channel when no head went out, else the outcome as the body's
// completion. The exchange (and its connection) is gone before anything is reported.
asio::awaitable<void> stream_task(PhpStreamExchange exchange, std::unique_ptr<PhpStream> stream,
                                  std::shared_ptr<StreamShared> shared, std::shared_ptr<PhpHeadSlot> head_slot,
                                  std::chrono::steady_clock::time_point deadline, PhpRequestHolds holds,
                                  std::shared_ptr<PhpConsumerWatch> ended) {
  Status outcome = ok();
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced =
        co_await (exchange(*stream) || timer.async_wait(use_nothrow) || php_io::watch_consumer(*shared->consumer));
    if (raced.index() == 0) {
      outcome = std::move(std::get<0>(raced));
    } else if (raced.index() == 1) {
      outcome = php_stream_deadline_exceeded();
    } else {
      outcome = consumer_cancelled();
    }
  }
  exchange = nullptr;
  stream.reset();
  if (std::shared_ptr<PhpHeadChannel> sender = head_slot->take()) {
    if (outcome) outcome = Error("PHP ended without response delivery", ErrorKind::invalid_data);
    sender->try_send(boost::system::error_code(), std::make_shared<Result<PhpStreamHead>>(std::move(outcome).error()));
    shared->completion = ok();
  } else {
    shared->completion = std::move(outcome);
  }
  holds.reset();
  ended->close();
  // The end marker follows the last chunk; a body that has gone refuses it at once.
  co_await shared->chunks->async_send(boost::system::error_code(), nullptr, use_nothrow);
}

}  // namespace

std::shared_ptr<const PhpExchangeTarget> own_php_target(const PhpExchangeTarget& target) {
  struct Owned {
    PhpExchangeTarget target;
    std::string endpoint;
  };
  auto owned = std::make_shared<Owned>(Owned{target, std::string(target.endpoint)});
  owned->target.endpoint = owned->endpoint;
  return std::shared_ptr<const PhpExchangeTarget>(owned, &owned->target);
}

asio::awaitable<Result<PhpStreamedResponse>> run_php_stream(PhpStreamExchange exchange, const PhpExchangeTarget& target,
                                                            PhpStreamOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<StreamShared>();
  shared->chunks = std::make_shared<PhpChunkChannel>(executor, 2);
  shared->consumer = std::make_shared<PhpConsumerWatch>(executor, 1);
  auto head_channel = std::make_shared<PhpHeadChannel>(executor, 1);
  auto ended = std::make_shared<PhpConsumerWatch>(executor, 1);
  auto head_slot = std::make_shared<PhpHeadSlot>(head_channel);

  auto stream = std::make_unique<PhpStream>();
  stream->head_slot = head_slot;
  stream->chunks = shared->chunks;
  stream->consumer = shared->consumer;
  stream->budget = target.budget;
  stream->max_output_bytes = target.output_limit;
  if (options.automatic) {
    stream->buffer_bytes = options.automatic->buffer_bytes;
    stream->wait = options.automatic->wait;
  }

  // Until a body takes the output over, leaving here (an error, or the request abandoned while it
  // waits for the head) ends the exchange.
  struct Abandon {
    std::shared_ptr<StreamShared> shared;
    ~Abandon() {
      if (shared) shared->abandon();
    }
  } abandon{shared};

  asio::co_spawn(executor,
                 stream_task(std::move(exchange), std::move(stream), shared, std::move(head_slot), options.deadline,
                             options.holds, ended),
                 asio::detached);
  auto [ec, head] = co_await head_channel->async_receive(use_nothrow);
  head_channel->close();
  if (ec || !head) co_return Error("PHP streaming driver ended before response headers", ErrorKind::interrupted);
  if (!*head) co_return std::move(*head).error();
  PhpStreamHead& delivered = head->value();
  abandon.shared.reset();
  co_return PhpStreamedResponse{delivered.status, std::move(delivered.headers), delivered.complete,
                                std::make_unique<PhpStreamBody>(std::move(shared), std::move(options.holds)),
                                std::move(ended)};
}

asio::awaitable<void> await_streaming_cancel(const StreamingCancel& cancel) {
  if (cancel) co_await php_io::watch_consumer(*cancel);
}

}  // namespace kestro
