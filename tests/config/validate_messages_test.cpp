// Every message of configuration validation, the PHP endpoint and pool rules, host authorities
// and the managed-worker check, each produced by a real configuration over a temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "common/host.hpp"
#include "config/validate.hpp"
#include "request/request.hpp"
#include "validate_fixture.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::ValidateFixture;

// Feeds validation one deliberately altered configuration per table row and compares the resulting
// error text, and sometimes its cause, with the expected one. Small factories build each
// alteration as a closure, which runs later against a fresh temporary tree, so a row can also
// create the files it needs. Rows for messages that no configuration reaches call a service
// function directly instead. Both kinds of row end in a Status, which the loop at the end checks
// in one place.
std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Drops the built table and keeps only success or the error, so the loop can treat this result
// like that of a direct call.
Status validate(const Config& c) {
  auto r = build_site_table(c);
  if (!r) return std::move(r).error();
  return ok();
}

// A configuration change applied to the fixture's two valid sites.
using Change = std::function<void(const ValidateFixture&, Config&)>;

// The closure holds its own copy of `f`, since it runs long after this call has returned. The pool
// settings belong to the whole configuration, not to one site.
Change pool(std::function<void(PhpPoolSettings&)> f) {
  return [f](const ValidateFixture&, Config& c) { f(c.php_pool); };
}
// For settings outside the sites and the pool, or for the site list itself, as when a row clears
// it.
Change top(std::function<void(Config&)> f) {
  return [f](const ValidateFixture&, Config& c) { f(c); };
}
// Needs at least one site in the configuration; the fixture's base has two, and the second stays
// valid so that the error comes from the first.
Change site_a(std::function<void(SiteConfig&)> f) {
  return [f](const ValidateFixture&, Config& c) { f(c.sites[0]); };
}
// Replaces both host lists instead of adding to them, so the fixture's own names cannot hide an
// empty list or cause a clash.
Change hosts(std::vector<std::string> a, std::vector<std::string> b) {
  return [a, b](const ValidateFixture&, Config& c) {
    c.sites[0].hosts = a;
    c.sites[1].hosts = b;
  };
}
// With explicit listeners on, hosts are checked as patterns, so a bad name gives the
// ServerName/ServerAlias message. Without the flag even "*.example.com" is refused as an invalid
// authority. The second site keeps "b.test".
Change imported_hosts(std::vector<std::string> a) {
  return [a](const ValidateFixture&, Config& c) {
    c.use_explicit_listeners = true;
    c.sites[0].hosts = a;
  };
}
// The text goes in unchanged, prefix included, because many rows test the prefix itself.
Change lsapi(std::string text) {
  return site_a([text](SiteConfig& s) { s.lsphp_socket = text; });
}
// The counterpart for the other endpoint field, which has its own messages: a remote address is
// refused in different words here than for LSAPI.
Change fpm(std::string text) {
  return site_a([text](SiteConfig& s) { s.php_fpm_socket = text; });
}
// Gives site a a managed worker, changed by `f`.
Change worker(std::function<void(const ValidateFixture&, PhpWorkerSettings&)> f) {
  // Starts from the fixture's complete worker settings, so `f` needs to break just one of them. It
  // receives the fixture too, because some rows create a link, a FIFO or an ini file in the tree
  // before pointing a setting at it.
  return [f](const ValidateFixture& fx, Config& c) {
    PhpWorkerSettings w = fx.worker();
    f(fx, w);
    c.sites[0].php_worker = w;
  };
}
// Replaces the two base sites with `count` managed ones. With `missing_root` set, `count` must be
// at least 1, because back() on an empty vector is undefined.
Change managed_sites(int count, bool missing_root = false) {
  return [count, missing_root](const ValidateFixture& fx, Config& c) {
    c.sites.clear();
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(i);
      // The index gives each site its own root, host and runtime directory, so no duplicate error
      // can arise before the count is checked. A count of 17 yields s0.test to s16.test.
      SiteConfig s = ValidateFixture::site(fx.tmp.mkdir("many/" + n).string(), {"s" + n + ".test"});
      s.php_worker = fx.worker("run/" + n);
      c.sites.push_back(s);
    }
    // This directory is never created. With 17 sites the row expects the missing-root error and
    // not the one about the count, which fixes the order of the two checks.
    if (missing_root) c.sites.back().root = fx.path("many/none");
  };
}

// Shared by the binary and the runtime directory, so the text alone does not tell which path was
// refused; the row's name does.
constexpr const char* trusted = "worker binary/runtime directory must be absolute trusted paths";
// Covers both a wrong length, 63 characters after one is removed, and a right length with a
// character that is not hexadecimal.
constexpr const char* pin_message = "php_worker requires a 64-character SHA-256 pin";
// Messages are compared byte for byte, so the en dash in this text must stay as it is and not
// become a hyphen.
constexpr const char* version_message =
    "managed PHP requires stable 8.2–8.5 or an explicit pinned legacy-runtime opt-in";
// One message for several numeric settings. The rows step just past an edge, as with 63 and 1025
// MiB of memory, or 0 and 2 children where CGI allows one.
constexpr const char* limits_message =
    "managed PHP limits are outside supported bounds; CGI currently uses one process";
// Given for a relative path, a path that does not exist, a directory and a symbolic link.
constexpr const char* ini_message = "php_worker ini must be an absolute existing file";
// Given when the runtime directory or the ini file lies in the root of the worker's own site. The
// next message is for the same mistake with another site's root.
constexpr const char* outside_message = "PHP runtime/probe/log files must be outside all public roots";
constexpr const char* every_root_message = "worker runtime must be outside every public root";
// The rows take the values just outside both ranges: 1023 and 1048577 bytes, 0 and 1001 ms.
constexpr const char* streaming_message =
    "PHP automatic streaming requires buffer_bytes 1024–1048576 and wait_ms 1–1000";
constexpr const char* limits_or_sites = "invalid limits or empty sites";
// The prefix is case-sensitive, so "TCP:" fails here. "tcp:localhost:9000" has the right form and
// fails later, when its address is parsed.
constexpr const char* lsapi_form = "LSAPI socket must be absolute unix: or loopback tcp:";
// System error text with its Linux number. Depending on the row it is the message itself or the
// cause beneath another message.
constexpr const char* enoent = "No such file or directory (os error 2)";
constexpr const char* enotdir = "Not a directory (os error 20)";

// The installed PHP-CGI executable and its digest by the system's own tool, for the pin cases.
const std::string real_php = "/usr/bin/php-cgi8.2";
// Takes the digest from a separate program, so the check does not rest on the project's own hash
// function. sha256sum prints the digest first, then the file name, so the first 64 characters are
// the digest. If the tool fails the result is empty, which the size check in the test catches.
std::string real_php_pin() {
  auto tool = testing::run({"sha256sum", real_php});
  return tool.exit_code == 0 ? tool.out.substr(0, 64) : std::string();
}

Change real_php_worker(std::string pin) {
  return worker([pin](auto&, auto& w) {
    w.binary = real_php;
    w.binary_sha256 = pin;
  });
}

// The services return results with different value types. Dropping the value lets all of them fit
// the one `direct` signature, and makes it harmless that a returned view may point into a
// temporary string.
template <class R>
Status status_of(R result) {
  if (!result) return std::move(result).error();
  return ok();
}

// All rows run in one test. A failed EXPECT lets the next row go on, while a failed ASSERT in the
// loop ends the test and leaves the later rows unchecked.
TEST(ValidateMessages, EveryMessageFromARealConfiguration) {
  // The rows with the installed executable need it on disk, so its absence stops the test here
  // with a clear reason.
  ASSERT_TRUE(std::filesystem::is_regular_file(real_php)) << real_php << " is part of the test set-up";
  const std::string pin = real_php_pin();
  // An empty pin would otherwise make those rows fail with the message about the 64-character pin.
  ASSERT_EQ(pin.size(), 64u);

  // A case changes the fixture's two valid sites and validates them, or calls one service
  // directly (for the messages a configuration cannot reach). An empty message means success.
  struct Case {
    // Printed with each failure, because many rows share the same expected message.
    std::string name;
    // Null in the rows that set `direct`, so it may be called only when `direct` is empty.
    Change change;
    std::string message;
    // Left empty, the causes are not checked at all; it does not mean that there must be none.
    std::string cause = "";
    // When set, it takes the place of both the change and the validation.
    std::function<Status()> direct = nullptr;
  };
  // The rows are built before any fixture exists, so a path in the temporary tree has to be read
  // from `fx` inside the closure. The pin of the installed executable is already known here and is
  // captured by value.
  const std::vector<Case> cases = {
      // PHP pool bounds, checked first, pooling on or off.
      {"pool connections 0", pool([](auto& p) { p.max_connections = 0; }), "PHP pool max_connections must be 1..128"},
      {"pool connections 129", pool([](auto& p) { p.max_connections = 129; p.enabled = false; }),
       "PHP pool max_connections must be 1..128"},
      {"pool idle", pool([](auto& p) { p.max_idle = 5; }), "PHP pool max_idle must not exceed max_connections"},
      {"pool idle timeout 9", pool([](auto& p) { p.idle_timeout_ms = 9; }), "PHP pool idle_timeout_ms must be 10..60000"},
      {"pool idle timeout 60001", pool([](auto& p) { p.idle_timeout_ms = 60001; }),
       "PHP pool idle_timeout_ms must be 10..60000"},
      {"pool age", pool([](auto& p) { p.max_connection_age_ms = 60001; }),
       "PHP pool max_connection_age_ms must be 10..60000"},
      {"pool requests 0", pool([](auto& p) { p.max_requests_per_connection = 0; }),
       "PHP pool max_requests_per_connection must be 1..65535"},
      {"pool requests 65536", pool([](auto& p) { p.max_requests_per_connection = 65536; }),
       "PHP pool max_requests_per_connection must be 1..65535"},
      // Streaming, whatever the modes.
      {"buffer 1023", top([](Config& c) { c.php_streaming.buffer_bytes = 1023; }), streaming_message},
      {"buffer 1048577", top([](Config& c) { c.php_streaming.buffer_bytes = 1048577; }), streaming_message},
      {"wait 0", top([](Config& c) { c.php_streaming.wait_ms = 0; }), streaming_message},
      {"wait 1001", top([](Config& c) { c.php_streaming.wait_ms = 1001; }), streaming_message},
      // Limits.
      {"no sites", top([](Config& c) { c.sites.clear(); }), limits_or_sites},
      {"php requests 0", top([](Config& c) { c.max_php_requests = 0; }), limits_or_sites},
      {"php requests 257", top([](Config& c) { c.max_php_requests = 257; }), limits_or_sites},
      {"timeout 0", top([](Config& c) { c.php_timeout_seconds = 0; }), limits_or_sites},
      {"timeout 301", top([](Config& c) { c.php_timeout_seconds = 301; }), limits_or_sites},
      {"body", top([](Config& c) { c.max_body_bytes = 67108865; }), limits_or_sites},
      {"output", top([](Config& c) { c.max_php_output_bytes = 134217729; }), limits_or_sites},
      {"buffered 0", top([](Config& c) { c.max_buffered_php_bytes = 0; }), limits_or_sites},
      {"buffered 8 GiB + 1", top([](Config& c) { c.max_buffered_php_bytes = 8589934593; }), limits_or_sites},
      // Roots, before the count of managed sites.
      {"missing root", site_a([](SiteConfig& s) { s.root += "/missing"; }), enoent},
      {"missing root before the count", managed_sites(17, true), enoent},
      {"seventeen managed sites", managed_sites(17), "at most sixteen managed PHP sites"},
      // Hosts.
      {"no hosts", hosts({}, {"b.test"}), "site needs hosts"},
      {"host with port", hosts({"example.com:8080"}, {"b.test"}), "site hosts must omit ports"},
      {"bracketed host with port", hosts({"[::1]:443"}, {"b.test"}), "site hosts must omit ports"},
      {"duplicate across sites", hosts({"Example.COM."}, {"example.com"}), "invalid or duplicate host"},
      {"duplicate IPv6", hosts({"[::1]"}, {"0:0::1"}), "invalid or duplicate host"},
      {"duplicate IPv4-mapped", hosts({"::ffff:127.0.0.1"}, {"[::FFFF:7f00:1]"}), "invalid or duplicate host"},
      {"duplicate in one site", hosts({"a.test", "A.TEST"}, {"b.test"}), "invalid or duplicate host"},
      {"wildcard outside an import", hosts({"*.example.com"}, {"b.test"}), "invalid authority"},
      {"space in host", hosts({"a b"}, {"b.test"}), "invalid authority"},
      {"only dots", hosts({"..."}, {"b.test"}), "invalid authority"},
      {"user info", hosts({"me@a.test"}, {"b.test"}), "invalid authority"},
      {"bad bracketed address", hosts({"[zz"}, {"b.test"}), "invalid IPv6 authority"},
      {"bad host pattern", imported_hosts({"bad!*.test"}), "invalid ServerName/ServerAlias host pattern"},
      {"imported IPv6 name", imported_hosts({"::1"}), "invalid ServerName/ServerAlias host pattern"},
      // Site PHP endpoints.
      {"worker and endpoint",
       [](const ValidateFixture& fx, Config& c) {
         // The worker and the loopback endpoint are each acceptable alone, so the combination is
         // what gets refused.
         c.sites[0].php_worker = fx.worker();
         c.sites[0].php_fpm_socket = "tcp:127.0.0.1:9000";
       },
       "php_worker is mutually exclusive with external PHP endpoints"},
      {"both endpoints",
       site_a([](SiteConfig& s) {
         // Two valid loopback addresses on different ports, so neither field has an error of its
         // own that could be reported instead.
         s.lsphp_socket = "tcp:127.0.0.1:9000";
         s.php_fpm_socket = "tcp:127.0.0.1:9001";
       }),
       "lsphp_socket and php_fpm_socket are mutually exclusive"},
      {"lsapi short", lsapi("tcp"), lsapi_form},
      {"lsapi capital prefix", lsapi("TCP:127.0.0.1:9000"), lsapi_form},
      {"lsapi relative unix", lsapi("unix:lsphp.sock"), lsapi_form},
      {"lsapi bare unix", lsapi("unix:"), lsapi_form},
      {"lsapi host name", lsapi("tcp:localhost:9000"), "invalid socket address syntax"},
      {"lsapi remote", lsapi("tcp:10.0.0.1:9000"), "LSAPI TCP endpoint must be loopback"},
      {"lsapi port 0", lsapi("tcp:127.0.0.1:0"), "LSAPI TCP endpoint must be loopback"},
      {"lsapi unix", lsapi("unix:/run/lsphp.sock"), "Unix LSAPI sockets unavailable; use loopback TCP"},
      {"fpm host name", fpm("tcp:localhost:9000"), "PHP-FPM tcp: endpoint must be a literal IP:port",
       "invalid socket address syntax"},
      {"fpm remote", fpm("tcp:[2001:db8::1]:9000"), "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"fpm port 0", fpm("tcp:127.0.0.1:0"), "PHP-FPM TCP endpoint must be loopback with a non-zero port"},
      {"fpm unix", fpm("unix:/run/php-fpm.sock"), "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"fpm bare unix", fpm("unix"), "php_fpm_socket must begin unix:/ or tcp:"},
      {"fpm relative unix", fpm("unix:x"), "Unix PHP sockets are unavailable on this platform; use loopback tcp:"},
      {"fpm bare", fpm("127.0.0.1:9000"), "php_fpm_socket must begin unix:/ or tcp:"},
      // Managed worker settings, in the order they are checked.
      {"kind fpm", worker([](auto&, auto& w) { w.kind = "fpm"; }),
       "managed FPM/LSAPI are Unix-only; Windows uses native PHP-CGI FastCGI"},
      {"kind lsapi", worker([](auto&, auto& w) { w.kind = "lsapi"; }),
       "managed FPM/LSAPI are Unix-only; Windows uses native PHP-CGI FastCGI"},
      {"kind CGI", worker([](auto&, auto& w) { w.kind = "CGI"; }), "php_worker kind must be fpm, lsapi or cgi"},
      {"binary relative", worker([](auto&, auto& w) { w.binary = "php/php-cgi"; }), trusted},
      {"binary semicolon", worker([](auto&, auto& w) { w.binary += ";x"; }), trusted},
      {"binary not utf-8", worker([](auto&, auto& w) { w.binary += "\xff"; }), trusted},
      {"binary missing", worker([](auto&, auto& w) { w.binary += ".missing"; }), trusted},
      {"binary a directory", worker([](const auto& fx, auto& w) { w.binary = fx.path("php"); }), trusted},
      {"binary a link",
       worker([](const auto& fx, auto& w) {
         // The link leads to the fixture's own executable, whose content fits the pin. The refusal
         // must therefore come from the path being a link.
         fs::create_symlink(fx.binary, fx.path("php/link"));
         w.binary = fx.path("php/link");
       }),
       trusted},
      {"binary a fifo",
       worker([](const auto& fx, auto& w) {
         // Opening a FIFO for reading normally waits for a writer, so the file type has to be
         // checked before the file is hashed, or this row would hang. ASSERT leaves only this
         // closure, which has to return void for it to compile.
         ASSERT_EQ(::mkfifo(fx.path("php/fifo").c_str(), 0700), 0);
         w.binary = fx.path("php/fifo");
       }),
       trusted},
      {"runtime relative", worker([](auto&, auto& w) { w.runtime_dir = "run/a"; }), trusted},
      {"runtime quote", worker([](auto&, auto& w) { w.runtime_dir += "\"x"; }), trusted},
      {"runtime line feed", worker([](auto&, auto& w) { w.runtime_dir += "\nx"; }), trusted},
      {"pin short", worker([](auto&, auto& w) { w.binary_sha256.pop_back(); }), pin_message},
      {"pin not hex", worker([](auto&, auto& w) { w.binary_sha256[0] = 'g'; }), pin_message},
      {"version 8.1 without opt-in", worker([](auto&, auto& w) { w.expected_version = "8.1.2"; }), version_message},
      {"version 8.6", worker([](auto&, auto& w) { w.expected_version = "8.6.0"; }), version_message},
      {"version two parts", worker([](auto&, auto& w) { w.expected_version = "8.2"; }), version_message},
      {"version long patch", worker([](auto&, auto& w) { w.expected_version = "8.2.12345"; }), version_message},
      {"version 7.3 legacy", worker([](auto&, auto& w) {
         // The opt-in is on and the version is still refused, so it does not open the way to every
         // old release. The 8.1.2 row shows the same message with the opt-in off.
         w.expected_version = "7.3.1";
         w.allow_legacy = true;
       }),
       version_message},
      {"two children", worker([](auto&, auto& w) { w.max_children = 2; }), limits_message},
      {"no children", worker([](auto&, auto& w) { w.max_children = 0; }), limits_message},
      {"startup 1", worker([](auto&, auto& w) { w.startup_seconds = 1; }), limits_message},
      {"startup 121", worker([](auto&, auto& w) { w.startup_seconds = 121; }), limits_message},
      {"restarts 21", worker([](auto&, auto& w) { w.max_restarts = 21; }), limits_message},
      {"window 9", worker([](auto&, auto& w) { w.restart_window_seconds = 9; }), limits_message},
      {"backoff 31", worker([](auto&, auto& w) { w.restart_backoff_seconds = 31; }), limits_message},
      {"memory 63", worker([](auto&, auto& w) { w.memory_limit_mib = 63; }), limits_message},
      {"memory 1025", worker([](auto&, auto& w) { w.memory_limit_mib = 1025; }), limits_message},
      {"request timeout 301", worker([](auto&, auto& w) { w.request_timeout_seconds = 301; }), limits_message},
      {"33 modules", worker([](auto&, auto& w) { w.required_modules.assign(33, "m"); }), "invalid required PHP modules"},
      {"empty module", worker([](auto&, auto& w) { w.required_modules.push_back(""); }), "invalid required PHP modules"},
      {"81-byte module", worker([](auto&, auto& w) { w.required_modules.push_back(std::string(81, 'm')); }),
       "invalid required PHP modules"},
      {"dotted module", worker([](auto&, auto& w) { w.required_modules.push_back("pdo.mysql"); }),
       "invalid required PHP modules"},
      {"ini relative", worker([](auto&, auto& w) { w.ini = "php.ini"; }), ini_message},
      {"ini missing", worker([](const auto& fx, auto& w) { w.ini = fx.path("php/none.ini"); }), ini_message},
      {"ini a directory", worker([](const auto& fx, auto& w) { w.ini = fx.path("php"); }), ini_message},
      {"ini a link",
       worker([](const auto& fx, auto& w) {
         // The target is an existing regular file, which leaves the link as the only reason to
         // refuse the path.
         fx.tmp.write("php/real.ini", "x=1\n");
         fs::create_symlink(fx.path("php/real.ini"), fx.path("php/link.ini"));
         w.ini = fx.path("php/link.ini");
       }),
       ini_message},
      {"local profile 64 KiB + 1", worker([](auto&, auto& w) { w.local_ini_profile = std::string(65537, 'x'); }),
       "local PHP INI profile exceeds 64 KiB or contains NUL"},
      {"local profile NUL", worker([](auto&, auto& w) { w.local_ini_profile = std::string("a\0b", 3); }),
       "local PHP INI profile exceeds 64 KiB or contains NUL"},
      {"runtime in own root", worker([](const auto& fx, auto& w) { w.runtime_dir = fx.root_a + "/run/php"; }),
       outside_message},
      {"runtime in own root through ..",
       worker([](const auto& fx, auto& w) { w.runtime_dir = fx.path("new/../www/a/run"); }), outside_message},
      {"ini in own root",
       worker([](const auto& fx, auto& w) { w.ini = fx.tmp.write("www/a/php.ini", "x=1\n").string(); }),
       outside_message},
      {"pin mismatch", worker([](auto&, auto& w) { w.binary_sha256 = std::string(64, 'A'); }),
       "PHP executable hash does not match the configured pin"},
      // Runtime directories across sites.
      {"shared runtime directory",
       [](const ValidateFixture& fx, Config& c) {
         // Both texts name one directory, "run/x" and "run/./x/", so the comparison must work on
         // normalised paths and not on the strings. The row does not create the directory.
         c.sites[0].php_worker = fx.worker("run/x");
         c.sites[1].php_worker = fx.worker("run/./x/");
       },
       "managed PHP sites need separate runtime directories"},
      {"runtime in another site's root",
       [](const ValidateFixture& fx, Config& c) {
         c.sites[0].php_worker = fx.worker();
         // This path is outside the worker's own root, so the check for a single site lets it
         // through. Only the comparison with the roots of all sites finds it.
         c.sites[0].php_worker->runtime_dir = fx.root_b + "/php-run";
       },
       every_root_message},
      {"ini in another site's root",
       [](const ValidateFixture& fx, Config& c) {
         c.sites[0].php_worker = fx.worker();
         // The file is really created, since an ini path that does not exist would fail earlier
         // with its own message.
         c.sites[0].php_worker->ini = fx.tmp.write("www/b/php.ini", "x=1\n").string();
       },
       every_root_message},
      // Directories and access files.
      {"root is a file",
       [](const ValidateFixture& fx, Config& c) { c.sites[0].root = fx.tmp.write("file", "x").string(); }, enotdir},
      {"directory policy missing",
       [](const ValidateFixture& fx, Config& c) {
         c.use_explicit_listeners = true;
         // Nothing creates this path, so opening it fails. The row expects the general message,
         // with the system error kept as its cause.
         c.sites[0].directory_policies.push_back(DirectoryPolicy{fx.path("gone"), ""});
       },
       "cannot open Directory policy target", enoent},
      {"rewrite rules too long", site_a([](SiteConfig& s) { s.rewrite_rules = std::string(65537, '#'); }),
       ".htaccess exceeds 64 KiB"},
      {"rewrite rules malformed",
       site_a([](SiteConfig& s) { s.rewrite_rules = "RewriteEngine On\nRewriteRule ^old$ new.html\n"; }),
       "unsupported or malformed directive at line 2: RewriteRule"},
      {"acme root a file",
       [](const ValidateFixture& fx, Config& c) { c.sites[1].acme_root = fx.tmp.write("acme", "x").string(); }, enotdir},
      {"acme root missing",
       [](const ValidateFixture& fx, Config& c) { c.sites[1].acme_root = fx.path("acme-missing"); }, enoent},
      {"root access file too long",
       [](const ValidateFixture& fx, Config&) { fx.tmp.write("www/b/.htaccess", std::string(65537, '#')); },
       "invalid .htaccess", ".htaccess exceeds 64 KiB"},
      {"root access file malformed",
       [](const ValidateFixture& fx, Config&) { fx.tmp.write("www/b/.htaccess", "# ok\nOptions +Indexes\n"); },
       "invalid .htaccess", "unsupported or malformed directive at line 2: Options"},
      // The real PHP-CGI executable against its pin, in either letter case.
      {"real php-cgi", real_php_worker(pin), ""},
      {"real php-cgi, upper-case pin", real_php_worker(upper(pin)), ""},
      {"real php-cgi, wrong pin", real_php_worker(std::string(64, 'f')),
       "PHP executable hash does not match the configured pin"},
      // Services whose messages no configuration reaches.
      {"authority port", nullptr, "invalid authority port", "invalid digit found in string",
       [] { return status_of(parse_host_authority("alpha:1:2")); }},
      {"authority", nullptr, "invalid authority", "", [] { return status_of(parse_host_authority(":80")); }},
      {"IPv6 authority", nullptr, "invalid IPv6 authority", "", [] { return status_of(parse_host_authority("[zz]")); }},
      {"unicode", nullptr, "PHP paths must be valid Unicode", "", [] { return status_of(php_path_to_utf8("/srv/\xff")); }},
      {"no ancestor", nullptr, "runtime has no existing ancestor", "",
       [] { return status_of(nearest_existing_ancestor("relative/run")); }},
      {"fpm endpoint", nullptr, "PHP-FPM tcp: endpoint must be a literal IP:port", "invalid socket address syntax",
       [] { return status_of(parse_php_endpoint("tcp:127.0.0.1")); }},
  };

  for (const auto& c : cases) {
    // Each row gets a new tree, so files, links and access files left by one row cannot change the
    // result of another.
    ValidateFixture fx;
    Status st = ok();
    // Direct rows have no change to apply, and calling an empty std::function would throw.
    if (c.direct) {
      st = c.direct();
    } else {
      Config config = fx.base();
      // Must come before validation: besides editing the configuration, a change may write files
      // that validation then reads, such as the .htaccess in the second root.
      c.change(fx, config);
      st = validate(config);
    }
    // Rows that expect success stop here, as there is no error to read.
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
      continue;
    }
    // Stops the test if validation unexpectedly succeeded, because the checks below read the
    // error.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    if (!c.cause.empty()) {
      // Compares the whole list, so a second cause fails the row just as a wrong one does.
      EXPECT_EQ(st.error().causes(), std::vector<std::string>{c.cause}) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestro
