// Private to the platform layer (and its tests): the two ways of opening below a root.
#pragma once

#include <string_view>

namespace kestro::detail {

// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); -1 with errno ENOSYS where the kernel lacks it.
int openat2_beneath(int dirfd, std::string_view relative, int flags);
// The fallback: one component at a time, following no link at all and refusing "..".
int walk_beneath(int dirfd, std::string_view relative, int flags);

}  // namespace kestro::detail
