// The schedule time reader, in zones with and without clock changes (New York, Lord Howe's
// half-hour shift, UTC, fixed offsets), the first byte choosing the zone. Properties: an accepted
// text is at most 128 bytes without control characters and names an instant strictly after now,
// the same on a second reading; a refusal is one of the five messages; the clock description
// around the same instant always has its five members.
#include <date/tz.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updates/update_schedule.hpp"

namespace {

using kestro::fuzz::require;

bool known_refusal(const std::string& message) {
  return message == "invalid scheduled update time" ||
         message == "use YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset" ||
         message.starts_with("ambiguous server-local time; use an explicit offset such as ") ||
         message == "this local time does not exist because of the server's clock transition" ||
         message == "scheduled update time must be in the future";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kestro::ServerZone zones[] = {
      {date::locate_zone("America/New_York"), {}},
      {date::locate_zone("Australia/Lord_Howe"), {}},
      {date::locate_zone("Etc/UTC"), {}},
      {nullptr, std::chrono::seconds(-(3 * 3600 + 30 * 60))},
      {nullptr, std::chrono::seconds(14 * 3600)},
  };
  if (size == 0) return 0;
  const kestro::ServerZone& zone = zones[data[0] % (sizeof zones / sizeof zones[0])];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // 2026-06-01T00:00:00Z, moved by the first byte's high bits (up to about eight months).
  const kestro::ScheduleInstant now{1780272000 + static_cast<std::int64_t>(data[0] >> 3) * 700000, 0};

  kestro::Result<kestro::ScheduleInstant> at = kestro::parse_schedule_time(text, now, zone);
  if (at) {
    require(text.size() <= 128);
    for (char c : text) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    require(*at > now && at->nanoseconds < 1000000000);
    kestro::Result<kestro::ScheduleInstant> again = kestro::parse_schedule_time(text, now, zone);
    require(again && *again == *at);
    kestro::Result<std::int64_t> whole = kestro::whole_schedule_second(*at);
    if (whole) require(*whole >= at->seconds && *whole <= at->seconds + 1);
  } else {
    require(known_refusal(at.error().message()));
  }

  const kestro::Json clock = kestro::server_clock_json(now, zone);
  require(clock.size() == 5);
  for (const auto& member : clock) require(member.is_string());
  return 0;
}
