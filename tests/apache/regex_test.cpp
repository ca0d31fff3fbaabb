// Compiled expressions: captures, case, limits that bound a hostile pattern, and sharing between
// threads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apache/apache.hpp"

namespace kestro {
namespace {

TEST(Regex, CapturesAndCase) {
  auto r = Regex::compile("^/(a)(x)?(b+)$", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capture_count(), 3u);
  EXPECT_EQ(r->source(), "^/(a)(x)?(b+)$");
  RegexCaptures c;
  const std::string subject = "/abb";
  ASSERT_TRUE(*r->match(subject, c));
  EXPECT_EQ(c.group(subject, 0), "/abb");
  EXPECT_EQ(c.group(subject, 1), "a");
  EXPECT_FALSE(c.has(2));  // did not take part
  EXPECT_EQ(c.group(subject, 3), "bb");
  EXPECT_FALSE(c.has(4));  // does not exist
  EXPECT_FALSE(*r->matches("/ABB"));
  EXPECT_TRUE(*Regex::compile("^/(a)(x)?(b+)$", true)->matches("/ABB"));

  // Only groups 0..9 are recorded, also when the expression has more.
  auto many = Regex::compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", false);
  ASSERT_TRUE(many);
  const std::string letters = "abcdefghijk";
  ASSERT_TRUE(*many->match(letters, c));
  EXPECT_EQ(c.group(letters, 9), "i");

  // Empty expressions and subjects.
  EXPECT_TRUE(*Regex::compile("", false)->matches(""));
  EXPECT_TRUE(*Regex::compile("^$", false)->matches(std::string_view()));
}

TEST(Regex, CompileErrorsAndSize) {
  auto bad = Regex::compile("a(b", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "regular expression error at offset 3: missing closing parenthesis");
  auto too_big = Regex::compile("(abcdefgh){20}", false, 200);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "compiled regular expression exceeds the size limit of 200 bytes");
  // A pattern the engine itself cannot hold is refused with its error, not a crash.
  auto huge = Regex::compile("((((a{1000}){1000}){1000}){1000})", false);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("regular expression"), std::string::npos) << huge.error().message();
}

// A catastrophically backtracking expression over a long subject ends with an error well inside a
// second instead of running for ages.
TEST(Regex, RunawayMatchesStopAtTheLimits) {
  const std::string subject = std::string(40, 'a') + "!";
  for (const char* pattern : {"^(a+)+$", "^(a|a)*$", "^(a*)*b$", "(?:a?){40}a{40}$"}) {
    auto r = Regex::compile(pattern, false);
    ASSERT_TRUE(r) << pattern;
    const auto start = std::chrono::steady_clock::now();
    auto m = r->matches(subject);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Either the engine saw through it (no match) or it stopped at a limit.
    if (m) {
      EXPECT_FALSE(*m) << pattern;
    } else {
      EXPECT_NE(m.error().message().find("exceeded its limits"), std::string::npos) << m.error().message();
    }
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << pattern;
  }
  // Deep recursion through nested groups is bounded as well.
  auto nested = Regex::compile("^(a(?1)?b)$", false);
  ASSERT_TRUE(nested);
  const std::string deep = std::string(100000, 'a') + std::string(100000, 'b');
  auto m = nested->matches(deep);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("exceeded its limits"), std::string::npos) << m.error().message();
}

// One budget bounds the sum of many matches, each within its own limits: ordinary matches by the
// thousand fit in it, a few that backtrack near their limit use it up, and every match under it
// then fails at once. Matches outside a scope, or under another budget, are not affected.
TEST(Regex, ABudgetBoundsTheMatchesOfOneRequest) {
  auto ordinary = Regex::compile("^/(.*)\\.php$", false);
  // About 786,000 steps for 18 letters and a '!': just within the limit of one match.
  auto heavy = Regex::compile("^(\\w+\\s?)*$", false);
  ASSERT_TRUE(ordinary && heavy);
  const std::string heavy_subject = std::string(18, 'a') + "!";

  MatchBudget budget;
  {
    const MatchBudgetScope scope(&budget);
    for (int i = 0; i < 5000; ++i) {
      RegexCaptures captures;
      const std::string path = "/index" + std::to_string(i) + ".php";
      ASSERT_TRUE(*ordinary->match(path, captures)) << i;
      EXPECT_EQ(captures.group(path, 1), "index" + std::to_string(i));
    }
    EXPECT_GT(budget.left(), MatchBudget::kSteps / 4);
    int heavy_done = 0;
    Result<bool> heavy_match = false;
    while ((heavy_match = heavy->matches(heavy_subject)) && heavy_done < 100) {
      EXPECT_FALSE(*heavy_match);
      ++heavy_done;
    }
    ASSERT_FALSE(heavy_match);
    EXPECT_EQ(heavy_match.error().message(), "regular expression matches of the request exceeded their budget");
    // Refused as a match at its own limits is: the same kind, hence the same answer and warning.
    EXPECT_TRUE(heavy_match.error().has_kind(ErrorKind::pattern_limit));
    EXPECT_GE(heavy_done, 1);
    EXPECT_LE(heavy_done, 8);
    // Spent: even an ordinary match fails now.
    EXPECT_FALSE(ordinary->matches("/index.php"));
    {
      // A scope of its own (a fresh budget) inside, and the outer one again after it.
      MatchBudget fresh;
      const MatchBudgetScope inner(&fresh);
      EXPECT_TRUE(*ordinary->matches("/index.php"));
    }
    EXPECT_FALSE(ordinary->matches("/index.php"));
    const MatchBudgetScope none(nullptr);
    EXPECT_TRUE(*ordinary->matches("/index.php"));
  }
  // Without a budget, the heavy match runs as often as it is asked, each under its own limit.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(*heavy->matches(heavy_subject));
  // And a match beyond its own limit fails with the limit's error under a budget too.
  MatchBudget another;
  const MatchBudgetScope scope(&another);
  auto beyond = heavy->matches(std::string(22, 'a') + "!");
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().message().find("exceeded its limits"), std::string::npos) << beyond.error().message();
}

// Inline work on an event loop (a cached-only scope) may match only briefly: ordinary rules run
// there by the thousand, but a match that backtracks long refuses the scope's work, to be done
// again on the blocking pool, having charged the request's budget no more than the brief allowance.
// Each scope gets a fresh allowance; outside one, the same match runs to its own limit.
TEST(Regex, InlineWorkRefusesALongMatchAndLeavesItsBudgetForThePool) {
  auto ordinary = Regex::compile("^/(.*)\\.php$", false);
  auto heavy = Regex::compile("^(\\w+\\s?)*$", false);
  ASSERT_TRUE(ordinary && heavy);
  const std::string heavy_subject = std::string(18, 'a') + "!";

  MatchBudget budget;
  const MatchBudgetScope scope(&budget);
  for (int attempt = 0; attempt < 3; ++attempt) {
    CachedFileWork inline_work;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(*ordinary->matches("/index" + std::to_string(i) + ".php")) << i;
    EXPECT_FALSE(inline_work.would_block());
    auto refused = heavy->matches(heavy_subject);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(inline_work.would_block());
    EXPECT_TRUE(refused.error().has_kind(ErrorKind::pattern_limit));
  }
  EXPECT_GT(budget.left(), MatchBudget::kSteps / 2);
  // On the pool: the whole match, within the budget.
  auto done = heavy->matches(heavy_subject);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(*done);

  // Without a budget, inline work is bounded all the same.
  const MatchBudgetScope none(nullptr);
  CachedFileWork inline_work;
  EXPECT_FALSE(heavy->matches(heavy_subject));
  EXPECT_TRUE(inline_work.would_block());
}

TEST(Regex, SharedBetweenThreads) {
  auto r = Regex::compile("^/item/([0-9]+)$", false);
  ASSERT_TRUE(r);
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string subject = "/item/" + std::to_string(t * 10000 + i);
        RegexCaptures c;
        if (*r->match(subject, c) && c.group(subject, 1) == std::to_string(t * 10000 + i)) ++matched;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 8000);
}

}  // namespace
}  // namespace kestro
