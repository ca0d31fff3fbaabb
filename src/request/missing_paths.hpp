// The memo of missing paths (see known_missing in request.hpp): what starts a request.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "operations/operations.hpp"
#include "platform/platform.hpp"

namespace kestro {

// Whether every one of `names` is known missing from the directory `directory` (a relative path,
// empty or ending in '/') below the site root: what known_missing of each `directory + name`
// would answer (false when `names` is empty). The answer for the directory and list asked last
// is remembered while no record of the memo has been dropped, so a site's directory URLs, which
// ask the same directory for the same index names, need no lookup of each name.
bool known_missing_names(const FileIdentity& root_identity, std::string_view directory,
                         const std::shared_ptr<const std::vector<std::string>>& names);

// Whether `name` is known missing from the root and from each directory on the way down `levels`
// (directory names below the root, in order): what known_missing of "name", "a/name",
// "a/b/name"... would answer. `key` is any text that fixes `levels` (the path up to its last
// '/'); the answer for the key asked last is remembered as known_missing_names's is.
bool known_missing_at_each_level(const FileIdentity& root_identity, std::string_view key,
                                 std::span<const std::string_view> levels, std::string_view name);

// The calling thread's loop turn as its event loop tells it now, for a request that starts on
// it; `bytes_counted` tells that the request's bytes were received through
// platform::socket_receive_nowait on this thread (TLS over TCP, and HTTP/2 in cleartext too).
LoopTurn current_loop_turn(bool bytes_counted) noexcept;

// Marks the start of a request on this thread, which came in at `turn`: the memo reads the
// change notices queued so far before it answers again, so that whatever changed before the
// request is seen by it. A request that arrived before its thread's last readiness wait returned
// (LoopTurn::arrived_before_wait) needs no read when no wait had begun between the memo's last
// read of its notices and the request's turn: that read came after the request arrived. A request
// whose bytes were counted needs none either when nothing had been received on the thread between
// that read and its turn (the streams of one HTTP/2 read share it).
void missing_paths_new_request(const LoopTurn& turn);

}  // namespace kestro
