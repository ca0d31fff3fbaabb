// The server's clock for scheduled updates (update_schedule.cpp): the time an operator asks for,
// read in the server's local time zone, and the description of the clock that the update report
// shows. Then the registration of a scheduled installation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace date {
class time_zone;
}

namespace kestro {

// A UTC instant: whole seconds since the Unix epoch and the nanoseconds within that second.
struct ScheduleInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0..999,999,999
  friend auto operator<=>(const ScheduleInstant&, const ScheduleInstant&) = default;
};

// The current UTC instant.
ScheduleInstant current_instant();

// The rules of the server's local time: a zone of the time-zone database, or, when the database
// knows no zone for the server, the fixed offset the C library gave for now.
struct ServerZone {
  const date::time_zone* zone = nullptr;
  std::chrono::seconds fixed_offset{0};  // used when `zone` is null
};

// The server's zone (platform::server_time_zone), else the C library's offset at `now`.
ServerZone server_zone(ScheduleInstant now);

// The future instant `text` names. In this order: "invalid scheduled update time" for a text over
// 128 bytes or holding a control character (U+0000..U+001F, U+007F..U+009F); an RFC 3339 date-time
// with "Z" or an offset, read as it says (fraction kept); else "YYYY-MM-DD HH:MM" in `zone`: "use
// YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset" (cause: what the
// reader found wrong), "ambiguous server-local time; use an explicit offset such as <earlier> or
// <later>", "this local time does not exist because of the server's clock transition"; last
// "scheduled update time must be in the future" unless the instant is later than `now`.
Result<ScheduleInstant> parse_schedule_time(std::string_view text, ScheduleInstant now, const ServerZone& zone);

// The `ServerClock` object for `now` in `zone`: "example" (an hour later, "%Y-%m-%d %H:%M"),
// "schedule_format", "server_current_time" ("%Y-%m-%d %H:%M:%S %:z"), "server_timezone" (the
// zone's name, else now's offset) and "utc_offset" ("%:z"), in that order.
Json server_clock_json(ScheduleInstant now, const ServerZone& zone);
// The same for the server's clock now.
Json server_clock_json();

// The latest instant the system's one-shot timers can take (systemd's calendar ends with 2199).
inline constexpr std::int64_t kLatestScheduleSecond = 7258118399;  // 2199-12-31T23:59:59Z

// `instant` moved up to the next whole second when it has a fraction: "scheduled instant exceeds
// the native calendar range" when that lies beyond kLatestScheduleSecond.
Result<std::int64_t> whole_schedule_second(ScheduleInstant instant);

// Registers a scheduled installation at the time `text` names (the operator's text, unchanged)
// and returns the ScheduleResult document.
boost::asio::awaitable<Result<Json>> schedule_update(std::string text);

}  // namespace kestro
