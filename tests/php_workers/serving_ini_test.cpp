/*
 * Builds the full set of INI files for a worker and reads them back: php.ini, the numbered
 * operator copies, 80-local.ini and 99-policy.ini in ini.d, the probe script and the provenance
 * document. Some tests use the fixture's real PHP to find and validate operator files; others go
 * through without_operator_files, which points the binary at /bin/false, so a successful build
 * shows that no PHP was needed. Several tests build repeatedly on one fixture, where a later
 * successful build has to replace what the earlier one left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using kestro::testing::read_file;
using testing::error_text;
using testing::kPhpCgiDir;
using testing::WorkerFixture;

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The files PHP scans, in its order (by name in conf.d; most are links into mods-available).
std::vector<std::string> sorted_conf_d() {
  // Full paths in one directory sort by file name. The position in this list is the number the
  // copy gets in ini.d, so the order matters.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(std::string(kPhpCgiDir) + "/conf.d"))
    if (e.path().extension() == ".ini") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Settings that never run PHP for the operator files: no `ini`, no scan.
void without_operator_files(WorkerFixture& fx) {
  fx.settings.disable_ini_scan = true;
  // Any PHP run would fail: the binary is no PHP and has no CLI companion.
  fx.settings.binary = "/bin/false";
}

TEST(ServingIniSet, WithoutOperatorFilesNoPhpRuns) {
  WorkerFixture fx;
  without_operator_files(fx);
  fx.settings.request_timeout_seconds = 45;
  // gtest evaluates the streamed operand only on failure, so the second build runs just to fetch
  // the error text.
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  EXPECT_EQ(read_file(fx.runtime + "/php.ini"), "memory_limit=256M\n");
  EXPECT_EQ(read_file(fx.runtime + "/operator-ini-provenance.json"), "[]");
  EXPECT_EQ(listing(fx.runtime + "/ini.d"), std::vector<std::string>{"99-policy.ini"});
  EXPECT_EQ(read_file(fx.runtime + "/probe.php"), probe_script());
  EXPECT_EQ(read_file(fx.runtime + "/ini.d/99-policy.ini"), *policy_ini_text(fx.settings, fx.root));
  // Every generated file is private.
  for (const char* name : {"/php.ini", "/probe.php", "/operator-ini-provenance.json", "/ini.d/99-policy.ini"}) {
    struct stat st {};
    ASSERT_EQ(::stat((fx.runtime + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

TEST(ServingIniSet, PolicyFileForBothMemoryRules) {
  WorkerFixture fx;
  fx.settings.request_timeout_seconds = 45;
  fx.settings.memory_limit_mib = 128;
  // Section headers carry the canonical paths, while error_log and open_basedir keep the runtime
  // path as it was configured, so the expected text needs both forms.
  const std::string root = fs::canonical(fx.root).string();
  const std::string run = fs::canonical(fx.runtime).string();
  auto section = [&](const std::string& dir, bool memory) {
    return "\n[PATH=" + dir +
           "]\nmax_execution_time=45\ndisplay_errors=0\ndisplay_startup_errors=0\nexpose_php=0\nlog_errors=1\n"
           "error_log=\"" +
           fx.runtime + "/php-errors.log\"\n" + (memory ? "memory_limit=128M\n" : "") + "register_argc_argv=0\n";
  };
  // The final three directives come after the runtime section's header, so under INI scoping they
  // belong to that section and not to the document root; moving them up would change which scripts
  // they bind. For 8.5 the global line becomes max_memory_limit and the memory line leaves both
  // sections, which is why section receives the negated flag.
  auto expected = [&](bool eight_five) {
    return "; Private final parser file: scope resets at file boundary, not [PHP].\n"
           "max_execution_time=45\ndisplay_errors=0\ndisplay_startup_errors=0\nexpose_php=0\nlog_errors=1\n"
           "error_log=\"" +
           fx.runtime +
           "/php-errors.log\"\n"
           "user_ini.filename=.user.ini\nuser_ini.cache_ttl=0\nregister_argc_argv=0\n" +
           (eight_five ? "max_memory_limit=128M\n" : "memory_limit=128M\n") + section(root, !eight_five) +
           section(run, !eight_five) + "open_basedir=\"" + fx.runtime +
           "\"\nauto_prepend_file=\"\"\nauto_append_file=\"\"\n";
  };
  EXPECT_EQ(*policy_ini_text(fx.settings, fx.root), expected(false));
  fx.settings.expected_version = "8.5.1";
  EXPECT_EQ(*policy_ini_text(fx.settings, fx.root), expected(true));
  // The memory line of php.ini stays for 8.5.
  without_operator_files(fx);
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root));
  EXPECT_EQ(read_file(fx.runtime + "/php.ini"), "memory_limit=128M\n");
}

TEST(ServingIniSet, OperatorFilesFoundThroughThePinnedPhp) {
  WorkerFixture fx;
  fx.settings.required_modules = {};
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  // php.ini: the memory line, then PHP's own loaded configuration file.
  const std::string main = std::string(kPhpCgiDir) + "/php.ini";
  EXPECT_EQ(read_file(fx.runtime + "/php.ini"), "memory_limit=256M\n" + read_file(main));
  // One numbered copy per scanned file, in PHP's order; then the policy.
  const std::vector<std::string> scanned = sorted_conf_d();
  ASSERT_FALSE(scanned.empty());
  std::vector<std::string> expected_names;
  for (size_t i = 0; i < scanned.size(); ++i) {
    std::string name = std::to_string(i);
    // Pads to three digits, as in 7 to 007, so that name order equals scan order past index 9:
    // unpadded, 10 would sort before 2.
    name = "10-operator-" + std::string(3 - name.size(), '0') + name + ".ini";
    expected_names.push_back(name);
    EXPECT_EQ(read_file(fx.runtime + "/ini.d/" + name), read_file(scanned[i])) << name;
  }
  // 99 sorts after the 10-operator names, so the list is already in the order that listing
  // returns, and PHP reads the policy last.
  expected_names.push_back("99-policy.ini");
  EXPECT_EQ(listing(fx.runtime + "/ini.d"), expected_names);
  // Provenance: the main file first, then the scanned ones, with size, digest and canonical source.
  auto provenance = parse_json(read_file(fx.runtime + "/operator-ini-provenance.json"));
  ASSERT_TRUE(provenance);
  ASSERT_EQ(provenance->size(), scanned.size() + 1);
  EXPECT_EQ((*provenance)[0]["source"], fs::canonical(main).string());
  EXPECT_EQ((*provenance)[0]["bytes"], read_file(main).size());
  EXPECT_EQ((*provenance)[1]["sha256"], to_hex(sha256(read_file(scanned[0]))));
  // Canonical, since a conf.d entry may be a link and the record names the file behind it.
  EXPECT_EQ((*provenance)[1]["source"], fs::canonical(scanned[0]).string());
  EXPECT_EQ((*provenance)[0].begin().key(), "bytes");

  // A second build starts from an emptied ini.d.
  fx.settings.disable_ini_scan = true;
  // The operator copies of the first build must be gone and not merely unused, as PHP reads the
  // .ini files it finds in its scan directory.
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root));
  EXPECT_EQ(listing(fx.runtime + "/ini.d"), std::vector<std::string>{"99-policy.ini"});
}

TEST(ServingIniSet, ConfiguredIniIsTheMainFileWithoutItsByteOrderMarks) {
  WorkerFixture fx;
  fx.settings.disable_ini_scan = true;
  // Two byte order marks take 6 bytes and the text 24 (11 + 13). The marks are dropped from
  // php.ini, where they would land behind the memory line, but provenance records the 30 bytes of
  // the file as it stands.
  fx.settings.ini = fx.tmp.write("etc/operator.ini", "\xEF\xBB\xBF\xEF\xBB\xBF; operator\nprecision=12\n").string();
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  EXPECT_EQ(read_file(fx.runtime + "/php.ini"), "memory_limit=256M\n; operator\nprecision=12\n");
  auto provenance = parse_json(read_file(fx.runtime + "/operator-ini-provenance.json"));
  ASSERT_TRUE(provenance);
  ASSERT_EQ(provenance->size(), 1u);
  EXPECT_EQ((*provenance)[0]["bytes"], 30);

  // The operator file is validated by PHP before anything is written.
  fx.tmp.write("etc/operator.ini", "[PATH=/srv]\nmemory_limit=1G\n");
  fx.tmp.write("run/php.ini", "left alone\n");
  auto refused = build_serving_ini_set(fx.settings, fx.root);
  EXPECT_EQ(error_text(refused).rfind("operator PATH/HOST INI sections may not override", 0), 0u)
      << error_text(refused);
  EXPECT_EQ(read_file(fx.runtime + "/php.ini"), "left alone\n");
}

TEST(ServingIniSet, LocalProfile) {
  WorkerFixture fx;
  without_operator_files(fx);
  struct Case {
    // An absent profile sends the build to the document root's php.ini; an empty string is a given
    // text and still yields an empty 80-local.ini.
    std::optional<std::string> profile;
    std::string root_php_ini;  // written to the document root when not empty
    std::string message;
    std::optional<std::string> written;  // 80-local.ini; nothing when absent
  };
  // One byte over 64 KiB (65536); the row with 65536 spaces shows that the limit itself is
  // allowed.
  const std::string too_big(65537, ';');
  // The refused rows name their reason although the binary is /bin/false, so the size, NUL,
  // extension and section checks come before any PHP run. The NUL row passes length 3 because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      // The settings' text wins, an empty one included; blank texts are written, not validated
      // (validation would need the missing CLI companion of /bin/false).
      {std::string(), "from_root=1\n", "", std::string()},
      {std::string(" \n\t\n"), "", "", std::string(" \n\t\n")},
      {std::string(65536, ' '), "", "", std::string(65536, ' ')},
      {too_big, "", "local PHP INI profile exceeds 64 KiB or contains NUL", std::nullopt},
      {std::string("a=\0", 3), "", "local PHP INI profile exceeds 64 KiB or contains NUL", std::nullopt},
      {std::string("zend_extension=/tmp/x.so\n"), "",
       "local PHP INI localized PHP INI profile:1: extension and zend_extension are not allowed; load extensions "
       "through the operator INI",
       std::nullopt},
      // Without a text in the settings: the document root's php.ini, read strictly.
      {std::nullopt, "", "", std::nullopt},
      {std::nullopt, "[HOST=x]\n",
       "local PHP INI php.ini:1: PATH/HOST, dynamic or ambiguous sections require an explicit operator INI",
       std::nullopt},
  };
  // The cases share one fixture, so leftovers are removed first. Otherwise from_root=1 from the
  // first row would be picked up by the row that has no text at all and expects no file.
  for (const Case& c : cases) {
    ::unlink((fx.root + "/php.ini").c_str());
    ::unlink((fx.runtime + "/ini.d/80-local.ini").c_str());
    if (!c.root_php_ini.empty()) fx.tmp.write("www/php.ini", c.root_php_ini);
    fx.settings.local_ini_profile = c.profile;
    auto built = build_serving_ini_set(fx.settings, fx.root);
    EXPECT_EQ(error_text(built), c.message);
    if (!built) continue;
    const bool present = fs::exists(fx.runtime + "/ini.d/80-local.ini");
    EXPECT_EQ(present, c.written.has_value());
    if (present && c.written) {
      EXPECT_EQ(read_file(fx.runtime + "/ini.d/80-local.ini"), *c.written);
    }
  }
}

TEST(ServingIniSet, LocalProfileIsValidatedByPhp) {
  WorkerFixture fx;
  fx.settings.disable_ini_scan = true;
  fx.tmp.write("www/php.ini", "\xEF\xBB\xBFprecision=11\n");
  fx.settings.local_ini_profile.reset();
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  // The byte order mark stays here, unlike in the operator's main file: this text opens its own
  // file and is copied unchanged.
  EXPECT_EQ(read_file(fx.runtime + "/ini.d/80-local.ini"), "\xEF\xBB\xBFprecision=11\n");

  // The php.ini in the document root is still there, but the settings' text takes precedence. The
  // open quote is found by PHP's own inspection, the open bracket below by a section check with
  // its own message.
  fx.settings.local_ini_profile = "a = \"unterminated\n";
  EXPECT_EQ(error_text(build_serving_ini_set(fx.settings, fx.root)),
            "native PHP INI inspection failed; inspect the configured runtime and INI syntax");
  fx.settings.local_ini_profile = "[PHP\n";
  EXPECT_EQ(error_text(build_serving_ini_set(fx.settings, fx.root)),
            "operator PHP INI localized PHP INI profile:1 has an incomplete section");
}

TEST(ServingIniSet, DocumentRootThatIsNoDirectory) {
  WorkerFixture fx;
  without_operator_files(fx);
  fx.settings.local_ini_profile.reset();
  const std::string file = fx.tmp.write("file-root", "x").string();
  // The profile is unset, so php.ini would have to be found below a regular file. ENOTDIR must
  // surface and not pass for an absent php.ini.
  auto built = build_serving_ini_set(fx.settings, file);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().os_code(), ENOTDIR);
}

TEST(ServingIniSet, ProvenanceDocument) {
  EXPECT_EQ(*format_provenance_json({}), "[]");
  auto entries = operator_ini_provenance_entries({{"/etc/a.ini", "x=1\n"}});
  ASSERT_TRUE(entries);
  EXPECT_EQ(*format_provenance_json(*entries), "[\n  {\n    \"bytes\": 4,\n    \"sha256\": \"" +
                                                   to_hex(sha256(std::string_view("x=1\n"))) +
                                                   "\",\n    \"source\": \"/etc/a.ini\"\n  }\n]");
}

}  // namespace
}  // namespace kestro::php_worker
