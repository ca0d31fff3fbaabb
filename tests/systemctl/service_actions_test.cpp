// --service-action install, status and remove against the systemctl stand-in: the real server
// installed and waited on until its own READY=1, refused over a known name, rolled back when it
// cannot bind; its status and removal; the identity check refusing hand-edited, drop-in, linked
// and foreign units; the four ends of an installation with the waits' clock moved by the test;
// useradd's recorder; and the elevation a non-root user lacks.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/service.hpp"
#include "platform/systemd.hpp"
#include "support/support.hpp"
#include "support/systemctl_stand_in.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UnitScope;

constexpr std::string_view kIdentityRefusal =
    "service does not match our executable/config/virtual-account identity; refusing to control it";

class ServiceActions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemctlStandIn::available()) GTEST_SKIP() << "this build drives the system's systemctl";
    if (::geteuid() != 0) GTEST_SKIP() << "installing and removing services needs root";
    stand_in_.emplace();
  }
  // Dereferences the optional without a check: valid only once SetUp has got past its skips.
  SystemctlStandIn& stand_in() { return *stand_in_; }
  // Only composes the path; the file need not exist, which lets tests ask whether it is absent.
  fs::path unit_path(const std::string& name) const {
    return stand_in_->unit_directory(UnitScope::system) / (name + ".service");
  }
  // True when the stand-in was asked to `verb` anything.
  bool asked_to(const std::string& verb) const {
    // Looks at each word of a recorded call, not just the first, because options may come before
    // the verb, as in "--user stop". The record covers the whole test so far, so a negative answer
    // speaks for the earlier cases too.
    for (const auto& argv : stand_in_->call_argvs())
      if (std::find(argv.begin(), argv.end(), verb) != argv.end()) return true;
    return false;
  }

 private:
  // Optional because construction has to wait for the checks in SetUp; it is destroyed with the
  // fixture at the end of the test.
  std::optional<SystemctlStandIn> stand_in_;
};

// Waits whose clock only the pauses move: each pause is 10 s on that clock (and a tenth of a
// second of real time, so that the stand-in's processes can act meanwhile).
ServiceWaits svc_actions_moved_clock(std::shared_ptr<std::chrono::steady_clock::time_point> clock,
                                     std::chrono::milliseconds run_timeout = 30s) {
  // Both functions hold a copy of the shared pointer, so they see the same time and keep the clock
  // alive for as long as the waits are in use.
  ServiceWaits waits;
  waits.now = [clock] { return *clock; };
  waits.sleep = [clock](std::chrono::milliseconds) {
    // The pause asked for is ignored. A limit of 180 s is thus reached after about 18 pauses, or
    // 1.8 s of real time, and one of 90 s after about 9.
    std::this_thread::sleep_for(100ms);
    *clock += 10s;
  };
  // Limits a single systemctl run and shows up in its error: 2s gives "did not finish within 2
  // seconds".
  waits.run_timeout = run_timeout;
  return waits;
}

// A shell script standing in for the server: systemd runs it with the service command line.
fs::path svc_actions_script(const TempDir& dir, const std::string& name, const std::string& body) {
  // The first line names the interpreter, without which the file could not be executed directly as
  // ExecStart.
  const fs::path path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  // A written file is not executable by itself; the start would fail on permissions before the
  // script said anything.
  fs::permissions(path, fs::perms(0755));
  return path;
}

// The default configuration path need not exist: the scripts ignore their arguments, and the path
// matters only as text in the unit.
ServiceArgs svc_actions_args(const std::string& name, const fs::path& executable,
                             const fs::path& config = "/srv/site.toml") {
  // The initializers go by position: name, executable, config, config_format, user. Reordering the
  // struct's fields would silently swap values of the same type.
  return ServiceArgs{name, executable, config, "auto", "zorvweb"};
}

// The service's unit as install writes it, written without starting anything.
void svc_actions_write_unit(const ServiceArgs& args) {
  // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper has no
  // result of its own.
  Result<std::string> text = service_unit_text(args);
  ASSERT_TRUE(text) << text.error().message();
  // Creation fails when the name is taken, so callers pass a name not used before in their test.
  auto written = platform::create_unit_file(UnitScope::system, args.name + ".service", *text);
  ASSERT_TRUE(written) << written.error().message();
}

// Asks the machine's own account database. Install runs useradd only when the account is missing,
// so what the useradd checks can expect depends on the host.
bool svc_actions_zorvweb_known() {
  return ::getpwnam("zorvweb") != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Through the built binary, with the real server as the service

std::vector<std::string> svc_actions_cli(const std::string& action, const std::string& name, const fs::path& config) {
  // Arguments without the program in front, so that callers can put the binary or a wrapper such
  // as setpriv before them.
  return {"--service-action", action, "--service-name", name, "--config", config.string()};
}

// The limit of 240 s is above the 180 s install allows for readiness, so a server that never gets
// ready is reported by install itself and not cut off here.
RunResult svc_actions_run(const std::string& action, const std::string& name, const fs::path& config) {
  RunOptions options;
  options.timeout = 240s;
  return run_kestro(svc_actions_cli(action, name, config), options);
}

std::string svc_actions_site_config(const TempDir& dir, int port) {
  dir.write("public/index.html", "hello\n");
  return "listen = \"127.0.0.1:" + std::to_string(port) + "\"\n[[sites]]\nhosts = [\"127.0.0.1\"]\nroot = \"" +
         (dir.path() / "public").string() + "\"\n";
}

// One service goes through its whole life here, and each stage builds on the one before: the
// refusals need the installed unit, the status needs the running server, and the last query needs
// the removal.
TEST_F(ServiceActions, InstallStatusAndRemoveTheServer) {
  TempDir dir;
  const int port = free_tcp_port();
  const fs::path config = dir.write("site.toml", svc_actions_site_config(dir, port));
  const std::string name = "kestrohttp-t";
  const fs::path unit = unit_path(name);

  RunResult installed = svc_actions_run("install", name, config);
  // Asserted, not just expected, since everything below needs the service. The unit's log is added
  // because the server's own complaint goes there and not to install's standard error.
  ASSERT_EQ(installed.exit_code, 0) << installed.err << stand_in().unit_log(name + ".service");
  EXPECT_EQ(installed.err, "");
  // Compared as raw text, so key order, the two-space indent and the final line end are part of
  // what is checked.
  EXPECT_EQ(installed.out,
            "{\n  \"account\": \"NT SERVICE\\\\kestrohttp-t\",\n  \"action\": \"install\",\n  \"manager\": \"SCM\",\n"
            "  \"name\": \"kestrohttp-t\",\n  \"readiness\": \"PHP identity and TCP/QUIC listeners verified before "
            "RUNNING\"\n}\n");
  // The server said it was ready before install reported, and it serves.
  const nlohmann::json state = stand_in().unit_state(name + ".service");
  // One entry per notification. The entry looked for holds two lines, so READY=1 and the status
  // text must have been sent together in one message.
  const nlohmann::json notify = state["notify"];
  EXPECT_NE(std::find(notify.begin(), notify.end(), "READY=1\nSTATUS=running"), notify.end()) << notify.dump();
  EXPECT_EQ(state["active"], "active");
  EXPECT_TRUE(tcp_port_accepts(port));
  // The link in multi-user.target.wants is what enabling leaves behind; without it the service
  // would run now but not come up at boot.
  EXPECT_EQ(
      fs::read_symlink(stand_in().unit_directory(UnitScope::system) / "multi-user.target.wants" / (name + ".service")),
      unit);

  // The unit is the one install writes, and systemd takes it as it is.
  const ServiceArgs args = svc_actions_args(name, fs::canonical(kestro_binary()), config);
  // Kept for the comparison after the refused second install as well.
  const std::string text = read_file(unit);
  EXPECT_EQ(text, *service_unit_text(args));
  ASSERT_TRUE(have_program("systemd-analyze"));
  TempDir verify;
  // The copy keeps the .service suffix, from which systemd-analyze takes the unit type. The check
  // runs on the copy, away from the installed unit.
  RunResult verified = run({"systemd-analyze", "verify", verify.write(name + ".service", text).string()});
  EXPECT_EQ(verified.exit_code, 0);
  EXPECT_EQ(verified.out + verified.err, "");
  // On a host that already has the account there is nothing to create, so the recorder is
  // consulted only when it is missing.
  if (!svc_actions_zorvweb_known()) {
    const std::vector<nlohmann::json> useradd = stand_in().useradd_calls();
    ASSERT_EQ(useradd.size(), 1u);
    // The "--" ends the options, so the account name after it cannot be read as one. The account
    // gets no home directory and no login shell.
    EXPECT_EQ(useradd[0]["argv"],
              nlohmann::json({"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                              "/usr/sbin/nologin", "--comment", "KestroHTTP service", "--", "zorvweb"}));
  }

  // A known name is never installed over: the unit and its server stay as they were.
  struct stat before {};
  // The inode is noted because equal text alone would not reveal a unit that was deleted and
  // written again.
  ASSERT_EQ(::stat(unit.c_str(), &before), 0);
  RunResult again = svc_actions_run("install", name, dir.path() / "other.toml");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  // The error as the command prints it: the outer message after "Error: ", then the cause on an
  // indented line under "Caused by:".
  EXPECT_EQ(again.err,
            "Error: create fresh dedicated virtual-account service; existing names are never overwritten\n\nCaused "
            "by:\n    unit kestrohttp-t.service is known to systemd (LoadState=loaded)\n");
  struct stat after {};
  ASSERT_EQ(::stat(unit.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(unit), text);
  // The same main process shows that the refused install did not restart the server either.
  EXPECT_EQ(stand_in().unit_state(name + ".service")["main_pid"], state["main_pid"]);

  // Another configuration is another service: not this one's to show.
  RunResult foreign = svc_actions_run("status", name, dir.path() / "other.toml");
  // The configuration path is part of the unit's text, so a different path makes the identity
  // comparison fail, although the name exists and the service runs.
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err, "Error: " + std::string(kIdentityRefusal) + "\n");

  RunResult status = svc_actions_run("status", name, config);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"account\": \"NT SERVICE\\\\kestrohttp-t\",\n  \"action\": \"status\",\n  \"manager\": "
            "\"SCM\",\n  \"name\": \"kestrohttp-t\",\n  \"pid\": " +
                std::to_string(state["main_pid"].get<int>()) +
                ",\n  \"service_exit\": 0,\n  \"state\": 4,\n  \"win32_exit\": 0\n}\n");

  RunResult removed = svc_actions_run("remove", name, config);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "{\n  \"action\": \"remove\",\n  \"manager\": \"SCM\",\n  \"name\": \"kestrohttp-t\",\n  \"removed\": "
            "true\n}\n");
  // symlink_status does not follow links. A plain exists() would report a dangling link as absent
  // and miss one left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stand_in().unit_directory(UnitScope::system) / "multi-user.target.wants" /
                                             (name + ".service"))));
  EXPECT_EQ(stand_in().unit_state(name + ".service")["active"], "inactive");
  EXPECT_EQ(stand_in().unit_state(name + ".service")["exec_main_status"], 0);
  EXPECT_FALSE(tcp_port_accepts(port));

  // A removed service fails at opening, a different error from the identity refusal for a unit
  // that is there but does not match.
  RunResult gone = svc_actions_run("status", name, config);
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "Error: open service\n\nCaused by:\n    unit kestrohttp-t.service is not known to systemd\n");
}

// A configuration whose port is taken: the server really exits 1 before readiness, and install
// takes back all it made.
TEST_F(ServiceActions, AServerThatCannotBindIsRolledBack) {
  TempDir dir;
  // Holds the port until the end of the test, so the server cannot bind however long its start
  // takes.
  HeldTcpPort taken;
  const fs::path config = dir.write("site.toml", svc_actions_site_config(dir, taken.port()));
  RunResult installed = svc_actions_run("install", "kestrohttp-b", config);
  EXPECT_EQ(installed.exit_code, 1);
  EXPECT_EQ(installed.out, "");
  // The server's exit code appears as "service exit", with Win32 exit 1066 beside it. The script
  // that exits 3 in a later test is reported the same way, as 1066 and 3.
  EXPECT_EQ(installed.err,
            "Error: new service installation rolled back\n\nCaused by:\n    service startup failed: Win32 exit 1066, "
            "service exit 1; inspect virtual-account permissions/config/PHP\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit_path("kestrohttp-b"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stand_in().unit_directory(UnitScope::system) / "multi-user.target.wants" /
                                             "kestrohttp-b.service")));
  // A recorded exit status of 1 proves that the server was really started and failed, and that the
  // rollback did not come from an earlier step.
  EXPECT_EQ(stand_in().unit_state("kestrohttp-b.service")["exec_main_status"], 1);
}

// Without root, install and remove fail before the service manager is asked anything; status may
// be asked by anyone.
TEST_F(ServiceActions, InstallAndRemoveNeedRoot) {
  // The command below runs as uid 65534, so the directory is opened to mode 0755 for that user to
  // get at the configuration.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path config = dir.write("site.toml", svc_actions_site_config(dir, free_tcp_port()));
  for (const std::string action : {"install", "remove"}) {
    SCOPED_TRACE(action);
    RunOptions options;
    // In a sanitizer build the leak check at exit could add to standard error or change the exit
    // code, and both are compared exactly.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    // setpriv drops the user, the group and the supplementary groups, then executes what follows,
    // so the program starts without root and does not have to give it up.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kestro_binary()};
    for (const std::string& arg : svc_actions_cli(action, "kestrohttp-n", config)) argv.push_back(arg);
    RunResult r = run(argv, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: open SCM; installation/removal needs elevation\n\nCaused by:\n    Operation not permitted (os "
              "error 1)\n");
  }
  // Read after the loop, so it covers both actions: an empty record means that the elevation check
  // comes before the first systemctl or useradd call.
  EXPECT_TRUE(stand_in().calls().empty());
  EXPECT_TRUE(stand_in().useradd_calls().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit_path("kestrohttp-n"))));
}

// ---------------------------------------------------------------------------------------------
// In this process, with shell scripts in place of the server

// The four ends of an installation, and the failures that lead to them, each with what it leaves.
TEST_F(ServiceActions, InstallationEndsAndWhatTheyLeave) {
  TempDir dir;
  // exec replaces the shell, so the main process is sleep itself: it sends no READY=1, yet ends at
  // once on TERM, which lets a rollback succeed.
  const fs::path never_ready = svc_actions_script(dir, "never-ready", "exec sleep 600");
  // The empty trap makes the shell ignore TERM, and the sleeps it starts inherit that. A stop
  // request therefore has no effect, and the stop wait runs into its limit.
  const fs::path deaf = svc_actions_script(dir, "deaf", "trap '' TERM\nwhile :; do sleep 0.05; done");
  // Ends before any readiness with a code of its own, so that the 3 in the message can only come
  // from this script.
  const fs::path exits = svc_actions_script(dir, "exits", "echo starting\nexit 3");
  const std::string start_help =
      "start virtual-account service; grant binary/config/PHP read access and private runtime write access before "
      "install";
  struct Case {
    std::string name;
    fs::path program;
    std::string knob_verb;  // empty: none
    SystemctlStandIn::Knob knob;
    std::string chain;  // the messages of the error, ": " between them; "{u}" is the unit
    // Left false where the rollback is complete. True means that the unit file must still be
    // there, since a service that could not be stopped or disabled has to stay manageable.
    bool unit_left = false;
  };
  SystemctlStandIn::Knob hang;
  hang.hang = true;
  SystemctlStandIn::Knob refuse;
  // The line end is gone from the expected chain: the error text carries standard error trimmed.
  refuse.err = "Access denied\n";
  refuse.exit = 1;
  // A failed start is followed by stop, disable and delete. If these work, the chain keeps the
  // first cause under "rolled back". If one fails, its own error takes over: when the script exits
  // 3 and disable is refused, the chain tells of disable and no longer of the 3.
  const std::vector<Case> cases = {
      {"the server exits before readiness",
       exits,
       "",
       {},
       "new service installation rolled back: service startup failed: Win32 exit 1066, service exit 3; inspect "
       "virtual-account permissions/config/PHP"},
      {"the server never becomes ready",
       never_ready,
       "",
       {},
       "new service installation rolled back: service did not reach verified readiness within 180 seconds"},
      {"systemd refuses to enable it", never_ready, "enable", refuse,
       "new service installation rolled back: set bounded failure recovery: systemctl enable -- {u} exited with "
       "status 1: Access denied"},
      {"systemd refuses to start it", never_ready, "start", refuse,
       "new service installation rolled back: " + start_help +
           ": systemctl start --no-block -- {u} exited with status 1: Access denied"},
      {"the server ignores the stop",
       deaf,
       "",
       {},
       "installation failed and rollback could not stop service; definition retained: service stop exceeded 90 "
       "seconds; definition retained",
       true},
      {"the stop request hangs", never_ready, "stop", hang,
       "installation failed and rollback could not stop service; definition retained: request service stop: "
       "systemctl stop --no-block -- {u} did not finish within 2 seconds",
       true},
      {"the removal fails", exits, "disable", refuse,
       "remove failed new installation: systemctl disable -- {u} exited with status 1: Access denied", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceArgs args = svc_actions_args("kestrohttp-r" + std::to_string(index++), c.program);
    const std::string unit = args.name + ".service";
    // Set before install runs and tied to this unit's name, so it does not touch the later cases.
    if (!c.knob_verb.empty()) stand_in().set_knob(c.knob_verb, unit, c.knob);
    // A new clock for each case. It starts at the epoch, which is enough because only differences
    // are measured.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    Result<Json> report = manage_windows_service("install", args, svc_actions_moved_clock(clock, 2s));
    // The streamed text is evaluated only when the assertion fails, that is when a report does
    // exist to be dumped.
    ASSERT_FALSE(report) << report->dump();
    std::string chain = c.chain;
    // Replaces each "{u}" in turn. The loop ends because the unit name put in does not contain
    // "{u}" itself.
    for (std::size_t at; (at = chain.find("{u}")) != std::string::npos;) chain.replace(at, 3, unit);
    EXPECT_EQ(error_chain_text(report.error()), chain);
    EXPECT_EQ(fs::exists(fs::symlink_status(unit_path(args.name))), c.unit_left);
    // The link is checked only for complete rollbacks; where the definition stays, this test makes
    // no demand on it.
    if (!c.unit_left) {
      EXPECT_FALSE(fs::exists(
          fs::symlink_status(stand_in().unit_directory(UnitScope::system) / "multi-user.target.wants" / unit)));
    }
  }
}

// Install refuses a name systemd knows in any way, and leaves what is there as it is.
TEST_F(ServiceActions, InstallNeverWritesOverAKnownName) {
  TempDir dir;
  const fs::path program = svc_actions_script(dir, "server", "exec sleep 600");
  const std::string create = "create fresh dedicated virtual-account service; existing names are never overwritten";
  const fs::path system = stand_in().unit_directory(UnitScope::system);
  struct Case {
    std::string name;
    std::function<fs::path(const std::string& unit)> place;  // what is there; returns its path
    std::string chain;
  };
  // The first two are caught by asking systemd, which finds a unit file in either directory. The
  // dangling link loads nothing, so that question passes and only the exclusive creation of the
  // file stops install, hence error 17.
  const std::vector<Case> cases = {
      {"a unit file of the name",
       [&](const std::string& unit) {
         // The temporary stream is closed at the end of the statement, so the text is on disk
         // before the path is returned.
         std::ofstream(system / unit) << "[Service]\nExecStart=/bin/true\n";
         return system / unit;
       },
       create + ": unit {u} is known to systemd (LoadState=loaded)"},
      {"a same-named unit in the other unit directory",
       [&](const std::string& unit) {
         const fs::path path = stand_in().vendor_unit_directory() / unit;
         std::ofstream(path) << "[Service]\nExecStart=/bin/true\n";
         return path;
       },
       create + ": unit {u} is known to systemd (LoadState=loaded)"},
      {"a dangling link at the unit's path",
       [&](const std::string& unit) {
         fs::create_symlink(dir.path() / "missing.service", system / unit);
         return system / unit;
       },
       create + ": File exists (os error 17)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceArgs args = svc_actions_args("kestrohttp-k" + std::to_string(index++), program);
    const std::string unit = args.name + ".service";
    const fs::path placed = c.place(unit);
    // A dangling link has no content to read, so its target path is compared instead.
    const std::string text = fs::is_symlink(placed) ? fs::read_symlink(placed).string() : read_file(placed);
    // The default waits run on real time, which costs nothing here: install is refused before
    // there is anything to wait for.
    Result<Json> report = manage_windows_service("install", args);
    ASSERT_FALSE(report) << report->dump();
    std::string chain = c.chain;
    for (std::size_t at; (at = chain.find("{u}")) != std::string::npos;) chain.replace(at, 3, unit);
    EXPECT_EQ(error_chain_text(report.error()), chain);
    EXPECT_EQ(fs::is_symlink(placed) ? fs::read_symlink(placed).string() : read_file(placed), text);
  }
  // Checked over the three cases together: a refused install may ask about units but must not
  // enable or start one.
  EXPECT_FALSE(asked_to("enable"));
  EXPECT_FALSE(asked_to("start"));

  // A user that cannot be made stops install before the unit is written.
  if (svc_actions_zorvweb_known()) return;
  SystemctlStandIn::Knob locked;
  locked.err = "useradd: cannot lock /etc/passwd; try again later.\n";
  locked.exit = 10;
  // useradd has no unit to match, so the knob is set with an empty one.
  stand_in().set_knob("useradd", "", locked);
  Result<Json> report = manage_windows_service("install", svc_actions_args("kestrohttp-u", program));
  ASSERT_FALSE(report);
  // The message names the command in short form, not with its full argument list, and ends with
  // useradd's own complaint.
  EXPECT_EQ(error_chain_text(report.error()),
            create +
                ": useradd --system zorvweb exited with status 10: useradd: cannot lock /etc/passwd; try again "
                "later.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit_path("kestrohttp-u"))));
}

// Status and remove act only on the very unit install writes for the arguments given; anything
// else is refused with nothing stopped or removed.
TEST_F(ServiceActions, StatusAndRemoveRefuseAnyOtherUnit) {
  TempDir dir;
  const fs::path program = svc_actions_script(dir, "server", "exec sleep 600");
  using Change = std::function<void(const fs::path& unit_path, ServiceArgs& args)>;
  // Changes the first occurrence only and fails if there is none, so that a change in the unit's
  // wording cannot turn a case into a test of the unedited file.
  const auto edit = [](const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    fs::remove(path);
    std::ofstream(path) << text;
  };
  struct Case {
    std::string name;
    // May alter the file, the arguments or both; they agreed before it ran, so the mismatch is the
    // change's doing.
    Change change;
    std::string chain;
  };
  const std::string identity(kIdentityRefusal);
  // Equal text is not enough: the drop-in leaves the file untouched, and the link and the copy
  // elsewhere hold the same bytes, yet they are refused. The size check has a message of its own
  // and comes into play at both ends, with a unit of 30 bytes and one grown by 65539.
  const std::vector<Case> cases = {
      {"another configuration", [](const fs::path&, ServiceArgs& a) { a.config = "/srv/other.toml"; }, identity},
      {"another format", [](const fs::path&, ServiceArgs& a) { a.config_format = "toml"; }, identity},
      {"another program", [](const fs::path&, ServiceArgs& a) { a.executable = "/usr/bin/kestrohttpd"; }, identity},
      {"an argument added by hand",
       [&](const fs::path& p, ServiceArgs&) { edit(p, "\"--service-run\"", "\"--debug\" \"--service-run\""); },
       identity},
      {"another user by hand", [&](const fs::path& p, ServiceArgs&) { edit(p, "User=zorvweb", "User=root"); },
       identity},
      {"a second command by hand",
       [&](const fs::path& p, ServiceArgs&) { edit(p, "User=zorvweb", "User=zorvweb\nExecStart=/bin/sh -c id"); },
       identity},
      {"a drop-in",
       [](const fs::path& p, ServiceArgs&) {
         fs::create_directory(p.string() + ".d");
         std::ofstream(p.string() + ".d/override.conf") << "[Service]\nUser=root\n";
       },
       identity},
      {"a link at the unit's path",
       [&](const fs::path& p, ServiceArgs&) {
         // The target lies in the temporary directory, so the unit directory holds the link alone.
         const fs::path target = dir.path() / ("linked-" + p.filename().string());
         fs::copy_file(p, target);
         fs::remove(p);
         fs::create_symlink(target, p);
       },
       identity},
      {"a same-named unit elsewhere only",
       [&](const fs::path& p, ServiceArgs&) {
         fs::copy_file(p, stand_in().vendor_unit_directory() / p.filename());
         fs::remove(p);
       },
       identity},
      {"a unit too small",
       [](const fs::path& p, ServiceArgs&) {
         fs::remove(p);
         std::ofstream(p) << "[Service]\nExecStart=/bin/true\n";
       },
       "invalid service configuration size"},
      {"a unit too large",
       [](const fs::path& p, ServiceArgs&) {
         // Appends one comment line, so the settings stay as install wrote them and only the size
         // gives cause for refusal.
         std::ofstream(p, std::ios::app) << "# " << std::string(65536, 'x') << "\n";
       },
       "invalid service configuration size"},
      {"no unit", [](const fs::path& p, ServiceArgs&) { fs::remove(p); },
       "open service: unit {u} is not known to systemd"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceArgs args = svc_actions_args("kestrohttp-i" + std::to_string(index++), program);
    const std::string unit = args.name + ".service";
    // Must come before the change, which for some cases alters the very arguments the unit is
    // written from.
    svc_actions_write_unit(args);
    c.change(unit_path(args.name), args);
    const bool present = fs::exists(fs::symlink_status(unit_path(args.name)));
    // Taken after the change and before the actions, so the later comparison shows what the
    // actions did and not what the case did.
    const std::string text = present ? read_file(unit_path(args.name)) : "";
    std::string chain = c.chain;
    for (std::size_t at; (at = chain.find("{u}")) != std::string::npos;) chain.replace(at, 3, unit);
    // Both run on the same unit and must give the same error, so remove checks just as strictly as
    // status.
    for (const std::string action : {"status", "remove"}) {
      Result<Json> report = manage_windows_service(action, args);
      ASSERT_FALSE(report) << action << ": " << report->dump();
      EXPECT_EQ(error_chain_text(report.error()), chain) << action;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(unit_path(args.name))), present);
    if (present) {
      EXPECT_EQ(read_file(unit_path(args.name)), text);
    }
  }
  // The identity check must come before the first step that changes anything, in each case above.
  EXPECT_FALSE(asked_to("stop"));
  EXPECT_FALSE(asked_to("disable"));
}

// The status of a unit that never ran, and its removal without a stop request.
TEST_F(ServiceActions, AStoppedServiceIsShownAndRemovedWithoutAStop) {
  TempDir dir;
  // The account as written in any letter case stands for the same service.
  ServiceArgs args = svc_actions_args("kestrohttp-s", svc_actions_script(dir, "server", "exec sleep 600"));
  // Written with the account zorvweb; the arguments switch to the virtual account's name only
  // afterwards, and must still match this unit.
  svc_actions_write_unit(args);
  args.user = "nt service\\KESTROHTTP-S";
  Result<Json> status = manage_windows_service("status", args);
  ASSERT_TRUE(status) << error_chain_text(status.error());
  // The account is printed in its standard spelling, not in the letter case given. Pid 0 and state
  // 1 stand for a service without a process.
  EXPECT_EQ(pretty_json(*status),
            "{\n  \"account\": \"NT SERVICE\\\\kestrohttp-s\",\n  \"action\": \"status\",\n  \"manager\": \"SCM\",\n  "
            "\"name\": \"kestrohttp-s\",\n  \"pid\": 0,\n  \"service_exit\": 0,\n  \"state\": 1,\n  \"win32_exit\": "
            "0\n}\n");
  Result<Json> removed = manage_windows_service("remove", args);
  ASSERT_TRUE(removed) << error_chain_text(removed.error());
  EXPECT_EQ((*removed)["removed"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit_path("kestrohttp-s"))));
  EXPECT_FALSE(asked_to("stop"));
  // Deleting the file is not enough: systemd keeps the loaded unit until it is told to read its
  // files again.
  EXPECT_TRUE(asked_to("daemon-reload"));
}

// A running service that does not stop within 90 s stays registered.
TEST_F(ServiceActions, RemoveKeepsAServiceThatWillNotStop) {
  TempDir dir;
  const ServiceArgs args =
      svc_actions_args("kestrohttp-d", svc_actions_script(dir, "deaf", "trap '' TERM\nwhile :; do sleep 0.05; done"));
  svc_actions_write_unit(args);
  // Started directly, without install, whose readiness wait this script would never satisfy. With
  // --no-block the command returns without waiting for the start to finish.
  RunResult started = run({std::string(platform::systemctl_program()), "start", "--no-block", "kestrohttp-d.service"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  // The 90 s pass on the moved clock in about 9 pauses, while the systemctl runs keep their own
  // limit of 30 s.
  Result<Json> removed = manage_windows_service("remove", args, svc_actions_moved_clock(clock));
  ASSERT_FALSE(removed);
  EXPECT_EQ(error_chain_text(removed.error()), "service stop exceeded 90 seconds; definition retained");
  EXPECT_TRUE(fs::exists(unit_path("kestrohttp-d")));
  EXPECT_TRUE(asked_to("stop"));
  // Stopping comes before disabling, so a failed stop leaves the service enabled and its unit in
  // place for another try.
  EXPECT_FALSE(asked_to("disable"));
}

}  // namespace
}  // namespace kestro::testing
