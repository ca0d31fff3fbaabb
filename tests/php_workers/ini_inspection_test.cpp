/*
 * Starts real PHP binaries through inspect_native_ini and checks what comes back: the text they
 * print or an error message, the environment they run in, and the limits on output size, run time
 * and cancellation. The text-only steps are then tested on literal strings: the list of scanned
 * files, the section scan and the verdict on a validator report. The last group drives
 * validate_operator_ini, where those steps meet: a section error, a PHP parse error, a version
 * mismatch or a reserved directive each ends in its own message. Tests that start PHP or touch the
 * disk create a WorkerFixture, whose fx.runtime is the private runtime directory and fx.root the
 * public root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using kestro::testing::message_of;
using namespace std::chrono_literals;
using kestro::testing::read_file;
using testing::kPhpCgi;
using testing::kPhpCli;
using testing::WorkerFixture;

// One message covers several causes: output over the cap, text on stderr, a non-zero exit and INI
// text PHP cannot parse. A match therefore shows that the run was refused, not which of these
// rules refused it.
constexpr const char* kFailed = "native PHP INI inspection failed; inspect the configured runtime and INI syntax";
// Also the answer to a report that lacks one of the identity fields or is not a JSON object.
constexpr const char* kIdentity = "native PHP INI validator version/thread/SAPI does not match the pinned worker";
// Only the start of the message. The report's violations follow as compact JSON with sorted keys,
// so the tests append the expected array to this text.
constexpr const char* kOverride =
    "operator PATH/HOST INI sections may not override managed memory/time/error/log/user-INI policy: ";

// Runs the CLI with -n and a script through the inspection.
Result<std::string> php_cli(const WorkerFixture& fx, const std::string& script,
                            std::optional<std::string_view> input = std::nullopt, bool suppress_scan = false) {
  // With -n PHP loads no php.ini, which keeps the results independent of the machine's
  // configuration. Code given to -r carries no opening PHP tag.
  return inspect_native_ini(fx.settings, kPhpCli, {"-n", "-r", script}, input, suppress_scan);
}

// Directory iteration has no defined order while PHP loads the scanned files alphabetically, so
// the list is sorted before it is compared. The entries are full paths, as in PHP's report.
std::vector<std::string> sorted_conf_d(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".ini") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NativeInspection, PhpCgiReportListsItsConfiguration) {
  WorkerFixture fx;
  // php-cgi would load a php.ini from its working directory; the runtime directory holds the
  // server's own generated one, which must never be read back as the operator's file.
  fx.tmp.write("run/php.ini", "user_agent=kestro-generated-marker\n");
  auto report = inspect_native_ini(fx.settings, kPhpCgi, {"-i"}, std::nullopt, false);
  ASSERT_TRUE(report) << message_of(report);
  ASSERT_NE(report->find("<td"), std::string::npos);  // PHP-CGI prints the HTML form
  EXPECT_EQ(platform::phpinfo_value(*report, "Loaded Configuration File"), "/etc/php/8.2/cgi/php.ini");
  // The expected list is read from the installed directory, so adding or removing an extension
  // package does not break the test.
  EXPECT_EQ(parse_scanned_ini_files(*report), sorted_conf_d("/etc/php/8.2/cgi/conf.d"));
  EXPECT_EQ(report->find("kestro-generated-marker"), std::string::npos);

  // With -c PHP loads the named file in place of its default php.ini. Only the reported path is
  // compared; the memory limit just gives the file some content.
  const std::string operator_ini = fx.tmp.write("etc/operator.ini", "memory_limit=77M\n").string();
  auto with_ini = inspect_native_ini(fx.settings, kPhpCgi, {"-c", operator_ini, "-i"}, std::nullopt, false);
  ASSERT_TRUE(with_ini) << message_of(with_ini);
  EXPECT_EQ(platform::phpinfo_value(*with_ini, "Loaded Configuration File"), operator_ini);

  // Every run works in a fresh private directory that is gone afterwards.
  EXPECT_TRUE(fs::is_empty(fx.runtime + "/tmp"));
  // The equality is exact: mode 0700 passes, and a single group or other bit would fail.
  EXPECT_EQ(fs::status(fx.runtime + "/tmp").permissions(), fs::perms::owner_all);
}

TEST(NativeInspection, PhpCliReportInTextForm) {
  WorkerFixture fx;
  auto report = inspect_native_ini(fx.settings, kPhpCli, {"-i"}, std::nullopt, false);
  ASSERT_TRUE(report) << message_of(report);
  // The CLI prints the report as "name => value" lines, so the same list parser has to cope with
  // both this form and the HTML one above.
  ASSERT_EQ(report->find("<td"), std::string::npos);
  EXPECT_EQ(parse_scanned_ini_files(*report), sorted_conf_d("/etc/php/8.2/cli/conf.d"));
}

TEST(NativeInspection, ChildEnvironment) {
  WorkerFixture fx;
  const std::string script = "$e=getenv();ksort($e);echo json_encode(['env'=>$e,'cwd'=>getcwd()]);";
  auto plain = php_cli(fx, script);
  ASSERT_TRUE(plain) << message_of(plain);
  auto doc = nlohmann::json::parse(*plain);
  // The whole object is compared, so a variable inherited from the test process fails just like a
  // missing one. It also shows that PHP_INI_SCAN_DIR is absent unless suppression is asked for.
  EXPECT_EQ(doc["env"], (nlohmann::json{{"HOME", fx.runtime},
                                        {"PATH", "/usr/bin:/bin"},
                                        {"TEMP", fx.runtime},
                                        {"TMP", fx.runtime},
                                        {"TMPDIR", fx.runtime}}));
  const std::string cwd = doc["cwd"];
  EXPECT_TRUE(cwd.starts_with(fx.runtime + "/tmp/inspect-")) << cwd;
  // The 32 characters after the prefix are checked by their number only, not by their content.
  EXPECT_EQ(cwd.size(), (fx.runtime + "/tmp/inspect-").size() + 32);

  auto suppressed = php_cli(fx, script, std::nullopt, true);
  ASSERT_TRUE(suppressed);
  // PHP takes its scan directory from this variable, and a directory that does not exist gives it
  // no extra files to load. That is why the next check matters: if the directory existed, its .ini
  // files would be read.
  EXPECT_EQ(nlohmann::json::parse(*suppressed)["env"]["PHP_INI_SCAN_DIR"], fx.runtime + "/validator-no-scan");
  EXPECT_FALSE(fs::exists(fx.runtime + "/validator-no-scan"));
}

TEST(NativeInspection, OutputRules) {
  WorkerFixture fx;
  struct Case {
    const char* name;
    std::string script;
    std::string result;  // the output, or the message
  };
  // The cap is inclusive: 1048576 bytes pass and 1048577 fail. On stderr a line feed, space,
  // carriage return, tab or form feed counts as blank, but a vertical tab does not, and anything
  // not blank fails the run even when PHP exits with 0. The doubled backslashes leave the escapes
  // for PHP to resolve inside its own double quotes.
  const std::vector<Case> cases = {
      {"stdout of exactly 1 MiB", "echo str_repeat('a',1048576);", std::string(1048576, 'a')},
      {"stdout of 1 MiB and a byte", "echo str_repeat('a',1048577);", kFailed},
      {"stdout far beyond the cap", "echo str_repeat('a',8388608);", kFailed},
      {"warnings on stderr", "fwrite(STDERR,'Warning: x');echo 'ok';", kFailed},
      {"blank stderr", "fwrite(STDERR,\"\\n \\r\\t\\f\");echo 'ok';", "ok"},
      {"vertical tab on stderr", "fwrite(STDERR,\"\\v\");echo 'ok';", kFailed},
      {"non-zero exit", "echo 'ok';exit(1);", kFailed},
      {"uncaught exception", "throw new Exception('x');", kFailed},
      {"not UTF-8", "echo \"\\xff\";", "native PHP INI inspection is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = php_cli(fx, c.script);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.name;
  }
  auto invalid = php_cli(fx, "echo \"\\xff\";");
  ASSERT_FALSE(invalid);
  // The message seen in the table is the outer one; the decoder's own reason is kept as the single
  // cause beneath it.
  EXPECT_EQ(invalid.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});

  // Standard input, larger than a pipe holds.
  std::string input(3 << 20, 'x');
  // 3 << 20 is 3145728 bytes, and that number is the expected output. The script answers only
  // after it has read to end of file, so the input must be written completely and then closed; a
  // write cut short would show up as a smaller number.
  auto length = php_cli(fx, "echo strlen(file_get_contents('php://stdin'));", input);
  ASSERT_TRUE(length) << message_of(length);
  EXPECT_EQ(*length, std::to_string(input.size()));
  // Without input the child reads /dev/null.
  EXPECT_EQ(*php_cli(fx, "echo strlen(file_get_contents('php://stdin'));"), "0");
}

TEST(NativeInspection, StartFailures) {
  WorkerFixture fx;
  // A missing binary surfaces the operating system's ENOENT directly from the error.
  auto missing = inspect_native_ini(fx.settings, fx.path("bin/php"), {"-i"}, std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  const std::string not_executable = fx.tmp.write("bin/php", "#!/bin/sh\n").string();
  // EACCES is what an exec of a file without execute permission returns. It sits at the root of
  // the error, below the general message, so both ends of the chain are checked.
  auto denied = inspect_native_ini(fx.settings, not_executable, {"-i"}, std::nullopt, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "cannot execute native PHP INI inspection");
  EXPECT_EQ(denied.error().root_cause().os_code, EACCES);

  // Only the runtime directory differs in this copy. The binary is a working one, so the failure
  // comes from having no place for the run's private directory.
  PhpWorkerSettings no_runtime = fx.settings;
  no_runtime.runtime_dir = fx.path("missing");
  auto without_dir = inspect_native_ini(no_runtime, kPhpCli, {"-v"}, std::nullopt, false);
  ASSERT_FALSE(without_dir);
  EXPECT_EQ(without_dir.error().message(), "cannot execute native PHP INI inspection");
}

TEST(NativeInspection, ReplacedExecutableIsDetected) {
  WorkerFixture fx;
  const std::string php = fx.path("bin/php");
  fs::create_directories(fx.path("bin"));
  fs::copy_file(kPhpCli, php);
  fs::copy_file(kPhpCli, fx.path("bin/php.new"));
  {
    // One zero byte after the end of the image makes the replacement differ in size and content.
    std::FILE* f = std::fopen(fx.path("bin/php.new").c_str(), "ab");
    std::fputc(0, f);
    std::fclose(f);
  }
  std::thread swap([&] {
    std::this_thread::sleep_for(300ms);
    // A rename puts another file at the path in one step, while the PHP process already running
    // keeps the old one.
    fs::rename(fx.path("bin/php.new"), php);
  });
  // The script sleeps 1500 ms and the rename comes after 300 ms, so it falls inside the run. The
  // script itself succeeds, so the error can only come from looking at the executable again.
  auto r = inspect_native_ini(fx.settings, php, {"-n", "-r", "usleep(1500000);echo 'done';"}, std::nullopt, false);
  swap.join();
  EXPECT_EQ(message_of(r), "PHP INI inspector changed during execution");
}

TEST(NativeInspection, NeverOutlivesTenSeconds) {
  WorkerFixture fx;
  const auto start = std::chrono::steady_clock::now();
  // The pid is written before the sleep, into HOME, which is the runtime directory and so outlasts
  // the private working directory. The sleep of 60 seconds is far longer than the limit.
  auto r = php_cli(fx, "file_put_contents(getenv('HOME').'/pid',getmypid());sleep(60);");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message_of(r), "native PHP INI inspection exceeded ten seconds");
  // The bounds are wide on purpose: 9 s proves that the child was not stopped early, and 30 s
  // leaves room for a slow machine yet stays well below the 60 s sleep, so PHP cannot have ended
  // by itself.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  const std::string pid = read_file(fx.runtime + "/pid");
  ASSERT_FALSE(pid.empty());
  // A killed process that nobody has waited for still has its /proc entry, so this requires the
  // child to be both ended and reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the PHP process survived";
}

TEST(NativeInspection, CancelEndsTheRun) {
  WorkerFixture fx;
  platform::CancelSignal cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel.raise();
  });
  // The signal is raised from another thread after 200 ms. The script alone would run into the
  // ten-second limit, so the error kind tells the two endings apart.
  auto r = inspect_native_ini(fx.settings, kPhpCli, {"-n", "-r", "sleep(60);"}, std::nullopt, false, &cancel);
  // The join comes before the assertion because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the process.
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::interrupted);
}

TEST(ScannedIniList, TextAndHtmlForms) {
  struct Case {
    const char* name;
    std::string report;
    std::vector<std::string> files;
  };
  // PHP breaks a long list after its commas, so the value can run over several lines and must be
  // joined again. Carriage returns and blanks around an entry are trimmed, and empty entries
  // vanish. The list stops at the following row: /c.ini after "PHP API" is not taken. A "(none)"
  // value and a missing row both give an empty list.
  const std::vector<Case> cases = {
      {"none", "Additional .ini files parsed => (none)\n", {}},
      {"absent", "PHP API => 1\n", {}},
      {"one line", "Additional .ini files parsed => /a.ini, /b.ini\nnext => x\n", {"/a.ini", "/b.ini"}},
      {"continued lines",
       "x => y\nAdditional .ini files parsed => /etc/a.ini,\n/etc/b.ini,\r\n/etc/c.ini\n\nPHP API => 1\n",
       {"/etc/a.ini", "/etc/b.ini", "/etc/c.ini"}},
      {"ends at the next row",
       "Additional .ini files parsed => /a.ini,\n/b.ini\nPHP API => 1\n/c.ini\n",
       {"/a.ini", "/b.ini"}},
      {"empty entries dropped", "Additional .ini files parsed => ,/a.ini,, ,\n", {"/a.ini"}},
      {"html",
       "<tr><td class=\"e\">Additional .ini files parsed </td><td class=\"v\">/x/10-a.ini,\n/x/20-b.ini\n </td></tr>",
       {"/x/10-a.ini", "/x/20-b.ini"}},
      {"html none", "<tr><td>Additional .ini files parsed</td><td>(none)</td></tr>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scanned_ini_files(c.report), c.files) << c.name;
}

TEST(OperatorIni, StrictReads) {
  WorkerFixture fx;
  const char* ordinary = "operator PHP INI must be an ordinary file of at most 1 MiB";
  const char* changed = "operator PHP INI changed during inspection or contains invalid data";
  // Semicolons make the whole mebibyte one INI comment. At 1048576 bytes it is still accepted;
  // over.ini has a single byte more and is refused.
  const std::string mib(1048576, ';');
  fx.tmp.write("etc/ok.ini", "memory_limit=64M\n");
  fx.tmp.write("etc/mib.ini", mib);
  fx.tmp.write("etc/over.ini", mib + ";");
  fx.tmp.write("etc/latin1.ini", "a=\xe9\n");
  // The explicit length of 4 keeps the NUL in the string; built from the literal alone it would
  // end after "a=1".
  fx.tmp.write("etc/nul.ini", std::string("a=1\0", 4));
  fx.tmp.write("www/inside.ini", "a=1\n");
  fx.tmp.mkdir("etc/dir.ini");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(fx.path("etc/fifo.ini").c_str(), 0600), 0);
  // The two links point in opposite directions across the public root, so judging by the link's
  // own location would give the wrong answer for both.
  ASSERT_EQ(::symlink(fx.path("www/inside.ini").c_str(), fx.path("etc/to-inside.ini").c_str()), 0);
  ASSERT_EQ(::symlink(fx.path("etc/ok.ini").c_str(), fx.path("www/to-outside.ini").c_str()), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fx.path("etc/ok.ini"), ""},
      {fx.path("etc/mib.ini"), ""},
      {fx.path("www/to-outside.ini"), ""},  // judged where the file really is
      {fx.path("etc/over.ini"), ordinary},
      {fx.path("etc/dir.ini"), ordinary},
      {fx.path("etc/fifo.ini"), ordinary},
      {"/dev/zero", ordinary},
      {fx.path("etc/latin1.ini"), "stream did not contain valid UTF-8"},
      {fx.path("etc/nul.ini"), changed},
      {"/proc/self/status", changed},  // a size that does not match what is read
      {fx.path("www/inside.ini"), "operator PHP INI may not be discovered from the public document root"},
      {fx.path("etc/to-inside.ini"), "operator PHP INI may not be discovered from the public document root"},
  };
  // An empty expected message stands for a successful read.
  for (const auto& c : cases) EXPECT_EQ(message_of(read_operator_ini(c.path, fx.root)), c.message) << c.path;

  auto ok = read_operator_ini(fx.path("www/to-outside.ini"), fx.root);
  ASSERT_TRUE(ok);
  // The returned path is that of the target, not of the link that was asked for.
  EXPECT_EQ(ok->path, fx.path("etc/ok.ini"));
  EXPECT_EQ(ok->text, "memory_limit=64M\n");
  EXPECT_EQ(read_operator_ini(fx.path("etc/missing.ini"), fx.root).error().os_code(), ENOENT);
  // A root that cannot be resolved is an error of its own, even though the INI file is readable;
  // it is not taken to mean that the file lies outside the root.
  EXPECT_EQ(read_operator_ini(fx.path("etc/ok.ini"), fx.path("no-root")).error().os_code(), ENOENT);
}

TEST(OperatorIni, SectionScan) {
  struct Case {
    const char* name;
    std::string text;
    std::string result;  // "scoped", "plain" or the message
  };
  // The line number and the reason are appended to this prefix. Lines count from 1 and blank ones
  // are included, so a bad header after two empty lines is reported as ":3".
  const std::string at = "operator PHP INI /etc/x.ini:";
  const std::string ambiguous = " has an ambiguous/quoted/dynamic section; use literal sections";
  // A file is scoped once a section name, trimmed and compared without regard to case, begins with
  // PATH or HOST. This is a prefix rule: PATHX is scoped and PAT is not. Leading byte-order marks
  // are skipped, even two in a row, and only a comment or blanks may follow the closing bracket.
  const std::vector<Case> cases = {
      {"no sections", "memory_limit=1G\n", "plain"},
      {"PHP section", "[PHP]\nmemory_limit=1G\n", "plain"},
      {"path section with comment", "a=1\n[PATH=/srv/site] ; the site\nb=2\n", "scoped"},
      {"host lower case", "[host=intranet]\n", "scoped"},
      {"PATHX", "[PATHX]\n", "scoped"},
      {"PAT", "[PAT]\n", "plain"},
      {"blank name", "[   ]\n", "plain"},
      {"trimmed name", "[ path=/x ]\n", "scoped"},
      {"byte-order marks and blanks", "\xEF\xBB\xBF\xEF\xBB\xBF  [HOST=x]\t\r\n", "scoped"},
      {"hash comment", "[PATH=/x] # note\n", "scoped"},
      {"empty brackets", "a=1\n[]\n", at + "2" + ambiguous},
      {"trailing text", "[PATH=/x] extra\n", at + "1" + ambiguous},
      {"quoted", "\n\n[PATH=\"/x\"]\n", at + "3" + ambiguous},
      {"dynamic", "[PATH=${root}]\n", at + "1" + ambiguous},
      {"nested bracket", "[[PATH]]\n", at + "1" + ambiguous},
      {"apostrophe", "[PATH=/it's]\n", at + "1" + ambiguous},
      {"incomplete", "a=1\r\n\r\n[PATH=/x\n", at + "3 has an incomplete section"},
  };
  for (const auto& c : cases) {
    auto r = scan_ini_sections("/etc/x.ini", c.text);
    EXPECT_EQ(r ? (*r ? "scoped" : "plain") : r.error().message(), c.result) << c.name;
  }
}

TEST(ValidatorReport, IdentityAndViolations) {
  const std::string v = "8.2.36";
  struct Case {
    const char* name;
    std::string report;
    std::string message;
  };
  // Identity is compared by exact value and type: "8.2.3" and "8.2.36-dev" both differ from
  // "8.2.36", and a zts of 0 is not false. Only an empty violations array passes, so a report
  // without that key is refused with null in the message. Keys are listed alphabetically whatever
  // their order in the report, and a missing one appears as null.
  const std::vector<Case> cases = {
      {"clean", R"({"version":"8.2.36","zts":false,"sapi":"cli","violations":[]})", ""},
      {"other version", R"({"version":"8.2.3","zts":false,"sapi":"cli","violations":[]})", kIdentity},
      {"longer version", R"({"version":"8.2.36-dev","zts":false,"sapi":"cli","violations":[]})", kIdentity},
      {"thread-safe", R"({"version":"8.2.36","zts":true,"sapi":"cli","violations":[]})", kIdentity},
      {"zts as number", R"({"version":"8.2.36","zts":0,"sapi":"cli","violations":[]})", kIdentity},
      {"other SAPI", R"({"version":"8.2.36","zts":false,"sapi":"cgi-fcgi","violations":[]})", kIdentity},
      {"missing sapi", R"({"version":"8.2.36","zts":false,"violations":[]})", kIdentity},
      {"array", R"([])", kIdentity},
      {"violation",
       R"({"version":"8.2.36","zts":false,"sapi":"cli","violations":[{"section":"s","file":"f","directive":"d"}]})",
       std::string(kOverride) + R"([{"directive":"d","file":"f","section":"s"}])"},
      {"violation missing a key",
       R"({"version":"8.2.36","zts":false,"sapi":"cli","violations":[{"file":"f","directive":"d"}]})",
       std::string(kOverride) + R"([{"directive":"d","file":"f","section":null}])"},
      {"no violations key", R"({"version":"8.2.36","zts":false,"sapi":"cli"})", std::string(kOverride) + "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(check_validator_report(c.report, v)), c.message) << c.name;
  EXPECT_FALSE(check_validator_report("not json", v));
  // A hundred nested arrays are valid JSON but no report. Like the call above, this checks only
  // that the text is refused, not with which message.
  EXPECT_FALSE(check_validator_report(std::string(100, '[') + std::string(100, ']'), v));
}

// The validator run with the real CLI, both script variants.
TEST(OperatorIniValidation, ScriptVariantsWithRealPhp) {
  WorkerFixture fx;
  // Within the raw strings \n is a JSON escape, so PHP sees real line breaks after decoding. Only
  // the first file is marked as scoped; the display_errors line in the second must not be
  // reported.
  const std::string input =
      R"([{"name":"/etc/a.ini","scoped":true,"text":"memory_limit=512M\nDisplay_Errors=On\n[PATH=/srv]\nmax_execution_time=5\nfoo=1\n"},)"
      R"({"name":"/etc/b.ini","scoped":false,"text":"display_errors=On\n"}])";
  for (bool reserve : {true, false}) {
    // The -d option gives the validator's own process its memory limit, since -n leaves it without
    // an INI file to take one from. The last argument suppresses the scan directory as well.
    auto out = inspect_native_ini(fx.settings, kPhpCli,
                                  {"-n", "-d", "memory_limit=128M", "-r", validator_script(reserve)}, input, true);
    ASSERT_TRUE(out) << message_of(out);
    auto report = nlohmann::json::parse(*out);
    EXPECT_EQ(report["version"], testing::installed_php_version());
    EXPECT_EQ(report["zts"], false);
    EXPECT_EQ(report["sapi"], "cli");
    nlohmann::json expected = nlohmann::json::array();
    // The variants differ in this one entry: memory_limit is reported only when the script was
    // built with reserve set. A directive that stands before any section is reported with its own
    // name as the section.
    if (reserve)
      expected.push_back({{"file", "/etc/a.ini"}, {"section", "memory_limit"}, {"directive", "memory_limit"}});
    // Names are matched without regard to case but reported as written. The entries follow the
    // order of the file, and foo is left out because it is not a managed directive.
    expected.push_back({{"file", "/etc/a.ini"}, {"section", "Display_Errors"}, {"directive", "Display_Errors"}});
    expected.push_back({{"file", "/etc/a.ini"}, {"section", "PATH=/srv"}, {"directive", "max_execution_time"}});
    EXPECT_EQ(report["violations"], expected) << reserve;
  }
}

struct Validation : ::testing::Test {
  WorkerFixture fx;
  // Path and text are passed in as given, so the paths need not exist on disk and can be plain
  // labels.
  Status validate(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<OperatorIniFile> list;
    for (const auto& [path, text] : files) list.push_back({path, text});
    return validate_operator_ini(fx.settings, fx.root, list);
  }
};

TEST_F(Validation, ReservedDirectivesInScopedFiles) {
  // Managed directives are accepted here because the file has no PATH or HOST section. The next
  // line is the reverse: a scoped file passes while it sets nothing managed.
  EXPECT_TRUE(validate({{"/etc/php/a.ini", "display_errors=On\nmemory_limit=1G\n"}}));
  EXPECT_TRUE(validate({{"/etc/php/a.ini", "[PATH=/srv/site]\nupload_max_filesize=8M\n"}}));
  // The section makes the whole file scoped, so memory_limit is refused even though it stands
  // above the header.
  EXPECT_EQ(
      message_of(validate({{"/etc/php/a.ini", "memory_limit = 512M\n[PATH=/srv/site]\n"}})),
      std::string(kOverride) + R"([{"directive":"memory_limit","file":"/etc/php/a.ini","section":"memory_limit"}])");
  EXPECT_EQ(message_of(validate(
                {{"/etc/php/a.ini", "x=1\n"}, {"localized PHP INI profile", "[HOST=intranet]\nDisplay_Errors=1\n"}})),
            std::string(kOverride) +
                R"([{"directive":"Display_Errors","file":"localized PHP INI profile","section":"HOST=intranet"}])");
  // Every file goes through PHP's parser, scoped or not.
  EXPECT_EQ(message_of(validate({{"/etc/php/a.ini", "a = (\n"}})), kFailed);
  // The section scan runs first and names the file and line.
  EXPECT_EQ(message_of(validate({{"/etc/php/a.ini", "a=1\n[PATH=/x\n"}})),
            "operator PHP INI /etc/php/a.ini:2 has an incomplete section");
  // The byte 0xFF never occurs in UTF-8, and the text is plain ASCII, so it is the path alone that
  // fails.
  EXPECT_EQ(message_of(validate({{"/etc/\xff.ini", "a=1\n"}})), "path contains invalid UTF-8 characters");
}

// The pinned version must be exactly what the companion reports (no prefix match, no other series).
TEST_F(Validation, PinnedVersionMustMatchExactly) {
  const std::string v = fx.settings.expected_version;
  // The first value drops the last character, so an installed 8.2.36 would be pinned as 8.2.3,
  // which a prefix comparison would accept. v is a copy, since the loop overwrites the setting it
  // was read from.
  for (const std::string& pinned : {v.substr(0, v.size() - 1), std::string("8.5.0")}) {
    fx.settings.expected_version = pinned;
    EXPECT_EQ(message_of(validate({{"/etc/php/a.ini", "a=1\n"}})), kIdentity) << pinned;
  }
}

TEST_F(Validation, EmptyListRunsNothing) {
  fx.settings.binary = "/nonexistent/php-cgi";  // a companion lookup would fail
  EXPECT_TRUE(validate({}));
}

TEST_F(Validation, CompanionRules) {
  // The steps of this test build on each other: each one changes the settings or the files in bin
  // and leaves them for the next.
  auto companion = find_cli_companion(fx.settings, fx.root);
  ASSERT_TRUE(companion) << message_of(companion);
  EXPECT_EQ(*companion, kPhpCli);

  // php-cgi pairs with php; the companion must exist, be a native binary and pass the worker rules.
  fs::create_directories(fx.path("bin"));
  fs::copy_file(testing::kPhpCgi, fx.path("bin/php-cgi"));
  fx.settings.binary = fx.path("bin/php-cgi");
  auto missing = find_cli_companion(fx.settings, fx.root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "matching PHP CLI companion is required for native operator INI validation");
  EXPECT_EQ(missing.error().root_cause().os_code, ENOENT);

  // The padding makes the file longer than the 64 bytes of a 64-bit ELF header, so it is refused
  // for its content and not for being too short.
  fx.tmp.write("bin/php", "#!/bin/sh\n" + std::string(100, '#'));
  EXPECT_EQ(message_of(find_cli_companion(fx.settings, fx.root)), "PHP runtime requires an ELF binary");
  // symlink fails with EEXIST when the name is taken, so the script has to go first.
  fs::remove(fx.path("bin/php"));
  ASSERT_EQ(::symlink(kPhpCli, fx.path("bin/php").c_str()), 0);
  auto linked = find_cli_companion(fx.settings, fx.root);
  ASSERT_TRUE(linked) << message_of(linked);
  EXPECT_EQ(*linked, kPhpCli);  // canonical

  fx.tmp.write("bin/php-cgi-script", "#!/bin/sh\n" + std::string(100, '#'));
  // The linked CLI is a good binary, so the refusal concerns the configured script itself. Its
  // message differs from the one for a script in the companion's place.
  ASSERT_EQ(::symlink(kPhpCli, fx.path("bin/php-script").c_str()), 0);
  fx.settings.binary = fx.path("bin/php-cgi-script");
  EXPECT_EQ(message_of(find_cli_companion(fx.settings, fx.root)), "native PHP worker header is unsupported");

  // A bare name has no directory in which to look for the companion, and PATH is not searched for
  // it. The trailing slash further down is the opposite case: a directory without a file name.
  fx.settings.binary = "php-cgi";
  EXPECT_EQ(message_of(find_cli_companion(fx.settings, fx.root)), "PHP executable has no parent");
  fx.settings.binary = "/usr/bin/";
  EXPECT_EQ(message_of(find_cli_companion(fx.settings, fx.root)), "PHP executable name is unavailable");

  // The companion is checked like a worker binary: here its runtime directory is public.
  fx.settings.binary = testing::kPhpCgi;
  fx.settings.runtime_dir = fx.root + "/run";
  EXPECT_EQ(message_of(find_cli_companion(fx.settings, fx.root)),
            "PHP runtime/probe/log files must be outside all public roots");
}

}  // namespace
}  // namespace kestro::php_worker
