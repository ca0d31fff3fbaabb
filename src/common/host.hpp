// Host authorities (the value of a Host header or a configured host name): one grammar, shared by
// the request pipeline, configuration validation and the site-configuration writer.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Splits `authority` into host and optional port, checks both and returns the host: a view into
// `authority` with its letter case kept, without the brackets of an IPv6 literal and without
// trailing dots. The port is checked but not returned. Errors: "invalid authority",
// "invalid IPv6 authority" and "invalid authority port" (the last two carry the failed parse as
// their cause). Does not allocate on success.
Result<std::string_view> parse_host_authority(std::string_view authority);

}  // namespace kestro
