// The systemd layer against the systemctl stand-in of test builds: bounded runs with a fixed
// environment, failures with their standard error, unit files created new, show, enable and
// disable; the service command line through systemd's quoting (checked by systemd-analyze verify
// and split back by the stand-in); and the built server started and stopped as a unit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/service.hpp"
#include "platform/systemd.hpp"
#include "support/support.hpp"
#include "support/systemctl_stand_in.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UnitScope;
using platform::UnitSection;

class SystemdLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemctlStandIn::available()) GTEST_SKIP() << "this build drives the system's systemctl";
    stand_in_.emplace();
  }
  SystemctlStandIn& stand_in() { return *stand_in_; }

 private:
  std::optional<SystemctlStandIn> stand_in_;
};

// For verbs whose output does not matter: drops the text and passes on success or the error
// unchanged.
Status systemctl_ok(UnitScope scope, std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
  Result<std::string> out = platform::systemctl(scope, args, timeout);
  if (!out) return std::move(out).error();
  return ok();
}

// A unit's properties as systemctl show gives them.
platform::UnitProperties shown(const std::string& unit, UnitScope scope = UnitScope::system) {
  // The empty property list asks for no narrowing, so callers can look up whatever they need.
  Result<std::vector<platform::UnitProperties>> units =
      platform::show_units(scope, std::vector<std::string>{unit}, {}, 60s);
  EXPECT_TRUE(units) << units.error().message();
  // Anything but exactly one unit gives an empty set of properties, so the caller's own checks
  // fail as well instead of reading a wrong unit.
  if (!units || units->size() != 1) return {};
  return units->front();
}

// A service unit for `argv` with the settings given and a WantedBy= link target.
std::string service_unit(const std::vector<std::string>& argv, std::vector<platform::UnitSetting> service) {
  Result<std::string> exec = platform::exec_command_line(argv);
  EXPECT_TRUE(exec) << exec.error().message();
  // ExecStart goes first and the caller's settings follow in their order. If quoting failed it is
  // left empty, and the failure has been recorded already.
  service.insert(service.begin(), {"ExecStart", exec ? *exec : ""});
  const std::vector<UnitSection> sections = {{"Unit", {{"Description", "a test unit"}}},
                                             {"Service", std::move(service)},
                                             {"Install", {{"WantedBy", "multi-user.target"}}}};
  Result<std::string> text = platform::unit_text(sections);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST_F(SystemdLayer, RunsWithAFixedEnvironmentInTheRootDirectory) {
  // The runtime directory of the user running the test: uid 1000 gives /run/user/1000. systemctl
  // --user needs it to find that user's manager.
  const std::string runtime = "/run/user/" + std::to_string(::geteuid());
  struct Case {
    UnitScope scope;
    nlohmann::json argv;
    nlohmann::json env;
  };
  // The environments are complete lists, not minimums. A variable leaking in from the test's own
  // environment would make the comparison fail.
  const std::vector<Case> cases = {
      {UnitScope::system, {"daemon-reload"}, {{"LANG", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
      {UnitScope::user,
       {"--user", "daemon-reload"},
       {{"LANG", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"XDG_RUNTIME_DIR", runtime}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(systemctl_ok(c.scope, {"daemon-reload"}));
    // The latest call is the one just made, since the loop makes one call per case.
    const nlohmann::json call = stand_in().calls().back();
    EXPECT_EQ(call["argv"], c.argv);
    // Run from the root directory, the command does not depend on, or keep busy, the directory the
    // caller happens to be in.
    EXPECT_EQ(call["cwd"], "/");
    EXPECT_EQ(call["env"], c.env);
  }
}

TEST_F(SystemdLayer, FailuresTellTheCommandAndItsStandardError) {
  const std::vector<std::string> start = {"start", "kestrohttp-k.service"};
  SystemctlStandIn::Knob fail_once;
  // Holds an escape character and two line ends, to show that the message spells the former as the
  // visible text \x1b and drops the latter.
  fail_once.err = "Job for kestrohttp-k.service failed.\x1b[0m\n\n";
  fail_once.exit = 1;
  fail_once.count = 1;
  stand_in().set_knob("start", "kestrohttp-k.service", fail_once);
  Result<std::string> knobbed = platform::systemctl(UnitScope::system, start, 60s);
  ASSERT_FALSE(knobbed);
  EXPECT_EQ(knobbed.error().message(),
            "systemctl start kestrohttp-k.service exited with status 1: Job for kestrohttp-k.service failed.\\x1b[0m");

  // The knob was used up: the stand-in itself answers now.
  Result<std::string> missing = platform::systemctl(UnitScope::system, start, 60s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "systemctl start kestrohttp-k.service exited with status 5: Failed to start kestrohttp-k.service: Unit "
            "kestrohttp-k.service not found.");

  SystemctlStandIn::Knob hang;
  hang.hang = true;
  // An empty unit name lets the knob apply to whatever unit the verb is used on.
  stand_in().set_knob("stop", "", hang);
  const auto before = std::chrono::steady_clock::now();
  Result<std::string> hung =
      platform::systemctl(UnitScope::user, std::vector<std::string>{"stop", "kestrohttp-k.service"}, 1s);
  // The limit given is 1 s; the wide margin leaves room for a slow machine and still shows that
  // the call was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "systemctl --user stop kestrohttp-k.service did not finish within 1 seconds");
  // The kind lets callers tell a time-out from a refusal without reading the message.
  EXPECT_EQ(hung.error().kind(), ErrorKind::timed_out);

  // A knob with output only lets the verb act.
  SystemctlStandIn::Knob talk;
  talk.out = "noted\n";
  talk.err = "warned\n";
  stand_in().set_knob("is-active", "", talk);
  // Unlike systemctl(), run_systemctl() hands back a non-zero exit as a result and not as an
  // error. is-active needs that, because its 3 for an inactive unit is an answer.
  Result<platform::SystemctlRun> run =
      platform::run_systemctl(UnitScope::system, std::vector<std::string>{"is-active", "kestrohttp-k.service"}, 60s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  // The knob's output comes first and the verb's own after it, which shows that the verb still
  // ran.
  EXPECT_EQ(run->out, "noted\ninactive\n");
  EXPECT_EQ(run->err, "warned\n");
}

TEST_F(SystemdLayer, UnitFilesAreCreatedNewAndRemoved) {
  const fs::path system = stand_in().unit_directory(UnitScope::system);
  const std::string text = "[Service]\nExecStart=\"/bin/true\"\n";
  // A strict mask would reduce 0644 to 0600 if the mode were only passed at creation. The mask
  // belongs to the whole process, so it is put back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(077);
  auto created = platform::create_unit_file(UnitScope::system, "kestrohttp-u.service", text);
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((system / "kestrohttp-u.service").c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so an unwanted one of those would be
  // noticed too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(system / "kestrohttp-u.service"), text);

  // What is there already stays: a unit file, and a link with what it points to.
  TempDir elsewhere;
  const fs::path target = elsewhere.write("target", "keep");
  // The link points to an existing file, so a creation that followed links would have something to
  // overwrite.
  fs::create_symlink(target, system / "kestrohttp-l.service");
  for (const std::string name : {"kestrohttp-u.service", "kestrohttp-l.service"}) {
    auto again = platform::create_unit_file(UnitScope::system, name, "[Service]\n");
    ASSERT_FALSE(again) << name;
    // EEXIST comes from creating the file exclusively. It is one step, with no gap between looking
    // for the name and writing the file.
    EXPECT_EQ(again.error().os_code(), EEXIST);
  }
  EXPECT_EQ(read_file(system / "kestrohttp-u.service"), text);
  EXPECT_EQ(read_file(target), "keep");

  // These would name the directory itself, its parent or a place below it. The last one is built
  // with its length, because as a C string it would end at the zero byte and pass as "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b.service", std::string("a\0b", 3)}) {
    auto bad = platform::create_unit_file(UnitScope::system, name, text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid unit file name");
  }

  // The same kind of file for the other scope lands in the user directory, apart from the system
  // units above.
  ASSERT_TRUE(platform::create_unit_file(UnitScope::user, "kestrohttp-u.timer", "[Timer]\n"));
  EXPECT_EQ(read_file(stand_in().unit_directory(UnitScope::user) / "kestrohttp-u.timer"), "[Timer]\n");

  for (const std::string name : {"kestrohttp-u.service", "kestrohttp-l.service"})
    ASSERT_TRUE(platform::remove_unit_file(UnitScope::system, name)) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(system / "kestrohttp-l.service")));
  // Removing the link must delete the link only; the file it pointed to keeps its text.
  EXPECT_EQ(read_file(target), "keep");
  // A second removal is an error with a code of its own, so callers can tell "already gone" from a
  // real failure.
  Status gone = platform::remove_unit_file(UnitScope::system, "kestrohttp-u.service");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), ENOENT);
}

TEST_F(SystemdLayer, ShowEnableAndDisable) {
  const fs::path user = stand_in().unit_directory(UnitScope::user);
  ASSERT_TRUE(platform::create_unit_file(UnitScope::user, "kestrohttp-s.service",
                                         service_unit({"/bin/true", "a b"}, {{"Type", "oneshot"}})));
  // The date is far in the future, so once started the timer stays waiting and does not set off
  // its service during the test.
  const std::vector<UnitSection> timer = {
      {"Timer", {{"OnCalendar", "2099-01-01 00:00:00 UTC"}, {"Persistent", "true"}}},
      {"Install", {{"WantedBy", "timers.target"}}}};
  ASSERT_TRUE(platform::create_unit_file(UnitScope::user, "kestrohttp-s.timer", *platform::unit_text(timer)));

  Result<std::vector<platform::UnitProperties>> units = platform::show_units(
      UnitScope::user, std::vector<std::string>{"kestrohttp-s.service", "kestrohttp-none.service"}, {}, 60s);
  ASSERT_TRUE(units) << units.error().message();
  // A unit that does not exist gets an entry of its own instead of making the call fail, so the
  // answers line up with the names asked for.
  ASSERT_EQ(units->size(), 2u);
  const platform::UnitProperties& service = (*units)[0];
  EXPECT_EQ(service.value("Id"), "kestrohttp-s.service");
  EXPECT_EQ(service.value("LoadState"), "loaded");
  EXPECT_EQ(service.value("ActiveState"), "inactive");
  // "disabled" needs the [Install] section that service_unit adds: it means that the unit could be
  // enabled but has no link yet.
  EXPECT_EQ(service.value("UnitFileState"), "disabled");
  EXPECT_EQ(service.value("FragmentPath"), (user / "kestrohttp-s.service").string());
  // values() returns a list because a property such as ExecStart can occur more than once. The
  // program's path is then picked out of the structured text that show prints for it.
  ASSERT_EQ(service.values("ExecStart").size(), 1u);
  EXPECT_EQ(platform::exec_property_path(service.values("ExecStart")[0]), "/bin/true");
  EXPECT_EQ((*units)[1].value("LoadState"), "not-found");

  // Patterns match the units there are; properties narrow what is shown.
  const std::vector<std::string> wanted = {"Id", "UnitFileState"};
  Result<std::vector<platform::UnitProperties>> matched =
      platform::show_units(UnitScope::user, std::vector<std::string>{"kestrohttp-*"}, wanted, 60s);
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->size(), 2u);
  // The whole list of lines is compared, so a property that was not asked for would show up as an
  // extra entry.
  EXPECT_EQ((*matched)[1].lines(), (std::vector<std::pair<std::string, std::string>>{{"Id", "kestrohttp-s.timer"},
                                                                                     {"UnitFileState", "disabled"}}));

  const fs::path link = user / "timers.target.wants" / "kestrohttp-s.timer";
  // --now joins two effects that are checked separately below: the link, which is the enabling,
  // and the active state, which is the start.
  ASSERT_TRUE(systemctl_ok(UnitScope::user, {"enable", "--now", "kestrohttp-s.timer"}));
  EXPECT_EQ(fs::read_symlink(link), user / "kestrohttp-s.timer");
  platform::UnitProperties enabled = shown("kestrohttp-s.timer", UnitScope::user);
  EXPECT_EQ(enabled.value("UnitFileState"), "enabled");
  EXPECT_EQ(enabled.value("ActiveState"), "active");
  // An armed timer is active with the substate "waiting"; "running" would mean that its service
  // had been set off.
  EXPECT_EQ(enabled.value("SubState"), "waiting");
  // Nothing of the system manager changed.
  EXPECT_EQ(shown("kestrohttp-s.timer").value("LoadState"), "not-found");

  ASSERT_TRUE(systemctl_ok(UnitScope::user, {"disable", "--now", "kestrohttp-s.timer"}));
  // Checked without following links, so a link left behind is found even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  platform::UnitProperties disabled = shown("kestrohttp-s.timer", UnitScope::user);
  EXPECT_EQ(disabled.value("UnitFileState"), "disabled");
  EXPECT_EQ(disabled.value("ActiveState"), "inactive");
}

// A service that fails to start, one that never becomes ready, and one that ignores its stop.
TEST_F(SystemdLayer, StartsAndStopsThatFail) {
  // "up" is printed only after the trap is set, so its appearance in the log tells that the shell
  // already ignores TERM.
  const std::string loop = "trap '' TERM; echo up; while :; do sleep 0.05; done";
  // A notify service counts as started only with READY=1, so an exit before that makes the start
  // command itself fail.
  ASSERT_TRUE(
      platform::create_unit_file(UnitScope::system, "kestrohttp-exit.service",
                                 service_unit({"/bin/sh", "-c", "echo starting; exit 3"}, {{"Type", "notify"}})));
  // sleep sends no notification, so the start can only run out of time; limits of 1 s keep that
  // short.
  ASSERT_TRUE(platform::create_unit_file(
      UnitScope::system, "kestrohttp-slow.service",
      service_unit({"/bin/sleep", "60"}, {{"Type", "notify"}, {"TimeoutStartSec", "1"}, {"TimeoutStopSec", "1"}})));
  // Without a Type= the unit is a simple service, which is started without any word from the
  // program.
  ASSERT_TRUE(platform::create_unit_file(UnitScope::system, "kestrohttp-deaf.service",
                                         service_unit({"/bin/sh", "-c", loop}, {{"TimeoutStopSec", "1"}})));

  Status exited = systemctl_ok(UnitScope::system, {"start", "kestrohttp-exit.service"});
  ASSERT_FALSE(exited);
  EXPECT_NE(exited.error().message().find("failed because the control process exited with error code"),
            std::string::npos)
      << exited.error().message();
  platform::UnitProperties failed = shown("kestrohttp-exit.service");
  EXPECT_EQ(failed.value("ActiveState"), "failed");
  EXPECT_EQ(failed.value("Result"), "exit-code");
  // Code 1 goes with a process that exited by itself, and the status is then its exit code, here
  // the 3 from the script.
  EXPECT_EQ(failed.value("ExecMainCode"), "1");
  EXPECT_EQ(failed.value("ExecMainStatus"), "3");
  EXPECT_EQ(stand_in().unit_log("kestrohttp-exit.service"), "starting\n");

  Status slow = systemctl_ok(UnitScope::system, {"start", "kestrohttp-slow.service"});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("a timeout was exceeded"), std::string::npos) << slow.error().message();
  // The result tells a start that ran out of time from one whose process failed, although both
  // commands return an error.
  EXPECT_EQ(shown("kestrohttp-slow.service").value("Result"), "timeout");

  ASSERT_TRUE(systemctl_ok(UnitScope::system, {"start", "kestrohttp-deaf.service"}));
  EXPECT_EQ(shown("kestrohttp-deaf.service").value("ActiveState"), "active");
  // A simple service counts as started once forked: stop it only after the shell ignores TERM.
  const auto shell_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stand_in().unit_log("kestrohttp-deaf.service") != "up\n" && std::chrono::steady_clock::now() < shell_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked again after the loop, which also ends at its deadline. Stopping a shell that had not
  // set its trap would end it normally and give other results below.
  ASSERT_EQ(stand_in().unit_log("kestrohttp-deaf.service"), "up\n");
  // The stop command succeeds although the service had to be killed; only the unit's properties
  // tell of the force used.
  ASSERT_TRUE(systemctl_ok(UnitScope::system, {"stop", "kestrohttp-deaf.service"}));
  platform::UnitProperties killed = shown("kestrohttp-deaf.service");
  EXPECT_EQ(killed.value("ActiveState"), "failed");
  EXPECT_EQ(killed.value("Result"), "timeout");
  // Code 2 goes with a process ended by a signal, and the status is then the signal: 9 is KILL,
  // sent when the 1 s stop limit had passed.
  EXPECT_EQ(killed.value("ExecMainCode"), "2");
  EXPECT_EQ(killed.value("ExecMainStatus"), "9");
  EXPECT_EQ(killed.value("MainPID"), "0");
}

// Each argument, whatever it holds, reaches the program as the very text it was: systemd accepts
// the unit as written (systemd-analyze verify, offline, says nothing) and the stand-in, splitting
// ExecStart by systemd's rules, hands the program the seven arguments unchanged.
TEST_F(SystemdLayer, ServiceCommandLineSurvivesSystemdQuoting) {
  ASSERT_TRUE(have_program("systemd-analyze"));
  TempDir verify_dir;
  // Resolved to an absolute path because it is compared with the recorded command line as well as
  // written into the unit.
  const std::string executable = fs::canonical(kestro_binary()).string();
  struct Case {
    std::string name;
    std::string config;
    // Where this is set, the command line must be refused before any unit text is made from it.
    std::string refusal;  // empty: accepted
  };
  // Each value carries something systemd would act on: %n and $HOME are expanded, a lone ";"
  // separates commands, and an empty argument vanishes unless quoted. A line feed would start a
  // new setting, here ExecStartPre, so control characters are refused and not escaped.
  const std::vector<Case> cases = {
      {"space", "/srv/my site/c.toml", ""},
      {"double quote", "/srv/say \"hi\".toml", ""},
      {"backslash", "/srv/a\\b.toml", ""},
      {"trailing backslash", "/srv/dir\\", ""},
      {"percent", "/srv/100%n%%i.toml", ""},
      {"dollar", "/srv/$HOME/${PATH}$$.toml", ""},
      {"single quote", "/srv/it's.toml", ""},
      {"empty", "", ""},
      {"semicolon", ";", ""},
      {"unicode and hash", "/srv/caf\xc3\xa9 \xe2\x98\x95 #1.toml", ""},
      {"tab", "/srv/a\tb.toml", "service argument contains a control character"},
      {"line feed", "/srv/a\nExecStartPre=/bin/false", "service argument contains a control character"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceArgs args{"kestrohttp-q" + std::to_string(index++), executable, c.config, "auto", "zorvweb"};
    Result<std::string> line = service_command_line(args);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(line) << *line;
      EXPECT_EQ(line.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(line) << line.error().message();
    const std::vector<UnitSection> sections = {{"Unit", {{"Description", "KestroHTTP (" + args.name + ")"}}},
                                               {"Service",
                                                {{"Type", "notify"},
                                                 {"ExecStart", *line},
                                                 {"User", "zorvweb"},
                                                 {"KillMode", "mixed"},
                                                 {"TimeoutStartSec", "180"},
                                                 {"TimeoutStopSec", "120"}}},
                                               {"Install", {{"WantedBy", "multi-user.target"}}}};
    const std::string unit = args.name + ".service";
    const std::string text = *platform::unit_text(sections);
    const fs::path file = verify_dir.write(unit, text);
    // verify exits 0 on some things it merely warns about, so its output must be empty as well.
    RunResult verified = run({"systemd-analyze", "verify", file.string()});
    EXPECT_EQ(verified.exit_code, 0);
    EXPECT_EQ(verified.out + verified.err, "");

    ASSERT_TRUE(platform::create_unit_file(UnitScope::system, unit, text));
    // No configuration is there, so the program fails at once: what it was handed stays recorded.
    EXPECT_FALSE(systemctl_ok(UnitScope::system, {"start", unit}));
    const nlohmann::json state = stand_in().unit_state(unit);
    EXPECT_EQ(state["active"], "failed");
    // With the percent case, an unescaped %n would have turned into the unit name
    // kestrohttp-q4.service inside the path; only the original text passes.
    EXPECT_EQ(state["exec_argv"], nlohmann::json({executable, "--config", c.config, "--config-format", "auto",
                                                  "--service-run", args.name}));
  }
}

TEST_F(SystemdLayer, TheServerRunsAndStopsAsAUnit) {
  TempDir dir;
  dir.write("public/index.html", "hello\n");
  const int port = free_tcp_port();
  // The space in the file name takes the quoting through a real start: split in two, the path
  // would not lead to this configuration.
  const fs::path config = dir.write("site config.toml", "listen = \"127.0.0.1:" + std::to_string(port) +
                                                            "\"\n[[sites]]\nhosts = [\"127.0.0.1\"]\nroot = \"" +
                                                            (dir.path() / "public").string() + "\"\n");
  const ServiceArgs args{"kestrohttp-e2e", fs::canonical(kestro_binary()), config, "auto", "zorvweb"};
  Result<std::string> line = service_command_line(args);
  ASSERT_TRUE(line) << line.error().message();
  // No User= is set, so the server runs under the manager's own account, and no [Install] section
  // is needed because the unit is never enabled. KillMode=mixed sends TERM to the main process
  // only and leaves KILL for whatever remains.
  const std::vector<UnitSection> sections = {{"Service",
                                              {{"Type", "notify"},
                                               {"ExecStart", *line},
                                               {"KillMode", "mixed"},
                                               {"TimeoutStartSec", "180"},
                                               {"TimeoutStopSec", "120"},
                                               {"RuntimeDirectory", "kestrohttp"},
                                               {"RuntimeDirectoryMode", "0700"}}}};
  ASSERT_TRUE(platform::create_unit_file(UnitScope::system, "kestrohttp-e2e.service", *platform::unit_text(sections)));

  // The limit is above the 180 s of TimeoutStartSec, so a slow start ends with systemd's
  // explanation and not with a cut-off command.
  Status started = systemctl_ok(UnitScope::system, {"start", "kestrohttp-e2e.service"}, 200s);
  ASSERT_TRUE(started) << started.error().message() << "\n" << stand_in().unit_log("kestrohttp-e2e.service");
  // Tried right after the start with no retry: READY=1 must not be sent before the listener
  // accepts.
  EXPECT_TRUE(tcp_port_accepts(port));
  platform::UnitProperties running = shown("kestrohttp-e2e.service");
  EXPECT_EQ(running.value("ActiveState"), "active");
  EXPECT_EQ(running.value("SubState"), "running");
  EXPECT_EQ(running.value("MainPID"),
            std::to_string(stand_in().unit_state("kestrohttp-e2e.service")["main_pid"].get<int>()));
  // Keeps the comparison above from passing with 0 on both sides.
  EXPECT_NE(running.value("MainPID"), "0");
  // The text of the server's STATUS= line, passed on through the notification.
  EXPECT_EQ(running.value("StatusText"), "running");

  // Here too the limit is above the unit's own, 150 s against the 120 s of TimeoutStopSec.
  ASSERT_TRUE(systemctl_ok(UnitScope::system, {"stop", "kestrohttp-e2e.service"}, 150s));
  platform::UnitProperties stopped = shown("kestrohttp-e2e.service");
  EXPECT_EQ(stopped.value("ActiveState"), "inactive");
  EXPECT_EQ(stopped.value("Result"), "success");
  // Exit code 0 by the process itself, not by a signal: the server shut down within the time
  // allowed, without being killed.
  EXPECT_EQ(stopped.value("ExecMainCode"), "1");
  EXPECT_EQ(stopped.value("ExecMainStatus"), "0");
  EXPECT_FALSE(tcp_port_accepts(port));
  const nlohmann::json notify = stand_in().unit_state("kestrohttp-e2e.service")["notify"];
  EXPECT_NE(std::find(notify.begin(), notify.end(), "READY=1\nSTATUS=running"), notify.end()) << notify.dump();
  // On its way down the server asks for more time along with its status: 90000000 microseconds are
  // 90 s.
  EXPECT_NE(std::find(notify.begin(), notify.end(), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000"),
            notify.end())
      << notify.dump();
}

}  // namespace
}  // namespace kestro::testing
