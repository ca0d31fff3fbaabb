#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/request_path.hpp"

namespace kestro {
namespace {

// What the gate answers for a raw path: the decoded text, or the error message.
struct Case {
  std::string raw;
  std::string decoded;  // expected decoded text when accepted
  std::string error;    // expected message when refused
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = decode_and_check_path(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.raw << ": " << r.error().message();
      EXPECT_EQ(*r, c.decoded) << c.raw;
    } else {
      ASSERT_FALSE(r) << c.raw << " was accepted as " << *r;
      EXPECT_EQ(r.error().message(), c.error) << c.raw;
    }
  }
}

TEST(PathSafety, DecodesOnceAndKeepsWhatIsNoEscape) {
  expect_cases({
      {"/", "/", ""},
      {"//", "//", ""},
      {"/a//b/", "/a//b/", ""},
      {"/a%2Fb", "/a/b", ""},            // an encoded slash is a slash after decoding
      {"/caf%C3%A9", "/caf\xC3\xA9", ""},
      {"/%", "/%", ""},
      {"/%4", "/%4", ""},
      {"/100%zz", "/100%zz", ""},
      {"/%%41", "/%A", ""},
      {"/a+b", "/a+b", ""},
      {"/%252e%252e/x", "/%2e%2e/x", ""},  // one pass only
      {"/a%2fB%2F", "/a/B/", ""},          // either case of hex digits
      {"/a.b/c.d", "/a.b/c.d", ""},
      {"/a b/c", "/a b/c", ""},
      {"/x.php6", "/x.php6", ""},
      {"%2Fetc/passwd", "/etc/passwd", ""},  // rooted once decoded; still a path below the site root
  });
}

TEST(PathSafety, RefusesWhatCouldLeaveTheRootOrNameHiddenFiles) {
  expect_cases({
      {"", "", "unsafe path"},
      {"index.html", "", "unsafe path"},
      {"/a\\b", "", "unsafe path"},
      {"/a%5Cb", "", "unsafe path"},
      {"/a%5cb", "", "unsafe path"},
      {"/a%00b", "", "unsafe path"},
      {"/a%09b", "", "unsafe path"},
      {"/a%0D%0Ab", "", "unsafe path"},
      {"/a%7Fb", "", "unsafe path"},
      {"/a%C2%85b", "", "unsafe path"},   // U+0085, a C1 control
      {"/a%C2%9Fb", "", "unsafe path"},
      {"/.", "", "unsafe path"},
      {"/..", "", "unsafe path"},
      {"/a/../b", "", "unsafe path"},
      {"/%2e%2e/b", "", "unsafe path"},
      {"/%2E%2E%2Fetc%2Fpasswd", "", "unsafe path"},
      {"/a/%2e%2e%2f%2e%2e/etc", "", "unsafe path"},
      {"/.git/config", "", "unsafe path"},
      {"/.well-known/acme-challenge/x", "", "unsafe path"},
      {"/dir/.htaccess", "", "unsafe path"},
      {"/.x:y", "", "unsafe path"},  // the first group wins
  });
}

TEST(PathSafety, RefusesPhpConfigurationNames) {
  expect_cases({
      {"/php.ini", "", "unsafe path"},
      {"/dir/PHP.INI", "", "unsafe path"},
      {"/x/.user.ini", "", "unsafe path"},
      {"/site.ini", "", "unsafe path"},
      {"/conf.ini~", "", "unsafe path"},
      {"/php.ini.bak", "", "unsafe path"},
      {"/a.ini.d/x", "", "unsafe path"},
      {"/php%2Eini", "", "unsafe path"},
      {"/ini", "/ini", ""},
      {"/x.inix", "/x.inix", ""},
      {"/iniconfig", "/iniconfig", ""},
      // Both names sit in a UNC-style prefix, which the name test leaves out; the site handler
      // tests the root-relative "host/php.ini" again.
      {"//host/php.ini", "//host/php.ini", ""},
  });
}

TEST(PathSafety, RefusesWindowsSpecialNames) {
  expect_cases({
      {"/a:b", "", "unsafe Windows path"},
      {"/C:/x", "", "unsafe Windows path"},
      {"/file.txt::$DATA", "", "unsafe Windows path"},
      {"/file.txt%3A%3A$DATA", "", "unsafe Windows path"},
      {"/~user/", "", "unsafe Windows path"},
      {"/PROGRA~1", "", "unsafe Windows path"},
      {"/name.", "", "unsafe Windows path"},
      {"/name /x", "", "unsafe Windows path"},
      {"/name%20", "", "unsafe Windows path"},
      {"/con", "", "unsafe Windows path"},
      {"/Con.txt", "", "unsafe Windows path"},
      {"/aux.tar.gz", "", "unsafe Windows path"},
      {"/nul", "", "unsafe Windows path"},
      {"/x/prn/y", "", "unsafe Windows path"},
      {"/com1", "", "unsafe Windows path"},
      {"/LPT9.log", "", "unsafe Windows path"},
      {"/conin$", "", "unsafe Windows path"},
      {"/CONOUT$.x", "", "unsafe Windows path"},
      {"/com%C2%B9", "", "unsafe Windows path"},
      {"/lpt%C2%B3.txt", "", "unsafe Windows path"},
      {"/com0", "/com0", ""},
      {"/com10", "/com10", ""},
      {"/console", "/console", ""},
      {"/xcon", "/xcon", ""},
      {"/con%20/x", "", "unsafe Windows path"},  // trailing space, not the device name rule
      {"/com%C2%B4", "/com\xC2\xB4", ""},       // only superscripts one to three
  });
}

TEST(PathSafety, UndecodableBytesNameTheFailure) {
  struct Bad {
    std::string raw;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {"/a%FFb", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"/%C0%AF", "invalid utf-8 sequence of 1 bytes from index 1"},          // overlong '/'
      {"/%E0%80%AF", "invalid utf-8 sequence of 1 bytes from index 1"},       // overlong '/'
      {"/%ED%A0%80", "invalid utf-8 sequence of 1 bytes from index 1"},       // a surrogate
      {"/%F4%90%80%80", "invalid utf-8 sequence of 1 bytes from index 1"},    // above U+10FFFF
      {"/ab%E2%82", "incomplete utf-8 byte sequence from index 3"},
      {"/%E2%82x", "invalid utf-8 sequence of 2 bytes from index 1"},
  };
  for (const auto& c : cases) {
    auto r = decode_and_check_path(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().message(), c.message) << c.raw;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data) << c.raw;
  }
  // Refusals are access refusals, so a rewritten path that fails answers 403.
  EXPECT_EQ(decode_and_check_path("/.git").error().kind(), ErrorKind::permission_denied);
}

TEST(PathSafety, PhpConfigNamesSplitLikeWindowsPaths) {
  struct Name {
    std::string path;
    bool names;
  };
  const std::vector<Name> cases = {
      {"php.ini", true},
      {"a\\b\\php.ini", true},      // both separators split
      {"a/B.INI~", true},
      {"x.iNi", true},
      {"a.b.c.ini", true},  // ".ini" after other dots
      {"x..ini", true},
      {"a.in", false},
      {"a.inx.i", false},
      {"C:php.ini", true},          // a drive-relative name: the drive is the prefix, the name is tested
      {"C:/x/php.ini", true},
      {"\\\\server\\share\\php.ini", true},
      {"\\\\server\\php.ini", false},  // the share
      {"//server/share", false},
      {"\\\\.\\php.ini", false},       // a device name
      {"\\\\?\\C:\\dir\\x.ini", true},
      {"\\\\?\\UNC\\srv\\php.ini", false},
      {"\\\\?\\UNC\\srv", false},   // prefixes cut short are still only prefixes
      {"\\\\?\\UNC\\", false},
      {"\\\\?\\", false},
      {"//server/", false},
      {"//server//php.ini", true},      // no share: no prefix, so the name counts
      {"../php.ini/..", true},
      {"x/./y", false},
      {"x/%ff.ini", true},
      {std::string("x/\xFF.ini"), false},  // a name that is no UTF-8 is skipped
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_php_config_file(c.path), c.names) << c.path;
}

TEST(PathSafety, LongPathsAreCheckedWithoutALimit) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "/a";
  EXPECT_TRUE(decode_and_check_path(deep));
  EXPECT_EQ(decode_and_check_path(deep + "/.env").error().message(), "unsafe path");
  std::string encoded;
  for (int i = 0; i < 5000; ++i) encoded += "%2Fb";
  auto decoded = decode_and_check_path(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 10000u);
}

// The check as its rules read, segment by segment, with nothing skipped: every short path over an
// alphabet of the characters the rules turn on must get the same answer from the gate, decoded or
// not (no '%' here, so decoding keeps the text).
std::string rule_answer(std::string_view path) {
  if (path.empty() || path.front() != '/') return "unsafe path";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b == '\\' || b < 0x20 || b == 0x7F) return "unsafe path";
    if (b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F)
      return "unsafe path";
  }
  if (names_php_config_file(path)) return "unsafe path";
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i > start) segments.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
  for (const std::string& s : segments)
    if (s.front() == '.') return "unsafe path";
  static const std::vector<std::string> devices = {"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1",
                                                   "COM2", "COM3", "COM4", "COM5", "COM6",   "COM7",    "COM8",
                                                   "COM9", "LPT1", "LPT2", "LPT3", "LPT4",   "LPT5",    "LPT6",
                                                   "LPT7", "LPT8", "LPT9"};
  for (const std::string& s : segments) {
    if (s.find_first_of(":~") != std::string::npos || s.back() == ' ' || s.back() == '.')
      return "unsafe Windows path";
    std::string stem = s.substr(0, s.find('.'));
    for (char& c : stem) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (std::find(devices.begin(), devices.end(), stem) != devices.end()) return "unsafe Windows path";
  }
  return "";
}

TEST(PathSafety, EveryShortPathGetsTheRulesAnswer) {
  const std::string alphabet = "/.inIco: ~";
  std::vector<std::string> paths = {"/"};
  for (std::size_t from = 0, length = 0; length < 5; ++length) {
    const std::size_t to = paths.size();
    for (std::size_t p = from; p < to; ++p)
      for (char c : alphabet) paths.push_back(paths[p] + c);
    from = to;
  }
  // Longer texts with the pieces that sit near the one pass's bounds.
  for (std::string_view tail : {"/a.ini", "/a.in", "/x.INI.d/y", "/lpt1", "/Com9.x/y", "/conin$", "/conout$.a",
                                "/abc.defgh/", "/.", "/a.b.", "/ab/ci.ni", "/PRN", "/nul.txt", "/Aux/x", "/lPt9.a.b",
                                "/xcon", "/comx", "/bux"})
    paths.push_back(std::string("/dir/sub") + std::string(tail));
  std::size_t accepted = 0;
  for (const std::string& path : paths) {
    const std::string expected = rule_answer(path);
    const Status checked = check_request_path(path);
    ASSERT_EQ(checked ? std::string() : checked.error().message(), expected) << '"' << path << '"';
    const Result<std::string> decoded = decode_and_check_path(path);
    ASSERT_EQ(decoded ? std::string() : decoded.error().message(), expected) << '"' << path << '"';
    if (decoded) {
      ASSERT_EQ(*decoded, path);
      ++accepted;
    }
  }
  // Both answers occur in numbers (the table is no set of refusals alone).
  EXPECT_GT(accepted, paths.size() / 20);
  EXPECT_LT(accepted, paths.size() / 2);
}

TEST(PathSafety, DecodingWritesEachEscapeOnce) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"/%41%42%43", "/ABC"},
      {"/a%", "/a%"},
      {"/a%4", "/a%4"},
      {"/a%41", "/aA"},
      {"/%%%41%", "/%%A%"},
      {"/x%2", "/x%2"},
      {"/long-name-past-the-small-buffer/%41/and-more-text-after-it", "/long-name-past-the-small-buffer/A/and-more-text-after-it"},
      {"/%e2%82%ac", "/\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    const Result<std::string> decoded = decode_and_check_path(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(*decoded, c.decoded) << c.raw;
  }
}

}  // namespace
}  // namespace kestro
