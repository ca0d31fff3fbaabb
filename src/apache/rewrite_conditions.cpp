// RewriteCond lists: OR groups, the file tests, lexical comparisons and regular expressions, with
// the TestString expanded into one buffer that never grows past 64 KiB.
#include "apache/apache.hpp"

namespace kestro {

namespace {

constexpr std::size_t max_expanded_test_string_bytes = 65536;

enum class Test : std::uint8_t { file, directory, nonempty_file, less, less_equal, greater, greater_equal, equal, regex };

struct Kind {
  Test test = Test::regex;
  std::string_view operand;  // the comparand of a lexical test
};

Kind kind_of(const RewriteCond& cond) {
  const std::string_view p = cond.pattern;
  if (!cond.regex) {
    if (p == "-f") return {Test::file, {}};
    if (p == "-d") return {Test::directory, {}};
    if (p == "-s") return {Test::nonempty_file, {}};
    if (p.starts_with("<=")) return {Test::less_equal, p.substr(2)};
    if (p.starts_with(">=")) return {Test::greater_equal, p.substr(2)};
    if (p.starts_with("<")) return {Test::less, p.substr(1)};
    if (p.starts_with(">")) return {Test::greater, p.substr(1)};
    if (p.starts_with("=")) return {Test::equal, p.substr(1)};
  }
  return {Test::regex, {}};
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte order of `a` and `b`, both lower-cased first when `nocase`.
int compare_text(std::string_view a, std::string_view b, bool nocase) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(nocase ? lower(a[i]) : a[i]);
    const auto y = static_cast<unsigned char>(nocase ? lower(b[i]) : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The TestString of `cond` expanded into `out`; each part's length is checked once it is in.
Status expand_test_string(const RewriteCond& cond, const RuleMatch& rule_match, const RewriteContext& context,
                          const ConditionCaptures& captures, std::string& out) {
  out.clear();
  for (const ConditionPart& part : cond.parts) {
    switch (part.kind) {
      case ConditionPart::Kind::Literal:
        out.append(part.text);
        break;
      case ConditionPart::Kind::RuleCapture:
        out.append(rule_match.groups.group(rule_match.subject, part.digit));
        break;
      case ConditionPart::Kind::CondCapture:
        out.append(captures.text(part.digit));
        break;
      case ConditionPart::Kind::Variable:
        // An unknown variable gives the empty text.
        (void)append_rewrite_variable(context, part.text, out);
        break;
    }
    if (out.size() > max_expanded_test_string_bytes)
      return Error("expanded RewriteCond TestString exceeds 64 KiB", ErrorKind::invalid_input);
  }
  return ok();
}

const std::optional<FileFacts>& file_facts(RewriteFileSlot& files, const RewriteContext& context) {
  if (!files.filled) {
    std::string_view relative = context.path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (files.host) files.facts = files.host->stat(relative);
    files.filled = true;
  }
  return files.facts;
}

// One condition's test, before negation.
Result<bool> test_condition(const RewriteCond& cond, const RuleMatch& rule_match, const RewriteContext& context,
                            RewriteFileSlot& files, ConditionCaptures& captures, std::string& buffer) {
  const Kind kind = kind_of(cond);
  switch (kind.test) {
    case Test::file:
    case Test::directory:
    case Test::nonempty_file: {
      const std::optional<FileFacts>& facts = file_facts(files, context);
      if (!facts) return false;
      if (kind.test == Test::directory) return facts->kind == FileKind::directory;
      return facts->kind == FileKind::regular && (kind.test == Test::file || facts->size > 0);
    }
    default:
      break;
  }
  KESTRO_TRY(expand_test_string(cond, rule_match, context, captures, buffer));
  if (kind.test == Test::regex) {
    RegexCaptures groups;
    if (!KESTRO_TRY(cond.regex->match(buffer, groups))) return false;
    if (!cond.negated) {
      captures.subject.swap(buffer);
      captures.groups = groups;
    }
    return true;
  }
  const int order = compare_text(buffer, kind.operand, cond.nocase);
  switch (kind.test) {
    case Test::less: return order < 0;
    case Test::less_equal: return order <= 0;
    case Test::greater: return order > 0;
    case Test::greater_equal: return order >= 0;
    default: return order == 0;
  }
}

}  // namespace

Result<bool> eval_rewrite_condition(std::span<const RewriteCond> conditions, const RuleMatch& rule_match,
                                    const RewriteContext& context, RewriteFileSlot& files,
                                    ConditionCaptures& captures, std::uint32_t* failed_line) {
  captures.subject.clear();
  for (auto& g : captures.groups.groups) g = {RegexCaptures::npos, RegexCaptures::npos};
  std::string buffer;
  std::size_t i = 0;
  while (i < conditions.size()) {
    const RewriteCond& cond = conditions[i];
    Result<bool> tested = test_condition(cond, rule_match, context, files, captures, buffer);
    if (!tested) {
      if (failed_line) *failed_line = cond.line;
      return std::move(tested).error();
    }
    const bool holds = *tested != cond.negated;
    if (cond.or_next) {
      if (!holds) {
        ++i;
        continue;
      }
      // Past the rest of the OR group: the following [OR] conditions and the one that ends it.
      ++i;
      while (i < conditions.size() && conditions[i].or_next) ++i;
      if (i < conditions.size()) ++i;
      continue;
    }
    if (!holds) return false;
    ++i;
  }
  return true;
}

}  // namespace kestro
