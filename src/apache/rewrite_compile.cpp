// RewriteCond and RewriteRule lines, checked completely and compiled once per access-file text:
// flags become fields, TestStrings are cut into parts and every expression is compiled here, so
// that evaluation only runs them. A feature outside this set is refused, never approximated.
#include "apache/htaccess_internal.hpp"
#include "apache/text.hpp"
#include "common/decimal.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

constexpr std::size_t max_test_string_bytes = 4096;
constexpr std::size_t max_condition_parts = 64;
constexpr std::size_t max_env_assignments = 16;
constexpr std::size_t max_env_value_bytes = 1024;
constexpr std::uint64_t max_skip = 2048;

constexpr std::string_view fixed_variables[] = {
    "HTTPS",       "HTTP_HOST",   "REQUEST_URI",    "REMOTE_ADDR",   "REMOTE_PORT",     "SERVER_PORT",
    "THE_REQUEST", "HTTP_ACCEPT", "HTTP_COOKIE",    "QUERY_STRING",  "HTTP_REFERER",    "DOCUMENT_ROOT",
    "REQUEST_METHOD", "REQUEST_SCHEME", "SERVER_PROTOCOL", "HTTP_USER_AGENT", "REQUEST_FILENAME",
};

constexpr std::string_view pass_authorization_flag = "E=HTTP_AUTHORIZATION:%{HTTP:Authorization}";

// The flags of a third argument, which must stand in brackets.
Result<std::vector<std::string>> flag_list(const std::vector<std::string>& tokens) {
  if (tokens.size() < 4) return std::vector<std::string>{};
  const std::string& arg = tokens[3];
  if (arg.size() < 2 || arg.front() != '[' || arg.back() != ']')
    return Error("flags must be enclosed in []", ErrorKind::invalid_input);
  return collect_rewrite_flags(std::string_view(arg).substr(1, arg.size() - 2));
}

bool is_env_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool known_variable(std::string_view name) {
  for (std::string_view v : fixed_variables)
    if (v == name) return true;
  if (at::starts_with(name, "ENV:")) {
    const std::string_view rest = name.substr(4);
    if (rest.empty() || rest.size() > 64) return false;
    for (char c : rest)
      if (!is_env_letter(c)) return false;
    return true;
  }
  if (at::starts_with(name, "HTTP:")) {
    const std::string_view header = name.substr(5);
    return at::is_header_name(header) && header.find('_') == std::string_view::npos;
  }
  return false;
}

Result<std::vector<ConditionPart>> cut_test_string(std::string_view text) {
  if (text.size() > max_test_string_bytes || text == "expr")
    return Error("RewriteCond TestString exceeds bounds or requires unsupported ap_expr", ErrorKind::invalid_input);
  std::vector<ConditionPart> parts;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) parts.push_back(ConditionPart{ConditionPart::Kind::Literal, std::move(literal), 0});
    literal.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool has_next = i + 1 < text.size();
    if (c == '\\' && has_next && (next == '$' || next == '%')) {
      literal.push_back(next);
      i += 2;
    } else if ((c == '$' || c == '%') && has_next && next >= '0' && next <= '9') {
      flush();
      parts.push_back(ConditionPart{c == '$' ? ConditionPart::Kind::RuleCapture : ConditionPart::Kind::CondCapture, {},
                                    static_cast<std::uint8_t>(next - '0')});
      i += 2;
    } else if (c == '%' && has_next && next == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) return Error("unclosed RewriteCond variable", ErrorKind::invalid_input);
      const std::string_view name = text.substr(i + 2, close - i - 2);
      if (!known_variable(name))
        return Error("unsupported RewriteCond variable: " + std::string(name), ErrorKind::invalid_input);
      flush();
      parts.push_back(ConditionPart{ConditionPart::Kind::Variable, std::string(name), 0});
      i = close + 1;
    } else if (c == '$' && has_next && next == '{') {
      return Error("RewriteMap expansion is unsupported", ErrorKind::invalid_input);
    } else {
      literal.push_back(c);
      ++i;
    }
    if (parts.size() > max_condition_parts) break;
  }
  flush();
  if (parts.size() > max_condition_parts) return Error("too many RewriteCond expansion parts", ErrorKind::invalid_input);
  return parts;
}

// An E= flag other than the authorization pass-through; nullopt when it breaks a rule.
std::optional<EnvAssignment> env_assignment(std::string_view text) {
  EnvAssignment assignment;
  if (!text.empty() && text.front() == '!') {
    assignment.name.assign(text.substr(1));
  } else {
    const std::size_t colon = text.find(':');
    assignment.name.assign(text.substr(0, colon));
    assignment.value.emplace(colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1));
    if (!is_env_value(*assignment.value)) return std::nullopt;
  }
  if (!check_env_name(assignment.name)) return std::nullopt;
  return assignment;
}

}  // namespace

bool is_env_value(std::string_view value) noexcept {
  if (value.size() > max_env_value_bytes) return false;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

Status compile_rewrite_condition(const std::vector<std::string>& tokens, std::size_t line_index,
                                 std::vector<RewriteCond>& pending, PatternBudget& budget) {
  const std::vector<std::string> flags = KESTRO_TRY(flag_list(tokens));
  RewriteCond cond;
  for (const std::string& flag : flags) {
    bool& field = flag == "NC" ? cond.nocase : cond.or_next;
    if ((flag != "NC" && flag != "OR") || field) return malformed_directive_error(line_index, tokens);
    field = true;
  }

  const std::string& test_string = tokens[1];
  auto parts = cut_test_string(test_string);
  if (!parts) return std::move(parts).error().context("RewriteCond at line " + std::to_string(line_index + 1));
  cond.parts = std::move(*parts);

  std::string_view pattern = tokens[2];
  if (!pattern.empty() && pattern.front() == '!') {
    cond.negated = true;
    pattern.remove_prefix(1);
  }
  cond.pattern.assign(pattern);
  if (pattern == "-f" || pattern == "-d" || pattern == "-s") {
    if (test_string != "%{REQUEST_FILENAME}") return malformed_directive_error(line_index, tokens);
  } else if (!pattern.empty() && (pattern.front() == '<' || pattern.front() == '=' || pattern.front() == '>')) {
    // A comparison: the evaluator reads the operator and operand from `pattern`.
  } else {
    cond.regex = KESTRO_TRY(budget.compile(pattern, cond.nocase, line_index));
  }
  cond.line = static_cast<std::uint32_t>(line_index + 1);
  pending.push_back(std::move(cond));
  return ok();
}

Status compile_rewrite_rule(const std::vector<std::string>& tokens, std::size_t line_index,
                            std::vector<RewriteCond>& pending, AccessFile& file, PatternBudget& budget) {
  const std::string line_number = std::to_string(line_index + 1);
  if (!pending.empty() && pending.back().or_next)
    return Error("RewriteCond [OR] without a following condition at line " + line_number, ErrorKind::invalid_input);

  const std::vector<std::string> flags = KESTRO_TRY(flag_list(tokens));
  bool nocase = false;
  bool last = false, passthrough = false, end = false, qsappend = false, qsdiscard = false, noescape = false;
  bool forbidden = false, gone = false, pass_authorization = false;
  std::optional<std::uint16_t> redirect;
  std::uint64_t skip = 0;
  std::vector<EnvAssignment> env;
  for (const std::string& flag : flags) {
    if (flag == "F") {
      forbidden = true;
    } else if (flag == "G") {
      gone = true;
    } else if (flag == "L") {
      last = true;
    } else if (flag == "R") {
      redirect = 302;
    } else if (flag == "PT") {
      passthrough = true;
      last = true;
    } else if (flag == "NC") {
      nocase = true;
    } else if (flag == "NE") {
      noescape = true;
    } else if (flag == "END") {
      end = true;
    } else if (flag == "QSA") {
      qsappend = true;
    } else if (flag == "QSD") {
      qsdiscard = true;
    } else if (at::starts_with(flag, "S=")) {
      const std::uint64_t n = KESTRO_TRY(parse_unsigned_decimal(std::string_view(flag).substr(2), UINT64_MAX));
      if (n > max_skip) return malformed_directive_error(line_index, tokens);
      skip = n;
    } else if (at::starts_with(flag, "R=")) {
      const auto code = KESTRO_TRY(parse_unsigned_decimal(std::string_view(flag).substr(2), 65535));
      if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)
        return malformed_directive_error(line_index, tokens);
      redirect = static_cast<std::uint16_t>(code);
    } else if (at::iequals(flag, pass_authorization_flag)) {
      pass_authorization = true;
    } else if (at::starts_with(flag, "E=")) {
      std::optional<EnvAssignment> assignment = env_assignment(std::string_view(flag).substr(2));
      if (!assignment || env.size() == max_env_assignments) return malformed_directive_error(line_index, tokens);
      env.push_back(std::move(*assignment));
    } else {
      return malformed_directive_error(line_index, tokens);
    }
  }

  const std::string& substitution = tokens[2];
  if (substitution != "-" && !(last || end || redirect || forbidden || gone) && !at::starts_with(substitution, "http"))
    return malformed_directive_error(line_index, tokens);
  if (!env.empty() && substitution != "-")
    return Error("application E metadata requires a '-' substitution at line " + line_number, ErrorKind::invalid_input);

  Regex pattern = KESTRO_TRY(budget.compile(tokens[1], nocase, line_index));
  file.rewrite_rules.push_back(RewriteRule{
      .pattern = std::move(pattern),
      .substitution = substitution,
      .conditions = std::move(pending),
      .env = std::move(env),
      .skip = skip,
      .redirect = redirect,
      .last = last,
      .passthrough = passthrough,
      .end = end,
      .qsappend = qsappend,
      .qsdiscard = qsdiscard,
      .noescape = noescape,
      .forbidden = forbidden,
      .gone = gone,
      .pass_authorization = pass_authorization,
      .line = static_cast<std::uint32_t>(line_index + 1),
  });
  pending.clear();
  return ok();
}

}  // namespace kestro
