/*
 * Exercises the readiness checks for a managed PHP worker, from the request sent to a probe script
 * to the verdict on its answer. A reply goes through parse_probe_facts, which accepts only
 * strictly shaped JSON, and then through check_serving_facts, which compares the facts with the
 * settings and with the ini files on disk. Most tests start from a reply or probe that passes and
 * change one thing, so a refusal can be tied to that change. The last test replaces the handmade
 * reply with the output of a real PHP-CGI run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::kPhpCgi;
using testing::WorkerFixture;

constexpr const char* kInvalidMetadata = "managed PHP returned invalid readiness metadata";
constexpr const char* kScannedDiffer =
    "serving PHP scanned files differ from the exact private operator/local/policy fragments";

// A reply that passes every check for the fixture's settings (whose ini.d holds one fragment).
nlohmann::json good_reply(const WorkerFixture& fx) {
  // The scanned list ends in a comma and a newline, so the empty piece after the last comma must
  // not count as a file. Both ini paths are built from fx.runtime, and the reply only passes once
  // those files exist there.
  return {{"version", fx.settings.expected_version},
          {"sapi", "cgi-fcgi"},
          {"modules", {"Core", "openssl", "fileinfo"}},
          {"kestrocache", nullptr},
          {"loaded_ini", fx.runtime + "/php.ini"},
          {"scanned_ini_files", fx.runtime + "/ini.d/99-policy.ini,\n"},
          {"memory_limit", "256M"},
          {"memory_limit_bytes", 268435456},
          {"max_memory_limit", ""}};
}

// Adds to the base fixture the two files that good_reply names. They must be on disk because a
// reported path that does not exist ends in an operating system error instead of a comparison.
struct ProbeFixture : WorkerFixture {
  ProbeFixture() {
    // Spelled differently from the "openssl" in good_reply, so a passing reply also shows that
    // module names match without regard to case.
    settings.required_modules = {"OpenSSL", "fileinfo"};
    tmp.write("run/php.ini", "memory_limit=256M\n");
    tmp.write("run/ini.d/99-policy.ini", "x=1\n");
  }
  // Dumps the reply to text and parses it again, so each case takes the whole route from body to
  // verdict. A parse error comes back through the same Status as a failed check, and the expected
  // message tells the two apart.
  Status check(const nlohmann::json& reply) const {
    auto facts = parse_probe_facts(reply.dump());
    if (!facts) return facts.error();
    return check_serving_facts(settings, *facts);
  }
};

TEST(ProbeReply, ReadsTheFactsStrictly) {
  WorkerFixture fx;
  auto facts = parse_probe_facts(good_reply(fx).dump());
  ASSERT_TRUE(facts) << error_text(facts);
  EXPECT_EQ(facts->modules, (std::vector<std::string>{"Core", "openssl", "fileinfo"}));
  EXPECT_EQ(facts->memory_limit_bytes, 268435456);
  EXPECT_FALSE(facts->kestrocache);

  // Optional members may be left out: null, null, null, null and empty text.
  auto minimal = parse_probe_facts(R"({"version":"8.2.1","sapi":"cgi-fcgi","modules":[],"memory_limit":"1M"} )");
  // The blank after the closing brace is accepted, while other text after it is refused further
  // down.
  ASSERT_TRUE(minimal) << error_text(minimal);
  EXPECT_EQ(minimal->max_memory_limit, "");
  EXPECT_FALSE(minimal->loaded_ini);
  EXPECT_FALSE(minimal->memory_limit_bytes);

  auto with_probe = parse_probe_facts(
      R"({"version":"8.2.1","sapi":"cgi-fcgi","modules":[],"memory_limit":"1M","memory_limit_bytes":-1,
          "kestrocache":{"version":"","functions":[],"stats":null}})");
  // Inside kestrocache, stats must be present but may be null, and the version and function list
  // may be empty. A limit of -1 is also read without complaint: judging the values is left to the
  // later checks.
  ASSERT_TRUE(with_probe) << error_text(with_probe);
  ASSERT_TRUE(with_probe->kestrocache);
  EXPECT_TRUE(with_probe->kestrocache->stats.is_null());
  EXPECT_EQ(with_probe->memory_limit_bytes, -1);

  std::string deep =
      R"({"version":"8.2.1","sapi":"cgi-fcgi","modules":[],"memory_limit":"1M","kestrocache":{"version":"","functions":[],"stats":)";
  // The reply object and the kestrocache object already make two levels, so 126 arrays reach a
  // depth of 128, which is accepted. One more array makes 129 and is refused.
  std::string nested_ok = deep + std::string(126, '[') + std::string(126, ']') + "}}";
  std::string nested_too_deep = deep + std::string(127, '[') + std::string(127, ']') + "}}";
  EXPECT_TRUE(parse_probe_facts(nested_ok));

  const std::string base = R"("version":"8.2.1","sapi":"cgi-fcgi","modules":[],"memory_limit":"1M")";
  // In order: an unknown member, a repeated member, stats left out, an unknown nested member, a
  // fraction, a number as text, 2^63 (one more than a signed 64-bit integer holds), a module that
  // is not text, no modules, trailing text, a root that is not an object, an empty body and one
  // level too deep.
  const std::string refused[] = {
      "{" + base + R"(,"zts":false})",
      "{" + base + R"(,"version":"8.2.1"})",
      "{" + base + R"(,"kestrocache":{"version":"","functions":[]}})",
      "{" + base + R"(,"kestrocache":{"version":"","functions":[],"stats":null,"extra":1}})",
      "{" + base + R"(,"memory_limit_bytes":1.5})",
      "{" + base + R"(,"memory_limit_bytes":"1"})",
      "{" + base + R"(,"memory_limit_bytes":9223372036854775808})",
      "{" + base + R"(,"modules":[1]})",
      R"({"version":"8.2.1","sapi":"cgi-fcgi","memory_limit":"1M"})",
      "{" + base + "} x",
      "[]",
      "",
      nested_too_deep,
  };
  for (const std::string& body : refused) {
    auto r = parse_probe_facts(body);
    EXPECT_EQ(error_text(r), kInvalidMetadata) << body;
    if (!r) {
      EXPECT_EQ(r.error().frames().size(), 2u) << body;  // the reader's error as cause
    }
  }
}

TEST(ProbeReply, ChecksInOrder) {
  ProbeFixture fx;
  // The streamed part of a gtest assertion is evaluated only on failure, so the second call to
  // check costs nothing when the test passes.
  EXPECT_TRUE(fx.check(good_reply(fx))) << error_text(fx.check(good_reply(fx)));

  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  const std::string identity = "serving PHP version or SAPI does not match the configured identity";
  const std::string inventory = "invalid serving-worker module inventory";
  const std::string memory = "serving PHP memory limit differs from managed policy";
  std::vector<std::string> many(255, "m");
  // An empty message marks a reply that must pass. The first case appends a "0" to the expected
  // version, so comparing only the leading part would wrongly accept it. The last three show that
  // memory_limit is compared as text: "256m" passes because case is ignored, but "268435456" fails
  // although it is the same amount.
  const Case cases[] = {
      {"version prefix", [&](auto& r) { r["version"] = fx.settings.expected_version + "0"; }, identity},
      {"cgi sapi", [](auto& r) { r["sapi"] = "cgi"; }, identity},
      {"scanned null", [](auto& r) { r["scanned_ini_files"] = nullptr; }, kScannedDiffer},
      {"scanned twice",
       [&](auto& r) {
         // The right fragment listed twice is refused, so duplicates count and the list is not
         // reduced to a set before it is compared.
         r["scanned_ini_files"] = fx.runtime + "/ini.d/99-policy.ini, " + fx.runtime + "/ini.d/99-policy.ini";
       },
       kScannedDiffer},
      {"256 modules",
       [&](auto& r) {
         auto m = many;
         m.push_back("openssl");
         m.push_back("fileinfo");
         // The 255 fillers plus two names make 257, and the cut to 256 drops "fileinfo". Both
         // required names are therefore written over the first two fillers, leaving the count as
         // the only thing under test. Repeated names are no reason to refuse.
         m.resize(256);
         m[0] = "openssl";
         m[1] = "fileinfo";
         r["modules"] = m;
       },
       ""},
      {"257 modules",
       [&](auto& r) {
         // Here 255 fillers and the two required names stay at 257, one above the accepted count,
         // so the inventory is refused even though no required module is missing.
         auto m = many;
         m.push_back("openssl");
         m.push_back("fileinfo");
         r["modules"] = m;
       },
       inventory},
      {"80-byte name", [](auto& r) { r["modules"].push_back(std::string(80, 'x')); }, ""},
      {"81-byte name", [](auto& r) { r["modules"].push_back(std::string(81, 'x')); }, inventory},
      {"empty name", [](auto& r) { r["modules"].push_back(""); }, ""},
      {"missing module", [](auto& r) { r["modules"] = {"openssl"}; },
       "serving PHP is missing required module fileinfo"},
      {"no ini", [](auto& r) { r["loaded_ini"] = nullptr; }, "serving worker did not load the generated site ini"},
      {"other ini", [&](auto& r) { r["loaded_ini"] = fx.runtime + "/ini.d/99-policy.ini"; },
       "serving PHP loaded a different ini file"},
      {"same ini by another path", [&](auto& r) { r["loaded_ini"] = fx.runtime + "/ini.d/../php.ini"; }, ""},
      {"lower-case m", [](auto& r) { r["memory_limit"] = "256m"; }, ""},
      {"trailing blank", [](auto& r) { r["memory_limit"] = "256M "; }, memory},
      {"bytes", [](auto& r) { r["memory_limit"] = "268435456"; }, memory},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    nlohmann::json reply = good_reply(fx);
    c.change(reply);
    EXPECT_EQ(error_text(fx.check(reply)), c.message) << c.what;
  }
}

TEST(ProbeReply, EightFiveChecksTheStartupCeiling) {
  ProbeFixture fx;
  // Changed together with the version in each reply below, since otherwise the identity check
  // would refuse the reply before the ceiling is looked at.
  fx.settings.expected_version = "8.5.0";
  const std::string ceiling = "serving PHP did not load the managed startup-only memory ceiling";
  struct Case {
    // Held as JSON rather than as text and a number, so that a case can also supply null.
    nlohmann::json max_memory_limit;
    nlohmann::json bytes;
    std::string message;
  };
  // The ceiling must read 256M in either case, and the effective limit must lie between 1 and
  // 268435456 bytes (256 * 1024 * 1024). So 268435456 passes, while 268435457, 0, -1 and null do
  // not.
  const Case cases[] = {
      {"256M", 134217728, ""}, {"256m", 268435456, ""},    {"256M", 268435457, ceiling}, {"256M", 0, ceiling},
      {"256M", -1, ceiling},   {"256M", nullptr, ceiling}, {"", 134217728, ceiling},     {"512M", 134217728, ceiling},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = good_reply(fx);
    reply["version"] = "8.5.0";
    reply["memory_limit"] = "64M";  // not compared for 8.5
    reply["max_memory_limit"] = c.max_memory_limit;
    reply["memory_limit_bytes"] = c.bytes;
    EXPECT_EQ(error_text(fx.check(reply)), c.message) << c.max_memory_limit << " " << c.bytes;
  }
}

TEST(ProbeReply, ScannedFilesMustBeExactlyThePrivateFragments) {
  WorkerFixture fx;
  fx.tmp.mkdir("run/ini.d");
  // With no fragments in the directory, a missing list and a list of only blanks and separators
  // both count as empty and match.
  EXPECT_TRUE(check_scanned_ini_files(fx.settings, std::nullopt));
  EXPECT_TRUE(check_scanned_ini_files(fx.settings, std::string(" ,\n")));
  fx.tmp.write("run/ini.d/80-local.ini", "");
  // The same missing list now fails, because the directory holds a fragment that PHP did not
  // report.
  EXPECT_EQ(error_text(check_scanned_ini_files(fx.settings, std::nullopt)), kScannedDiffer);
  EXPECT_TRUE(check_scanned_ini_files(fx.settings, fx.runtime + "/ini.d/80-local.ini"));
  // A file scanned from elsewhere (here: a link to the same fragment) is not the fragment.
  fx.tmp.write("run/other.ini", "");
  // The reported file exists, so this is a mismatch and not the lookup error tested next.
  EXPECT_EQ(error_text(check_scanned_ini_files(fx.settings, fx.runtime + "/other.ini")), kScannedDiffer);
  // Reported files that do not exist are the operating system's error.
  EXPECT_EQ(check_scanned_ini_files(fx.settings, fx.runtime + "/gone.ini").error().os_code(), ENOENT);
  // The report used below passed a few lines earlier, so the refusal comes from the directory
  // contents alone.
  fx.tmp.write("run/ini.d/notes.txt", "");
  EXPECT_EQ(error_text(check_scanned_ini_files(fx.settings, fx.runtime + "/ini.d/80-local.ini")),
            "private PHP scan directory contains an unexpected file");
}

TEST(ProbeReply, ObjectCacheAttestation) {
  const std::vector<std::string> functions = {
      "kestrocache_set",      "kestrocache_add",         "kestrocache_get",
      "kestrocache_get_many", "kestrocache_exists",      "kestrocache_exists_many",
      "kestrocache_delete",   "kestrocache_purge_tag",   "kestrocache_clear_namespace",
      "kestrocache_ticket",   "kestrocache_fill",        "kestrocache_stats",
      "kestrocache_remember", "kestrocache_context_pack"};
  // Builds a probe that passes and applies the change last, so a case can override any default.
  // Reversing the list also decides what the cases hit: pop_back removes "kestrocache_set", the
  // first name above.
  auto probe = [&](auto change) {
    KestroCacheProbe p;
    p.version = "0.3.4-dev";
    p.functions = functions;
    std::reverse(p.functions.begin(), p.functions.end());  // any order
    p.stats = {{"version", "0.3.4-dev"},
               {"scope", "process_local"},
               {"configuration", {{"backend", "process_local"}}},
               {"pid", 42}};
    change(p);
    return std::optional<KestroCacheProbe>(p);
  };
  const std::vector<std::string> modules = {"Core", "KestroCache"};
  auto attested = attest_kestrocache_capabilities(modules, probe([](auto&) {}));
  ASSERT_TRUE(attested);
  // Compares the exact text, so key order and spacing matter too. The pid is checked but does not
  // appear in the result.
  EXPECT_EQ(
      compact_json(kestrocache_capabilities_json(*attested)),
      R"({"adaptive_delivery":true,"backend":"process_local","full_page_bypass":false,"persistent_worker":true,)"
      R"("schema":"kestrohttp-kestrocache-capabilities/1","scope":"process_local","shared_worker_cache":false,"version":"0.3.4-dev"})");

  struct Case {
    const char* what;
    std::function<void(KestroCacheProbe&)> change;
  };
  // The "one twice" case keeps 14 entries, so counting them is not enough and each name has to be
  // present. The pid must be a positive JSON integer: 1.0 is refused for its type although its
  // value is whole.
  const Case refused[] = {
      {"release version", [](auto& p) { p.version = "0.3.4"; }},
      {"13 functions", [](auto& p) { p.functions.pop_back(); }},
      {"15 functions", [](auto& p) { p.functions.push_back("kestrocache_extra"); }},
      {"one twice", [](auto& p) { p.functions[0] = p.functions[1]; }},
      {"pid 0", [](auto& p) { p.stats["pid"] = 0; }},
      {"pid -3", [](auto& p) { p.stats["pid"] = -3; }},
      {"pid 1.0", [](auto& p) { p.stats["pid"] = 1.0; }},
      {"pid text", [](auto& p) { p.stats["pid"] = "42"; }},
      {"shared scope", [](auto& p) { p.stats["scope"] = "shared"; }},
      {"backend", [](auto& p) { p.stats["configuration"]["backend"] = "redis"; }},
      {"stats version", [](auto& p) { p.stats["version"] = "0.3.3-dev"; }},
      {"stats null", [](auto& p) { p.stats = nullptr; }},
  };
  for (const Case& c : refused) EXPECT_FALSE(attest_kestrocache_capabilities(modules, probe(c.change))) << c.what;
  // Both halves are needed: a good probe without the loaded module is refused, and so is the
  // loaded module without a probe.
  EXPECT_FALSE(attest_kestrocache_capabilities({"Core"}, probe([](auto&) {})));
  EXPECT_FALSE(attest_kestrocache_capabilities(modules, std::nullopt));
}

TEST(ProbeRequest, ThirteenParametersInOrder) {
  auto params = probe_request_params("/srv/site", "/run/w/probe.php");
  ASSERT_TRUE(params);
  // Kept as a vector of pairs rather than a map, so the comparison covers the order as well as the
  // values.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SCRIPT_FILENAME", "/run/w/probe.php"},
      {"SCRIPT_NAME", "/__zorv_private_probe.php"},
      {"REQUEST_METHOD", "GET"},
      {"QUERY_STRING", ""},
      {"REQUEST_URI", "/__zorv_private_probe.php"},
      {"DOCUMENT_ROOT", "/srv/site"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PORT", "0"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", "0"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "KestroHTTP private worker verification"}};
  EXPECT_EQ(*params, expected);
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be passed on as text.
  EXPECT_EQ(error_text(probe_request_params("/srv/\xFF", "/run/w/probe.php")), "PHP paths must be valid Unicode");
}

// The probe script answered by the real PHP-CGI binary, loading the serving set exactly as the
// worker does (CGI mode here; the FastCGI road is the same script and the same INI files).
TEST(ProbeReply, RealPhpAnswersWithFactsThatPassEveryCheck) {
  WorkerFixture fx;
  fx.settings.required_modules = {"openssl", "FileInfo"};
  fx.tmp.write("www/php.ini", "precision=13\n");
  fx.settings.local_ini_profile.reset();
  // Must run before PHP is started, because the run below relies on the generated files in the
  // runtime directory.
  ASSERT_TRUE(build_serving_ini_set(fx.settings, fx.root)) << error_text(build_serving_ini_set(fx.settings, fx.root));
  auto command = worker_command(fx.settings);
  ASSERT_TRUE(command);
  // Takes the worker's own first four arguments but puts the test's PHP-CGI binary in front of
  // them.
  std::vector<std::string> argv{kPhpCgi, command->args[0], command->args[1], command->args[2], command->args[3]};
  kestro::testing::RunOptions options;
  options.cwd = fx.runtime;
  // PHP-CGI takes the script from SCRIPT_FILENAME and the fragment directory from
  // PHP_INI_SCAN_DIR. REDIRECT_STATUS is needed because its force-redirect protection, on by
  // default, otherwise refuses to run the script.
  options.env = {{"PHP_INI_SCAN_DIR", fx.runtime + "/ini.d"},
                 {"SCRIPT_FILENAME", fx.runtime + "/probe.php"},
                 {"REQUEST_METHOD", "GET"},
                 {"REDIRECT_STATUS", "200"},
                 {"GATEWAY_INTERFACE", "CGI/1.1"}};
  auto run = kestro::testing::run(argv, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // CGI output is headers, a blank line and then the body. The index found is where the four
  // separator bytes begin, hence the + 4 when the JSON is cut out.
  const size_t body = run.out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << run.out;
  EXPECT_NE(run.out.substr(0, body).find("Content-Type: application/json"), std::string::npos) << run.out;
  auto facts = parse_probe_facts(run.out.substr(body + 4));
  ASSERT_TRUE(facts) << error_text(facts) << "\n" << run.out;
  // PHP-CGI reports this name in plain CGI mode too, so the identity check works the same here as
  // over FastCGI.
  EXPECT_EQ(facts->sapi, "cgi-fcgi");
  EXPECT_FALSE(facts->kestrocache);
  EXPECT_EQ(facts->memory_limit, "256M");
  EXPECT_TRUE(check_serving_facts(fx.settings, *facts)) << error_text(check_serving_facts(fx.settings, *facts));

  // A fragment PHP did not scan is caught.
  fx.tmp.write("run/ini.d/10-operator-900.ini", "");
  // The facts are the ones that just passed. They fail now because the directory is read again on
  // each check, not remembered from the build.
  EXPECT_EQ(error_text(check_serving_facts(fx.settings, *facts)), kScannedDiffer);
}

}  // namespace
}  // namespace kestro::php_worker
