// Discovery of PHP executables over a temporary tree, and diagnostic runs and probes of small
// shell-script stand-ins for PHP (none of them hangs: the hanging ones run through the built
// binary, in the doctor's own tests).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "php_setup/php_setup.hpp"
#include "support/support.hpp"

namespace kestro::php_setup {
namespace {

using testing::TempDir;

// Writes an executable shell script.
std::string write_fake_php(const TempDir& dir, const std::string& relative, const std::string& body) {
  // The body begins on the script's second line and sees the argument of the run as $1. The
  // execute bit is set afterwards because a file written without it is refused, as the "plain"
  // file below shows.
  const auto path = dir.write(relative, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Gives the word "succeeded" for a run that worked, so a case that expected an error prints a
// readable mismatch instead of asking a success for its error. For a failure it takes the
// outermost message, without the cause that error_chain_text adds.
std::string doctor_run_error(const Result<std::string>& run) {
  return run ? "succeeded" : run.error().message();
}

TEST(PhpDiagnosticRun, OutcomesOfStandIns) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string error;      // empty for success
    std::size_t bytes = 0;  // of the output, on success
  };
  // The limit is 128 * 1024 = 131072 bytes, so 131072 passes and 131073 fails, on standard output
  // and on standard error alike. On success the size covers standard output without the warnings:
  // "PHP 8.3.1 (cli)" is 15 bytes and its line feed makes 16.
  const std::vector<Case> cases = {
      {"exactly 128 KiB", "head -c 131072 /dev/zero | tr '\\0' a\n", "", 131072},
      {"one byte more", "head -c 131073 /dev/zero | tr '\\0' a\n", "PHP diagnostic output exceeded 128 KiB"},
      {"standard error over the cap", "head -c 131073 /dev/zero >&2\n", "PHP diagnostic output exceeded 128 KiB"},
      {"a flood that meets the closed pipe", "exec yes\n", "PHP diagnostic output exceeded 128 KiB"},
      {"over the cap, then failing", "head -c 200000 /dev/zero; exit 3\n", "PHP diagnostic output exceeded 128 KiB"},
      {"warnings on standard error", "echo 'PHP Warning: x' >&2\necho 'PHP 8.3.1 (cli)'\n", "", 16},
      {"exit 1 without output", "exit 1\n", "PHP diagnostic command exited unsuccessfully (exit code: 1)"},
      {"exit 255", "echo 'PHP 8.3.1 (cli)'; exit 255\n",
       "PHP diagnostic command exited unsuccessfully (exit code: 255)"},
      {"killed by a signal", "kill -9 $$\n", "PHP diagnostic command exited unsuccessfully (signal: 9)"},
      {"not UTF-8", "printf 'PHP 8.3.1 (cli)\\377\\n'\n", "PHP diagnostic output is not UTF-8"},
      // Standard input is the null device: cat ends at once.
      {"standard input", "cat\necho done\n", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten for each case, so a run sees just the body of its own case.
    const std::string fake = write_fake_php(dir, "fake", c.body);
    auto run = run_php_diagnostic_command(fake, "-v");
    // An empty error text marks a case that must succeed. The ASSERT stops the test before the
    // result is dereferenced without a value.
    if (c.error.empty()) {
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_EQ(run->size(), c.bytes);
    } else {
      EXPECT_EQ(doctor_run_error(run), c.error);
    }
  }

  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. It follows the "a" at index 0, hence
  // index 1 in the cause, which shows up here because the whole error chain is compared.
  auto invalid = run_php_diagnostic_command(write_fake_php(dir, "fake", "printf 'a\\377'\n"), "-v");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(error_chain_text(invalid.error()),
            "PHP diagnostic output is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");

  // Written without an execute bit, so starting it fails with EACCES, number 13 on Linux. This
  // holds for root too, who needs at least one execute bit on a file to run it.
  const auto not_executable = dir.write("plain", "#!/bin/sh\n");
  auto refused = run_php_diagnostic_command(not_executable.string(), "-v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_chain_text(refused.error()), "cannot execute PHP binary: Permission denied (os error 13)");
}

TEST(PhpDiagnosticRun, InheritsEnvironmentAndDirectoryAndLeavesNothingBehind) {
  TempDir dir;
  ::setenv("KESTRO_DOCTOR_PROBE", "seen", 1);
  // A stand-in for sleep whose path names this test's directory, so its processes can be found.
  const auto sleeper = dir.path() / "sleep-left-behind";
  std::filesystem::create_symlink("/bin/sleep", sleeper);
  // Prints its argument, the variable and its working directory on one line, then leaves a
  // 300-second sleeper behind. The sleeper's outputs go to /dev/null because an inherited pipe
  // would stay open after the script has ended.
  const std::string fake = write_fake_php(
      dir, "php", "echo \"$1 $KESTRO_DOCTOR_PROBE $(pwd)\"\n" + sleeper.string() + " 300 >/dev/null 2>&1 &\n");
  // The variable is removed straight after the run and before the ASSERT, which may leave the test
  // early, so that it does not leak into later tests of this process.
  auto run = run_php_diagnostic_command(fake, "-m");
  ::unsetenv("KESTRO_DOCTOR_PROBE");
  ASSERT_TRUE(run) << run.error().message();
  // The directory is that of the test process, so the run must not change it, and the final line
  // feed shows that the output comes back untrimmed.
  EXPECT_EQ(*run, "-m seen " + std::filesystem::current_path().string() + "\n");
  // The background child left the pipes alone, so the run ended with the script; its process
  // group was killed then.
  EXPECT_EQ(testing::wait_processes_gone(dir.path().string(), std::chrono::seconds(5)), std::vector<int>{});
}

// Compares whole reports, so a field that a case leaves unset must still hold its default after
// the probe. The recorded calls show in addition which arguments were tried and in what order.
TEST(PhpRuntimeProbe, ReportsOfStandIns) {
  TempDir dir;
  // Each stand-in answers by its argument and notes which arguments it was run with.
  const auto fake = [&](const std::string& name, const std::string& v, const std::string& m, const std::string& i) {
    return write_fake_php(
        dir, name,
        "echo \"$1\" >>\"$0.calls\"\ncase \"$1\" in\n-v) " + v + ";;\n-m) " + m + ";;\n-i) " + i + ";;\nesac\n");
  };
  // Holds a duplicate, a capital letter and a second section, so that the report has to sort, fold
  // and cut the list.
  const std::string modules =
      "printf '[PHP Modules]\\nmbstring\\nCurl\\nmbstring\\nCore\\n[Zend Modules]\\nZend OPcache\\n'";
  const std::string info =
      "printf 'Loaded Configuration File => /etc/x.ini\\nAdditional .ini files parsed => (none)\\n'";
  const std::string no_inventory = "Extension inventory unavailable; missing extensions are unknown";
  const std::string cli_only = "CLI PHP cannot serve FastCGI or LSAPI; locate php-fpm, php-cgi or lsphp";

  struct Case {
    std::string name;
    std::string binary;
    RuntimeReport expected;
    std::string calls;
  };
  std::vector<Case> cases;
  {
    RuntimeReport r;
    r.binary = fake("cli", "echo 'PHP 8.4.3 (cli) (built: x)'", modules, info);
    r.version = "8.4.3";
    r.sapi = "cli";
    r.supported_series = true;
    r.diagnostics = {cli_only};
    r.module_inventory_complete = true;
    // Byte order puts capitals first, the second mbstring is gone, and Zend OPcache is absent
    // because it stands under the other header.
    r.modules = {"Core", "Curl", "mbstring"};
    // WordPress needs eight modules. "Curl" covers curl because case is ignored, and mbstring is
    // there as well, which leaves six.
    r.missing_wordpress_modules = {"dom", "fileinfo", "mysqli", "openssl", "xml", "zip"};
    r.loaded_ini = "/etc/x.ini";
    r.scanned_ini_files = "(none)";
    cases.push_back({"CLI with a module inventory", r.binary, r, "-v\n-m\n-i\n"});
  }
  {
    RuntimeReport r;
    r.binary = fake("lsphp", "echo 'PHP 8.5.0 (litespeed)'", modules, info);
    r.version = "8.5.0";
    r.sapi = "litespeed";
    r.backend = "lsapi";
    r.supported_series = true;
    r.diagnostics = {no_inventory};
    cases.push_back({"LiteSpeed is not asked for modules", r.binary, r, "-v\n"});
  }
  {
    RuntimeReport r;
    r.binary = fake("legacy", "echo 'PHP 8.1.27 (cgi-fcgi)'", "exit 1", info);
    r.version = "8.1.27";
    r.sapi = "cgi-fcgi";
    r.backend = "fpm";
    // The order matters: first the unsupported series, then the failed command, then the note on
    // the unknown extensions. A failed -m does not stop -i, whose values are still filled in.
    r.diagnostics = {"Select a stable PHP 8.2\u20138.5 worker; PHP 8.5 is recommended",
                     "module inventory: PHP diagnostic command exited unsuccessfully (exit code: 1)", no_inventory};
    r.loaded_ini = "/etc/x.ini";
    r.scanned_ini_files = "(none)";
    cases.push_back({"old series, failed -m, good -i", r.binary, r, "-v\n-m\n-i\n"});
  }
  {
    RuntimeReport r;
    r.binary = fake("fpm", "echo 'PHP 8.2.9 (fpm-fcgi)'", "echo '[PHP Modules]'", "exit 2");
    r.version = "8.2.9";
    r.sapi = "fpm-fcgi";
    r.backend = "fpm";
    r.supported_series = true;
    // Here -m exits with 0 but lists nothing, which counts as a failure of its own. The note on
    // the inventory comes last, after the ini failure, although its cause came earlier.
    r.diagnostics = {"module inventory: empty PHP module inventory",
                     "ini inventory: PHP diagnostic command exited unsuccessfully (exit code: 2)", no_inventory};
    cases.push_back({"empty inventory, failed -i", r.binary, r, "-v\n-m\n-i\n"});
  }
  {
    RuntimeReport r;
    r.binary = fake("refused", "echo 'PHP 8.4.3 (phpdbg)'", modules, info);
    // Version and SAPI can be read from this banner, but its refusal leaves both at their defaults
    // in the report.
    r.diagnostics = {"unsupported PHP SAPI"};
    cases.push_back({"refused banner: nothing else runs", r.binary, r, "-v\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a mismatch the message probes a second time, which would add lines to the record. That is
    // why the record is removed next and one fresh probe fills it before the calls are compared.
    EXPECT_EQ(probe_php_runtime(c.binary), c.expected) << to_json(probe_php_runtime(c.binary)).dump(2);
    std::filesystem::remove(c.binary + ".calls");
    (void)probe_php_runtime(c.binary);
    EXPECT_EQ(testing::read_file(c.binary + ".calls"), c.calls);
  }
}

TEST(PhpDiscovery, ExplicitBinaries) {
  TempDir dir;
  const std::string open_dir = dir.mkdir("open").string();
  ::chmod(open_dir.c_str(), 0777);
  const std::string fake = write_fake_php(dir, "open/php", "exit 0\n");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  // These cases need a PHP at /usr/bin/php, since canonical throws when the path is missing. The
  // path is often a symbolic link, so the resolved one is what discovery must return.
  const std::filesystem::path php_cli = std::filesystem::canonical("/usr/bin/php");

  struct Case {
    std::string name;
    std::vector<std::filesystem::path> binaries;
    std::vector<std::string> found;  // when no error
    std::string error;
  };
  // Sixteen copies of one file pass and fold into one result, while seventeen fail, so the limit
  // counts the arguments before duplicates are dropped. In the "relative" case one bad entry fails
  // the whole call, although a good one stands before it.
  const std::vector<Case> cases = {
      {"one file through three spellings", {"/usr/bin/php", "/usr/bin/../bin//php", php_cli}, {php_cli.string()}, ""},
      // An explicit binary runs as given, wherever it lies.
      {"in a world-writable directory", {fake, "/usr/bin/php"}, {fake, php_cli.string()}, ""},
      {"sixteen", std::vector<std::filesystem::path>(16, php_cli), {php_cli.string()}, ""},
      {"seventeen", std::vector<std::filesystem::path>(17, php_cli), {}, "at most 16 explicit PHP binaries"},
      {"relative", {"/usr/bin/php", "php"}, {}, "--php-binary must be an absolute trusted path"},
      {"empty", {""}, {}, "--php-binary must be an absolute trusted path"},
      {"a directory", {dir.path()}, {}, "explicit PHP binary does not exist or is not a file"},
      {"missing", {dir.path() / "missing"}, {}, "explicit PHP binary does not exist or is not a file"},
      {"a FIFO", {dir.path() / "fifo"}, {}, "explicit PHP binary does not exist or is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = discover_php_binaries(c.binaries);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
}

TEST(PhpDiscovery, SearchDirectories) {
  using List = std::vector<std::string>;
  std::string forty;
  List first32;
  for (int i = 0; i < 40; ++i) {
    // Each round adds an absolute entry, a relative one and an empty one. The limit of 32 counts
    // the absolute entries that are kept, so the search list reaches /p31 although that lies more
    // than 90 pieces into the text.
    forty += "/p" + std::to_string(i) + ":rel" + std::to_string(i) + "::";
    if (i < 32) first32.push_back("/p" + std::to_string(i));
  }
  // The first argument is one directory and is not split at its colon. With /usr/bin at the end
  // the list has 1 + 32 + 1 = 34 entries.
  first32.insert(first32.begin(), "/php:dir");
  first32.push_back("/usr/bin");
  EXPECT_EQ(php_search_directories(nullptr, nullptr), List{"/usr/bin"});
  // Empty is not the same as null: an empty first argument stays in the list as an entry, and the
  // search over a tree below passes over it.
  EXPECT_EQ(php_search_directories("", ""), (List{"", "/usr/bin"}));
  EXPECT_EQ(php_search_directories("relative", "a:/b::/c/:d"), (List{"relative", "/b", "/c/", "/usr/bin"}));
  EXPECT_EQ(php_search_directories("/php:dir", forty.c_str()), first32);
}

TEST(PhpDiscovery, SearchOverATree) {
  TempDir dir;
  // Fills the directory first and sets its mode by chmod last, since the umask could take bits
  // from a mode given at creation.
  const auto fake_dir = [&](const std::string& name, mode_t mode, std::vector<std::string> files) {
    const std::string path = dir.mkdir(name).string();
    for (const std::string& file : files) write_fake_php(dir, name + "/" + file, "exit 0\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string a = fake_dir("a", 0755, {"php", "php-cgi"});
  const std::string open = fake_dir("open", 0777, {"php-cgi"});
  // Write permission for the group is enough to have a directory passed over, even though others
  // cannot write to it.
  const std::string group = fake_dir("group", 0775, {"lsphp"});
  const std::string b = fake_dir("b", 0755, {"lsphp"});
  std::filesystem::create_symlink(a + "/php", b + "/php");  // the same file again
  const std::string c = fake_dir("c", 0755, {"php"});
  ::chmod((c + "/php").c_str(), 0757);  // a file others may rewrite
  std::filesystem::create_directory(c + "/php-cgi");
  // The directory itself has a strict mode, but its parent is writable by others, so its php must
  // not be found: the directories above count too.
  const std::string below_open = fake_dir("open/inner", 0755, {"php"});
  const std::string sticky = fake_dir("sticky", 01777, {});
  const std::string in_sticky = fake_dir("sticky/mine", 0755, {"lsphp"});

  using List = std::vector<std::string>;
  // Within a directory php-cgi comes before php, whatever the order in which they were written.
  // Nothing comes from c, where one name is a directory and the other a file with an open mode.
  List found{a + "/php-cgi", a + "/php", b + "/lsphp"};
  // Others may add entries to a sticky directory of root's, but not replace ours.
  if (::geteuid() == 0) found.push_back(in_sticky + "/lsphp");
  EXPECT_EQ(search_php_binaries({a, open, "", "relative", group, b, c, below_open, in_sticky, a}), found);

  // Twenty files: the first sixteen in search order.
  List directories, expected;
  // Seven directories with three names each give 21 candidates. The cap of 16 therefore falls in
  // the sixth directory: five full ones make 15, and its php-cgi is the last one taken.
  for (int i = 0; i < 7; ++i) {
    directories.push_back(fake_dir("many" + std::to_string(i), 0755, {"php", "lsphp", "php-cgi"}));
    for (const char* name : {"/php-cgi", "/lsphp", "/php"})
      if (expected.size() < 16) expected.push_back(directories.back() + name);
  }
  EXPECT_EQ(search_php_binaries(directories), expected);
}

}  // namespace
}  // namespace kestro::php_setup
