// Flattening Apache-style configuration files: continuations, defines, conditional sections,
// includes and their limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "apache/import_internal.hpp"
#include "common/common.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// Runs the Apache preprocessor on small configuration trees written to a temporary directory and
// compares the flattened lines or the error text. The table tests pass a map of relative names to
// file texts to one helper, which builds the tree, starts the preprocessor at main.conf and
// renders its state as plain strings, so a case is pure data. A failed run fills the error and
// leaves the lines empty, even if some lines had been produced before the failure. The FIFO test
// drives the preprocessor directly, because the helper can create only regular files and
// directories.
struct Outcome {
  std::string lines;  // "N text" per output line, joined by '\n'
  std::string error;  // error chain, "{dir}" for the temporary directory; empty on success
};

// Writes `files` below a fresh directory, preprocesses "main.conf" there and renders the outcome.
Outcome preprocess(const std::map<std::string, std::string>& files) {
  TempDir tmp;
  for (const auto& [name, text] : files) {
    // A name ending in '/' stands for an empty directory and its text is ignored. The check reads
    // the last character, so a name must not be empty.
    if (name.back() == '/') tmp.mkdir(name);
    else tmp.write(name, text);
  }
  // The canonical form resolves symbolic links in the temporary path, for example a linked /tmp.
  // Below, this string is searched for in errors and its length is cut from file names, so it must
  // be spelled as the preprocessor reports paths.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  ApachePreprocessState state;
  state.base_dir = dir;
  Outcome out;
  if (Status status = preprocess_apache_file(state, dir + "/main.conf"); !status) {
    out.error = error_chain_text(status.error());
    // Replaces each occurrence, since a chain may name the directory more than once. The loop ends
    // because "{dir}" does not itself contain the absolute path being searched for.
    for (std::size_t at; (at = out.error.find(dir)) != std::string::npos;) out.error.replace(at, dir.size(), "{dir}");
    return out;
  }
  for (const ApacheLine& line : state.lines) {
    if (!out.lines.empty()) out.lines += '\n';
    // The extra 1 drops the slash after the directory, so "<dir>/conf.d/a.conf" becomes
    // "conf.d/a.conf". This relies on each recorded file name starting with the directory.
    std::string file = line.file.substr(dir.size() + 1);
    // Lines of main.conf carry no file name, which keeps single-file cases short: "2 End", but
    // "conf.d/a.conf:1 A" for an included file.
    out.lines += (file == "main.conf" ? "" : file + ":") + std::to_string(line.line) + " " + line.text;
  }
  return out;
}

// The text brings its own newline, so n copies are n configuration lines.
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(ApachePreprocess, LinesDefinesAndConditionals) {
  struct Case {
    std::string name;
    std::string text;
    // Left empty in error cases, where it is not compared.
    std::string lines;
    std::string error = "";
  };
  // IfDefine is settled during preprocessing and comes out as an IfModule that is always true or
  // always false: with DEBUG undefined, "<IfDefine !DEBUG>" becomes "<IfModule core>", and after
  // the Define it becomes "<IfModule !core>". Inside a false section, references stay unexpanded
  // and includes are not followed, so neither an undefined name nor a missing file is an error
  // there. The 64 KiB case uses a 40,000-byte value twice, which passes 65,536 only after
  // expansion.
  const std::vector<Case> cases = {
      {"continuation joins with one space", "Listen 80 \\\n8080\nServerName a\n", "1 Listen 80  8080\n3 ServerName a"},
      {"backslash before trailing spaces", "A x\\  \nB\n", "1 A x\\\n2 B"},
      {"CRLF and a last line without newline", "A\r\n  B  \r\n#c\n\nC", "1 A\n2 B\n5 C"},
      {"comment ending in a backslash", "# note \\\nListen 80\nB\n", "3 B"},
      {"unterminated continuation", "A \\", "", "unterminated continuation at {dir}/main.conf"},
      {"define expands", "Define PORT 8080\nListen ${PORT}\n", "2 Listen 8080"},
      {"define without value", "Define PORT\nListen ${PORT}\n", "",
       "{dir}/main.conf:2: undefined config value; use Define NAME VALUE"},
      {"undefined", "Listen ${NOPE}\n", "", "{dir}/main.conf:1: undefined config value; use Define NAME VALUE"},
      {"unclosed reference", "Listen ${PORT\n", "", "{dir}/main.conf:1: unclosed Define reference"},
      {"values are not expanded again", "Define B x\nDefine A ${B}\nX ${A}\n", "3 X x"},
      {"a value holding a reference", "Define A $\nX ${A}{B}\n", "2 X ${B}"},
      {"expanded line over 64 KiB", "Define A " + std::string(40000, 'a') + "\nX ${A}${A}\n", "",
       "{dir}/main.conf:2: expanded config line exceeds 64 KiB"},
      {"undefined inside a false section",
       "<IfModule !core>\nListen ${X}\nInclude none.conf\n</IfModule>\n",
       "1 <IfModule !core>\n2 Listen ${X}\n3 Include none.conf\n4 </IfModule>"},
      {"IfDefine", "<IfDefine !DEBUG>\nA\n</IfDefine>\nDefine DEBUG\n<IfDefine !DEBUG>\nB\n</IfDefine>\n",
       "1 <IfModule core>\n2 A\n3 </IfModule>\n5 <IfModule !core>\n6 B\n7 </IfModule>"},
      {"IfDefine name", "<IfDefine a-b>\n</IfDefine>\n", "", "invalid IfDefine name"},
      {"mismatched close", "<IfModule ssl>\n</IfDefine>\n", "", "mismatched conditional close at {dir}/main.conf:2"},
      {"stray close", "</IfModule>\n", "", "unmatched conditional close"},
      {"close with words", "<IfModule ssl>\n</IfModule> x\n", "", "malformed conditional close"},
      {"opener without >", "<IfModule ssl\n", "", "invalid conditional section at {dir}/main.conf:1"},
      {"ninth nested section", repeat("<IfModule ssl>\n", 9), "", "invalid conditional section at {dir}/main.conf:9"},
      {"Define with two values is a plain line", "Define A b c\nUnDefine\n", "1 Define A b c\n2 UnDefine"},
      {"UnDefine", "Define A 1\nUnDefine A\nUnDefine B\nX ${A}\n", "", "{dir}/main.conf:4: undefined config value; use Define NAME VALUE"},
      {"bad Define name", "Define A.B 1\n", "", "invalid or excessive Define at {dir}/main.conf:1"},
      {"129th Define", [] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "Define D" + std::to_string(i) + "\n";
         return s;
       }(), "", "invalid or excessive Define at {dir}/main.conf:129"},
      {"redefining once 128 are defined", [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "Define D" + std::to_string(i) + "\n";
         return s + "Define D0 x\n";
       }(), "", "invalid or excessive Define at {dir}/main.conf:129"},
      {"ServerRoot in a VirtualHost", "<VirtualHost *:80>\nServerRoot /\n</VirtualHost>\n", "",
       "ServerRoot must appear once in global scope"},
      {"ServerRoot twice", "ServerRoot /\nServerRoot /\n", "", "ServerRoot must appear once in global scope"},
      {"ServerRoot in a top-level IfModule", "<IfModule ssl>\nServerRoot /tmp\n</IfModule>\n",
       "1 <IfModule ssl>\n3 </IfModule>"},
      {"ServerRoot missing", "ServerRoot missing\n", "", "ServerRoot must exist at {dir}/main.conf:1"},
      {"unclosed quote", "Header set X \"a\n", "", "{dir}/main.conf:1: unclosed quote"},
      {"invalid UTF-8", "Listen \xff\n", "", "stream did not contain valid UTF-8"},
      {"8,192 lines", repeat("A\n", 8192), ""},
      {"8,193rd line, even a Define", repeat("A\n", 8192) + "Define X\n", "",
       "too many Apache configuration directives"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = preprocess({{"main.conf", c.text}});
    // Compared in success cases too, where both sides are empty, so an unexpected error shows its
    // text here.
    EXPECT_EQ(out.error, c.error);
    // The case at the line limit lists no expected output and is checked only for the absence of
    // an error. It is found by its name, so renaming it in the table means changing this condition
    // as well.
    if (c.error.empty() && c.name != "8,192 lines") {
      EXPECT_EQ(out.lines, c.lines);
    }
  }
}

TEST(ApachePreprocess, ModuleNames) {
  // The expected value already includes the negation: "!mod_foo.c" is true because mod_foo.c is
  // unknown. Several leading marks negate once, which makes "!!ssl" false, and a lone "!" negates
  // the unknown empty name. The "mod_" prefix and ".c" suffix may be repeated, but letter case
  // must match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mod_rewrite.c", true}, {"rewrite_module", true}, {"rewrite", true},     {"Mod_Rewrite.c", false},
      {"!!ssl", false},        {"!mod_foo.c", true},     {"mod_foo.c", false},  {"", false},
      {"!", true},             {"mod_mod_ssl.c.c", true}, {"proxy_fcgi_module", true}, {"access_compat", true},
  };
  for (const auto& [name, known] : cases) EXPECT_EQ(apache_module_known(name), known) << name;
}

TEST(ApachePreprocess, Includes) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string lines;
    std::string error = "";
  };
  // One comment line of 600 KiB. A single copy is below 1 MiB and two make 1,200 KiB, so only the
  // running total over files can fail; as comments yield no output, the total must count what is
  // read, not what is kept.
  const std::string big(600 * 1024, '#');
  // Byte order puts "B.conf" (0x42) before "a.conf" (0x61), and D.CONF does not match "*.conf".
  // The name with two UTF-8 bytes before ".conf" matches a single '?', so matching goes by
  // character although sorting goes by byte. Defines and open sections carry over from one file to
  // the next, and a ServerRoot line moves the base for the relative includes after it.
  const std::vector<Case> cases = {
      {"wildcard order is byte order; case-sensitive",
       {{"main.conf", "Include conf.d/*.conf\nEnd\n"}, {"conf.d/a.conf", "A\n"}, {"conf.d/B.conf", "B\n"},
        {"conf.d/c.conf", "C\n"}, {"conf.d/D.CONF", "D\n"}},
       "conf.d/B.conf:1 B\nconf.d/a.conf:1 A\nconf.d/c.conf:1 C\n2 End"},
      {"question mark is one character",
       {{"main.conf", "Include conf.d/?.conf\n"}, {"conf.d/\xc3\xa9.conf", "E\n"}, {"conf.d/ab.conf", "X\n"}},
       "conf.d/\xc3\xa9.conf:1 E"},
      {"defines span files", {{"main.conf", "Include a.conf\nX ${P}\n"}, {"a.conf", "Define P 1\n"}}, "2 X 1"},
      {"a section opened in one file closes in another",
       {{"main.conf", "Include a.conf\nB\n</IfModule>\n"}, {"a.conf", "<IfModule !core>\n"}},
       "a.conf:1 <IfModule !core>\n2 B\n3 </IfModule>"},
      {"optional include of a missing directory", {{"main.conf", "IncludeOptional conf.d/*.conf\nIncludeOptional x.conf\nA\n"}},
       "3 A"},
      {"include of a missing directory", {{"main.conf", "Include conf.d/*.conf\n"}}, "",
       "No such file or directory (os error 2)"},
      {"include of a missing file", {{"main.conf", "Include x.conf\n"}}, "", "No such file or directory (os error 2)"},
      {"wildcard over an empty directory", {{"main.conf", "Include conf.d/*.conf\n"}, {"conf.d/", ""}}, "",
       "Include matched no files at {dir}/main.conf:1"},
      {"directory wildcard", {{"main.conf", "Include sites-*/x.conf\n"}}, "",
       "Include directory wildcards/character classes are not yet supported at {dir}/main.conf:1"},
      {"character class", {{"main.conf", "Include conf.d/[ab].conf\n"}}, "",
       "Include directory wildcards/character classes are not yet supported at {dir}/main.conf:1"},
      {"include of a directory", {{"main.conf", "Include conf.d\n"}, {"conf.d/", ""}}, "", "not a regular file"},
      {"include path ending in ..", {{"main.conf", "Include conf.d/..\n"}}, "", "invalid Include path"},
      {"self include", {{"main.conf", "Include main.conf\n"}}, "", "include recursion/depth/file limit exceeded"},
      {"cycle through another file", {{"main.conf", "Include a.conf\n"}, {"a.conf", "Include main.conf\n"}}, "",
       "include recursion/depth/file limit exceeded"},
      {"include inside a false section is a line", {{"main.conf", "<IfModule nope>\nInclude a.conf\n</IfModule>\n"}},
       "1 <IfModule nope>\n2 Include a.conf\n3 </IfModule>"},
      {"relative to ServerRoot", {{"main.conf", "ServerRoot sub\nInclude x.conf\n"}, {"sub/x.conf", "X\n"}}, "sub/x.conf:1 X"},
      {"1 MiB in all", {{"main.conf", "Include a.conf\nInclude b.conf\n"}, {"a.conf", big}, {"b.conf", big}}, "",
       "Apache configuration exceeds 1 MiB total"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = preprocess(c.files);
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.lines, c.lines);
    }
  }
}

TEST(ApachePreprocess, IncludeLimits) {
  // Eight files open at once pass; a ninth level fails.
  std::map<std::string, std::string> chain = {{"main.conf", "Include f1.conf\n"}};
  // Makes f1.conf to f7.conf, each including the next. With main.conf as the first level, f8.conf
  // is the ninth.
  for (int i = 1; i < 8; ++i) chain["f" + std::to_string(i) + ".conf"] = "Include f" + std::to_string(i + 1) + ".conf\n";
  chain["f8.conf"] = "Last\n";
  EXPECT_EQ(preprocess(chain).error, "include recursion/depth/file limit exceeded");
  // Ends the chain one file earlier, at eight open files. f8.conf is still written but nothing
  // includes it.
  chain["f7.conf"] = "Last\n";
  EXPECT_EQ(preprocess(chain).lines, "f7.conf:1 Last");

  // 128 files in all, the main file included; the 129th fails. A wildcard over 129 files fails by
  // its own count.
  std::map<std::string, std::string> many = {{"main.conf", "Include conf.d/*.conf\n"}};
  // 127 empty files, 1000.conf to 1126.conf, make 128 with main.conf. They add no lines, so the
  // limit is reached by files alone.
  for (int i = 0; i < 127; ++i) many["conf.d/" + std::to_string(1000 + i) + ".conf"] = "";
  EXPECT_EQ(preprocess(many).error, "");
  // The wildcard include stays on the first line, and extra.conf, which lies outside conf.d,
  // becomes file 129.
  many["main.conf"] += "Include extra.conf\n";
  many["extra.conf"] = "";
  EXPECT_EQ(preprocess(many).error, "include recursion/depth/file limit exceeded");
  many.erase("extra.conf");
  // The pattern is widened to "*" so that x and y, which have no ".conf" ending, match too: 127 +
  // 2 = 129. IncludeOptional does not excuse too many matches.
  many["main.conf"] = "IncludeOptional conf.d/*\n";
  many["conf.d/x"] = "";
  many["conf.d/y"] = "";
  EXPECT_EQ(preprocess(many).error, "too many Include matches");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// preprocessor that simply opened the file would hang the test.
TEST(ApachePreprocess, FifoIsRefusedWithoutWaiting) {
  TempDir tmp;
  tmp.write("main.conf", "Include pipe.conf\n");
  // Checked with ASSERT because without the pipe the Include would fail for a different reason.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.conf").c_str(), 0600), 0);
  ApachePreprocessState state;
  state.base_dir = tmp.path().string();
  Status status = preprocess_apache_file(state, (tmp.path() / "main.conf").string());
  ASSERT_FALSE(status);
  EXPECT_EQ(error_chain_text(status.error()), "not a regular file");
}

// An absolute path is returned as it stands and the base is ignored; a relative one is joined to
// the base with a slash.
TEST(ApachePreprocess, ResolveConfigPath) {
  EXPECT_EQ(resolve_config_path("/etc/apache2", "/srv/x"), "/srv/x");
  EXPECT_EQ(resolve_config_path("/etc/apache2", "sites/x.conf"), "/etc/apache2/sites/x.conf");
}

}  // namespace
}  // namespace kestro
