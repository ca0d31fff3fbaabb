// init_logging() changes process-wide state once per process, so each case runs in a child
// process of its own (a death test that is expected to exit with 0).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "support/stdout_capture.hpp"

namespace kestro::log {
namespace {

using testing::StdoutCapture;

// Ends the child: 0 when every check held, else 1 after printing what failed on stderr.
[[noreturn]] void finish(const std::vector<std::string>& failures) {
  for (const auto& f : failures) std::fprintf(stderr, "check failed: %s\n", f.c_str());
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

void set_filter(const std::optional<std::string>& value) {
  if (value)
    ::setenv(kFilterVariable, value->c_str(), 1);
  else
    ::unsetenv(kFilterVariable);
}

TEST(LogInit, DirectAccessLogFlagAndStatusObject) {
  struct Case {
    std::optional<std::string> filter;
    bool buffered;
    bool direct;
    std::string status;
  };
  const std::string sync = R"({"dropped_log_writes":0,"mode":"synchronous","queue_limit_records":0})";
  const std::string buffered =
      R"({"dropped_log_writes":0,"mode":"buffered","overload_policy":"drop and count; requests never block on the )"
      R"(log queue","queue_limit_records":1024})";
  const std::vector<Case> cases = {
      {std::nullopt, false, true, sync},
      {"kestrohttpd=INFO", false, true, sync},
      {"zorv_web_engine=info", false, true, sync},
      {"kestrohttpd=loud", false, true, sync},
      {"kestrohttpd=debug", false, false, sync},
      {"info", false, false, sync},
      {"", false, false, sync},
      {std::nullopt, true, false, buffered},
      {"kestrohttpd=debug", true, false, buffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>") + (c.buffered ? " buffered" : ""));
    EXPECT_EXIT(
        {
          set_filter(c.filter);
          std::vector<std::string> failures;
          if (direct_access_log_enabled()) failures.push_back("direct before init");
          auto guard = init_logging(c.buffered);
          if (static_cast<bool>(guard) != c.buffered) failures.push_back("guard presence");
          if (direct_access_log_enabled() != c.direct) failures.push_back("direct flag");
          if (compact_json(logging_status_json()) != c.status)
            failures.push_back("status " + compact_json(logging_status_json()));
          // Read once: a later change of the variable or a second call changes nothing.
          ::setenv(kFilterVariable, "kestrohttpd=trace", 1);
          if (init_logging(!c.buffered) != nullptr) failures.push_back("second init returned a guard");
          if (direct_access_log_enabled() != c.direct) failures.push_back("direct flag after second init");
          if (enabled(Level::trace, "kestrohttpd")) failures.push_back("filter changed by second init");
          finish(failures);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(LogInit, DefaultFilterWritesInfoOfOurTargetsOnly) {
  EXPECT_EXIT(
      {
        set_filter(std::nullopt);
        std::optional<StdoutCapture> capture(std::in_place);
        info("kestrohttpd", "before init");  // discarded: no subscriber yet
        auto guard = init_logging(false);
        info("kestrohttpd::reload", "reload committed", {{"generation", 2}});
        debug("kestrohttpd::reload", "not written");
        error("boost", "not ours");
        warn("zorv_web_engine", "admitted too");
        const auto lines = capture->lines();
        std::vector<std::string> failures;
        if (lines.size() != 2) failures.push_back(std::to_string(lines.size()) + " lines");
        if (lines.size() == 2) {
          const Json a = Json::parse(lines[0]);
          const Json b = Json::parse(lines[1]);
          if (a["fields"] != Json::parse(R"({"message":"reload committed","generation":2})"))
            failures.push_back(lines[0]);
          if (a["target"] != "kestrohttpd::reload" || a["level"] != "INFO") failures.push_back(lines[0]);
          if (b["level"] != "WARN" || b["target"] != "zorv_web_engine") failures.push_back(lines[1]);
        }
        capture.reset();  // finish() ends the process: the capture file goes first
        finish(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// Adds one line to the calling thread's batch; false when the thread does not batch.
bool put_batched_line(const std::string& line) {
  char* at = reserve_batched_line(line.size());
  if (at == nullptr) return false;
  std::memcpy(at, line.data(), line.size());
  commit_batched_line(at + line.size());
  return true;
}

// A loop's flush request that only counts itself; the test flushes by hand.
bool count_flush_request(void* count) noexcept {
  ++*static_cast<int*>(count);
  return true;
}

void check_batched_lines() {
  set_filter(std::nullopt);
  std::optional<StdoutCapture> capture(std::in_place);
  auto guard = init_logging(false);
  std::vector<std::string> failures;
  auto expect_lines = [&](std::size_t count, const char* when) {
    const std::size_t got = capture->lines().size();
    if (got != count)
      failures.push_back(std::string(when) + ": " + std::to_string(got) + " lines, not " + std::to_string(count));
  };
  // Lines handed over go out within kPendingLineDelay; a loaded machine gets far longer.
  auto expect_lines_soon = [&](std::size_t count, const char* when) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (capture->lines().size() < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(kPendingLineDelay / 4);
    expect_lines(count, when);
  };
  if (put_batched_line("outside\n")) failures.push_back("a thread outside a loop batched a line");
  int asked = 0;
  const std::string big = std::string(999, 'x') + "\n";
  const std::size_t per_batch = (kLineBatchBytes + big.size() - 1) / big.size();
  // Enough lines for the pending lines to be written at once, without the delay.
  const std::size_t per_write = kPendingWriteBytes / big.size();
  {
    const LineBatching batching(count_flush_request, &asked);
    put_batched_line("a1\n");
    put_batched_line("a2\n");
    expect_lines(0, "two lines in a batch");
    if (asked != 1) failures.push_back("asked to flush " + std::to_string(asked) + " times for one batch");
    info("kestrohttpd", "after a2");
    expect_lines(3, "an event after two batched lines");
    put_batched_line("a3\n");
    flush_thread_lines();
    expect_lines_soon(4, "the end of the turn");
    // One flush was asked for and has run; the next batch asks again.
    if (asked != 1) failures.push_back("asked " + std::to_string(asked) + " times in one turn");
    for (std::size_t i = 0; i < per_batch + 5; ++i) put_batched_line(big);
    if (asked != 2) failures.push_back("asked " + std::to_string(asked) + " times in two turns");
    expect_lines_soon(4 + per_batch, "a full batch");
    for (std::size_t i = 0; i < per_write + per_batch; ++i) put_batched_line(big);
    if (capture->lines().size() < 4 + per_batch + per_write)
      failures.push_back("a write's worth of lines waited: " + std::to_string(capture->lines().size()) + " lines");
    put_batched_line("last\n");
  }
  const std::size_t all = 4 + per_batch + 5 + per_write + per_batch + 1;
  expect_lines(all, "the loop's end");
  {
    const LineBatching batching([](void*) noexcept { return false; }, nullptr);
    put_batched_line("unscheduled\n");
    expect_lines_soon(all + 1, "a flush that could not be scheduled");
  }
  const auto lines = capture->lines();
  const std::vector<std::string> order{"a1", "a2", "", "a3"};
  for (std::size_t i = 0; i < order.size() && i < lines.size(); ++i)
    if (!order[i].empty() && lines[i] != order[i]) failures.push_back("line " + std::to_string(i) + ": " + lines[i]);
  if (lines.size() > 2 && lines[2].find("after a2") == std::string::npos) failures.push_back(lines[2]);
  if (lines.size() > 1 && lines[lines.size() - 2] != "last") failures.push_back("the loop's last line is not last");
  if (lines.empty() || lines.back() != "unscheduled") failures.push_back("the last line is not the last");
  capture.reset();
  finish(failures);
}

// A loop thread's lines wait for the end of its turn (or a full batch, or the end of the loop),
// go out with the lines of every loop within a short delay (or at once when a large write's
// worth has gathered) and keep their order with the thread's other log lines; a loop that cannot
// be asked to flush later hands its lines over at once.
TEST(LogInit, BatchedLinesWaitForTheLoopAndKeepTheirOrder) {
  EXPECT_EXIT(check_batched_lines(), ::testing::ExitedWithCode(0), "");
}

// Several loops batching at once: every line is written whole, each loop's in its own order,
// and lines a loop handed over go out without any further turn of it.
void check_lines_of_several_loops() {
  set_filter(std::nullopt);
  std::optional<StdoutCapture> capture(std::in_place);
  auto guard = init_logging(false);
  constexpr int kLoops = 4, kTurns = 300, kPerTurn = 7;
  std::vector<std::string> failures;
  std::vector<std::thread> loops;
  std::atomic<int> idle{0};
  std::atomic<bool> release{false};
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&, loop] {
      int asked = 0;
      const LineBatching batching(count_flush_request, &asked);
      int n = 0;
      for (int turn = 0; turn < kTurns; ++turn) {
        for (int i = 0; i < kPerTurn; ++i, ++n)
          put_batched_line("loop " + std::to_string(loop) + " line " + std::to_string(n) + " " +
                           std::string(static_cast<std::size_t>(n % 300), 'y') + "\n");
        flush_thread_lines();
      }
      // The loop waits, idle, with its lines handed over: they go out meanwhile.
      ++idle;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  const std::size_t all = std::size_t{kLoops} * kTurns * kPerTurn;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((idle < kLoops || capture->lines().size() < all) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (capture->lines().size() != all)
    failures.push_back(std::to_string(capture->lines().size()) + " lines of idle loops, not " + std::to_string(all));
  release = true;
  for (std::thread& t : loops) t.join();
  std::vector<int> next(kLoops, 0);
  for (const std::string& line : capture->lines()) {
    int loop = -1, n = -1;
    if (std::sscanf(line.c_str(), "loop %d line %d ", &loop, &n) != 2 || loop < 0 || loop >= kLoops) {
      failures.push_back("not a whole line: " + line.substr(0, 60));
      continue;
    }
    const std::string tail = line.substr(line.find(' ', line.find("line ") + 5) + 1);
    if (n != next[loop] || tail != std::string(static_cast<std::size_t>(n % 300), 'y'))
      failures.push_back("loop " + std::to_string(loop) + ": line " + std::to_string(n) + " out of order or cut");
    next[loop] = n + 1;
  }
  capture.reset();
  if (failures.size() > 5) failures.resize(5);
  finish(failures);
}

TEST(LogInit, LinesOfSeveralLoopsGoOutWholeAndInEachLoopsOrder) {
  EXPECT_EXIT(check_lines_of_several_loops(), ::testing::ExitedWithCode(0), "");
}

// Asks the filter its questions in a child process (see the test below).
void ask_each_question_on_its_own() {
  set_filter("kestrohttpd=info,kestrohttpd::access_log=off,kestrohttpd::deep=trace");
  auto guard = init_logging(false);
  struct Case {
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {Level::info, "kestrohttpd::access_log", false}, {Level::info, "kestrohttpd::access_log", false},
      {Level::error, "kestrohttpd::access_log", false}, {Level::info, "kestrohttpd::reload", true},
      {Level::debug, "kestrohttpd::reload", false},     {Level::trace, "kestrohttpd::deep", true},
      {Level::info, "kestrohttpd::deeq", true},         {Level::debug, "kestrohttpd::deeq", false},
      {Level::info, "kestrohttpd::access_lof", true},   {Level::info, "kestrohttpd::access_log", false},
      {Level::warn, "boost", false},                    {Level::info, "kestrohttpd", true},
  };
  std::vector<std::string> failures;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      if (enabled(c.level, c.target) != c.enabled) failures.push_back(c.target);
    }
  }
  std::string changing = "kestrohttpd::deep";
  if (!enabled(Level::trace, changing)) failures.push_back("deep, first");
  changing[changing.size() - 1] = 'q';
  if (enabled(Level::trace, changing)) failures.push_back("deeq, in place");
  finish(failures);
}

// The answers are the filter's whatever the order of the questions: the same target asked again
// at another level, another target of the same length, and a target whose text changes in place
// (the same address, other bytes).
TEST(LogInit, EnabledAnswersEachQuestionOnItsOwn) {
  EXPECT_EXIT(ask_each_question_on_its_own(), ::testing::ExitedWithCode(0), "");
}

TEST(LogInit, SpansAppearOnEventsInsideThem) {
  EXPECT_EXIT(
      {
        set_filter(std::nullopt);
        std::optional<StdoutCapture> capture(std::in_place);
        auto guard = init_logging(false);
        std::vector<std::string> failures;
        {
          const Span request(Level::info, "kestrohttpd", "request", {{"request_id", "abc-1-1"}});
          const Span hidden(Level::debug, "kestrohttpd", "detail");  // filtered out: never shown
          const auto entered = request.enter();
          const auto entered_hidden = hidden.enter();
          if (!in_span()) failures.push_back("not in span");
          info("kestrohttpd", "inside");
        }
        if (in_span()) failures.push_back("still in span");
        info("kestrohttpd", "outside");
        const auto lines = capture->lines();
        if (lines.size() != 2) {
          failures.push_back(std::to_string(lines.size()) + " lines");
        } else {
          const Json inside = Json::parse(lines[0]);
          const Json span = Json::parse(R"({"name":"request","request_id":"abc-1-1"})");
          if (inside["span"] != span || inside["spans"] != Json::array({span})) failures.push_back(lines[0]);
          if (Json::parse(lines[1]).contains("span")) failures.push_back(lines[1]);
        }
        capture.reset();  // finish() ends the process: the capture file goes first
        finish(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogInit, BufferedLinesAreAllWrittenWhenTheGuardGoes) {
  EXPECT_EXIT(
      {
        set_filter(std::nullopt);
        std::optional<StdoutCapture> capture(std::in_place);
        auto guard = init_logging(true);
        for (int i = 0; i < 100; ++i) info("kestrohttpd", "queued", {{"n", i}});
        guard.reset();
        const auto lines = capture->lines();
        std::vector<std::string> failures;
        if (lines.size() != 100) failures.push_back(std::to_string(lines.size()) + " lines");
        for (size_t i = 0; i < lines.size(); ++i)
          if (Json::parse(lines[i])["fields"]["n"] != i) failures.push_back(lines[i]);
        // After the guard: written directly, not lost.
        info("kestrohttpd", "late");
        if (capture->lines().size() != 101) failures.push_back("late line lost");
        capture.reset();  // finish() ends the process: the capture file goes first
        finish(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestro::log
