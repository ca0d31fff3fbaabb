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
// "a/b/name"... would answer. The answer is remembered for each directory the records hold, as
// known_missing_names's is for the directory asked last.
bool known_missing_at_each_level(const FileIdentity& root_identity, std::span<const std::string_view> levels,
                                 std::string_view name);

// The turn of a request that starts on the calling thread, served by the event loop whose
// figures `loop` are (null, or naming no loop: none), as they stand now. `arrived_before_wait`:
// the request's bytes had arrived before the loop's last readiness wait returned;
// `bytes_counted`: they were received through the receives the loop counts
// (LoopFigures::bytes_received: TLS over TCP, and HTTP/2 in cleartext too).
LoopTurn loop_turn(const LoopFigures* loop, bool arrived_before_wait, bool bytes_counted) noexcept;

// Marks the start of a request on this thread, which came in at `turn`: the memo reads the
// change notices queued so far before it answers again, so that whatever changed before the
// request is seen by it. The memo's notices are watched by the loop that serves the request, and
// the loop's figures are taken at every read. A request that arrived before its loop's last
// readiness wait returned (LoopTurn::arrived_before_wait) needs no read when no wait had begun
// between the memo's last read of its notices and the request's turn: that read came after the
// request arrived. A request whose bytes were counted needs none either when nothing had been
// received on the loop between that read and its turn (the streams of one HTTP/2 read share it).
// A turn of no loop, or of another loop than the last read's, concludes nothing: the notices are
// read.
void missing_paths_new_request(const LoopTurn& turn);

}  // namespace kestro
