#include "updates/update_schedule.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <optional>

#include "platform/time_zone.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kScheduleTextMax = 128;
constexpr std::string_view kInvalidScheduleText = "invalid scheduled update time";
constexpr std::string_view kUseScheduleFormat =
    "use YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset";
constexpr std::string_view kScheduleFormat =
    "YYYY-MM-DD HH:MM (server-local time), or RFC3339 with an explicit UTC offset";

// A calendar date and time of day without a zone.
struct CivilTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

bool valid_date(int year, unsigned month, unsigned day) {
  return date::year_month_day{date::year{year}, date::month{month}, date::day{day}}.ok();
}

// Seconds since the epoch of the date and time, as if it were UTC.
std::int64_t epoch_seconds(const CivilTime& t) {
  const date::sys_days days{date::year_month_day{date::year{t.year}, date::month{t.month}, date::day{t.day}}};
  return std::int64_t{days.time_since_epoch().count()} * 86400 + std::int64_t{t.hour} * 3600 +
         std::int64_t{t.minute} * 60 + t.second;
}

CivilTime civil_time(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  return CivilTime{static_cast<int>(ymd.year()),   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rest / 3600),
                   static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

void append_number(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// "%Y-%m-%d %H:%M", with ":%S" when `with_seconds`; `separator` between date and time.
std::string civil_text(const CivilTime& t, char separator, bool with_seconds) {
  std::string out;
  append_number(out, t.year, 4);
  out += '-';
  append_number(out, t.month, 2);
  out += '-';
  append_number(out, t.day, 2);
  out += separator;
  append_number(out, t.hour, 2);
  out += ':';
  append_number(out, t.minute, 2);
  if (with_seconds) {
    out += ':';
    append_number(out, t.second, 2);
  }
  return out;
}

// "%:z": the sign (also for zero), hours and minutes; ":SS" too with `seconds_when_any` when the
// offset has them.
std::string offset_text(std::chrono::seconds offset, bool seconds_when_any = false) {
  long long total = offset.count();
  std::string out(1, total < 0 ? '-' : '+');
  if (total < 0) total = -total;
  append_number(out, total / 3600, 2);
  out += ':';
  append_number(out, total / 60 % 60, 2);
  if (seconds_when_any && total % 60 != 0) {
    out += ':';
    append_number(out, total % 60, 2);
  }
  return out;
}

std::chrono::seconds offset_at(const ServerZone& zone, std::int64_t seconds) {
  if (zone.zone == nullptr) return zone.fixed_offset;
  return zone.zone->get_info(date::sys_seconds{std::chrono::seconds{seconds}}).offset;
}

bool is_control_character(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7f) return true;
  // U+0080..U+009F are 0xC2 0x80..0x9F; 0xC2 only ever begins a sequence.
  return byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// A cursor over the operator's text.
struct TextCursor {
  std::string_view in;
  std::size_t pos = 0;

  bool at_end() const { return pos >= in.size(); }
  bool digit_next() const { return !at_end() && in[pos] >= '0' && in[pos] <= '9'; }
  bool take(char c) {
    if (at_end() || in[pos] != c) return false;
    ++pos;
    return true;
  }
  bool take_any(std::string_view chars) {
    if (at_end() || chars.find(in[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  }
  // From `least` to `most` digits, as many as stand there.
  std::optional<unsigned> number(std::size_t least, std::size_t most) {
    unsigned value = 0;
    std::size_t n = 0;
    while (n < most && digit_next()) {
      value = value * 10 + static_cast<unsigned>(in[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < least) return std::nullopt;
    return value;
  }
};

// An RFC 3339 date-time with "Z" or a numeric offset below 24 hours; nullopt for anything else.
std::optional<ScheduleInstant> read_rfc3339(std::string_view text) {
  TextCursor in{text};
  CivilTime t;
  const auto year = in.number(4, 4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.number(2, 2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.number(2, 2);
  if (!day || !in.take_any("Tt ")) return std::nullopt;
  const auto hour = in.number(2, 2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.number(2, 2);
  if (!minute || !in.take(':')) return std::nullopt;
  const auto second = in.number(2, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanoseconds = 0;
  if (in.take('.')) {
    std::size_t digits = 0;
    while (in.digit_next()) {
      // Digits past the ninth are below a nanosecond.
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(in.in[in.pos] - '0');
      ++digits;
      ++in.pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t k = digits; k < 9; ++k) nanoseconds *= 10;
  }
  std::int64_t offset = 0;
  if (!in.take_any("Zz")) {
    if (in.at_end() || (in.in[in.pos] != '+' && in.in[in.pos] != '-')) return std::nullopt;
    const bool negative = in.in[in.pos++] == '-';
    const auto offset_hours = in.number(2, 2);
    if (!offset_hours || !in.take(':')) return std::nullopt;
    const auto offset_minutes = in.number(2, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = (std::int64_t{*offset_hours} * 60 + *offset_minutes) * 60 * (negative ? -1 : 1);
  }
  if (!in.at_end()) return std::nullopt;
  t = CivilTime{static_cast<int>(*year), *month, *day, *hour, *minute, *second};
  // 60 is a leap second: it counts as the first second of the next minute.
  if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return ScheduleInstant{epoch_seconds(t) - offset, nanoseconds};
}

// "YYYY-MM-DD HH:MM" (month, day, hour and minute may have one digit); the complaint when not.
Result<CivilTime> read_local_time(std::string_view text) {
  TextCursor in{text};
  const auto complaint = [&]() {
    return Error(in.at_end() ? "premature end of input" : "input contains invalid characters", ErrorKind::invalid_input);
  };
  CivilTime t;
  const auto year = in.number(4, 4);
  if (!year || !in.take('-')) return complaint();
  const auto month = in.number(1, 2);
  if (!month || !in.take('-')) return complaint();
  const auto day = in.number(1, 2);
  if (!day || !in.take(' ')) return complaint();
  const auto hour = in.number(1, 2);
  if (!hour || !in.take(':')) return complaint();
  const auto minute = in.number(1, 2);
  if (!minute) return complaint();
  if (!in.at_end()) return Error("trailing input", ErrorKind::invalid_input);
  t = CivilTime{static_cast<int>(*year), *month, *day, *hour, *minute, 0};
  if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59)
    return Error("input is out of range", ErrorKind::invalid_input);
  return t;
}

// The instant of a local date and time under the zone's rules for that date.
Result<ScheduleInstant> local_instant(const CivilTime& t, const ServerZone& zone) {
  const std::int64_t local = epoch_seconds(t);
  if (zone.zone == nullptr) return ScheduleInstant{local - zone.fixed_offset.count(), 0};
  const date::local_info info = zone.zone->get_info(date::local_seconds{std::chrono::seconds{local}});
  switch (info.result) {
    case date::local_info::unique:
      return ScheduleInstant{local - info.first.offset.count(), 0};
    case date::local_info::nonexistent:
      return Error("this local time does not exist because of the server's clock transition",
                   ErrorKind::invalid_input);
    case date::local_info::ambiguous:
      break;
  }
  // The same wall-clock time twice: first under the earlier rule (the larger offset), then the later.
  const std::string wall = civil_text(t, 'T', true);
  return Error("ambiguous server-local time; use an explicit offset such as " + wall + offset_text(info.first.offset) +
                   " or " + wall + offset_text(info.second.offset),
               ErrorKind::invalid_input);
}

}  // namespace

ScheduleInstant current_instant() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return ScheduleInstant{whole.count(), static_cast<std::uint32_t>(
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count())};
}

ServerZone server_zone(ScheduleInstant now) {
  if (const date::time_zone* zone = platform::server_time_zone()) return ServerZone{zone, {}};
  return ServerZone{nullptr, platform::libc_utc_offset(now.seconds)};
}

Result<ScheduleInstant> parse_schedule_time(std::string_view text, ScheduleInstant now, const ServerZone& zone) {
  if (text.size() > kScheduleTextMax) return Error(std::string(kInvalidScheduleText), ErrorKind::invalid_input);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_control_character(text, i)) return Error(std::string(kInvalidScheduleText), ErrorKind::invalid_input);
  std::optional<ScheduleInstant> candidate = read_rfc3339(text);
  if (!candidate) {
    Result<CivilTime> local = read_local_time(text);
    if (!local) return std::move(local).error().context(std::string(kUseScheduleFormat), ErrorKind::invalid_input);
    candidate = KESTRO_TRY(local_instant(*local, zone));
  }
  if (*candidate <= now) return Error("scheduled update time must be in the future", ErrorKind::invalid_input);
  return *candidate;
}

Json server_clock_json(ScheduleInstant now, const ServerZone& zone) {
  const std::int64_t at = now.seconds;
  const std::chrono::seconds offset = offset_at(zone, at);
  // The offset is looked up again an hour on, so that a clock change within the hour shows.
  const std::int64_t later = at + 3600;
  const std::chrono::seconds later_offset = offset_at(zone, later);
  Json clock = Json::object();
  clock["example"] = civil_text(civil_time(later + later_offset.count()), ' ', false);
  clock["schedule_format"] = kScheduleFormat;
  clock["server_current_time"] = civil_text(civil_time(at + offset.count()), ' ', true) + " " + offset_text(offset);
  clock["server_timezone"] = zone.zone != nullptr ? zone.zone->name() : offset_text(offset, true);
  clock["utc_offset"] = offset_text(offset);
  return clock;
}

Json server_clock_json() {
  const ScheduleInstant now = current_instant();
  return server_clock_json(now, server_zone(now));
}

Result<std::int64_t> whole_schedule_second(ScheduleInstant instant) {
  const std::int64_t second = instant.seconds + (instant.nanoseconds > 0 ? 1 : 0);
  if (second > kLatestScheduleSecond)
    return Error("scheduled instant exceeds the native calendar range", ErrorKind::invalid_input);
  return second;
}

asio::awaitable<Result<Json>> schedule_update(std::string text) {
  const ScheduleInstant now = current_instant();
  Result<ScheduleInstant> at = parse_schedule_time(text, now, server_zone(now));
  if (!at) co_return std::move(at).error();
  Result<std::int64_t> second = whole_schedule_second(*at);
  if (!second) co_return std::move(second).error();
  // Registering the job comes with the scheduled installation itself.
  co_return Error("the scheduled installation of an update is not available in this build", ErrorKind::unsupported);
}

}  // namespace kestro
