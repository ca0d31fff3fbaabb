// The scheduled installation: the job record and its reader, the two units (checked by
// systemd-analyze verify), the scheduler's runs through the systemctl stand-in, and the built
// program registering a job and running crafted and registered jobs against the mirror origins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "own_loop.hpp"
#include "signed_catalog_fixture.hpp"
#include "support/systemctl_stand_in.hpp"
#include "updates/update_schedule.hpp"

namespace kestro::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets an ordinary test body call a coroutine and use its result like a return value. The task is
// moved because an awaitable cannot be copied.
template <class T>
T schedule_run(asio::awaitable<T> task) {
  return run_on_own_loop(std::move(task));
}

// The two texts have the same type, so swapping them compiles: standard output comes first,
// standard error second.
SystemctlStandIn::Knob schedule_knob(std::string out, std::string err, bool hang, int exit) {
  SystemctlStandIn::Knob knob;
  knob.out = std::move(out);
  knob.err = std::move(err);
  knob.hang = hang;
  knob.exit = exit;
  return knob;
}

// The values are fixed so that whole records can be compared as text. The members stand in
// alphabetical order, the order in which the expected record below prints them.
std::string schedule_clock_text() {
  return R"({
    "example": "2026-12-13 11:27",
    "schedule_format": "f",
    "server_current_time": "2026-12-13 10:27:44 +01:00",
    "server_timezone": "Europe/Berlin",
    "utc_offset": "+01:00"
  })";
}

// A record with the six members in order; `extra` is spliced in before the closing brace.
std::string schedule_record(const std::string& id, const std::string& executable, const std::string& at,
                            const std::string& extra = "") {
  // Only the executable goes through the JSON writer, which escapes quotes and backslashes in a
  // path. The id and the instant are pasted in as they are, so a case can pass "t" for an instant,
  // and `extra` must bring its own leading comma.
  return "{\"schema\": \"kestrohttp-scheduled-update/1\", \"id\": \"" + id + "\", \"executable\": " +
         Json(executable).dump() + ", \"at_utc\": \"" + at + "\", \"server_clock\": " + schedule_clock_text() +
         ", \"policy\": \"install newest signed compatible release at execution time\"" + extra + "}";
}

// 32 lower-case hexadecimal digits, the same form as the ids the program makes for itself, which
// the installation test below checks.
const std::string kScheduleId = "0123456789abcdef0123456789abcdef";

// --------------------------------------------------------------------------------------------
// The record

TEST(ScheduleRecord, WrittenRecordReadsBackAndHostileRecordsAreRefused) {
  const Json clock = Json::parse(schedule_clock_text());
  // 4102567201 is 2100-01-02T10:00:01Z: 2100 begins at 4102444800, and one day, ten hours and one
  // second add 122,401. The same number gives the timer text in the unit test.
  const std::string text = *job_record_text(kScheduleId, "/srv/bin/kestrohttpd", 4102567201, clock);
  // The whole text is compared, so member order, two-space indentation and the missing final line
  // feed are all part of the format.
  EXPECT_EQ(text, "{\n  \"schema\": \"kestrohttp-scheduled-update/1\",\n  \"id\": \"" + kScheduleId +
                      "\",\n  \"executable\": \"/srv/bin/kestrohttpd\",\n  \"at_utc\": \"2100-01-02T10:00:01+00:00\",\n"
                      "  \"server_clock\": {\n    \"example\": \"2026-12-13 11:27\",\n    \"schedule_format\": \"f\",\n"
                      "    \"server_current_time\": \"2026-12-13 10:27:44 +01:00\",\n    \"server_timezone\": "
                      "\"Europe/Berlin\",\n    \"utc_offset\": \"+01:00\"\n  },\n  \"policy\": \"install newest signed "
                      "compatible release at execution time\"\n}");
  Result<ScheduledJob> read = read_job_record(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, kScheduleId);
  EXPECT_EQ(read->executable, "/srv/bin/kestrohttpd");
  EXPECT_EQ(read->at_utc, "2100-01-02T10:00:01+00:00");
  // JSON text has to be valid UTF-8, and 0xff cannot occur in it. The record is refused as a whole
  // rather than written with an altered path, which would name another file.
  EXPECT_EQ(job_record_text(kScheduleId, "/srv/bin/kestro\xff", 4102567201, clock).error().message(),
            "path contains invalid UTF-8 characters");

  // The brackets are left open on purpose. The reader has to stop at its nesting limit while going
  // down, before it reaches the end of the input and could complain about missing brackets
  // instead.
  std::string deep = "{\"a\": ";
  for (int i = 0; i < 200; ++i) deep += "[";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // its start; empty: accepted
  };
  const std::string good = schedule_record(kScheduleId, "/x", "2020-01-01T00:00:00Z");
  // The array form gives the six values by position, and its clock may hold nested values of any
  // kind. White space after the document is accepted, as the line feed in the first case shows,
  // while a second value there is an error. With several members missing, the first one in record
  // order is named.
  const std::vector<Case> cases = {
      {"the array form", "[\"kestrohttp-scheduled-update/1\", \"" + kScheduleId +
                             "\", \"/x\", \"2020-01-01T00:00:00Z\", {\"any\": [1, {\"b\": null}]}, \"p\"]\n",
       ""},
      {"an extra member", schedule_record(kScheduleId, "/x", "t", ", \"run\": \"rm -rf /\""), "unknown field `run`"},
      {"a repeated member", schedule_record(kScheduleId, "/x", "t", ", \"id\": \"" + kScheduleId + "\""),
       "duplicate field `id`"},
      {"a missing member", "{\"schema\": \"s\", \"id\": \"i\"}", "missing field `executable`"},
      {"a clock that is no object", "[\"s\", \"i\", \"/x\", \"t\", \"clock\", \"p\"]",
       "invalid type: string \"clock\", expected a map"},
      {"a policy that is no string", "[\"s\", \"i\", \"/x\", \"t\", {}, 7]", "invalid type: integer `7`, expected a string"},
      {"a deep clock", "[\"s\", \"i\", \"/x\", \"t\", " + deep, "recursion limit exceeded"},
      {"trailing bytes", good + " {}", "trailing characters"},
      {"two documents", good + good, "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ScheduledJob> job = read_job_record(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(job) << job.error().message();
      continue;
    }
    ASSERT_FALSE(job);
    // Just the start is compared, so the reader may add details such as a position after the text.
    EXPECT_TRUE(job.error().message().starts_with(c.error)) << job.error().message();
  }
}

TEST(ScheduleRecord, InstantTexts) {
  EXPECT_EQ(utc_second_text(0), "1970-01-01T00:00:00+00:00");
  // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that lose
  // nothing: 250,000,000 ns gives .250, 1,000 ns gives .000001, and 100 ns needs all nine.
  const std::vector<std::pair<std::uint32_t, std::string>> fractions = {
      {0, "2026-12-17T10:00:00+00:00"},
      {250000000, "2026-12-17T10:00:00.250+00:00"},
      {1000, "2026-12-17T10:00:00.000001+00:00"},
      {123456789, "2026-12-17T10:00:00.123456789+00:00"},
      {100, "2026-12-17T10:00:00.000000100+00:00"},
  };
  for (const auto& [nanoseconds, text] : fractions)
    EXPECT_EQ(utc_instant_text(ScheduleInstant{1797501600, nanoseconds}), text);
  // 12:00 at +02:00 is 10:00 UTC, the 1797501600 used above. A space or a lower-case t may
  // separate date and time, a lower-case z counts as UTC, and .5 becomes 500,000,000 ns.
  EXPECT_EQ(*parse_rfc3339_instant("2026-12-17 12:00:00+02:00"), (ScheduleInstant{1797501600, 0}));
  EXPECT_EQ(*parse_rfc3339_instant("2026-12-17t10:00:00.5z"), (ScheduleInstant{1797501600, 500000000}));
  // An offset is required, because a date-time without one names no definite instant. The second
  // text is complete except for that.
  for (const char* bad : {"2026-12-17 10:00", "2026-12-17T10:00:00", "tomorrow", ""})
    EXPECT_EQ(parse_rfc3339_instant(bad).error().message(), "invalid RFC 3339 date-time with offset") << bad;
}

// --------------------------------------------------------------------------------------------
// The units

// systemd itself takes both units as written: systemd-analyze verify (offline) says nothing.
TEST(ScheduleUnits, SystemdAcceptsBothUnits) {
  // An assertion, not a skip: without the tool this test would prove nothing about systemd, so a
  // machine lacking it fails.
  ASSERT_TRUE(have_program("systemd-analyze"));
  TempDir dir;
  // The verifier looks for the program named in ExecStart, so this has to be a real executable
  // given by its absolute path.
  const std::string executable = fs::canonical(kestro_binary()).string();
  // The space in the directory name puts the quoting to the test: unquoted, systemd would split
  // the path into two arguments. The record itself does not have to exist.
  const std::string record = "/srv/my site/.kestrohttpd-updates/schedule-" + kScheduleId + ".json";
  const std::string timer = job_timer_text(4102567201);
  const std::string service = *job_service_text(executable, record);
  EXPECT_EQ(timer,
            "[Unit]\nDescription=KestroHTTP scheduled update\n\n[Timer]\nOnCalendar=2100-01-02 10:00:01 UTC\n"
            "AccuracySec=1s\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  // KillMode=process matters to the installation: systemd then kills just the main process when
  // the job ends, so the apply script, which swaps the engine after the job has exited, can live
  // on. The working directory and environment are spelled out and so do not depend on who
  // registered the job.
  EXPECT_EQ(service, "[Unit]\nDescription=KestroHTTP scheduled update\n\n[Service]\nType=oneshot\nExecStart=" +
                         platform::quote_exec_argument(executable) + " \"--internal-update-job\" " +
                         platform::quote_exec_argument(record) +
                         "\nKillMode=process\nTimeoutStartSec=900\nEnvironment=PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                         "Environment=LANG=C.UTF-8\nWorkingDirectory=/\n");
  // The files must carry their real names. The timer has no Unit= line, so systemd pairs it with
  // the service that has the same name before the suffix.
  const fs::path timer_file = dir.write(job_timer_name(kScheduleId), timer);
  const fs::path service_file = dir.write(job_service_name(kScheduleId), service);
  const RunResult verified = run({"systemd-analyze", "verify", timer_file.string(), service_file.string()});
  EXPECT_EQ(verified.exit_code, 0);
  // The output is checked besides the exit code because the verifier can print warnings and still
  // exit with 0.
  EXPECT_EQ(verified.out + verified.err, "");
  // systemd's calendar reads the instant as written.
  const RunResult calendar = run({"systemd-analyze", "calendar", "2100-01-02 10:00:01 UTC"});
  EXPECT_NE(calendar.out.find("Normalized form: 2100-01-02 10:00:01 UTC"), std::string::npos) << calendar.out;
  // Such a path is refused when the unit is made, rather than escaped into a unit that might start
  // something else.
  EXPECT_EQ(job_service_text("/srv/a'b", record).error().message(),
            "systemd cannot run an executable whose path holds a backslash, quote or dollar sign");
}

// --------------------------------------------------------------------------------------------
// The scheduler's runs

class SchedulerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemctlStandIn::available()) GTEST_SKIP() << "built without the systemctl stand-in";
    stand_in_ = std::make_unique<SystemctlStandIn>();
  }
  // The default limit is generous so that a slow machine does not turn other tests into timeouts.
  // The test of the limit passes its own short one.
  Result<std::string> systemctl_run(std::vector<std::string> args, std::chrono::milliseconds limit = 20s) {
    return schedule_run(run_scheduler_systemctl(platform::UnitScope::system, std::move(args), limit));
  }
  std::unique_ptr<SystemctlStandIn> stand_in_;
};

TEST_F(SchedulerStandIn, FailuresCarryTheFirstThousandCharactersOfStandardError) {
  struct Case {
    std::string name;
    std::string err;
    std::string message;
  };
  std::string long_text;
  // The letters cycle through the alphabet, so a message cut from the wrong end or shifted by a
  // few characters would not match the expected first 1,000.
  for (int i = 0; i < 1500; ++i) long_text += static_cast<char>('a' + i % 26);
  std::string accented;  // 1,200 two-byte characters
  for (int i = 0; i < 1200; ++i) accented += "\xc3\xa9";
  // The second case tells characters from bytes. One thousand two-byte characters are 2,000 bytes,
  // while a cut at 1,000 bytes would leave just 500 of them.
  const std::vector<Case> cases = {
      {"1,500 characters", long_text, long_text.substr(0, 1000)},
      {"characters, not bytes", accented, accented.substr(0, 2000)},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemctlStandIn::Knob failing;
    failing.err = c.err;
    failing.exit = 4;
    stand_in_->set_knob("daemon-reload", "", failing);
    Result<std::string> r = systemctl_run({"daemon-reload"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "native schedule registration failed: " + c.message);
  }
  // Invalid UTF-8 is replaced, nothing else is changed.
  Result<std::string> shell = schedule_run(run_scheduler_command(
      "/bin/sh", {"-c", "printf 'out\\n'; printf ' bad \\377\\376 end\\n\\n' >&2; exit 3"}, {"PATH=/usr/bin:/bin"}));
  // The bytes \377 and \376 each become one U+FFFD, written ef bf bd in UTF-8. The second space
  // after the colon and the two line feeds belong to the command's own output, so the text must
  // not be trimmed.
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), "native schedule registration failed:  bad \xef\xbf\xbd\xef\xbf\xbd end\n\n");
  // Standard output is ignored; the run is the argv given, in "/" with the fixed environment.
  stand_in_->set_knob("daemon-reload", "", schedule_knob("noise\n", "", false, 0));
  EXPECT_TRUE(systemctl_run({"daemon-reload"}));
  const nlohmann::json call = stand_in_->calls().back();
  EXPECT_EQ(call["argv"], nlohmann::json({"daemon-reload"}));
  EXPECT_EQ(call["cwd"], "/");
  EXPECT_EQ(call["env"]["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
  // HOME is normally set for the test process, so its absence shows that the environment is
  // replaced and not added to.
  EXPECT_FALSE(call["env"].contains("HOME"));
}

TEST_F(SchedulerStandIn, AHangingSchedulerIsKilledAtTheLimit) {
  stand_in_->set_knob("enable", "", schedule_knob("", "", true, 0));
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> r = systemctl_run({"enable", "--now", "x.timer"}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native scheduler timed out");
  // Ten seconds leave room for a slow machine but lie below the helper's 20 s default, so passing
  // means that the 300 ms limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A program that cannot be started is the operating system's error.
  Result<std::string> missing =
      schedule_run(run_scheduler_command("/nonexistent/systemctl", {}, {"PATH=/usr/bin"}, 1s));
  // A failed start must give the plain system message, without the "native schedule registration
  // failed" prefix that a command which ran and failed gets.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(SchedulerStandIn, TakenUnitNamesAreRefusedAndAFailedStartLeavesNoUnits) {
  const fs::path units = stand_in_->unit_directory(platform::UnitScope::system);
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  // Just the service name is taken and the timer name is free. Registration has to look at both
  // before it writes either, or the timer would be left behind.
  std::ofstream(units / job_service_name(other_id)) << "[Service]\nExecStart=/bin/true\n";
  Status taken = schedule_run(register_job_units(platform::UnitScope::system, other_id, "/srv/bin/kestrohttpd",
                                                 "/srv/bin/.kestrohttpd-updates/schedule-" + other_id + ".json",
                                                 4102567201));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "unit " + job_service_name(other_id) + " is known to systemd (LoadState=loaded)");
  EXPECT_FALSE(fs::exists(units / job_timer_name(other_id)));
  EXPECT_EQ(read_file(units / job_service_name(other_id)), "[Service]\nExecStart=/bin/true\n");

  // Here the names are free and the failure comes at the enable step, by which time the unit files
  // have been written. Registration then has to take both away again.
  stand_in_->set_knob("enable", "", schedule_knob("", "Failed to enable unit\n", false, 1));
  Status failed = schedule_run(register_job_units(platform::UnitScope::system, kScheduleId, "/srv/bin/kestrohttpd",
                                                  "/srv/bin/.kestrohttpd-updates/schedule-" + kScheduleId + ".json",
                                                  4102567201));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "native schedule registration failed: Failed to enable unit\n");
  EXPECT_FALSE(fs::exists(units / job_timer_name(kScheduleId)));
  EXPECT_FALSE(fs::exists(units / job_service_name(kScheduleId)));
}

// --------------------------------------------------------------------------------------------
// The built program

const std::string kSchedulePackagePath = "/downloads/kestrohttp/0.4.1/";

// The engine stand-in's bytes set to answer --version with 0.4.1.
std::string schedule_stub_engine() {
  // The bytes after the marker are a field inside the built binary. Overwriting them in place
  // keeps the length and every offset of the executable, so it still runs.
  constexpr std::string_view marker = "KESTRO-STUB-MODE:";
  std::string bytes = read_file(build_dir() / "tests" / "update_engine_stub");
  const std::size_t at = bytes.find(marker);
  // Without this check the position would be npos and the replacement would be aimed at a
  // meaningless offset. Throwing ends the test with a clear reason.
  if (at == std::string::npos) throw std::runtime_error("engine stub marker not found");
  std::string field = "print-0.4.1";
  // The 11 characters are padded with 21 NUL bytes to 32, so nothing of the field's former content
  // is left behind the new text.
  field.resize(32, '\0');
  bytes.replace(at + marker.size(), field.size(), field);
  return bytes;
}

class MirrorOriginScheduledJob : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    if (!SystemctlStandIn::available()) GTEST_SKIP() << "built without the systemctl stand-in";
    stand_in_ = std::make_unique<SystemctlStandIn>();
    origins_ = std::make_unique<MirrorOrigins>();
    const fs::path bin = tree_.mkdir("srv/bin");
    std::error_code linked;
    // A hard link saves copying the binary but cannot cross file systems, so a failure falls back
    // to a copy. The error_code overload keeps that expected failure from throwing.
    fs::create_hard_link(kestro_binary(), bin / "kestrohttpd", linked);
    if (linked) fs::copy_file(kestro_binary(), bin / "kestrohttpd");
    // The program reports resolved paths and the tests compare them as text, so links in the
    // temporary directory's path have to be resolved here too.
    engine_ = fs::canonical(bin / "kestrohttpd");
    // Just the path is worked out. The directory is made later, by the program when it schedules a
    // job or by craft_record.
    state_ = engine_.parent_path() / ".kestrohttpd-updates";
    units_ = stand_in_->unit_directory(platform::UnitScope::system);
  }

  // Serves a signed 0.4.1 catalog whose package holds the engine stand-in.
  void publish() {
    TempDir work;
    const fs::path engine_file = work.write("kestrohttpd", schedule_stub_engine());
    fs::permissions(engine_file, fs::perms(0755));
    // The name is put together from the same platform values as the program's own, so the package
    // fits the machine the test runs on.
    const std::string file = artifact_file_name(platform::host_os(), platform::build_arch(), platform::host_libc());
    const RunResult tar = run({"tar", "-czf", (work.path() / file).string(), "-C", work.path().string(), "kestrohttpd"});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
    // The package is taken into memory because the work directory lasts only until this function
    // returns, while the origin serves the bytes afterwards.
    const std::string package = read_file(work.path() / file);
    // Size and digest are computed from the package just made. They cannot be constants, since tar
    // stores the file's modification time and the bytes differ from run to run.
    Json artifact = own_platform_artifact();
    artifact["bytes"] = package.size();
    artifact["sha256"] = to_hex(sha256(package));
    artifact["url"] = mirror_origins()[0] + kSchedulePackagePath + file;
    origins_->serve(kSchedulePackagePath + file, package);
    // The catalog is signed last, over the exact text that holds the final size, digest and URL. A
    // change to the artifact after this would not reach the served catalog.
    origins_->serve(std::string(kUpdateCatalogPath),
                    signed_envelope(update_catalog_payload("0.4.1", Json::array({artifact})).dump()));
  }

  RunResult engine_run(const std::vector<std::string>& args, const fs::path& program = {}) const {
    // Without a program given, the installation's own engine runs, so after an update the same
    // call starts the new one.
    std::vector<std::string> argv = {program.empty() ? engine_.string() : program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = 180s;
    return run(argv, options);
  }

  // The private state directory with a record of `at` under the name for `id`; its path.
  fs::path craft_record(const std::string& id, const std::string& at, const std::string& name = "") const {
    fs::create_directories(state_);
    // The state must be private to its owner. The mode is set explicitly because the one from
    // create_directories depends on the umask.
    fs::permissions(state_, fs::perms::owner_all);
    // A name given by the caller lets the file name and the id inside disagree, which one of the
    // refusal cases needs.
    const fs::path path = state_ / (name.empty() ? "schedule-" + id + ".json" : name);
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // record is on disk before the mode is set and the path returned.
    std::ofstream(path) << schedule_record(id, engine_.string(), at);
    // Under a usual umask the new file would be readable by others, and such a record is refused,
    // as a case below shows.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // Both units of a job, written and started as registration does.
  void register_units(const std::string& id, const fs::path& record, std::int64_t at_second) const {
    // This uses the real registration, so the unit files are exactly those the job later expects
    // to find. at_second has to be the record's instant rounded up to a whole second.
    Status registered = schedule_run(
        register_job_units(platform::UnitScope::system, id, engine_.string(), record.string(), at_second));
    // A failed ASSERT leaves just this helper and not the test that called it; the failure is
    // still recorded.
    ASSERT_TRUE(registered) << registered.error().message();
  }

  std::vector<std::string> unit_files() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(units_))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The complete argument list has to match, so a call with an extra or missing option does not
  // count.
  bool recorded(const std::vector<std::string>& argv) const {
    for (const std::vector<std::string>& call : stand_in_->call_argvs())
      if (call == argv) return true;
    return false;
  }

  TempDir tree_;
  std::unique_ptr<SystemctlStandIn> stand_in_;
  std::unique_ptr<MirrorOrigins> origins_;
  fs::path engine_, state_, units_;
};

TEST_F(MirrorOriginScheduledJob, ScheduleInstallRegistersTheRecordAndBothUnits) {
  // Just a catalog is served and no package is published: scheduling looks at the catalog now and
  // leaves the installation to the job.
  origins_->serve(std::string(kUpdateCatalogPath), signed_update_catalog("0.4.1"));
  // Midnight UTC two days on. 10:00 on that day is at least 34 hours away in UTC and stays in the
  // future in any time zone, so neither case can turn into a past instant while the test runs.
  const auto tomorrow = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days{2};
  const std::string day =
      utc_second_text(std::chrono::duration_cast<std::chrono::seconds>(tomorrow.time_since_epoch()).count()).substr(0, 10);
  struct Case {
    std::string text;
    std::string at_utc;
    std::string calendar;
  };
  // Timers work in whole seconds, so a fraction is rounded up: 10:00:00.250 becomes 10:00:01, and
  // the job cannot start before the requested instant. The second text has no offset, so its UTC
  // value depends on the machine and is left empty here.
  const std::vector<Case> cases = {
      {day + "T10:00:00.250Z", day + "T10:00:01+00:00", day + " 10:00:01 UTC"},
      {day + " 10:00", "", ""},  // server-local: whatever the zone, a whole minute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RunResult r = engine_run({"--check-update", "--schedule-install", c.text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Standard output holds two JSON documents. The first ends at a closing brace in column one;
    // inner braces are indented and cannot match. Skipping these three characters leaves the
    // second document.
    const std::size_t end = r.out.find("\n}\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    const Json result = Json::parse(r.out.substr(end + 3));
    // Printing the parsed value again must give the same text, which checks the layout up to the
    // last character.
    EXPECT_EQ(r.out.substr(end + 3), pretty_json(result));
    // The whole key list is compared, so an added member fails as well as a missing one.
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at_utc", "job", "manager", "policy", "scheduled", "server_clock"}));
    EXPECT_EQ(result["manager"], "Windows Task Scheduler one-shot job");
    EXPECT_EQ(result["policy"], "install newest signed compatible release at execution time");
    EXPECT_EQ(result["scheduled"], true);
    if (!c.at_utc.empty()) {
      EXPECT_EQ(result["at_utc"], c.at_utc);
    }
    const fs::path job = result["job"].get<std::string>();
    EXPECT_EQ(job.parent_path(), state_);
    const std::string name = job.filename().string();
    ASSERT_TRUE(name.starts_with("schedule-") && name.ends_with(".json")) << name;
    // The prefix "schedule-" is 9 characters long and the id takes the 32 after it.
    const std::string id = name.substr(9, 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The record: the engine, the instant and the clock of the result, private, no final line feed.
    const std::string record = read_file(job);
    EXPECT_FALSE(record.ends_with("\n"));
    const Json stored = Json::parse(record);
    EXPECT_EQ(stored["executable"], engine_.string());
    EXPECT_EQ(stored["at_utc"], result["at_utc"]);
    EXPECT_EQ(stored["server_clock"], result["server_clock"]);
    struct stat st {};
    ASSERT_EQ(::stat(job.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Both units, the timer at the record's instant, enabled and started.
    const std::int64_t second = parse_rfc3339_instant(stored["at_utc"].get<std::string>())->seconds;
    EXPECT_EQ(read_file(units_ / job_timer_name(id)), job_timer_text(second));
    if (!c.calendar.empty()) {
      EXPECT_NE(read_file(units_ / job_timer_name(id)).find("OnCalendar=" + c.calendar + "\n"), std::string::npos);
    }
    EXPECT_EQ(read_file(units_ / job_service_name(id)), *job_service_text(engine_.string(), job.string()));
    // The "--" ends systemctl's options, so a unit name could not be taken for one.
    EXPECT_TRUE(recorded({"enable", "--now", "--", job_timer_name(id)}));
    EXPECT_EQ(stand_in_->unit_state(job_timer_name(id)).value("active", ""), "active");

    // Started before its instant, the job changes nothing and leaves the timer armed.
    const RunResult early = engine_run({"--internal-update-job", job.string()});
    EXPECT_EQ(early.exit_code, 0) << early.err;
    EXPECT_EQ(early.out + early.err, "");
    // An outcome file here would do harm later: a job that finds one treats itself as done, so the
    // run at the due time would install nothing.
    EXPECT_FALSE(fs::exists(state_ / ("schedule-" + id + ".result.json")));
    EXPECT_TRUE(fs::exists(units_ / job_timer_name(id)));
  }

  // A scheduler that fails: its error text, cut to 1,000 characters; the record stays, no unit does.
  stand_in_->set_knob("enable", "", schedule_knob("", std::string(1500, 'e'), false, 1));
  // The units of the two cases above are still registered, so the listing after the failure is
  // compared with this one and not with an empty list.
  const std::vector<std::string> before = unit_files();
  const RunResult failed = engine_run({"--check-update", "--schedule-install", day + "T11:00:00Z"});
  EXPECT_EQ(failed.exit_code, 1);
  // Of the 1,500 letters 1,000 remain. The prefix does not count towards the limit.
  EXPECT_EQ(failed.err, "Error: native schedule registration failed: " + std::string(1000, 'e') + "\n");
  EXPECT_EQ(unit_files(), before);
}

TEST_F(MirrorOriginScheduledJob, HostileRecordsAreRefusedAndNothingRuns) {
  // The instant is long past, so a record that was wrongly accepted would be due at once and would
  // show itself by asking for a catalog.
  const std::string past = "2020-01-01T00:00:00+00:00";
  // This record is not run itself. It is the source for the link and the copies, each of which
  // then differs from a good record in one respect.
  const fs::path valid = craft_record(kScheduleId, past);
  TempDir other_tree;
  const fs::path other_state = other_tree.mkdir(".kestrohttpd-updates");
  // Both directories get owner-only modes, so the location is the one thing wrong with this record
  // and a mode check cannot be what refuses it.
  fs::permissions(other_tree.path(), fs::perms::owner_all);
  fs::permissions(other_state, fs::perms::owner_all);
  fs::copy_file(valid, other_state / valid.filename());
  const fs::path link = state_ / ("schedule-" + std::string(32, 'a') + ".json");
  fs::create_symlink(valid, link);
  const fs::path renamed = state_ / ("schedule-" + std::string(32, 'b') + ".json");
  // The copy keeps the private mode of its source. Its content still has the id of the original,
  // while its name has another.
  fs::copy_file(valid, renamed);
  // The id in upper case, the name in lower case.
  craft_record(std::string(32, 'C'), past, "schedule-" + std::string(32, 'c') + ".json");
  const fs::path foreign = state_ / ("schedule-" + std::string(32, 'd') + ".json");
  {
    // Id and file name agree here, so the executable's path is the only mismatch.
    std::ofstream(foreign) << schedule_record(std::string(32, 'd'), "/usr/local/bin/kestrohttpd", past);
    fs::permissions(foreign, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path big = state_ / ("schedule-" + std::string(32, 'e') + ".json");
  std::string oversized = schedule_record(std::string(32, 'e'), engine_.string(), past);
  // Spaces after a JSON document are valid, so the size alone is at fault. The limit is 64 * 1024
  // = 65,536 bytes, and this is one more.
  oversized.resize(65537, ' ');
  std::ofstream(big) << oversized;
  fs::permissions(big, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path exact = state_ / ("schedule-" + std::string(32, 'f') + ".json");
  {
    // Exactly at the limit the record has to be read. Its instant in the year 2999 makes the
    // accepted job end quietly instead of starting an update.
    std::string bytes = schedule_record(std::string(32, 'f'), engine_.string(), "2999-01-01T00:00:00Z");
    bytes.resize(65536, ' ');
    std::ofstream(exact) << bytes;
    fs::permissions(exact, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path open_record = state_ / ("schedule-" + std::string(32, '1') + ".json");
  fs::copy_file(valid, open_record);
  // The content and the place are not what this case is about: the mode 0644 alone, readable by
  // others, has to lead to an error.
  fs::permissions(open_record, fs::perms(0644));

  struct Case {
    std::string name;
    fs::path path;
    std::string error;  // empty: success; "*": any error
  };
  const std::vector<Case> cases = {
      {"a link to a valid record", link, "update state cannot be a symlink"},
      {"a renamed copy", renamed, "schedule identity does not match this executable"},
      {"an id in other letters than the name", state_ / ("schedule-" + std::string(32, 'c') + ".json"),
       "schedule identity does not match this executable"},
      {"another executable's record", foreign, "schedule identity does not match this executable"},
      {"another installation's record", other_state / valid.filename(),
       "schedule record must be inside this installation's private update state"},
      {"65,537 bytes", big, "schedule record exceeds bound"},
      {"a record others may read", open_record, "*"},
      {"65,536 bytes, not yet due", exact, ""},
      {"a missing record", state_ / "schedule-none.json", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = engine_run({"--internal-update-job", c.path.string()});
    EXPECT_EQ(r.exit_code, c.error.empty() ? 0 : 1) << r.err;
    if (c.error.empty()) {
      EXPECT_EQ(r.err, "");
    } else if (c.error == "*") {
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    } else {
      // Just the first line is compared, so the program may print further lines after the main
      // error.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.error) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  // No catalog was asked for, no outcome written, no systemctl run.
  EXPECT_TRUE(origins_->requests(std::string(kUpdateCatalogPath)).empty());
  for (const fs::directory_entry& entry : fs::directory_iterator(state_))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".result.json")) << entry.path();
  // Neither the refused records nor the accepted one that is not yet due may lead to a systemctl
  // call.
  EXPECT_TRUE(stand_in_->call_argvs().empty());
}

TEST_F(MirrorOriginScheduledJob, ADueJobInstallsRecordsItsOutcomeAndRemovesItsUnits) {
  publish();
  const fs::path record = craft_record(kScheduleId, "2020-01-01T10:00:00Z");
  // 1577872800 is 2020-01-01T10:00:00Z, the instant in the record, so the timer agrees with the
  // record it belongs to.
  register_units(kScheduleId, record, 1577872800);
  const fs::path outcome = state_ / ("schedule-" + kScheduleId + ".result.json");

  const RunResult r = engine_run({"--internal-update-job", record.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The update check's report and the installation's hand-over.
  const std::size_t end = r.out.find("\n}\n");
  ASSERT_NE(end, std::string::npos) << r.out;
  const Json applied = Json::parse(r.out.substr(end + 3));
  // The job has not replaced the engine yet when it reports: a running program hands the swap to a
  // script that acts after it has exited.
  EXPECT_EQ(applied["applying_after_command_exit"], true);
  const Json written = Json::parse(read_file(outcome));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "error", "scheduled_at", "success"}));
  // On success the error member is still written, as null, so a reader finds the same four members
  // in either outcome.
  EXPECT_EQ(written["error"], nullptr);
  EXPECT_EQ(written["success"], true);
  // The text is taken over from the record as it stands, with its "Z". completed_at is written by
  // the program itself and so ends in "+00:00".
  EXPECT_EQ(written["scheduled_at"], "2020-01-01T10:00:00Z");
  const std::string completed = written["completed_at"];
  EXPECT_TRUE(completed.ends_with("+00:00")) << completed;
  EXPECT_TRUE(parse_rfc3339_instant(completed)) << completed;
  EXPECT_FALSE(read_file(outcome).ends_with("\n"));
  // The timer disabled and stopped (never the job's own service), both units gone, the manager reloaded.
  for (const std::vector<std::string>& call : stand_in_->call_argvs())
    EXPECT_FALSE(std::find(call.begin(), call.end(), "stop") != call.end()) << call.back();
  EXPECT_EQ(unit_files(), std::vector<std::string>{});
  const std::vector<std::vector<std::string>> calls = stand_in_->call_argvs();
  // The search for the reload starts at the disable call, so a reload made during registration
  // does not count. If disable is missing, the search starts at the end, finds nothing and the
  // check fails as well.
  const auto disable = std::find(calls.begin(), calls.end(),
                                 std::vector<std::string>{"disable", "--now", "--", job_timer_name(kScheduleId)});
  EXPECT_NE(std::find(disable, calls.end(), std::vector<std::string>{"daemon-reload"}), calls.end());
  // The apply script swaps the engine once the job has exited.
  const fs::path result = applied["result"].get<std::string>();
  // The job's exit says nothing about the swap, which runs in another process. The test polls
  // every 50 ms for the result file and gives up after 60 s, when reading the file makes the
  // failure visible.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(result) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Json::parse(read_file(result)).value("applied", false), true) << read_file(result);

  EXPECT_EQ(engine_run({"--version"}).out, "kestrohttp 0.4.1\n");
}

TEST_F(MirrorOriginScheduledJob, AFailedUpdateIsRecordedAndTheUnitsStillGo) {
  origins_->add_fault({.path = std::string(kUpdateCatalogPath), .status = 503});
  const fs::path record = craft_record(kScheduleId, "2020-01-01T10:00:00.5+02:00");
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, or 1577865600.5, which rounds up to 1577865601.
  register_units(kScheduleId, record, 1577865601);
  // A relative path is taken against the working directory.
  RunOptions options;
  // With the state directory as working directory, the bare file name is enough to find the
  // record. engine_run has no such option, so run is called directly.
  options.cwd = state_;
  options.timeout = 180s;
  const RunResult r = run({engine_.string(), "--internal-update-job", record.filename().string()}, options);
  EXPECT_EQ(r.exit_code, 1);
  // More lines may follow on standard error, while the outcome file below keeps the main message
  // alone.
  EXPECT_TRUE(r.err.starts_with("Error: all KestroHTTP catalog mirrors failed\n")) << r.err;
  const Json written = Json::parse(read_file(state_ / ("schedule-" + kScheduleId + ".result.json")));
  EXPECT_EQ(written["success"], false);
  EXPECT_EQ(written["error"], "all KestroHTTP catalog mirrors failed");
  EXPECT_EQ(written["scheduled_at"], "2020-01-01T10:00:00.5+02:00");
  // The units go after a failure too: the job is meant for one run, and a timer left behind would
  // outlive its purpose.
  EXPECT_EQ(unit_files(), std::vector<std::string>{});

  // A second run finds the outcome, even of a failed update, and changes nothing.
  const std::size_t calls = stand_in_->call_argvs().size();
  const std::string before = read_file(state_ / ("schedule-" + kScheduleId + ".result.json"));
  const RunResult again = engine_run({"--internal-update-job", record.string()});
  // Finding an outcome counts as success, so the exit code is 0 although the recorded update
  // failed.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out + again.err, "");
  EXPECT_EQ(read_file(state_ / ("schedule-" + kScheduleId + ".result.json")), before);
  EXPECT_EQ(stand_in_->call_argvs().size(), calls);

  // Units that are no longer the ones written stay, and the job says so.
  const std::string other = "99999999999999999999999999999999";
  const fs::path second = craft_record(other, "2020-01-01T10:00:00Z");
  register_units(other, second, 1577872800);
  // The added line leaves a valid unit that differs from the text the program wrote, as if an
  // administrator had edited it. Removing it would throw that change away.
  std::ofstream(units_ / job_service_name(other), std::ios::app) << "ExecStartPost=/bin/true\n";
  const RunResult changed = engine_run({"--internal-update-job", second.string()});
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.err.substr(0, changed.err.find('\n')),
            "Error: unit file " + job_service_name(other) + " is no longer the file written by this program");
  EXPECT_TRUE(fs::exists(units_ / job_service_name(other)));
  // The outcome exists although the removal of the units failed, so the finished attempt is on
  // record and a later start of this job would find it.
  EXPECT_TRUE(fs::exists(state_ / ("schedule-" + other + ".result.json")));
}

}  // namespace
}  // namespace kestro::testing
