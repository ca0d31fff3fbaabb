// The memo of missing paths (see known_missing in request.hpp): what starts a request.
#pragma once

namespace kestro {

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
