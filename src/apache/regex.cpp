// Regular expressions on PCRE2: compiled once (JIT where the platform allows), matched under fixed
// limits with per-thread match data, so a match allocates nothing after a thread's first one.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "apache/apache.hpp"

namespace kestro {

namespace {

// Bounds of one match. The match limit caps backtracking steps (the JIT counts its own way but
// honours it too); the depth limit caps nested backtracking; the heap limit (KiB) caps the memory
// of the interpreter's backtracking frames.
constexpr std::uint32_t match_limit = 1000000;
constexpr std::uint32_t depth_limit = 10000;
constexpr std::uint32_t heap_limit_kib = 4096;

// Groups 0..9 are all a caller can name.
constexpr std::uint32_t recorded_pairs = 10;

// The first limit a match under a budget is tried with: enough for the patterns and subjects of
// ordinary rules (a few dozen steps at most), which thus run once and are charged this much. Each
// further try has four times the limit of the last.
constexpr std::uint32_t first_try_limit = 256;

// The budget that matches on this thread draw on, if any.
thread_local MatchBudget* current_budget = nullptr;

// Inline work on an event loop (a CachedFileWork scope) holds every connection of that loop: its
// matches together take at most this many steps (a few milliseconds), far more than ordinary rules
// need even though every try of a match is charged its whole limit (256 steps at least). Work that
// needs more is refused there and done again on the blocking pool, where only the request's budget
// bounds it.
constexpr std::uint64_t inline_steps = 500000;

struct InlineSteps {
  std::uint64_t scope = 0;  // the CachedFileWork scope counted
  std::uint64_t used = 0;
};
thread_local InlineSteps inline_steps_used;

// What the matches of the open cached-only scope may still take; none open: no bound.
std::uint64_t inline_steps_left() noexcept {
  const std::uint64_t scope = CachedFileWork::current();
  if (scope == 0) return UINT64_MAX;
  if (inline_steps_used.scope != scope) inline_steps_used = InlineSteps{scope, 0};
  return inline_steps - inline_steps_used.used;
}

void charge_inline_steps(std::uint64_t steps) noexcept {
  if (CachedFileWork::current() != 0) inline_steps_used.used += std::min(steps, inline_steps - inline_steps_used.used);
}

Error refused_inline() {
  CachedFileWork::refuse();
  return Error("regular expression match left for the blocking pool", ErrorKind::pattern_limit);
}

bool limit_reached(int rc) noexcept {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// PCRE2 refuses a null pointer even for an empty text.
PCRE2_SPTR text_pointer(std::string_view text) {
  return reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : "");
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Per-thread match state: match data for groups 0..9 and the match context with the limits.
// Both are reused by every match on the thread.
struct MatchScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;

  MatchScratch() {
    data = pcre2_match_data_create(recorded_pairs, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context) {
      pcre2_set_match_limit(context, match_limit);
      pcre2_set_depth_limit(context, depth_limit);
      pcre2_set_heap_limit(context, heap_limit_kib);
    }
  }
  ~MatchScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

}  // namespace

struct Regex::Program {
  pcre2_code* code = nullptr;
  std::string source;
  std::uint32_t captures = 0;
  std::size_t size = 0;

  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern, bool caseless, std::size_t max_bytes) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const std::uint32_t options = caseless ? PCRE2_CASELESS : 0;
  auto program = std::make_shared<Program>();
  program->code = pcre2_compile(text_pointer(pattern), pattern.size(), options, &error_code,
                                &error_offset, nullptr);
  if (!program->code)
    return Error("regular expression error at offset " + std::to_string(error_offset) + ": " +
                     pcre2_message(error_code),
                 ErrorKind::invalid_input);
  std::size_t& size = program->size;
  pcre2_pattern_info(program->code, PCRE2_INFO_SIZE, &size);
  if (size > max_bytes)
    return Error("compiled regular expression exceeds the size limit of " + std::to_string(max_bytes) + " bytes",
                 ErrorKind::invalid_input);
  pcre2_pattern_info(program->code, PCRE2_INFO_CAPTURECOUNT, &program->captures);
  // Without JIT support (or executable memory) the interpreter runs the same program.
  (void)pcre2_jit_compile(program->code, PCRE2_JIT_COMPLETE);
  program->source.assign(pattern);
  return Regex(std::move(program));
}

const std::string& Regex::source() const noexcept {
  return program_->source;
}

std::uint32_t Regex::capture_count() const noexcept {
  return program_->captures;
}

std::size_t Regex::compiled_bytes() const noexcept {
  return program_->size;
}

Result<bool> Regex::matches(std::string_view subject) const {
  RegexCaptures captures;
  return match(subject, captures);
}

MatchBudgetScope::MatchBudgetScope(MatchBudget* budget) noexcept : previous_(current_budget) {
  current_budget = budget;
}

MatchBudgetScope::~MatchBudgetScope() { current_budget = previous_; }

Result<bool> Regex::match(std::string_view subject, RegexCaptures& captures) const {
  MatchScratch& s = scratch();
  if (!s.data || !s.context) return Error("out of memory for a regular expression match");
  int rc = 0;
  MatchBudget* budget = current_budget;
  if (budget || CachedFileWork::current() != 0) {
    // Tries under growing limits, each charged in full, up to the match's own limit, what is left
    // of the budget or what inline work may still take.
    std::uint64_t limit = std::min<std::uint64_t>(first_try_limit, match_limit);
    for (;;) {
      const std::uint64_t budget_room = budget ? budget->left_ : UINT64_MAX;
      const std::uint64_t inline_room = inline_steps_left();
      const std::uint64_t allowed = std::min({limit, budget_room, inline_room});
      if (allowed == 0) {
        rc = PCRE2_ERROR_MATCHLIMIT;
      } else {
        pcre2_set_match_limit(s.context, static_cast<std::uint32_t>(allowed));
        rc = pcre2_match(program_->code, text_pointer(subject), subject.size(), 0, 0, s.data, s.context);
        if (budget) budget->left_ -= allowed;
        charge_inline_steps(allowed);
      }
      if (rc != PCRE2_ERROR_MATCHLIMIT) break;
      const bool budget_bounds = budget_room < limit && budget_room <= inline_room;
      const bool inline_bounds = !budget_bounds && inline_room < limit;
      if (budget_bounds || inline_bounds) {
        pcre2_set_match_limit(s.context, match_limit);
        for (auto& g : captures.groups) g = {RegexCaptures::npos, RegexCaptures::npos};
        if (inline_bounds) return refused_inline();
        return Error("regular expression matches of the request exceeded their budget", ErrorKind::pattern_limit);
      }
      if (limit == match_limit) break;
      limit = std::min<std::uint64_t>(limit * 4, match_limit);
    }
    pcre2_set_match_limit(s.context, match_limit);
  } else {
    rc = pcre2_match(program_->code, text_pointer(subject), subject.size(), 0, 0, s.data, s.context);
  }
  for (auto& g : captures.groups) g = {RegexCaptures::npos, RegexCaptures::npos};
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    if (limit_reached(rc))
      return Error("regular expression match exceeded its limits: " + pcre2_message(rc), ErrorKind::pattern_limit);
    return Error("regular expression match failed: " + pcre2_message(rc), ErrorKind::invalid_data);
  }
  // rc == 0: more groups than recorded pairs; all recorded pairs are set.
  const std::uint32_t pairs = rc == 0 ? recorded_pairs : static_cast<std::uint32_t>(rc);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  for (std::uint32_t i = 0; i < pairs && i < recorded_pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    captures.groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
  }
  return true;
}

}  // namespace kestro
