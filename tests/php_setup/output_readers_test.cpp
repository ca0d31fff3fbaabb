// The readers of PHP's diagnostic output, the module lists of a site profile and the shape of the
// doctor's report.
#include <gtest/gtest.h>

#include "php_setup/php_setup.hpp"

namespace kestro::php_setup {
namespace {

std::string reader_error_text(const Error& error) {
  return error.message();
}

TEST(PhpVersionBanner, Cases) {
  struct Case {
    std::string name;
    std::string output;
    std::string version;  // empty when the banner is refused
    std::string sapi_or_error;
  };
  // Four bytes of "8.4." and sixty nines make 64, the longest version accepted; the case after it
  // adds one more nine.
  const std::string version64 = "8.4." + std::string(60, '9');
  // The first line that begins with "PHP " decides, even when a good banner follows: "PHP
  // Warning:" is read as a version and found malformed. The version is judged before the SAPI, so
  // "PHP 8.5" without parentheses is malformed rather than missing its SAPI. An em space may end
  // the version but cannot stand after "PHP". That literal is split after \x83 because a hex
  // escape would otherwise take in the 8 that follows.
  const std::vector<Case> cases = {
      {"CLI banner", "PHP 8.4.3 (cli) (built: Jan 7 2025 10:00:00) (NTS)\nCopyright (c) The PHP Group\n", "8.4.3",
       "cli"},
      {"after other lines, CRLF", "Content-type: text/html\r\n\r\nPHP 8.3.12-dev (fpm-fcgi) (built: x)\r\n",
       "8.3.12-dev", "fpm-fcgi"},
      {"release candidate, no final line feed", "PHP 8.5.0RC1 (litespeed)", "8.5.0RC1", "litespeed"},
      {"Unicode white space between words",
       "PHP\xe2\x80\x83"
       "8.2.1\xc2\xa0(cgi-fcgi)\n",
       "", "not a PHP version response"},
      {"em space after the version", "PHP 8.2.1\xe2\x80\x83(cgi-fcgi)\n", "8.2.1", "cgi-fcgi"},
      {"64-byte version", "PHP " + version64 + " (cli)\n", version64, "cli"},
      {"65-byte version", "PHP " + version64 + "9 (cli)\n", "", "malformed PHP version"},
      {"nothing", "", "", "not a PHP version response"},
      {"lower case", "php 8.4.3 (cli)\n", "", "not a PHP version response"},
      {"no version word", "PHP \nPHP 8.4.3 (cli)\n", "", "missing PHP version"},
      {"warning first", "PHP Warning:  Module \"x\" is already loaded\nPHP 8.4.3 (cli)\n", "", "malformed PHP version"},
      {"two version parts", "PHP 8.5 (cli)\n", "", "malformed PHP version"},
      {"letters in the minor part", "PHP 8.x.1 (cli)\n", "", "malformed PHP version"},
      {"malformed before a missing SAPI", "PHP 8.5\n", "", "malformed PHP version"},
      {"no parentheses", "PHP 8.4.3\n", "", "missing PHP SAPI"},
      {"no closing parenthesis", "PHP 8.4.3 (cli\n", "", "missing PHP SAPI"},
      {"upper-case SAPI", "PHP 8.4.3 (CLI)\n", "", "unsupported PHP SAPI"},
      {"phpdbg", "PHP 8.4.3 (phpdbg)\n", "", "unsupported PHP SAPI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto banner = parse_php_version_banner(c.output);
    // An empty version marks a refusal, and the last field then holds the error text instead of
    // the SAPI.
    if (c.version.empty()) {
      ASSERT_FALSE(banner);
      EXPECT_EQ(reader_error_text(banner.error()), c.sapi_or_error);
    } else {
      ASSERT_TRUE(banner) << banner.error().message();
      EXPECT_EQ(*banner, (PhpVersionBanner{c.version, c.sapi_or_error}));
    }
  }
}

// Covers the raw list as PHP prints it. Order and duplicates are kept at this stage, as the case
// with two mbstring lines shows; the sorted list without duplicates appears in the probe's report.
TEST(PhpModuleInventory, Cases) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> modules;  // empty when refused
    std::string error;
  };
  std::string names256, names257;
  // The first 256 names, m0 to m255, go to one string and m256 alone to the other. Joining them on
  // the next line gives two inputs that differ by a single name, one on each side of the limit.
  for (int i = 0; i < 257; ++i) (i < 256 ? names256 : names257) += "m" + std::to_string(i) + "\n";
  names257 = names256 + names257;
  std::vector<std::string> expected256;
  for (int i = 0; i < 256; ++i) expected256.push_back("m" + std::to_string(i));
  const std::string name80(80, 'a');
  // The header must fill its line apart from white space around it, and [Zend Modules] ends the
  // list. Any other bracketed line is taken for a module name and refused for its characters. A
  // name may hold spaces, dashes and underscores but no dot, and may have 80 bytes but not 81.
  const std::vector<Case> cases = {
      {"PHP's own form",
       "[PHP Modules]\nCore\ndate\nZend OPcache\n\n[Zend Modules]\nZend OPcache\n\n",
       {"Core", "date", "Zend OPcache"},
       ""},
      {"indented header, CRLF, blank lines",
       "  [PHP Modules]  \r\n\r\n  mbstring\r\nmbstring\r\nCurl\r\n",
       {"mbstring", "mbstring", "Curl"},
       ""},
      {"80 bytes, dash and underscore", "[PHP Modules]\n" + name80 + "\nsome-mod_x\n", {name80, "some-mod_x"}, ""},
      {"256 names", "[PHP Modules]\n" + names256, expected256, ""},
      {"257 names", "[PHP Modules]\n" + names257, {}, "too many PHP modules"},
      {"no header", "Core\ndate\n", {}, "runtime did not return a PHP module inventory"},
      {"header inside a line", "x [PHP Modules]\nCore\n", {}, "runtime did not return a PHP module inventory"},
      {"nothing listed", "[PHP Modules]\n[Zend Modules]\nZend OPcache\n", {}, "empty PHP module inventory"},
      {"a dot", "[PHP Modules]\nCore\nmod.so\n", {}, "invalid module inventory entry"},
      {"81 bytes", "[PHP Modules]\n" + name80 + "b\n", {}, "invalid module inventory entry"},
      {"another section", "[PHP Modules]\nCore\n[Other]\n", {}, "invalid module inventory entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto modules = parse_module_inventory(c.output);
    // The error text decides which way a case goes: when it is empty the list must match, order
    // included.
    if (c.error.empty()) {
      ASSERT_TRUE(modules) << modules.error().message();
      EXPECT_EQ(*modules, c.modules);
    } else {
      ASSERT_FALSE(modules);
      EXPECT_EQ(reader_error_text(modules.error()), c.error);
    }
  }
}

// A line matches when it starts with the exact key followed by " => ". Anything else is no match,
// such as a second space before the arrow, other letter case or the HTML form.
TEST(PhpinfoValue, Cases) {
  struct Case {
    std::string name;
    std::string output;
    std::string key;
    std::optional<std::string> value;
  };
  // One byte over the limit of 4096, so that substr(1) yields a value of exactly the longest
  // length accepted.
  const std::string long_value(4097, 'v');
  // An unusable value does not end the search: a line whose value holds "<" or is too long is
  // passed over, and a later line with the same key is used. A key with nothing after the arrow
  // gives an empty string, which differs from no value at all. The value begins after the first
  // arrow, so "a => b" survives whole.
  const std::vector<Case> cases = {
      {"plain", "PHP Version => 8.2.1\nLoaded Configuration File => /etc/php/php.ini\n", "Loaded Configuration File",
       "/etc/php/php.ini"},
      {"CRLF dropped, trailing spaces kept", "Loaded Configuration File => /x.ini  \r\n", "Loaded Configuration File",
       "/x.ini  "},
      {"(none) as it stands", "Loaded Configuration File => (none)\n", "Loaded Configuration File", "(none)"},
      {"empty value", "Scan this dir for additional .ini files => \n", "Scan this dir for additional .ini files", ""},
      {"two spaces before the arrow", "Loaded Configuration File  => /x.ini\n", "Loaded Configuration File",
       std::nullopt},
      {"case counts", "loaded configuration file => /x.ini\n", "Loaded Configuration File", std::nullopt},
      {"'<' passed over for a later line", "Loaded Configuration File => <i>no</i>\nLoaded Configuration File => /y\n",
       "Loaded Configuration File", "/y"},
      {"over 4096 bytes passed over",
       "Loaded Configuration File => " + long_value + "\nLoaded Configuration File => /z\n",
       "Loaded Configuration File", "/z"},
      {"4096 bytes", "k => " + long_value.substr(1) + "\n", "k", long_value.substr(1)},
      {"first of a multi-line value", "Additional .ini files parsed => /a.ini,\n/b.ini\n",
       "Additional .ini files parsed", "/a.ini,"},
      {"the value may hold the arrow", "k => a => b\n", "k", "a => b"},
      {"HTML form",
       "<tr><td class=\"e\">Loaded Configuration File </td><td class=\"v\">/etc/php/8.2/cgi/php.ini </td></tr>\n",
       "Loaded Configuration File", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_phpinfo_value(c.output, c.key), c.value);
  }
}

TEST(PhpRequiredModules, ProfilesAndMissingNames) {
  using List = std::vector<std::string>;
  // Without names of its own the generic profile falls back to these four modules.
  EXPECT_EQ(required_php_modules("generic", {}), (List{"fileinfo", "mbstring", "mysqli", "openssl"}));
  // A name given for the generic profile replaces the four defaults instead of joining them.
  EXPECT_EQ(required_php_modules("generic", {"intl"}), (List{"intl"}));
  // Names are put in lower case before duplicates are dropped, so "Intl" and "intl" become one,
  // and the result is sorted.
  EXPECT_EQ(required_php_modules("generic", {"Intl", "intl", "APCu"}), (List{"apcu", "intl"}));
  EXPECT_EQ(required_php_modules("wordpress", {}),
            (List{"curl", "dom", "fileinfo", "mbstring", "mysqli", "openssl", "xml", "zip"}));
  // For WordPress the given names join the fixed eight: curl is already among them and redis is
  // new, which makes nine.
  EXPECT_EQ(required_php_modules("wordpress", {"Redis", "curl"}),
            (List{"curl", "dom", "fileinfo", "mbstring", "mysqli", "openssl", "redis", "xml", "zip"}));

  // The comparison ignores case, so "MySQLi" satisfies mysqli. Modules that are loaded but not
  // required, such as Core, have no effect.
  EXPECT_EQ(missing_modules({"mysqli", "curl", "zip"}, {"MySQLi", "Core"}), (List{"curl", "zip"}));
  EXPECT_EQ(missing_modules(wordpress_php_modules(), {}), wordpress_php_modules());
  EXPECT_EQ(missing_modules({}, {"Core"}), List{});
}

// True when every object in `value` lists its keys in ascending byte order.
bool keys_sorted(const Json& value) {
  // An array has no keys of its own, so the question passes to its elements; a plain value further
  // down counts as sorted.
  if (value.is_array()) return std::all_of(value.begin(), value.end(), keys_sorted);
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    // The comparison is strict, so a repeated key fails too. The flag exempts the first key, since
    // an empty one would otherwise be compared with the empty starting value and fail.
    if (!first && !(previous < key)) return false;
    if (!keys_sorted(member)) return false;
    previous = key;
    first = false;
  }
  return true;
}

// Fills just some of the fields, so the document also shows how unset ones are written.
TEST(PhpDoctorReport, KeysSortedAndPathsUnicode) {
  RuntimeReport runtime;
  runtime.binary = "/opt/php/bin/php-cgi";
  runtime.backend = "fpm";
  runtime.version = "8.3.4";
  runtime.modules = {"Core", "curl"};
  EndpointReport endpoint;
  endpoint.endpoint = "tcp:127.0.0.1:9000";
  endpoint.backend = "lsapi";
  endpoint.diagnostic = "connection timed out; check the worker's listen setting";
  PhpDoctorReport report;
  report.runtimes = {runtime};
  report.endpoints = {endpoint};
  report.host_architecture = "x86_64";
  report.managed_required_modules = required_php_modules("generic", {});
  report.site_profile = "generic";

  auto document = to_json(report);
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_TRUE(keys_sorted(*document)) << document->dump(2);
  // These two counts fix the number of keys in the report and in a runtime. A new field in either
  // has to raise its count here.
  EXPECT_EQ(document->size(), 12u);
  EXPECT_EQ((*document)["runtimes"][0].size(), 12u);
  EXPECT_EQ(
      (*document)["endpoints"][0],
      Json::parse(
          R"({"backend":"lsapi","diagnostic":"connection timed out; check the worker's listen setting",)"
          R"("endpoint":"tcp:127.0.0.1:9000","reachable":false,)"
          R"("verification":"transport connection only; runtime version and protocol are not attested by an open socket"})"));
  // An unset path reads as null in the document, not as an empty string.
  EXPECT_EQ((*document)["generated_config"], nullptr);
  EXPECT_EQ((*document)["runtimes"][0]["loaded_ini"], nullptr);

  // Setting the path gives the loop below an existing string to point at. The conversion that
  // follows must succeed, which ties the later refusals to the bad byte alone.
  report.generated_config = "/srv/site.toml";
  ASSERT_TRUE(to_json(report));
  // Spoils one path at a time and puts it back at the end of the round, so the second round tests
  // the generated config with a good binary path beside it.
  for (std::string* path : {&report.runtimes[0].binary, &*report.generated_config}) {
    // A copy, not a reference, because the next line overwrites the string it comes from. The byte
    // 0xFF cannot occur in UTF-8.
    const std::string good = *path;
    *path = "/srv/\xff";
    auto refused = to_json(report);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
    *path = good;
  }
}

}  // namespace
}  // namespace kestro::php_setup
