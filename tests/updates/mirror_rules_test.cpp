// The mirror layer's rules without the network: paths, URLs, the replay of a path on every origin,
// the probe comparison, the receipt's JSON form and the status texts; in the test build, the pins
// of the mirror hosts to the loopback origins.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/release.hpp"
#include "updates/download_mirrors.hpp"
#include "updates/updates.hpp"

namespace kestro {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Runs the mirror functions as plain computations, mostly as tables of inputs, each with its
// expected verdict, message or order, walked by a loop. Expected URLs are built from the release
// host constants by index, so the tables follow whatever hosts the build carries. A URL that
// check_mirror_url accepts is what mirror_urls_for_path takes as input, so the replay test starts
// with that check. The last test changes process state, the KESTRO_TEST_ORIGIN_PORT variable, and
// puts the earlier value back at its end.
std::string rules_host(int index) { return std::string(release::kMirrorHosts.at(index)); }

// Changes only the ASCII letters a to z, so digits, dots and hyphens stay and the locale plays no
// part. The result is a host that differs from an accepted one in nothing but case.
std::string rules_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Compared word for word, both for bare paths and for URLs whose path is refused, so a change of
// the message has to be made here too.
constexpr std::string_view kRulesPathMessage = "mirror path must be a clean absolute ASCII file path";

// The length limit counts the leading slash: 1 + 2047 bytes pass and one more fails. Dots are fine
// inside a name such as "a.zip", but a segment that is just "." or ".." is refused, as are empty
// segments and a trailing slash. A percent sign is refused whatever it encodes, so no escape has
// to be decoded before the path is judged.
TEST(MirrorRules, PathTable) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/downloads/a.zip", true},
      {"/a", true},
      {"/A-Z_a.z/0-9", true},
      {"/updates/php/stable.json", true},
      {"/" + std::string(2047, 'a'), true},   // 2048 bytes
      {"/" + std::string(2048, 'a'), false},  // 2049 bytes
      {"/", false},
      {"", false},
      {"downloads/a.zip", false},
      {"/downloads/a.zip?x=1", false},
      {"/downloads/a%2ezip", false},
      {"/downloads//a.zip", false},
      {"/downloads/../a.zip", false},
      {"/downloads/./a.zip", false},
      {"/./a", false},
      {"/..", false},
      {"/downloads/", false},
      {"/downloads/a b", false},
      {"/downloads\\a", false},
      {"/downloads/a#b", false},
      {"/downloads/\xc3\xa9", false},
      {"/downloads/a\n", false},
  };
  for (const Case& c : cases) {
    Status got = check_mirror_path(c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    // An accepted path holds no error, so the message is read only after a refusal.
    if (!got) {
      EXPECT_EQ(got.error().message(), kRulesPathMessage) << c.path;
    }
  }
}

TEST(MirrorRules, UrlTable) {
  const std::string primary = "https://" + rules_host(0);
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::string outside = "mirror URL is outside the fixed KestroHTTP HTTPS origins";
  const std::vector<Case> cases = {
      {primary + "/downloads/a.zip", ""},
      {primary + ":443/downloads/a.zip", ""},
      {"https://" + rules_host(2) + "/updates/x.tar.gz", ""},
      {"http://" + rules_host(0) + "/downloads/a.zip", "mirror URL requires HTTPS"},
      {"HTTPS://" + rules_host(0) + "/downloads/a.zip", "mirror URL requires HTTPS"},
      {"https:/", "mirror URL requires HTTPS"},
      {"", "mirror URL requires HTTPS"},
      {primary, "mirror URL requires an absolute file path"},
      {"https://", "mirror URL requires an absolute file path"},
      {primary + "/", std::string(kRulesPathMessage)},
      {"https://" + rules_upper(rules_host(0)) + "/downloads/a.zip", outside},
      {primary + ":8443/downloads/a.zip", outside},
      {"https://user@" + rules_host(0) + "/downloads/a.zip", outside},
      {"https://user:pw@" + rules_host(0) + "/downloads/a.zip", outside},
      {primary + "./downloads/a.zip", outside},
      {primary + ":443:443/downloads/a.zip", outside},
      {"https://127.0.0.11/downloads/a.zip", outside},
      {"https://[::1]/downloads/a.zip", outside},
      {"https://example.com/downloads/a.zip", outside},
      {"https://" + rules_host(0) + "x/downloads/a.zip", outside},
      {primary + "/downloads/a.zip?x=1", std::string(kRulesPathMessage)},
      {primary + "/downloads/a.zip#top", std::string(kRulesPathMessage)},
      {primary + "/downloads/%41.zip", std::string(kRulesPathMessage)},
      {primary + "/downloads//a.zip", std::string(kRulesPathMessage)},
      {primary + "/downloads/../a.zip", std::string(kRulesPathMessage)},
      {primary + "/downloads/", std::string(kRulesPathMessage)},
  };
  for (const Case& c : cases) {
    Result<MirrorUrl> got = check_mirror_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.error) << c.url;
    }
  }
  // The port 443 written out yields the same URL as none.
  Result<MirrorUrl> plain = check_mirror_url(primary + "/downloads/a.zip");
  Result<MirrorUrl> with_port = check_mirror_url(primary + ":443/downloads/a.zip");
  ASSERT_TRUE(plain && with_port);
  EXPECT_EQ(*plain, *with_port);
  EXPECT_EQ(plain->text, primary + "/downloads/a.zip");
  EXPECT_EQ(plain->host, rules_host(0));
  EXPECT_EQ(plain->path, "/downloads/a.zip");
}

TEST(MirrorRules, UrlsForPathReplayThePathOnEveryOriginInTheGivenOrder) {
  Result<MirrorUrl> url = check_mirror_url("https://" + rules_host(0) + "/downloads/x.zip");
  ASSERT_TRUE(url);
  // The result follows the index list and not the origins' own order: {2, 0, 1} puts the third
  // host first.
  EXPECT_EQ(mirror_urls_for_path({2, 0, 1}, *url),
            (std::vector<std::string>{"https://" + rules_host(2) + "/downloads/x.zip", "https://" + rules_host(0) + "/downloads/x.zip",
                                      "https://" + rules_host(1) + "/downloads/x.zip"}));
  // A URL on a regional origin is replayed on the primary too.
  Result<MirrorUrl> regional = check_mirror_url("https://" + rules_host(1) + "/downloads/x.zip");
  ASSERT_TRUE(regional);
  EXPECT_EQ(mirror_urls_for_path({0}, *regional), std::vector<std::string>{"https://" + rules_host(0) + "/downloads/x.zip"});
  // No indices give no URLs; the origin the URL came from is not added as a fallback.
  EXPECT_TRUE(mirror_urls_for_path({}, *url).empty());
  // With three origins, index 3 is one past the end and must end the process instead of yielding a
  // URL. The statement runs in a child process, so the test itself goes on, and the empty pattern
  // accepts whatever is printed.
  EXPECT_DEATH(mirror_urls_for_path({3}, *url), "");
}

// The order lists origin indices, fastest probe first. Equal times go by the lower index, and
// failed probes come last, also by index: 800 ms, failed, 300 ms gives 2, 0, 1.
TEST(MirrorRules, ProbeComparisonTable) {
  struct Case {
    MirrorProbes probes;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      {{800ms, std::nullopt, 300ms}, {2, 0, 1}},
      {{nanoseconds(5), nanoseconds(5), nanoseconds(4)}, {2, 0, 1}},
      {{1s, 1s, 1s}, {0, 1, 2}},
      {{std::nullopt, 2s, std::nullopt}, {1, 0, 2}},
      {{nanoseconds(1), nanoseconds(0), nanoseconds(2)}, {1, 0, 2}},
      // A probe that took the largest time there is still goes before a failed one.
      {{std::nullopt, nanoseconds::max() - nanoseconds(1), std::nullopt}, {1, 0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_mirror_probes(c.probes), c.order);
    for (std::size_t a = 0; a < 3; ++a) {
      // The comparison has to be a strict order, as sorting requires: no origin goes before
      // itself.
      EXPECT_FALSE(compare_mirror_probes(a, a, c.probes));
      for (std::size_t b = 0; b < 3; ++b) {
        if (a != b) {
          // For two different origins exactly one direction holds, even when both times are equal
          // or both probes failed. With no ties left, the order cannot depend on how the sort
          // treats equal elements.
          EXPECT_NE(compare_mirror_probes(a, b, c.probes), compare_mirror_probes(b, a, c.probes));
        }
      }
    }
  }
}

TEST(MirrorRules, ReceiptJsonKeysAreSorted) {
  // The members are given as URL, bytes, hash and attempts, while the JSON expected below starts
  // with "attempts", so the key order does not come from the struct.
  const DownloadReceipt receipt{"https://" + rules_host(1) + "/downloads/a.zip", 42, std::string(64, 'a'), 2};
  EXPECT_EQ(compact_json(download_receipt_json(receipt)),
            "{\"attempts\":2,\"bytes\":42,\"sha256\":\"" + std::string(64, 'a') + "\",\"url\":\"https://" + rules_host(1) +
                "/downloads/a.zip\"}");
  // An empty receipt still writes all four keys, with zeros and empty strings instead of nulls or
  // gaps.
  EXPECT_EQ(compact_json(download_receipt_json(DownloadReceipt{})),
            "{\"attempts\":0,\"bytes\":0,\"sha256\":\"\",\"url\":\"\"}");
}

// A code without a known phrase keeps its number and gets a fixed placeholder, so the text is
// never empty.
TEST(MirrorRules, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(520), "520 <unknown status code>");
  EXPECT_EQ(status_text(418), "418 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(MirrorRules, OriginsAreTheBuildsHostsInOrder) {
  // An origin has no port and no trailing slash, so a path that begins with a slash can be
  // appended directly.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mirror_origins()[i], "https://" + rules_host(i));
}

// The test build pins each host to its loopback origin on the port the environment names; a value
// that is not a port number counts as none, and a release build pins nothing.
TEST(MirrorRules, TestPinsTakeTheOriginPortFromTheEnvironment) {
  if (!release::kTestOrigins) {
    EXPECT_TRUE(release::mirror_connect_to().empty());
    return;
  }
  const char* saved = std::getenv("KESTRO_TEST_ORIGIN_PORT");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Sets the variable, or removes it for a null pointer, and then asks for the pins. This works
  // only while mirror_connect_to reads the environment anew on each call.
  const auto pins_for = [](const char* port) {
    if (port) {
      ::setenv("KESTRO_TEST_ORIGIN_PORT", port, 1);
    } else {
      ::unsetenv("KESTRO_TEST_ORIGIN_PORT");
    }
    return release::mirror_connect_to();
  };
  const std::vector<std::string> unset = pins_for(nullptr);
  ASSERT_EQ(unset.size(), 3u);
  // The build's port is taken from the text after the last colon, so the test need not know the
  // number.
  const std::string build_port = unset[0].substr(unset[0].rfind(':') + 1);
  // The digit is glued onto the address text and not added to it: the last octets are 11, 12 and
  // 13 for the three hosts.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(unset[i], rules_host(i) + ":443:127.0.0.1" + std::to_string(i + 1) + ":" + build_port);

  struct Case {
    const char* value;
    std::string port;  // "" for the build's
  };
  // Accepted are 1 to 65535 in plain digits. "080" would be 80 as a number, but its leading zero
  // makes it count as none, like a sign, a blank or a letter.
  const std::vector<Case> cases = {
      {"40123", "40123"}, {"1", "1"}, {"65535", "65535"}, {"0", ""},  {"65536", ""}, {"99999", ""},
      {"080", ""},        {"12a", ""}, {"-5", ""},         {"", ""},   {" 80", ""},   {"123456", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::string> pins = pins_for(c.value);
    ASSERT_EQ(pins.size(), 3u);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(pins[i], rules_host(i) + ":443:127.0.0.1" + std::to_string(i + 1) + ":" +
                             (c.port.empty() ? build_port : c.port));
  }
  // A variable that was unset before is removed again and not left behind as an empty string.
  pins_for(before ? before->c_str() : nullptr);
}

}  // namespace
}  // namespace kestro
