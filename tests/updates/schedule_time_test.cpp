// The schedule time an operator asks for and the server clock the report shows, with the zone and
// the current instant passed in: New York (both clock changes of 2026), Berlin and fixed offsets.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "updates/update_schedule.hpp"

namespace kestro {
namespace {

// The instant of a UTC date and time.
ScheduleInstant schedule_utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                             unsigned second = 0, std::uint32_t nanoseconds = 0) {
  const date::sys_days days{date::year{year} / date::month{month} / date::day{day}};
  // Seconds since the start of 1970 in UTC: 2 January 1970, 01:00 gives 1 * 86400 + 3600 = 90000.
  // The day count is widened to 64 bits before the multiplication, because the dates of 2199 used
  // below lie near 7.26 billion seconds, beyond 32 bits.
  return ScheduleInstant{std::int64_t{days.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 + second,
                         nanoseconds};
}

// The empty second member is a zero fixed offset, which matters only for a ServerZone without a
// zone pointer. locate_zone throws for a name the database lacks, and the entry it returns belongs
// to the database, so nothing is freed.
ServerZone schedule_zone(const char* name) { return ServerZone{date::locate_zone(name), {}}; }

// The rows fix the order of the checks: length and control characters, then the form, then the
// clock transitions, and last whether the instant is in the future. A text with several faults is
// reported for the first of them, so moving a check changes which message an operator sees.
TEST(ScheduleTime, TextsInTheirOrderOfRefusal) {
  const ServerZone new_york = schedule_zone("America/New_York");
  // Midnight UTC is 20:00 on 31 May in New York. The row "2026-05-31T20:00:00-04:00" therefore
  // names exactly this instant and is refused, while one nanosecond later is accepted.
  const ScheduleInstant now = schedule_utc(2026, 6, 1, 0, 0);
  // Given without a cause, unlike the message below, which carries the reader's complaint as its
  // single cause.
  const std::string invalid = "invalid scheduled update time";
  const std::string use = "use YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset";
  const std::string future = "scheduled update time must be in the future";
  const std::string nonexistent = "this local time does not exist because of the server's clock transition";
  struct Case {
    std::string text;
    // A set instant means the text is accepted, and the two members below are then not looked at.
    std::optional<ScheduleInstant> instant;  // or the error below
    std::string error = {};
    // Left empty, it demands an empty list of causes, not just any list.
    std::string cause = {};
  };
  // Some rows need arithmetic. 10:00 at +23:59 is 10:01 of the day before, a leap second 23:59:60
  // becomes the next midnight, and a tenth fraction digit is cut, not rounded. The local text has
  // 16 bytes, so 112 blanks make 128, which still reach the reader, and 113 are refused unread.
  // Bytes C2 85 and C2 9F are control characters in UTF-8, while C3 A9 is a letter and counts as
  // trailing input. The explicit length 17 keeps the NUL byte in the string.
  const std::vector<Case> cases = {
      // RFC 3339: "Z" and an offset for one instant, "T", "t" or a blank, fractions kept.
      {"2027-01-01T10:00:00Z", schedule_utc(2027, 1, 1, 10, 0)},
      {"2027-01-01T15:30:00+05:30", schedule_utc(2027, 1, 1, 10, 0)},
      {"2027-01-01t05:00:00-05:00", schedule_utc(2027, 1, 1, 10, 0)},
      {"2027-01-01 10:00:00z", schedule_utc(2027, 1, 1, 10, 0)},
      {"2027-01-01T10:00:00.25Z", schedule_utc(2027, 1, 1, 10, 0, 0, 250000000)},
      {"2027-01-01T10:00:00.1234567891Z", schedule_utc(2027, 1, 1, 10, 0, 0, 123456789)},
      {"2026-12-31T23:59:60Z", schedule_utc(2027, 1, 1, 0, 0)},
      {"2027-01-01T10:00:00+23:59", schedule_utc(2026, 12, 31, 10, 1)},
      // The local form in New York: standard time in January, daylight time in July.
      {"2027-01-15 09:30", schedule_utc(2027, 1, 15, 14, 30)},
      {"2027-07-15 09:30", schedule_utc(2027, 7, 15, 13, 30)},
      {"2027-1-5 9:05", schedule_utc(2027, 1, 5, 14, 5)},
      {"2028-02-29 00:00", schedule_utc(2028, 2, 29, 5, 0)},
      // The clock changes of 2026: back at 02:00 EDT on 1 November, forward at 02:00 EST on 8 March
      // (a date in the past: the transition is reported first).
      {"2026-11-01 01:30", std::nullopt,
       "ambiguous server-local time; use an explicit offset such as 2026-11-01T01:30:00-04:00 or "
       "2026-11-01T01:30:00-05:00"},
      {"2026-11-01 00:59", schedule_utc(2026, 11, 1, 4, 59)},
      {"2026-11-01 02:00", schedule_utc(2026, 11, 1, 7, 0)},
      {"2026-03-08 02:30", std::nullopt, nonexistent},
      {"2026-03-08 02:00", std::nullopt, nonexistent},
      {"2026-03-08 03:00", std::nullopt, future},
      // Length and controls come first, whatever the rest.
      {"2027-01-01 10:00" + std::string(112, ' '), std::nullopt, use, "trailing input"},
      {"2027-01-01 10:00" + std::string(113, ' '), std::nullopt, invalid},
      {"2027-01-01\t10:00", std::nullopt, invalid},
      {"2027-01-01 10:00\n", std::nullopt, invalid},
      {"2027-01-01 10:00\xc2\x85", std::nullopt, invalid},
      {"2027-01-01 10:00\xc2\x9f", std::nullopt, invalid},
      {"2027-01-01 10:00\x7f", std::nullopt, invalid},
      {std::string("2027-01-01 10:00\0", 17), std::nullopt, invalid},
      {"\x1b[2J", std::nullopt, invalid},
      // Neither form, with the reader's complaint.
      {"tomorrow", std::nullopt, use, "input contains invalid characters"},
      {"2027-01-01", std::nullopt, use, "premature end of input"},
      {"", std::nullopt, use, "premature end of input"},
      {" 2027-01-01 10:00", std::nullopt, use, "input contains invalid characters"},
      {"2027-01-01 10:00 ", std::nullopt, use, "trailing input"},
      {"2027-01-01 10:00\xc3\xa9", std::nullopt, use, "trailing input"},
      {"2027-01-01T10:00", std::nullopt, use, "input contains invalid characters"},
      {"2027-01-01 10:00:00", std::nullopt, use, "trailing input"},
      {"2027-01-01T10:00:00+24:00", std::nullopt, use, "input contains invalid characters"},
      {"2027-01-01T10:00:00+05", std::nullopt, use, "input contains invalid characters"},
      {"2027-01-01T10:00:00.Z", std::nullopt, use, "input contains invalid characters"},
      {"2027-13-01 10:00", std::nullopt, use, "input is out of range"},
      {"2027-02-29 10:00", std::nullopt, use, "input is out of range"},
      {"2027-01-01 24:00", std::nullopt, use, "input is out of range"},
      {"2027-01-01 10:60", std::nullopt, use, "input is out of range"},
      // Strictly in the future.
      {"2020-01-01 10:00", std::nullopt, future},
      {"2026-06-01T00:00:00Z", std::nullopt, future},
      {"2026-05-31T20:00:00-04:00", std::nullopt, future},
      {"2026-06-01T00:00:00.000000001Z", schedule_utc(2026, 6, 1, 0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The current instant and the zone are arguments, so the outcome does not depend on the clock
    // or the TZ of the machine running the test.
    Result<ScheduleInstant> got = parse_schedule_time(c.text, now, new_york);
    if (c.instant) {
      // A failed assertion here leaves the whole test, not just this row, and the trace above
      // tells which text it was.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->seconds, c.instant->seconds);
      EXPECT_EQ(got->nanoseconds, c.instant->nanoseconds);
      // A success holds no error, so the checks below are for refused texts only.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The whole list is compared, so an additional cause fails the row as well as a missing one.
    EXPECT_EQ(got.error().causes(), c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause});
  }
}

// The same text can mean different things by zone: "2026-11-01 01:30" is ambiguous in New York,
// but valid in Etc/UTC and under a fixed offset, where no clock changes exist.
TEST(ScheduleTime, OtherZonesAndFixedOffsets) {
  const ScheduleInstant now = schedule_utc(2026, 6, 1, 0, 0);
  struct Case {
    // With a null zone pointer the second member is the offset from UTC, east positive.
    ServerZone zone;
    std::string text;
    std::optional<ScheduleInstant> instant;
    std::string error = {};
  };
  // In Berlin 02:30 on 25 October is 00:30 UTC at +02:00 and 01:30 UTC at +01:00, and the message
  // lists the earlier instant first. On 28 March 2027 the local 03:00 is the first reading after
  // the gap, 01:00 UTC. For fixed offsets, 01:30 at +2 hours is 23:30 UTC of the day before, and
  // midnight at minus 210 minutes is 03:30 UTC.
  const std::vector<Case> cases = {
      // East of UTC the earlier of the two instants carries the larger offset too.
      {schedule_zone("Europe/Berlin"), "2026-10-25 02:30", std::nullopt,
       "ambiguous server-local time; use an explicit offset such as 2026-10-25T02:30:00+02:00 or "
       "2026-10-25T02:30:00+01:00"},
      {schedule_zone("Europe/Berlin"), "2027-03-28 02:30", std::nullopt,
       "this local time does not exist because of the server's clock transition"},
      {schedule_zone("Europe/Berlin"), "2027-03-28 03:00", schedule_utc(2027, 3, 28, 1, 0)},
      {schedule_zone("Etc/UTC"), "2026-11-01 01:30", schedule_utc(2026, 11, 1, 1, 30)},
      {ServerZone{nullptr, std::chrono::hours(2)}, "2026-11-01 01:30", schedule_utc(2026, 10, 31, 23, 30)},
      {ServerZone{nullptr, -std::chrono::minutes(210)}, "2027-01-01 00:00", schedule_utc(2027, 1, 1, 3, 30)},
      // An explicit offset ignores the zone.
      {schedule_zone("Europe/Berlin"), "2026-10-25T02:30:00+01:00", schedule_utc(2026, 10, 25, 1, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ScheduleInstant> got = parse_schedule_time(c.text, now, c.zone);
    if (c.instant) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.instant);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A fraction is rounded up to the next whole second, so the result does not lie before the instant
// asked for: 10:00:00.25 becomes 10:00:01.
TEST(ScheduleTime, WholeSecondsWithinTheCalendarOfTheTimers) {
  const std::string beyond = "scheduled instant exceeds the native calendar range";
  EXPECT_EQ(*whole_schedule_second(schedule_utc(2027, 1, 1, 10, 0, 0, 250000000)),
            schedule_utc(2027, 1, 1, 10, 0, 1).seconds);
  // An instant without a fraction stays as it is; only nonzero nanoseconds add a second.
  EXPECT_EQ(*whole_schedule_second(schedule_utc(2027, 1, 1, 10, 0)), schedule_utc(2027, 1, 1, 10, 0).seconds);
  // The last accepted second is 23:59:59 UTC on 31 December 2199.
  EXPECT_EQ(*whole_schedule_second(schedule_utc(2199, 12, 31, 23, 59, 59)), kLatestScheduleSecond);
  // The limit applies to the rounded value. One nanosecond past 23:59:58 rounds up to the limit
  // and still passes, while one nanosecond past 23:59:59 would round into the year 2200 and is
  // refused.
  EXPECT_EQ(whole_schedule_second(schedule_utc(2199, 12, 31, 23, 59, 58, 1)).value(), kLatestScheduleSecond);
  EXPECT_EQ(whole_schedule_second(schedule_utc(2199, 12, 31, 23, 59, 59, 1)).error().message(), beyond);
  EXPECT_EQ(whole_schedule_second(schedule_utc(2200, 1, 1, 0, 0)).error().message(), beyond);
  // The latest RFC 3339 time is a valid request, and too late for the timers.
  Result<ScheduleInstant> last = parse_schedule_time("9999-12-31T23:59:59.9Z", schedule_utc(2026, 6, 1, 0, 0),
                                                     schedule_zone("Etc/UTC"));
  // Parsing checks that the time lies in the future but sets no upper limit of this kind, so a
  // caller needs both steps before it has a usable second.
  ASSERT_TRUE(last);
  EXPECT_EQ(whole_schedule_second(*last).error().message(), beyond);
}

TEST(ServerClock, DescribesTheZoneNowAndAnHourLater) {
  struct Case {
    ServerZone zone;
    ScheduleInstant now;
    std::string expected;
  };
  const std::string format = "YYYY-MM-DD HH:MM (server-local time), or RFC3339 with an explicit UTC offset";
  // Builds the expected JSON as text, with the keys in alphabetical order and no blanks. The
  // arguments go in unescaped, so they must not contain quotes or backslashes.
  const auto clock = [&](const std::string& example, const std::string& current, const std::string& zone,
                         const std::string& offset) {
    return R"({"example":")" + example + R"(","schedule_format":")" + format + R"(","server_current_time":")" +
           current + R"(","server_timezone":")" + zone + R"(","utc_offset":")" + offset + R"("})";
  };
  // The example adds the hour to the instant, not to the local reading. 06:30 UTC on 8 March is
  // 01:30 in New York, and an hour later the clock shows 03:30; adding it to the reading would
  // give 02:30, which parse_schedule_time refuses as nonexistent. The offset shown stays that of
  // the current time. Fractions of a second are cut, so 44.999999999 shows as 44, and the example
  // has no seconds, as in the local input form.
  const std::vector<Case> cases = {
      {schedule_zone("America/New_York"), schedule_utc(2026, 12, 13, 9, 27, 44, 999999999),
       clock("2026-12-13 05:27", "2026-12-13 04:27:44 -05:00", "America/New_York", "-05:00")},
      // An hour before the clocks go forward the example is already in daylight time.
      {schedule_zone("America/New_York"), schedule_utc(2026, 3, 8, 6, 30),
       clock("2026-03-08 03:30", "2026-03-08 01:30:00 -05:00", "America/New_York", "-05:00")},
      {schedule_zone("Europe/Berlin"), schedule_utc(2026, 7, 1, 22, 15, 5),
       clock("2026-07-02 01:15", "2026-07-02 00:15:05 +02:00", "Europe/Berlin", "+02:00")},
      {schedule_zone("Etc/UTC"), schedule_utc(2026, 7, 1, 22, 15, 5),
       clock("2026-07-01 23:15", "2026-07-01 22:15:05 +00:00", "Etc/UTC", "+00:00")},
      // Without a zone name both show the offset; seconds of an offset only in the zone's place.
      {ServerZone{nullptr, std::chrono::seconds(0)}, schedule_utc(2026, 7, 1, 22, 15, 5),
       clock("2026-07-01 23:15", "2026-07-01 22:15:05 +00:00", "+00:00", "+00:00")},
      {ServerZone{nullptr, std::chrono::seconds(-(9 * 3600 + 30 * 60))}, schedule_utc(2026, 1, 1, 5, 0),
       clock("2025-12-31 20:30", "2025-12-31 19:30:00 -09:30", "-09:30", "-09:30")},
      {ServerZone{nullptr, std::chrono::seconds(5 * 3600 + 30 * 60 + 15)}, schedule_utc(2026, 1, 1, 0, 0),
       clock("2026-01-01 06:30", "2026-01-01 05:30:15 +05:30", "+05:30:15", "+05:30")},
  };
  // Comparing the dumped text makes the order of the keys part of the check.
  for (const Case& c : cases) EXPECT_EQ(server_clock_json(c.now, c.zone).dump(), c.expected);
}

// The server's zone comes from TZ when the database knows it, else from /etc/localtime.
TEST(ServerClock, TheServerZoneFollowsTz) {
  const char* saved = std::getenv("TZ");
  // A copy, since the calls to setenv in the loop may invalidate the pointer that getenv gave.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const ScheduleInstant now = schedule_utc(2026, 12, 13, 9, 27, 44);
  // Stays empty when the lookup throws because the system zone cannot be determined. The rows that
  // fall back to the system then expect a null zone pointer.
  std::string system_zone;
  try {
    system_zone = date::current_zone()->name();
  } catch (const std::exception&) {
  }
  struct Case {
    // No value means the variable is removed, which differs from setting it to an empty string;
    // both are tried.
    std::optional<std::string> tz;
    std::string zone;  // the expected name; "" for the system's
  };
  // A leading colon is dropped before the lookup, so ":Europe/Paris" finds Europe/Paris. An
  // unknown name leads to the system's zone and not to an error.
  const std::vector<Case> cases = {
      {"America/New_York", "America/New_York"},
      {":Europe/Paris", "Europe/Paris"},
      {"Not/AZone", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    if (c.tz) {
      ::setenv("TZ", c.tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Called once per row, so server_zone has to read TZ each time; a zone remembered from the
    // first call would fail the second row.
    const ServerZone zone = server_zone(now);
    const std::string expected = c.zone.empty() ? system_zone : c.zone;
    if (expected.empty()) {
      // Without a zone entry there is no name to compare, so the row ends with this check.
      EXPECT_EQ(zone.zone, nullptr);
    } else {
      // Must stop the test on failure, because the next line follows the pointer.
      ASSERT_NE(zone.zone, nullptr) << c.tz.value_or("(unset)");
      EXPECT_EQ(zone.zone->name(), expected);
      // The report has to show the same name as the zone entry, not the raw text of TZ with its
      // colon.
      EXPECT_EQ(server_clock_json(now, zone)["server_timezone"], expected);
    }
  }
  // TZ belongs to the whole process, so it is put back for the tests that run after this one, and
  // removed if it was not set before.
  if (restore) {
    ::setenv("TZ", restore->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace kestro
