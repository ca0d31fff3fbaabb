// The service actions' front and the definition that generate writes; the service-control run
// without a service manager: the status record's transitions on a clock moved by hand, the service
// main's outcomes with a recording link, the latched stop signal, the texts handed to the service
// manager, and the one run per process.
#include "cli/service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "cli/service_windows.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// EXTEND_TIMEOUT_USEC is in microseconds and the record's wait hint in milliseconds, so 180000000
// here matches the hint 180000 in the scenarios below: both are 180 s. The stopping datagram pairs
// 90000000 with 90000 in the same way.
const std::string kStartingDatagram = "STATUS=starting\nEXTEND_TIMEOUT_USEC=180000000";
const std::string kReadyDatagram = "READY=1\nSTATUS=running";
const std::string kStoppingDatagram = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000";
// The record gives this same refusal in three cases: a stop is pending, the stop signal is set, or
// readiness was reported already.
constexpr std::string_view kStoppingBeforeReady = "service is stopping before readiness";

TEST(ServiceText, ControlCharactersAndUtf8AreRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted unchanged
  };
  // The rows cover the control characters below space, DEL, and the block U+0080 to U+009F, which
  // takes two bytes in UTF-8. The row with an embedded zero passes its length, since a plain
  // literal would end at the zero and become the accepted text 'a'. For malformed input the
  // message gives the offset of the bad byte: 'bad' fills 0 to 2, so it is 3.
  const std::vector<Case> cases = {
      {"kestrohttp-engine", ""},
      {"", ""},
      {"caf\xc3\xa9 \xc2\xa0non-breaking", ""},  // U+00A0 is past the C1 block
      {"a\tb", "service argument contains a control character"},
      {std::string("a\0b", 3), "service argument contains a control character"},
      {"line\n", "service argument contains a control character"},
      {"del\x7f", "service argument contains a control character"},
      {"next\xc2\x85line", "service argument contains a control character"},  // U+0085
      {"\xc2\x9f", "service argument contains a control character"},          // U+009F
      {"bad\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Result<std::string> wide = to_wide_service_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(wide);
      // Despite its name, the result is a plain string here, and accepted text comes back byte for
      // byte.
      EXPECT_EQ(*wide, c.text);
    } else {
      ASSERT_FALSE(wide);
      EXPECT_EQ(wide.error().message(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The service actions' front and the service definition

ServiceArgs service_front_args() {
  // The fields are positional: name, executable, config, config_format and user. These values pass
  // the argument checks, so a test that changes one field knows that a refusal comes from that
  // change.
  return ServiceArgs{"kestrohttp-engine", "/opt/kestro/kestrohttpd", "/srv/site.toml", "auto", "zorvweb"};
}

// Every message of the front, each case with the faults that an earlier check must report first.
TEST(ServiceFront, MessagesInTheOrderOfTheChecks) {
  // The account is derived from the service name, so this text holds for the baseline name only.
  // Cases that change the name are refused before the account is looked at.
  const std::string account_message =
      "Windows services use the dedicated virtual account NT SERVICE\\kestrohttp-engine; service-user accepts "
      "zorvweb or that exact account only";
  const std::string systemd_message =
      "systemd cannot run an executable whose path holds a backslash, quote or dollar sign";
  struct Case {
    std::string name;
    std::function<void(ServiceArgs&)> change;
    std::string action;
    std::optional<std::filesystem::path> output;
    std::string message;
  };
  // Read together, the rows fix the order of the checks: name, account, UTF-8 of the executable,
  // UTF-8 of the config, control characters, characters systemd can't take, config format,
  // absolute executable, absolute config, action, and last the output path. A row with two wrong
  // values expects the message of the earlier check. For example, 'k"httpd' with the format 'yaml'
  // gives the systemd message, so moving the format check forward would fail that row.
  const std::vector<Case> cases = {
      {"no prefix, another user",
       [](ServiceArgs& a) { a.name = "engine", a.user = "root"; },
       "generate",
       {},
       "service name must start with 'kestrohttp-' and have a suffix"},
      {"prefix alone",
       [](ServiceArgs& a) { a.name = "zorv-web-"; },
       "generate",
       {},
       "service name must start with 'kestrohttp-' and have a suffix"},
      {"64 bytes",
       [](ServiceArgs& a) { a.name = "kestrohttp-" + std::string(53, 'x'); },
       "generate",
       {},
       "service name too long (max 63)"},
      {"a dot",
       [](ServiceArgs& a) { a.name = "kestrohttp-a.b"; },
       "generate",
       {},
       "service name must be ASCII letters, digits, '-' or '_' only"},
      {"another account, a tab in the config",
       [](ServiceArgs& a) { a.user = "NT SERVICE\\kestrohttp-other", a.config = "/srv/a\tb.toml"; },
       "generate",
       {},
       account_message},
      {"a plain user", [](ServiceArgs& a) { a.user = "root"; }, "status", {}, account_message},
      {"executable not UTF-8, config neither",
       [](ServiceArgs& a) { a.executable = "/opt/\xff/k", a.config = "/\xfe"; },
       "generate",
       {},
       "Unicode executable required"},
      {"config not UTF-8, a tab in the name's neighbour",
       [](ServiceArgs& a) { a.config = "/srv/\xff.toml", a.config_format = "a\tb"; },
       "generate",
       {},
       "Unicode config required"},
      {"a tab in the config, a bad format",
       [](ServiceArgs& a) { a.config = "/srv/a\tb.toml", a.config_format = "x"; },
       "generate",
       {},
       "service argument contains a control character"},
      {"a line feed in the config",
       [](ServiceArgs& a) { a.config = "/srv/a\nExecStartPre=/bin/evil"; },
       "generate",
       {},
       "service argument contains a control character"},
      {"a control character in the executable, a quote too",
       [](ServiceArgs& a) { a.executable = "/opt/\"\x01"; },
       "generate",
       {},
       "service argument contains a control character"},
      {"a quote in the executable, a bad format",
       [](ServiceArgs& a) { a.executable = "/opt/k\"httpd", a.config_format = "yaml"; },
       "generate",
       {},
       systemd_message},
      {"a dollar sign in a relative executable",
       [](ServiceArgs& a) { a.executable = "$HOME/k"; },
       "generate",
       {},
       systemd_message},
      {"a bad format, a relative executable",
       [](ServiceArgs& a) { a.config_format = "yaml", a.executable = "k"; },
       "generate",
       {},
       "invalid config format: yaml"},
      {"both paths relative",
       [](ServiceArgs& a) { a.executable = "bin/k", a.config = "site.toml"; },
       "bogus",
       {},
       "executable path must be absolute"},
      {"a relative config, an unknown action",
       [](ServiceArgs& a) { a.config = "site.toml"; },
       "bogus",
       {},
       "config path must be absolute"},
      {"an unknown action", [](ServiceArgs&) {}, "Generate", std::filesystem::path("/tmp/x"),
       "unknown service action: Generate"},
      {"generate without an output", [](ServiceArgs&) {}, "generate", {}, "generate requires an output path"},
      {"generate with a relative output", [](ServiceArgs&) {}, "generate", std::filesystem::path("out.json"),
       "output path must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh arguments each time, so that changes made by one case don't reach the
    // next.
    ServiceArgs args = service_front_args();
    c.change(args);
    // Each case must be refused before anything is written, which is why no temporary directory is
    // needed here.
    Result<Json> report = run_service_action(c.action, args, c.output);
    ASSERT_FALSE(report) << report->dump();
    EXPECT_EQ(report.error().message(), c.message);
  }
}

TEST(ServiceFront, AccountAndCommandLine) {
  ServiceArgs args = service_front_args();
  // The short alias, the full account and a spelling in other letter case all yield the one
  // canonical account name.
  for (const std::string user : {"zorvweb", "NT SERVICE\\kestrohttp-engine", "nt service\\KESTROHTTP-ENGINE"}) {
    args.user = user;
    Result<std::string> account = check_service_user(args);
    ASSERT_TRUE(account) << user;
    EXPECT_EQ(*account, "NT SERVICE\\kestrohttp-engine");
  }
  // Letter case is ignored for the full account but not for the alias. A forward slash, a trailing
  // space and an empty user are refused, so nothing is trimmed or repaired.
  for (const std::string user : {"ZORVWEB", "NT SERVICE/kestrohttp-engine", "NT SERVICE\\kestrohttp-engine ", ""}) {
    args.user = user;
    EXPECT_FALSE(check_service_user(args)) << user;
  }

  // The loop above leaves the user empty, so the baseline is restored before the command line is
  // built.
  args = service_front_args();
  args.name = "zorv-web-a_1";
  args.executable = "/opt/kestro 1%/kestrohttpd";
  args.config = "/srv/it's \"my\" site\\100%$HOME.toml";
  args.config_format = "apache";
  Result<std::string> line = service_command_line(args);
  ASSERT_TRUE(line) << line.error().message();
  // systemd expands '%' and '$' in a command line, so both are doubled: '100%$HOME' becomes
  // '100%%$$HOME'. Backslashes and double quotes get a backslash in front, while the space and the
  // single quote need nothing more than the surrounding quotes.
  EXPECT_EQ(*line,
            "\"/opt/kestro 1%%/kestrohttpd\" \"--config\" \"/srv/it's \\\"my\\\" site\\\\100%%$$HOME.toml\" "
            "\"--config-format\" \"apache\" \"--service-run\" \"zorv-web-a_1\"");
  // An empty argument must still show up as a pair of quotes, or it would vanish from the command
  // line and shift those after it.
  EXPECT_EQ(quote_service_argument(""), "\"\"");
  // A backslash at the end is doubled; a single one would escape the closing quote and run into
  // the next argument.
  EXPECT_EQ(quote_service_argument("dir\\"), "\"dir\\\\\"");
}

TEST(ServiceFront, GenerateWritesTheDefinitionOnce) {
  testing::TempDir dir;
  const std::filesystem::path output = dir.path() / "kestro.json";
  ServiceArgs args = service_front_args();
  // The mixed case is deliberate: the file must hold the canonical account, not the spelling
  // given.
  args.user = "Nt Service\\Kestrohttp-Engine";
  args.config = "/srv/a\\b \"c\".toml";
  Result<Json> report = run_service_action("generate", args, output);
  ASSERT_TRUE(report) << report.error().message();
  // The keys are in alphabetical order and the file has no final line feed, unlike the printed
  // report below. The arguments are escaped for JSON alone: the backslash and quotes in the config
  // path are escaped, but none of the doubling for systemd is applied.
  const std::string expected =
      "{\n"
      "  \"account\": \"NT SERVICE\\\\kestrohttp-engine\",\n"
      "  \"arguments\": [\n"
      "    \"--config\",\n"
      "    \"/srv/a\\\\b \\\"c\\\".toml\",\n"
      "    \"--config-format\",\n"
      "    \"auto\",\n"
      "    \"--service-run\",\n"
      "    \"kestrohttp-engine\"\n"
      "  ],\n"
      "  \"executable\": \"/opt/kestro/kestrohttpd\",\n"
      "  \"name\": \"kestrohttp-engine\",\n"
      "  \"note\": \"SCM specification only; use --service-action install from an elevated native process after "
      "granting this virtual account the documented filesystem permissions\",\n"
      "  \"schema\": \"zorv-windows-service/1\",\n"
      "  \"start\": \"automatic\",\n"
      "  \"type\": \"own-process\"\n"
      "}";
  EXPECT_EQ(testing::read_file(output), expected);
  // The byte count is the length of the file as written, so it must follow any change to the
  // definition's text.
  EXPECT_EQ(pretty_json(*report), "{\n  \"action\": \"generate\",\n  \"bytes\": " + std::to_string(expected.size()) +
                                      ",\n  \"path\": \"" + output.string() +
                                      "\",\n  \"platform_note\": \"native service definition only; no installation "
                                      "was performed\"\n}\n");

  // Anything at the output path stays as it is: the file, and what a link points to.
  const std::filesystem::path target = dir.write("target.txt", "keep");
  const std::filesystem::path link = dir.path() / "link.json";
  std::filesystem::create_symlink(target, link);
  // Both paths are taken: one by a regular file, the other by a symbolic link to an existing file.
  // The link itself counts as present, so creation must fail with EEXIST and not write through to
  // the target.
  for (const std::filesystem::path& taken : {output, link}) {
    Result<Json> again = write_service_definition(service_front_args(), taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "failed to create new unit file at " + taken.string());
    EXPECT_EQ(again.error().causes(), std::vector<std::string>{"File exists (os error 17)"});
  }
  EXPECT_EQ(testing::read_file(output), expected);
  EXPECT_EQ(testing::read_file(target), "keep");

  // Missing parent directories are not created; the error from opening the file is passed on as
  // the cause.
  Result<Json> missing = write_service_definition(service_front_args(), dir.path() / "no" / "such.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// A definition that cannot be written whole is the OS error alone and leaves no file behind, so
// that a new run can create it. In a process of its own, whose file size limit stops the write.
TEST(ServiceFrontDeathTest, AWriteCutShortLeavesNoFile) {
  // This style starts the child by running the test binary again, so the signal setting and the
  // size limit below stay out of the process that runs the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A write past the limit normally kills the process with SIGXFSZ; ignoring the signal makes it
  // fail with EFBIG (27) instead. The limit of 64 bytes is shorter than the definition, so the
  // write can't complete. Failed expectations in the child would not reach the parent, so the
  // verdict travels as the exit code. _Exit runs no destructors, which is why the directory is
  // removed by hand.
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        const std::filesystem::path output = dir.path() / "kestro.json";
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 64;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Result<Json> report = write_service_definition(service_front_args(), output);
        const bool expected = !report && report.error().message() == "File too large (os error 27)" &&
                              report.error().causes().empty() && !std::filesystem::exists(output);
        std::filesystem::remove_all(dir.path());
        std::_Exit(expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// The status record

enum class RecordOp {
  begin,
  tick,
  ready,
  // Reports readiness while telling the record that the stop signal is already set, even if the
  // record itself has seen no stop.
  ready_after_stop_signal,
  stop,
  shutdown,
  interrogate,
  // Sends a control that the record doesn't take, so the step expects the result 120 and an
  // unchanged status.
  pause,
  stopped_ok,
  stopped_failed
};

// One operation and everything expected after it. The full status is compared after each step, so
// a refused operation also proves that it changed nothing. Fields left at their defaults are
// expectations too: no report, no stop, no end, no error.
struct RecordStep {
  RecordOp op;
  std::chrono::nanoseconds at;  // the clock, from the start of the scenario
  ServiceState state;
  // Rises by one with each heartbeat that reports progress and is zero once the service is running
  // or stopped.
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  // Nonzero in the running steps alone; the pending, stopped and unregistered steps expect zero.
  std::uint32_t accepted = 0;
  std::string report = {};  // the datagram to send; empty: none
  // True for the single step in which the record asks its caller to raise the stop signal. Later
  // stops in the same scenario leave it false, so the signal is raised once.
  bool set_stop = false;
  bool end = false;          // ticks: the heartbeat ends
  std::uint32_t result = 0;  // controls: the handler's result
  std::string error = {};    // readiness: the refusal
  // A failed run that had been registered ends with 1066 here and 1 in specific_exit_code; a clean
  // one leaves both at zero.
  std::uint32_t exit_code = 0;
  std::uint32_t specific_exit_code = 0;
};

struct RecordScenario {
  std::string name;
  // When present, the record starts from this status. The saturation scenario needs it, because
  // ticking up to the largest checkpoint would take billions of steps.
  std::optional<ServiceStatus> initial;
  std::vector<RecordStep> steps;
};

TEST(ServiceStatusRecord, Transitions) {
  using enum RecordOp;
  using S = ServiceState;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::string& start = kStartingDatagram;
  const std::string& running = kReadyDatagram;
  const std::string& stopping = kStoppingDatagram;
  const std::string refused(kStoppingBeforeReady);
  // Both time limits are inclusive. In the first scenario the stop arrives at 12 s but is noted by
  // the tick at 15 s, so 90 s of extensions run to 105 s, and the tick one nanosecond later ends
  // the heartbeat. In the overlong start, the tick at 180 s still extends, and the next nanosecond
  // turns it into a stop. That stop runs its 90 s from that tick, so 270 s + 1 ns is the last
  // extension. Its checkpoint goes on from 2 to 3, while a stop control starts again at 1.
  const std::vector<RecordScenario> scenarios = {
      {"ready, then a stop drained with extensions up to the reporting limit",
       std::nullopt,
       {
           {begin, 0s, S::start_pending, 1, 180000, 0, start},
           {tick, 5s, S::start_pending, 2, 180000, 0, start},
           {ready, 6s, S::running, 0, 0, 5, running},
           {ready, 7s, S::running, 0, 0, 5, "", false, false, 0, refused},
           // Running: the heartbeat waits on without a report.
           {tick, 10s, S::running, 0, 0, 5, ""},
           {interrogate, 11s, S::running, 0, 0, 5, running},
           {pause, 11s, S::running, 0, 0, 5, "", false, false, 120},
           {stop, 12s, S::stop_pending, 1, 90000, 0, stopping, true},
           {stop, 13s, S::stop_pending, 1, 90000, 0, ""},
           {shutdown, 13s, S::stop_pending, 1, 90000, 0, ""},
           // The first tick that sees the stop notes it (15 s); each tick extends the stop.
           {tick, 15s, S::stop_pending, 2, 90000, 0, stopping},
           {tick, 20s, S::stop_pending, 3, 90000, 0, stopping},
           {tick, 105s, S::stop_pending, 4, 90000, 0, stopping},
           {tick, 105s + 1ns, S::stop_pending, 4, 90000, 0, "", false, true},
           {stopped_ok, 106s, S::stopped, 0, 0, 0, ""},
           {tick, 107s, S::stopped, 0, 0, 0, "", false, true},
           {interrogate, 107s, S::stopped, 0, 0, 0, ""},
           {stop, 107s, S::stopped, 0, 0, 0, ""},
       }},
      {"a stop before readiness",
       std::nullopt,
       {
           {begin, 0s, S::start_pending, 1, 180000, 0, start},
           {shutdown, 1s, S::stop_pending, 1, 90000, 0, stopping, true},
           {ready_after_stop_signal, 2s, S::stop_pending, 1, 90000, 0, "", false, false, 0, refused},
           {ready, 2s, S::stop_pending, 1, 90000, 0, "", false, false, 0, refused},
           {stopped_failed, 3s, S::stopped, 0, 0, 0, "", false, false, 0, "", 1066, 1},
       }},
      {"the stop signal alone refuses readiness",
       std::nullopt,
       {
           {begin, 0s, S::start_pending, 1, 180000, 0, start},
           {ready_after_stop_signal, 1s, S::start_pending, 1, 180000, 0, "", false, false, 0, refused},
       }},
      {"a start past 180 s becomes a stop",
       std::nullopt,
       {
           {begin, 0s, S::start_pending, 1, 180000, 0, start},
           {tick, 180s, S::start_pending, 2, 180000, 0, start},
           {tick, 180s + 1ns, S::stop_pending, 3, 90000, 0, stopping, true},
           {ready, 181s, S::stop_pending, 3, 90000, 0, "", false, false, 0, refused},
           {stop, 182s, S::stop_pending, 3, 90000, 0, ""},
           {tick, 270s + 1ns, S::stop_pending, 4, 90000, 0, stopping},
           {tick, 270s + 2ns, S::stop_pending, 4, 90000, 0, "", false, true},
           {stopped_ok, 271s, S::stopped, 0, 0, 0, ""},
       }},
      {"controls before registration are not taken",
       std::nullopt,
       {
           {stop, 0s, S::not_reported, 0, 0, 0, "", false, false, 120},
           {interrogate, 0s, S::not_reported, 0, 0, 0, "", false, false, 120},
           {stopped_failed, 0s, S::not_reported, 0, 0, 0, ""},
       }},
      {"the checkpoint saturates",
       ServiceStatus{0x10, ServiceState::start_pending, 0, 0, 0, kMax - 1, 180000},
       {
           {tick, 5s, S::start_pending, kMax, 180000, 0, start},
           {tick, 10s, S::start_pending, kMax, 180000, 0, start},
       }},
  };

  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const SteadyTime origin = std::chrono::steady_clock::now();
    SteadyTime now = origin;
    // The clock reads the variable by reference, so assigning to it moves the record's time
    // without sleeping.
    ServiceStatusRecord::Clock clock = [&now] { return now; };
    ServiceStatusRecord record =
        scenario.initial ? ServiceStatusRecord(clock, *scenario.initial) : ServiceStatusRecord(clock);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const RecordStep& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Step times count from the start of the scenario, not from the step before.
      now = origin + step.at;
      // These are reset for each step, so an operation that returns nothing of a kind is compared
      // with the empty default, not with what an earlier step left behind.
      std::string report;
      bool set_stop = false;
      bool end = false;
      std::uint32_t result = 0;
      std::string error;
      // Controls hand back a report, a request to raise the stop signal and a result together;
      // this copies them into the variables that the shared checks read.
      auto control = [&](std::uint32_t code) {
        ServiceStatusRecord::ControlStep taken = record.control(code);
        report = taken.report;
        set_stop = taken.set_stop;
        result = taken.result;
      };
      switch (step.op) {
        case begin:
          report = record.begin_start();
          break;
        case tick: {
          ServiceStatusRecord::Tick taken = record.heartbeat_tick();
          report = taken.report;
          set_stop = taken.set_stop;
          end = taken.end;
          break;
        }
        case ready:
        case ready_after_stop_signal: {
          // A refusal fills error and leaves report empty, so a step can't expect both.
          Result<std::string> taken = record.ready(step.op == ready_after_stop_signal);
          if (taken)
            report = *taken;
          else
            error = taken.error().message();
          break;
        }
        case stop:
          control(kServiceControlStop);
          break;
        case shutdown:
          control(kServiceControlShutdown);
          break;
        case interrogate:
          control(kServiceControlInterrogate);
          break;
        case pause:
          control(2);
          break;
        case stopped_ok:
          record.stopped(false);
          break;
        case stopped_failed:
          record.stopped(true);
          break;
      }
      const ServiceStatus& status = record.status();
      EXPECT_EQ(status.current_state, step.state);
      EXPECT_EQ(status.check_point, step.check_point);
      EXPECT_EQ(status.wait_hint, step.wait_hint);
      EXPECT_EQ(status.controls_accepted, step.accepted);
      // The service type must be 0x10 in each step, even before registration, when nothing else is
      // set.
      EXPECT_EQ(status.service_type, 0x10u);
      EXPECT_EQ(status.win32_exit_code, step.exit_code);
      EXPECT_EQ(status.service_specific_exit_code, step.specific_exit_code);
      EXPECT_EQ(report, step.report);
      EXPECT_EQ(set_stop, step.set_stop);
      EXPECT_EQ(end, step.end);
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(error, step.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The service main

// What a test's service manager received, and how it answers.
struct RecordingServiceManager {
  // Guards the datagrams, because the heartbeat may report while the body is running or blocked.
  std::mutex mutex;
  std::vector<std::string> datagrams;
  // Called for each datagram before it counts as sent; an error fails the report.
  std::function<Status(std::string_view)> answer = [](std::string_view) { return ok(); };
  // An error here makes registration fail, before any datagram is sent.
  Status register_answer = ok();

  // Returns a copy made under the lock, so the caller can examine it while reports may still
  // arrive.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return datagrams;
  }
};

// The callbacks share ownership of the manager, so it lives as long as the link does. With the
// default period of 5 s, a body that returns quickly sees no heartbeat, which is what lets the
// outcome test compare the datagrams exactly. The heartbeat test passes its own clock and a short
// period instead.
ServiceManagerLink recording_link(const std::shared_ptr<RecordingServiceManager>& manager,
                                  ServiceStatusRecord::Clock clock = {}, std::chrono::milliseconds period = 5000ms) {
  ServiceManagerLink link;
  link.register_handler = [manager] { return manager->register_answer; };
  link.notify = [manager](std::string_view datagram) -> Status {
    {
      // The datagram is stored before the answer is asked for, so a report that fails or throws
      // still appears in the list. The lock ends with the inner block and is not held while the
      // answer runs.
      std::lock_guard lock(manager->mutex);
      manager->datagrams.emplace_back(datagram);
    }
    return manager->answer(datagram);
  };
  link.clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  link.heartbeat_period = period;
  return link;
}

TEST(ServiceMain, OutcomesAndFinalStatus) {
  struct Case {
    std::string name;
    // The body, given its runtime; absent: the body must not run.
    std::function<Status(ScmRuntime&)> body;
    std::function<void(RecordingServiceManager&)> prepare;
    // The exact sequence expected, including a datagram whose sending fails.
    std::vector<std::string> datagrams;
    std::string outcome = {};  // empty: success
    std::vector<std::string> causes = {};
    ServiceState final_state = ServiceState::stopped;
    std::uint32_t exit_code = 0;
  };
  // The rows separate three places where a run can fail. An error from the body becomes the
  // outcome unchanged, while an exception from it is replaced by a fixed message, so 'boom' is not
  // seen. A failed registration or report wraps the OS error as a cause. An exception outside the
  // body has a message of its own. Only failed registration ends as not_reported with exit code 0,
  // since there was never a status to finish.
  const std::vector<Case> cases = {
      {"ready, then a stop control, then success",
       [](ScmRuntime& runtime) -> Status {
         EXPECT_TRUE(runtime.report_service_ready());
         // A second report is refused with the text for a stopping service, although no stop has
         // been asked for yet.
         Status again = runtime.report_service_ready();
         EXPECT_FALSE(again);
         if (!again) {
           EXPECT_EQ(again.error().message(), kStoppingBeforeReady);
         }
         // The body calls the handler itself, in the place of the service manager, so the order of
         // stop and readiness is fixed and needs no second thread.
         EXPECT_EQ(runtime.service_control_handler(kServiceControlStop), kServiceControlHandled);
         EXPECT_TRUE(runtime.stop_signal()->is_set());
         EXPECT_EQ(runtime.service_control_handler(2), kServiceControlNotImplemented);
         return ok();
       },
       nullptr,
       {kStartingDatagram, kReadyDatagram, kStoppingDatagram},
       ""},
      {"a stop before readiness refuses it",
       [](ScmRuntime& runtime) -> Status {
         EXPECT_EQ(runtime.service_control_handler(kServiceControlStop), kServiceControlHandled);
         Status ready = runtime.report_service_ready();
         EXPECT_FALSE(ready);
         // Hands the refusal on as the body's result, which is how it becomes the outcome of the
         // run and the failed exit code.
         if (!ready) return std::move(ready).error();
         return ok();
       },
       nullptr,
       {kStartingDatagram, kStoppingDatagram},
       std::string(kStoppingBeforeReady),
       {},
       ServiceState::stopped,
       1066},
      {"a failed body",
       [](ScmRuntime&) -> Status { return Error("Address already in use (os error 98)"); },
       nullptr,
       {kStartingDatagram},
       "Address already in use (os error 98)",
       {},
       ServiceState::stopped,
       1066},
      {"a body that throws",
       [](ScmRuntime&) -> Status { throw std::runtime_error("boom"); },
       nullptr,
       {kStartingDatagram},
       "service application panicked",
       {},
       ServiceState::stopped,
       1066},
      {"readiness that cannot be sent",
       [](ScmRuntime& runtime) -> Status {
         Status ready = runtime.report_service_ready();
         // The status changes to running before the datagram is sent and isn't taken back when
         // sending fails; the failure is seen through the returned error.
         EXPECT_EQ(runtime.status().current_state, ServiceState::running);
         return ready;
       },
       [](RecordingServiceManager& manager) {
         manager.answer = [](std::string_view d) {
           // Only the readiness datagram is refused, so the start goes through and the body gets
           // to run. The cast gives both branches of the conditional the same type.
           return d == kReadyDatagram ? Status(Error::from_errno(ECONNREFUSED)) : ok();
         };
       },
       {kStartingDatagram, kReadyDatagram},
       "report SCM status",
       {"Connection refused (os error 111)"},
       ServiceState::stopped,
       1066},
      {"a first report that cannot be sent",
       nullptr,
       [](RecordingServiceManager& manager) {
         // Refuses the first report, so the body must not start; it is absent in this case for
         // that reason.
         manager.answer = [](std::string_view) { return Status(Error::from_errno(ENOENT)); };
       },
       {kStartingDatagram},
       "report SCM status",
       {"No such file or directory (os error 2)"},
       ServiceState::stopped,
       1066},
      {"a service manager that cannot be registered with",
       nullptr,
       [](RecordingServiceManager& manager) { manager.register_answer = Error::from_errno(EINVAL); },
       {},
       "register SCM control handler",
       {"Invalid argument (os error 22)"},
       ServiceState::not_reported,
       0},
      {"a failure outside the body",
       nullptr,
       [](RecordingServiceManager& manager) {
         // Throws while the start is being reported, outside the body, so the message differs from
         // that of a body that throws.
         manager.answer = [](std::string_view) -> Status { throw std::runtime_error("lost"); };
       },
       {kStartingDatagram},
       "SCM service callback panicked",
       {},
       ServiceState::stopped,
       1066},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<RecordingServiceManager>();
    if (c.prepare) c.prepare(*manager);
    bool body_ran = false;
    // The body needs the runtime it is passed to. It captures this pointer by reference, and the
    // pointer is filled in after construction and before service_main, which is what runs the
    // body.
    ScmRuntime* self = nullptr;
    ScmRuntime runtime(
        "kestrohttp-t",
        [&]() -> Status {
          body_ran = true;
          if (!c.body) return ok();
          return c.body(*self);
        },
        std::make_shared<ServiceStopSignal>(), recording_link(manager));
    self = &runtime;
    runtime.service_main();
    // For a case without a body the lambda still returns success, so this comparison is what shows
    // that it was not called.
    EXPECT_EQ(body_ran, static_cast<bool>(c.body));
    EXPECT_EQ(manager->received(), c.datagrams);
    Status outcome = runtime.take_outcome();
    EXPECT_EQ(static_cast<bool>(outcome), c.outcome.empty());
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), c.outcome);
      EXPECT_EQ(outcome.error().causes(), c.causes);
    }
    const ServiceStatus status = runtime.status();
    EXPECT_EQ(status.current_state, c.final_state);
    EXPECT_EQ(status.win32_exit_code, c.exit_code);
    // The specific code is 1 whenever the run failed with a reported status, and 0 otherwise.
    EXPECT_EQ(status.service_specific_exit_code, c.exit_code ? 1u : 0u);
    // The outcome is taken once.
    Status again = runtime.take_outcome();
    // Taking the outcome empties it, so a second call gets the same error as if the entry point
    // had not been run.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "SCM did not invoke service entry point");
  }
}

TEST(ServiceMain, AReportThatThrowsPoisonsTheStatus) {
  auto manager = std::make_shared<RecordingServiceManager>();
  manager->answer = [](std::string_view d) -> Status {
    // The starting datagram goes through, so that the body runs; only the readiness report throws.
    if (d == kReadyDatagram) throw std::runtime_error("lost");
    return ok();
  };
  ScmRuntime* self = nullptr;
  ScmRuntime runtime(
      "kestrohttp-t",
      [&]() -> Status {
        // The exception reaches the body as it is, not as a Status, and the body catches it here,
        // so the run itself goes on.
        EXPECT_THROW((void)self->report_service_ready(), std::runtime_error);
        Status again = self->report_service_ready();
        EXPECT_FALSE(again);
        if (!again) {
          EXPECT_EQ(again.error().message(), "SCM state poisoned");
        }
        // After the exception, controls are turned away as well, so this stop neither counts as
        // handled nor raises the stop signal.
        EXPECT_EQ(self->service_control_handler(kServiceControlStop), kServiceControlNotImplemented);
        EXPECT_FALSE(self->stop_signal()->is_set());
        return ok();
      },
      std::make_shared<ServiceStopSignal>(), recording_link(manager));
  self = &runtime;
  runtime.service_main();
  // The body returned success, and the poisoned status doesn't turn that into a failure.
  EXPECT_TRUE(runtime.take_outcome());
  // The final status is made whatever the mark.
  EXPECT_EQ(runtime.status().current_state, ServiceState::stopped);
}

// The heartbeat turns a start that outlasts 180 s into a stop: the stop signal reaches a waiting
// receiver, readiness is refused, and the body's outcome is the run's.
TEST(ServiceMain, HeartbeatEndsAStartThatNeverBecomesReady) {
  auto manager = std::make_shared<RecordingServiceManager>();
  const SteadyTime origin = std::chrono::steady_clock::now();
  // Atomic because the body moves the time while the heartbeat reads it.
  auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
  auto clock = [origin, elapsed] { return origin + std::chrono::nanoseconds(elapsed->load()); };
  auto stop = std::make_shared<ServiceStopSignal>();
  ScmRuntime* self = nullptr;
  ScmRuntime runtime(
      "kestrohttp-t",
      [&]() -> Status {
        // Jumps past the limit of 180 s at once. The heartbeat, which ticks each millisecond of
        // real time, then finds the start overdue, turns it into a stop and raises the signal.
        elapsed->store(std::chrono::nanoseconds(181s).count());
        boost::asio::io_context context;
        bool stopped = false;
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
              co_await ServiceStopReceiver(stop).wait();
              stopped = true;
            },
            boost::asio::detached);
        // The 30 s are real time and only bound a failure: when the signal arrives the coroutine
        // ends, the context runs out of work and the call returns.
        context.run_for(30s);
        EXPECT_TRUE(stopped);
        Status ready = self->report_service_ready();
        EXPECT_FALSE(ready);
        return Error("startup interrupted");
      },
      stop, recording_link(manager, clock, 1ms));
  self = &runtime;
  runtime.service_main();
  Status outcome = runtime.take_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "startup interrupted");
  const std::vector<std::string> received = manager->received();
  // Must be fatal, since front() on an empty list would be undefined behaviour.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.front(), kStartingDatagram);
  // How many starting and stopping datagrams were sent depends on timing, so the list is searched
  // and not compared whole. The readiness datagram must be absent.
  EXPECT_NE(std::find(received.begin(), received.end(), kStoppingDatagram), received.end());
  EXPECT_EQ(std::find(received.begin(), received.end(), kReadyDatagram), received.end());
  EXPECT_EQ(runtime.status().win32_exit_code, 1066u);
}

// ---------------------------------------------------------------------------------------------
// The stop signal

TEST(ServiceStopSignal, LatchedForEveryReceiverAndTheServerRun) {
  auto signal = std::make_shared<ServiceStopSignal>();
  int dropped_calls = 0;
  {
    // The subscription ends with this block, before the signal is set, so its callback must not
    // run; the count is checked after the set.
    ServiceStopSignal::Subscription dropped = signal->on_set([&] { ++dropped_calls; });
  }
  int ready_reports = 0;
  // Joins the receiver and a readiness callback behind the interface that the server run uses. The
  // checks below show that a readiness call reaches the callback once and that a stop request
  // waits on the same signal.
  std::shared_ptr<ServiceControl> control = make_service_control(ServiceStopReceiver(signal), [&] {
    ++ready_reports;
    return ok();
  });
  EXPECT_TRUE(control->report_service_ready());
  EXPECT_EQ(ready_reports, 1);

  boost::asio::io_context context;
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          co_await control->stop_requested();
          ++woken;
        },
        boost::asio::detached);
  }
  // Both receivers wait; the signal is set from another thread.
  context.run_for(20ms);
  EXPECT_EQ(woken, 0);
  std::thread setter([&] { signal->set(); });
  // Both receivers must wake from one set, made on a thread that doesn't run the context. The call
  // returns when they finish; the 30 s are only reached on failure.
  context.run_for(30s);
  setter.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(dropped_calls, 0);
  // Setting the signal again must be harmless and leave it latched for the receiver created next.
  signal->set();

  // A receiver that comes later reads true at once.
  ServiceStopReceiver late(signal);
  EXPECT_TRUE(late.stop_requested());
  // The last run ended because no work was left, which leaves the context stopped; without the
  // restart the next run_for would return at once and the late receiver would not run.
  context.restart();
  bool late_woken = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        co_await late.wait();
        late_woken = true;
      },
      boost::asio::detached);
  context.run_for(30s);
  EXPECT_TRUE(late_woken);
}

// ---------------------------------------------------------------------------------------------
// The process's run

TEST(ServiceDispatcher, OutsideTheRunNothingIsPresent) {
  // Holds as long as no test in this process has started the dispatcher, which is why the tests
  // that do so run in child processes. Without a runtime, readiness is an error, while the
  // subscription and the control are simply absent.
  EXPECT_FALSE(scm_runtime_present());
  Status ready = report_service_ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "SCM runtime missing");
  EXPECT_FALSE(subscribe_service_stop());
  EXPECT_EQ(scm_service_control(), nullptr);
}

// In a process of its own, which the first call marks for good.
TEST(ServiceDispatcherDeathTest, OneRunPerProcess) {
  // Runs the child from a fresh start of the test binary, so the mark left by the first call
  // disappears with that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without NOTIFY_SOCKET there is no service manager to talk to, so the first call fails. It has
  // used up the one run all the same: the second call is refused for a different reason, and the
  // runtime stays present and can still be subscribed to.
  EXPECT_EXIT(
      {
        ::unsetenv("NOTIFY_SOCKET");
        Status first = run_service_dispatcher("kestrohttp-t", [] { return ok(); });
        Status second = run_service_dispatcher("kestrohttp-t", [] { return ok(); });
        const bool expected =
            !first &&
            first.error().message() == "SCM dispatch failed; --service-run is only for SCM, no console fallback" &&
            !second && second.error().message() == "only one SCM service may dispatch per process" &&
            scm_runtime_present() && subscribe_service_stop().has_value();
        std::_Exit(expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The name is checked before the process is marked, so a name with a tab is refused and leaves
  // no runtime behind. This needs a child of its own, since the one above is already marked.
  EXPECT_EXIT(
      {
        Status refused = run_service_dispatcher("kestrohttp-\tt", [] { return ok(); });
        const bool expected = !refused &&
                              refused.error().message() == "service argument contains a control character" &&
                              !scm_runtime_present();
        std::_Exit(expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestro
