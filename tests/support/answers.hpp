// Comparing answers across protocol versions: a response and its access-log line without what
// differs from one exchange to the next or between the versions' framing.
#pragma once

#include <filesystem>
#include <string>

#include "support/h3_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {

// The files of the ready-and-waiting comparisons, under `dir`: public/small.txt (answered from the
// shared cache once fetched), public/large.bin (3 MiB, read on the blocking pool), the directory
// public/docs, public/echo.php (echoes the method, the query's q and the body's length), and a
// 100 KiB upload of 'u' bytes outside the site, whose path it returns.
std::filesystem::path write_answer_fixtures(const TempDir& dir);

// The status, the sorted header fields without date, x-request-id and the connection and
// framing fields, and the body.
std::string comparable_reply(const CurlReply& reply);

// An HTTP/3 reply in curl's terms (its header block as "name: value" lines in lower case), for
// comparable_reply.
CurlReply as_curl_reply(const H3Reply& reply);

// The access-log line of the request that sent `agent` as its user agent (waiting for it), without
// its time, duration, request id, host (the authority differs by listener) and user agent.
std::string comparable_log_line(Child& server, const std::string& agent);

}  // namespace kestro::testing
