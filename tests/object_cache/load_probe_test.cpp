// The isolated load probe: its script, the INI form of the module path, its record and the
// acceptance rules, and real probes of the test extension's builds in PHP.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "object_cache/kestrocache_peers.hpp"
#include "object_cache/object_cache.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::KestroCachePeers;

// Expected both from ini_safe_module_path directly and from run_load_probe, which applies the same
// rule before it starts PHP.
constexpr const char* kNotIniSafe = "KestroCache module path is not INI-safe Unicode";
constexpr const char* kProbeJson = "KestroCache load probe output is not the expected JSON";
// Covers three states: not loaded, no module version, and a version other than the one asked for.
constexpr const char* kNotLoaded = "kestrocache did not load with the signed catalog version";
constexpr const char* kLacksFunctions = "loaded kestrocache lacks required native functions";
constexpr const char* kNoBackend = "kestrocache_stats() did not report an authoritative supported backend";
constexpr const char* kAdmissions = "isolated CLI load probe reported unexpected active admissions";

// In the order of the script's foreach, because a probe without the module is compared with this
// list element by element.
const std::vector<std::string> kAllFunctions = {
    "kestrocache_set",    "kestrocache_get",         "kestrocache_get_many", "kestrocache_add",
    "kestrocache_exists", "kestrocache_exists_many", "kestrocache_ticket",   "kestrocache_fill",
    "kestrocache_remember", "kestrocache_context_pack", "kestrocache_stats"};

// Pins the script byte for byte. Its fallbacks let it answer without the module: a missing stats
// function or an answer that isn't a JSON object becomes an empty array, and each value looked up
// in it becomes null. The second call checks that the text doesn't vary between calls.
TEST(LoadProbeRules, ScriptIsFixed) {
  const std::string expected =
      "$m=[];foreach(['kestrocache_set','kestrocache_get','kestrocache_get_many','kestrocache_add',"
      "'kestrocache_exists','kestrocache_exists_many','kestrocache_ticket','kestrocache_fill','kestrocache_remember',"
      "'kestrocache_context_pack','kestrocache_stats'] as $f){if(!function_exists($f)){$m[]=$f;}}$d=function_exists("
      "'kestrocache_stats')?json_decode((string)kestrocache_stats(),true,64):null;$d=is_array($d)?$d:[];echo "
      "json_encode(['version'=>PHP_VERSION,'loaded'=>extension_loaded('kestrocache'),'module_version'=>phpversion("
      "'kestrocache')?:null,'missing'=>$m,'backend'=>$d['configuration']['backend']??null,'transient_owners'=>$d["
      "'transient']['owners']??null,'transient_reserved_bytes'=>$d['transient']['reserved_bytes']??null,'apcu'=>"
      "extension_loaded('apcu'),'opcache'=>extension_loaded('Zend OPcache'),'redis'=>extension_loaded('redis')]);";
  EXPECT_EQ(build_load_probe_script(), expected);
  EXPECT_EQ(build_load_probe_script(), build_load_probe_script());
}

TEST(LoadProbeRules, IniSafeModulePaths) {
  struct Case {
    std::string path;
    std::string os;
    std::string outcome;  // the text, or the message
  };
  // Refused is what would end or alter a quoted INI value: a semicolon, a quote, a line break,
  // NUL, "${" and invalid UTF-8. A dollar sign without a brace passes. The NUL case gives its
  // length, 11, since a plain literal would end at "/srv/a" and be accepted.
  const std::vector<Case> cases = {
      {"/srv/cache/slots/1.2.3/payload/kestrocache.so", "linux", "/srv/cache/slots/1.2.3/payload/kestrocache.so"},
      {"/srv/caf\xc3\xa9 cache/k.so", "linux", "/srv/caf\xc3\xa9 cache/k.so"},
      {"/srv/a\\b.so", "linux", "/srv/a\\b.so"},
      {"\\\\?\\C:\\cache\\slots\\k.dll", "windows", "//?/C:/cache/slots/k.dll"},
      {"/srv/a;b.so", "linux", kNotIniSafe},
      {"/srv/a\"b.so", "windows", kNotIniSafe},
      {"/srv/a\nb.so", "linux", kNotIniSafe},
      {"/srv/a\rb.so", "linux", kNotIniSafe},
      {std::string("/srv/a\0b.so", 11), "linux", kNotIniSafe},
      {"/srv/${HOME}/k.so", "linux", kNotIniSafe},
      {"/srv/$HOME/k.so", "linux", "/srv/$HOME/k.so"},
      {"/srv/\xff.so", "linux", kNotIniSafe},
  };
  for (const auto& c : cases) {
    // Text and message share one column, so each case also pins whether the path is accepted.
    auto text = ini_safe_module_path(c.path, c.os);
    EXPECT_EQ(text ? *text : text.error().message(), c.outcome) << c.path;
  }
}

// The base record that the tests below alter by text replacement. Its spelling matters: if a
// searched piece such as "redis":false were written with a blank, nothing would be replaced and
// the case would test the good record.
const std::string kProbeText =
    R"({"version":"8.5.36","loaded":true,"module_version":"1.2.3","missing":[],"backend":"process_local",)"
    R"("transient_owners":0,"transient_reserved_bytes":0,"apcu":false,"opcache":false,"redis":false})";

TEST(LoadProbeRules, RecordReadingAndWriting) {
  struct Case {
    std::string document;
    std::string message;  // empty: read
  };
  auto with = [](std::string from, std::string to) { return testing::replace_all(kProbeText, from, to); };
  // Numbers are tested at the edge of i64: 9223372036854775808 is one above the maximum and
  // refused, -9223372036854775808 is the minimum and read. Blanks around the document are allowed,
  // other trailing text is not.
  const std::vector<Case> cases = {
      {kProbeText, ""},
      {"  " + kProbeText + "\n", ""},
      {with(R"("redis":false)", R"("redis":false,"extra":1)"), "unknown field `extra`"},
      {with(R"("redis":false)", R"("redis":false,"redis":false)"), "duplicate field `redis`"},
      {with(R"("transient_owners":0)", R"("transient_owners":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {with(R"("transient_owners":0)", R"("transient_owners":"0")"), "invalid type: string \"0\", expected i64"},
      {with(R"("transient_owners":0)", R"("transient_owners":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(R"("transient_owners":0)", R"("transient_owners":-9223372036854775808)"), ""},
      {with(R"("loaded":true,)", ""), "missing field `loaded`"},
      {with(R"("missing":[])", R"("missing":null)"), "invalid type: null, expected a sequence"},
      {kProbeText + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto probe = parse_load_probe(c.document);
    const std::string message = probe ? std::string() : probe.error().message();
    // The comparison of the two empty() results is needed because every message starts with the
    // empty string; without it an error on a good document would pass.
    EXPECT_TRUE(message.starts_with(c.message) && (c.message.empty() == message.empty())) << c.document << ": " << message;
  }

  // The four optional values read as null when absent.
  auto sparse = parse_load_probe(R"({"version":"8.5.36","loaded":true,"missing":[],"apcu":true,"opcache":true,"redis":true})");
  ASSERT_TRUE(sparse) << testing::refusal_of(sparse);
  EXPECT_EQ(sparse->module_version, std::nullopt);
  EXPECT_EQ(sparse->backend, std::nullopt);
  EXPECT_EQ(sparse->transient_owners, std::nullopt);
  EXPECT_EQ(sparse->transient_reserved_bytes, std::nullopt);

  // Two forms of one record: this one keeps the declared field order, while
  // load_probe_to_json_value sorts its keys. Absent optional values are written as null in both.
  const Json declared = write_load_probe_json(*sparse);
  EXPECT_EQ(compact_json(declared),
            R"({"version":"8.5.36","loaded":true,"module_version":null,"missing":[],"backend":null,)"
            R"("transient_owners":null,"transient_reserved_bytes":null,"apcu":true,"opcache":true,"redis":true})");
  EXPECT_EQ(compact_json(load_probe_to_json_value(*sparse)),
            R"({"apcu":true,"backend":null,"loaded":true,"missing":[],"module_version":null,"opcache":true,)"
            R"("redis":true,"transient_owners":null,"transient_reserved_bytes":null,"version":"8.5.36"})");
  // Writing and reading again must give back an equal record.
  auto again = parse_load_probe(compact_json(write_load_probe_json(*parse_load_probe(kProbeText))));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parse_load_probe(kProbeText));
}

TEST(LoadProbeRules, Acceptance) {
  Runtime runtime;
  runtime.php_version = "8.5.0";
  // Brought to the runtime's 8.5.0, so that each case fails only through its own change.
  const LoadProbe good = *parse_load_probe(testing::replace_all(kProbeText, "8.5.36", "8.5.0"));
  struct Case {
    std::string name;
    std::function<void(LoadProbe&)> change;
    std::string message;
  };
  // Cases with several faults show the order of the checks: PHP version first, then loading, then
  // missing functions, then the backend. The backend must match exactly, and owners and reserved
  // bytes must be present and zero, so -1 and null are refused like 1.
  const std::vector<Case> cases = {
      {"as reported", [](LoadProbe&) {}, ""},
      {"apcu, opcache and redis", [](LoadProbe& p) { p.apcu = p.opcache = p.redis = true; }, ""},
      {"another PHP, all else wrong too",
       [](LoadProbe& p) {
         p.version = "8.5.1";
         p.loaded = false;
         p.backend.reset();
       },
       "load probe ran a different PHP version"},
      {"not loaded", [](LoadProbe& p) { p.loaded = false; }, kNotLoaded},
      {"no module version", [](LoadProbe& p) { p.module_version.reset(); }, kNotLoaded},
      {"another module version", [](LoadProbe& p) { p.module_version = "1.2.4"; }, kNotLoaded},
      {"no stats function",
       [](LoadProbe& p) {
         p.missing = {"kestrocache_stats"};
         p.backend.reset();
         p.transient_owners.reset();
       },
       kLacksFunctions},
      {"no backend", [](LoadProbe& p) { p.backend.reset(); }, kNoBackend},
      {"capitalised backend", [](LoadProbe& p) { p.backend = "Process_local"; }, kNoBackend},
      {"backend with a blank", [](LoadProbe& p) { p.backend = "process_local "; }, kNoBackend},
      {"one owner", [](LoadProbe& p) { p.transient_owners = 1; }, kAdmissions},
      {"owners -1", [](LoadProbe& p) { p.transient_owners = -1; }, kAdmissions},
      {"reserved bytes null", [](LoadProbe& p) { p.transient_reserved_bytes.reset(); }, kAdmissions},
      {"reserved bytes", [](LoadProbe& p) { p.transient_reserved_bytes = 4096; }, kAdmissions},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no change carries over to the next.
    LoadProbe probe = good;
    c.change(probe);
    EXPECT_EQ(testing::refusal_of(accept_load_probe(probe, runtime, "1.2.3")), c.message) << c.name;
  }
  // A recorded probe without backend and module version fails at the version check.
  auto recorded = parse_load_probe(R"({"version":"8.5.0","loaded":true,"missing":[],"apcu":false,"opcache":false,"redis":false})");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(testing::refusal_of(accept_load_probe(*recorded, runtime, "1.2.3")), kNotLoaded);
}

TEST(LoadProbeRuns, ScriptWithoutTheModuleInPhp82) {
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  KestroCachePeers peers;
  // With -n PHP reads no INI file, so neither the module nor apcu, opcache or redis gets loaded.
  // The script must still print a complete record.
  auto out = run_php_cli_isolated({"/usr/bin/php8.2"}, {"-n", "-r", build_load_probe_script()}, peers.home);
  ASSERT_TRUE(out) << testing::refusal_of(out);
  auto probe = parse_load_probe(*out);
  ASSERT_TRUE(probe) << testing::refusal_of(probe) << *out;
  EXPECT_EQ(probe->version, peers.php82);
  EXPECT_FALSE(probe->loaded);
  EXPECT_EQ(probe->module_version, std::nullopt);
  // All eleven names, as no function of the module exists in this run.
  EXPECT_EQ(probe->missing, kAllFunctions);
  EXPECT_EQ(probe->backend, std::nullopt);
  EXPECT_EQ(probe->transient_owners, std::nullopt);
  EXPECT_EQ(probe->transient_reserved_bytes, std::nullopt);
  EXPECT_FALSE(probe->apcu || probe->opcache || probe->redis);
}

TEST(LoadProbeRuns, BuildsOfTheTestExtensionInPhp85) {
  if (!testing::kestrocache_peers_present() || !testing::have_program("php-config8.2"))
    GTEST_SKIP() << "php8.2, php8.2-dev or cc missing";
  KestroCachePeers peers;
  // Inspected once; the runs below reuse this runtime or a copy with another binary.
  auto runtime = inspect_php_cli(peers.shim("php85"), peers.home);
  ASSERT_TRUE(runtime) << testing::refusal_of(runtime);

  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> defines;
    std::string message;  // of the probe, or else of the acceptance
  };
  // The first five builds load and are judged by accept_load_probe. The last declares a module API
  // other than the running PHP's, so PHP refuses it with a startup warning and the run itself
  // fails before there is a record.
  const std::vector<Case> cases = {
      {"good", "1.2.3", {}, ""},
      {"another version", "1.2.4", {}, kNotLoaded},
      {"no stats", "1.2.3", {"KESTROCACHE_NO_STATS"}, kLacksFunctions},
      {"shared backend", "1.2.3", {"KESTROCACHE_BACKEND=\"shared\""}, kNoBackend},
      {"one owner", "1.2.3", {"KESTROCACHE_OWNERS=\"1\""}, kAdmissions},
      {"another module API", "1.2.3", {"KESTROCACHE_MODULE_API=20210902"},
       "PHP diagnostic failed or emitted a startup/loader diagnostic"},
  };
  // Modules lie in a directory whose name needs the quotes of the extension argument.
  const std::string modules = peers.root + "/slots/1.2.3 build (test)";
  fs::create_directories(modules);
  for (const auto& c : cases) {
    // The case name is the file name, and good.so is used again after the loop, so that case must
    // keep its name.
    const std::string module = modules + "/" + c.name + ".so";
    ASSERT_TRUE(testing::build_test_kestrocache_at(module, c.version, c.defines)) << c.name;
    auto probe = run_load_probe(*runtime, module, peers.home);
    // Joins both stages into one outcome: the runner's message if there is no record, otherwise
    // the result of the acceptance.
    const std::string outcome = probe ? testing::refusal_of(accept_load_probe(*probe, *runtime, "1.2.3")) : probe.error().message();
    EXPECT_EQ(outcome, c.message) << c.name;
    if (c.name == "good") {
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->version, peers.php85);
      EXPECT_EQ(probe->module_version, "1.2.3");
      EXPECT_TRUE(probe->missing.empty());
    }
    // Without the stats function the record is still readable: it names the one missing function
    // and has a null backend.
    if (c.name == "no stats") {
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->missing, std::vector<std::string>{"kestrocache_stats"});
      EXPECT_EQ(probe->backend, std::nullopt);
    }
  }
  // A path PHP's INI reader would cut or expand never reaches PHP.
  for (const std::string name : {"a;b.so", "a${HOME}.so"}) {
    const std::string module = modules + "/" + name;
    // The module really is built under this name, so the refusal is due to the path and not to a
    // missing file.
    ASSERT_TRUE(testing::build_test_kestrocache_at(module, "1.2.3")) << name;
    EXPECT_EQ(testing::refusal_of(run_load_probe(*runtime, module, peers.home)), kNotIniSafe) << name;
  }
  // An answer with a key more is no probe record.
  Runtime chatty = *runtime;
  // The shim replaces text in PHP's output. The searched piece is the exact end of the script's
  // JSON, so the added key lands inside the object.
  chatty.php_binary = peers.shim("chatty-php", std::make_pair("\"redis\":false}", "\"redis\":false,\"extra\":1}"));
  auto extra = run_load_probe(chatty, modules + "/good.so", peers.home);
  // The outer message is the general one; the parser's own complaint about the extra key follows
  // as its first cause.
  EXPECT_EQ(testing::refusal_of(extra), kProbeJson);
  if (!extra) {
    EXPECT_TRUE(extra.error().causes().front().starts_with("unknown field `extra`"));
  }
  // PHP that does not start at all ends the probe with the runner's message.
  Runtime gone = *runtime;
  // Nothing is created at this path, so starting the process is what fails, although the module
  // itself is the good one.
  gone.php_binary = peers.tmp.path().string() + "/no-php";
  EXPECT_EQ(testing::refusal_of(run_load_probe(gone, modules + "/good.so", peers.home)), "cannot execute the selected PHP CLI");
}

}  // namespace
}  // namespace kestro
