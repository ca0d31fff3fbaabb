// Helpers shared by the tests of a slot's PHP runs and checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii_text.hpp"
#include "support/php_test_builds.hpp"
#include "support/support.hpp"

namespace kestro::testing {

// The value of a row of a real CLI's text phpinfo report, read apart from the code under test;
// empty when the row is missing.
inline std::string phpinfo_text_row(const std::string& report, const std::string& name) {
  const std::string head = "\n" + name + " => ";
  const auto at = report.find(head);
  if (at == std::string::npos) return {};
  const auto start = at + head.size();
  return report.substr(start, report.find('\n', start) - start);
}

}  // namespace kestro::testing
