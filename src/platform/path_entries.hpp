// Entries named by a path: an exclusive creation that never takes over what exists, the facts of
// exactly what stands at a path (a final symbolic link is never followed), a handle on the object
// a path leads to (links followed), enough for its facts and its final path, and flushes of the
// files created.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro {

// Creates a new file at `path`, open for reading and writing, with exactly `mode` whatever the
// umask. Anything that exists there, a directory or a link included (even a dangling one), fails
// with EEXIST and is left as it is.
Result<FileHandle> create_exclusive_file(const std::string& path, mode_t mode = 0600);

// Creates the directory `path` with `mode` (less the umask), one level only; an existing entry
// fails with EEXIST, a missing parent with ENOENT.
Status create_directory(const std::string& path, mode_t mode);

// The facts of the object `path` names itself: a final symbolic link is not followed (lstat).
Result<FileFacts> link_facts(const std::string& path);

// A handle on exactly what stands at `path` (O_PATH, a final link not followed and not opened for
// reading or writing): its facts and identity are those of the entry itself.
Result<FileHandle> open_path_entry(const std::string& path);

// A handle on the object `path` leads to, links followed (O_PATH, not opened for reading or
// writing, so a FIFO or device never blocks): its facts and final path are those of the file that
// a program started by that path would run.
Result<FileHandle> open_path_target(const std::string& path);

// Flushes the file's data and metadata to the disk (fsync).
Status flush_file(const FileHandle& file);

}  // namespace kestro
