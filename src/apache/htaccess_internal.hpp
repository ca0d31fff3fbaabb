// What the access-file parser shares with the compilation of its rewrite lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "apache/apache.hpp"

namespace kestro {

// Compiles the patterns of one access-file text and holds their compiled programs to a total, so
// that a short text of large repetitions cannot claim unbounded memory.
class PatternBudget {
 public:
  static constexpr std::size_t max_total_bytes = 4 * 1024 * 1024;

  // compile_pattern, counted against the budget; the line (from 0) names where it ran out.
  Result<Regex> compile(std::string_view expression, bool caseless, std::size_t line_index);

 private:
  std::size_t used_ = 0;
};

// A value an access file may give an environment variable (SetEnv, E=): at most 1,024 bytes, no
// control character.
bool is_env_value(std::string_view value) noexcept;

// Compiles one RewriteCond line (2 or 3 arguments, outside Files sections) onto `pending`.
// `line_index` counts from 0.
Status compile_rewrite_condition(const std::vector<std::string>& tokens, std::size_t line_index,
                                 std::vector<RewriteCond>& pending, PatternBudget& budget);

// Compiles one RewriteRule line onto `file.rewrite_rules`; the rule takes over `pending`.
Status compile_rewrite_rule(const std::vector<std::string>& tokens, std::size_t line_index,
                            std::vector<RewriteCond>& pending, AccessFile& file, PatternBudget& budget);

}  // namespace kestro
