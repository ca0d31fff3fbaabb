/*
 * Turns an operator's text into an instant, registers a one-shot systemd timer and service for it,
 * and later carries out the update that the service starts. Scheduling goes from text to instant
 * to whole second, then writes a JSON record and two unit files that share one id. The job run
 * reads that record back, ties it to this engine and state directory, runs the update, writes a
 * result file and removes the units. Unit texts are rebuilt from the same id, paths and second at
 * removal and compared with the files, so their generators must give identical bytes for identical
 * input.
 */
#include "updates/update_schedule.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <optional>

#include "common/blocking.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/path_entries.hpp"
#include "platform/time_zone.hpp"
#include "platform/trust.hpp"
#include "updates/update_install.hpp"
#include "updates/updates.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

// Counted in bytes, not characters.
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

// Knows month lengths and leap years: 2024-02-29 is valid, 2023-02-29 is not.
bool valid_date(int year, unsigned month, unsigned day) {
  return date::year_month_day{date::year{year}, date::month{month}, date::day{day}}.ok();
}

// Seconds since the epoch of the date and time, as if it were UTC.
std::int64_t epoch_seconds(const CivilTime& t) {
  // The date must have passed valid_date. A second of 60 simply carries over: 23:59:60 gives the
  // same number as 00:00:00 of the next day. 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  const date::sys_days days{date::year_month_day{date::year{t.year}, date::month{t.month}, date::day{t.day}}};
  return std::int64_t{days.time_since_epoch().count()} * 86400 + std::int64_t{t.hour} * 3600 +
         std::int64_t{t.minute} * 60 + t.second;
}

// The inverse of epoch_seconds. To get a zone's wall clock, callers add the zone's offset to the
// seconds first.
CivilTime civil_time(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step down: -1 gives day 0 and rest
  // -1, corrected to day -1 and rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  return CivilTime{static_cast<int>(ymd.year()),   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rest / 3600),
                   static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

// The width counts digits without the sign, so -5 at width 4 becomes "-0005". Longer numbers are
// not cut.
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
  // The sign is taken before the value is made positive, so the divisions below work on a
  // magnitude: -12600 seconds gives "-03:30".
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
  // Without a named zone there are no transition rules, so the same offset holds for every
  // instant.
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
  // The cursor moves only on a match, so a failed take leaves it on the offending character.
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
    // Takes digits greedily and leaves any beyond the maximum for the next step. Digits already
    // read stay consumed when there are too few, which lets read_local_time tell text that ended
    // early from a wrong character.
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
  // An empty result means only that the text has another form; parse_schedule_time then tries the
  // local format.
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
      // Digits beyond the ninth are still counted, so the scaling loop below leaves a full
      // nine-digit value alone.
      ++digits;
      ++in.pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 with two digits and is
    // multiplied by ten seven times, giving 250000000.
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
    // Kept in seconds, positive east of UTC: "+05:30" is (5 * 60 + 30) * 60 = 19800.
    offset = (std::int64_t{*offset_hours} * 60 + *offset_minutes) * 60 * (negative ? -1 : 1);
  }
  if (!in.at_end()) return std::nullopt;
  t = CivilTime{static_cast<int>(*year), *month, *day, *hour, *minute, *second};
  // 60 is a leap second: it counts as the first second of the next minute.
  if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  // Local time minus offset is UTC: 12:00 at +05:30 becomes 06:30.
  return ScheduleInstant{epoch_seconds(t) - offset, nanoseconds};
}

// "YYYY-MM-DD HH:MM" (month, day, hour and minute may have one digit); the complaint when not.
Result<CivilTime> read_local_time(std::string_view text) {
  TextCursor in{text};
  // Captures the cursor by reference, so the message depends on where reading stopped: "2030-01"
  // has run out of input, while "2030/01" stands on an invalid character.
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
  // Seconds are not part of this format, so "2030-01-02 03:04:05" fails here on ":05".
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
  // The count made as if for UTC is relabelled as local time, and the zone database says how many
  // real instants match it: one, none or two.
  const date::local_info info = zone.zone->get_info(date::local_seconds{std::chrono::seconds{local}});
  switch (info.result) {
    case date::local_info::unique:
      return ScheduleInstant{local - info.first.offset.count(), 0};
    // Clocks going forward skip this time, such as 02:30 on a day when 02:00 jumps to 03:00. It is
    // refused, not shifted.
    case date::local_info::nonexistent:
      return Error("this local time does not exist because of the server's clock transition",
                   ErrorKind::invalid_input);
    case date::local_info::ambiguous:
      break;
  }
  // The same wall-clock time twice: first under the earlier rule (the larger offset), then the later.
  const std::string wall = civil_text(t, 'T', true);
  // Both suggestions are in a form that read_rfc3339 accepts. For 02:30 when clocks go back from
  // +02:00 to +01:00, they end in "T02:30:00+02:00" and "T02:30:00+01:00".
  return Error("ambiguous server-local time; use an explicit offset such as " + wall + offset_text(info.first.offset) +
                   " or " + wall + offset_text(info.second.offset),
               ErrorKind::invalid_input);
}

}  // namespace

ScheduleInstant current_instant() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down keeps the nanosecond part from being negative, even for a clock set before 1970.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return ScheduleInstant{whole.count(), static_cast<std::uint32_t>(
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count())};
}

// The instant matters only in the fallback: the C library's offset at that moment then stands for
// all times.
ServerZone server_zone(ScheduleInstant now) {
  if (const date::time_zone* zone = platform::server_time_zone()) return ServerZone{zone, {}};
  return ServerZone{nullptr, platform::libc_utc_offset(now.seconds)};
}

Result<ScheduleInstant> parse_schedule_time(std::string_view text, ScheduleInstant now, const ServerZone& zone) {
  // The length and control character checks come first, so neither parser sees such text.
  if (text.size() > kScheduleTextMax) return Error(std::string(kInvalidScheduleText), ErrorKind::invalid_input);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_control_character(text, i)) return Error(std::string(kInvalidScheduleText), ErrorKind::invalid_input);
  // The stricter form goes first. "2030-01-02 03:04" fails there for lack of seconds and is then
  // read as local time.
  std::optional<ScheduleInstant> candidate = read_rfc3339(text);
  if (!candidate) {
    Result<CivilTime> local = read_local_time(text);
    // Only a text that can't be read gets the format hint; the errors for skipped or repeated
    // local times pass through with their own wording.
    if (!local) return std::move(local).error().context(std::string(kUseScheduleFormat), ErrorKind::invalid_input);
    candidate = KESTRO_TRY(local_instant(*local, zone));
  }
  // An instant equal to now is refused as well.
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
  // Adding the offset before civil_time turns the UTC count into the zone's wall clock. The
  // example is one hour ahead of the current time and in the format that read_local_time takes.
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
  // Rounds up, because the timer works in whole seconds and must not fire before the requested
  // instant: 10.5 becomes 11. The range check comes after this, so the rounded value is the one
  // that is bounded.
  const std::int64_t second = instant.seconds + (instant.nanoseconds > 0 ? 1 : 0);
  if (second > kLatestScheduleSecond)
    return Error("scheduled instant exceeds the native calendar range", ErrorKind::invalid_input);
  return second;
}

namespace {

using platform::UnitScope;

constexpr std::size_t kSchedulerErrorCharacters = 1000;

std::vector<std::string> scheduler_environment(UnitScope scope) {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  // systemctl --user finds the user's manager through this directory, and the child gets only the
  // variables listed here.
  if (scope == UnitScope::user) environment.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(::geteuid()));
  return environment;
}

// The first `count` characters of `text`, which is valid UTF-8.
std::string first_characters(const std::string& text, std::size_t count) {
  // Steps over whole UTF-8 characters: after each first byte it skips the continuation bytes
  // (binary 10xxxxxx), so the cut never splits a character.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

Result<std::string> run_scheduler_blocking(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& environment,
                                           std::chrono::milliseconds timeout) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.environment = environment;
  // The spec holds only a pointer to this handle, so it must stay alive until the child has been
  // spawned.
  const DirectoryHandle root = KESTRO_TRY(open_directory("/"));
  spec.working_directory = &root;
  platform::ChildProcess child = KESTRO_TRY(platform::spawn_child(spec));
  platform::BoundedRunLimits limits;
  limits.timeout = timeout;
  const platform::BoundedRunResult run = KESTRO_TRY(platform::collect_bounded(child, std::nullopt, limits));
  // Tested before the exit code, so that a run cut off by the limit is reported as a timeout and
  // not as a failed registration.
  if (run.timed_out) return Error("native scheduler timed out", ErrorKind::timed_out);
  if (run.exit_code != 0)
    return Error("native schedule registration failed: " +
                 first_characters(replace_invalid_utf8(run.err), kSchedulerErrorCharacters));
  return run.out;
}

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never below 1 ms, so a deadline that has already passed still gives a positive limit.
  return std::max(left, std::chrono::milliseconds{1});
}

bool hexadecimal_id(std::string_view id) {
  // The id becomes part of file and unit names, and this shape rules out slashes, dots and blanks
  // in it.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::string utc_second_text(std::int64_t second) {
  return civil_text(civil_time(second), 'T', true) + "+00:00";
}

std::string utc_instant_text(ScheduleInstant instant) {
  std::string text = civil_text(civil_time(instant.seconds), 'T', true);
  if (instant.nanoseconds != 0) {
    // Zeros lost in the conversion are put back in front, then the fraction is cut to 9, 6 or 3
    // digits as trailing groups of zeros allow: 250000000 becomes ".250" and 120000 becomes
    // ".000120".
    std::string digits = std::to_string(instant.nanoseconds);
    digits.insert(0, 9 - digits.size(), '0');
    std::size_t keep = 9;
    while (keep > 3 && digits.compare(keep - 3, 3, "000") == 0) keep -= 3;
    text += '.';
    text += digits.substr(0, keep);
  }
  return text + "+00:00";
}

Result<ScheduleInstant> parse_rfc3339_instant(std::string_view text) {
  std::optional<ScheduleInstant> instant = read_rfc3339(text);
  // Here text comes from a stored record and not from an operator, so there is no local-time
  // fallback and the error kind is invalid data.
  if (!instant) return Error("invalid RFC 3339 date-time with offset", ErrorKind::invalid_data);
  return *instant;
}

Result<ScheduledJob> read_job_record(std::string_view bytes) {
  ScheduledJob job;
  // The policy is read and then dropped, and the server clock need only be present as a map;
  // neither reaches the returned job.
  std::string policy;
  const json_record::Field fields[] = {
      json_record::field("schema", job.schema),
      json_record::field("id", job.id),
      json_record::field("executable", job.executable),
      json_record::field("at_utc", job.at_utc),
      {"server_clock", json_record::Presence::required, [](json_record::ValueReader& in) { return in.map(); }},
      json_record::field("policy", policy),
  };
  KESTRO_TRY(json_record::read_document(bytes, [&](json_record::ValueReader& in) { return in.record("Job", fields); }));
  return job;
}

Result<std::string> job_record_text(const std::string& id, const std::string& executable, std::int64_t at_second,
                                    const Json& server_clock) {
  if (!is_valid_utf8(executable)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_input);
  Json job = Json::object();
  job["schema"] = kJobSchema;
  job["id"] = id;
  job["executable"] = executable;
  // Written in whole seconds in a form that parse_rfc3339_instant reads back, so the job run
  // arrives at the same second that the timer was made for.
  job["at_utc"] = utc_second_text(at_second);
  job["server_clock"] = server_clock;
  job["policy"] = kJobPolicy;
  return job.dump(2);
}

platform::UnitScope scheduler_scope() noexcept {
  // Root registers with the system manager, anyone else with their own user manager. Registration
  // and removal must run with the same scope to find the same units.
  return ::geteuid() == 0 ? UnitScope::system : UnitScope::user;
}

std::string job_timer_name(std::string_view id) {
  return "KestroHTTP-update-" + std::string(id) + ".timer";
}

std::string job_service_name(std::string_view id) {
  return "KestroHTTP-update-" + std::string(id) + ".service";
}

std::string job_timer_text(std::int64_t at_second) {
  // The text depends on the second alone, and remove_job_units relies on that to recognise the
  // file. A calendar value looks like "2030-01-02 03:04:00 UTC"; Persistent makes systemd catch up
  // on a start missed while the machine was off.
  const std::vector<platform::UnitSection> sections = {
      {"Unit", {{"Description", "KestroHTTP scheduled update"}}},
      {"Timer",
       {{"OnCalendar", civil_text(civil_time(at_second), ' ', true) + " UTC"},
        {"AccuracySec", "1s"},
        {"Persistent", "true"}}},
      {"Install", {{"WantedBy", "timers.target"}}}};
  // Fixed texts only: nothing here can be refused.
  return *platform::unit_text(sections);
}

Result<std::string> job_service_text(const std::string& executable, const std::string& record) {
  // The record path is passed back to run_internal_update_job by this command line. Changing the
  // executable or record text changes the unit text, and the removal would then no longer
  // recognise the file.
  const std::vector<std::string> argv = {executable, "--internal-update-job", record};
  const std::string exec_start = KESTRO_TRY(platform::exec_command_line(argv));
  const std::vector<platform::UnitSection> sections = {
      {"Unit", {{"Description", "KestroHTTP scheduled update"}}},
      {"Service",
       {{"Type", "oneshot"},
        {"ExecStart", exec_start},
        // The apply script that the job starts outlives the job's unit.
        {"KillMode", "process"},
        {"TimeoutStartSec", "900"},
        {"Environment", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
        {"Environment", "LANG=C.UTF-8"},
        {"WorkingDirectory", "/"}}}};
  return platform::unit_text(sections);
}

asio::awaitable<Result<std::string>> run_scheduler_command(std::string program, std::vector<std::string> args,
                                                           std::vector<std::string> environment,
                                                           std::chrono::milliseconds timeout) {
  // The blocking run gets a thread of its own, so the caller's event loop stays free. The lambda
  // may capture the parameters by reference because they live in the coroutine frame, which is
  // suspended until the run is done.
  asio::thread_pool pool(1);
  const asio::any_io_executor blocking = pool.get_executor();
  std::optional<Result<std::string>> result = co_await run_blocking(blocking, [&] {
    return run_scheduler_blocking(program, args, environment, timeout);
  });
  pool.join();
  co_return std::move(*result);
}

asio::awaitable<Result<std::string>> run_scheduler_systemctl(UnitScope scope, std::vector<std::string> args,
                                                             std::chrono::milliseconds timeout) {
  // The option goes in front of the systemctl verb, so callers pass the same arguments for both
  // scopes.
  if (scope == UnitScope::user) args.insert(args.begin(), "--user");
  // Named arguments: no temporary with a destructor may live inside a co_await expression.
  std::string program(platform::systemctl_program());
  std::vector<std::string> environment = scheduler_environment(scope);
  Result<std::string> run =
      co_await run_scheduler_command(std::move(program), std::move(args), std::move(environment), timeout);
  co_return run;
}

namespace {

// Removes the unit file `name` when it holds `text`; a missing file is no error.
Status remove_written_unit(UnitScope scope, const std::string& name, const std::string& text) {
  Result<FileHandle> opened = platform::open_unit_file(scope, name);
  if (!opened) {
    // A file that is already gone counts as removed, so a cleanup after a partial registration can
    // run through.
    if (opened.error().kind() == ErrorKind::not_found) return ok();
    return std::move(opened).error();
  }
  // One byte more than expected is read, so a file that begins with the text but goes on after it
  // compares as different.
  const std::string held = KESTRO_TRY(read_up_to(*opened, text.size() + 1));
  const FileFacts facts = KESTRO_TRY(file_facts(*opened));
  if (held != text)
    return Error("unit file " + name + " is no longer the file written by this program", ErrorKind::already_exists);
  // Passes on the identity of the file whose content was just compared, and not its name alone.
  return platform::remove_unit_file(scope, name, facts.identity);
}

}  // namespace

asio::awaitable<Status> register_job_units(UnitScope scope, std::string id, std::string executable,
                                           std::string record, std::int64_t at_second) {
  const std::string timer = job_timer_name(id);
  const std::string service = job_service_name(id);
  const std::string timer_text = job_timer_text(at_second);
  // Built before systemd is asked or any file written, so a path that can't be put on a command
  // line fails without a trace.
  const std::string service_text = KESTRO_CO_TRY(job_service_text(executable, record));

  // A name systemd knows in any way (a unit file elsewhere, a mask, a transient unit) is refused.
  std::vector<std::string> show = {"show", "--property=LoadState", "--", timer, service};
  Result<std::string> shown = co_await run_scheduler_systemctl(scope, std::move(show));
  if (!shown) co_return std::move(shown).error();
  const std::vector<platform::UnitProperties> units = KESTRO_CO_TRY(platform::parse_systemctl_show(*shown));
  // The units come in the order of the request, timer first, which is why index 0 names the timer.
  // A unit without a LoadState reads as empty and is refused too.
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::string_view loaded = units[i].value("LoadState").value_or("");
    if (loaded != "not-found")
      co_return Error("unit " + (i == 0 ? timer : service) + " is known to systemd (LoadState=" + std::string(loaded) +
                          ")",
                      ErrorKind::already_exists);
  }
  // The service is created before the timer, so there is never a timer file whose service is
  // missing.
  KESTRO_CO_TRY(platform::create_unit_file(scope, service, service_text));
  if (Result<FileIdentity> created = platform::create_unit_file(scope, timer, timer_text); !created) {
    (void)remove_written_unit(scope, service, service_text);
    co_return std::move(created).error();
  }
  // systemd must reread its unit files before it can enable the new timer; the enable step runs
  // only when the reload succeeded.
  std::vector<std::string> reload = {"daemon-reload"};
  std::vector<std::string> enable = {"enable", "--now", "--", timer};
  Result<std::string> started = co_await run_scheduler_systemctl(scope, std::move(reload));
  if (started) started = co_await run_scheduler_systemctl(scope, std::move(enable));
  if (!started) {
    // No half-registered job is left to fire later: the failure is what the operator sees.
    (void)co_await remove_job_units(scope, id, executable, record, at_second);
    co_return std::move(started).error();
  }
  co_return ok();
}

asio::awaitable<Status> remove_job_units(UnitScope scope, std::string id, std::string executable, std::string record,
                                         std::int64_t at_second, std::chrono::milliseconds budget) {
  // One budget covers both systemctl calls: the second gets what the first and the file removals
  // have left.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const std::string timer = job_timer_name(id);
  // Computed before anything is changed, so a failure here leaves the registration as it was.
  const std::string service_text = KESTRO_CO_TRY(job_service_text(executable, record));
  // Only the timer is stopped: the service may be this very job, which a stop would kill.
  std::vector<std::string> disable = {"disable", "--now", "--", timer};
  Result<std::string> disabled = co_await run_scheduler_systemctl(scope, std::move(disable), remaining(deadline));
  if (!disabled) co_return std::move(disabled).error();
  // The timer is already stopped and disabled here. Each file is deleted only if it still holds
  // the text rebuilt from these arguments, so they must be the ones used at registration; an
  // edited file stops the removal with an error.
  KESTRO_CO_TRY(remove_written_unit(scope, timer, job_timer_text(at_second)));
  KESTRO_CO_TRY(remove_written_unit(scope, job_service_name(id), service_text));
  // Makes systemd forget the deleted files.
  std::vector<std::string> reload = {"daemon-reload"};
  Result<std::string> reloaded = co_await run_scheduler_systemctl(scope, std::move(reload), remaining(deadline));
  if (!reloaded) co_return std::move(reloaded).error();
  co_return ok();
}

asio::awaitable<Result<Json>> schedule_update(std::string text) {
  // One instant serves for both the zone lookup and the test that the time is in the future.
  // Nothing is written until the time has been accepted.
  const ScheduleInstant now = current_instant();
  Result<ScheduleInstant> at = parse_schedule_time(text, now, server_zone(now));
  if (!at) co_return std::move(at).error();
  Result<std::int64_t> second = whole_schedule_second(*at);
  if (!second) co_return std::move(second).error();

  const std::string engine = KESTRO_CO_TRY(updates::installed_engine_path());
  const std::string state = KESTRO_CO_TRY(updates::private_update_state_dir(engine));
  // The same nonce names the record file and both units, and the job run checks that the record's
  // file name and id agree.
  const std::string id = KESTRO_CO_TRY(updates::update_nonce());
  const std::string record = state + "/schedule-" + id + ".json";
  const Json clock = server_clock_json();
  const std::string record_text = KESTRO_CO_TRY(job_record_text(id, engine, *second, clock));
  // The record must be on disk before the timer exists, since a time only a second away could
  // start the job at once.
  KESTRO_CO_TRY(platform::write_file_durably(record, record_text));
  const std::string record_argument = KESTRO_CO_TRY(updates::path_to_argument_text(record));
  Status registered = co_await register_job_units(scheduler_scope(), id, engine, record_argument, *second);
  if (!registered) co_return std::move(registered).error();

  Json result = Json::object();
  result["at_utc"] = utc_second_text(*second);
  result["job"] = record;
  result["manager"] = "Windows Task Scheduler one-shot job";
  result["policy"] = kJobPolicy;
  result["scheduled"] = true;
  result["server_clock"] = clock;
  co_return result;
}

asio::awaitable<Status> run_internal_update_job(std::string path) {
  const std::string engine = KESTRO_CO_TRY(updates::installed_engine_path());
  const std::string state = KESTRO_CO_TRY(updates::private_update_state_dir(engine));
  std::string given = path;
  // A relative path is resolved against the current directory, because the later comparison with
  // the state directory needs an absolute one.
  if (given.empty() || given.front() != '/') {
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    if (failed) co_return Error::from_errno(failed.value());
    given = absolute.string();
  }
  // The link test must come before canonical_path, which resolves links and would hide that the
  // given path was one.
  const FileFacts link = KESTRO_CO_TRY(link_facts(given));
  if (link.kind == FileKind::symlink) co_return Error("update state cannot be a symlink");
  KESTRO_CO_TRY(platform::attest_private_path(given));
  const std::string canonical = KESTRO_CO_TRY(canonical_path(given));
  const std::vector<std::string_view> parts = path_components(canonical);
  std::string parent;
  // Joins all components but the last: "/a/b/c.json" gives "/a/b". A file directly below the root
  // has fewer than two components and is refused.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + std::string(parts[i]);
  if (parts.size() < 2 || !same_path(parent, state))
    co_return Error("schedule record must be inside this installation's private update state");
  KESTRO_CO_TRY(updates::check_update_state_not_symlink(canonical));
  const FileHandle file = KESTRO_CO_TRY(open_regular_file(canonical));
  const FileFacts facts = KESTRO_CO_TRY(file_facts(file));
  if (facts.size > kJobRecordBound) co_return Error("schedule record exceeds bound");
  // Reads one byte past the bound, so a file that grew after its size was taken is still caught by
  // the check below.
  const std::string bytes = KESTRO_CO_TRY(read_up_to(file, kJobRecordBound + 1));
  if (bytes.size() > kJobRecordBound) co_return Error("schedule record exceeds bound");
  const ScheduledJob job = KESTRO_CO_TRY(read_job_record(bytes));

  const std::string_view file_name = parts.back();
  // The id's shape is checked before the id is used in the result path and unit names. The file
  // name must repeat the id, so a record copied under another name is refused, as is one made for
  // another executable.
  if (job.schema != kJobSchema || !same_path(job.executable, engine) || !hexadecimal_id(job.id) ||
      file_name != "schedule-" + job.id + ".json")
    co_return Error("schedule identity does not match this executable");
  const ScheduleInstant at = KESTRO_CO_TRY(parse_rfc3339_instant(job.at_utc));
  // Started early (by hand: the timer never fires early), the job leaves everything as it is.
  if (current_instant() < at) co_return ok();
  const std::string outcome_path = state + "/schedule-" + job.id + ".result.json";
  // An existing result means this job has already run. Any entry of that name counts, and the
  // update is not started a second time.
  if (link_facts(outcome_path)) co_return ok();

  UpdateAction install_now{UpdateActionKind::auto_install, {}};
  Status checked = co_await run_update_check(std::move(install_now));
  const ScheduleInstant completed = current_instant();
  Json outcome = Json::object();
  outcome["completed_at"] = utc_instant_text(completed);
  // A failed update is recorded as well, with its message, so the result file exists after either
  // outcome.
  outcome["error"] = checked ? Json(nullptr) : Json(checked.error().message());
  outcome["scheduled_at"] = job.at_utc;
  outcome["success"] = static_cast<bool>(checked);
  // Written before the units are removed: if the removal fails and the job starts again, the
  // result file stops a second update.
  KESTRO_CO_TRY(platform::write_file_durably(outcome_path, outcome.dump(2)));

  // The record holds whole seconds, so rounding changes nothing and the timer text comes out as it
  // was registered.
  const std::int64_t at_second = KESTRO_CO_TRY(whole_schedule_second(at));
  Status removed = co_await remove_job_units(scheduler_scope(), job.id, engine, canonical, at_second);
  if (!removed) co_return std::move(removed).error();
  // The update's own failure is returned only after the cleanup, so a failed job doesn't leave its
  // units behind.
  co_return checked;
}

}  // namespace kestro
