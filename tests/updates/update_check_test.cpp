// --check-update against the mirror origins with catalogs signed at test time: the report, the
// refusals that print nothing, the hand-overs, and the prompt on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "signed_catalog_fixture.hpp"
#include "support/systemctl_stand_in.hpp"
#include "support/terminal.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// No line end follows, as the answer is typed on the same line. The tests compare it whole, so a
// change to the prompt's wording has to be made here too.
const std::string kPrompt041 =
    "KestroHTTP 0.4.1 is available.\n  1) Install Now\n  2) Schedule the Update\n  3) Not Now\nChoose [3]: ";
// Printed on standard output after the report, in the same two-space form, which lets the tests
// split the two by their closing braces.
const std::string kDecline = "{\n  \"choice\": \"Not Now\",\n  \"installed\": false,\n  \"scheduled\": false\n}\n";
// An installation whose package no mirror serves (the catalogs here name packages that are not there).
const std::string kPackageMissing =
    "Error: all KestroHTTP artifact mirrors failed\n\nCaused by:\n    artifact mirror returned 404 Not Found\n";

// The report and what follows it on standard output: the report, then the rest.
struct CheckOutput {
  // Stays null when the output holds no complete report.
  Json report;
  // Holds the whole output when no report was found, so a failed comparison shows what was printed
  // instead.
  std::string rest;
};

// Looks for a closing brace at the start of a line. Nested objects close on indented lines, so the
// first match ends the outer object. This relies on the report being indented.
CheckOutput split_check_output(const std::string& out) {
  const std::size_t end = out.find("\n}\n");
  if (end == std::string::npos) return {Json(), out};
  // The three characters of the marker belong to the report. For "{\n  \"a\": 1\n}\n" the marker
  // is found at 10, the report is the first 13 characters and the rest is empty.
  return {Json::parse(out.substr(0, end + 3)), out.substr(end + 3)};
}

// Gives the names as a list, so one comparison finds a missing member as well as an extra one.
std::vector<std::string> check_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks the report of a catalog of `latest` with this installation's artifact.
void expect_update_report(const Json& report, const std::string& latest, bool available, bool prompt) {
  EXPECT_EQ(check_keys(report),
            (std::vector<std::string>{"artifact", "catalog", "current_version", "interactive_prompt", "latest_version",
                                      "product", "schema", "server_clock", "signature_verified", "update_available"}));
  EXPECT_EQ(report["artifact"], sorted_json(own_platform_artifact()));
  // Names the first origin whichever one answered. The test in which that origin fails with 503
  // expects the same value.
  EXPECT_EQ(report["catalog"], mirror_origins()[0] + "/updates/stable.json");
  // The version of the program under test. When it changes, this line and the versions in the
  // tests have to move with it: they use 0.3.9 as older, 0.4.0 as the same and 0.4.1 as newer.
  EXPECT_EQ(report["current_version"], "0.4.0");
  // True when the program goes on to ask the operator, not merely when it runs at a terminal.
  EXPECT_EQ(report["interactive_prompt"], prompt);
  EXPECT_EQ(report["latest_version"], latest);
  EXPECT_EQ(report["product"], "KestroHTTP");
  EXPECT_EQ(report["schema"], "kestrohttp-update-result/2");
  // Names alone are checked here, as the values depend on the moment and the zone. The scheduling
  // test looks at them.
  EXPECT_EQ(check_keys(report["server_clock"]),
            (std::vector<std::string>{"example", "schedule_format", "server_current_time", "server_timezone",
                                      "utc_offset"}));
  EXPECT_EQ(report["signature_verified"], true);
  EXPECT_EQ(report["update_available"], available);
}

// Origins that serve `catalog` as the update catalog, and the built program under a second name in
// a temporary tree, so that an installation it starts keeps its state there.
class MirrorOriginUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    origins_ = std::make_unique<MirrorOrigins>();
    engine_ = engine_tree_.mkdir("bin") / "kestrohttpd";
    std::error_code linked;
    // A hard link has no target to resolve, so the program finds itself in the temporary tree. A
    // symbolic link would lead back to the built file and its directory. Linking fails across file
    // systems, for example, and the error code form lets the copy below take over instead of
    // throwing.
    std::filesystem::create_hard_link(kestro_binary(), engine_, linked);
    if (linked) std::filesystem::copy_file(kestro_binary(), engine_);
  }
  // Tests that go through a table call this again for each case and count on the newest document
  // being the one served.
  void serve_catalog(const std::string& document) { origins_->serve(std::string(kUpdateCatalogPath), document); }
  // Starts the engine under its second name with the given arguments and waits for its result.
  // Runs through here are expected to report that no prompt is possible.
  RunResult run_engine(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {engine_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // The program at a console, with the TZ given.
  std::unique_ptr<TerminalSession> check_at_terminal(TerminalOptions options = {}) const {
    return std::make_unique<TerminalSession>(std::vector<std::string>{engine_.string(), "--check-update"}, options);
  }
  // Checks the ScheduleResult printed after the report: a job beside this engine at `at_utc`.
  void expect_scheduled(const std::string& rest, const std::string& at_utc) const {
    // What follows the report is split by the same closing brace marker, so the result has to be
    // indented JSON as well.
    const std::size_t end = rest.find("\n}\n");
    ASSERT_NE(end, std::string::npos) << rest;
    const Json result = Json::parse(rest.substr(0, end + 3));
    EXPECT_EQ(result["scheduled"], true);
    EXPECT_EQ(result["at_utc"], at_utc);
    const std::filesystem::path job = result["job"].get<std::string>();
    // The canonical form resolves links in the path of the temporary directory, which the job's
    // path is expected to have resolved too.
    EXPECT_EQ(job.parent_path(), std::filesystem::canonical(engine_).parent_path() / ".kestrohttpd-updates");
    EXPECT_TRUE(std::filesystem::exists(job)) << job;
  }
  // A pointer, so that SetUp can create the origins after its check that the build has them.
  std::unique_ptr<MirrorOrigins> origins_;
  TempDir engine_tree_;
  std::filesystem::path engine_;
};

// Runs with and without --auto-install. With nothing newer to install, both must end in success
// with the report alone.
TEST_F(MirrorOriginUpdateCheck, TheSameReleaseReportsNoUpdateFromAnyOrigin) {
  serve_catalog(signed_update_catalog("0.4.0"));
  // The primary and the first regional origin fail, whatever the probe order: the second regional
  // origin serves the catalog.
  origins_->add_fault({.origin = 0, .path = std::string(kUpdateCatalogPath), .status = 503});
  // Leaves origin 2 as the one that can answer, so a success proves that the fetch moves on after
  // failures.
  origins_->add_fault({.origin = 1, .path = std::string(kUpdateCatalogPath), .status = 503});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check-update", "--auto-install"}, std::vector<std::string>{"--check-update"}}) {
    RunResult r = run_engine(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const CheckOutput output = split_check_output(r.out);
    expect_update_report(output.report, "0.4.0", false, false);
    EXPECT_EQ(output.rest, "");
    // Printed with two-space indentation, then a line end.
    EXPECT_EQ(r.out, pretty_json(output.report));
  }
  std::vector<int> served;
  for (const OriginRequest& request : origins_->requests(std::string(kUpdateCatalogPath))) served.push_back(request.origin);
  // Asks just that origin 2 was reached. Whether the others were tried before it depends on the
  // probe order, so nothing is said about them.
  EXPECT_NE(std::find(served.begin(), served.end(), 2), served.end());
}

// The report is held back until the catalog has passed its checks, so a refusal leaves standard
// output empty and a script reading it gets no half-trusted data.
TEST_F(MirrorOriginUpdateCheck, RefusedCatalogsPrintNothing) {
  const Json own = own_platform_artifact();
  const Json windows = catalog_artifact("windows", "x86_64", "msvc");
  Json seventeen = Json::array();
  for (const char* os : {"windows", "linux", "macos"})
    for (const char* arch : {"x86_64", "aarch64"})
      for (const char* variant : {"gnu", "musl", "msvc", "native"})
        if (seventeen.size() < 16) seventeen.push_back(catalog_artifact(os, arch, variant));
  // This platform may already be among the sixteen. The expected message is still the one for the
  // count, which therefore comes before the search for duplicates.
  seventeen.push_back(own);
  Json faulty_foreign = catalog_artifact("macos", "aarch64", "native");
  // Two digits are no SHA-256. The artifact for this installation is valid in that catalog, but
  // the fault elsewhere refuses it all.
  faulty_foreign["sha256"] = "00";
  const std::string valid_payload = update_catalog_payload("0.4.1", Json::array({own})).dump();
  std::string flipped = sign_with_test_key(valid_payload);
  // Flips one bit, which leaves a signature of the right length that does not verify.
  flipped[20] ^= 0x40;
  struct Case {
    std::string name;
    std::string document;
    std::string error;
  };
  // The installed release is 0.4.0, so 0.3.9 is a downgrade even though it is correctly signed.
  // The case with no artifact at the same release shows that the platform must be served even when
  // there is nothing to install.
  const std::vector<Case> cases = {
      {"an older release", signed_update_catalog("0.3.9"),
       "signed catalog is older than the installed version; downgrade refused"},
      {"no artifact for this platform",
       signed_envelope(update_catalog_payload("0.4.1", Json::array({windows})).dump()),
       "no signed update for this installation's platform/variant"},
      {"no artifact, same release", signed_envelope(update_catalog_payload("0.4.0", Json::array({windows})).dump()),
       "no signed update for this installation's platform/variant"},
      {"a flipped signature byte",
       envelope_document(kUpdateCatalogSchema, base64_encode(valid_payload), base64_encode(flipped)),
       "update signature verification failed"},
      {"a signature over the base64 text",
       envelope_document(kUpdateCatalogSchema, base64_encode(valid_payload),
                         base64_encode(sign_with_test_key(base64_encode(valid_payload)))),
       "update signature verification failed"},
      {"a payload of 65537 bytes", signed_envelope(std::string(65537, ' ')), "signed payload exceeds 64KiB"},
      {"17 artifacts", signed_envelope(update_catalog_payload("0.4.1", seventeen).dump()),
       "invalid KestroHTTP catalog metadata"},
      {"a duplicate platform", signed_envelope(update_catalog_payload("0.4.1", Json::array({own, own})).dump()),
       "duplicate update platform"},
      {"one faulty foreign artifact",
       signed_envelope(update_catalog_payload("0.4.1", Json::array({own, faulty_foreign})).dump()),
       "invalid update artifact"},
      {"a PHP runtime catalog", signed_envelope(valid_payload, "kestrohttp-signed-php-catalog/1"),
       "unsupported signed update schema"},
      {"a KestroCache catalog", signed_envelope(valid_payload, "kestrocache-signed-catalog/1"),
       "unsupported signed update schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_catalog(c.document);
    // The second form asks for a valid time in the future. It must fail just like the first, since
    // nothing may be scheduled from a refused catalog.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-update"},
          std::vector<std::string>{"--check-update", "--schedule-install", "2099-01-01 10:00"}}) {
      RunResult r = run_engine(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
  }
  // A document past the fetch's read limit never reaches the envelope.
  serve_catalog(std::string(131073, ' '));
  // 131073 bytes is one more than 128 KiB. The error is the download's, with its cause, and not
  // the envelope's message for the same size.
  RunResult r = run_engine({"--check-update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: all KestroHTTP catalog mirrors failed\n\nCaused by:\n    catalog exceeds its read limit\n");
}

// The report comes out before the requested action starts, so it is expected in full even where
// that action then fails.
TEST_F(MirrorOriginUpdateCheck, HandOversAfterTheReport) {
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> args;
    std::string err;  // "" for success
    bool available;
  };
  // A schedule is accepted without a newer release, as the 0.4.0 case with a time in 2099 shows.
  // The text with an escape character gets a message that does not repeat it, while "next week"
  // gets the accepted forms and the parser's cause.
  const std::vector<Case> cases = {
      {"install a newer release", "0.4.1", {"--check-update", "--auto-install"}, kPackageMissing, true},
      {"schedule in the past", "0.4.1", {"--check-update", "--schedule-install", "2020-01-01 10:00"},
       "Error: scheduled update time must be in the future\n", true},
      {"schedule without a newer release", "0.4.0", {"--check-update", "--schedule-install", "2099-01-01T10:00:00Z"},
       "", false},
      {"schedule beyond the timers' calendar", "0.4.0",
       {"--check-update", "--schedule-install", "2200-01-01T00:00:00Z"},
       "Error: scheduled instant exceeds the native calendar range\n", false},
      {"schedule text with a control", "0.4.1", {"--check-update", "--schedule-install", "2099-01-01\x1b[2J10:00"},
       "Error: invalid scheduled update time\n", true},
      {"schedule text in no known form", "0.4.1", {"--check-update", "--schedule-install", "next week"},
       "Error: use YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset\n\nCaused by:\n"
       "    input contains invalid characters\n",
       true},
      // Without a terminal the report is all.
      {"a report without a terminal", "0.4.1", {"--check-update"}, "", true},
  };
  // A schedule registers units with the systemctl stand-in.
  if (!SystemctlStandIn::available()) GTEST_SKIP() << "built without the systemctl stand-in";
  // Has to live through the whole loop, as the engine started in each turn may call it.
  SystemctlStandIn stand_in;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_catalog(signed_update_catalog(c.version));
    RunResult r = run_engine(c.args);
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    const CheckOutput output = split_check_output(r.out);
    expect_update_report(output.report, c.version, c.available, false);
    // The arguments number three when a schedule is asked for, against one for the bare check and
    // two with --auto-install.
    if (c.err.empty() && c.args.size() > 2) {
      // The "Z" of the argument comes back as "+00:00". The instant is fixed here, so another
      // successful schedule in the table would need the same one or a field of its own.
      expect_scheduled(output.rest, "2099-01-01T10:00:00+00:00");
    } else {
      EXPECT_EQ(output.rest, "");
    }
  }
}

TEST_F(MirrorOriginUpdateCheck, PromptAtATerminal) {
  serve_catalog(signed_update_catalog("0.4.1"));
  const std::string choose = "Error: choose 1 (Install Now), 2 (Schedule the Update), or 3 (Not Now)\n";
  struct Case {
    std::string name;
    std::string typed;  // "" closes the terminal's input instead (end of file)
    std::string after;  // what the terminal shows after the prompt
    std::string rest;   // standard output after the report
    int exit_code;
  };
  // The bound counts the line end: 127 characters and the newline make 128 bytes and are read,
  // then refused as no known choice. One character more makes 129 and fails on the bound. The byte
  // 0xff occurs nowhere in UTF-8, so that answer fails before it is compared with the choices.
  const std::vector<Case> cases = {
      {"Enter", "\n", "", kDecline, 0},
      {"end of input", "", "", kDecline, 0},
      {"3 with blanks", "  3 \n", "", kDecline, 0},
      {"not now", "NOT NOW\n", "", kDecline, 0},
      {"4", "4\n", choose, "", 1},
      {"install now with two blanks", "install  now\n", choose, "", 1},
      {"127 characters", std::string(127, 'x') + "\n", choose, "", 1},
      {"128 characters", std::string(128, 'x') + "\n", "Error: update response exceeds its input bound\n", "", 1},
      {"not UTF-8", "\xff\n", "Error: stream did not contain valid UTF-8\n", "", 1},
      // Installing draws its download's progress line on the terminal first.
      {"install now", " Install Now\n", kPackageMissing, "", 1},
      {"1", "1\n", kPackageMissing, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = check_at_terminal();
    // Typing waits until the prompt is complete, so the comparison below sees the prompt and
    // nothing else.
    ASSERT_TRUE(session->wait_for_terminal("Choose [3]: ", 60s)) << session->terminal();
    EXPECT_EQ(session->terminal(), kPrompt041);
    if (c.typed.empty()) {
      session->type("\x04");  // end of file at the start of a line
    } else {
      session->type(c.typed);
    }
    EXPECT_EQ(session->wait(60s), c.exit_code);
    if (c.after == kPackageMissing) {
      // The download is announced before any byte arrives, and then fails because no origin has
      // the package. The text between this first progress line and the error is left open.
      const std::string progress = "\rDownloading " + own_platform_artifact()["file"].get<std::string>() + ": 0.0 of 1.0 MiB";
      EXPECT_TRUE(session->terminal().starts_with(kPrompt041 + progress)) << session->terminal();
      // The line end before the error shows that the progress line is finished first, so the
      // message does not run on behind it.
      EXPECT_TRUE(session->terminal().ends_with("\n" + c.after)) << session->terminal();
    } else {
      EXPECT_EQ(session->terminal(), kPrompt041 + c.after);
    }
    // The report and the result go to standard output while the prompt and errors go to the
    // terminal, so a redirected output stays readable JSON.
    const CheckOutput output = split_check_output(session->out());
    expect_update_report(output.report, "0.4.1", true, true);
    EXPECT_EQ(output.rest, c.rest);
  }
}

TEST_F(MirrorOriginUpdateCheck, SchedulingPromptShowsTheServerClock) {
  serve_catalog(signed_update_catalog("0.4.1"));
  struct Case {
    std::string typed;
    std::string error;
  };
  // New York sets its clocks back on 2026-11-01, so 01:30 happens twice, first at -04:00 and then
  // at -05:00. On 2026-03-08 they jump from 02:00 to 03:00, so 02:30 never happens. An empty line
  // is an error here, unlike at the first prompt, where it means Not Now.
  const std::vector<Case> cases = {
      {"  2020-01-01 10:00 \n", "Error: scheduled update time must be in the future\n"},
      {"\n", "Error: use YYYY-MM-DD HH:MM in server-local time, or an RFC3339 timestamp with offset\n\nCaused by:\n"
             "    premature end of input\n"},
      {"2026-11-01 01:30\n",
       "Error: ambiguous server-local time; use an explicit offset such as 2026-11-01T01:30:00-04:00 or "
       "2026-11-01T01:30:00-05:00\n"},
      {"2026-03-08 02:30\n", "Error: this local time does not exist because of the server's clock transition\n"},
      {"2030-06-01 10:00\n", ""},
  };
  if (!SystemctlStandIn::available()) GTEST_SKIP() << "built without the systemctl stand-in";
  SystemctlStandIn stand_in;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TerminalOptions options;
    options.env = {{"TZ", "America/New_York"}};
    auto session = check_at_terminal(options);
    ASSERT_TRUE(session->wait_for_terminal("Choose [3]: ", 60s)) << session->terminal();
    session->type("2\n");
    // The second prompt must be out before the terminal's text is compared and the time is typed.
    ASSERT_TRUE(session->wait_for_terminal("Schedule the Update at: ", 60s)) << session->terminal();
    // The clock is read from the report, as its values change with each run. The prompt must show
    // the same ones.
    const Json clock = split_check_output(session->out()).report["server_clock"];
    ASSERT_TRUE(clock.is_object()) << session->out();
    EXPECT_EQ(clock["server_timezone"], "America/New_York");
    const std::string offset = clock["utc_offset"];
    // Winter or summer time, depending on the day the test runs.
    EXPECT_TRUE(offset == "-05:00" || offset == "-04:00") << offset;
    EXPECT_EQ(session->terminal(), kPrompt041 + "Server timezone: America/New_York (UTC offset " + offset +
                                       ")\nCurrent server time: " + clock["server_current_time"].get<std::string>() +
                                       "\nUse YYYY-MM-DD HH:MM, for example: " +
                                       clock["example"].get<std::string>() + "\nSchedule the Update at: ");
    session->type(c.typed);
    EXPECT_EQ(session->wait(60s), c.error.empty() ? 0 : 1);
    // For a success the error is empty, so the terminal must end right after the prompt.
    EXPECT_TRUE(session->terminal().ends_with("Schedule the Update at: " + c.error)) << session->terminal();
    if (c.error.empty()) {
      // 10:00 in New York in June (daylight saving time) is 14:00 UTC.
      expect_scheduled(split_check_output(session->out()).rest, "2030-06-01T14:00:00+00:00");
    } else {
      EXPECT_EQ(split_check_output(session->out()).rest, "");
    }
  }
}

TEST_F(MirrorOriginUpdateCheck, NoPromptUnlessBothInputAndErrorAreTerminals) {
  serve_catalog(signed_update_catalog("0.4.1"));
  // The two mixed cases. With both on a terminal the prompt appears in the tests above, and with
  // neither the hand-over test covers it.
  for (const auto& [stdin_terminal, stderr_terminal] : {std::pair{false, true}, std::pair{true, false}}) {
    SCOPED_TRACE(stdin_terminal ? "standard error on a pipe" : "standard input from /dev/null");
    TerminalOptions options;
    options.stdin_terminal = stdin_terminal;
    options.stderr_terminal = stderr_terminal;
    auto session = check_at_terminal(options);
    EXPECT_EQ(session->wait(60s), 0);
    EXPECT_EQ(session->terminal(), "");
    // Where standard error is a pipe, the prompt must not end up there either.
    EXPECT_EQ(session->err(), "");
    const CheckOutput output = split_check_output(session->out());
    expect_update_report(output.report, "0.4.1", true, false);
    EXPECT_EQ(output.rest, "");
  }
  // At a terminal, an action given on the command line asks nothing.
  auto session = std::make_unique<TerminalSession>(
      std::vector<std::string>{engine_.string(), "--check-update", "--auto-install"});
  // Ends in failure because the package is not served, which also proves that the installation
  // started without an answer.
  EXPECT_EQ(session->wait(60s), 1);
  EXPECT_TRUE(session->terminal().starts_with("\rDownloading ")) << session->terminal();
  EXPECT_TRUE(session->terminal().ends_with("\n" + kPackageMissing)) << session->terminal();
  // The flag is false although a terminal is there, since the command line has already made the
  // choice.
  expect_update_report(split_check_output(session->out()).report, "0.4.1", true, false);
}

}  // namespace
}  // namespace kestro::testing
