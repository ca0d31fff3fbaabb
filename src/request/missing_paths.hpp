// The memo of missing paths (see known_missing in request.hpp): what starts a request.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Marks the start of a request on this thread: the memo reads the change notices queued so far
// before it answers again, so that whatever changed before the request is seen by it.
// A request that its connection marked as arrived before the thread's last readiness wait
// returned (platform::request_arrived_before_wait) needs no read when no wait has begun since the
// memo last read its notices: that read came after the request arrived.
// `bytes_counted` tells that the request's bytes were received through
// platform::socket_receive_nowait on this thread (TLS over TCP, and HTTP/2 in cleartext too):
// then, when nothing was received there since the memo last read its notices, that read came
// after the request arrived and stands for it too (the streams of one HTTP/2 read share it).
void missing_paths_new_request(bool bytes_counted);

}  // namespace kestro
