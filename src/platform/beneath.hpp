// Private to the platform layer (and its tests): the two ways of opening below a root.
#pragma once

#include <string_view>

namespace kestro::detail {

// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); -1 with errno ENOSYS where the kernel lacks it.
int openat2_beneath(int dirfd, std::string_view relative, int flags);
// openat2 as above, resolving through cached directory entries only (RESOLVE_CACHED): EAGAIN where
// a lookup would need the disk, EINVAL where the kernel lacks the flag.
int openat2_beneath_cached(int dirfd, std::string_view relative, int flags);
// Within a CachedFileWork scope: records that a call was refused, sets errno to EAGAIN and
// returns true. Outside one: false.
bool refused_uncached() noexcept;
// The fallback: one component at a time, following no link at all and refusing "..".
int walk_beneath(int dirfd, std::string_view relative, int flags);

}  // namespace kestro::detail
