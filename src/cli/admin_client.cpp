/*
 * Sends one fixed HTTP request over the local admin pipe and prints the body of a successful reply
 * to standard output. send_admin_command connects, writes the text chosen by admin_request and
 * lets read_control_reply race a timer. The reply must state its body length, and its size is
 * bounded in both head and body, so a misbehaving peer cannot make the client read or allocate
 * without limit. Failures come back as errors and nothing is printed for them.
 */
#include "cli/admin_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "common/decimal.hpp"
#include "common/error_code.hpp"
#include "common/utf8.hpp"
#include "platform/pipe.hpp"

namespace kestro {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Bounds the head including its closing blank line. A head of exactly 4096 bytes that ends with
// the blank line is still accepted, since the loop tests the ending before the size.
constexpr size_t kMaxHead = 4096;
constexpr std::uint64_t kMaxBody = 65536;
constexpr std::string_view kLengthPrefix = "Content-Length: ";
// The trailing space ends the status code, so only exactly 200 counts as success.
constexpr std::string_view kSuccessPrefix = "HTTP/1.1 200 ";

// Makes an operation return its error code as a value instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The value of the first head line that begins with exactly "Content-Length: ".
Result<std::uint64_t> content_length(std::string_view head) {
  size_t start = 0;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    // Without a further line feed the rest of the head is taken as the last line.
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kLengthPrefix)) {
      std::string_view value = line.substr(kLengthPrefix.size());
      if (value.empty()) return Error("cannot parse integer from empty string", ErrorKind::invalid_data);
      // The limit here is only that of the 64-bit type; the caller applies kMaxBody.
      return parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return Error("missing control length", ErrorKind::invalid_data);
}

}  // namespace

std::string_view admin_request(AdminCommand command) {
  switch (command) {
    case AdminCommand::cache_status:
      return "GET /cache/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    case AdminCommand::cache_purge:
      return "POST /cache/purge HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case AdminCommand::reload:
      return "POST /config/reload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return {};
}

asio::awaitable<Result<std::string>> read_control_reply(Socket& pipe) {
  std::string head;
  // The head is read a byte at a time so that nothing past it is consumed.
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxHead) co_return Error("invalid control headers", ErrorKind::invalid_data);
    char byte = 0;
    auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(&byte, 1), use_tuple);
    if (ec == asio::error::eof) co_return Error("unexpected end of file", ErrorKind::invalid_data);
    if (ec) co_return from_error_code(ec);
    head += byte;
  }
  if (!is_valid_utf8(head)) co_return Error("control reply head is not valid UTF-8", ErrorKind::invalid_data);
  Result<std::uint64_t> length = content_length(head);
  if (!length) co_return std::move(length).error();
  // Checked before the body is allocated, because the length comes from the peer.
  if (*length > kMaxBody) co_return Error("control reply too large", ErrorKind::invalid_data);

  std::string body(static_cast<size_t>(*length), '\0');
  if (!body.empty()) {
    auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(body), use_tuple);
    if (ec == asio::error::eof) co_return Error("early eof", ErrorKind::invalid_data);
    if (ec) co_return from_error_code(ec);
  }
  if (!is_valid_utf8(body)) co_return Error("control reply body is not valid UTF-8", ErrorKind::invalid_data);
  // The status is examined only after the body has been read, so that the error can carry the
  // peer's own explanation.
  if (!head.starts_with(kSuccessPrefix)) co_return Error("control command failed: " + body);
  co_return body;
}

asio::awaitable<Status> send_admin_command(std::string admin_socket, AdminCommand command) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  Result<FileHandle> handle = platform::connect_pipe(platform::admin_pipe_name(admin_socket));
  if (!handle) co_return std::move(handle).error();
  Socket pipe(executor);
  boost::system::error_code ec;
  pipe.assign(asio::local::stream_protocol(), handle->fd(), ec);
  // On failure the handle still owns the descriptor and closes it; ownership passes to the socket
  // only with the release below.
  if (ec) co_return from_error_code(ec);
  handle->release();  // the socket owns the descriptor now

  const std::string_view request = admin_request(command);
  auto [write_ec, written] = co_await asio::async_write(pipe, asio::buffer(request), use_tuple);
  if (write_ec) co_return from_error_code(write_ec);
  if (written != request.size()) co_return Error("failed to write whole buffer", ErrorKind::io);

  // Started after the request has been written, so the limit covers the reply alone.
  asio::steady_timer deadline(executor, kAdminReplyLimit);
  // Whichever side finishes first cancels the other. Index 0 is the reply, including one that
  // ended in an error, and index 1 means that the timer won.
  auto outcome = co_await (read_control_reply(pipe) || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) co_return Error("deadline has elapsed", ErrorKind::timed_out);
  Result<std::string> body = std::get<0>(std::move(outcome));
  if (!body) co_return std::move(body).error();

  body->push_back('\n');
  std::fwrite(body->data(), 1, body->size(), stdout);
  std::fflush(stdout);
  co_return ok();
}

}  // namespace kestro
