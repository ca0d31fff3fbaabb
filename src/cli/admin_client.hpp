// The admin commands: one request over the running server's admin pipe, one reply read back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

enum class AdminCommand { cache_status, cache_purge, reload };

// The exact request bytes of `command`.
std::string_view admin_request(AdminCommand command);

// How long the client waits for the reply, counted from the end of the write.
inline constexpr std::chrono::seconds kAdminReplyLimit{5};

// Reads one reply: a head of at most 4096 bytes ending in CR LF CR LF, its "Content-Length: "
// line, and that many body bytes (at most 65536). Returns the body of a reply whose status line
// begins "HTTP/1.1 200 ", and otherwise fails with "control command failed: " and the body.
boost::asio::awaitable<Result<std::string>> read_control_reply(boost::asio::local::stream_protocol::socket& pipe);

// Sends `command` to the server whose `admin_socket` is `admin_socket` (already validated), reads
// the reply under kAdminReplyLimit and prints its body followed by "\n" on standard output.
boost::asio::awaitable<Status> send_admin_command(std::string admin_socket, AdminCommand command);

}  // namespace kestro
