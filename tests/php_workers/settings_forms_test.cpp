/*
 * Checks the two written forms of PhpWorkerSettings and the version predicates that go with it.
 * TOML is the form that is read back, so a record must survive writing and parsing unchanged
 * except for local_ini_profile; JSON is appended to a caller's string as a compact identity. Both
 * forms leave out the local profile and refuse paths that are not UTF-8. Most tests start from
 * sample(), which sets the required fields and leaves most others at their defaults.
 */
#include <gtest/gtest.h>

#include "php_workers/php_worker.hpp"

namespace kestro::php_worker {
namespace {

PhpWorkerSettings sample() {
  PhpWorkerSettings s;
  s.kind = "cgi";
  s.binary = "/usr/bin/php-cgi8.2";
  s.binary_sha256 = std::string(64, 'a');
  s.expected_version = "8.2.36";
  s.runtime_dir = "/run/kestro/site";
  s.local_ini_profile = "memory_limit=1G\n";
  return s;
}

TEST(PhpSeries, StableAndLegacy) {
  struct Case {
    const char* version;
    bool stable;
    bool legacy;
  };
  const std::vector<Case> cases = {
      {"8.2.0", true, false},      {"8.5.9999", true, false},   {"8.5.0", true, false},   {"8.3", false, false},
      {"8.3.1-dev", false, false}, {"8.3.12345", false, false}, {"8.10.1", false, false}, {"8.6.0", false, false},
      {"8.3.", false, false},      {"8.2.1.5", false, false},   {"9.2.1", false, false},  {"08.2.1", false, false},
      {"8.1.30", false, true},     {"8.0.0", false, true},      {"7.4.33", false, true},  {"7.4", false, false},
      {"7.3.1", false, false},     {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stable_php_series(c.version), c.stable) << c.version;
    EXPECT_EQ(is_legacy_php_series(c.version), c.legacy) << c.version;
  }
}

TEST(WorkerSettingsForms, TomlReadsBackToTheSameRecord) {
  PhpWorkerSettings s = sample();
  auto text = worker_settings_to_toml(s);
  ASSERT_TRUE(text);
  // ini is unset and gets no line, as TOML has no null; the JSON form writes null for it.
  EXPECT_EQ(*text,
            "kind = \"cgi\"\n"
            "binary = \"/usr/bin/php-cgi8.2\"\n"
            "binary_sha256 = \"" +
                std::string(64, 'a') +
                "\"\n"
                "expected_version = \"8.2.36\"\n"
                "runtime_dir = \"/run/kestro/site\"\n"
                "development_binary = false\n"
                "allow_legacy = false\n"
                "disable_ini_scan = false\n"
                "max_children = 1\n"
                "required_modules = [\"mysqli\", \"fileinfo\", \"mbstring\", \"openssl\"]\n"
                "startup_seconds = 20\n"
                "max_restarts = 5\n"
                "restart_window_seconds = 60\n"
                "restart_backoff_seconds = 1\n"
                "memory_limit_mib = 256\n"
                "request_timeout_seconds = 30\n");
  auto back = parse_php_worker_settings(*text);
  ASSERT_TRUE(back) << back.error().message();
  s.local_ini_profile.reset();  // never part of a serialised form
  EXPECT_EQ(*back, s);

  // Every key set away from its default, texts that need escaping, an empty module list.
  PhpWorkerSettings odd = s;
  // Mixes a quote, a backslash, control characters and a non-ASCII letter; the reader must give
  // back the same bytes.
  odd.binary = "/opt/ph\"p\\bin/php-cgi\t\x7f\x01\u00e9";
  odd.runtime_dir = "/run/\u65e5\u672c";
  odd.ini = "/etc/php/operator.ini";
  odd.development_binary = odd.allow_legacy = odd.disable_ini_scan = true;
  odd.max_children = 16;
  odd.required_modules = {};
  odd.startup_seconds = 9223372036854775807ull;  // the largest TOML integer
  odd.max_restarts = 65535;
  odd.memory_limit_mib = 1024;
  auto odd_text = worker_settings_to_toml(odd);
  ASSERT_TRUE(odd_text);
  // The newline in front ties the match to the start of a line, so a longer key ending in ini
  // would not count.
  EXPECT_NE(odd_text->find("\nini = \"/etc/php/operator.ini\"\n"), std::string::npos);
  EXPECT_NE(odd_text->find("\nrequired_modules = []\n"), std::string::npos);
  auto odd_back = parse_php_worker_settings(*odd_text);
  ASSERT_TRUE(odd_back) << odd_back.error().message() << "\n" << *odd_text;
  EXPECT_EQ(*odd_back, odd);

  // A value TOML cannot hold is refused rather than written unreadable.
  odd.request_timeout_seconds = 9223372036854775808ull;
  // The value is 2^63, which fits the unsigned field but is one above TOML's signed 64-bit range.
  auto too_large = worker_settings_to_toml(odd);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "php_worker request_timeout_seconds is too large for TOML");
}

TEST(WorkerSettingsForms, JsonIsACompactIdentity) {
  PhpWorkerSettings s = sample();
  // The bracket shows that the function appends and leaves what is already in the string.
  std::string out = "[";
  ASSERT_TRUE(worker_settings_to_json(s, out));
  EXPECT_EQ(out,
            "[{\"kind\":\"cgi\",\"binary\":\"/usr/bin/php-cgi8.2\",\"binary_sha256\":\"" + std::string(64, 'a') +
                "\",\"expected_version\":\"8.2.36\",\"runtime_dir\":\"/run/kestro/site\",\"ini\":null,"
                "\"development_binary\":false,\"allow_legacy\":false,\"disable_ini_scan\":false,\"max_children\":1,"
                "\"required_modules\":[\"mysqli\",\"fileinfo\",\"mbstring\",\"openssl\"],\"startup_seconds\":20,"
                "\"max_restarts\":5,\"restart_window_seconds\":60,\"restart_backoff_seconds\":1,"
                "\"memory_limit_mib\":256,\"request_timeout_seconds\":30}");
  // The local INI profile is no part of the identity; escapes are JSON's.
  PhpWorkerSettings other = s;
  other.local_ini_profile.reset();
  std::string again;
  ASSERT_TRUE(worker_settings_to_json(other, again));
  EXPECT_EQ("[" + again, out);
  other.ini = "/etc/\"php\"\\x\n";
  std::string escaped;
  ASSERT_TRUE(worker_settings_to_json(other, escaped));
  EXPECT_NE(escaped.find("\"ini\":\"/etc/\\\"php\\\"\\\\x\\n\""), std::string::npos) << escaped;
}

TEST(WorkerSettingsForms, PathsMustBeUtf8) {
  // Three ways to break UTF-8: a byte that never occurs in it, a lead byte without its
  // continuation, and an encoded surrogate (U+D800).
  for (auto change : std::vector<std::function<void(PhpWorkerSettings&)>>{
           [](PhpWorkerSettings& s) { s.binary = "/usr/bin/\xff"; },
           [](PhpWorkerSettings& s) { s.runtime_dir = "/run/\xc3"; },
           [](PhpWorkerSettings& s) { s.ini = "/etc/\xed\xa0\x80.ini"; },
       }) {
    PhpWorkerSettings s = sample();
    change(s);
    std::string out;
    Status json = worker_settings_to_json(s, out);
    auto toml = worker_settings_to_toml(s);
    ASSERT_FALSE(json);
    ASSERT_FALSE(toml);
    EXPECT_EQ(json.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(toml.error().message(), "path contains invalid UTF-8 characters");
    // ini comes sixth in the JSON, after five good fields, so even a late failure must leave no
    // partial output behind.
    EXPECT_TRUE(out.empty());
  }
}

TEST(WorkerSettingsForms, ParsingDefaultsAndRefusals) {
  const std::string required =
      "kind = \"cgi\"\nbinary = \"/b\"\nbinary_sha256 = \"x\"\nexpected_version = \"8.2.1\"\nruntime_dir = \"/r\"\n";
  auto defaults = parse_php_worker_settings(required);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->required_modules, (std::vector<std::string>{"mysqli", "fileinfo", "mbstring", "openssl"}));
  EXPECT_FALSE(defaults->local_ini_profile);
  // An absent list gets the default modules, while an explicit empty list stays empty; the parser
  // must keep the two apart.
  auto empty = parse_php_worker_settings(required + "required_modules = []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->required_modules.empty());
  // A misspelt key is thus reported and not silently ignored.
  auto extra = parse_php_worker_settings(required + "colour = \"blue\"\n");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message().find("unknown field `colour`"), std::string::npos) << extra.error().message();
  // Four required keys are missing here, and the message is expected to name binary.
  auto missing = parse_php_worker_settings("kind = \"cgi\"\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `binary`"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace kestro::php_worker
