// A streamed FastCGI exchange: the request is written while its records are read into a
// PhpStream (the head as soon as the header block is complete, every STDOUT record after it as
// one chunk), and the exchange watches whether anybody still takes the output.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStreamTarget = "kestrohttpd::fastcgi::streaming";


Error headers_too_large() {
  return Error("PHP response headers too large", ErrorKind::invalid_data);
}

// STDOUT content before the header block is complete: gathered until the block's end is there;
// then the head goes to the stream and the bytes after the block are the first piece of output.
// Sets `complete` once the head is delivered.
asio::awaitable<Status> take_header_bytes(PhpStream& stream, std::vector<std::byte>& buffer, std::size_t& searched,
                                          std::vector<std::byte> content, bool& complete) {
  if (buffer.empty()) {
    buffer = std::move(content);
  } else {
    buffer.insert(buffer.end(), content.begin(), content.end());
  }
  const auto end = fcgi::find_header_block_end(bytes_as_text(buffer), searched);
  if (!end) {
    if (buffer.size() > fcgi::kMaxHeaderBlockBytes) co_return headers_too_large();
    co_return ok();
  }
  if (end->block_length > fcgi::kMaxHeaderBlockBytes) co_return headers_too_large();
  PhpResponseHead head = KESTRO_CO_TRY(fcgi::parse_cgi_response_headers(bytes_as_text(buffer).substr(0, end->block_length)));
  const std::size_t leftover = buffer.size() - end->body_start;
  PhpPayloadCharge charge = KESTRO_CO_TRY(reserve_php_output(stream, leftover));
  std::vector<std::byte> rest(buffer.begin() + static_cast<std::ptrdiff_t>(end->body_start), buffer.end());
  buffer = {};
  complete = true;
  if (Status delivered = co_await deliver_php_headers(stream, head.status, std::move(head.headers)); !delivered)
    co_return delivered;
  co_return co_await push_php_stdout(stream, std::move(rest), std::move(charge));
}

}  // namespace

asio::awaitable<Status> stream_fastcgi_response(PhpConnection& connection, std::uint16_t request_id,
                                                PhpStream& stream) {
  using fcgi::RecordType;
  fcgi::ResponseRules rules(request_id, kStreamTarget);
  std::vector<std::byte> header_buffer;
  std::size_t searched = 0;
  bool headers_complete = false;
  std::array<std::byte, 255> padding;

  while (true) {
    KESTRO_CO_TRY(rules.count_record());
    std::array<std::byte, fcgi::kHeaderBytes> header_bytes;
    if (Status read = co_await wait_php_stream(stream, connection, header_bytes); !read)
      co_return std::move(read).error().context("FastCGI connection closed before END_REQUEST", ErrorKind::io);
    const fcgi::RecordHeader h = fcgi::decode_record_header(header_bytes);
    KESTRO_CO_TRY(rules.check_header(h));
    const auto type = static_cast<RecordType>(h.type);
    if (type != RecordType::end_request && type != RecordType::stdout_stream && type != RecordType::stderr_stream)
      co_return Error("unexpected FastCGI record type " + std::to_string(h.type), ErrorKind::invalid_data);
    if (type == RecordType::stdout_stream) KESTRO_CO_TRY(rules.on_stdout(h.content_length));

    // Output is reserved before it is read, so a response over a limit stops before taking it in.
    PhpPayloadCharge charge;
    if (type == RecordType::stdout_stream && headers_complete && h.content_length != 0)
      charge = KESTRO_CO_TRY(reserve_php_output(stream, h.content_length));
    std::vector<std::byte> content(h.content_length);
    if (Status read = co_await wait_php_stream(stream, connection, content); !read)
      co_return std::move(read).error().context("truncated FastCGI record", ErrorKind::io);
    if (Status read = co_await wait_php_stream(stream, connection, std::span(padding).first(h.padding_length)); !read)
      co_return std::move(read).error().context("truncated FastCGI padding", ErrorKind::io);

    switch (type) {
      case RecordType::stderr_stream:
        KESTRO_CO_TRY(rules.on_stderr(content.size()));
        break;
      case RecordType::end_request:
        KESTRO_CO_TRY(rules.on_end_request(std::span<const std::byte, 8>(content.data(), 8), headers_complete));
        co_return co_await finish_php_stream(stream);
      default:
        if (content.empty()) break;
        if (headers_complete) {
          if (Status pushed = co_await push_php_stdout(stream, std::move(content), std::move(charge)); !pushed)
            co_return pushed;
        } else if (Status taken = co_await take_header_bytes(stream, header_buffer, searched, std::move(content),
                                                             headers_complete);
                   !taken) {
          co_return taken;
        }
        break;
    }
  }
}

namespace {

constexpr std::string_view kWriteEndedEarly = "FastCGI streaming request write ended early";

// A connection for the exchange: from the pool (checked out without the reuse preflight, which the
// exchange runs itself), or one of its own.
struct StreamLease {
  std::optional<PooledConnection> pooled;
  std::optional<PhpConnection> own;
  PhpConnection& connection() noexcept { return pooled ? pooled->connection : *own; }
  std::uint16_t request_id() const noexcept { return pooled ? pooled->request_id : 1; }
  std::uint8_t flags() const noexcept { return pooled && pooled->keep_alive ? kFcgiKeepConn : 0; }
};

asio::awaitable<Result<StreamLease>> lease_for(const PhpExchangeTarget& target) {
  StreamLease lease;
  if (target.pool) {
    auto pooled = co_await checkout_php_connection(target.pool, false);
    if (!pooled) co_return std::move(pooled).error();
    lease.pooled.emplace(std::move(*pooled));
  } else {
    auto own = co_await php_io::connect_php_target(target);
    if (!own) co_return std::move(own).error();
    lease.own.emplace(std::move(*own));
  }
  co_return lease;
}

// How one run of the exchange on a connection ended.
struct StreamRun {
  Status status;
  bool written = false;  // the whole request went out
  // The reuse preflight's answer ahead of the response was wrong or late: nothing reached the
  // stream, and the connection must be dropped.
  bool preflight_failed = false;
};

// The writer, the reader and the consumer watch on one connection, polled in that order. A write
// error only ends the writer. With `behind_preflight`, `encoded` starts with the reuse preflight's
// GET_VALUES, whose answer the reader takes first.
asio::awaitable<StreamRun> run_on(PhpConnection& connection, std::span<const std::byte> encoded,
                                  std::uint16_t request_id, PhpStream& stream, bool behind_preflight, bool tcp) {
  StreamRun run;
  php_io::WriteProgress progress;
  auto read = [&]() -> asio::awaitable<Status> {
    if (behind_preflight) {
      if (Status answered = co_await php_io::read_preflight_answer_in_time(connection, tcp); !answered) {
        run.preflight_failed = true;
        co_return answered;
      }
    }
    co_return co_await stream_fastcgi_response(connection, request_id, stream);
  };
  auto outcome = co_await (php_io::write_then_park(connection.socket(), encoded, progress, kStreamTarget, kWriteEndedEarly) ||
                           read() || php_io::watch_consumer(*stream.consumer));
  switch (outcome.index()) {
    case 0:
      run.status = Error("PHP exchange cancelled", ErrorKind::interrupted);
      break;
    case 1:
      run.status = std::move(std::get<1>(outcome));
      break;
    default:
      run.status = Error("PHP response consumer cancelled", ErrorKind::interrupted);
      break;
  }
  run.written = progress.complete();
  co_return run;
}

// The exchange: the connection goes back to its pool only after a clean end with the whole request
// written and the body still there. On a kept connection, a request that may reach PHP twice goes
// out behind the reuse preflight in one write (sent once more on a fresh connection when the
// answer is wrong or late); any other waits for the preflight's answer first.
asio::awaitable<Status> fastcgi_stream_exchange(PhpRequest request, std::shared_ptr<const PhpExchangeTarget> target,
                                                PhpStream& stream) {
  Result<StreamLease> leased = co_await lease_for(*target);
  if (!leased) co_return std::move(leased).error();
  StreamLease& lease = *leased;
  const bool reused = lease.request_id() >= 2;
  const bool behind = reused && php_io::may_go_twice(request);
  if (reused && !behind && !co_await php_io::preflight_passes(lease.connection())) {
    lease.pooled.reset();  // closes it and gives its permit back first
    auto fresh = co_await php_io::checkout_after_failed_preflight(target->pool);
    if (!fresh) co_return std::move(fresh).error();
    lease.pooled.emplace(std::move(*fresh));
  }
  auto made = behind ? fcgi::encode_request_after(fcgi::kGetValuesRecord, request, target->pass_authorization,
                                                  lease.request_id(), lease.flags())
                     : encode_fastcgi_request(request, target->pass_authorization, lease.request_id(), lease.flags());
  if (!made) co_return std::move(made).error();  // the lease closes the connection
  std::vector<std::byte> encoded = std::move(*made);
  request = PhpRequest{};

  const bool tcp = behind && !target->pool->managed_worker;
  StreamRun run = co_await run_on(lease.connection(), encoded, lease.request_id(), stream, behind, tcp);
  if (run.preflight_failed) {
    lease.pooled.reset();
    auto fresh = co_await php_io::checkout_after_failed_preflight(target->pool);
    if (!fresh) co_return std::move(fresh).error();
    lease.pooled.emplace(std::move(*fresh));
    const std::span<std::byte> alone = std::span(encoded).subspan(fcgi::kHeaderBytes);
    fcgi::restamp_request(alone, lease.request_id(), lease.flags());
    run = co_await run_on(lease.connection(), alone, lease.request_id(), stream, false, false);
  }
  if (run.status && lease.pooled && run.written && stream.consumer->is_open())
    checkin_php_connection(std::move(*lease.pooled));
  co_return std::move(run.status);
}

}  // namespace

asio::awaitable<Result<PhpStreamedResponse>> stream_php_fastcgi(PhpRequest request, const PhpExchangeTarget& target,
                                                                PhpStreamOptions options) {
  if (target.pool && target.pool_generation) advance_pool_epoch(*target.pool, *target.pool_generation);
  // The request is encoded inside the exchange: its id and keep-connection flag come from the
  // connection it gets.
  auto owned = own_php_target(target);
  auto shared_request = std::make_shared<PhpRequest>(std::move(request));
  PhpStreamExchange exchange = [owned, shared_request](PhpStream& stream) {
    return fastcgi_stream_exchange(std::move(*shared_request), owned, stream);
  };
  co_return co_await run_php_stream(std::move(exchange), target, std::move(options));
}

}  // namespace kestro
