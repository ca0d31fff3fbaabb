// The access-file parser: its limits and messages, and the records it builds.
#include <gtest/gtest.h>

#include "apache/apache.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

using namespace std::string_literals;

// Shared by address and status code cases. `Require ip all` ends here because the word `all` is
// taken by `Allow from` and `Deny from` but is read as an address after `Require ip`.
constexpr const char* invalid_digit = "invalid digit found in string";

// The name is the first word of the line as written, so a tag keeps its bracket. `<Files a` gives
// `<Files`, `<Files>` without an argument gives `<Files>`, and an empty quoted word leaves nothing
// after the colon. Lines count from 1.
std::string malformed(int line, const std::string& name) {
  return "unsupported or malformed directive at line " + std::to_string(line) + ": " + name;
}

// For texts that must parse. A refusal is recorded with its error chain, and the caller then gets
// an empty record, so its own checks fail as well. Callers assert list sizes before indexing for
// that reason.
AccessFile parse_ok(const std::string& text) {
  auto file = parse_access_file(text, nullptr);
  EXPECT_TRUE(file) << text << "\n=> " << (file ? "" : error_chain_text(file.error()));
  // EXPECT_TRUE does not stop the function, and the ASSERT macros need a void return type, so this
  // return is what keeps a failed result from being dereferenced below.
  if (!file) return AccessFile{};
  return std::move(*file);
}

// The error chain of a refused text, outermost message first, joined by ": ".
std::string refusal(const std::string& text) {
  auto file = parse_access_file(text, nullptr);
  // A marker in place of an error text, so a case table can also pin a text that must be accepted,
  // as the quoted `mailto:` ErrorDocument row does.
  if (file) return "(accepted)";
  return error_chain_text(file.error());
}

TEST(AccessFileParser, SizeAndLineLimits) {
  // The limit is inclusive: '#' plus 65535 characters is exactly 65536 bytes and passes, while one
  // more byte is refused.
  EXPECT_TRUE(parse_access_file("#" + std::string(65535, 'x'), nullptr));
  EXPECT_EQ(refusal("#" + std::string(65536, 'x')), ".htaccess exceeds 64 KiB");
  // The size is checked before any line is read.
  EXPECT_EQ(refusal("Bogus\n" + std::string(65536, '#')), ".htaccess exceeds 64 KiB");

  std::string lines;
  // Blank lines and comments count towards the line limit just as directives do. The 2048 lines
  // alternate between 1 and 10 bytes, 11264 in all, so the size limit plays no part. The final
  // newline does not open another line.
  for (int i = 0; i < 2048; ++i) lines += i % 2 ? "# comment\n" : "\n";
  EXPECT_TRUE(parse_access_file(lines, nullptr));
  EXPECT_EQ(refusal(lines + "\n"), "too many directives");
  // A last line without a newline still counts as the 2049th.
  EXPECT_EQ(refusal(lines + "# comment"), "too many directives");
  EXPECT_EQ(refusal(lines + "RewriteEngine On\n"), "too many directives");

  // A short text of large repetitions: each line compiles to some 36 KB; the file's patterns are
  // held to 4 MiB in all.
  std::string repeats;
  // About 100 times 36 KB is 3.6 MB, just under the limit, from a text of only 2900 bytes.
  for (int i = 0; i < 100; ++i) repeats += "RewriteRule (ab){3000} - [F]\n";
  EXPECT_TRUE(parse_access_file(repeats, nullptr));
  // The edit patterns draw on the same allowance as the rewrite patterns. With 36 KB each, the sum
  // passes 4 MiB near the 117th line, though either kind alone would fit.
  for (int i = 0; i < 100; ++i) repeats += "Header edit X (ab){3000} y\n";
  const std::string error = refusal(repeats);
  // The exact line depends on the compiled size of a pattern, so only its first digit is pinned.
  // `rfind` with position 0 tests for a prefix. The first hundred lines were accepted above, which
  // leaves a line from 101 up.
  EXPECT_EQ(error.rfind("line 1", 0), 0u) << error;
  EXPECT_NE(error.find(": compiled patterns exceed 4 MiB"), std::string::npos) << error;
}

// Every refusal of the parser, with the message (and line) it must carry.
TEST(AccessFileParser, RefusedTexts) {
  struct Case {
    // A std::string and not a char pointer, because the rows with the `s` suffix hold NUL bytes
    // that would otherwise end the text early.
    std::string text;
    // The whole chain is compared, so a row also pins whether a line number is given. Quote, NUL
    // and UTF-8 errors carry `line N:`, while pattern, number and header value errors stand alone.
    std::string error;
  };
  const std::vector<Case> cases = {
      // Directives outside the set are refused by name, as written.
      {"Foo bar", malformed(1, "Foo")},
      {"RewriteEngine On\nphp_value memory_limit 1G", malformed(2, "php_value")},
      {"Satisfy any", malformed(1, "Satisfy")},
      {"LoadModule x y.so", malformed(1, "LoadModule")},
      {"AddHandler application/x-httpd-php .php", malformed(1, "AddHandler")},
      {"FallbackResource /index.php", malformed(1, "FallbackResource")},
      {"SSLRequireSSL", malformed(1, "SSLRequireSSL")},
      {"Include other.conf", malformed(1, "Include")},
      {"<Directory /srv>\n</Directory>", malformed(1, "<Directory")},
      {"<Location />", malformed(1, "<Location")},
      {"<Limit GET>", malformed(1, "<Limit")},
      {"AllowOverride All", malformed(1, "AllowOverride")},
      {"\"\" x", malformed(1, "")},
      // A '#' after the start of a line is no comment.
      {"Options -Indexes # note", malformed(1, "Options")},
      {"Header Set X y", malformed(1, "Header")},
      {"Header set X y z", malformed(1, "Header")},
      {"Header unset X y", malformed(1, "Header")},
      {"Header always", malformed(1, "Header")},
      {"Header", malformed(1, "Header")},
      {"Header set Content-Length 5", malformed(1, "Header")},
      {"Header unset transfer-encoding", malformed(1, "Header")},
      {"Header set \"X Y\" z", "invalid HTTP header name"},
      {"Header set X \"a\x01b\"", "invalid HTTP header value"},
      {"Header edit X \"(\" y", "regular expression error at offset 1: missing closing parenthesis"},
      // Quotes, NUL bytes and broken UTF-8 fail with their line.
      {"RewriteEngine On\nHeader set X \"a", "line 2: unclosed quote"},
      {"<IfModule mod_foo.c>\nHeader set X 'a\n</IfModule>", "line 2: unclosed quote"},
      {"RewriteEngine On\nHeader set X a\0b"s, "line 2: NUL byte in access file"},
      {"# \0"s, "line 1: NUL byte in access file"},
      {"RewriteEngine On\n\nAuthName \"\xff\"", "line 3: invalid UTF-8 in access file"},
      {"# caf\xc3", "line 1: invalid UTF-8 in access file"},
      // Sections.
      {"<IfModule mod_rewrite.c>", "unclosed section or orphan RewriteCond"},
      {"<Files a>", "unclosed section or orphan RewriteCond"},
      {"<RequireAll>\nRequire valid-user", "unclosed section or orphan RewriteCond"},
      {"RewriteCond %{HTTP_HOST} x", "unclosed section or orphan RewriteCond"},
      {"<IfModule mod_foo.c>\nRewriteCond %{HTTP_HOST} x\n</IfModule>\nRewriteCond %{HTTP_HOST} y",
       "unclosed section or orphan RewriteCond"},
      {"</IfModule>", malformed(1, "</IfModule>")},
      {"<IfModule mod_rewrite.c", malformed(1, "<IfModule")},
      {"<IfModule a> b>", malformed(1, "<IfModule")},
      {"<IfModule mod_rewrite.c>\n</IfModule> x", malformed(2, "</IfModule>")},
      {"<IfModule mod_rewrite.c>\n<Files a>\n</IfModule>\n</Files>", malformed(3, "</IfModule>")},
      {"<IfModule mod_rewrite.c>\n<RequireAny>\nRequire valid-user\n</IfModule>", malformed(4, "</IfModule>")},
      {"<Files a>\n<Files b>", malformed(2, "<Files")},
      {"<Files a>\n<FilesMatch b>", malformed(2, "<FilesMatch")},
      {"</Files>", malformed(1, "</Files>")},
      {"<Files a>\n</Files> x", malformed(2, "</Files>")},
      {"<Files a", malformed(1, "<Files")},
      {"<Files>", malformed(1, "<Files>")},
      {"<FilesMatch \"(\">", "regular expression error at offset 1: missing closing parenthesis"},
      {"<RequireAll>\n<Files a>", malformed(2, "<Files")},
      {"<Files a>\n<RequireAll>\nRequire valid-user\n</Files>", malformed(4, "</Files>")},
      {"</RequireAll>", malformed(1, "</RequireAll>")},
      {"<RequireAll>\n</RequireAll>", malformed(2, "</RequireAll>")},
      {"<RequireAll>\nRequire valid-user\n</RequireAny>", malformed(3, "</RequireAny>")},
      {"<RequireAll> x", malformed(1, "<RequireAll>")},
      // Require.
      {"Require not ip 10.0.0.0/8", malformed(1, "Require")},
      {"<RequireAny>\nRequire not ip 10.0.0.0/8\n</RequireAny>", malformed(2, "Require")},
      {"<RequireAll>\nRequire not ip 10.0.0.0/8\n</RequireAll>", malformed(3, "</RequireAll>")},
      {"<RequireAll>\nRequire not not ip 10.0.0.0/8\nRequire valid-user\n</RequireAll>", malformed(2, "Require")},
      {"Require", malformed(1, "Require")},
      {"Require not", malformed(1, "Require")},
      {"Require all Granted", malformed(1, "Require")},
      {"Require all granted now", malformed(1, "Require")},
      {"Require valid-user bob", malformed(1, "Require")},
      {"Require user", malformed(1, "Require")},
      {"Require group admins", malformed(1, "Require")},
      {"Require ip", malformed(1, "Require")},
      {"Require ip all", invalid_digit},
      {"Require not ip bogus", invalid_digit},
      // Legacy host access.
      {"Allow 10.1", malformed(1, "Allow")},
      {"Allow from", malformed(1, "Allow")},
      {"Allow 10.1 10.2", malformed(1, "Allow")},
      {"Allow from 10.1.2.3.4", "invalid IP network"},
      {"Deny from 192.0.2.0/24 junk", invalid_digit},
      {"Allow from 10.256", "number too large to fit in target type"},
      {"Order allow", malformed(1, "Order")},
      {"<RequireAll>\nOrder deny,allow", malformed(2, "Order")},
      // Authentication.
      {"AuthType Digest", malformed(1, "AuthType")},
      {"AuthName \"\"", malformed(1, "AuthName")},
      {"AuthName \"" + std::string(257, 'r') + "\"", malformed(1, "AuthName")},
      {"AuthName \"a\x7f\"", malformed(1, "AuthName")},
      {"AuthName \"a\u0085b\"", malformed(1, "AuthName")},
      {"AuthUserFile users.txt", malformed(1, "AuthUserFile")},
      {"AuthUserFile \\users", malformed(1, "AuthUserFile")},
      {"AuthUserFile C:\\secure\\users", malformed(1, "AuthUserFile")},
      {"AuthBasicProvider ldap", malformed(1, "AuthBasicProvider")},
      {"<RequireAny>\nAuthType Basic", malformed(2, "AuthType")},
      // Options and directory indexes.
      {"Options Indexes", malformed(1, "Options")},
      {"Options +Indexes", malformed(1, "Options")},
      {"Options All", malformed(1, "Options")},
      {"Options +FollowSymLinks None", malformed(1, "Options")},
      {"Options -Indexes \"\"", malformed(1, "Options")},
      {"<Files a>\nOptions None", malformed(2, "Options")},
      {"DirectoryIndex ../x", malformed(1, "DirectoryIndex")},
      {"DirectoryIndex a\\b", malformed(1, "DirectoryIndex")},
      {"DirectoryIndex index.php .hidden", malformed(1, "DirectoryIndex")},
      // Redirects and error documents.
      {"Redirect 410 /old /x", malformed(1, "Redirect")},
      {"Redirect 305 /a /b", malformed(1, "Redirect")},
      {"Redirect old /new", malformed(1, "Redirect")},
      {"Redirect /a //evil", malformed(1, "Redirect")},
      {"Redirect /a ftp://x", malformed(1, "Redirect")},
      {"Redirect permanent /a", malformed(1, "Redirect")},
      {"Redirect /a", malformed(1, "Redirect")},
      {"Redirect 99999 /a", "number too large to fit in target type"},
      {"Redirect /a \"/b\x01\"", "invalid HTTP header value"},
      {"RedirectMatch \"(\" /x", "regular expression error at offset 1: missing closing parenthesis"},
      {"<Files a>\nRedirect /a /b", malformed(2, "Redirect")},
      {"<RequireAll>\nRedirect /a /b", malformed(2, "Redirect")},
      {"ErrorDocument 404 //evil", malformed(1, "ErrorDocument")},
      {"ErrorDocument 399 /x", malformed(1, "ErrorDocument")},
      {"ErrorDocument 600 /x", malformed(1, "ErrorDocument")},
      {"ErrorDocument x /y", invalid_digit},
      {"ErrorDocument 404 ftp://example.com/", malformed(1, "ErrorDocument")},
      {"ErrorDocument 404 http:///nohost", malformed(1, "ErrorDocument")},
      {"ErrorDocument 404 https://user@example.com/", malformed(1, "ErrorDocument")},
      {"ErrorDocument 404 \"Moved to mailto:a@b\"", "(accepted)"},
      {"ErrorDocument 404 /a b", malformed(1, "ErrorDocument")},
      // Environment, types and charsets.
      {"SetEnv PATH x", malformed(1, "SetEnv")},
      {"SetEnv HTTP_X y", malformed(1, "SetEnv")},
      {"SetEnv 1X y", malformed(1, "SetEnv")},
      {"SetEnv X \"a\tb\"", malformed(1, "SetEnv")},
      {"SetEnv X " + std::string(1025, 'v'), malformed(1, "SetEnv")},
      {"UnsetEnv A LD_PRELOAD", malformed(1, "UnsetEnv")},
      {"AddType \"text/x\x01\" .x", "invalid HTTP header value"},
      {"AddType text/plain", malformed(1, "AddType")},
      {"AddCharset utf+8 .x", malformed(1, "AddCharset")},
      {"AddDefaultCharset \"utf 8\"", malformed(1, "AddDefaultCharset")},
      {"ExpiresActive maybe", malformed(1, "ExpiresActive")},
      {"ExpiresDefault \"access plus 1 fortnight\"", "unsupported expiry unit"},
      {"ExpiresByType text/html", malformed(1, "ExpiresByType")},
      {"ExpiresByType text/html \"access plus 1 fortnight\"", "unsupported expiry unit"},
      {"AcceptPathInfo yes", malformed(1, "AcceptPathInfo")},
      {"CGIPassAuth maybe", malformed(1, "CGIPassAuth")},
      // Rewrite directives outside the rule compiler.
      {"RewriteEngine maybe", malformed(1, "RewriteEngine")},
      {"RewriteBase /a", malformed(1, "RewriteBase")},
      {"RewriteBase a/", malformed(1, "RewriteBase")},
      {"RewriteOptions Inherit Bogus", "unsupported per-directory RewriteOptions: Bogus"},
      {"RewriteOptions \"\"", "unsupported per-directory RewriteOptions: "},
      {"<Files a>\nRewriteRule ^ - [L]", malformed(2, "RewriteRule")},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed text identifies the
  // row.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
}

TEST(AccessFileParser, EmptyTextGivesTheEmptyRecord) {
  const AccessFile file = parse_ok("");
  EXPECT_TRUE(file.parsed);
  EXPECT_TRUE(file.rewrite_rules.empty());
  // Kept apart from the on/off value: a file with `RewriteEngine Off` has this flag set, a file
  // that never names the engine does not.
  EXPECT_FALSE(file.rewrite_engine_given);
  EXPECT_FALSE(file.rewrite_options);
  // No list at all, which differs from the empty list that `DirectoryIndex disabled` produces.
  EXPECT_FALSE(file.directory_index);
  EXPECT_FALSE(file.follow_symlinks);
  EXPECT_EQ(file.default_charset.kind, DefaultCharset::Kind::NotGiven);
  // Blank lines, comments, CRLF endings and surrounding white space are all nothing.
  const AccessFile blank = parse_ok("\r\n   # note\r\n\t\n\u3000# wide\n");
  // The last line begins with U+3000, a wide space outside ASCII. If trimming knew ASCII spaces
  // only, the '#' would not start the line and the text would be refused as an unknown directive.
  EXPECT_TRUE(blank.parsed);
  EXPECT_TRUE(blank.header_edits.empty());
}

TEST(AccessFileParser, IfModuleTests) {
  struct Case {
    std::string test;
    bool active;
  };
  // A module is known by its source file name or its `_module` name, in exact case, but not by a
  // bare `rewrite`. One leading '!' negates the test. In `!!mod_foo.c` the rest is `!mod_foo.c`,
  // which names no module, so the negation makes the section active; stripping both marks would
  // have made it inactive.
  const std::vector<Case> cases = {
      {"mod_rewrite.c", true},     {"rewrite_module", true},   {"mod_headers.c", true},
      {"access_compat_module", true}, {"mod_env.c", true},     {"rewrite", false},
      {"mod_foo.c", false},        {"!mod_foo.c", true},       {"!mod_rewrite.c", false},
      {"!!mod_foo.c", true},       {"MOD_REWRITE.C", false},   {"mod_php.c", false},
  };
  for (const Case& c : cases) {
    // `RewriteEngine On` serves as a probe: a skipped body leaves no trace in the record, so the
    // flag tells whether the section was read.
    const AccessFile file = parse_ok("<IfModule " + c.test + ">\nRewriteEngine On\n</IfModule>");
    EXPECT_EQ(file.rewrite_engine_given, c.active) << c.test;
  }
  // A section inside an inactive one is inactive, and its markers are still counted.
  const AccessFile nested = parse_ok(
      "<IfModule mod_foo.c>\n<IfModule mod_rewrite.c>\nRewriteEngine On\n</IfModule>\nBogus line\n</IfModule>\n"
      "Header set X y");
  // The first closing tag ends only the inner section. If the depth were not counted, `Bogus line`
  // would be read as a directive and the whole text refused.
  EXPECT_FALSE(nested.rewrite_engine_given);
  // The Header line after the sections is kept, which shows that the second closing tag ended the
  // skipping.
  EXPECT_EQ(nested.header_edits.size(), 1u);
  // Eight nested sections are fine, a ninth is not.
  std::string eight, nine;
  for (int i = 0; i < 8; ++i) eight += "<IfModule mod_rewrite.c>\n";
  for (int i = 0; i < 8; ++i) eight += "</IfModule>\n";
  EXPECT_TRUE(parse_access_file(eight, nullptr));
  // None of the nine is closed, yet the message names the ninth opening tag: the depth check comes
  // before the check for open sections at the end of the text.
  for (int i = 0; i < 9; ++i) nine += "<IfModule mod_rewrite.c>\n";
  EXPECT_EQ(refusal(nine), malformed(9, "<IfModule"));
}

TEST(AccessFileParser, FilesSections) {
  // The glob `*.php` is turned into the pattern `^.*\.php$`, the very source the FilesMatch below
  // gives, so the two sections are one scope. The third section also shows that `</FilesMatch>`
  // may close a `<Files`.
  const AccessFile file = parse_ok(
      "<Files *.php>\nAuthName \"php\"\nOrder allow,deny\n</Files>\n"
      "<FilesMatch ^.*\\.php$>\nAuthType Basic\nDeny from 10\n</FilesMatch>\n"
      "<Files \"my file?.txt\">\nHeader set X y\nSetEnv MY_VAR\n</FilesMatch>\n"
      "<Files secret.txt>\nRequire all denied\n</Files>");
  ASSERT_EQ(file.files_auth.size(), 1u);
  EXPECT_EQ(file.files_auth[0].files->source, "^.*\\.php$");
  // The name comes from the first section and the Basic type from the second, merged into one
  // entry because their patterns have the same source.
  EXPECT_EQ(file.files_auth[0].settings.auth_name, "php");
  EXPECT_EQ(file.files_auth[0].settings.auth_basic, true);
  ASSERT_EQ(file.host_access.size(), 1u);
  // `Order` stands in the first section and `Deny` in the second, but both land in the same host
  // access entry.
  EXPECT_FALSE(file.host_access[0].deny_first);
  ASSERT_EQ(file.host_access[0].deny.size(), 1u);
  // A bare `10` is one octet of a network, hence a prefix of 8 bits.
  EXPECT_EQ(file.host_access[0].deny[0].network.prefix, 8);

  ASSERT_EQ(file.header_edits.size(), 1u);
  const FilesScope& spaced = file.header_edits[0].files;
  ASSERT_TRUE(spaced);
  // '?' stands for exactly one character, so `my file.txt` fails, and the closing anchor rejects
  // the added `.bak`. The star unwraps the result of the match; without it the test would not look
  // at the answer itself.
  EXPECT_TRUE(*spaced->regex.matches("my file1.txt"));
  EXPECT_FALSE(*spaced->regex.matches("my file.txt"));
  EXPECT_FALSE(*spaced->regex.matches("my fileX.txt.bak"));
  ASSERT_EQ(file.env.size(), 1u);
  // `SetEnv` without a value stores an empty string. A missing value is different: it marks a
  // variable named by `UnsetEnv`.
  EXPECT_EQ(file.env[0].value, "");
  // Records made in one section can be recognised as belonging together by comparing their scopes.
  EXPECT_TRUE(same_files_scope(file.env[0].files, spaced));

  // Inside a Files section `Require all denied` is filed under the section's pattern and leaves
  // the directory-wide `deny_all` unset.
  ASSERT_EQ(file.denied_files.size(), 1u);
  EXPECT_TRUE(*file.denied_files[0]->regex.matches("secret.txt"));
  // The dot of the glob is escaped, so it matches only a dot and not the `x` here.
  EXPECT_FALSE(*file.denied_files[0]->regex.matches("secretxtxt"));
  EXPECT_FALSE(file.deny_all);
}

TEST(AccessFileParser, RequireTrees) {
  const AccessFile file = parse_ok(
      "Require all denied\n"
      "Require ip 10.0.0.0/8 192.0.2.1\n"
      "<RequireAll>\n"
      "  Require not ip 10.9.0.0/16\n"
      "  Require valid-user\n"
      "  <RequireAny>\n"
      "    Require user alice Bob\n"
      "    Require all denied\n"
      "  </RequireAny>\n"
      "</RequireAll>\n"
      "Require all granted\n");
  // A denial at the top level becomes this flag and adds no entry to `requirements`. The `Require
  // all granted` at the end does not clear it.
  EXPECT_TRUE(file.deny_all);
  ASSERT_EQ(file.requirements.size(), 3u);
  EXPECT_EQ(file.requirements[0].requirement.kind, Requirement::Kind::Ip);
  EXPECT_EQ(file.requirements[0].requirement.networks.size(), 2u);
  const Requirement& all = file.requirements[1].requirement;
  ASSERT_EQ(all.kind, Requirement::Kind::AllOf);
  ASSERT_EQ(all.members.size(), 3u);
  // `not` is a node of its own that wraps the negated test as its single member.
  EXPECT_EQ(all.members[0].kind, Requirement::Kind::Not);
  ASSERT_EQ(all.members[0].members.size(), 1u);
  EXPECT_EQ(all.members[0].members[0].kind, Requirement::Kind::Ip);
  EXPECT_EQ(all.members[1].kind, Requirement::Kind::ValidUser);
  ASSERT_EQ(all.members[2].kind, Requirement::Kind::AnyOf);
  // One `Require user` line gives one node with its names in written order and case.
  EXPECT_EQ(all.members[2].members[0].users, (std::vector<std::string>{"alice", "Bob"}));
  // Within a group a denial stays in the tree as a member, unlike the one at the top level.
  EXPECT_EQ(all.members[2].members[1].kind, Requirement::Kind::AllDenied);
  EXPECT_EQ(file.requirements[2].requirement.kind, Requirement::Kind::AllGranted);

  // Eight nested Require sections are fine, a ninth is not.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "<RequireAny>\n";
  // The innermost section needs a member, since an empty one is refused at its closing tag. The
  // outer ones count the nested section as theirs.
  eight += "Require valid-user\n";
  for (int i = 0; i < 8; ++i) eight += "</RequireAny>\n";
  EXPECT_TRUE(parse_access_file(eight, nullptr));
  EXPECT_EQ(refusal("<RequireAll>\n" + eight), malformed(9, "<RequireAny>"));
}

TEST(AccessFileParser, RedirectsAndErrorDocuments) {
  const AccessFile file = parse_ok(
      "Redirect /old /new\n"
      "Redirect /dir/ https://example.com/d/\n"
      "Redirect gone /gone\n"
      "Redirect 404 /missing\n"
      "Redirect permanent /p /q\n"
      "RedirectMatch 307 ^/m/(.*)$ /n/$1\n"
      "Redirect /a.b /\n"
      "ErrorDocument 404 /404.html\n"
      "ErrorDocument 404 default\n"
      "ErrorDocument 500 \"Page moved\"\n"
      "ErrorDocument 503 https://status.example.com/down\n"
      "ErrorDocument 403 /\n");
  // The loop below indexes `redirects` by the seven expected rows, so a shorter list must stop the
  // test here.
  ASSERT_EQ(file.redirects.size(), 7u);
  struct Expect {
    std::string source;
    // Empty for the rows with status 410 and 404, which name no place to go.
    std::optional<std::string> target;
    std::uint16_t status;
    // True for `Redirect`, whose path is a prefix turned into a pattern, and false for
    // `RedirectMatch`, whose pattern is kept as given.
    bool prefix;
  };
  // `/old` may end there or go on with a slash, hence `(/.*|)`. `/dir/` already ends in a slash,
  // so its group takes the bare rest: `/dir/a` leaves `a`. Without a status word the status is
  // 302.
  const std::vector<Expect> expected = {
      {"^/old(/.*|)$", "/new", 302, true},
      {"^/dir/(.*)$", "https://example.com/d/", 302, true},
      {"^/gone(/.*|)$", std::nullopt, 410, true},
      {"^/missing(/.*|)$", std::nullopt, 404, true},
      {"^/p(/.*|)$", "/q", 301, true},
      {"^/m/(.*)$", "/n/$1", 307, false},
      {"^/a\\.b(/.*|)$", "/", 302, true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(file.redirects[i].pattern.source(), expected[i].source) << i;
    EXPECT_EQ(file.redirects[i].target, expected[i].target) << i;
    EXPECT_EQ(file.redirects[i].status, expected[i].status) << i;
    EXPECT_EQ(file.redirects[i].prefix, expected[i].prefix) << i;
  }
  // The prefix pattern keeps the rest of the path in group 1 and never matches a longer name.
  RegexCaptures captures;
  ASSERT_TRUE(*file.redirects[0].pattern.match("/old/x/y", captures));
  EXPECT_EQ(captures.group("/old/x/y", 1), "/x/y");
  // After `/old` comes `e`, which is neither a slash nor the end of the path.
  EXPECT_FALSE(*file.redirects[0].pattern.matches("/older"));
  EXPECT_FALSE(*file.redirects[6].pattern.matches("/aXb"));

  // Both lines for 404 are kept in written order, so a reader of this list must expect the same
  // status twice.
  ASSERT_EQ(file.error_documents.size(), 5u);
  using K = ErrorDocumentTarget::Kind;
  const std::vector<std::pair<std::uint16_t, K>> docs = {
      {404, K::LocalPath}, {404, K::Default}, {500, K::Text}, {503, K::Url}, {403, K::LocalPath}};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(file.error_documents[i].status, docs[i].first) << i;
    EXPECT_EQ(file.error_documents[i].target.kind, docs[i].second) << i;
  }
  EXPECT_EQ(file.error_documents[2].target.text, "Page moved");
}

TEST(AccessFileParser, DirectoryWideSettings) {
  const AccessFile file = parse_ok(
      "DirectoryIndex disabled\n"
      "Options None FollowSymLinks\n"
      "AcceptPathInfo Default\n"
      "CGIPassAuth on\n"
      "ExpiresActive ON\n"
      "ExpiresDefault A600\n"
      "ExpiresByType text/html \"access plus 1 month\"\n"
      "AddType application/x-thing .THING thing2 ..x\n"
      "AddType text/plain .thing\n"
      "AddCharset UTF-8 .txt .Md\n"
      "AddDefaultCharset On\n"
      "RewriteOptions Inherit\n"
      "RewriteOptions MergeBase\n"
      "RewriteBase /\n"
      "RewriteEngine on\n"
      "RewriteEngine Off\n"
      "AuthType None\n"
      "AuthName \"Members only\"\n"
      "AuthUserFile /etc/kestro/users\n"
      "AuthBasicProvider file\n"
      "Header always set X-Frame-Options \"DENY\"\n"
      "Header onsuccess edit* Set-Cookie ^(.*)$ \"$1; Secure\"\n"
      "Header unset X-Powered-By\n"
      "SetEnv MY_VAR value\n"
      "UnsetEnv A B\n");
  ASSERT_TRUE(file.directory_index);
  // `disabled` is not stored as a file name; it yields a list that is present but empty.
  EXPECT_TRUE(file.directory_index->empty());
  // Words apply from left to right, so `FollowSymLinks` overrides the `None` before it.
  EXPECT_EQ(file.follow_symlinks, true);
  EXPECT_EQ(file.accept_path_info, false);
  EXPECT_EQ(file.cgi_pass_auth, true);
  EXPECT_EQ(file.expires_active, true);
  EXPECT_EQ(file.expires_default, (Expiry{600, Expiry::Base::Access}));
  ASSERT_EQ(file.expires_by_type.size(), 1u);
  // A month counts as 30 days: 30 * 86400 = 2592000 seconds.
  EXPECT_EQ(file.expires_by_type[0].expiry.seconds, 2592000u);

  ASSERT_EQ(file.types.size(), 3u);  // one pair per extension; the later line wins
  // Leading dots are dropped and letters lowered before comparing, so `.THING` and the later
  // `.thing` are one extension and `..x` becomes `x`. The later type replaces the value while the
  // entry keeps its place.
  EXPECT_EQ(file.types[0].extension, "thing");
  EXPECT_EQ(file.types[0].value, "text/plain");
  EXPECT_EQ(file.types[1].extension, "thing2");
  EXPECT_EQ(file.types[2].extension, "x");
  ASSERT_EQ(file.charsets.size(), 2u);
  EXPECT_EQ(file.charsets[1].extension, "md");
  EXPECT_EQ(file.charsets[1].value, "UTF-8");
  EXPECT_EQ(file.default_charset.kind, DefaultCharset::Kind::Name);
  // `On` has no kind of its own: it is stored as a name, the same way as an explicit charset.
  EXPECT_EQ(file.default_charset.name, "iso-8859-1");
  EXPECT_EQ(file.rewrite_options, 33);
  EXPECT_EQ(file.rewrite_base, "/");
  EXPECT_TRUE(file.rewrite_engine_given);
  // The later `Off` wins over `on`, yet the engine still counts as given.
  EXPECT_FALSE(file.rewrite_engine_on);
  EXPECT_EQ(file.auth_settings.auth_basic, false);
  EXPECT_EQ(file.auth_settings.auth_name, "Members only");
  EXPECT_EQ(file.auth_settings.auth_user_file, "/etc/kestro/users");
  // Authentication lines outside a Files section go to `auth_settings` and create no per-file
  // entry.
  EXPECT_TRUE(file.files_auth.empty());

  ASSERT_EQ(file.header_edits.size(), 3u);
  EXPECT_TRUE(file.header_edits[0].always);
  EXPECT_EQ(file.header_edits[0].value, "DENY");
  EXPECT_FALSE(file.header_edits[1].always);
  EXPECT_EQ(file.header_edits[1].action, "edit*");
  ASSERT_TRUE(file.header_edits[1].edit_pattern);
  EXPECT_EQ(file.header_edits[1].value, "$1; Secure");
  // An `unset` has nothing to write, so its value is absent and not an empty string.
  EXPECT_FALSE(file.header_edits[2].value);

  // `UnsetEnv A B` is split into one entry per name, in written order, after the entry from
  // `SetEnv`.
  ASSERT_EQ(file.env.size(), 3u);
  EXPECT_EQ(file.env[0].value, "value");
  EXPECT_EQ(file.env[1].name, "A");
  EXPECT_FALSE(file.env[1].value);
  EXPECT_EQ(file.env[2].name, "B");

  // The last Options word wins; a later DirectoryIndex list replaces an earlier one.
  const AccessFile later = parse_ok(
      "Options FollowSymLinks None\nDirectoryIndex disabled\nDirectoryIndex index.php home.html\n"
      "AddDefaultCharset Off\nAcceptPathInfo On\n");
  EXPECT_EQ(later.follow_symlinks, false);
  // The list after `disabled` replaces it completely, so the earlier line does not keep indexes
  // off.
  EXPECT_EQ(*later.directory_index, (std::vector<std::string>{"index.php", "home.html"}));
  EXPECT_EQ(later.default_charset.kind, DefaultCharset::Kind::Off);
  EXPECT_EQ(later.accept_path_info, true);
  EXPECT_EQ(parse_ok("Options -Indexes +FollowSymLinks").follow_symlinks, true);
  EXPECT_EQ(parse_ok("AddDefaultCharset Windows-1252").default_charset.name, "Windows-1252");
}

TEST(AccessFileParser, AddressLists) {
  // Case is ignored in `Deny,Allow` and `FROM`, unlike the action word of `Header`, where `Set` is
  // refused.
  const AccessFile file = parse_ok(
      "Order Deny,Allow\nDeny from all\nAllow from all 10.0.0.0/8\nAllow FROM 10.1 2001:db8::/32\n"
      "<Files x>\nAllow from 192.0.2.5\n</Files>");
  // One entry for the directory and one for the Files section; addresses from several lines of the
  // same scope are gathered in one entry.
  ASSERT_EQ(file.host_access.size(), 2u);
  const HostAccess& top = file.host_access[0];
  EXPECT_TRUE(top.deny_first);
  ASSERT_EQ(top.deny.size(), 1u);
  EXPECT_TRUE(top.deny[0].all);
  ASSERT_EQ(top.allow.size(), 4u);
  EXPECT_TRUE(top.allow[0].all);
  EXPECT_EQ(top.allow[1].network.prefix, 8);
  EXPECT_EQ(top.allow[2].network.address.to_string(), "10.1.0.0");
  EXPECT_EQ(top.allow[2].network.prefix, 16);
  EXPECT_EQ(top.allow[3].network.prefix, 32);
  EXPECT_TRUE(file.host_access[1].files);
  // The section has no Order line. Its value equals the directory's, so this check alone does not
  // tell inheritance from a default.
  EXPECT_TRUE(file.host_access[1].deny_first);

  // `Require valid-user` is there because a RequireAll made only of negated members is refused.
  const AccessFile negated = parse_ok("<RequireAll>\nRequire not ip 203.0.113.5\nRequire valid-user\n</RequireAll>");
  const Requirement& not_node = negated.requirements[0].requirement.members[0];
  ASSERT_EQ(not_node.kind, Requirement::Kind::Not);
  ASSERT_EQ(not_node.members[0].networks.size(), 1u);
  // An address without a prefix stands for that single IPv4 host, all 32 bits.
  EXPECT_EQ(not_node.members[0].networks[0].prefix, 32);
}

}  // namespace
}  // namespace kestro
