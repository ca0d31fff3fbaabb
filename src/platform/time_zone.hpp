// The server's local time zone, as the time-zone database (date/tz over /usr/share/zoneinfo) knows
// it: the counterpart of the operating system's dynamic time-zone information.
#pragma once

#include <chrono>
#include <cstdint>

namespace date {
class time_zone;
}

namespace kestro::platform {

// The zone named by TZ when it is set (a leading ":" dropped) and the database knows that name,
// else the zone /etc/localtime names; nullptr when the database knows neither. Looked up afresh on
// every call; the database is read once per process.
const date::time_zone* server_time_zone() noexcept;

// The offset from UTC of the C library's local time at `unix_seconds` (the server's clock when the
// database knows no zone for it).
std::chrono::seconds libc_utc_offset(std::int64_t unix_seconds) noexcept;

}  // namespace kestro::platform
