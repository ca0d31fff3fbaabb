// The access-file parser: any bytes either parse into a record or give one error, under no
// AllowOverride context or under one chosen by the first byte. The patterns of what parsed are
// also run once, so the match limits are exercised on hostile expressions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apache/apache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  kestro::OverrideContext context;
  context.classes.classes = selector & 31;
  if (selector & 32) context.classes.options = std::vector<std::string>{"followsymlinks", "indexes"};
  if (selector & 64) context.list = {"header", "rewriterule"};
  auto file = kestro::parse_access_file(text, (selector & 128) ? &context : nullptr);
  if (!file) return 0;
  const std::string_view subject = text.substr(0, 256);
  std::size_t runs = 0;
  for (const kestro::RewriteRule& rule : file->rewrite_rules) {
    if (++runs > 4) break;
    kestro::RegexCaptures captures;
    (void)rule.pattern.match(subject, captures);
    for (const kestro::RewriteCond& cond : rule.conditions)
      if (cond.regex) (void)cond.regex->matches(subject);
  }
  return 0;
}
