// The memo of missing paths (see known_missing in request.hpp): what starts a request.
#pragma once

namespace kestro {

// Marks the start of a request on this thread: the memo reads the change notices queued so far
// before it answers again, so that whatever changed before the request is seen by it.
void missing_paths_new_request();

}  // namespace kestro
