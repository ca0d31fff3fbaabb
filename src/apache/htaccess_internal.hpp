// What the access-file parser shares with the compilation of its rewrite lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "apache/apache.hpp"

namespace kestro {

// Compiles one RewriteCond line (2 or 3 arguments, outside Files sections) onto `pending`.
// `line_index` counts from 0.
Status compile_rewrite_condition(const std::vector<std::string>& tokens, std::size_t line_index,
                                 std::vector<RewriteCond>& pending);

// Compiles one RewriteRule line onto `file.rewrite_rules`; the rule takes over `pending`.
Status compile_rewrite_rule(const std::vector<std::string>& tokens, std::size_t line_index,
                            std::vector<RewriteCond>& pending, AccessFile& file);

}  // namespace kestro
