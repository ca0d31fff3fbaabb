// Helpers shared by the tests of a slot's PHP runs and checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii_text.hpp"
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

// The test KestroCache extension (tests/support/kestrocache_ext) of `version`, built in `dir` with
// one compiler call against the PHP headers; its bytes, or nothing where the headers or the
// compiler are not installed.
inline std::optional<std::string> build_test_kestrocache(const TempDir& dir, const std::string& version) {
  if (!have_program("php-config8.2") || !have_program("cc")) return std::nullopt;
  const std::string includes = std::string(text::trim(run({"php-config8.2", "--includes"}).out));
  const std::string out = (dir.path() / "kestrocache.so").string();
  std::vector<std::string> argv = {"cc", "-shared", "-fPIC", "-O1", "-DKESTROCACHE_VERSION=\"" + version + "\"", "-o", out};
  for (std::size_t at = 0; at < includes.size();) {
    const auto end = std::min(includes.find(' ', at), includes.size());
    if (end > at) argv.push_back(includes.substr(at, end - at));
    at = end + 1;
  }
  argv.push_back((source_dir() / "tests/support/kestrocache_ext/kestrocache.c").string());
  const auto compiled = run(argv);
  if (compiled.exit_code != 0) {
    ADD_FAILURE() << compiled.err;
    return std::nullopt;
  }
  return read_file(out);
}

}  // namespace kestro::testing
