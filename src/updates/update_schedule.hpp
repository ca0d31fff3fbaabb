// The server's clock for scheduled updates (update_schedule.cpp): the time an operator asks for,
// read in the server's local time zone, and the description of the clock that the update report
// shows. Then the registration of a scheduled installation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/systemd.hpp"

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

// ---------------------------------------------------------------------------------------------
// Scheduled installation
//
// `schedule_update` writes the job record "schedule-<id>.json" into the update state directory and
// registers a one-shot systemd timer "KestroHTTP-update-<id>.timer" with its service (the system
// manager's for root, else the user's own), which starts this executable with
// `--internal-update-job RECORD` at the record's instant, or at the next boot when the machine was
// off then. `run_internal_update_job` is that run: it proves the record belongs to this
// installation, installs the newest signed release, writes "schedule-<id>.result.json" and removes
// both units.

inline constexpr std::string_view kJobSchema = "kestrohttp-scheduled-update/1";
inline constexpr std::string_view kJobPolicy = "install newest signed compatible release at execution time";
// The largest job record the job reads.
inline constexpr std::uint64_t kJobRecordBound = 65536;
// The limit of one systemctl run, and of the whole removal of a job's units.
inline constexpr std::chrono::seconds kSchedulerTimeout{20};

// The job record as the job reads it ("struct Job": six members, or an array of the six values;
// "server_clock" an object and "policy" a string, neither examined further).
struct ScheduledJob {
  std::string schema;
  std::string id;
  std::string executable;
  std::string at_utc;
};
Result<ScheduledJob> read_job_record(std::string_view bytes);

// The record's text: two-space indentation, no line feed at the end. "path contains invalid
// UTF-8 characters" for an executable path that is not UTF-8.
Result<std::string> job_record_text(const std::string& id, const std::string& executable, std::int64_t at_second,
                                    const Json& server_clock);

// A whole UTC second as "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_second_text(std::int64_t second);
// A UTC instant as "YYYY-MM-DDTHH:MM:SS[.fff[fff[fff]]]+00:00": the fewest of 0, 3, 6 or 9
// fraction digits that show it exactly.
std::string utc_instant_text(ScheduleInstant instant);
// An RFC 3339 date-time with "Z" or an offset ("T", "t" or a blank between date and time), as the
// schedule time reader takes it: "invalid RFC 3339 date-time with offset" otherwise.
Result<ScheduleInstant> parse_rfc3339_instant(std::string_view text);

// The scope of the units this process registers: the system's for root, else the user's.
platform::UnitScope scheduler_scope() noexcept;

// "KestroHTTP-update-<id>.timer" and ".service".
std::string job_timer_name(std::string_view id);
std::string job_service_name(std::string_view id);

// The two unit files of a job. The timer fires once at `at_second` (UTC, accurate to a second)
// and makes up a start missed while the machine was off; the service runs `executable`
// --internal-update-job `record` once, for at most 15 minutes, and leaves what it starts running
// when it ends. check_exec_path's and exec_command_line's refusals.
std::string job_timer_text(std::int64_t at_second);
Result<std::string> job_service_text(const std::string& executable, const std::string& record);

// Runs `program` with `args` (no shell; standard input /dev/null; `environment` its whole
// environment; "/" its working directory) and waits at most `timeout`. Errors: the operating
// system's when it cannot be started, "native scheduler timed out" (it is killed), "native
// schedule registration failed: " + the first 1000 characters of its standard error (invalid UTF-8
// replaced by U+FFFD) for any other end than status 0. Its standard output on success.
boost::asio::awaitable<Result<std::string>> run_scheduler_command(std::string program, std::vector<std::string> args,
                                                                  std::vector<std::string> environment,
                                                                  std::chrono::milliseconds timeout = kSchedulerTimeout);
// systemctl (with "--user" first for the user scope) through run_scheduler_command.
boost::asio::awaitable<Result<std::string>> run_scheduler_systemctl(platform::UnitScope scope,
                                                                    std::vector<std::string> args,
                                                                    std::chrono::milliseconds timeout = kSchedulerTimeout);

// Writes both units of job `id` as new files in the scope's unit directory and starts the timer
// (daemon-reload, enable --now). A unit name systemd already knows is refused ("unit {} is known to
// systemd (LoadState={})") before anything is written. When a step after the files fails, the
// units are disabled and removed again.
boost::asio::awaitable<Status> register_job_units(platform::UnitScope scope, std::string id, std::string executable,
                                                  std::string record, std::int64_t at_second);

// Disables and stops the timer of job `id`, removes both unit files (each only while it holds the
// text registration writes) and reloads the manager, all within one `budget`.
boost::asio::awaitable<Status> remove_job_units(platform::UnitScope scope, std::string id, std::string executable,
                                                std::string record, std::int64_t at_second,
                                                std::chrono::milliseconds budget = kSchedulerTimeout);

// Registers a scheduled installation at the time `text` names (the operator's text, unchanged)
// and returns the ScheduleResult document.
boost::asio::awaitable<Result<Json>> schedule_update(std::string text);

// The mode --internal-update-job: the job record at `path` (relative to the working directory).
boost::asio::awaitable<Status> run_internal_update_job(std::string path);

}  // namespace kestro
