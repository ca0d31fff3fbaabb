/*
 * Composes cc command lines for the test extension and the PHP shim and runs them, handing
 * compiler errors to the running test. Strings that the C sources need as literals pass through
 * c_literal into -D definitions, so they are fixed when the program is built.
 */
#include "support/php_test_builds.hpp"

#include <gtest/gtest.h>

#include "common/ascii_text.hpp"
#include "support/support.hpp"

namespace kestro::testing {

namespace {

// A C string literal of `text` for a -D definition.
std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An octal escape in C ends after three digits, so writing all three keeps a digit that
      // follows in the text separate: a newline and "1" become \0121. The buffer holds the
      // backslash, three digits and the terminating null.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ADD_FAILURE marks the test as failed without leaving it, so callers still get false and have to
// handle it.
bool compile(const std::vector<std::string>& argv) {
  const auto compiled = run(argv);
  if (compiled.exit_code != 0) {
    ADD_FAILURE() << compiled.err;
    return false;
  }
  return true;
}

}  // namespace

bool build_test_kestrocache_at(const std::filesystem::path& out, const std::string& version,
                               const std::vector<std::string>& defines) {
  if (!have_program("php-config8.2") || !have_program("cc")) return false;
  const std::string includes = std::string(text::trim(run({"php-config8.2", "--includes"}).out));
  std::vector<std::string> argv = {"cc", "-shared", "-fPIC", "-O1", "-DKESTROCACHE_VERSION=" + c_literal(version),
                                   "-o", out.string()};
  // These go in as given: a definition with a string value must bring its own quotes.
  for (const std::string& define : defines) argv.push_back("-D" + define);
  // Splits the flags at spaces, skipping the empty pieces between double ones. For "-I/a -I/b" the
  // first piece ends at 4; the second find gives npos, which min turns into the size 9, and at =
  // 10 ends the loop.
  for (std::size_t at = 0; at < includes.size();) {
    const auto end = std::min(includes.find(' ', at), includes.size());
    if (end > at) argv.push_back(includes.substr(at, end - at));
    at = end + 1;
  }
  argv.push_back((source_dir() / "tests/support/kestrocache_ext/kestrocache.c").string());
  return compile(argv);
}

std::optional<std::string> build_test_kestrocache(const std::filesystem::path& dir, const std::string& version) {
  const auto out = dir / "kestrocache.so";
  if (!build_test_kestrocache_at(out, version)) return std::nullopt;
  return read_file(out);
}

bool build_php_shim(const std::filesystem::path& out, const PhpShimOptions& options) {
  // The shim has places for two pairs and tries the first one first at each position, so the order
  // decides where both match.
  if (!have_program("cc") || options.replace.empty() || options.replace.size() > 2) return false;
  std::vector<std::string> argv = {"cc", "-O1", "-DSHIM_PHP=" + c_literal(options.php)};
  argv.push_back("-DSHIM_FROM=" + c_literal(options.replace[0].first));
  argv.push_back("-DSHIM_TO=" + c_literal(options.replace[0].second));
  if (options.replace.size() == 2) {
    argv.push_back("-DSHIM_FROM2=" + c_literal(options.replace[1].first));
    argv.push_back("-DSHIM_TO2=" + c_literal(options.replace[1].second));
  }
  // Each optional definition switches on a block of the shim that is otherwise left out by its
  // #ifdef.
  if (options.log) argv.push_back("-DSHIM_LOG=" + c_literal(*options.log));
  if (options.swap_on_info) {
    argv.push_back("-DSHIM_SWAP_FROM=" + c_literal(options.swap_on_info->first));
    argv.push_back("-DSHIM_SWAP_TO=" + c_literal(options.swap_on_info->second));
  }
  if (options.hold) {
    argv.push_back("-DSHIM_HOLD_WHEN=" + c_literal(options.hold->first));
    argv.push_back("-DSHIM_HOLD_FOR=" + c_literal(options.hold->second));
  }
  argv.insert(argv.end(), {"-o", out.string(), (source_dir() / "tests/support/php_shim/php_shim.c").string()});
  return compile(argv);
}

std::string php82_version() {
  if (!have_program("php-config8.2")) return {};
  return std::string(text::trim(run({"php-config8.2", "--version"}).out));
}

}  // namespace kestro::testing
