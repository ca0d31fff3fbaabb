// The in-place installation: a copy of the built program in a temporary tree installs packages whose
// engine is a small native stand-in, served by the mirror origins, while the systemctl stand-in runs
// units of that copy; and the apply script on its own, with its refusals and its result documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "platform/systemd.hpp"
#include "signed_catalog_fixture.hpp"
#include "support/systemctl_stand_in.hpp"
#include "updates/update_install.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stub's mode field of 32 bytes follows this marker directly; install_stub_bytes() finds the
// field by searching the built file for the marker.
constexpr std::string_view kStubMarker = "KESTRO-STUB-MODE:";

// The engine stand-in's bytes with its mode set to `mode`; with `other_arch` its ELF machine is
// the other of x86_64 and aarch64.
std::string install_stub_bytes(std::string_view mode, bool other_arch = false) {
  std::string bytes = read_file(build_dir() / "tests" / "update_engine_stub");
  // The marker has to occur exactly once. With a second occurrence it would be unclear which field
  // to patch, so that is refused as firmly as a missing one.
  const std::size_t at = bytes.find(kStubMarker);
  if (at == std::string::npos || bytes.find(kStubMarker, at + 1) != std::string::npos)
    throw std::runtime_error("engine stub marker not found once");
  std::string field(mode);
  // Padding to exactly 32 bytes keeps the replacement as long as the field it covers, so no offset
  // inside the ELF file moves. The 11 characters of "print-0.4.1" get 21 NULs behind them; a mode
  // longer than 32 would be cut.
  field.resize(32, '\0');
  bytes.replace(at + kStubMarker.size(), field.size(), field);
  if (other_arch) {
    // Bytes 18 and 19 hold the ELF header's machine number, low byte first: 62 is x86_64 and 183
    // is aarch64. The cast to unsigned matters because 183 does not fit a signed char.
    const bool x86 = static_cast<unsigned char>(bytes[18]) == 62;
    bytes[18] = static_cast<char>(x86 ? 183 : 62);
    bytes[19] = 0;
  }
  return bytes;
}

std::string install_sha256(std::string_view bytes) { return to_hex(sha256(bytes)); }

// Gives the permission bits without the file type. A failed stat gives 0, which then fails the
// comparison with the expected mode instead of stopping the test.
mode_t install_mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Device and inode name the file itself, not its contents. A rename keeps them and a copy does
// not, which lets the tests tell the original engine from a file with equal bytes.
FileIdentity install_identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool install_wait_for_file(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline catches a file that appeared during the final sleep, and
  // gives a limit of zero a single check.
  return fs::exists(path);
}

// The apply script writes its result and then tidies the stage; it holds the installation lock
// until it exits, so a free lock after the result means the stage is final.
bool install_wait_for_outcome(const fs::path& result, const fs::path& lock_path, std::chrono::seconds limit) {
  // The deadline is set before the wait for the result, so both waits share one limit. A result
  // that appears only as the limit runs out leaves no time for the lock loop and gives false.
  const auto end = std::chrono::steady_clock::now() + limit;
  if (!install_wait_for_file(result, limit)) return false;
  while (std::chrono::steady_clock::now() < end) {
    const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened counts as free.
    if (lock < 0) return true;
    // The attempt does not block. When it succeeds, this function holds the lock itself until the
    // close on the next line gives it back.
    const bool free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    ::close(lock);
    if (free) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A state directory that does not exist gives an empty list, the same as one without stages. Other
// entries, such as the lock file, are passed over.
std::vector<std::string> install_stage_names(const fs::path& state) {
  std::vector<std::string> names;
  if (!fs::exists(state)) return names;
  for (const fs::directory_entry& entry : fs::directory_iterator(state)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("stage-")) names.push_back(name);
  }
  return names;
}

std::vector<std::string> install_entry_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, and callers compare the names with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_hex_nonce(std::string_view text) {
  // Thirty-two lower-case hex digits, that is 16 bytes; upper case is refused.
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// --------------------------------------------------------------------------------------------
// The candidate's version run

TEST(CandidateVersionRun, OnlyTheCatalogsVersionWithStatusZeroPasses) {
  // Runs check_candidate_version() on one stub per mode, asking for 0.4.1. Wrong text, extra text
  // after the right version, a nonzero exit and endless output share one message; only running out
  // of time has its own.
  TempDir dir;
  const std::string mismatch = "signed candidate's executable version does not match its catalog";
  struct Case {
    std::string mode;
    std::chrono::milliseconds limit;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"print-0.4.1", 60s, ""},
      {"print-0.4.2", 60s, mismatch},
      {"print-0.4.1 (x)", 60s, mismatch},
      {"exit-2", 60s, mismatch},
      {"flood", 60s, mismatch},
      // The 210-second limit of the installation, here one second.
      {"hang", 1s, "update command timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The file is named by the case's index, worked out from the element's address, because modes
    // hold blanks and parentheses. The loop variable must stay a reference for this subtraction to
    // be valid.
    const fs::path path = dir.write("candidate-" + std::to_string(&c - cases.data()), install_stub_bytes(c.mode));
    // The check runs the file, so it needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    const FileHandle candidate = *open_regular_file(path.string());
    const auto started = std::chrono::steady_clock::now();
    const Status checked = updates::check_candidate_version(candidate, path.string(), "0.4.1", c.limit);
    // The bound lies well under the 60-second limit of the other cases, so "flood" must be refused
    // for its output and not by waiting for its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// --------------------------------------------------------------------------------------------
// The apply script on its own

// A stage and an installed engine laid out as an installation leaves them, for the script alone.
class ApplyScriptAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths that need escaping in JSON and quoting in a shell.
    const fs::path install = dir_.mkdir("srv/a \"quoted\" \\ dir\nx");
    target_ = install / "engine 'one'";
    old_bytes_ = "old engine\n";
    new_bytes_ = "new engine\n";
    // TempDir::write() is given paths relative to the temporary directory, hence the conversion
    // here and below.
    dir_.write(fs::relative(target_, dir_.path()).string(), old_bytes_);
    // An uncommon mode, different from the candidate's 0700, so that a test can see which of the
    // two files the final mode came from.
    fs::permissions(target_, fs::perms(0751));
    state_ = dir_.mkdir("srv/state");
    fs::permissions(state_, fs::perms::owner_all);
    stage_ = dir_.mkdir("srv/state/stage-1");
    candidate_ = stage_ / "candidate";
    dir_.write(fs::relative(candidate_, dir_.path()).string(), new_bytes_);
    fs::permissions(candidate_, fs::perms::owner_all);
    package_ = stage_ / "package.tar.gz";
    dir_.write(fs::relative(package_, dir_.path()).string(), "package");
    lock_ = dir_.write("srv/state/apply.lock", "");
    script_ = dir_.write("srv/state/stage-1/apply.sh", updates::apply_script_text());
    // Only the name is fixed here. The file does not exist until the script makes it, and the
    // refusal cases check that it never appears.
    backup_ = target_.string() + ".before-0.4.0-0123456789abcdef0123456789abcdef";
    result_ = stage_ / "result.json";
  }

  std::vector<std::string> arguments(const std::string& old_sha256, const std::vector<std::string>& units = {}) const {
    // The order is the script's positional contract. The target and the backup are passed twice,
    // the second time already encoded as JSON strings with their quotes, and unit names make up
    // the open-ended tail. The new digest is that of new_bytes_, whatever the candidate file
    // holds.
    std::vector<std::string> args = {script_.string(), "1", "/bin/false", lock_.string(), target_.string(),
                                     candidate_.string(), backup_, package_.string(), result_.string(), old_sha256,
                                     install_sha256(new_bytes_), Json(target_.string()).dump(), Json(backup_).dump()};
    args.insert(args.end(), units.begin(), units.end());
    return args;
  }

  // Runs the script with descriptor 3 at the end of input: the preparing program is gone.
  RunResult run_script(const std::vector<std::string>& args) const {
    // With sh -c the first argument after the command text becomes $0, here the script's path, and
    // the rest become "$@". The quotes carry blanks, quotes and the newline in the paths through
    // unchanged, and exec makes the exit status the script's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec 3</dev/null; exec /bin/sh \"$0\" \"$@\""};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = 60s;
    return run(argv, options);
  }

  Json result() const { return Json::parse(read_file(result_)); }

  TempDir dir_;
  fs::path target_, state_, stage_, candidate_, package_, lock_, script_, result_;
  std::string backup_, old_bytes_, new_bytes_;
};

TEST_F(ApplyScriptAlone, SwapsTheEngineAndRecordsItWhateverThePathsHold) {
  const RunResult r = run_script(arguments(install_sha256(old_bytes_)));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json expected = Json::object();
  expected["applied"] = true;
  expected["backup"] = backup_;
  expected["binary_sha256"] = install_sha256(new_bytes_);
  expected["executable"] = target_.string();
  expected["services_restarted"] = Json::array();
  // The comparison is byte for byte with the JSON library's compact output plus a newline, so the
  // script's escaping of quotes, backslash and newline has to match the library's.
  EXPECT_EQ(read_file(result_), expected.dump() + "\n");
  EXPECT_EQ(read_file(target_), new_bytes_);
  EXPECT_EQ(read_file(backup_), old_bytes_);
  // The new engine keeps the installed one's mode.
  EXPECT_EQ(install_mode_of(target_), 0751u);
  // The package is gone; the records stay.
  EXPECT_EQ(install_entry_names(stage_), (std::vector<std::string>{"apply.sh", "result.json"}));
}

TEST_F(ApplyScriptAlone, RefusalsChangeNothingAndSayWhy) {
  // The member defaults let a row name only the fields it needs and leave out the rest.
  struct Case {
    std::string name = {};
    std::string error = {};
    std::string old_sha256 = {};
    std::vector<std::string> units = {};
    bool hold_lock = false;
    bool change_candidate = false;
    // Keeps descriptor 3 from reaching end of input, as if the preparing program were still
    // running.
    bool parent_stays = false;
  };
  const std::string right = install_sha256(old_bytes_);
  std::string upper = right;
  // Hex letters lie 32 above their capitals ('a' is 97, 'A' is 65), and digits stay as they are.
  // The digest is still numerically right, so only its spelling can be the reason for the refusal.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 32) : ch; });
  const std::vector<Case> cases = {
      {"the preparing program never exits", "Updater parent did not exit", right, {}, false, false, true},
      {"another installation holds the lock", "Installation lock unavailable", right, {}, true},
      {"the installed engine changed", "Installed executable changed", install_sha256("other engine\n")},
      {"the candidate changed", "Candidate changed", right, {}, false, true},
      {"a unit name with a blank", "Invalid updater arguments", right, {"kestrohttp-a b.service"}},
      {"a digest in upper case", "Invalid updater arguments", upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one stage. A result left by the previous case would satisfy the checks
    // below, and a missing candidate would change the reason for the refusal.
    fs::remove(result_);
    if (!fs::exists(candidate_)) dir_.write(fs::relative(candidate_, dir_.path()).string(), new_bytes_);
    if (c.change_candidate) dir_.write(fs::relative(candidate_, dir_.path()).string(), "changed\n");
    int held = -1;
    if (c.hold_lock) {
      // A flock belongs to the open file, so the script, opening the path itself, meets this lock
      // as somebody else's. O_CLOEXEC keeps the descriptor from being inherited by the script.
      held = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    int exit_code = -1;
    if (c.parent_stays) {
      // Descriptor 3 is a pipe whose write end this test keeps open.
      std::vector<std::string> args = arguments(c.old_sha256, c.units);
      platform::ChildSpec spec;
      spec.program = "/bin/sh";
      // Redirections run from left to right: descriptor 3 takes over the pipe on standard input
      // before standard input is pointed at /dev/null. In the other order descriptor 3 would be at
      // end of input at once.
      spec.args = {"-c", "exec 3<&0 </dev/null; exec /bin/sh \"$0\" \"$@\""};
      spec.args.insert(spec.args.end(), args.begin(), args.end());
      spec.environment = {"PATH=/usr/bin:/bin"};
      spec.stdin_pipe = true;
      platform::ChildProcess child = *platform::spawn_child(spec);
      // A script that never gives up leaves exit_code at -1 after 20 seconds, and the checks below
      // then fail instead of the test hanging.
      while (std::chrono::steady_clock::now() - started < 20s) {
        const std::optional<int> status = *child.exit_status();
        if (status) {
          // The status is in the form wait() gives, where exit code 1 is stored as 256, so it has
          // to be unpacked.
          exit_code = WEXITSTATUS(*status);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    } else {
      exit_code = run_script(arguments(c.old_sha256, c.units)).exit_code;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // Closing the descriptor releases the lock, which the following cases need free.
    if (held >= 0) ::close(held);
    EXPECT_EQ(exit_code, 1);
    Json expected = Json::object();
    expected["applied"] = false;
    expected["error"] = c.error;
    // False because nothing had been swapped yet, so there was nothing to put back.
    expected["rolled_back"] = false;
    ASSERT_TRUE(fs::exists(result_));
    EXPECT_EQ(result(), expected);
    EXPECT_EQ(read_file(target_), old_bytes_);
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_FALSE(fs::exists(package_));
    EXPECT_FALSE(fs::exists(result_.string() + ".tmp"));
  }
}

TEST(ApplyScriptText, IsTheReviewedTextAndPassesShellcheck) {
  const fs::path golden = source_dir() / "tests/updates/golden/apply.sh";
  // A change to the script's text has to be made in the golden file too. This equality is also
  // what lets the shellcheck run on the golden file speak for the built-in text.
  EXPECT_EQ(updates::apply_script_text(), read_file(golden));
  // A missing shellcheck fails the test and does not skip it.
  ASSERT_TRUE(have_program("shellcheck")) << "scripts/setup installs shellcheck";
  const RunResult r = run({"shellcheck", "--shell=sh", "--severity=style", golden.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// --------------------------------------------------------------------------------------------
// The whole installation

const std::string kInstallPackagePath = "/downloads/kestrohttp/0.4.1/";

class InstallMirrorOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    if (!SystemctlStandIn::available()) GTEST_SKIP() << "built without the systemctl stand-in";
    stand_in_ = std::make_unique<SystemctlStandIn>();
    origins_ = std::make_unique<MirrorOrigins>();
    bin_ = tree_.mkdir("srv/bin");
    target_ = bin_ / "kestrohttpd";
    // A second name for the built program: the swap renames over this name only.
    std::error_code linked;
    // A hard link cannot cross filesystems, so a temporary directory on another one gets a copy
    // instead.
    fs::create_hard_link(kestro_binary(), target_, linked);
    if (linked) fs::copy_file(kestro_binary(), target_);
    // Resolves symbolic links in the path, since later checks compare its text with the paths the
    // program prints.
    target_ = fs::canonical(target_);
    // Taken before any installation, as the measure for "still the same file" in the tests.
    original_ = install_identity_of(target_);
    state_ = bin_ / ".kestrohttpd-updates";
  }

  // Serves a signed catalog of `version` whose artifact for this platform is a package holding
  // `engine` as its engine.
  void publish(const std::string& engine, const std::string& version = "0.4.1") {
    // Removed when the function returns, so the package is read into package_ before that.
    TempDir work;
    const fs::path engine_file = work.write("kestrohttpd", engine);
    fs::permissions(engine_file, fs::perms(0755));
    const std::string file = artifact_file_name(platform::host_os(), platform::build_arch(), platform::host_libc());
    // The archive has a single entry, kestrohttpd, at its top level; tar records the 0755 mode set
    // above.
    const RunResult tar = run({"tar", "-czf", (work.path() / file).string(), "-C", work.path().string(), "kestrohttpd"});
    ASSERT_EQ(tar.exit_code, 0) << tar.err;
    package_ = read_file(work.path() / file);
    Json artifact = own_platform_artifact();
    // Size and digest describe the compressed package, not the engine inside it.
    artifact["bytes"] = package_.size();
    artifact["sha256"] = install_sha256(package_);
    package_path_ = kInstallPackagePath + file;
    artifact["url"] = mirror_origins()[0] + package_path_;
    origins_->serve(package_path_, package_);
    origins_->serve(std::string(kUpdateCatalogPath),
                    signed_envelope(update_catalog_payload(version, Json::array({artifact})).dump()));
  }

  RunResult install() const {
    RunOptions options;
    options.timeout = 180s;
    return run({target_.string(), "--check-update", "--auto-install"}, options);
  }

  // A unit of the stand-in's system manager, started.
  void start_unit(const std::string& name, const std::string& service_section) const {
    // The stream is a temporary that closes at the end of this statement, so the unit file is
    // complete before systemctl is asked to start it.
    std::ofstream(stand_in_->unit_directory(platform::UnitScope::system) / name)
        << "[Unit]\nDescription=" << name << "\n\n[Service]\n" << service_section;
    const RunResult r = run({std::string(platform::systemctl_program()), "start", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void start_engine_unit(const std::string& name) const {
    // The engine's --version run ends at once. RemainAfterExit keeps the oneshot unit active
    // afterwards, so it counts as a running unit without a server process.
    start_unit(name, "Type=oneshot\nRemainAfterExit=yes\nExecStart=" + platform::quote_exec_argument(target_.string()) +
                         " --version\n");
  }

  bool wait_until_active(const std::string& unit) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (stand_in_->unit_state(unit).value("active", "") == "active") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int systemctl_calls(const std::string& verb, const std::string& unit) const {
    int count = 0;
    // The verb may stand anywhere, as options can precede it, but the unit must come last. For an
    // empty argument list the search fails first, so back() is not reached.
    for (const std::vector<std::string>& argv : stand_in_->call_argvs())
      if (std::find(argv.begin(), argv.end(), verb) != argv.end() && argv.back() == unit) ++count;
    return count;
  }

  // The ApplyResult printed after the report.
  static Json apply_result(const std::string& out) {
    // The report's closing brace is the first one alone at the start of a line, since nested ones
    // are indented. Skipping the three characters newline, brace, newline lands on the first
    // character of the second document. Without such a brace the result is a null Json.
    const std::size_t end = out.find("\n}\n");
    if (end == std::string::npos) return Json();
    return Json::parse(out.substr(end + 3));
  }

  TempDir tree_;
  std::unique_ptr<SystemctlStandIn> stand_in_;
  std::unique_ptr<MirrorOrigins> origins_;
  fs::path bin_, target_, state_;
  FileIdentity original_;
  std::string package_, package_path_;
};

// Two units run the engine under unrelated names, and a third has the engine's name prefix but
// runs sleep. This shows that units are chosen by what they execute and not by what they are
// called.
TEST_F(InstallMirrorOrigin, InstallsAfterTheCommandExitsAndRestartsTheEnginesUnits) {
  const std::string engine = install_stub_bytes("print-0.4.1");
  publish(engine);
  start_engine_unit("kestrohttp-engine-test.service");
  start_engine_unit("zorv-web-test.service");
  start_unit("kestrohttp-elsewhere.service", "ExecStart=/bin/sleep 300\n");
  const mode_t old_mode = install_mode_of(target_);

  const RunResult r = install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json applied = apply_result(r.out);
  ASSERT_TRUE(applied.is_object()) << r.out;
  // Compares the raw text as well, so the layout of the printed document is fixed and nothing may
  // follow it.
  EXPECT_EQ(r.out.substr(r.out.find("\n}\n") + 3), pretty_json(applied));
  std::vector<std::string> keys;
  for (auto it = applied.begin(); it != applied.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "applying_after_command_exit", "backup", "binary_sha256",
                                            "download", "executable", "result"}));
  // Still false at this point: the command only hands over to the script, which swaps the files
  // after the command has exited.
  EXPECT_EQ(applied["applied"], false);
  EXPECT_EQ(applied["applying_after_command_exit"], true);
  const std::string backup = applied["backup"];
  const std::string backup_prefix = target_.string() + ".before-0.4.0-";
  ASSERT_TRUE(backup.starts_with(backup_prefix)) << backup;
  EXPECT_TRUE(is_hex_nonce(backup.substr(backup_prefix.size()))) << backup;
  EXPECT_EQ(applied["binary_sha256"], install_sha256(engine));
  EXPECT_EQ(applied["download"]["sha256"], install_sha256(package_));
  // From whichever origin the probes put first.
  const std::string url = applied["download"]["url"];
  EXPECT_TRUE(url == mirror_origins()[0] + package_path_ || url == mirror_origins()[1] + package_path_ ||
              url == mirror_origins()[2] + package_path_)
      << url;
  EXPECT_EQ(applied["executable"], target_.string());
  const fs::path result = applied["result"].get<std::string>();
  const fs::path stage = result.parent_path();
  EXPECT_EQ(stage.parent_path(), state_);
  // Six characters skip the "stage-" prefix and leave the nonce.
  EXPECT_TRUE(is_hex_nonce(stage.filename().string().substr(6))) << stage;

  // The record of the hand-over: eight members, sorted, compact.
  Json record = Json::object();
  record["backup"] = backup;
  record["candidate"] = (stage / "candidate").string();
  record["lock"] = (state_ / "apply.lock").string();
  record["new_sha256"] = install_sha256(engine);
  // Taken from the built program, because by now the script may already have replaced the target.
  // Both had the same bytes before the installation.
  record["old_sha256"] = to_hex(*sha256_file(fs::path(kestro_binary())));
  // The process id cannot be known beforehand, so it is copied from the record and only its type
  // is checked. The text comparison then covers all other members.
  record["parent_pid"] = Json::parse(read_file(stage / "apply.json"))["parent_pid"];
  record["result"] = result.string();
  record["target"] = target_.string();
  EXPECT_TRUE(record["parent_pid"].is_number_unsigned());
  EXPECT_EQ(read_file(stage / "apply.json"), record.dump());
  EXPECT_EQ(read_file(stage / "apply.sh"), updates::apply_script_text());

  // Before this returns, the target may be either engine and the stage may still hold the package.
  ASSERT_TRUE(install_wait_for_outcome(result, state_ / "apply.lock", 120s));
  Json expected = Json::object();
  expected["applied"] = true;
  expected["backup"] = backup;
  expected["binary_sha256"] = install_sha256(engine);
  expected["executable"] = target_.string();
  expected["services_restarted"] = Json::array({"kestrohttp-engine-test.service", "zorv-web-test.service"});
  EXPECT_EQ(read_file(result), expected.dump() + "\n");

  // The new engine in place with the old mode; the old one kept, the very same file.
  EXPECT_EQ(read_file(target_), engine);
  EXPECT_EQ(install_mode_of(target_), old_mode);
  // Equal device and inode show that the old engine was kept as it was and not copied.
  EXPECT_EQ(install_identity_of(backup), original_);
  const RunResult version = run({target_.string(), "--version"});
  EXPECT_EQ(version.out, "kestrohttp 0.4.1\n");
  // The package is gone from the stage; the records stay.
  EXPECT_EQ(install_entry_names(stage), (std::vector<std::string>{"apply.json", "apply.sh", "result.json"}));
  // The units of the engine ran again; the other one was left alone.
  for (const std::string unit : {"kestrohttp-engine-test.service", "zorv-web-test.service"}) {
    EXPECT_TRUE(wait_until_active(unit)) << unit;
    EXPECT_EQ(systemctl_calls("stop", unit), 1) << unit;
    // One start comes from start_engine_unit() in this test, the other from the script after the
    // swap.
    EXPECT_EQ(systemctl_calls("start", unit), 2) << unit;
  }
  EXPECT_EQ(systemctl_calls("stop", "kestrohttp-elsewhere.service"), 0);
  EXPECT_EQ(stand_in_->unit_state("kestrohttp-elsewhere.service").value("active", ""), "active");
  // The lock is free again.
  const int lock = ::open((state_ / "apply.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // Taking the lock without blocking succeeds only if the script and everything it started have
  // let go of it.
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

TEST_F(InstallMirrorOrigin, AFailedUnitStartPutsTheOldEngineBack) {
  publish(install_stub_bytes("print-0.4.1"));
  start_engine_unit("kestrohttp-engine-test.service");
  SystemctlStandIn::Knob failing_start;
  failing_start.exit = 1;
  failing_start.count = 1;
  // Set after the unit's first start, so the test's own start is not the one that fails. With a
  // count of one, the later start with the old engine back in place goes through.
  stand_in_->set_knob("start", "kestrohttp-engine-test.service", failing_start);

  const RunResult r = install();
  // The command itself still succeeds, since the start fails only after it has exited. The failure
  // shows in the result document alone.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json applied = apply_result(r.out);
  const fs::path result = applied.value("result", "");
  ASSERT_TRUE(install_wait_for_outcome(result, state_ / "apply.lock", 120s));
  Json expected = Json::object();
  expected["applied"] = false;
  expected["error"] = "Service start failed";
  expected["rolled_back"] = true;
  EXPECT_EQ(Json::parse(read_file(result)), expected);
  // The original file itself is back under the target's name, not a copy of it.
  EXPECT_EQ(install_identity_of(target_), original_);
  EXPECT_TRUE(wait_until_active("kestrohttp-engine-test.service"));
  EXPECT_EQ(install_entry_names(result.parent_path()), (std::vector<std::string>{"apply.json", "apply.sh", "result.json"}));
}

TEST_F(InstallMirrorOrigin, RefusedInstallationsLeaveTheTargetAndNoStage) {
  struct Case {
    std::string name = {};
    std::string engine = {};
    std::string error = {};  // the first line of standard error
    bool hold_lock = false;
    bool link_at_lock = false;
  };
  const std::vector<Case> cases = {
      {"another installation holds the lock", install_stub_bytes("print-0.4.1"),
       "Error: another in-place update holds the installation lock", true},
      {"a link planted at the lock", install_stub_bytes("print-0.4.1"),
       "Error: Too many levels of symbolic links (os error 40)", false, true},
      {"a candidate of another version", install_stub_bytes("print-0.4.2"),
       "Error: signed candidate's executable version does not match its catalog"},
      {"a candidate that exits with 2", install_stub_bytes("exit-2"),
       "Error: signed candidate's executable version does not match its catalog"},
      {"a candidate for the other architecture", install_stub_bytes("print-0.4.1", true),
       "Error: PHP binary architecture differs from its selected runtime; implicit emulation refused"},
  };
  const fs::path elsewhere = tree_.write("elsewhere", "not a lock\n");
  fs::permissions(elsewhere, fs::perms(0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.engine);
    // Clears the lock file or link of the previous case, which would otherwise decide the next
    // one.
    fs::remove_all(state_);
    int held = -1;
    if (c.hold_lock || c.link_at_lock) {
      // The lock or link must be there before the program runs, so the test makes the state
      // directory itself, open to the owner only.
      fs::create_directory(state_);
      fs::permissions(state_, fs::perms::owner_all);
    }
    if (c.hold_lock) {
      held = ::open((state_ / "apply.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    if (c.link_at_lock) fs::create_symlink(elsewhere, state_ / "apply.lock");
    // The cases share one package path and the origins' request list spans them, so the count
    // before the run is needed to see what this run added.
    const std::size_t downloads_before = origins_->requests(package_path_).size();

    const RunResult r = install();
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error) << r.err;
    // The report came first, and nothing after it.
    EXPECT_EQ(r.out.find("\n}\n") + 3, r.out.size()) << r.out;
    EXPECT_EQ(install_identity_of(target_), original_);
    EXPECT_EQ(install_stage_names(state_), std::vector<std::string>{});
    // These two are refused at the lock, before any download. The other cases need the package,
    // because the fault lies in the engine inside it.
    if (c.hold_lock || c.link_at_lock) {
      EXPECT_EQ(origins_->requests(package_path_).size(), downloads_before);
    }
    // The file behind the planted link keeps its mode and its contents, so the link was not
    // followed for either.
    EXPECT_EQ(install_mode_of(elsewhere), 0644u);
    EXPECT_EQ(read_file(elsewhere), "not a lock\n");
  }
}

}  // namespace
}  // namespace kestro::testing
