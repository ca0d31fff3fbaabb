// The built binary on malformed configuration files: one clear error on standard error, nothing
// on standard output, a failure exit status, never a crash.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

// Runs the binary with --check on one bad file after another and compares the whole of standard
// error, so a changed word, column or caret fails the test. The table covers files that are short
// enough to list; the size limit needs a generated file and is tried after the loop.
TEST(ConfigErrorsBinary, MalformedFilesFailWithOneClearError) {
  TempDir dir;
  // Opens the expected error only where the text was read and then failed to parse; the latin1 and
  // missing cases fail without it.
  const std::string context = "Error: invalid TOML config; use --config-format apache for Apache vhost files\n";
  struct Case {
    std::string name;
    std::string content;
    std::string err;  // the whole standard error
  };
  // Columns count from 1 in the raw line: in "max_body_bytes = -1" the minus sign is character 18,
  // and the two carets span "-1". In the escape case the raw ESC byte is character 12, though it
  // is printed as four characters.
  const std::vector<Case> cases = {
      {"empty.toml", "", context + "\nCaused by:\n    missing field `sites`\n"},
      {"negative.toml", "sites = []\nmax_body_bytes = -1\n",
       context + "\nCaused by:\n"
                 "    TOML parse error at line 2, column 18\n"
                 "      |\n"
                 "    2 | max_body_bytes = -1\n"
                 "      |                  ^^\n"
                 "    invalid value: integer `-1`, expected usize (unsigned 64-bit)\n"},
      {"unterminated.toml", "sites = [\n",
       context + "\nCaused by:\n"
                 "    TOML parse error at line 1, column 10\n"
                 "      |\n"
                 "    1 | sites = [\n"
                 "      |          ^\n"
                 "    Error while parsing array: encountered end-of-file\n"},
      // The quoted line holds a raw escape sequence: it reaches the terminal written out.
      {"escape.toml", "listen = \"a\x1b[2Jb\n",
       context + "\nCaused by:\n"
                 "    TOML parse error at line 1, column 12\n"
                 "      |\n"
                 "    1 | listen = \"a\\x1b[2Jb\n"
                 "      |            ^\n"
                 "    Error while parsing string: unescaped control characters other than TAB (U+0009) are "
                 "explicitly prohibited\n"},
      {"latin1.toml", "sites = []\n# caf\xE9\n", "Error: stream did not contain valid UTF-8\n"},
      {"missing.toml", "", "Error: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // missing.toml is never written, so its path names a file that does not exist in the fresh
    // directory.
    const auto path = c.name == "missing.toml" ? dir.path() / c.name : dir.write(c.name, c.content);
    RunResult r = run_kestro({"--config", path.string(), "--check"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  std::string big = "sites = []\n#";
  // The 12 bytes already there plus 1048565 more make 1048577, one byte over 1 MiB. The filler
  // only lengthens a TOML comment, so size is the one reason to refuse the file.
  big.append(1048577 - big.size(), 'x');
  RunResult r = run_kestro({"--config", dir.write("big.toml", big).string(), "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: configuration exceeds 1 MiB\n");
}

// What start-up refuses of a configuration, --check refuses with the same error: a trusted proxy
// entry that is no network.
TEST(ConfigErrorsBinary, CheckRefusesWhatStartUpRefuses) {
  TempDir dir;
  dir.mkdir("public");
  const std::string site = "[[sites]]\nhosts = [\"shop.test\"]\nroot = \"" + (dir.path() / "public").string() + "\"\n";
  struct Case {
    std::string name;
    std::string content;
    std::string err;
  };
  // The top-level keys come before the site text, because TOML would count keys after [[sites]] as
  // part of that table.
  const std::vector<Case> cases = {
      {"proxies.toml", "listen = \"127.0.0.1:0\"\ntrusted_proxy_cidrs = [\"10.0.0.0/8\", \"proxy.example\"]\n" + site,
       "Error: invalid IP address syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.content);
    RunResult checked = run_kestro({"--config", path.string(), "--check"});
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err, c.err);
    RunOptions options;
    // Without --check an accepted configuration would leave the server running, so the run needs a
    // time limit.
    options.timeout = std::chrono::seconds(30);
    RunResult started = run_kestro({"--config", path.string()}, options);
    EXPECT_EQ(started.exit_code, 1);
    // Start-up has only to include the message in its standard error, while --check must print
    // exactly that.
    EXPECT_NE(started.err.find(c.err), std::string::npos) << started.err;
  }
}

}  // namespace
}  // namespace kestro::testing
