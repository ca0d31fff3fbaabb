// The bytes a gzip body stands for, decoded by the system's gzip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/support.hpp"

namespace kestro::testing {

inline std::string gunzip(const std::string& bytes) {
  RunOptions options;
  options.stdin_text = bytes;
  const RunResult result = run({"gzip", "-dc"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

}  // namespace kestro::testing
