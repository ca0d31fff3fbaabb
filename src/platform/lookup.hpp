// Lookups by path that no root confines. They are kept out of platform.hpp on purpose: what they
// find may lie anywhere, so they serve only to compare with a file found and confined otherwise.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro {

// The facts of whatever `relative` names from `directory`, links followed wherever they lead
// (statx at the directory, no open). A CachedFileWork scope does not refuse it (statx cannot be
// told to stay within the caches): ask it only for a path resolved moments before.
Result<FileFacts> facts_at(const DirectoryHandle& directory, std::string_view relative);

}  // namespace kestro
