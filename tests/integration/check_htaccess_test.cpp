// --check-htaccess through the built binary: the one-line report, its counts, and every way a file
// is refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

// Runs the built binary with --check-htaccess on small access files and compares exit code,
// standard output and standard error with exact expected text. Accepted files are expected to
// yield one JSON line, which this helper builds from six counts. The arguments follow the order of
// the keys in that line, and since all are plain integers, a swapped pair still compiles and shows
// up only as a failed comparison. Refused or unreadable files are expected to give exit code 1, an
// empty standard output and a fixed error text.
std::string report(int auth_file_scopes, int authorization_policies, int custom_errors, int headers,
                   int legacy_access_scopes, int rewrite_rules) {
  // The result is compared byte for byte, so key order, the absence of spaces and the final
  // newline all matter. Only the six counts vary; the engine, schema and status values are the
  // same for each accepted file.
  return "{\"auth_file_scopes\":" + std::to_string(auth_file_scopes) +
         ",\"authorization_policies\":" + std::to_string(authorization_policies) +
         ",\"custom_errors\":" + std::to_string(custom_errors) + ",\"headers\":" + std::to_string(headers) +
         ",\"legacy_access_scopes\":" + std::to_string(legacy_access_scopes) +
         ",\"regex_engine\":\"PCRE2 (JIT), bounded match/depth/heap; errors at parse\"" +
         ",\"rewrite_rules\":" + std::to_string(rewrite_rules) +
         ",\"schema\":\"zorv-access-check/1\",\"status\":\"valid\"}\n";
}

TEST(CheckHtaccess, Reports) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string text;
    std::string out;
  };
  // The counts are of scopes or directives, not lines. In "legacy scopes" the two top-level lines
  // share one scope and the FilesMatch block adds a second, giving 2. In "authorization policies"
  // the RequireAll block counts once whatever it holds, and the single Require after it makes 2.
  // In "everything" both ErrorDocument lines for 404 count, while RewriteCond adds nothing to the
  // 2 rules. The last case is 1 + 65534 + 1 = 65536 bytes, the largest size accepted.
  const std::vector<Case> cases = {
      {"empty", "", report(0, 0, 0, 0, 0, 0)},
      {"top-level auth only", "AuthUserFile /etc/users\nAuthName \"x\"\n", report(0, 0, 0, 0, 0, 0)},
      {"same Files pattern twice", "<Files a.txt>\nAuthName one\n</Files>\n<Files a.txt>\nAuthName two\n</Files>\n",
       report(1, 0, 0, 0, 0, 0)},
      {"legacy scopes", "Allow from 10\nDeny from 192.0.2.0/24\n<FilesMatch \\.bak$>\nOrder allow,deny\n</FilesMatch>\n",
       report(0, 0, 0, 0, 2, 0)},
      {"authorization policies",
       "<RequireAll>\nRequire valid-user\nRequire ip 10\nRequire user a\n</RequireAll>\nRequire all granted\n",
       report(0, 2, 0, 0, 0, 0)},
      {"everything",
       "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^ index.php [L,QSA]\n"
       "RewriteRule ^old$ /new [R=301,L]\nErrorDocument 404 /404.html\nErrorDocument 404 default\n"
       "Header set X-A a\nHeader always unset X-B\nHeader append Vary Accept\n",
       report(0, 0, 2, 3, 0, 2)},
      // No AllowOverride limit applies here.
      {"any class", "Options -Indexes\nAuthType Basic\nOrder deny,allow\nDirectoryIndex a.html\n",
       report(0, 0, 0, 0, 1, 0)},
      {"exactly 64 KiB", "#" + std::string(65534, 'x') + "\n", report(0, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp.write("case.htaccess", c.text);
    RunResult r = run_kestro({"--check-htaccess", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CheckHtaccess, Refusals) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  // The file has 65,548 bytes and so is over the limit, yet the expected error is the UTF-8 one: a
  // prefix of 65,537 bytes ends after the first of the character's two bytes.
  std::string utf8_split = std::string(65536, 'a') + "\xc3\xa9" + std::string(10, 'b');  // byte 65537 starts "é"
  // The first case is one byte over the limit, the counterpart of the accepted 65,536-byte file.
  // The NUL case passes its length, 17, because a string built from the bare literal would stop at
  // the NUL. The last case holds nothing but 2,049 newlines, so blank lines are enough to reach
  // the directive limit.
  const std::vector<Case> cases = {
      {"65,537 bytes", "#" + std::string(65536, 'x'), "Error: .htaccess exceeds 64 KiB\n"},
      {"a much longer file", std::string(1 << 20, '#'), "Error: .htaccess exceeds 64 KiB\n"},
      {"cut inside a character", utf8_split, "Error: stream did not contain valid UTF-8\n"},
      {"invalid UTF-8", "Header set X \"\xff\"\n", "Error: stream did not contain valid UTF-8\n"},
      {"unsupported directive", "RewriteEngine On\nphp_flag engine off\n",
       "Error: unsupported or malformed directive at line 2: php_flag\n"},
      {"orphan condition", "RewriteCond %{HTTP_HOST} x\n", "Error: unclosed section or orphan RewriteCond\n"},
      {"OR before a rule", "RewriteCond %{HTTP_HOST} a [OR]\nRewriteRule ^ - [F]\n",
       "Error: RewriteCond [OR] without a following condition at line 2\n"},
      {"E flag", "RewriteRule ^ /x [L,E=FOO:1]\n",
       "Error: application E metadata requires a '-' substitution at line 1\n"},
      {"variable", "RewriteCond %{TIME_HOUR} ^0\nRewriteRule ^ - [F]\n",
       "Error: RewriteCond at line 1\n\nCaused by:\n    unsupported RewriteCond variable: TIME_HOUR\n"},
      {"quote", "Header set X \"a\n", "Error: line 1\n\nCaused by:\n    unclosed quote\n"},
      {"NUL", std::string("Header set X a\0b\n", 17), "Error: line 1\n\nCaused by:\n    NUL byte in access file\n"},
      {"too many lines", std::string(2049, '\n'), "Error: too many directives\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp.write("bad.htaccess", c.text);
    RunResult r = run_kestro({"--check-htaccess", file.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CheckHtaccess, FilesThatCannotBeRead) {
  TempDir tmp;
  tmp.mkdir("dir");
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {(tmp.path() / "missing").string(), "Error: No such file or directory (os error 2)\n"},
      {(tmp.path() / "dir").string(), "Error: not a regular file\n"},
      // A FIFO with no writer would block a plain open; it is refused at once.
      {fifo, "Error: not a regular file\n"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    // Bounds the run, so that an open blocking on the FIFO is reported through timed_out.
    options.timeout = std::chrono::milliseconds(20000);
    RunResult r = run_kestro({"--check-htaccess", c.path}, options);
    EXPECT_FALSE(r.timed_out) << c.path;
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }

  // The path is used as given (relative to the working directory, through links), and the
  // configuration named beside it is neither read nor validated.
  tmp.write("site/.htaccess", "Header set X y\n");
  ASSERT_EQ(::symlink((tmp.path() / "site/.htaccess").c_str(), (tmp.path() / "link").c_str()), 0);
  RunOptions in_tmp;
  // Both the access file paths and missing.toml are relative and resolve against this directory,
  // where no missing.toml is created.
  in_tmp.cwd = tmp.path();
  for (std::string path : {"site/.htaccess", "link"}) {
    RunResult r = run_kestro({"--check-htaccess", path, "--config", "missing.toml"}, in_tmp);
    EXPECT_EQ(r.exit_code, 0) << path << r.err;
    // Both paths lead to the same file with its single Header line, hence the same report with one
    // header.
    EXPECT_EQ(r.out, report(0, 0, 0, 1, 0, 0)) << path;
  }
}

}  // namespace
}  // namespace kestro::testing
