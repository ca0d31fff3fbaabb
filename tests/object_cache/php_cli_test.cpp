// Isolated runs of the PHP CLI and its inspection into a Runtime: the rules on texts as tables,
// then the real PHP 8.2 CLI and CGI and shims over the CLI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/hash.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/trust.hpp"
#include "object_cache/kestrocache_peers.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::KestroCachePeers;
using testing::replace_all;

// Checks how three PHP runs, the -v banner, an inventory script under -r and the -i report, become
// one Runtime record or a refusal with a fixed message. The rule tests hand texts straight to the
// parsers and need no PHP. The run and inspection tests start real programs through
// KestroCachePeers, which supplies a scratch directory, a home directory and shims that rewrite
// what PHP 8.2 prints, and they are skipped when those programs are missing. Refusals are compared
// as whole texts, and refusal_of is expected to give an empty text for success, so one message
// column serves both outcomes.
constexpr const char* kLsphp =
    "LSPHP does not implement ordinary CLI -r diagnostics; supply the matching ordinary PHP CLI (LSAPI serving "
    "validation is a separate qualified step)";
// Covers three comparisons at once, so a row that expects it must break just one of them to prove
// anything about that one.
constexpr const char* kDisagree = "PHP thread mode, debug flag or extension build ID disagree between -r and -i";
constexpr const char* kInventoryJson = "PHP CLI inventory is not the expected JSON";
// Shared by the version, SAPI, OS family and integer size mismatches; the tables tell them apart
// by the row name.
constexpr const char* kInventoryDiffers = "PHP CLI inventory differs from its -v identity, this host OS or a 64-bit runtime";
constexpr const char* kThin = "PHP binary is not one thin native x86_64/aarch64 executable for this OS";
// A non-zero exit status and unwanted text on standard error both end in this message.
constexpr const char* kLoaderDiagnostic = "PHP diagnostic failed or emitted a startup/loader diagnostic";

// Takes the SAPI as the message shows it, already stripped and cut, not as the banner spelled it.
std::string sapi_message(const std::string& sapi) {
  return "selected PHP binary is SAPI " + sapi + "; installation diagnostics require the ordinary CLI";
}

TEST(PhpCliRules, VersionsBuildIdentifiersAndArchitectures) {
  struct Version {
    std::string text;
    // Empty means that the text must be refused.
    std::optional<std::uint32_t> patch;
  };
  // The patch runs from 0 to 9999 without leading zeros or a sign, so 8.5.0 passes while 8.5.00
  // and 8.5.10000 fail. Exactly three parts are wanted: a suffix, a fourth part or a missing patch
  // is refused, not ignored.
  const std::vector<Version> versions = {
      {"8.5.0", 0},     {"8.5.9999", 9999}, {"8.5.36", 36},     {"8.5", {}},      {"8.5.00", {}},
      {"8.5.01", {}},   {"8.5.10000", {}},  {"8.5.1-dev", {}},  {"8.5.1.2", {}},  {"8.4.12", {}},
      {"8.5.", {}},     {"08.5.1", {}},     {"8.5.+1", {}},     {"8.5. 1", {}},   {"", {}},
  };
  for (const auto& v : versions) {
    auto patch = check_exact_php85_patch(v.text);
    // Asks whether a patch is present, not whether it is non-zero, so the 8.5.0 row still takes
    // the success branch.
    if (v.patch) {
      // Stops the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(patch) << v.text;
      EXPECT_EQ(*patch, *v.patch) << v.text;
    } else {
      EXPECT_EQ(testing::refusal_of(patch), testing::kNot85) << v.text;
    }
  }

  struct Build {
    std::string build;
    bool zts;
    bool matches;
  };
  // The identifier must name the same API and the same thread mode as the other two arguments,
  // letter case included. Tags may follow, made of letters, digits and underscores: x_64 passes,
  // vs-17 and an empty tag after a last comma do not. The prefix "API20250925,NTS," is 16 bytes,
  // so 48 more reach the limit of 64 and 49 exceed it.
  const std::vector<Build> builds = {
      {"API20250925,NTS", false, true},
      {"API20250925,TS", true, true},
      {"API20250925,NTS,VS17", false, true},
      {"API20250925,TS,VS17,x_64", true, true},
      {"API20250925,NTS,", false, false},
      {"API20250925,TS", false, false},
      {"API20250925,NTS", true, false},
      {"API20250925,NTS,vs-17", false, false},
      {"API20250926,NTS", false, false},
      {"API20250925,NTSX", false, false},
      {"api20250925,NTS", false, false},
      {"API20250925,NTS," + std::string(48, 'a'), false, true},   // 64 bytes
      {"API20250925,NTS," + std::string(49, 'a'), false, false},  // 65 bytes
  };
  for (const auto& b : builds) EXPECT_EQ(extension_build_matches(b.build, "20250925", b.zts), b.matches) << b.build;

  for (std::string_view x86 : {"x64", "X64", "AMD64", "amd64", "x86_64", "X86_64"}) EXPECT_EQ(normalize_php_arch(x86), "x86_64");
  for (std::string_view arm : {"arm64", "ARM64", "aarch64"}) EXPECT_EQ(normalize_php_arch(arm), "aarch64");
  // Nothing is trimmed or guessed: a leading blank makes x64 unknown, and x86 is not taken for
  // x86_64.
  for (std::string_view other : {"x86", "", "i686", "arm", " x64"}) EXPECT_EQ(normalize_php_arch(other), std::nullopt);

  // The arguments are OS, hardware and runtime architecture, in that order; swapping the last two
  // would turn the accepted Windows pair into a refused one.
  EXPECT_EQ(*execution_mode_for("linux", "x86_64", "x86_64"), "native");
  EXPECT_EQ(*execution_mode_for("windows", "aarch64", "x86_64"), "windows-arm64-x64-emulation");
  // Emulation depends on both the OS and the direction: the pair accepted on Windows is refused on
  // Linux, and x86_64 hardware with an aarch64 PHP is refused on Windows too.
  for (auto [os, hardware, runtime] : {std::array<const char*, 3>{"linux", "aarch64", "x86_64"},
                                       std::array<const char*, 3>{"windows", "x86_64", "aarch64"}})
    EXPECT_EQ(testing::refusal_of(execution_mode_for(os, hardware, runtime)),
              "PHP binary architecture differs from this host; implicit emulation is refused");
}

TEST(PhpCliRules, IdentityLines) {
  struct Case {
    std::string text;
    std::string version;  // or the message
  };
  // Holds an escape, a bell, a blank and a tab. Dropping them leaves "[31mclifpm", 10 characters,
  // so 22 of the 40 z fit before the cut at 32.
  const std::string escaped_sapi = "\x1b[31mcli\x07 fpm\t" + std::string(40, 'z');
  // The identity line may follow other lines but must start with "PHP " at its first column. The
  // SAPI is judged before the version: the 8.2.7 litespeed row gets the LSPHP message, not the one
  // about the version. SAPI names keep their case, so CLI is not cli.
  const std::vector<Case> cases = {
      {"PHP 8.5.36 (cli) (built: Nov 18 2026 20:02:04) (NTS)\r\nCopyright\n", "8.5.36"},
      {"Deprecated: x\nPHP \t 8.5.0\t(cli)\n", "8.5.0"},
      {"PHP 8.4.12 (cli)\n", testing::kNot85},
      {"PHP 8.5.1-dev (cli)\n", testing::kNot85},
      {"PHP 8.5.36 (cgi-fcgi) (built: x)\n", sapi_message("cgi-fcgi")},
      {"PHP 8.2.7 (litespeed)\n", kLsphp},
      {"PHP 8.5.36 (CLI)\n", sapi_message("CLI")},
      {"PHP 8.5.36 ()\n", sapi_message("")},
      {"PHP 8.5.36 (" + escaped_sapi + ")\n", sapi_message("[31mclifpm" + std::string(22, 'z'))},
      {"Zend Engine v4\n", "PHP -v identity line missing"},
      {" PHP 8.5.36 (cli)\n", "PHP -v identity line missing"},
      {"PHP \n", "PHP version missing"},
      {"PHP 8.5.36 cli\n", "PHP SAPI missing"},
      {"PHP 8.5.36 (cli\n", "PHP SAPI missing"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_php_cli_identity(c.text);
    // One column holds either outcome, so a refused row that parsed by mistake shows its version
    // against the expected message.
    EXPECT_EQ(parsed ? *parsed : parsed.error().message(), c.version) << c.text;
  }
}

// A phpinfo report and an inventory as PHP 8.5's CLI prints them on Linux.
const std::string kPhpinfoText =
    "phpinfo()\nPHP Version => 8.5.36\n\nSystem => Linux host 6.1.0 x86_64\nPHP API => 20250925\n"
    "PHP Extension => 20250925\nZend Extension => 420250925\nZend Extension Build => API420250925,NTS\n"
    "PHP Extension Build => API20250925,NTS\nDebug Build => no\nThread Safety => disabled\n";
// The edits below find their places by literal text such as "zts":false, so a changed space or key
// here would leave rows unedited, and they would then test the unchanged inventory.
const std::string kInventoryText =
    R"({"version":"8.5.36","sapi":"cli","zts":false,"os_family":"Linux","int_size":8,"debug":false,"machine":"x86_64","kestrocache":false})";

TEST(PhpCliRules, RuntimeRecordFromTheThreeOutputs) {
  // Path, hash, OS and both architectures enter the record from here, not from the printed texts.
  // With both architectures fixed to x86_64, the table gives the same results on an aarch64 host.
  const PhpBinaryFacts facts{"/usr/bin/php", std::string(64, 'a'), "linux", "x86_64", "x86_64"};
  struct Case {
    std::string name;
    // Edits the three texts in place; a row may touch more than one, though each here changes at
    // most one.
    std::function<void(std::string& version, std::string& inventory, std::string& phpinfo)> change;
    std::string message;
  };
  auto inventory_edit = [](std::string from, std::string to) {
    // Captures copies, since the parameters are gone by the time the row runs.
    return [from, to](std::string&, std::string& inventory, std::string&) { inventory = replace_all(inventory, from, to); };
  };
  auto phpinfo_edit = [](std::string from, std::string to) {
    return [from, to](std::string&, std::string&, std::string& phpinfo) { phpinfo = replace_all(phpinfo, from, to); };
  };
  // Each row starts from texts that pass and spoils one point. A phpinfo field that is absent,
  // empty or longer than 64 bytes counts as unavailable; a 64-byte one is read and then fails as a
  // number. The Architecture line is optional, as the unedited report has none, but once present
  // it must normalise to the binary's architecture, so an empty one is refused. A family spelled
  // "linux" is unsupported, while "Windows" is known and merely differs from this binary.
  const std::vector<Case> cases = {
      {"as printed", [](auto&, auto&, auto&) {}, ""},
      {"surrounded by white space", [](auto&, auto& inventory, auto&) { inventory = "\n " + inventory + "\r\n"; }, ""},
      {"one key more", inventory_edit("\"kestrocache\"", "\"extra\":1,\"kestrocache\""), kInventoryJson},
      {"one key less", inventory_edit(",\"kestrocache\":false", ""), kInventoryJson},
      {"a key twice", inventory_edit("\"debug\":false", "\"debug\":false,\"debug\":false"), kInventoryJson},
      {"a text for a boolean", inventory_edit("\"zts\":false", "\"zts\":\"false\""), kInventoryJson},
      {"a second value", [](auto&, auto& inventory, auto&) { inventory += "{}"; }, kInventoryJson},
      {"family in small letters", inventory_edit("\"Linux\"", "\"linux\""), "unsupported PHP_OS_FAMILY"},
      {"another family", inventory_edit("\"Linux\"", "\"Windows\""), kInventoryDiffers},
      {"another version", inventory_edit("8.5.36", "8.5.35"), kInventoryDiffers},
      {"another SAPI", inventory_edit("\"cli\"", "\"cli-server\""), kInventoryDiffers},
      {"32-bit", inventory_edit("\"int_size\":8", "\"int_size\":4"), kInventoryDiffers},
      {"already loaded", inventory_edit("\"kestrocache\":false", "\"kestrocache\":true"),
       "PHP already provides kestrocache without any ini file; a second copy is refused"},
      {"no PHP API", phpinfo_edit("PHP API => 20250925\n", ""), "PHP -i field PHP API is unavailable"},
      {"empty PHP API", phpinfo_edit("PHP API => 20250925", "PHP API => "), "PHP -i field PHP API is unavailable"},
      {"65-byte PHP API", phpinfo_edit("PHP API => 20250925", "PHP API => " + std::string(65, '1')),
       "PHP -i field PHP API is unavailable"},
      {"64-byte PHP API", phpinfo_edit("PHP API => 20250925", "PHP API => " + std::string(64, '1')),
       "PHP -i API metadata is malformed"},
      {"13-digit Zend Extension", phpinfo_edit("Zend Extension => 420250925", "Zend Extension => 1234567890123"),
       "PHP -i API metadata is malformed"},
      {"letter in PHP Extension", phpinfo_edit("PHP Extension => 20250925", "PHP Extension => 2025092a"),
       "PHP -i API metadata is malformed"},
      {"no Thread Safety", phpinfo_edit("Thread Safety => disabled\n", ""), "PHP -i field Thread Safety is unavailable"},
      {"Thread Safety capitalised", phpinfo_edit("=> disabled", "=> Disabled"), "PHP -i thread safety is malformed"},
      {"Debug Build maybe", phpinfo_edit("Debug Build => no", "Debug Build => maybe"), "PHP -i debug build flag is malformed"},
      {"no build identifier", phpinfo_edit("PHP Extension Build => API20250925,NTS\n", ""),
       "PHP -i field PHP Extension Build is unavailable"},
      {"thread safety enabled", phpinfo_edit("=> disabled", "=> enabled"), kDisagree},
      {"debug build", phpinfo_edit("Debug Build => no", "Debug Build => yes"), kDisagree},
      {"build of another API", phpinfo_edit("=> API20250925,NTS", "=> API20240924,NTS"), kDisagree},
      {"build ending in a comma", phpinfo_edit("=> API20250925,NTS", "=> API20250925,NTS,"), kDisagree},
      {"build with a compiler tag", phpinfo_edit("=> API20250925,NTS", "=> API20250925,NTS,VS17"), ""},
      {"architecture x64", phpinfo_edit("System", "Architecture => x64\nSystem"), ""},
      {"architecture AMD64", phpinfo_edit("System", "Architecture => AMD64\nSystem"), ""},
      {"architecture x86", phpinfo_edit("System", "Architecture => x86\nSystem"),
       "PHP -i architecture differs from the binary header"},
      {"architecture empty", phpinfo_edit("System", "Architecture => \nSystem"),
       "PHP -i architecture differs from the binary header"},
      {"architecture arm64", phpinfo_edit("System", "Architecture => arm64\nSystem"),
       "PHP -i architecture differs from the binary header"},
      {"CGI banner", [](auto& version, auto&, auto&) { version = "PHP 8.5.36 (cgi-fcgi)\n"; }, sapi_message("cgi-fcgi")},
  };
  for (const auto& c : cases) {
    // Fresh copies for every row, so that one row's edit cannot reach the next.
    std::string version = "PHP 8.5.36 (cli) (built: Nov 18 2026 20:02:04) (NTS)\n";
    std::string inventory = kInventoryText;
    std::string phpinfo = kPhpinfoText;
    c.change(version, inventory, phpinfo);
    auto runtime = build_runtime_record(version, inventory, phpinfo, facts);
    EXPECT_EQ(testing::refusal_of(runtime), c.message) << c.name;
    // The message is the same for every JSON fault, so the particular reason must survive among
    // the causes.
    if (c.message == kInventoryJson) {
      EXPECT_FALSE(runtime.error().causes().empty()) << c.name;
    }
  }

  // The record itself, and the machine reduced to printable ASCII without blanks, 32 at most.
  const std::string machine = "x86 64\\t\\u00e9t\xc3\xa9" + std::string(40, 'm');
  // The machine decodes to "x86 64", a tab, an accented letter, "t", another accented letter and
  // 40 m. Blanks and non-ASCII go, which leaves "x8664t", 6 characters, and room for 26 m.
  auto runtime = build_runtime_record("PHP 8.5.36 (cli)\n", replace_all(kInventoryText, "\"x86_64\"", "\"" + machine + "\""),
                                      kPhpinfoText, facts);
  ASSERT_TRUE(runtime) << testing::refusal_of(runtime);
  // Fields are given by position, in the order of the struct. The engine architecture is that of
  // this test's own build, so it is asked for rather than written out; the others follow from the
  // facts and texts above.
  Runtime expected{"/usr/bin/php", std::string(64, 'a'), "8.5.36", "cli", "NTS", "20250925", "20250925", "420250925",
                   "API20250925,NTS", false, "linux", "x86_64", "x86_64", std::string(platform::build_arch()), "native",
                   8, "x8664t" + std::string(26, 'm')};
  EXPECT_EQ(*runtime, expected);
}

TEST(PhpCliRules, RuntimeJsonForms) {
  // The engine architecture differs from the runtime and hardware ones and debug is true, so a
  // mixed-up field would show in the round trip.
  Runtime r{"/opt/php/bin/php", std::string(64, 'f'), "8.5.2", "cli", "ZTS", "20250925", "20250925", "420250925",
            "API20250925,TS", true, "linux", "aarch64", "aarch64", "x86_64", "native", 8, "aarch64"};
  // Two forms of the same record: this one keeps the declared key order, the next sorts the keys.
  const Json declared = write_runtime_json(r);
  const Json sorted = runtime_to_json_value(r);
  std::vector<std::string> declared_keys, sorted_keys;
  for (auto it = declared.begin(); it != declared.end(); ++it) declared_keys.push_back(it.key());
  for (auto it = sorted.begin(); it != sorted.end(); ++it) sorted_keys.push_back(it.key());
  // Compares the full list, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(declared_keys, (std::vector<std::string>{"php_binary", "php_binary_sha256", "php_version", "sapi",
                                                     "thread_safety", "php_api", "zend_module_api", "zend_extension_api",
                                                     "php_extension_build", "debug", "os", "runtime_arch", "hardware_arch",
                                                     "engine_arch", "execution_mode", "int_size", "machine"}));
  EXPECT_EQ(sorted_keys.front(), "debug");
  EXPECT_EQ(sorted_keys.back(), "zend_module_api");
  EXPECT_TRUE(std::is_sorted(sorted_keys.begin(), sorted_keys.end()));
  EXPECT_EQ(sorted["int_size"], 8u);
  EXPECT_EQ(sorted["debug"], true);

  // The replacements below look for text without blanks after colons and commas, which the compact
  // form provides.
  const std::string text = compact_json(declared);
  auto read = parse_runtime(text);
  ASSERT_TRUE(read) << testing::refusal_of(read);
  EXPECT_EQ(*read, r);
  // Reading is strict: unknown, missing and repeated fields are refused, and the text "8" is not
  // converted to the number 8.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {replace_all(text, "\"machine\":\"aarch64\"", "\"machine\":\"aarch64\",\"extra\":1"), "unknown field `extra`"},
      {replace_all(text, ",\"machine\":\"aarch64\"", ""), "missing field `machine`"},
      {replace_all(text, "\"os\":\"linux\"", "\"os\":\"linux\",\"os\":\"linux\""), "duplicate field `os`"},
      {replace_all(text, "\"int_size\":8", "\"int_size\":\"8\""), "invalid type: string \"8\", expected u64"},
  };
  for (const auto& [document, start] : refused) {
    auto bad = parse_runtime(document);
    ASSERT_FALSE(bad) << document;
    // Compares just the beginning, so whatever the parser adds after it does not matter.
    EXPECT_TRUE(bad.error().message().starts_with(start)) << bad.error().message();
  }
}

// ---------------------------------------------------------------------------------------------
// Real runs

// Sets variables of this process for one scope.
struct ScopedEnvironment {
  // Kept so that the destructor knows what to remove.
  std::vector<std::string> names;
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
      names.push_back(name);
    }
  }
  ~ScopedEnvironment() {
    // Removes the variables and does not bring back earlier values, so it suits names the process
    // does not rely on.
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

TEST(PhpCliRuns, IsolatedRunsSeeOnlyTheirOwnEnvironmentAndJudgeTheirStreams) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  // Two of these steer where PHP looks for ini files, and the third stands for any unrelated
  // variable of the caller.
  const ScopedEnvironment leaked({{"PHP_INI_SCAN_DIR", "/etc/php/8.2/cli/conf.d"},
                                  {"PHPRC", "/etc/php/8.2/cli"},
                                  {"KESTRO_LEAK", "secret"}});
  const PinnedProgram php{"/usr/bin/php8.2"};
  // getenv() without arguments returns the whole environment, so the child itself reports what it
  // received.
  auto environment = run_php_cli_isolated(php, {"-n", "-r", "echo json_encode(['env'=>getenv(),'cwd'=>getcwd()]);"},
                                          peers.home);
  ASSERT_TRUE(environment) << testing::refusal_of(environment);
  const Json seen = Json::parse(*environment);
  EXPECT_EQ(seen["cwd"], peers.home);
  std::vector<std::string> names;
  for (auto it = seen["env"].begin(); it != seen["env"].end(); ++it) names.push_back(it.key());
  // Sorted here so that the comparison does not depend on the order in which PHP lists its
  // variables.
  std::sort(names.begin(), names.end());
  // The exact list proves that PHPRC and KESTRO_LEAK did not get through; a search for expected
  // names would miss extras.
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "PATH", "PHP_INI_SCAN_DIR", "TEMP", "TMP", "TMPDIR"}));
  // The variable is present in the child, but without the directory that the caller had set.
  EXPECT_EQ(seen["env"]["PHP_INI_SCAN_DIR"], "");
  EXPECT_EQ(seen["env"]["HOME"], peers.home);
  EXPECT_EQ(seen["env"]["TMP"], peers.home);

  struct Case {
    std::string script;
    std::string outcome;  // standard output, or the message
  };
  // Standard error may hold blanks, tabs, line ends and form feeds, but a vertical tab already
  // counts as a diagnostic. A warning is refused even though PHP exits with 0, and exit(1) is
  // refused even though it prints nothing. Exactly 1048576 bytes pass; one byte more is reported
  // as too long although that script also exits with 1, so the size is judged before the status.
  const std::vector<Case> cases = {
      {"fwrite(STDERR, \" \\t\\r\\n\\f\"); echo 'ok';", "ok"},
      {"echo '';", ""},
      {"fwrite(STDERR, \"\\v\"); echo 'ok';", kLoaderDiagnostic},
      {"echo 1 + [];", kLoaderDiagnostic},
      {"trigger_error('careful', E_USER_WARNING); echo 'ok';", kLoaderDiagnostic},
      {"exit(1);", kLoaderDiagnostic},
      {"echo \"\\xff\";", "PHP diagnostic output is not UTF-8"},
      {"echo str_repeat('a', 1048576);", std::string(1048576, 'a')},
      {"echo str_repeat('a', 1048577); exit(1);", "PHP diagnostic exceeded 1 MiB"},
  };
  for (const auto& c : cases) {
    // With display_errors=stderr, PHP's own messages go to the stream that is judged and do not
    // mix with the script's output.
    auto out = run_php_cli_isolated(php, {"-n", "-d", "display_errors=stderr", "-r", c.script}, peers.home);
    EXPECT_EQ(out ? *out : out.error().message(), c.outcome) << c.script;
  }
  // A program that cannot be started has its own message, distinct from one that ran and failed.
  auto missing = run_php_cli_isolated({peers.home + "/php"}, {"-n", "-v"}, peers.home);
  EXPECT_EQ(testing::refusal_of(missing), "cannot execute the selected PHP CLI");
}

TEST(PhpCliInspection, RealCliAndCgiStopAfterTheirBanner) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  EXPECT_EQ(testing::refusal_of(inspect_php_cli("/usr/bin/php8.2", peers.home)), testing::kNot85);
  // This binary is 8.2 as well, yet the SAPI is what gets reported, in line with the order in the
  // identity table.
  EXPECT_EQ(testing::refusal_of(inspect_php_cli("/usr/bin/php-cgi8.2", peers.home)), sapi_message("cgi-fcgi"));

  // The same through shims that log each run: only the banner run took place.
  struct Case {
    std::string php;
    std::string message;
  };
  for (const Case& c : {Case{"/usr/bin/php8.2", testing::kNot85}, Case{"/usr/bin/php-cgi8.2", sapi_message("cgi-fcgi")}}) {
    const std::string log = (peers.tmp.path() / "runs.log").string();
    // The log gathers lines over several runs, so the one left by the previous row must go before
    // the exact comparison below.
    fs::remove(log);
    const std::string shim = (peers.tmp.path() / "logging-php").string();
    fs::remove(shim);
    // Replacing a byte with itself leaves the output as PHP printed it; the shim is here for its
    // log alone.
    ASSERT_TRUE(testing::build_php_shim(shim, {c.php, {{"\x01", "\x01"}}, log, {}}));
    EXPECT_EQ(testing::refusal_of(inspect_php_cli(shim, peers.home)), c.message) << c.php;
    // A refused banner ends the inspection: neither the inventory script nor -i is started.
    EXPECT_EQ(testing::read_file(log), "-n -v\n") << c.php;
  }
}

TEST(PhpCliInspection, ShimOfPhp85GivesTheRuntime) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  const std::string log = (peers.tmp.path() / "runs.log").string();
  testing::PhpShimOptions options;
  options.log = log;
  // No replacement of its own: the shim's standard rewriting already turns the version into
  // peers.php85.
  const std::string shim = peers.shim("php85", std::nullopt, options);
  // Named through a link: the record holds the file's own path.
  const std::string link = (peers.tmp.path() / "php").string();
  ASSERT_EQ(::symlink(shim.c_str(), link.c_str()), 0);

  auto runtime = inspect_php_cli(link, peers.home);
  ASSERT_TRUE(runtime) << testing::refusal_of(runtime);
  struct utsname host {};
  ::uname(&host);
  // The link is resolved, so the record names the shim and not the path that was passed in.
  EXPECT_EQ(runtime->php_binary, shim);
  EXPECT_EQ(runtime->php_binary_sha256, to_hex(*sha256_file(shim)));
  EXPECT_EQ(runtime->php_version, peers.php85);
  EXPECT_EQ(runtime->sapi, "cli");
  EXPECT_EQ(runtime->thread_safety, "NTS");
  // The API numbers remain those of PHP 8.2 beneath the shim. Inspection checks that they agree
  // with the build identifier, not that they belong to 8.5.
  EXPECT_EQ(runtime->php_api, "20220829");
  EXPECT_EQ(runtime->zend_module_api, "20220829");
  EXPECT_EQ(runtime->zend_extension_api, "420220829");
  EXPECT_EQ(runtime->php_extension_build, "API20220829,NTS");
  EXPECT_FALSE(runtime->debug);
  EXPECT_EQ(runtime->os, "linux");
  // On Linux, uname gives x86_64 or aarch64 in the same spelling the record uses, so the test fits
  // either host.
  EXPECT_EQ(runtime->runtime_arch, host.machine);
  EXPECT_EQ(runtime->hardware_arch, host.machine);
  EXPECT_EQ(runtime->engine_arch, platform::build_arch());
  EXPECT_EQ(runtime->execution_mode, "native");
  EXPECT_EQ(runtime->int_size, 8u);
  EXPECT_EQ(runtime->machine, host.machine);
  EXPECT_EQ(runtime_to_json_value(*runtime).begin().key(), "debug");
  EXPECT_EQ(write_runtime_json(*runtime).begin().key(), "php_binary");
  // Pins the number, order and arguments of the runs: banner, inventory, phpinfo. Every one
  // carries -n, which keeps php.ini out.
  EXPECT_EQ(testing::read_file(log),
            "-n -v\n-n -d display_errors=stderr -r " + std::string(kInventoryScript) + "\n-n -i\n");
}

TEST(PhpCliInspection, ShimVariantsAreRefused) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  struct Case {
    std::string name;
    // Text to find in the PHP output and what the shim prints in its place.
    std::pair<std::string, std::string> replace;
    std::string message;
  };
  // The zts row changes the inventory alone, so it contradicts the phpinfo report, which still
  // says NTS. In the escape row the control bytes vanish from the message while the printable rest
  // of the sequences stays, so the text is no longer "cli" and is refused.
  const std::vector<Case> cases = {
      {"zts", {"\"zts\":false", "\"zts\":true"}, kDisagree},
      {"litespeed", {"(cli)", "(litespeed)"}, kLsphp},
      {"escape", {"(cli)", "(\x1b]0;owned\x07\x1b[2Jcli)"}, sapi_message("]0;owned[2Jcli")},
      {"kestrocache", {"\"kestrocache\":false", "\"kestrocache\":true"},
       "PHP already provides kestrocache without any ini file; a second copy is refused"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::refusal_of(inspect_php_cli(peers.shim(c.name, c.replace), peers.home)), c.message) << c.name;

  // A shim that renames a prepared file over its own path while PHP prints phpinfo: every run
  // passed, yet the file at the path is no longer the one that ran.
  const std::string shim = (peers.tmp.path() / "swapping-php").string();
  // Lies in the same directory as the shim, so the rename replaces the file in one step.
  const std::string prepared = peers.tmp.write("prepared", "#!/bin/sh\n").string();
  testing::PhpShimOptions options;
  options.swap_on_info = std::make_pair(prepared, shim);
  // The swap target was worked out before the shim existed, so this confirms that it was built at
  // that very path.
  ASSERT_EQ(peers.shim("swapping-php", std::nullopt, options), shim);
  EXPECT_EQ(testing::refusal_of(inspect_php_cli(shim, peers.home)), "PHP binary changed during inspection");
  // Shows that the swap really took place, and so that the refusal came from a changed file.
  EXPECT_EQ(testing::read_file(shim), "#!/bin/sh\n");
}

TEST(PhpCliInspection, BadBinariesAreRefusedBeforeAnyRun) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  // ELF headers that no candidate architecture attests, and a real PHP marked for the other one.
  std::string elf64 = testing::read_file("/usr/bin/php8.2").substr(0, 4096);
  std::string elf32 = elf64;
  // Byte 4 of an ELF header is the class, and 1 means 32-bit.
  elf32[4] = 1;
  std::string foreign = elf64;
  // Bytes 18 and 19 hold the machine number, low byte first, so the high byte is cleared as well.
  foreign[18] = static_cast<char>(243);  // RISC-V
  foreign[19] = 0;
  std::string other_arch = testing::read_file("/usr/bin/php8.2");
  // 183 is AArch64 and 62 is x86-64; the one that this build is not gets chosen. Unlike RISC-V
  // this is a supported architecture, so the refusal is about the host and not about the file's
  // form.
  other_arch[18] = static_cast<char>(std::string_view(platform::build_arch()) == "x86_64" ? 183 : 62);
  other_arch[19] = 0;
  const std::string fifo = (peers.tmp.path() / "fifo").string();
  // Opening a FIFO for reading normally waits for a writer, so an inspection that opened it that
  // way before checking the file type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  // Makes each file executable, so that its refusal comes from its content and not from its mode.
  auto put = [&](const std::string& name, const std::string& bytes) {
    const auto path = peers.tmp.write(name, bytes);
    ::chmod(path.c_str(), 0700);
    return path.string();
  };

  struct Case {
    std::string php;
    std::string message;
  };
  const std::string kPath = "PHP binary must be an explicit absolute trusted Unicode path";
  // The path's text is judged before the file system is consulted: relative paths, a semicolon, a
  // quote, a line break and invalid UTF-8 get the path message even where no such file exists.
  // Then come missing or non-regular files, then the header, and the architecture last.
  const std::vector<Case> cases = {
      {"php8.2", kPath},
      {"bin/php8.2", kPath},
      {"/usr/bin/php8.2;x", kPath},
      {"/usr/bin/php\"8.2", kPath},
      {"/usr/bin/php\n8.2", kPath},
      {"/usr/bin/php\xff", kPath},
      {peers.tmp.path().string(), "PHP binary must resolve to a regular file"},
      {fifo, "PHP binary must resolve to a regular file"},
      {(peers.tmp.path() / "missing").string(), "PHP binary is unavailable"},
      {put("php32", elf32), kThin},
      {put("php-riscv", foreign), kThin},
      {put("php-text", "<?php echo 1;\n"), kThin},
      {put("php-other-arch", other_arch), "PHP binary architecture differs from this host; implicit emulation is refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::refusal_of(inspect_php_cli(c.php, peers.home)), c.message) << c.php;
  // Nothing ran in the home directory.
  EXPECT_TRUE(fs::is_empty(peers.home));
}

}  // namespace
}  // namespace kestro
