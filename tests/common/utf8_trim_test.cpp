#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace kestro {
namespace {

TEST(TrimUnicodeWhitespace, BothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},                      // NEL, NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // EN QUAD, HAIR SPACE, LINE/PARAGRAPH SEP
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},              // OGHAM, NARROW NBSP, MEDIUM MATH SPACE
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is no white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is a byte-order mark
      {"\xC2 x \x85", "\xC2 x \x85"},                              // broken sequences are kept
      {" \xA0", "\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kestro
