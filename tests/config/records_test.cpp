// The nested records: TLS and certificates, the listener list, PHP pool, cache, PHP worker,
// protection with rates, routes and Redis, and their written forms.
#include <gtest/gtest.h>

#include <cmath>

#include "config/config.hpp"
#include "reader_cases.hpp"

namespace kestro {
namespace {

using testing::ErrorCase;
using testing::expect_config_errors;
using testing::read_ok;

// The parse result is dereferenced without a look at whether it holds a value, so pass only text
// that is a valid IP address with a port. The error cases below show that host names and a bare
// address without a port do not parse.
SocketAddress address(const std::string& text) {
  return *parse_socket_address(text);
}

// ---------------------------------------------------------------------------------------------
// TlsConfig and Certificate

const std::string tls_keys = "one of `listen`, `fullchain`, `private_key`, `redirect_http`, `certificates`";
// The keys stand in the order of the positional form too: an array gives hosts first, then
// fullchain, then private_key. The message must match this text exactly, so a new key has to be
// added here at the place where the reader lists it.
const std::string certificate_keys = "one of `hosts`, `fullchain`, `private_key`";

// Three keys must be present; redirect_http, certificates and ordered_sni take defaults when
// nothing is written for them.
TEST(TlsRecord, RequiredKeysAndDefaults) {
  const Config c = read_ok("sites = []\n[tls]\nlisten = \"0.0.0.0:443\"\nfullchain = \"\"\nprivate_key = \"k.pem\"");
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->listen, address("0.0.0.0:443"));
  // Required means present, not filled in. An empty path is read as it stands and gives no error
  // here.
  EXPECT_EQ(c.tls->fullchain, "");
  EXPECT_EQ(c.tls->private_key, "k.pem");
  EXPECT_FALSE(c.tls->redirect_http);
  EXPECT_TRUE(c.tls->certificates.empty());
  EXPECT_FALSE(c.tls->ordered_sni);
  // Dotted keys build the same table without a header. Printing the address back must keep the
  // brackets around an IPv6 host, since they separate it from the port.
  EXPECT_EQ(read_ok("sites = []\ntls.listen = \"[::]:443\"\ntls.fullchain = \"c\"\ntls.private_key = \"k\"")
                .tls->listen.to_string(),
            "[::]:443");
}

// One text in table form is the reference, and the other spellings must produce an equal Config.
// Comparing whole records means that a field dropped by just one of the forms makes the test fail.
TEST(TlsRecord, FormsGiveEqualRecords) {
  // The second certificate has an empty hosts list on purpose: the key is required, but the list
  // may have no entries.
  const std::string table =
      "sites = []\n[tls]\nlisten = \"127.0.0.1:8443\"\nfullchain = \"c.pem\"\nprivate_key = \"k.pem\"\n"
      "redirect_http = true\n"
      "[[tls.certificates]]\nhosts = [\"A.example\", \"*.b.example\"]\nfullchain = \"a.pem\"\nprivate_key = \"a.key\"\n"
      "[[tls.certificates]]\nhosts = []\nfullchain = \"b.pem\"\nprivate_key = \"b.key\"\n";
  const Config c = read_ok(table);
  ASSERT_TRUE(c.tls);
  EXPECT_TRUE(c.tls->redirect_http);
  ASSERT_EQ(c.tls->certificates.size(), 2u);
  // Host names keep their letter case and wildcard as written; reading does not normalise them.
  EXPECT_EQ(c.tls->certificates[0].hosts, (std::vector<std::string>{"A.example", "*.b.example"}));
  EXPECT_EQ(c.tls->certificates[1], (Certificate{{}, "b.pem", "b.key"}));
  // The first text mixes both forms in one list: one certificate is a table, the next an array.
  // The second text is positional throughout and has one value too many at two levels, a fourth in
  // the first certificate and a sixth in tls, and both are dropped without an error.
  for (const char* other : {
           "sites = []\ntls = { listen = \"127.0.0.1:8443\", fullchain = \"c.pem\", private_key = \"k.pem\", "
           "redirect_http = true, certificates = [{ hosts = [\"A.example\", \"*.b.example\"], fullchain = \"a.pem\", "
           "private_key = \"a.key\" }, [[], \"b.pem\", \"b.key\"]] }",
           "sites = []\ntls = [\"127.0.0.1:8443\", \"c.pem\", \"k.pem\", true, [[[\"A.example\", \"*.b.example\"], "
           "\"a.pem\", \"a.key\", \"ignored\"], [[], \"b.pem\", \"b.key\"]], \"sixth is ignored\"]",
       }) {
    EXPECT_EQ(read_ok(other), c) << other;
  }
  // An array may stop after the required values. Elements four and five, redirect_http and
  // certificates, then take their defaults.
  const Config three = read_ok("sites = []\ntls = [\"127.0.0.1:8443\", \"c.pem\", \"k.pem\"]");
  // The sixth member, ordered_sni, is not among the five keys in tls_keys, so no position in the
  // array can set it and it stays false.
  EXPECT_EQ(*three.tls, (TlsConfig{address("127.0.0.1:8443"), "c.pem", "k.pem", false, {}, false}));
}

// An unknown key or a bad value is reported before a missing field: a table holding only cert is
// blamed for cert, not for the absent listen. If several required keys are missing, the first in
// key order is named.
TEST(TlsRecord, Errors) {
  // Columns count from 1. In a line that begins with tls = { listen = the key starts at column 9
  // and its value at column 18. An unknown field points at the key, a bad value at the value, and
  // a missing field at the start of the record: its header, its inline value, or the first dotted
  // key. A date is read as a map with one private key, so it fails as an unknown field. A
  // double-bracket header makes an array, whose first element is then tried as listen.
  expect_config_errors({
      {"sites = []\n[tls]\nlisten = \"0.0.0.0:443\"", "missing field `fullchain`", "line 2, column 1"},
      {"sites = []\n[tls]", "missing field `listen`", "line 2, column 1"},
      {"sites = []\ntls = {}", "missing field `listen`", "line 2, column 7"},
      {"sites = []\ntls.listen = \"0.0.0.0:443\"\ntls.fullchain = \"c\"", "missing field `private_key`",
       "line 2, column 1"},
      {"sites = []\ntls = { listen = \"example.com:443\" }", "invalid socket address syntax", "line 2, column 18"},
      {"sites = []\ntls = { listen = \"0.0.0.0\" }", "invalid socket address syntax", "line 2, column 18"},
      {"sites = []\ntls = { listen = 443 }", "invalid type: integer `443`, expected socket address",
       "line 2, column 18"},
      {"sites = []\ntls = { cert = \"c\" }", "unknown field `cert`, expected " + tls_keys, "line 2, column 9"},
      {"sites = []\ntls = { Listen = \"0.0.0.0:443\" }", "unknown field `Listen`, expected " + tls_keys,
       "line 2, column 9"},
      {"sites = []\ntls = [\"0.0.0.0:443\", \"c\"]", "invalid length 2, expected struct TlsConfig with 5 elements",
       "line 2, column 7"},
      {"sites = []\ntls = \"0.0.0.0:443\"", "invalid type: string \"0.0.0.0:443\", expected struct TlsConfig",
       "line 2, column 7"},
      {"sites = []\ntls = 1979-05-27", "unknown field `$__toml_private_datetime`, expected " + tls_keys,
       "line 2, column 7"},
      {"sites = []\n[[tls]]\nlisten = \"0.0.0.0:443\"", "invalid type: map, expected socket address",
       "line 2, column 1"},
      {"sites = []\ntls = { listen = \"0.0.0.0:443\", fullchain = 1 }",
       "invalid type: integer `1`, expected path string", "line 2, column 45"},
      {"sites = []\ntls = { redirect_http = \"yes\" }", "invalid type: string \"yes\", expected a boolean",
       "line 2, column 25"},
      {"sites = []\ntls = { certificates = {} }", "invalid type: map, expected a sequence", "line 2, column 24"},
      {"sites = []\ntls = { certificates = [{ hosts = \"a\" }] }", "invalid type: string \"a\", expected a sequence",
       "line 2, column 35"},
      {"sites = []\ntls = { certificates = [{ hosts = [\"a\", 1] }] }", "invalid type: integer `1`, expected a string",
       "line 2, column 41"},
      {"sites = []\ntls = { certificates = [{ hosts = [], fullchain = \"c\" }] }", "missing field `private_key`",
       "line 2, column 25"},
      {"sites = []\ntls = { certificates = [{ key = \"k\" }] }", "unknown field `key`, expected " + certificate_keys,
       "line 2, column 27"},
      {"sites = []\ntls = { certificates = [[[\"a\"]]] }",
       "invalid length 1, expected struct Certificate with 3 elements", "line 2, column 25"},
      {"sites = []\ntls = { certificates = [\"a\"] }", "invalid type: string \"a\", expected struct Certificate",
       "line 2, column 25"},
      {"sites = []\n[tls]\nlisten = \"0.0.0.0:443\"\n[[tls.certificates]]\nhosts = []\nfullchain = \"c\"",
       "missing field `private_key`", "line 4, column 1"},
  });
}

// ---------------------------------------------------------------------------------------------
// Listener specs

TEST(ListenerSpecs, DerivedFromListenAndTls) {
  // The expected list is ordered: the plain listener comes first, and the TLS one follows if there
  // is a tls table.
  struct Case {
    std::string toml;
    std::vector<std::pair<std::string, bool>> specs;  // address, has TLS
  };
  // This must be appended after the top-level keys. In TOML, a key that follows a table header
  // belongs to that table, so a later sites or listen would land inside tls.
  const std::string tls = "[tls]\nlisten = \"0.0.0.0:443\"\nfullchain = \"c\"\nprivate_key = \"k\"\n";
  // The third case uses one address for both listeners and still expects two specs, so equal
  // addresses are not merged. The first and last cases leave listen out and get the default on
  // port 8080.
  const std::vector<Case> cases = {
      {"sites = []", {{"127.0.0.1:8080", false}}},
      {"listen = \"0.0.0.0:80\"\nsites = []\n" + tls, {{"0.0.0.0:80", false}, {"0.0.0.0:443", true}}},
      {"listen = \"0.0.0.0:443\"\nsites = []\n" + tls, {{"0.0.0.0:443", false}, {"0.0.0.0:443", true}}},
      {"sites = []\n" + tls, {{"127.0.0.1:8080", false}, {"0.0.0.0:443", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const Config config = read_ok(c.toml);
    const auto specs = build_listener_specs(config);
    // The sizes have to agree before the loop, which uses one index for both lists.
    ASSERT_EQ(specs.size(), c.specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      EXPECT_EQ(specs[i].listen.to_string(), c.specs[i].first);
      EXPECT_EQ(specs[i].tls.has_value(), c.specs[i].second);
      // A TLS spec holds the address twice, once as its own listen and once inside the tls record.
      // Both must agree with each other and with the config.
      if (specs[i].tls) {
        EXPECT_EQ(*specs[i].tls, *config.tls);
        EXPECT_EQ(specs[i].tls->listen, specs[i].listen);
      }
    }
  }
}

// Checks that the certificates and the redirect flag reach the spec, and then that the returned
// list shares no state with the config it was built from.
TEST(ListenerSpecs, TlsCopyCarriesEverything) {
  const Config config = read_ok(
      "sites = []\n[tls]\nlisten = \"0.0.0.0:443\"\nfullchain = \"c\"\nprivate_key = \"k\"\nredirect_http = true\n"
      "certificates = [[[\"a\"], \"a.c\", \"a.k\"], [[\"b\"], \"b.c\", \"b.k\"], [[\"c\"], \"c.c\", \"c.k\"]]\n");
  // Not const, because the test changes this list further down to show that the change stays
  // local.
  auto specs = build_listener_specs(config);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_FALSE(specs[0].tls);
  ASSERT_TRUE(specs[1].tls);
  EXPECT_TRUE(specs[1].tls->redirect_http);
  ASSERT_EQ(specs[1].tls->certificates.size(), 3u);
  EXPECT_EQ(specs[1].tls->certificates[2].hosts, std::vector<std::string>{"c"});
  // Each call gives an equal, independent list.
  EXPECT_EQ(build_listener_specs(config), specs);
  // Both specs are altered, the TLS one by emptying its certificates and the plain one by its
  // port. The config must still have 3 certificates, and a new call must again give 3 certificates
  // and port 8080.
  specs[1].tls->certificates.clear();
  specs[0].listen.port = 1;
  EXPECT_EQ(config.tls->certificates.size(), 3u);
  EXPECT_EQ(build_listener_specs(config)[1].tls->certificates.size(), 3u);
  EXPECT_EQ(build_listener_specs(config)[0].listen.port, 8080);
}

// The explicit list and its flag are set on the Config in code, after reading. The same config is
// used through four stages, so the order of the steps matters: list filled with flag unset, flag
// set, then list emptied.
TEST(ListenerSpecs, ExplicitListenersAreCopiedWhenTheFlagIsSet) {
  Config config = read_ok("listen = \"0.0.0.0:80\"\nsites = []\ntls = [\"0.0.0.0:443\", \"c\", \"k\"]");
  // The last value sets ordered_sni, which no key in tls_keys can do. It serves as a marker that
  // the record came from the explicit list and not from the tls table.
  TlsConfig imported{address("[::]:8443"), "i.c", "i.k", false, {}, true};
  // The list is unsorted, has a TLS entry between plain ones and holds its first entry again at
  // the end. A result that was sorted, grouped or rid of duplicates would not compare equal.
  config.explicit_listeners = {
      {address("10.0.0.1:80"), std::nullopt},
      {address("[::]:8443"), imported},
      {address("10.0.0.1:81"), std::nullopt},
      {address("10.0.0.1:80"), std::nullopt},
  };
  EXPECT_EQ(build_listener_specs(config).size(), 2u);  // flag unset: derived, whatever the list holds
  config.use_explicit_listeners = true;
  // The explicit list replaces the derived one completely: the config still has its own listen and
  // tls, yet neither is added to the four entries.
  EXPECT_EQ(build_listener_specs(config), config.explicit_listeners);
  EXPECT_TRUE(build_listener_specs(config)[1].tls->ordered_sni);
  // An empty explicit list with the flag set means no listeners at all. It does not fall back to
  // the derived pair, so the flag decides and not the length of the list.
  config.explicit_listeners.clear();
  EXPECT_TRUE(build_listener_specs(config).empty());
}

// ---------------------------------------------------------------------------------------------
// php_pool and cache

const std::string pool_keys =
    "one of `enabled`, `lsapi_enabled`, `max_connections`, `max_idle`, `idle_timeout_ms`, `max_connection_age_ms`, "
    "`max_requests_per_connection`";
// As with the other key lists, this is also the positional order: an array of true, 1, 2, 3 sets
// enabled, max_bytes, max_entries and max_file_bytes.
const std::string cache_keys = "one of `enabled`, `max_bytes`, `max_entries`, `max_file_bytes`";

// No key of these two records is required, so an empty table and an empty array both give the full
// defaults, unlike tls, where an empty table is an error.
TEST(PoolAndCache, Values) {
  struct PoolCase {
    std::string value;
    PhpPoolSettings expected;
  };
  // Expected values follow the order of pool_keys. The fifth case fills all seven positions, with
  // 4294967295, the largest u32, in the last, and its eighth element is ignored. Zero for max_idle
  // is read as zero and not replaced by the default of 1.
  for (const auto& c : std::vector<PoolCase>{
           {"{}", {true, false, 4, 1, 1000, 1000, 1000}},
           {"[]", {true, false, 4, 1, 1000, 1000, 1000}},
           {"{ enabled = false }", {false, false, 4, 1, 1000, 1000, 1000}},
           {"[false, true]", {false, true, 4, 1, 1000, 1000, 1000}},
           {"[true, false, 9, 0, 10, 20, 4294967295, \"ignored\"]", {true, false, 9, 0, 10, 20, 4294967295u}},
           {"{ max_idle = 0, max_requests_per_connection = 65536 }", {true, false, 4, 0, 1000, 1000, 65536}},
       }) {
    EXPECT_EQ(read_ok("sites = []\nphp_pool = " + c.value).php_pool, c.expected) << c.value;
  }
  struct CacheCase {
    std::string value;
    CacheSettings expected;
  };
  // The default byte limits are 64 MiB (67108864) and 1 MiB (1048576). The last case writes
  // max_entries before max_bytes: named keys may come in any order, while array elements may not.
  for (const auto& c : std::vector<CacheCase>{
           {"{}", {true, 67108864, 512, 1048576}},
           {"[]", {true, 67108864, 512, 1048576}},
           {"{ enabled = false }", {false, 67108864, 512, 1048576}},
           {"[false]", {false, 67108864, 512, 1048576}},
           {"[true, 1, 2, 3, \"fifth\"]", {true, 1, 2, 3}},
           {"{ max_entries = 0, max_bytes = 1073741824 }", {true, 1073741824, 0, 1048576}},
       }) {
    EXPECT_EQ(read_ok("sites = []\ncache = " + c.value).cache, c.expected) << c.value;
  }
}

// Two kinds of message are kept apart. A number of the right type but outside the range is an
// invalid value; a string, a float or another type is an invalid type, even when it looks whole,
// as 4.0 does.
TEST(PoolAndCache, Errors) {
  // Keys of this type have a longer description in the message than the u32 and u64 keys, which
  // show just the short type name.
  const std::string usize = "usize (unsigned 64-bit)";
  // The first case is one above the u32 limit: 4294967295 is accepted in the test above,
  // 4294967296 is not. Its column follows from 13 characters up to the key, 27 for the key and 3
  // for the equals sign with its spaces, so the number starts at 44.
  expect_config_errors({
      {"sites = []\nphp_pool = { max_requests_per_connection = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32", "line 2, column 44"},
      {"sites = []\nphp_pool = { max_requests_per_connection = -1 }", "invalid value: integer `-1`, expected u32",
       "line 2, column 44"},
      {"sites = []\nphp_pool = { max_connection = 4 }", "unknown field `max_connection`, expected " + pool_keys,
       "line 2, column 14"},
      {"sites = []\nphp_pool = { max_connections = -1 }", "invalid value: integer `-1`, expected " + usize,
       "line 2, column 32"},
      {"sites = []\nphp_pool = { max_connections = 4.0 }", "invalid type: floating point `4.0`, expected " + usize,
       "line 2, column 32"},
      {"sites = []\nphp_pool = { max_connections = \"4\" }", "invalid type: string \"4\", expected " + usize,
       "line 2, column 32"},
      {"sites = []\nphp_pool = { idle_timeout_ms = -5 }", "invalid value: integer `-5`, expected u64",
       "line 2, column 32"},
      {"sites = []\nphp_pool = { enabled = 1 }", "invalid type: integer `1`, expected a boolean", "line 2, column 24"},
      {"sites = []\nphp_pool = \"on\"", "invalid type: string \"on\", expected struct Settings", "line 2, column 12"},
      {"sites = []\n[[php_pool]]\nenabled = true", "invalid type: map, expected a boolean", "line 2, column 1"},
      {"sites = []\ncache = { max_size = 1 }", "unknown field `max_size`, expected " + cache_keys, "line 2, column 11"},
      {"sites = []\ncache = { max_bytes = -1 }", "invalid value: integer `-1`, expected " + usize, "line 2, column 23"},
      {"sites = []\ncache = { max_bytes = 1.0 }", "invalid type: floating point `1.0`, expected " + usize,
       "line 2, column 23"},
      {"sites = []\ncache = { max_file_bytes = \"1\" }", "invalid type: string \"1\", expected " + usize,
       "line 2, column 28"},
      {"sites = []\ncache = true", "invalid type: boolean `true`, expected struct Settings", "line 2, column 9"},
      {"sites = []\ncache = 1979-05-27T00:00:00", "unknown field `$__toml_private_datetime`, expected " + cache_keys,
       "line 2, column 9"},
  });
}

// ---------------------------------------------------------------------------------------------
// php_worker

const std::string worker_keys =
    "one of `kind`, `binary`, `binary_sha256`, `expected_version`, `runtime_dir`, `ini`, `development_binary`, "
    "`allow_legacy`, `disable_ini_scan`, `max_children`, `required_modules`, `startup_seconds`, `max_restarts`, "
    "`restart_window_seconds`, `restart_backoff_seconds`, `memory_limit_mib`, `request_timeout_seconds`";
// Just the five required keys, without braces, so that the caller can put them into an inline
// table.
const std::string worker_required =
    "kind = \"cgi\", binary = \"/usr/bin/php-cgi8.2\", binary_sha256 = \"ab\", expected_version = \"8.2.7\", "
    "runtime_dir = \"/run/w\"";

// The text before the worker value is 54 characters long, so the value starts at column 55, and
// the first key of a table written with a brace and a space starts at 57. The error cases count on
// these numbers, so changing the host, the root or the spacing here shifts all their columns.
std::string site_with_worker(const std::string& worker) {
  return "sites = [{ hosts = [\"a\"], root = \"/srv\", php_worker = " + worker + " }]";
}

// Reads a worker with nothing but its required keys and checks each remaining field for its
// default. The same five values in an array must then give an equal record.
TEST(WorkerRecord, RequiredKeysAndDefaults) {
  const Config c = read_ok(site_with_worker("{ " + worker_required + " }"));
  ASSERT_TRUE(c.sites[0].php_worker);
  // A reference into c, valid as long as c lives; the assertion before it makes sure that there is
  // a worker to refer to.
  const PhpWorkerSettings& w = *c.sites[0].php_worker;
  EXPECT_EQ(w.kind, "cgi");
  EXPECT_EQ(w.binary, "/usr/bin/php-cgi8.2");
  EXPECT_EQ(w.binary_sha256, "ab");
  EXPECT_EQ(w.expected_version, "8.2.7");
  EXPECT_EQ(w.runtime_dir, "/run/w");
  // ini is optional, and leaving it out gives no value instead of an empty path.
  EXPECT_FALSE(w.ini);
  EXPECT_FALSE(w.development_binary);
  EXPECT_FALSE(w.allow_legacy);
  EXPECT_FALSE(w.disable_ini_scan);
  EXPECT_EQ(w.max_children, 1);  // the only kind this build runs needs exactly one process
  EXPECT_EQ(w.required_modules, (std::vector<std::string>{"mysqli", "fileinfo", "mbstring", "openssl"}));
  // The line above fixes the names and their order; this one ties the reader to the function that
  // supplies the default, so the two cannot drift apart.
  EXPECT_EQ(w.required_modules, default_required_modules());
  EXPECT_EQ(w.startup_seconds, 20u);
  EXPECT_EQ(w.max_restarts, 5);
  EXPECT_EQ(w.restart_window_seconds, 60u);
  EXPECT_EQ(w.restart_backoff_seconds, 1u);
  EXPECT_EQ(w.memory_limit_mib, 256);
  EXPECT_EQ(w.request_timeout_seconds, 30u);
  // This field has no key in worker_keys. A configuration text cannot set it, and the key lookup
  // test below expects its name to be refused.
  EXPECT_FALSE(w.local_ini_profile);

  // Positional: exactly the five required values give the same record.
  const Config positional =
      read_ok(site_with_worker("[\"cgi\", \"/usr/bin/php-cgi8.2\", \"ab\", \"8.2.7\", \"/run/w\"]"));
  EXPECT_EQ(positional.sites[0].php_worker, c.sites[0].php_worker);
}

// A single list of key lines feeds the table, dotted and inline forms, so they cannot differ in
// content. The array form is written out by hand and must be kept in step with that list.
TEST(WorkerRecord, EveryKeyAndEqualForms) {
  // The loop below splits this text at line ends, so each line must hold one complete key with its
  // value, and the last line needs its newline too. Every value differs from the default where
  // there is one, so a key that was skipped would show.
  const std::string keys =
      "kind = \"CGI\"\nbinary = \"/b\"\nbinary_sha256 = \"AB\"\nexpected_version = \"8.3.1\"\nruntime_dir = \"/r\"\n"
      "ini = \"/etc/php.ini\"\ndevelopment_binary = true\nallow_legacy = true\ndisable_ini_scan = true\n"
      "max_children = 65535\nrequired_modules = []\nstartup_seconds = 2\nmax_restarts = 3\n"
      "restart_window_seconds = 10\nrestart_backoff_seconds = 4\nmemory_limit_mib = 64\nrequest_timeout_seconds = 9\n";
  const Config table = read_ok("[[sites]]\nhosts = []\nroot = \"/\"\n[sites.php_worker]\n" + keys);
  const PhpWorkerSettings& w = *table.sites[0].php_worker;
  EXPECT_EQ(w.kind, "CGI");  // any text; the worker check judges it
  EXPECT_EQ(w.ini, std::optional<std::string>("/etc/php.ini"));
  EXPECT_TRUE(w.development_binary && w.allow_legacy && w.disable_ini_scan);
  // 65535 is the largest value a u16 can hold; the error test has 65536 refused.
  EXPECT_EQ(w.max_children, 65535);
  EXPECT_TRUE(w.required_modules.empty());  // an empty list stays empty
  EXPECT_EQ(w.memory_limit_mib, 64);
  EXPECT_EQ(w.request_timeout_seconds, 9u);

  // The dotted keys follow the header of the site, so php_worker is created inside that site and
  // not at the top level.
  std::string dotted = "[[sites]]\nhosts = []\nroot = \"/\"\n";
  std::string inline_table = "[[sites]]\nhosts = []\nroot = \"/\"\nphp_worker = { ";
  size_t start = 0;
  bool first = true;
  // Each pass takes one line without its newline. The first line is 12 characters long, so nl is
  // 12, the line is characters 0 to 11, and start moves to 13. After the final newline start
  // equals the size and the loop ends. Without that newline find would return npos, nl + 1 would
  // wrap to 0, and the loop would begin again.
  while (start < keys.size()) {
    const size_t nl = keys.find('\n', start);
    const std::string line = keys.substr(start, nl - start);
    dotted += "php_worker." + line + "\n";
    // The separator goes before each entry but the first, which leaves no comma ahead of the
    // closing brace.
    inline_table += (first ? "" : ", ") + line;
    first = false;
    start = nl + 1;
  }
  inline_table += " }\n";
  EXPECT_EQ(read_ok(dotted), table);
  EXPECT_EQ(read_ok(inline_table), table);
  // Seventeen values in the order of worker_keys, then an eighteenth that is dropped. This text
  // uses another host and root than the table, so just the worker records are compared and not the
  // whole configs.
  const Config positional = read_ok(site_with_worker(
      "[\"CGI\", \"/b\", \"AB\", \"8.3.1\", \"/r\", \"/etc/php.ini\", true, true, true, 65535, [], 2, 3, 10, 4, 64, 9, "
      "\"eighteenth is ignored\"]"));
  EXPECT_EQ(positional.sites[0].php_worker, table.sites[0].php_worker);
}

// Covers the table, array and header forms of a worker that cannot be read, each wrapped in a
// site.
TEST(WorkerRecord, Errors) {
  const std::string u16 = "u16";
  // A missing field is reported in key order: with kind, binary and expected_version present,
  // binary_sha256 is named although runtime_dir is absent as well. An array that is too short is
  // said to need 17 elements, the full count, even though five are enough. With a double-bracket
  // header the first table is tried as kind, hence the complaint that a string was expected.
  std::vector<ErrorCase> cases = {
      {site_with_worker("{ runtime_dir = \"/r\" }"), "missing field `kind`", "line 1, column 55"},
      {site_with_worker("{ kind = \"cgi\", binary = \"/b\", expected_version = \"8.2.1\" }"),
       "missing field `binary_sha256`", "line 1, column 55"},
      {site_with_worker("{ Kind = \"cgi\" }"), "unknown field `Kind`, expected " + worker_keys, "line 1, column 57"},
      {site_with_worker("{ kind = 1 }"), "invalid type: integer `1`, expected a string", "line 1, column 64"},
      {site_with_worker("{ binary = 1 }"), "invalid type: integer `1`, expected path string", "line 1, column 66"},
      {site_with_worker("{ development_binary = \"yes\" }"), "invalid type: string \"yes\", expected a boolean",
       "line 1, column 78"},
      {site_with_worker("{ max_children = 65536 }"), "invalid value: integer `65536`, expected " + u16,
       "line 1, column 72"},
      {site_with_worker("{ max_children = -1 }"), "invalid value: integer `-1`, expected " + u16, "line 1, column 72"},
      {site_with_worker("{ memory_limit_mib = 70000 }"), "invalid value: integer `70000`, expected " + u16,
       "line 1, column 76"},
      {site_with_worker("{ startup_seconds = -1 }"), "invalid value: integer `-1`, expected u64", "line 1, column 75"},
      {site_with_worker("{ startup_seconds = 1.5 }"), "invalid type: floating point `1.5`, expected u64",
       "line 1, column 75"},
      {site_with_worker("{ startup_seconds = \"20\" }"), "invalid type: string \"20\", expected u64",
       "line 1, column 75"},
      {site_with_worker("{ required_modules = [\"a\", 1] }"), "invalid type: integer `1`, expected a string",
       "line 1, column 82"},
      {site_with_worker("{ required_modules = \"mysqli\" }"), "invalid type: string \"mysqli\", expected a sequence",
       "line 1, column 76"},
      {site_with_worker("\"x\""), "invalid type: string \"x\", expected struct Settings", "line 1, column 55"},
      {site_with_worker("[]"), "invalid length 0, expected struct Settings with 17 elements", "line 1, column 55"},
      {site_with_worker("[\"cgi\", \"/b\", \"h\", \"8.2.1\"]"),
       "invalid length 4, expected struct Settings with 17 elements", "line 1, column 55"},
      {site_with_worker("[\"cgi\", \"/b\", \"h\", \"8.2.1\", \"/r\", 6]"),
       "invalid type: integer `6`, expected path string", "line 1, column 89"},
      {site_with_worker("1979-05-27"), "unknown field `$__toml_private_datetime`, expected " + worker_keys,
       "line 1, column 55"},
      {"[[sites]]\nhosts = []\nroot = \"/\"\n[[sites.php_worker]]\nkind = \"cgi\"",
       "invalid type: map, expected a string", "line 4, column 1"},
      {"[[sites]]\nhosts = []\nroot = \"/\"\n[sites.php_worker]\nkind = \"cgi\"", "missing field `binary`",
       "line 4, column 1"},
  };
  expect_config_errors(cases);
}

// The same settings can be read from a text that holds only the worker's keys, without a site
// around them. Such a text gets the same defaults and the same checks for required and unknown
// keys.
TEST(WorkerRecord, StandaloneTextAndKeyLookup) {
  auto w = parse_php_worker_settings(
      "kind = \"cgi\"\nbinary = \"/b\"\nbinary_sha256 = \"h\"\nexpected_version = \"8.4.0\"\nruntime_dir = \"/r\"\n"
      "max_restarts = 7\n");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->max_restarts, 7);
  EXPECT_EQ(w->required_modules, default_required_modules());

  auto missing = parse_php_worker_settings("kind = \"cgi\"\n");
  ASSERT_FALSE(missing);
  // A field missing from the top level has no place to point at, so the message is a single line
  // without position or excerpt. It still ends in a newline.
  EXPECT_EQ(missing.error().message(), "missing field `binary`\n");
  auto unknown = parse_php_worker_settings("binray = \"/b\"\n");
  ASSERT_FALSE(unknown);
  // An unknown key does have a place, so the message opens with the position and an excerpt of the
  // line. There is one caret for each character of the key, six for binray.
  EXPECT_EQ(
      unknown.error().message(),
      "TOML parse error at line 1, column 1\n  |\n1 | binray = \"/b\"\n  | ^^^^^^\nunknown field `binray`, expected " +
          worker_keys + "\n");
  // Text that is not valid TOML comes back as a failed result as well, so callers have one way to
  // handle both kinds of error.
  EXPECT_FALSE(parse_php_worker_settings("kind = "));

  struct Case {
    std::string key;
    size_t index;
  };
  // The index is the zero-based place in worker_keys and so in the positional form: ini is the
  // sixth key and gives 5, and the last of the 17 keys gives 16. Inserting a key moves the index
  // of those after it.
  for (const auto& c : std::vector<Case>{{"kind", 0}, {"ini", 5}, {"max_children", 9}, {"request_timeout_seconds", 16}})
    EXPECT_EQ(*visit_php_worker_settings_field(c.key), c.index) << c.key;
  // Names must match exactly. A capital letter, a trailing space and an empty name are all
  // refused, and so is a field that exists in the settings but is not a key.
  for (const char* key : {"Kind", "kind ", "", "local_ini_profile"}) {
    auto r = visit_php_worker_settings_field(key);
    ASSERT_FALSE(r) << key;
    // The lookup has no text to refer to, so its message has neither a position nor a trailing
    // newline, unlike the one from the parser above.
    EXPECT_EQ(r.error().message(), "unknown field `" + std::string(key) + "`, expected " + worker_keys);
  }
}

// ---------------------------------------------------------------------------------------------
// protection, Rate, Route, redis

const std::string protection_keys =
    "one of `mode`, `global_rate`, `per_ip`, `routes`, `max_clients`, `idle_seconds`, `max_connections`, "
    "`connections_per_ip`, `max_inflight_requests`, `inflight_per_ip`, `connection_lifetime_seconds`, "
    "`handshake_seconds`, `header_seconds`, `body_seconds`, `idle_connection_seconds`, `allow_cidrs`, `deny_cidrs`, "
    "`redis`";
// The key is namespace, while the C++ field is namespace_, because the bare word is reserved in
// the language.
const std::string redis_keys =
    "one of `endpoint`, `username`, `password_env`, `database`, `namespace`, `timeout_ms`, `max_inflight`, "
    "`fail_closed`";

// Leaving the protection table out and writing it empty must give the same record, so the defaults
// apply in both cases.
TEST(ProtectionRecord, Defaults) {
  const ProtectionSettings p = read_ok("sites = []").protection;
  EXPECT_EQ(p, read_ok("sites = []\n[protection]").protection);
  EXPECT_EQ(p.mode, Mode::enforce);
  EXPECT_EQ(p.global_rate, (Rate{5000.0, 10000}));
  EXPECT_EQ(p.per_ip, (Rate{200.0, 400}));
  EXPECT_TRUE(p.routes.empty());
  // The numeric limits are gathered in one list so that a single comparison covers them. Their
  // order must match the expected numbers in the check below, which otherwise would compare one
  // limit with another's default.
  const std::vector<std::uint64_t> numbers = {p.max_clients,
                                              p.idle_seconds,
                                              p.max_connections,
                                              p.connections_per_ip,
                                              p.max_inflight_requests,
                                              p.inflight_per_ip,
                                              p.connection_lifetime_seconds,
                                              p.handshake_seconds,
                                              p.header_seconds,
                                              p.body_seconds,
                                              p.idle_connection_seconds};
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{16384, 300, 256, 32, 128, 16, 300, 10, 10, 20, 30}));
  EXPECT_TRUE(p.allow_cidrs.empty());
  EXPECT_TRUE(p.deny_cidrs.empty());
  // Redis has no value by default. This differs from an empty redis table, which gives a record
  // with defaults.
  EXPECT_FALSE(p.redis);
}

// Once global_rate is written at all, its missing parts come from the defaults of Rate, 200 per
// second with a burst of 400. The larger pair of 5000 and 10000 applies just when the key is
// absent.
TEST(ProtectionRecord, RatesTakeTheirOwnPerKeyDefaults) {
  struct Case {
    std::string toml;
    Rate global;
  };
  // For example, setting only burst to 7 gives 200 and 7, not 5000 and 7, and an empty table
  // lowers the limit to 200 and 400. A whole number such as 50 is accepted for the float and read
  // as 50.0.
  for (const auto& c : std::vector<Case>{
           {"protection.global_rate = {}", {200.0, 400}},
           {"protection.global_rate = []", {200.0, 400}},
           {"protection.global_rate = { burst = 7 }", {200.0, 7}},
           {"protection.global_rate = [1000.0]", {1000.0, 400}},
           {"protection.global_rate = { requests_per_second = 50 }", {50.0, 400}},
           {"protection.global_rate = [0.5, 4294967295, \"ignored\"]", {0.5, 4294967295u}},
       }) {
    EXPECT_EQ(read_ok("sites = []\n" + c.toml).protection.global_rate, c.global) << c.toml;
  }
  // Any float is read; the admission check judges it.
  EXPECT_TRUE(std::isinf(
      read_ok("sites = []\nprotection.per_ip.requests_per_second = inf").protection.per_ip.requests_per_second));
  // NaN compares unequal to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(
      read_ok("sites = []\nprotection.per_ip.requests_per_second = nan").protection.per_ip.requests_per_second));
}

// A mode is either its name as a string or a table with that name as its single key. In the table
// form the value carries nothing and must be an empty table or an empty array.
TEST(ProtectionRecord, ModeForms) {
  struct Case {
    std::string value;
    Mode mode;
  };
  for (const auto& c : std::vector<Case>{
           {"\"off\"", Mode::off},
           {"\"observe\"", Mode::observe},
           {"\"enforce\"", Mode::enforce},
           {"{ observe = {} }", Mode::observe},
           {"{ off = [] }", Mode::off},
       }) {
    EXPECT_EQ(read_ok("sites = []\nprotection.mode = " + c.value).protection.mode, c.mode) << c.value;
  }
  // A header one level deeper creates the same table with one key, so it selects the mode too.
  EXPECT_EQ(read_ok("sites = []\n[protection.mode.observe]").protection.mode, Mode::observe);
}

// Three readings are checked: every limit by name, all 18 positions of the array form, and an
// array cut short after two elements.
TEST(ProtectionRecord, EveryKeyAndThePositionalForm) {
  // The values run 0, 1, 2 and so on in key order, so two limits that were swapped would hold
  // different numbers. The tables for routes come last, since keys after their headers would
  // belong to a route.
  const Config c = read_ok(R"(
sites = []
[protection]
mode = "observe"
per_ip = { requests_per_second = 20.5, burst = 40 }
max_clients = 0
idle_seconds = 1
max_connections = 2
connections_per_ip = 3
max_inflight_requests = 4
inflight_per_ip = 5
connection_lifetime_seconds = 6
handshake_seconds = 7
header_seconds = 8
body_seconds = 9
idle_connection_seconds = 10
allow_cidrs = ["not a network"]
deny_cidrs = ["10.0.0.0/8"]
[[protection.routes]]
prefix = "/API//v1"
[protection.routes.rate]
burst = 3
[[protection.routes]]
prefix = ""
rate = [5]
)");
  const ProtectionSettings& p = c.protection;
  EXPECT_EQ(p.mode, Mode::observe);
  EXPECT_EQ(p.per_ip, (Rate{20.5, 40}));
  EXPECT_EQ(p.max_clients, 0u);
  EXPECT_EQ(p.idle_connection_seconds, 10u);
  // The entries are kept as plain text. One that is not a network at all still passes the reader,
  // so a configuration that loads may hold networks that do not parse.
  EXPECT_EQ(p.allow_cidrs, std::vector<std::string>{"not a network"});
  EXPECT_EQ(p.deny_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  // Prefixes stay exactly as written, with capitals, the doubled slash, or empty. Each route's
  // rate fills its gaps from the Rate defaults: burst = 3 gives 200 and 3, and the array with 5
  // gives 5 and 400.
  EXPECT_EQ(p.routes, (std::vector<Route>{{"/API//v1", {200.0, 3}}, {"", {5.0, 400}}}));

  std::string positional = "sites = []\nprotection = [\"observe\", [100.0, 50]";
  // i is the place in protection_keys counted from 1, starting at 3 because mode and global_rate
  // are already written. Place 3 is per_ip, 4 is routes, 5 to 15 are the eleven numeric limits, 16
  // and 17 are the two network lists, and 18 is redis.
  for (int i = 3; i <= 18; ++i) {
    positional += i == 3 ? ", [1]" : i == 4 || i == 16 || i == 17 ? ", []" : i == 18 ? ", {}" : ", 1";
  }
  positional += ", \"nineteenth is ignored\"]";
  const ProtectionSettings q = read_ok(positional).protection;
  EXPECT_EQ(q.mode, Mode::observe);
  EXPECT_EQ(q.global_rate, (Rate{100.0, 50}));
  EXPECT_EQ(q.per_ip, (Rate{1.0, 400}));
  EXPECT_EQ(q.body_seconds, 1u);
  ASSERT_TRUE(q.redis);
  // The empty table at place 18 is enough to bring a Redis record into being, filled with its
  // defaults.
  EXPECT_EQ(*q.redis, default_redis_settings());

  const ProtectionSettings short_form = read_ok("sites = []\nprotection = [\"observe\", [100.0, 50]]").protection;
  // The expected record is default-constructed and then changed in two fields, so this also checks
  // that the struct's own initial values agree with what the reader fills in.
  ProtectionSettings expected;
  expected.mode = Mode::observe;
  expected.global_rate = {100.0, 50};
  EXPECT_EQ(short_form, expected);
}

TEST(ProtectionRecord, Errors) {
  const std::string modes = "one of `off`, `observe`, `enforce`";
  const std::string usize = "usize (unsigned 64-bit)";
  // Mode has its own rules. Its table must have exactly one key, and the content must be empty,
  // with separate messages for a non-empty table, a non-empty array and any other type. Arrays and
  // dates are refused as neither string nor table; a date given for a rate or the like is instead
  // reported as an unknown field. Names are case-sensitive, and the array form of protection
  // applies the same check to its first element.
  expect_config_errors({
      {"sites = []\nprotection.mode = \"Enforce\"", "unknown variant `Enforce`, expected " + modes,
       "line 2, column 19"},
      {"sites = []\nprotection.mode = \"\"", "unknown variant ``, expected " + modes, "line 2, column 19"},
      {"sites = []\nprotection.mode = { Observe = {} }", "unknown variant `Observe`, expected " + modes,
       "line 2, column 21"},
      {"sites = []\nprotection.mode = {}", "wanted exactly 1 element, found 0 elements", "line 2, column 19"},
      {"sites = []\nprotection.mode = { off = {}, observe = {} }", "wanted exactly 1 element, more than 1 element",
       "line 2, column 19"},
      {"sites = []\nprotection.mode = { observe = { a = 1 } }", "expected empty table", "line 2, column 31"},
      {"sites = []\nprotection.mode = { observe = [1] }", "expected empty array", "line 2, column 31"},
      {"sites = []\nprotection.mode = { observe = 1 }", "expected table, found integer", "line 2, column 31"},
      {"sites = []\nprotection.mode = { observe = \"x\" }", "expected table, found string", "line 2, column 31"},
      {"sites = []\nprotection.mode = { observe = 1979-05-27 }", "expected table, found datetime", "line 2, column 31"},
      {"sites = []\nprotection.mode = 1", "wanted string or table", "line 2, column 19"},
      {"sites = []\nprotection.mode = [\"off\"]", "wanted string or table", "line 2, column 19"},
      {"sites = []\nprotection.mode = 1979-05-27", "wanted string or table", "line 2, column 19"},
      {"sites = []\nprotection.max_client = 1", "unknown field `max_client`, expected " + protection_keys,
       "line 2, column 12"},
      {"sites = []\nprotection.max_clients = -1", "invalid value: integer `-1`, expected " + usize,
       "line 2, column 26"},
      {"sites = []\nprotection.max_clients = 1.5", "invalid type: floating point `1.5`, expected " + usize,
       "line 2, column 26"},
      {"sites = []\nprotection.handshake_seconds = \"10\"", "invalid type: string \"10\", expected u64",
       "line 2, column 32"},
      {"sites = []\nprotection.idle_seconds = -1", "invalid value: integer `-1`, expected u64", "line 2, column 27"},
      {"sites = []\nprotection.global_rate.burst = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "line 2, column 32"},
      {"sites = []\nprotection.per_ip.requests_per_second = \"fast\"", "invalid type: string \"fast\", expected f64",
       "line 2, column 41"},
      {"sites = []\nprotection.per_ip = { rate = 1 }",
       "unknown field `rate`, expected `requests_per_second` or `burst`", "line 2, column 23"},
      {"sites = []\nprotection.per_ip = \"x\"", "invalid type: string \"x\", expected struct Rate",
       "line 2, column 21"},
      {"sites = []\nprotection.per_ip = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `requests_per_second` or `burst`", "line 2, column 21"},
      {"sites = []\nprotection.deny_cidrs = \"10.0.0.0/8\"", "invalid type: string \"10.0.0.0/8\", expected a sequence",
       "line 2, column 25"},
      {"sites = []\nprotection.allow_cidrs = [1]", "invalid type: integer `1`, expected a string", "line 2, column 27"},
      {"sites = []\nprotection = \"enforce\"", "invalid type: string \"enforce\", expected struct Settings",
       "line 2, column 14"},
      {"sites = []\nprotection = [\"Observe\"]", "unknown variant `Observe`, expected " + modes, "line 2, column 15"},
  });
}

TEST(RouteRecord, Errors) {
  const std::string route_keys = "`prefix` or `rate`";
  // Both keys of a route are required, so one that wants the default rate must still write an
  // empty rate table. An empty route is blamed for prefix, the first key, and an array needs both
  // elements. A mistake inside the rate is reported at the nested value, not at the start of the
  // route.
  expect_config_errors({
      {"sites = []\nprotection.routes = [{ rate = {} }]", "missing field `prefix`", "line 2, column 22"},
      {"sites = []\nprotection.routes = [{ prefix = \"/a\" }]", "missing field `rate`", "line 2, column 22"},
      {"sites = []\nprotection.routes = [{}]", "missing field `prefix`", "line 2, column 22"},
      {"sites = []\nprotection.routes = [{ prefix = \"/a\", rate = {}, name = \"x\" }]",
       "unknown field `name`, expected " + route_keys, "line 2, column 50"},
      {"sites = []\nprotection.routes = [{ prefix = 1, rate = {} }]", "invalid type: integer `1`, expected a string",
       "line 2, column 33"},
      {"sites = []\nprotection.routes = [[\"/a\"]]", "invalid length 1, expected struct Route with 2 elements",
       "line 2, column 22"},
      {"sites = []\nprotection.routes = [[]]", "invalid length 0, expected struct Route with 2 elements",
       "line 2, column 22"},
      {"sites = []\nprotection.routes = [\"/a\"]", "invalid type: string \"/a\", expected struct Route",
       "line 2, column 22"},
      {"sites = []\nprotection.routes = [1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected " + route_keys, "line 2, column 22"},
      {"sites = []\nprotection.routes = [{ prefix = \"/a\", rate = { burst = -1 } }]",
       "invalid value: integer `-1`, expected u32", "line 2, column 56"},
      {"sites = []\nprotection.routes = {}", "invalid type: map, expected a sequence", "line 2, column 21"},
      {"sites = []\n[[protection.routes]]\nprefix = \"/a\"", "missing field `rate`", "line 2, column 1"},
  });
  // Both forms of a route may stand in one list. The second gives its rate as an array with one
  // number, so its burst becomes 400, and its third element is dropped.
  const Config c = read_ok(
      "sites = []\nprotection.routes = [{ prefix = \"/api/\", rate = { requests_per_second = 50, burst = 100 } }, "
      "[\"/b\", [1.5], \"third is ignored\"]]");
  EXPECT_EQ(c.protection.routes, (std::vector<Route>{{"/api/", {50.0, 100}}, {"/b", {1.5, 400}}}));
}

// Checks the defaults one by one and then uses that record as the base for the expected values of
// the table and array forms.
TEST(RedisRecord, ValuesAndDefaults) {
  const RedisSettings d = default_redis_settings();
  EXPECT_EQ(d.endpoint, "tcp:127.0.0.1:6379");
  EXPECT_FALSE(d.username);
  EXPECT_FALSE(d.password_env);
  EXPECT_EQ(d.database, 0);
  EXPECT_EQ(d.namespace_, "zorv");
  EXPECT_EQ(d.timeout_ms, 100u);
  EXPECT_EQ(d.max_inflight, 16u);
  EXPECT_FALSE(d.fail_closed);

  // Writing another key of protection does not create a Redis record; only the redis key itself
  // does.
  EXPECT_FALSE(read_ok("sites = []\nprotection.mode = \"observe\"").protection.redis);
  struct Case {
    std::string value;
    RedisSettings expected;
  };
  // Each expected record starts as a copy of the defaults and changes one field, so the comparison
  // also proves that the other fields were left alone.
  RedisSettings ns = d;
  ns.namespace_ = "shop";
  RedisSettings endpoint = d;
  endpoint.endpoint = "tcp:10.0.0.1:6379";
  // The username is present but empty, which is not the same as absent: the optional holds an
  // empty string. 255 is the top of the range for database, and a timeout of 0 is taken literally
  // and not swapped for the default of 100.
  RedisSettings full{"tcp:[::1]:6380", std::string(""), std::string("REDIS_PASSWORD"), 255, "n", 0, 1, true};
  for (const auto& c : std::vector<Case>{
           {"{}", d},
           {"[]", d},
           {"{ namespace = \"shop\" }", ns},
           {"[\"tcp:10.0.0.1:6379\"]", endpoint},
           {"{ endpoint = \"tcp:[::1]:6380\", username = \"\", password_env = \"REDIS_PASSWORD\", database = 255, "
            "namespace = \"n\", timeout_ms = 0, max_inflight = 1, fail_closed = true }",
            full},
           {"[\"tcp:[::1]:6380\", \"\", \"REDIS_PASSWORD\", 255, \"n\", 0, 1, true, \"ninth\"]", full},
       }) {
    const Config config = read_ok("sites = []\nprotection.redis = " + c.value);
    ASSERT_TRUE(config.protection.redis) << c.value;
    EXPECT_EQ(*config.protection.redis, c.expected) << c.value;
  }
}

TEST(RedisRecord, Errors) {
  // The database number is a u8, so 256 is one too many. The string true is not converted to a
  // boolean. A password cannot be written in the configuration directly: there is no such key,
  // only password_env.
  expect_config_errors({
      {"sites = []\nprotection.redis.database = 256", "invalid value: integer `256`, expected u8", "line 2, column 29"},
      {"sites = []\nprotection.redis.database = -1", "invalid value: integer `-1`, expected u8", "line 2, column 29"},
      {"sites = []\nprotection.redis.timeout_ms = -1", "invalid value: integer `-1`, expected u64",
       "line 2, column 31"},
      {"sites = []\nprotection.redis.timeout_ms = 1.5", "invalid type: floating point `1.5`, expected u64",
       "line 2, column 31"},
      {"sites = []\nprotection.redis.max_inflight = -1",
       "invalid value: integer `-1`, expected usize (unsigned 64-bit)", "line 2, column 33"},
      {"sites = []\nprotection.redis.fail_closed = \"true\"", "invalid type: string \"true\", expected a boolean",
       "line 2, column 32"},
      {"sites = []\nprotection.redis.username = 1", "invalid type: integer `1`, expected a string",
       "line 2, column 29"},
      {"sites = []\n[protection.redis]\npassword = \"secret\"", "unknown field `password`, expected " + redis_keys,
       "line 3, column 1"},
      {"sites = []\nprotection.redis = \"tcp:127.0.0.1:6379\"",
       "invalid type: string \"tcp:127.0.0.1:6379\", expected struct Settings", "line 2, column 20"},
      {"sites = []\nprotection.redis = 1979-05-27", "unknown field `$__toml_private_datetime`, expected " + redis_keys,
       "line 2, column 20"},
  });
}

// ---------------------------------------------------------------------------------------------
// Written forms

TEST(WrittenForms, KeyOrdersOfTheJsonObjects) {
  // The checks compare text, so the order of the keys counts along with their values. Reordering
  // the fields written by to_json breaks these expectations even though the JSON would mean the
  // same.
  EXPECT_EQ(compact_json(to_json(Mode::off)), "\"off\"");
  EXPECT_EQ(compact_json(to_json(Mode::observe)), "\"observe\"");
  // mode_name gives the bare word, while the JSON form above puts it in quotes.
  EXPECT_EQ(mode_name(Mode::enforce), "enforce");
  // The rate is a float and keeps its decimal part when written, 5000.0, while burst is written as
  // an integer.
  EXPECT_EQ(compact_json(to_json(Rate{5000.0, 10000})), "{\"requests_per_second\":5000.0,\"burst\":10000}");
  EXPECT_EQ(compact_json(to_json(Route{"/api/", {0.5, 1}})),
            "{\"prefix\":\"/api/\",\"rate\":{\"requests_per_second\":0.5,\"burst\":1}}");
  EXPECT_EQ(compact_json(to_json(PhpPoolSettings{})),
            "{\"enabled\":true,\"lsapi_enabled\":false,\"max_connections\":4,\"max_idle\":1,\"idle_timeout_ms\":1000,"
            "\"max_connection_age_ms\":1000,\"max_requests_per_connection\":1000}");
  // The worker is built by parsing because it has required keys, and the result is dereferenced at
  // once, so this text must stay complete and valid.
  PhpWorkerSettings w = *parse_php_worker_settings(
      "kind = \"cgi\"\nbinary = \"/b\"\nbinary_sha256 = \"h\"\nexpected_version = \"8.2.1\"\nruntime_dir = \"/r\"\n");
  // The keys come out in the same order as in worker_keys. An ini that was not given is written as
  // null instead of being left out, and local_ini_profile does not appear.
  EXPECT_EQ(compact_json(to_json(w)),
            "{\"kind\":\"cgi\",\"binary\":\"/b\",\"binary_sha256\":\"h\",\"expected_version\":\"8.2.1\","
            "\"runtime_dir\":\"/r\",\"ini\":null,\"development_binary\":false,\"allow_legacy\":false,"
            "\"disable_ini_scan\":false,\"max_children\":1,\"required_modules\":[\"mysqli\",\"fileinfo\",\"mbstring\","
            "\"openssl\"],\"startup_seconds\":20,\"max_restarts\":5,\"restart_window_seconds\":60,"
            "\"restart_backoff_seconds\":1,\"memory_limit_mib\":256,\"request_timeout_seconds\":30}");
  // With a value set, the same key holds a plain string instead of null.
  w.ini = "/etc/php.ini";
  EXPECT_EQ(to_json(w)["ini"], "/etc/php.ini");
}

// ---------------------------------------------------------------------------------------------
// Everything at once

TEST(WholeConfiguration, EveryRecordLoads) {
  // The position of each part matters. The top-level keys stand before the first header, and the
  // sites.php_worker table belongs to the site opened last before it, the second one. In the raw
  // string the backslash n in rewrite_rules reaches the TOML reader as two characters, and TOML
  // turns it into a line break.
  const Config c = read_ok(R"(
http3 = true
listen = "0.0.0.0:80"
max_body_bytes = 1048576
max_php_output_bytes = 2097152
max_buffered_php_bytes = 4194304
php_fpm_streaming = "auto"
php_lsapi_streaming = true
php_timeout_seconds = 60
max_php_requests = 32
admin_socket = "kestro-admin"
trusted_proxy_cidrs = ["173.245.48.0/20", "2400:cb00::/32"]
acme_root = "/srv/acme"
static_gzip = false

[php_streaming]
buffer_bytes = 8192
wait_ms = 20

[php_pool]
enabled = true
lsapi_enabled = true
max_connections = 8

[cache]
max_entries = 64

[tls]
listen = "0.0.0.0:443"
fullchain = "/etc/kestro/default.pem"
private_key = "/etc/kestro/default.key"
redirect_http = true

[[tls.certificates]]
hosts = ["shop.example"]
fullchain = "/etc/kestro/shop.pem"
private_key = "/etc/kestro/shop.key"

[protection]
mode = "observe"
global_rate = { requests_per_second = 1000.0, burst = 2000 }
per_ip = [50, 100]
routes = [{ prefix = "/wp-login.php", rate = { requests_per_second = 0.2, burst = 5 } }]
allow_cidrs = ["127.0.0.0/8"]

[protection.redis]
endpoint = "tcp:127.0.0.1:6380"
password_env = "KESTRO_REDIS_PASSWORD"
database = 2

[[sites]]
hosts = ["shop.example", "www.shop.example"]
root = "/srv/shop/public"
php_fpm_socket = "tcp:127.0.0.1:9000"
php_fpm_streaming = "kestrocache"
rewrite_rules = "RewriteEngine On\nRewriteRule ^old$ /new [R=301,L]\n"

[[sites]]
hosts = ["blog.example"]
root = "/srv/blog"
read_htaccess = false

[sites.php_worker]
kind = "cgi"
binary = "/usr/bin/php-cgi8.2"
binary_sha256 = "0000000000000000000000000000000000000000000000000000000000000000"
expected_version = "8.2.7"
runtime_dir = "/var/lib/kestro/blog"
required_modules = ["mbstring"]

[[sites]]
hosts = ["legacy.example"]
root = "/srv/legacy"
lsphp_socket = "tcp:[::1]:9001"
)");
  EXPECT_TRUE(c.http3);
  EXPECT_EQ(c.php_fpm_streaming, PhpStreamingMode::Auto);
  // The streaming keys take a boolean as well as a name: true is read as On, while the key above
  // uses the string auto.
  EXPECT_EQ(c.php_lsapi_streaming, PhpStreamingMode::On);
  EXPECT_EQ(c.php_streaming, (PhpStreamingSettings{8192, 20}));
  EXPECT_EQ(c.php_pool.max_connections, 8u);
  EXPECT_EQ(c.cache.max_entries, 64u);
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->certificates.size(), 1u);
  // The array holds whole numbers; the first is read as a float rate and the second as the burst.
  EXPECT_EQ(c.protection.per_ip, (Rate{50.0, 100}));
  EXPECT_EQ(c.protection.routes.size(), 1u);
  ASSERT_TRUE(c.protection.redis);
  EXPECT_EQ(c.protection.redis->database, 2);
  ASSERT_EQ(c.sites.size(), 3u);
  // A site has its own optional streaming mode, kept apart from the global one, which stays Auto
  // in the same config.
  EXPECT_EQ(c.sites[0].php_fpm_streaming, std::optional<PhpStreamingMode>(PhpStreamingMode::KestroCache));
  ASSERT_TRUE(c.sites[1].php_worker);
  // A list that is given replaces the default modules and is not added to them, so one name
  // remains instead of five.
  EXPECT_EQ(c.sites[1].php_worker->required_modules, std::vector<std::string>{"mbstring"});
  EXPECT_EQ(c.sites[2].lsphp_socket, std::optional<std::string>("tcp:[::1]:9001"));
  const auto specs = build_listener_specs(c);
  // The plain address and the TLS one make two specs. Neither http3 nor redirect_http adds a
  // further entry, though both are on here.
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1].listen.to_string(), "0.0.0.0:443");
}

}  // namespace
}  // namespace kestro
