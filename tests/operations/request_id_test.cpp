/*
 * Checks request ids and the intent read from a request path. Ids are first built from fixed
 * inputs, then drawn live, where hex_parts splits them so that time, process and counter can be
 * checked apart. The live tests share one process-wide counter, so they compare counters with each
 * other and not with fixed values. The intent test is a plain table of paths and expected names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "operations/operations.hpp"

namespace kestro {
namespace {

TEST(RequestId, ThreeLowerCaseHexNumbers) {
  struct Case {
    unsigned __int128 nanos;
    std::uint32_t pid;
    std::uint64_t counter;
    std::string expected;
  };
  // There is no 128-bit integer literal, so the largest value is joined from two 64-bit halves; it
  // prints as 32 f digits.
  const unsigned __int128 big = (static_cast<unsigned __int128>(0xffffffffffffffffULL) << 64) | 0xffffffffffffffffULL;
  const std::vector<Case> cases = {
      // 2026-12-13T09:13:54.123456789Z in process 4242, the first id.
      {static_cast<unsigned __int128>(1797153234123456789ULL), 4242, 1, "18f0c5583edf8115-1092-1"},
      {0, 0, 0, "0-0-0"},
      {0xabc, 0xf, 0x100, "abc-f-100"},  // odd and even digit counts
      {static_cast<unsigned __int128>(1) << 64, 0x10000, 0x0fedcba987654321ULL, "10000000000000000-10000-fedcba987654321"},
      {big, 0xffffffffu, UINT64_MAX, std::string(32, 'f') + "-ffffffff-ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_request_id(c.nanos, c.pid, c.counter).view(), c.expected);
}

// The parts of "a-b-c" when each is lower-case hexadecimal without leading zeros; else nothing.
std::vector<std::string> hex_parts(const std::string& id) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dash = id.find('-', start);
    const std::string part = id.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // A lone "0" passes but "0f" does not, and "a--b" fails on its empty middle part.
    if (part.empty() || (part.size() > 1 && part[0] == '0') ||
        part.find_first_not_of("0123456789abcdef") != std::string::npos)
      return {};
    parts.push_back(part);
    // The number of parts is left to the caller: "a-b" returns two.
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

TEST(RequestId, CountsPerProcessAndCarriesThePid) {
  const auto a = hex_parts(new_request_id().str());
  const auto b = hex_parts(new_request_id().str());
  // A malformed id gives an empty vector, so the test has to stop here before a[2] and b[2] are
  // indexed.
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // Consecutive calls take consecutive counter values (the binary's tests see the first, "-1").
  EXPECT_EQ(std::stoull(b[2], nullptr, 16), std::stoull(a[2], nullptr, 16) + 1);
  EXPECT_EQ(std::stoul(a[1], nullptr, 16), static_cast<unsigned long>(::getpid()));
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Nanoseconds since 1970 still fit in 64 bits; a larger value would make stoull throw.
  const auto id_ns = std::stoull(b[0], nullptr, 16);
  // The clock was read after both ids were made, so the id's time may equal it but not pass it, as
  // long as the clock is not set back meanwhile.
  EXPECT_LE(id_ns, static_cast<unsigned long long>(now_ns));
  EXPECT_GT(id_ns, static_cast<unsigned long long>(now_ns) - 60'000'000'000ULL);
}

TEST(RequestId, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kPer = 2000;
  // All inner vectors exist before the threads start and each thread appends to its own, so no
  // lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) ids[t].push_back(new_request_id().str());
    });
  for (auto& t : threads) t.join();
  // Just the counter part is compared: whole ids could differ by their time and hide a repeated
  // counter. Four threads with 2000 ids each must leave 8000 distinct entries.
  std::set<std::string> counters;
  for (const auto& v : ids)
    for (const auto& id : v) counters.insert(id.substr(id.rfind('-')));
  EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kPer));
}

// Some paths fit several rules and pin their order: "/releases/x/latest.yml" lies under a download
// prefix but counts as an update check. Case matters for the update names and prefixes, while the
// archive endings match in either case.
TEST(RequestIntent, FirstMatchingRuleWins) {
  struct Case {
    std::string path;
    std::string intent;
  };
  const std::vector<Case> cases = {
      {"/.well-known/acme-challenge/version.txt", "acme_challenge"},
      {"/.well-known/acme-challenge/", "acme_challenge"},
      {"/.well-known/acme-challenge", "web_request"},
      {"/version.txt", "update_check"},
      {"/app/latest-linux.yml", "update_check"},
      {"/a/latest.json", "update_check"},
      {"/manifest.json", "update_check"},
      {"/latest-mac.yml", "update_check"},
      {"/latest.yml", "update_check"},
      {"/VERSION.TXT", "web_request"},
      {"/latest.JSON", "web_request"},
      {"version.txt", "web_request"},
      {"/updates/app.zip", "update_download"},
      {"/releases/x/latest.yml", "update_check"},
      {"/releases/app", "update_download"},
      {"/updates", "web_request"},
      {"/Updates/app", "web_request"},
      {"/static/app.ZIP", "download"},
      {"/get/tool.AppImage", "download"},
      {"/file.tar.gz", "download"},
      {"/file.TAR.XZ", "download"},
      {"/setup.exe", "download"},
      {"/x.msi", "download"},
      {"/x.dmg", "download"},
      {"/x.pkg", "download"},
      {"/x.deb", "download"},
      {"/x.rpm", "download"},
      {".zip", "download"},
      {"zip", "web_request"},
      {"/file.tgz", "web_request"},
      {"/", "web_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_text(classify_request_intent(c.path)), c.intent) << c.path;
}

}  // namespace
}  // namespace kestro
