/*
 * Checks how replies on the control connection are read, and the size of the requests sent over
 * it. Each reply is raw bytes pushed through a connected pair of local sockets, so the reader
 * meets a real stream with a real end. A second thread writes while the test's own thread runs the
 * reader's coroutine. The cases cover the status line, the length field, the size limits, streams
 * that end early and text that isn't UTF-8.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>

#include "cli/admin_client.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

// Feeds `bytes` (then the end of the stream) to read_control_reply.
Result<std::string> reply_for(const std::string& bytes) {
  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  // The write blocks once the socket buffer is full, which the 64 KiB bodies may cause, so it
  // can't run ahead of the reader on the same thread.
  std::thread feed([&] {
    // With an error code the write reports failure without throwing; an exception leaving the
    // thread would end the whole test program.
    boost::system::error_code ec;
    asio::write(writer, asio::buffer(bytes), ec);
    // Ending the stream lets the cut-off cases finish. Otherwise "short body" would wait for its
    // missing 7 bytes and io.run() would not return.
    writer.shutdown(asio::socket_base::shutdown_send, ec);
  });
  std::optional<Result<std::string>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await read_control_reply(reader)); }, asio::detached);
  io.run();
  // The thread uses `bytes` and `writer` by reference, and destroying a thread that hasn't been
  // joined terminates the program.
  feed.join();
  if (!out) return Error("no result");
  return std::move(*out);
}

// The length is passed as a whole header line so that cases can vary its name, sign and digits.
// The blank line is included, so a body can be appended directly.
std::string head_with(std::string_view status, std::string_view length_line) {
  return std::string(status) + "\r\nContent-Type: application/json\r\n" + std::string(length_line) + "\r\n\r\n";
}

TEST(ControlReply, Replies) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string body;   // expected body on success
    std::string error;  // expected message on failure
  };
  const std::string big(65536, 'x');
  // In "first length wins" the length 1 takes "a" and leaves "bcde" unread. A status line that
  // doesn't count as success turns the body into the error text. The overflow value is 2^64, one
  // more than 64 bits hold, and fails as a number before the size limit is applied.
  const std::vector<Case> cases = {
      {"ok", head_with("HTTP/1.1 200 OK", "Content-Length: 2") + "{}", "{}", ""},
      {"plus sign", head_with("HTTP/1.1 200 OK", "Content-Length: +3") + "abc", "abc", ""},
      {"empty body", head_with("HTTP/1.1 200 OK", "Content-Length: 0"), "", ""},
      {"largest body", head_with("HTTP/1.1 200 OK", "Content-Length: 65536") + big, big, ""},
      {"first length wins", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nabcde", "a", ""},
      {"unicode body", head_with("HTTP/1.1 200 OK", "Content-Length: 5") + "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9",
       ""},
      {"not found", head_with("HTTP/1.1 404 Not Found", "Content-Length: 10") + "Not Found\n", "",
       "control command failed: Not Found\n"},
      {"other version", head_with("HTTP/1.0 200 OK", "Content-Length: 1") + "x", "", "control command failed: x"},
      {"status without reason", head_with("HTTP/1.1 200", "Content-Length: 1") + "x", "", "control command failed: x"},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nxyz", "", "missing control length"},
      {"length in other case", head_with("HTTP/1.1 200 OK", "content-length: 1") + "x", "", "missing control length"},
      {"empty length", head_with("HTTP/1.1 200 OK", "Content-Length: "), "", "cannot parse integer from empty string"},
      {"bad digit", head_with("HTTP/1.1 200 OK", "Content-Length: 1x") + "x", "", "invalid digit found in string"},
      {"plus alone", head_with("HTTP/1.1 200 OK", "Content-Length: +"), "", "invalid digit found in string"},
      {"overflow", head_with("HTTP/1.1 200 OK", "Content-Length: 18446744073709551616"), "",
       "number too large to fit in target type"},
      {"too large", head_with("HTTP/1.1 200 OK", "Content-Length: 65537") + big + "x", "", "control reply too large"},
      {"short body", head_with("HTTP/1.1 200 OK", "Content-Length: 10") + "abc", "", "early eof"},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", "", "unexpected end of file"},
      {"nothing", "", "", "unexpected end of file"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'), "", "invalid control headers"},
      {"head not utf-8", head_with("HTTP/1.1 200 \xff", "Content-Length: 1") + "x", "", "UTF-8"},
      {"body not utf-8", head_with("HTTP/1.1 200 OK", "Content-Length: 1") + "\xff", "", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = reply_for(c.bytes);
    // An empty `error` marks a success case; `body` can't serve for that, since "empty body"
    // succeeds with "".
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.body);
    } else {
      ASSERT_FALSE(r);
      // A substring is enough, as the UTF-8 cases name only part of their message.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// The head may take up to 4096 bytes, its final CR LF CR LF included.
TEST(ControlReply, HeadLimitIsInclusive) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The X header fills the gap: 39 bytes of start and 4 of end leave 4053 for padding. The body
  // byte "z" comes on top and doesn't count towards the limit.
  const std::string exact = start + std::string(4096 - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(reply_for(exact + "z"));
  const std::string over = start + std::string(4097 - start.size() - end.size(), 'a') + end;
  Result<std::string> r = reply_for(over + "z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid control headers");
}

TEST(ControlReply, RequestBytes) {
  // The exact sizes reveal any byte added to or lost from a request.
  EXPECT_EQ(admin_request(AdminCommand::cache_status).size(), 66u);
  EXPECT_EQ(admin_request(AdminCommand::cache_purge).size(), 85u);
  EXPECT_EQ(admin_request(AdminCommand::reload).size(), 87u);
  EXPECT_TRUE(admin_request(AdminCommand::reload).starts_with("POST /config/reload HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace kestro
