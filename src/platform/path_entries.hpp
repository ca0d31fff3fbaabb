// Entries named by a path that the program creates itself and must later find unchanged: an
// exclusive creation that never takes over what exists, and the facts of exactly what stands at a
// path (a final symbolic link is never followed).
#pragma once

#include <string>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro {

// Creates a new file at `path`, open for reading and writing, mode 0600 (the umask permitting).
// Anything that exists there, a directory or a link included (even a dangling one), fails with
// EEXIST and is left as it is.
Result<FileHandle> create_exclusive_file(const std::string& path);

// The facts of the object `path` names itself: a final symbolic link is not followed (lstat).
Result<FileFacts> link_facts(const std::string& path);

// A handle on exactly what stands at `path` (O_PATH, a final link not followed and not opened for
// reading or writing): its facts and identity are those of the entry itself.
Result<FileHandle> open_path_entry(const std::string& path);

}  // namespace kestro
