// Helpers for the configuration reader tests: read a text and take its failure apart.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace kestro::testing {

// A reading failure as the user sees it: the position line (empty when the error has no
// position) and the message, the last line of the rendered text.
struct Failure {
  std::string position;  // "line 2, column 18"
  std::string message;
};

inline Failure split_failure(const std::string& rendered) {
  Failure f;
  constexpr std::string_view head = "TOML parse error at ";
  std::string text = rendered;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.rfind(head, 0) == 0) f.position = text.substr(head.size(), text.find('\n') - head.size());
  f.message = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return f;
}

// The rendered error of reading `toml` as a Config ("" when it reads).
inline std::string config_error(std::string_view toml) {
  auto config = deserialize_config(toml);
  return config ? std::string() : config.error().message();
}

// One failing text, its message and where it points.
struct ErrorCase {
  std::string toml;
  std::string message;
  std::string position;  // "" for an error without a position
};

inline void expect_config_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const std::string rendered = config_error(c.toml);
    ASSERT_FALSE(rendered.empty()) << "read without error";
    const Failure f = split_failure(rendered);
    EXPECT_EQ(f.message, c.message) << rendered;
    EXPECT_EQ(f.position, c.position) << rendered;
  }
}

// Reads a text that must be valid.
inline Config read_ok(std::string_view toml) {
  auto config = deserialize_config(toml);
  EXPECT_TRUE(config) << toml << "\n" << (config ? "" : config.error().message());
  return config ? *config : Config{};
}

}  // namespace kestro::testing
