// PHP versions and series, runtime-relative paths, catalog entry points and the host minimum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "php_runtime/php_runtime.hpp"
#include "php_runtime/php_runtime_platform.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using kestro::testing::TempDir;

// Also the answer of check_php_series to malformed text: "8" and "8.05" get this message, while
// "8.6" is well formed but not supported and gets kSeries.
constexpr const char* kExact = "PHP version must be an exact stable semantic version";
constexpr const char* kSeries = "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended";

// Empty means success, so a table can hold accepted and refused inputs side by side.
template <class T>
std::string rules_message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

TEST(PhpVersions, ExactVersions) {
  struct Case {
    std::string text;
    std::optional<PhpVersion> version;  // nullopt: refused
  };
  // A version is exactly three numbers of at most five digits: 99999 passes and 100000 does not. A
  // lone 0 is fine, but a leading zero is not. Signs, suffixes and surrounding spaces are refused,
  // not trimmed.
  const std::vector<Case> cases = {
      {"8.5.0", PhpVersion{8, 5, 0}},
      {"8.4.12", PhpVersion{8, 4, 12}},
      {"99999.0.0", PhpVersion{99999, 0, 0}},
      {"0.0.0", PhpVersion{0, 0, 0}},
      {"8.5", std::nullopt},
      {"8.5.0.1", std::nullopt},
      {"8.5.01", std::nullopt},
      {"08.5.0", std::nullopt},
      {"8.5.0-dev", std::nullopt},
      {"+8.5.0", std::nullopt},
      {"100000.0.0", std::nullopt},
      {"8..0", std::nullopt},
      {"8.5.", std::nullopt},
      {"", std::nullopt},
      {" 8.5.0", std::nullopt},
      {"8.5.0 ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_exact_php_version(c.text);
    if (c.version) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.version) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), kExact) << c.text;
      // The refusal stands alone, with no inner number-parsing error attached to it.
      EXPECT_TRUE(parsed.error().causes().empty());
    }
  }
}

TEST(PhpVersions, Series) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // "8.10" is well formed and means minor version ten, not one, so it fails as an unsupported
  // series. "8.5.1" has one part too many and fails earlier, on its form.
  const std::vector<Case> cases = {
      {"8.5", ""},      {"8.0", ""},       {"7.4", ""},      {"8.1", ""},    {"8.6", kSeries},  {"9.0", kSeries},
      {"7.3", kSeries}, {"8.10", kSeries}, {"0.0", kSeries}, {"8", kExact},  {"8.5.1", kExact}, {"08.5", kExact},
      {"8.05", kExact}, {"8.5 ", kExact},  {"", kExact},     {"8.", kExact},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_message(check_php_series(c.text)), c.message) << c.text;
  EXPECT_EQ(*check_php_series("7.4"), (PhpSeries{7, 4}));
}

TEST(RuntimePaths, ArchivePathRule) {
  constexpr const char* kPath = "unsafe PHP archive path";
  constexpr const char* kComponent = "unsafe PHP archive path component";
  constexpr const char* kReserved = "reserved Windows PHP archive path";
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  };
  // Three kinds of refusal. The whole path fails when it is empty, longer than 512 bytes, starts
  // or ends with a slash, or holds a backslash, colon or NUL. A component fails when it is empty,
  // "." or "..", ends in a dot or space, exceeds 180 bytes, or has a forbidden character. Device
  // names are matched without regard to case on the part before the first dot, so "con.txt" is
  // reserved but "console" and "com10" are not. The NUL case passes its length, 5, since the
  // literal would otherwise stop at "php".
  const std::vector<Case> cases = {
      {"php/.htaccess", ""},
      {"php/ext/a.b.c", ""},
      {"ext/com10", ""},
      {"ext/com0", ""},
      {"ext/console", ""},
      {"ext/nul-config", ""},
      {"php\x7f", ""},  // DEL is the last byte the rule lets through
      {std::string(180, 'a'), ""},
      {std::string(179, 'a') + "/" + std::string(180, 'b') + "/" + std::string(151, 'c'), ""},  // 512 bytes
      {"", kPath},
      {std::string(179, 'a') + "/" + std::string(180, 'b') + "/" + std::string(152, 'c'), kPath},  // 513
      {"/php.exe", kPath},
      {"php/", kPath},
      {"php\\x", kPath},
      {"C:x", kPath},
      {std::string("php\0x", 5), kPath},
      {"php/../x", kComponent},
      {"php//x", kComponent},
      {"./php.exe", kComponent},
      {"a/./b", kComponent},
      {"php/x.", kComponent},
      {"php/x ", kComponent},
      {std::string(181, 'a'), kComponent},
      {"php/caf\xc3\xa9", kComponent},
      {"php/a\tb", kComponent},
      {"php/a*b", kComponent},
      {"php/a?b", kComponent},
      {"php/a<b", kComponent},
      {"php/a\"b", kComponent},
      {"php/a|b", kComponent},
      {"ext/con.txt", kReserved},
      {"ext/Aux", kReserved},
      {"ext/com1.dll", kReserved},
      {"lpt9", kReserved},
      {"CLOCK$/x", kReserved},
      {"ext/conout$.log", kReserved},
  };
  for (const auto& c : cases) {
    auto checked = check_archive_path(c.path);
    EXPECT_EQ(rules_message(checked), c.message) << c.path;
    // An accepted path comes back unchanged; the rule judges it and does not normalize it.
    if (checked) {
      EXPECT_EQ(*checked, c.path);
    }
  }
}

TEST(RuntimePaths, CatalogEntrypoints) {
  TempDir tmp;
  tmp.write("php/php-cgi", "elf");
  tmp.mkdir("php/ext");
  // The link leads to a regular file that is itself accepted, so the refusal below is about the
  // link.
  ASSERT_EQ(::symlink("php-cgi", (tmp.path() / "php/link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has to
  // be known before any such open.
  ASSERT_EQ(::mkfifo((tmp.path() / "php/fifo").c_str(), 0600), 0);
  const std::string base = (tmp.path() / "php").string();
  constexpr const char* kNotFile = "catalog entrypoint must be a regular file";
  struct Case {
    std::string relative;
    std::string message;
  };
  // "../php/php-cgi" would lead back to the accepted file, yet the path rule refuses it. A missing
  // file gives the system's own error text, not the one for a wrong kind of file.
  const std::vector<Case> cases = {
      {"php-cgi", ""},
      {"ext", kNotFile},
      {"link", kNotFile},
      {"fifo", kNotFile},
      {"missing", "No such file or directory (os error 2)"},
      {"../php/php-cgi", "unsafe PHP archive path component"},  // refused before any lookup
      {"/etc/passwd", "unsafe PHP archive path"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules_message(resolve_catalog_entrypoint(base, c.relative)), c.message) << c.relative;
  EXPECT_EQ(*resolve_catalog_entrypoint(base, "php-cgi"), base + "/php-cgi");
  // A trailing slash on the base must not end up doubled in the result.
  EXPECT_EQ(*resolve_catalog_entrypoint(base + "/", "php-cgi"), base + "/php-cgi");
}

TEST(HostMinimum, AgainstKernelReleases) {
  constexpr const char* kBad = "invalid platform prerequisite version";
  constexpr const char* kNewer = "PHP runtime requires a newer host platform/libc version";
  struct Case {
    std::string os, libc;
    std::optional<std::string> minimum;
    std::string release;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"linux", "gnu", "6.1", "6.1.0-18-amd64", ""},
      {"linux", "gnu", "6.1.0", "6.1.0-18-amd64", ""},
      {"linux", "gnu", "5.15.0", "6.1.0-18-amd64", ""},
      {"linux", "gnu", "6.1.0.1", "6.1.0-18-amd64", kNewer},  // the host's fourth component is 0
      {"linux", "gnu", "6.2", "6.1.0-18-amd64", kNewer},
      {"linux", "gnu", "6.9.12", "6.10.0", ""},  // numbers, not text
      {"linux", "gnu", "6.10", "6.9.12", kNewer},
      {"linux", "gnu", "7", "6.18.44-fc-v2771", kNewer},
      {"linux", "gnu", "6.1.0", "6.1.0+", ""},
      {"linux", "musl", std::nullopt, "6.1.0", ""},  // no minimum: libc is not looked at
      {"windows", "gnu", std::nullopt, "6.1.0", "PHP runtime minimum describes another operating system"},
      {"Linux", "gnu", "6.1", "6.1.0", "PHP runtime minimum describes another operating system"},
      {"linux", "musl", "6.1", "6.1.0", "invalid Windows PHP runtime ABI"},
      {"linux", "msvc", "6.1", "6.1.0", "invalid Windows PHP runtime ABI"},
      {"linux", "musl", "6..1", "6.1.0", kBad},  // the minimum is judged before the libc
      {"linux", "gnu", "", "6.1.0", kBad},
      {"linux", "gnu", "6.1.", "6.1.0", kBad},
      {"linux", "gnu", "1.2.3.4.5", "6.1.0", kBad},
      {"linux", "gnu", "1234567", "6.1.0", kBad},
      {"linux", "gnu", "+6.1", "6.1.0", kBad},
      {"linux", "gnu", "6.1 ", "6.1.0", kBad},
      {"linux", "gnu", "123456.1", "6.1.0", kNewer},
      {"linux", "gnu", "6.1", "", "Windows runtime version unavailable"},
      {"linux", "gnu", "6.1", "generic", "Windows runtime version unavailable"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> minimum;
    // The view points into the case's own string, which outlives the call.
    if (c.minimum) minimum = *c.minimum;
    // Takes the release as an argument, so the table gives the same results on any kernel.
    Status s = detail::check_host_minimum_on(c.os, c.libc, minimum, c.release);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.message)
        << c.minimum.value_or("(none)") << " on " << c.release;
  }

  // The running kernel meets its own release and nothing past it.
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  const std::string release = name.release;
  // Keeps the leading digits and dots, for example "6.1.0" from "6.1.0-18-amd64", because a
  // minimum with a suffix would be refused as malformed.
  const std::string head = release.substr(0, release.find_first_not_of("0123456789."));
  EXPECT_TRUE(check_host_minimum("linux", "gnu", head));
  // Six digits still fit the accepted format, so this fails as newer than the host and not as an
  // invalid version.
  EXPECT_EQ(check_host_minimum("linux", "gnu", "999999").error().message(), kNewer);
}

}  // namespace
}  // namespace kestro
