// The record reader: the top-level record, sites and streaming modes, the message fragments and
// how failures are rendered with their place in the text.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/toml_reader.hpp"
#include "reader_cases.hpp"

namespace kestro {
namespace {

using testing::config_error;
using testing::ErrorCase;
using testing::expect_config_errors;
using testing::read_ok;

// Compared literally at the end of unknown-key messages, so the names must stand in the order the
// reader lists them. A key added to the top-level record has to be added here at the same place.
const std::string config_keys =
    "one of `http3`, `listen`, `max_body_bytes`, `max_php_output_bytes`, `max_buffered_php_bytes`, "
    "`php_fpm_streaming`, `php_lsapi_streaming`, `php_streaming`, `php_timeout_seconds`, `max_php_requests`, "
    "`php_pool`, `sites`, `cache`, `admin_socket`, `trusted_proxy_cidrs`, `tls`, `acme_root`, `static_gzip`, "
    "`protection`";

// The ten keys of a site. Their order is also the order of the elements when a site is written as
// a list.
const std::string site_keys =
    "one of `hosts`, `root`, `lsphp_socket`, `php_fpm_socket`, `php_fpm_streaming`, `php_lsapi_streaming`, "
    "`php_worker`, `rewrite_rules`, `acme_root`, `read_htaccess`";

// ---------------------------------------------------------------------------------------------
// Rendering

TEST(ReaderRendering, WholeTextOfAPositionedError) {
  // The rendered error has five parts: position, empty gutter line, source line, carets and
  // message. Five carets cover the five characters of `lisen`, since an unknown key is marked at
  // the key and not at its value.
  EXPECT_EQ(config_error("sites = []\nlisen = \"127.0.0.1:80\"\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | lisen = \"127.0.0.1:80\"\n"
            "  | ^^^^^\n"
            "unknown field `lisen`, expected " +
                config_keys + "\n");
}

TEST(ReaderRendering, ErrorWithoutPositionIsTheMessageAlone) {
  // A missing top-level key belongs to no place in the text, so there is no position line and no
  // source line. Comments and other valid keys do not change that.
  EXPECT_EQ(config_error(""), "missing field `sites`\n");
  EXPECT_EQ(config_error("# only a comment\nhttp3 = true\n"), "missing field `sites`\n");
}

TEST(ReaderRendering, GutterGrowsWithTheLineNumberAndColumnsCountCharacters) {
  std::string text = "sites = []\n";
  for (int i = 0; i < 9; ++i) text += "# filler\n";
  text += "admin_socket = \"é\"\nacme_root = [\"ü\", 2]\n";  // line 11 is fine, line 12 fails
  // "acme_root = " takes 12 characters, so the value starts at column 13. The list is 8 characters
  // but 9 bytes long, because ü takes two bytes, and the 8 carets follow the characters.
  EXPECT_EQ(config_error(text),
            "TOML parse error at line 12, column 13\n"
            "   |\n"
            "12 | acme_root = [\"ü\", 2]\n"
            "   |             ^^^^^^^^\n"
            "invalid type: sequence, expected path string\n");
  // A column after a multi-byte character counts characters, not bytes.
  EXPECT_EQ(config_error("sites = [{ hosts = [\"ü\"], root = 1 }]"),
            "TOML parse error at line 1, column 34\n"
            "  |\n"
            "1 | sites = [{ hosts = [\"ü\"], root = 1 }]\n"
            "  |                                  ^\n"
            "invalid type: integer `1`, expected path string\n");
}

TEST(ReaderRendering, MultiLineValuesUnderlineTheirFirstLineAndCrLfIsNotShown) {
  EXPECT_EQ(config_error("sites = []\r\nhttp3 = [\r\n  1,\r\n]\r\n"),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | http3 = [\n"
            "  |         ^\n"
            "invalid type: sequence, expected a boolean\n");
}

TEST(ReaderRendering, ByteOrderMarkIsNotPartOfTheText) {
  // The mark's three bytes are dropped before columns are counted: "http3 = " is 8 characters, so
  // the value is at column 9. The wrong value is reported even though `sites` is missing too.
  EXPECT_EQ(config_error("\xEF\xBB\xBFhttp3 = 12\n"),
            "TOML parse error at line 1, column 9\n"
            "  |\n"
            "1 | http3 = 12\n"
            "  |         ^^\n"
            "invalid type: integer `12`, expected a boolean\n");
  // A leading mark does not make a valid text fail either.
  EXPECT_TRUE(deserialize_config("\xEF\xBB\xBFsites = []"));
}

TEST(ReaderRendering, SyntaxErrorsUseTheSameFrame) {
  const auto f = testing::split_failure(config_error("sites = []\nlisten = \n"));
  EXPECT_EQ(f.position.substr(0, 7), "line 2,");
  EXPECT_FALSE(f.message.empty());
  // The list is never closed, so the error may be placed at the end of the text; only the frame's
  // opening words are required.
  const std::string unterminated = config_error("sites = [\n");
  EXPECT_EQ(unterminated.rfind("TOML parse error at line ", 0), 0u) << unterminated;
}

TEST(ReaderRendering, RepeatedKeysAndTablesAreDuplicateKeys) {
  expect_config_errors({
      {"sites = []\nsites = []", "duplicate key `sites` in document root", "line 2, column 1"},
      {"sites = []\n[cache]\nenabled = true\nenabled = false", "duplicate key `enabled` in table `cache`",
       "line 4, column 1"},
      {"sites = []\n[cache]\n[cache]", "duplicate key `cache` in document root", "line 3, column 2"},
      {"sites = []\n[protection.redis]\n[protection . \"redis\"]", "duplicate key `redis` in table `protection`",
       "line 3, column 15"},
      {"sites = []\nprotection.global_rate.burst = 1\nprotection.global_rate.burst = 2",
       "duplicate key `burst` in table `protection.global_rate`", "line 3, column 24"},
      {"sites = [{ hosts = [], hosts = [] }]", "duplicate key `hosts` in table `sites`", "line 1, column 24"},
      {"\"sit\\u0065s\" = []\nsites = []", "duplicate key `sites` in document root", "line 2, column 1"},
  });
}

TEST(ReaderRendering, NameListsOfTheKeyAndVariantMessages) {
  using namespace detail;
  // The number of names chooses the wording: none has its own sentence, one stands alone, two are
  // joined by "or", and from three on "one of" introduces a comma list.
  const std::vector<std::string_view> none, one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"};
  EXPECT_EQ(unknown_field_message("x", none), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field_message("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_message("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_message("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant_message("x", none), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(duplicate_field_message("hosts"), "duplicate field `hosts`");
  EXPECT_EQ(missing_field_message("root"), "missing field `root`");
  // The number is the count of elements found, and the second argument is the complete description
  // of what was expected.
  EXPECT_EQ(invalid_length_message(2, "struct Route with 2 elements"),
            "invalid length 2, expected struct Route with 2 elements");
}

// ---------------------------------------------------------------------------------------------
// Config (top-level record)

TEST(ConfigRecord, SitesAloneGivesEveryDefault) {
  // `sites` is the only required top-level key, and an empty list satisfies it. Everything below
  // is therefore a default.
  const Config c = read_ok("sites=[]");
  EXPECT_FALSE(c.http3);
  EXPECT_EQ(c.listen.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(c.listen, Config::default_listen_address());
  // The three byte limits are 8, 32 and 256 MiB, for example 8 * 1024 * 1024 = 8388608.
  EXPECT_EQ(c.max_body_bytes, 8388608u);
  EXPECT_EQ(c.max_php_output_bytes, 33554432u);
  EXPECT_EQ(c.max_buffered_php_bytes, 268435456u);
  EXPECT_EQ(c.php_fpm_streaming, PhpStreamingMode::Off);
  EXPECT_EQ(c.php_lsapi_streaming, PhpStreamingMode::Off);
  // The members stand in key order: `buffer_bytes` is 65536 and `wait_ms` is 10.
  EXPECT_EQ(c.php_streaming, (PhpStreamingSettings{65536, 10}));
  EXPECT_EQ(c.php_timeout_seconds, 30u);
  EXPECT_EQ(c.max_php_requests, 16u);
  EXPECT_EQ(c.php_pool, PhpPoolSettings{});
  EXPECT_TRUE(c.sites.empty());
  EXPECT_EQ(c.cache, CacheSettings{});
  EXPECT_FALSE(c.admin_socket);
  EXPECT_TRUE(c.trusted_proxy_cidrs.empty());
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.acme_root);
  EXPECT_TRUE(c.static_gzip);
  EXPECT_EQ(c.protection, ProtectionSettings{});
  // Neither of the two listener members has a key in the list of accepted names, so reading TOML
  // leaves them at their initial values.
  EXPECT_TRUE(c.explicit_listeners.empty());
  EXPECT_FALSE(c.use_explicit_listeners);
  // Ties what the reader fills in to a default-constructed Config, so a default changed in only
  // one of the two shows up here.
  EXPECT_EQ(c, Config{});
}

TEST(ConfigRecord, EmptyNestedTablesEqualAbsentOnes) {
  const Config defaults = read_ok("sites = []");
  // A table header, an inline table and an empty list are three ways to write a record with
  // nothing set. The empty list passes because these records have a default for each element; a
  // site written as `[]` fails. In the last text, false is the spelling of the default mode Off.
  for (const char* text : {
           "sites = []\n[php_pool]\n[php_streaming]\n[cache]\n[protection]",
           "sites = []\nphp_pool = {}\nphp_streaming = {}\ncache = {}\nprotection = {}",
           "sites = []\nphp_pool = []\nphp_streaming = []\ncache = []\nprotection = []",
           "sites = []\nphp_fpm_streaming = false\nphp_lsapi_streaming = false",
       }) {
    EXPECT_EQ(read_ok(text), defaults) << text;
  }
}

TEST(ConfigRecord, AcceptedValues) {
  struct Case {
    std::string toml;
    std::string listen;  // printed listen address
  };
  // The address is compared in printed form, which also shows that an IPv6 scope survives the
  // reading.
  for (const auto& c : std::vector<Case>{
           {"sites = []\nlisten = \"[::1]:8443\"", "[::1]:8443"},
           {"sites = []\nlisten = \"0.0.0.0:80\"", "0.0.0.0:80"},
           {"sites = []\nlisten = \"[fe80::1%3]:80\"", "[fe80::1%3]:80"},
       }) {
    EXPECT_EQ(read_ok(c.toml).listen.to_string(), c.listen);
  }
  // Reading checks types and integer ranges, not sense: zero limits, an empty path and "not a
  // network" all pass and are kept as written. The timeout is 2^63 - 1, the largest integer a
  // signed 64-bit TOML value can hold.
  const Config c = read_ok(
      "sites = []\nmax_body_bytes = 0\nmax_php_requests = 0\nadmin_socket = \"\"\n"
      "trusted_proxy_cidrs = [\"not a network\", \"10.0.0.0/8\"]\nacme_root = \"/srv/acme\"\n"
      "http3 = true\nstatic_gzip = false\nphp_timeout_seconds = 9223372036854775807");
  EXPECT_EQ(c.max_body_bytes, 0u);
  EXPECT_EQ(c.max_php_requests, 0u);
  // An empty string is a value that was given, and must stay distinct from an absent key.
  EXPECT_EQ(c.admin_socket, std::optional<std::string>(""));
  EXPECT_EQ(c.trusted_proxy_cidrs, (std::vector<std::string>{"not a network", "10.0.0.0/8"}));
  EXPECT_EQ(c.acme_root, std::optional<std::string>("/srv/acme"));
  EXPECT_TRUE(c.http3);
  EXPECT_FALSE(c.static_gzip);
  EXPECT_EQ(c.php_timeout_seconds, 9223372036854775807u);
}

// "invalid type" stands for a value of the wrong TOML type, "invalid value" for an integer that
// does not fit, such as -1 for an unsigned field. Nothing is converted: the string "true" is no
// boolean and 2.0 is no integer.
TEST(ConfigRecord, Errors) {
  // A date counts as a map. Where a number is wanted the message says "map"; where a record is
  // wanted, the date is read as a table whose only key is `$__toml_private_datetime`, which is
  // then unknown. Values written under a header, such as `[sites]`, are marked at the header.
  expect_config_errors({
      {"Sites = []", "unknown field `Sites`, expected " + config_keys, "line 1, column 1"},
      // A wrong value is reported before the missing `sites`.
      {"http3 = 1", "invalid type: integer `1`, expected a boolean", "line 1, column 9"},
      {"sites = []\nhttp3 = \"true\"", "invalid type: string \"true\", expected a boolean", "line 2, column 9"},
      {"sites = []\nmax_body_bytes = -1", "invalid value: integer `-1`, expected usize (unsigned 64-bit)",
       "line 2, column 18"},
      {"sites = []\nmax_body_bytes = \"8\"", "invalid type: string \"8\", expected usize (unsigned 64-bit)",
       "line 2, column 18"},
      {"sites = []\nmax_php_requests = 1.5", "invalid type: floating point `1.5`, expected usize (unsigned 64-bit)",
       "line 2, column 20"},
      {"sites = []\nmax_buffered_php_bytes = true", "invalid type: boolean `true`, expected usize (unsigned 64-bit)",
       "line 2, column 26"},
      {"sites = []\nphp_timeout_seconds = -1", "invalid value: integer `-1`, expected u64", "line 2, column 23"},
      {"sites = []\nphp_timeout_seconds = 2.0", "invalid type: floating point `2.0`, expected u64",
       "line 2, column 23"},
      {"sites = []\nmax_php_output_bytes = 1979-05-27", "invalid type: map, expected usize (unsigned 64-bit)",
       "line 2, column 24"},
      {"sites = []\nlisten = \"localhost:8080\"", "invalid socket address syntax", "line 2, column 10"},
      {"sites = []\nlisten = \"127.0.0.1\"", "invalid socket address syntax", "line 2, column 10"},
      {"sites = []\nlisten = \"127.000.0.1:80\"", "invalid socket address syntax", "line 2, column 10"},
      {"sites = []\nlisten = \"::1:80\"", "invalid socket address syntax", "line 2, column 10"},
      {"sites = []\nlisten = 8080", "invalid type: integer `8080`, expected socket address", "line 2, column 10"},
      {"sites = {}", "invalid type: map, expected a sequence", "line 1, column 9"},
      {"[sites]\nhosts = []", "invalid type: map, expected a sequence", "line 1, column 1"},
      {"sites = \"x\"", "invalid type: string \"x\", expected a sequence", "line 1, column 9"},
      {"sites = []\ntrusted_proxy_cidrs = \"10.0.0.0/8\"", "invalid type: string \"10.0.0.0/8\", expected a sequence",
       "line 2, column 23"},
      {"sites = []\ntrusted_proxy_cidrs = [\"a\", 1]", "invalid type: integer `1`, expected a string",
       "line 2, column 29"},
      {"sites = []\nadmin_socket = 1", "invalid type: integer `1`, expected path string", "line 2, column 16"},
      {"sites = []\nacme_root = false", "invalid type: boolean `false`, expected path string", "line 2, column 13"},
      {"sites = []\ntls = \"x\"", "invalid type: string \"x\", expected struct TlsConfig", "line 2, column 7"},
      {"sites = []\nphp_pool = true", "invalid type: boolean `true`, expected struct Settings", "line 2, column 12"},
      {"sites = []\ncache = 1.5", "invalid type: floating point `1.5`, expected struct Settings", "line 2, column 9"},
      {"sites = []\nprotection = \"enforce\"", "invalid type: string \"enforce\", expected struct Settings",
       "line 2, column 14"},
      {"sites = []\nphp_pool = 1979-05-27T07:32:00Z",
       "unknown field `$__toml_private_datetime`, expected one of `enabled`, `lsapi_enabled`, `max_connections`, "
       "`max_idle`, `idle_timeout_ms`, `max_connection_age_ms`, `max_requests_per_connection`",
       "line 2, column 12"},
      {"sites = []\n[php_pool]\nmax_connection = 3",
       "unknown field `max_connection`, expected one of `enabled`, `lsapi_enabled`, `max_connections`, `max_idle`, "
       "`idle_timeout_ms`, `max_connection_age_ms`, `max_requests_per_connection`",
       "line 3, column 1"},
  });
}

// Sorted by name, `acme_root` would come before `static_gzip`, `aaa` before `zzz` and `buffer`
// before `wait_ms`; in each pair the other one stands first in the text and must be reported. In
// the last text the bad `mode` also hides the later bad `enabled` and the incomplete site.
TEST(ConfigRecord, FirstErrorInDocumentOrderNotKeyOrder) {
  // toml++ keeps keys sorted; the reader must still report what comes first in the file.
  expect_config_errors({
      {"static_gzip = 1\nacme_root = 2\nsites = []", "invalid type: integer `1`, expected a boolean",
       "line 1, column 15"},
      {"zzz = 1\naaa = 2\nsites = []", "unknown field `zzz`, expected " + config_keys, "line 1, column 1"},
      {"sites = []\n[php_streaming]\nwait_ms = \"x\"\nbuffer = 1", "invalid type: string \"x\", expected u64",
       "line 3, column 11"},
      {"[protection]\nmode = \"Off\"\n[cache]\nenabled = 3\n[[sites]]",
       "unknown variant `Off`, expected one of `off`, `observe`, `enforce`", "line 2, column 8"},
  });
}

// ---------------------------------------------------------------------------------------------
// SiteConfig

TEST(SiteRecord, HostsAndRootAloneGiveDefaults) {
  // Strings are stored as given: the host keeps its capitals and port, and an empty host and an
  // empty root are accepted.
  const Config c = read_ok("[[sites]]\nhosts = [\"Example.COM:8080\", \"\"]\nroot = \"\"");
  // Indexing the list below is valid only once its size is known, hence ASSERT here.
  ASSERT_EQ(c.sites.size(), 1u);
  const SiteConfig& s = c.sites[0];
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"Example.COM:8080", ""}));  // kept as written
  EXPECT_EQ(s.root, "");
  // Optional members stay empty when their key is absent, which lets later code tell "not set"
  // from a value such as false. `read_htaccess` is a plain boolean with the default true.
  EXPECT_FALSE(s.lsphp_socket);
  EXPECT_FALSE(s.php_fpm_socket);
  EXPECT_FALSE(s.php_fpm_streaming);
  EXPECT_FALSE(s.php_lsapi_streaming);
  EXPECT_FALSE(s.php_worker);
  EXPECT_FALSE(s.rewrite_rules);
  EXPECT_FALSE(s.acme_root);
  EXPECT_TRUE(s.read_htaccess);
  // None of these four members has a key in the site record, so a site read from TOML leaves them
  // empty.
  EXPECT_TRUE(s.bindings.empty());
  EXPECT_TRUE(s.directory_policies.empty());
  EXPECT_FALSE(s.server_name_scheme);
  EXPECT_FALSE(s.vhost_rewrites);
}

TEST(SiteRecord, EveryKeyAndTheFileOrder) {
  // The first site sets nine of the ten keys; `php_worker` is read in the list form further down.
  // The second site has only the required two and shows that its table starts afresh.
  const Config c = read_ok(R"(
[[sites]]
hosts = ["a.example"]
root = "/srv/a"
lsphp_socket = "tcp:127.0.0.1:9000"
php_fpm_socket = "tcp:127.0.0.1:9001"
php_fpm_streaming = false
php_lsapi_streaming = "kestrocache"
rewrite_rules = "RewriteEngine On"
acme_root = "/srv/acme"
read_htaccess = false

[[sites]]
hosts = ["b.example"]
root = "/srv/b"
)");
  ASSERT_EQ(c.sites.size(), 2u);
  const SiteConfig& a = c.sites[0];
  EXPECT_EQ(a.hosts, std::vector<std::string>{"a.example"});
  EXPECT_EQ(a.lsphp_socket, std::optional<std::string>("tcp:127.0.0.1:9000"));
  EXPECT_EQ(a.php_fpm_socket, std::optional<std::string>("tcp:127.0.0.1:9001"));
  // A written false becomes the mode Off held in the optional, not an empty optional.
  EXPECT_EQ(a.php_fpm_streaming, std::optional<PhpStreamingMode>(PhpStreamingMode::Off));
  EXPECT_EQ(a.php_lsapi_streaming, std::optional<PhpStreamingMode>(PhpStreamingMode::KestroCache));
  EXPECT_EQ(a.rewrite_rules, std::optional<std::string>("RewriteEngine On"));
  EXPECT_EQ(a.acme_root, std::optional<std::string>("/srv/acme"));
  EXPECT_FALSE(a.read_htaccess);
  // Sites keep the order in which the file lists them.
  EXPECT_EQ(c.sites[1].root, "/srv/b");
}

TEST(SiteRecord, FormsOfTheListAndOfOneSite) {
  // One site in three spellings: a table under a header, an inline table and a plain list. All of
  // them must give equal records.
  const std::string table = "[[sites]]\nhosts = [\"a\"]\nroot = \"/r\"\nlsphp_socket = \"tcp:127.0.0.1:9000\"\n";
  const Config from_table = read_ok(table);
  EXPECT_EQ(read_ok("sites = [{ hosts = [\"a\"], root = \"/r\", lsphp_socket = \"tcp:127.0.0.1:9000\" }]"), from_table);
  // In the list form the elements follow the key order: hosts, root, lsphp_socket. The outer
  // brackets are the list of sites, the next pair the site, the inner pair its hosts. Elements
  // left out at the end take their defaults.
  EXPECT_EQ(read_ok("sites = [[[\"a\"], \"/r\", \"tcp:127.0.0.1:9000\"]]"), from_table);
  // Elements past the tenth are not read, whatever they hold.
  const Config twelve = read_ok(
      "sites = [[[\"a\"], \"/r\", \"tcp:127.0.0.1:9000\", \"tcp:127.0.0.1:9001\", true, \"auto\", "
      "[\"cgi\", \"/b\", \"h\", \"8.3.1\", \"/run/w\"], \"RewriteEngine On\", \"/acme\", false, 11, {}]]");
  ASSERT_EQ(twelve.sites.size(), 1u);
  // "auto" is the sixth element and lands in the sixth key; the true before it belongs to
  // `php_fpm_streaming`.
  EXPECT_EQ(twelve.sites[0].php_lsapi_streaming, std::optional<PhpStreamingMode>(PhpStreamingMode::Auto));
  ASSERT_TRUE(twelve.sites[0].php_worker);
  // The seventh element is itself a record in list form, whose fifth element is `runtime_dir`.
  EXPECT_EQ(twelve.sites[0].php_worker->runtime_dir, "/run/w");
  // The false is the tenth and last element that counts. The integer and the table after it fit no
  // key and cause no error.
  EXPECT_FALSE(twelve.sites[0].read_htaccess);
  EXPECT_TRUE(read_ok("sites = []").sites.empty());
}

TEST(SiteRecord, Errors) {
  // A list of two elements is refused although hosts and root are the only required keys of the
  // table form; the test above reads one with three. The message gives the number of elements
  // found.
  const std::string site_len = "struct SiteConfig with 10 elements";
  // A missing key is reported at the start of its site: the `[[sites]]` header, or the opening
  // brace, column 10 after the 9 characters of "sites = [". `hosts` is named first when both
  // required keys are missing. Wrong values and unknown keys have their own place in the text and
  // win over missing keys.
  expect_config_errors({
      {"[[sites]]\nroot = \"/r\"", "missing field `hosts`", "line 1, column 1"},
      {"[[sites]]\nhosts = []", "missing field `root`", "line 1, column 1"},
      {"[[sites]]\nread_htaccess = true", "missing field `hosts`", "line 1, column 1"},
      {"sites = [{}]", "missing field `hosts`", "line 1, column 10"},
      // A wrong value is reported even when required keys are missing too.
      {"[[sites]]\nread_htaccess = \"false\"", "invalid type: string \"false\", expected a boolean",
       "line 2, column 17"},
      {"[[sites]]\nhosts = []\nroot = \"/r\"\nlisten = \"127.0.0.1:80\"",
       "unknown field `listen`, expected " + site_keys, "line 4, column 1"},
      {"[[sites]]\nHosts = []", "unknown field `Hosts`, expected " + site_keys, "line 2, column 1"},
      {"sites = [[[\"a\"], \"/r\"]]", "invalid length 2, expected " + site_len, "line 1, column 10"},
      {"sites = [[]]", "invalid length 0, expected " + site_len, "line 1, column 10"},
      {"sites = [\"a\"]", "invalid type: string \"a\", expected struct SiteConfig", "line 1, column 10"},
      {"sites = [1]", "invalid type: integer `1`, expected struct SiteConfig", "line 1, column 10"},
      {"sites = [true]", "invalid type: boolean `true`, expected struct SiteConfig", "line 1, column 10"},
      {"sites = [1979-05-27]", "unknown field `$__toml_private_datetime`, expected " + site_keys, "line 1, column 10"},
      {"sites = [{ hosts = \"a\", root = \"/r\" }]", "invalid type: string \"a\", expected a sequence",
       "line 1, column 20"},
      {"sites = [{ hosts = [1], root = \"/r\" }]", "invalid type: integer `1`, expected a string", "line 1, column 21"},
      {"sites = [{ hosts = [], root = [] }]", "invalid type: sequence, expected path string", "line 1, column 31"},
      {"sites = [{ hosts = [], root = \"/\", lsphp_socket = 9000 }]", "invalid type: integer `9000`, expected a string",
       "line 1, column 51"},
      {"sites = [{ hosts = [], root = \"/\", rewrite_rules = [] }]", "invalid type: sequence, expected a string",
       "line 1, column 52"},
      {"sites = [{ hosts = [], root = \"/\", acme_root = 1 }]", "invalid type: integer `1`, expected path string",
       "line 1, column 48"},
      {"sites = [{ hosts = [], root = \"/\", php_worker = \"x\" }]",
       "invalid type: string \"x\", expected struct Settings", "line 1, column 49"},
      // The second site fails; the first was fine.
      {"[[sites]]\nhosts = []\nroot = \"/a\"\n[[sites]]\nhosts = []", "missing field `root`", "line 4, column 1"},
  });
}

// ---------------------------------------------------------------------------------------------
// PhpStreamingMode and php_streaming

TEST(StreamingMode, AcceptedForms) {
  // `value` is TOML source, so the strings carry their own quotes: true is the boolean, while
  // "auto" and "kestrocache" are strings.
  struct Case {
    std::string value;
    PhpStreamingMode mode;
  };
  for (const auto& c : std::vector<Case>{{"true", PhpStreamingMode::On},
                                         {"false", PhpStreamingMode::Off},
                                         {"\"auto\"", PhpStreamingMode::Auto},
                                         {"\"kestrocache\"", PhpStreamingMode::KestroCache}}) {
    // The same spelling must give the same mode under both top-level keys and, below, in a site,
    // where the result is wrapped in an optional.
    const Config top = read_ok("sites = []\nphp_fpm_streaming = " + c.value + "\nphp_lsapi_streaming = " + c.value);
    EXPECT_EQ(top.php_fpm_streaming, c.mode) << c.value;
    EXPECT_EQ(top.php_lsapi_streaming, c.mode) << c.value;
    const Config site = read_ok("[[sites]]\nhosts = []\nroot = \"/\"\nphp_lsapi_streaming = " + c.value);
    EXPECT_EQ(site.sites[0].php_lsapi_streaming, std::optional<PhpStreamingMode>(c.mode)) << c.value;
    // The site sets only the other key, so this one must stay empty.
    EXPECT_FALSE(site.sites[0].php_fpm_streaming);
  }
  // A site value false stays a value of its own under a top-level true.
  const Config c = read_ok("php_fpm_streaming = true\n[[sites]]\nhosts = []\nroot = \"/\"\nphp_fpm_streaming = false");
  // The reader does not merge the two levels: the site keeps its own Off and the top-level value
  // stays On.
  EXPECT_EQ(c.php_fpm_streaming, PhpStreamingMode::On);
  EXPECT_EQ(c.sites[0].php_fpm_streaming, std::optional<PhpStreamingMode>(PhpStreamingMode::Off));
}

TEST(StreamingMode, Errors) {
  std::vector<ErrorCase> cases;
  // Strings are matched exactly, without folding case or trimming. The quoted "true" is refused as
  // well, since only the boolean means On. All of these share one fixed message that does not
  // repeat the string found.
  for (const char* text : {"Auto", "AUTO", " auto", "on", "off", "true", ""}) {
    cases.push_back({std::string("sites = []\nphp_fpm_streaming = \"") + text + "\"",
                     "PHP streaming expects true, false, auto or kestrocache", "line 2, column 21"});
  }
  // Values that are neither boolean nor string get the usual type message with this ending. The
  // integers 0 and 1 are no substitute for false and true.
  const std::string expected = ", expected a boolean or the string auto";
  cases.push_back({"sites = []\nphp_lsapi_streaming = 0", "invalid type: integer `0`" + expected, "line 2, column 23"});
  cases.push_back({"sites = []\nphp_lsapi_streaming = 1", "invalid type: integer `1`" + expected, "line 2, column 23"});
  cases.push_back(
      {"sites = []\nphp_lsapi_streaming = 1.0", "invalid type: floating point `1.0`" + expected, "line 2, column 23"});
  cases.push_back({"sites = []\nphp_lsapi_streaming = []", "invalid type: sequence" + expected, "line 2, column 23"});
  cases.push_back({"sites = []\nphp_lsapi_streaming = {}", "invalid type: map" + expected, "line 2, column 23"});
  cases.push_back({"sites = []\nphp_lsapi_streaming = 07:32:00", "invalid type: map" + expected, "line 2, column 23"});
  // The same message inside an inline site, placed at the value: 55 characters precede it.
  cases.push_back({"sites = [{ hosts = [], root = \"/\", php_fpm_streaming = \"On\" }]",
                   "PHP streaming expects true, false, auto or kestrocache", "line 1, column 56"});
  expect_config_errors(cases);
}

TEST(StreamingSettings, DefaultsPerKeyAndPositionalForm) {
  struct Case {
    std::string value;
    PhpStreamingSettings expected;
  };
  // The two settings default independently of each other. In list form the first element is
  // `buffer_bytes` and the second `wait_ms`, so [4096, 5, 99] gives 4096 and 5 and ignores the
  // third.
  for (const auto& c : std::vector<Case>{
           {"{}", {65536, 10}},
           {"[]", {65536, 10}},
           {"{ buffer_bytes = 4096 }", {4096, 10}},
           {"{ wait_ms = 0 }", {65536, 0}},
           {"[4096]", {4096, 10}},
           {"[4096, 5, 99]", {4096, 5}},
           {"{ buffer_bytes = 512, wait_ms = 1001 }", {512, 1001}},  // bounds are validation's business
       }) {
    EXPECT_EQ(read_ok("sites = []\nphp_streaming = " + c.value).php_streaming, c.expected) << c.value;
  }
  // A dotted key creates the table implicitly, and the setting not named still gets its default.
  EXPECT_EQ(read_ok("sites = []\nphp_streaming.wait_ms = 7").php_streaming, (PhpStreamingSettings{65536, 7}));
}

TEST(StreamingSettings, Errors) {
  // A bad list element is marked itself, not the whole list: -2 is at column 21. With a wrong
  // value before an unknown key, the value is reported because it comes first. `[[php_streaming]]`
  // makes a list of tables, so it is read by position and its first table stands where
  // `buffer_bytes` wants a number.
  expect_config_errors({
      {"sites = []\nphp_streaming = { buffer = 1 }", "unknown field `buffer`, expected `buffer_bytes` or `wait_ms`",
       "line 2, column 19"},
      {"sites = []\nphp_streaming = { buffer_bytes = \"x\", buffer = 1 }",
       "invalid type: string \"x\", expected usize (unsigned 64-bit)", "line 2, column 34"},
      {"sites = []\nphp_streaming = { buffer_bytes = -1 }",
       "invalid value: integer `-1`, expected usize (unsigned 64-bit)", "line 2, column 34"},
      {"sites = []\nphp_streaming = [1, -2]", "invalid value: integer `-2`, expected u64", "line 2, column 21"},
      {"sites = []\nphp_streaming = \"x\"", "invalid type: string \"x\", expected struct Settings",
       "line 2, column 17"},
      {"sites = []\nphp_streaming = true", "invalid type: boolean `true`, expected struct Settings",
       "line 2, column 17"},
      {"sites = []\n[[php_streaming]]\nbuffer_bytes = 1", "invalid type: map, expected usize (unsigned 64-bit)",
       "line 2, column 1"},
      {"sites = []\nphp_streaming = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `buffer_bytes` or `wait_ms`", "line 2, column 17"},
  });
}

TEST(FloatText, FoundFloatsAreWrittenInFullWithADecimalPoint) {
  struct Case {
    std::string value;
    std::string found;
  };
  // Exponents are written out, so 1e7 becomes 10000000.0 and 1.5e-7 becomes 0.00000015. Whole
  // numbers get ".0", which keeps them apart from integers in a message, and the sign of -0.0 is
  // kept. Infinity and NaN have no decimal point.
  for (const auto& c : std::vector<Case>{
           {"4.0", "4.0"},
           {"1e7", "10000000.0"},
           {"1.5e-7", "0.00000015"},
           {"-0.0", "-0.0"},
           {"0.1", "0.1"},
           {"inf", "inf"},
           {"-inf", "-inf"},
           {"nan", "NaN"},
           {"1e21", "1000000000000000000000.0"},
       }) {
    // An integer key refuses each of these floats and quotes it in the message, which makes the
    // float's text visible.
    const auto f = testing::split_failure(config_error("sites = []\nmax_body_bytes = " + c.value));
    EXPECT_EQ(f.message, "invalid type: floating point `" + c.found + "`, expected usize (unsigned 64-bit)");
  }
  // A list is named only by its type; the string nested in it does not appear in the message.
  const auto f = testing::split_failure(config_error("sites = []\nadmin_socket = [[\"a\\\"b\\\\c\\td\\u0001é\"]]"));
  EXPECT_EQ(f.message, "invalid type: sequence, expected path string");
  const auto s = testing::split_failure(config_error("sites = []\nmax_body_bytes = \"a\\\"b\\\\c\\td\\u0001é\""));
  EXPECT_EQ(s.message, "invalid type: string \"a\\\"b\\\\c\\td\\u{1}é\", expected usize (unsigned 64-bit)");
}

}  // namespace
}  // namespace kestro
