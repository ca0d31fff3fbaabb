// The FastCGI client: the buffered response reader, one exchange on a given connection, one
// exchange on a connection of its own, and the reuse preflight of a kept connection.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <new>

#include "common/log.hpp"
#include "config/validate.hpp"
#include "php_gateway/gateway_io.hpp"
#include "php_gateway/wire.hpp"
#include "platform/socket_io.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kestrohttpd::fastcgi";

Error truncated_record(Error cause) { return std::move(cause).context("truncated FastCGI record", ErrorKind::io); }

Error output_limit_exceeded() { return Error("PHP output limit exceeded", ErrorKind::invalid_data); }


// Makes room for `more` body bytes, growing by doubling; false when the memory cannot be had.
bool grow_body(std::vector<std::byte>& body, std::size_t more) noexcept {
  if (body.capacity() - body.size() >= more) return true;
  try {
    body.reserve(std::max({body.capacity() * 2, body.size() + more, std::size_t{8}}));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The response being read: the header buffer until the block is found, then the parsed head and
// the body with its charge.
struct BufferedResponse {
  std::vector<std::byte> header_buffer;
  std::size_t searched = 0;
  std::optional<PhpResponseHead> head;
  std::vector<std::byte> body;
  PhpPayloadCharge charge;
};

// STDOUT content that arrives before the header block is complete: gathers it, and once the
// block's end is there parses it and makes the bytes after it the start of the body.
Status take_header_bytes(BufferedResponse& r, std::vector<std::byte>&& record, std::size_t content,
                         std::uint64_t output_limit) {
  if (r.header_buffer.empty()) {
    record.resize(content);
    r.header_buffer = std::move(record);
  } else {
    r.header_buffer.insert(r.header_buffer.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(content));
  }
  const auto end = fcgi::find_header_block_end(bytes_as_text(r.header_buffer), r.searched);
  if (!end) {
    if (r.header_buffer.size() > fcgi::kMaxHeaderBlockBytes)
      return Error("PHP response headers too large", ErrorKind::invalid_data);
    return ok();
  }
  if (end->block_length > fcgi::kMaxHeaderBlockBytes) return Error("PHP response headers too large", ErrorKind::invalid_data);
  r.head = KESTRO_TRY(fcgi::parse_cgi_response_headers(bytes_as_text(r.header_buffer).substr(0, end->block_length)));

  const std::size_t leftover = r.header_buffer.size() - end->body_start;
  if (leftover != 0 && !r.charge.try_reserve_more(leftover)) return payload_budget_exhausted();
  if (leftover > output_limit) return output_limit_exceeded();
  if (r.header_buffer.capacity() <= std::max<std::size_t>(2 * leftover, 4096)) {
    r.header_buffer.erase(r.header_buffer.begin(), r.header_buffer.begin() + static_cast<std::ptrdiff_t>(end->body_start));
    r.body = std::move(r.header_buffer);
  } else {
    r.body.assign(r.header_buffer.begin() + static_cast<std::ptrdiff_t>(end->body_start), r.header_buffer.end());
  }
  r.header_buffer = {};
  return ok();
}

// Takes `out` and drops `padding` bytes after it when the buffer holds them all (the usual case
// for a small record); false, with nothing taken, when it does not.
bool take_buffered_record(PhpConnection& connection, std::span<std::byte> out, std::size_t padding) noexcept {
  if (connection.buffered() < out.size() + padding) return false;
  connection.take_buffered(out);
  connection.skip_buffered(padding);
  return true;
}

// Reads `out` whole, then drops `padding` bytes.
asio::awaitable<Status> read_exact_then_skip(PhpConnection& connection, std::span<std::byte> out, std::size_t padding) {
  if (Status read = co_await connection.read_exact(out); !read) co_return read;
  co_return co_await connection.skip(padding);
}

}  // namespace

asio::awaitable<Result<PhpResponse>> read_fastcgi_response(PhpConnection& connection, std::uint64_t output_limit,
                                                           const std::shared_ptr<PhpPayloadBudget>& budget,
                                                           std::uint16_t request_id) {
  using fcgi::RecordType;
  fcgi::ResponseRules rules(request_id, kTarget);
  BufferedResponse r;
  r.charge = PhpPayloadCharge(budget);

  while (true) {
    KESTRO_CO_TRY(rules.count_record());
    std::array<std::byte, fcgi::kHeaderBytes> header_bytes;
    if (!connection.take_buffered(header_bytes)) {
      if (auto read = co_await connection.read_exact(header_bytes); !read)
        co_return std::move(read).error().context("FastCGI connection closed before END_REQUEST", ErrorKind::io);
    }
    const fcgi::RecordHeader h = fcgi::decode_record_header(header_bytes);
    KESTRO_CO_TRY(rules.check_header(h));
    const std::size_t content = h.content_length;
    const std::size_t padding = h.padding_length;

    if (h.type == static_cast<std::uint8_t>(RecordType::end_request)) {
      std::array<std::byte, 8> end;
      if (!take_buffered_record(connection, end, padding)) {
        if (Status read = co_await read_exact_then_skip(connection, end, padding); !read)
          co_return truncated_record(std::move(read).error());
      }
      KESTRO_CO_TRY(rules.on_end_request(end, r.head.has_value()));
      co_return PhpResponse{r.head->status, std::move(r.head->headers), std::move(r.body), std::move(r.charge),
                            r.head->declared_length};
    }

    if (h.type == static_cast<std::uint8_t>(RecordType::stdout_stream) && r.head && !rules.stdout_ended() &&
        content != 0) {
      // Body bytes go straight into the body.
      if (r.body.size() + content > output_limit) co_return output_limit_exceeded();
      if (!r.charge.try_reserve_more(content)) co_return payload_budget_exhausted();
      if (!grow_body(r.body, content)) co_return Error("cannot reserve PHP output buffer", ErrorKind::io);
      const std::size_t at = r.body.size();
      r.body.resize(at + content);
      const std::span<std::byte> into = std::span(r.body).subspan(at);
      if (!take_buffered_record(connection, into, padding)) {
        if (Status read = co_await read_exact_then_skip(connection, into, padding); !read)
          co_return truncated_record(std::move(read).error());
      }
      continue;
    }

    std::vector<std::byte> record(content + padding);
    if (!connection.take_buffered(record)) {
      if (auto read = co_await connection.read_exact(record); !read) co_return truncated_record(std::move(read).error());
    }
    if (h.type == static_cast<std::uint8_t>(RecordType::stderr_stream)) {
      KESTRO_CO_TRY(rules.on_stderr(content));
    } else if (h.type == static_cast<std::uint8_t>(RecordType::stdout_stream)) {
      KESTRO_CO_TRY(rules.on_stdout(content));
      if (content != 0) KESTRO_CO_TRY(take_header_bytes(r, std::move(record), content, output_limit));
    } else {
      co_return Error("unexpected FastCGI record type " + std::to_string(h.type), ErrorKind::invalid_data);
    }
  }
}

namespace {

// The answer to the reuse preflight's GET_VALUES: one management record, checked.
asio::awaitable<Status> read_preflight_answer(PhpConnection& connection) {
  std::array<std::byte, fcgi::kHeaderBytes> header_bytes;
  if (!connection.take_buffered(header_bytes)) {
    if (auto read = co_await connection.read_exact(header_bytes); !read) co_return std::move(read).error();
  }
  const fcgi::RecordHeader h = fcgi::decode_record_header(header_bytes);
  KESTRO_CO_TRY(fcgi::check_management_header(h));
  std::vector<std::byte> content(std::size_t{h.content_length} + h.padding_length);
  if (!connection.take_buffered(content)) {
    if (auto read = co_await connection.read_exact(content); !read) co_return std::move(read).error();
  }
  co_return fcgi::check_management_content(std::span(content).first(h.content_length));
}

// Runs `read` beside the rest of a request write that the socket did not take at once.
asio::awaitable<PhpExchangeOutcome> read_beside_write(PhpConnection& connection, std::span<const std::byte> encoded,
                                                      php_io::WriteProgress& progress,
                                                      asio::awaitable<Result<PhpResponse>> read,
                                                      std::string_view write_failure_event) {
  auto outcome = co_await (php_io::write_then_park(connection.socket(), encoded, progress, kTarget, write_failure_event) ||
                           std::move(read));
  if (outcome.index() == 0) co_return PhpExchangeOutcome{Error("PHP exchange cancelled", ErrorKind::interrupted), false};
  co_return PhpExchangeOutcome{std::move(std::get<1>(outcome)), progress.complete()};
}

}  // namespace

asio::awaitable<PhpExchangeOutcome> fastcgi_exchange(PhpConnection& connection, std::span<const std::byte> encoded,
                                                     std::uint64_t output_limit,
                                                     const std::shared_ptr<PhpPayloadBudget>& budget,
                                                     std::uint16_t request_id, std::string_view write_failure_event) {
  php_io::WriteProgress progress;
  const bool written = php_io::write_without_waiting(connection.socket(), encoded, progress);
  if (written) {
    // The usual case: the socket took the whole write at once, and the response is read here directly.
    if (progress.error) log::debug(kTarget, write_failure_event, {{"error", error_chain_text(*progress.error)}});
    Result<PhpResponse> response = co_await read_fastcgi_response(connection, output_limit, budget, request_id);
    co_return PhpExchangeOutcome{std::move(response), progress.complete()};
  }
  co_return co_await read_beside_write(connection, encoded, progress,
                                       read_fastcgi_response(connection, output_limit, budget, request_id),
                                       write_failure_event);
}

namespace {

// The reading side of an exchange behind the preflight: the preflight's answer within its time,
// then the response.
asio::awaitable<Result<PhpResponse>> read_behind_preflight(PhpConnection& connection, std::uint64_t output_limit,
                                                           const std::shared_ptr<PhpPayloadBudget>& budget,
                                                           std::uint16_t request_id, bool tcp,
                                                           bool& preflight_failed) {
  if (Status answered = co_await php_io::read_preflight_answer_in_time(connection, tcp); !answered) {
    preflight_failed = true;
    co_return std::move(answered).error();
  }
  co_return co_await read_fastcgi_response(connection, output_limit, budget, request_id);
}

}  // namespace

asio::awaitable<Status> php_io::read_preflight_answer_in_time(PhpConnection& connection, bool tcp) {
  bool acknowledged = false;
  {
    // A deadline that passes cancels the socket, which ends the answer's read (or the wait for
    // it) with an error. The answer is read here as read_preflight_answer reads it, without a
    // coroutine of its own.
    PreflightWatch watch(connection, co_await asio::this_coro::executor);
    if (tcp && connection.buffered() == 0) {
      // The back end writes the answer at once and the response once PHP has run; without
      // no-delay it holds the response back until the answer is acknowledged. So the answer's
      // arrival is acknowledged before anything is received: the response held back comes in
      // behind it, and one receive most often takes both. (The connection was found drained at
      // its checkout, so whatever came since is reported.)
      auto [ec] = co_await connection.socket().async_wait_reported(asio::socket_base::wait_read, use_nothrow);
      if (ec) co_return io_error(ec);
      platform::socket_acknowledge_now(connection.socket().native_handle());
      connection.receive_now();
      acknowledged = true;
    }
    std::array<std::byte, fcgi::kHeaderBytes> header_bytes;
    if (!connection.take_buffered(header_bytes)) {
      if (auto read = co_await connection.read_exact(header_bytes); !read) co_return std::move(read).error();
    }
    const fcgi::RecordHeader h = fcgi::decode_record_header(header_bytes);
    KESTRO_CO_TRY(fcgi::check_management_header(h));
    std::vector<std::byte> content(std::size_t{h.content_length} + h.padding_length);
    if (!connection.take_buffered(content)) {
      if (auto read = co_await connection.read_exact(content); !read) co_return std::move(read).error();
    }
    KESTRO_CO_TRY(fcgi::check_management_content(std::span(content).first(h.content_length)));
  }
  // Response bytes read with the answer show that the answer's acknowledgement got there.
  // Otherwise the back end may be holding the response back until the answer is acknowledged
  // (its small writes wait for the acknowledgement of the one before): acknowledged now, the
  // response is most often on this side by the time the call returns, and is taken at once.
  if (tcp && !acknowledged && connection.buffered() == 0) {
    platform::socket_acknowledge_now(connection.socket().native_handle());
    connection.receive_now();
  }
  co_return ok();
}

asio::awaitable<php_io::BehindPreflightOutcome> php_io::fastcgi_exchange_behind_preflight(
    PhpConnection& connection, std::span<const std::byte> encoded, std::uint64_t output_limit,
    const std::shared_ptr<PhpPayloadBudget>& budget, std::uint16_t request_id, bool tcp) {
  WriteProgress progress;
  const bool written = write_without_waiting(connection.socket(), encoded, progress);
  if (written) {
    // The usual case: the socket took the whole write at once, and the reads follow here directly.
    if (progress.error)
      log::debug(kTarget, "FastCGI pooled request write ended early", {{"error", error_chain_text(*progress.error)}});
    if (Status answered = co_await read_preflight_answer_in_time(connection, tcp); !answered)
      co_return BehindPreflightOutcome{PhpExchangeOutcome{std::move(answered).error(), progress.complete()}, true};
    Result<PhpResponse> response = co_await read_fastcgi_response(connection, output_limit, budget, request_id);
    co_return BehindPreflightOutcome{PhpExchangeOutcome{std::move(response), progress.complete()}, false};
  }
  bool preflight_failed = false;
  PhpExchangeOutcome outcome =
      co_await read_beside_write(connection, encoded, progress,
                                 read_behind_preflight(connection, output_limit, budget, request_id, tcp, preflight_failed),
                                 "FastCGI pooled request write ended early");
  co_return BehindPreflightOutcome{std::move(outcome), preflight_failed};
}

namespace {

// One exchange on a connection just opened (or the error of opening it); closed at the end.
asio::awaitable<Result<PhpResponse>> exchange_on_new_connection(Result<PhpConnection> connected,
                                                               std::vector<std::byte> encoded,
                                                               std::uint64_t output_limit,
                                                               std::shared_ptr<PhpPayloadBudget> budget) {
  if (!connected) co_return std::move(connected).error();
  PhpConnection connection = std::move(connected).value();
  PhpExchangeOutcome outcome =
      co_await fastcgi_exchange(connection, encoded, output_limit, budget, 1, "FastCGI request write ended early");
  co_return std::move(outcome.response);
}

}  // namespace

asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send(PhpRequest request, std::string_view endpoint,
                                                           std::uint64_t output_limit,
                                                           std::shared_ptr<PhpPayloadBudget> budget,
                                                           bool pass_authorization) {
  const SocketAddress address = KESTRO_CO_TRY(parse_php_endpoint(endpoint));
  std::vector<std::byte> encoded = KESTRO_CO_TRY(encode_fastcgi_request(request, pass_authorization, 1, 0));
  request = PhpRequest{};
  auto connected = co_await connect_php_backend(address);
  auto exchange = exchange_on_new_connection(std::move(connected), std::move(encoded), output_limit, std::move(budget));
  co_return co_await std::move(exchange);
}

asio::awaitable<Result<PhpResponse>> fastcgi_open_and_send_local(PhpRequest request, std::string socket_path,
                                                                 std::uint64_t output_limit,
                                                                 std::shared_ptr<PhpPayloadBudget> budget,
                                                                 bool pass_authorization) {
  std::vector<std::byte> encoded = KESTRO_CO_TRY(encode_fastcgi_request(request, pass_authorization, 1, 0));
  request = PhpRequest{};
  auto connected = co_await connect_php_unix_socket(std::move(socket_path));
  auto exchange = exchange_on_new_connection(std::move(connected), std::move(encoded), output_limit, std::move(budget));
  co_return co_await std::move(exchange);
}

asio::awaitable<Status> fastcgi_reuse_preflight(PhpConnection& connection) {
  php_io::WriteProgress progress;
  if (!php_io::write_without_waiting(connection.socket(), fcgi::kGetValuesRecord, progress))
    co_await php_io::write_all(connection.socket(), fcgi::kGetValuesRecord, progress);
  if (progress.error) co_return std::move(*progress.error);
  if (!progress.finished) co_return Error("FastCGI reuse preflight ran out of time", ErrorKind::timed_out);
  if (Status answered = co_await read_preflight_answer(connection); !answered) co_return answered;
  if (!probe_reader_clean(connection))
    co_return Error("FastCGI management result left a dirty or closed connection", ErrorKind::io);
  co_return ok();
}

bool probe_reader_clean(PhpConnection& connection) noexcept {
  return connection.buffered() == 0 && probe_socket_clean(connection.socket());
}

}  // namespace kestro
