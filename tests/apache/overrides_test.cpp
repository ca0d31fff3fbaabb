// AllowOverride and AllowOverrideList: parsing the two values and checking access files under them.
#include <gtest/gtest.h>

#include "apache/apache.hpp"
#include "common/common.hpp"

namespace kestro {
namespace {

// Checks how the values of AllowOverride and AllowOverrideList are parsed, how directive names map
// to override classes, and how both together decide which lines an access file may contain. Table
// texts are split by the same word splitter the directives use; its result is dereferenced
// unchecked, so they must have balanced quotes. The last test joins the pieces: it parses the two
// values into a context, hands that to the access-file parser and compares the outcome with "ok"
// or the full error text.
std::vector<std::string> words_of(const std::string& text) {
  return *split_directive_args(text);
}

TEST(AllowOverride, Values) {
  struct Case {
    std::string words;
    // A bit mask. The cases fix AuthConfig as 1, Limit as 8 and Options as 16; FileInfo and
    // Indexes share the remaining 6, and ALL sets the five bits, 31.
    std::uint8_t classes;
    // Holds the permitted option names only when the value was given as "Options=...". Without a
    // value, the Options class, if set, is not narrowed.
    std::optional<std::vector<std::string>> options;
  };
  using V = std::vector<std::string>;
  // Names come back in lower case, sorted and without duplicates. When Options appears twice the
  // later word wins: "Options=Indexes Options" lifts the restriction, and the reverse order sets
  // one.
  const std::vector<Case> good = {
      {"none", 0, std::nullopt},
      {"NONE", 0, std::nullopt},
      {"ALL", 31, std::nullopt},
      {"AuthConfig Limit", 9, std::nullopt},
      {"FileInfo Indexes", 6, std::nullopt},
      {"Options=Indexes,FollowSymLinks", 16, V{"followsymlinks", "indexes"}},
      {"Options=Indexes Options", 16, std::nullopt},
      {"Options Options=Includes", 16, V{"includes"}},
      {"Options=MultiViews,ExecCGI,multiviews AuthConfig", 17, V{"execcgi", "multiviews"}},
  };
  for (const Case& c : good) {
    auto parsed = parse_allow_override(words_of(c.words));
    ASSERT_TRUE(parsed) << c.words << ": " << parsed.error().message();
    EXPECT_EQ(parsed->classes, c.classes) << c.words;
    EXPECT_EQ(parsed->options, c.options) << c.words;
  }
  const std::string mixed = "unsupported/mixed AllowOverride class; Nonfatal modes are not enabled";
  // All and None must stand alone, whichever word comes first. A trailing comma leaves an empty
  // option name, which is refused like an unknown one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "AllowOverride needs classes"},
      {"All FileInfo", mixed},
      {"FileInfo None", mixed},
      {"Nonfatal=All", mixed},
      {"Options=", "unsupported Options override name"},
      {"Options=Indexes,", "unsupported Options override name"},
      {"Options=SymLinksIfOwnerMatch", "unsupported Options override name"},
  };
  for (const auto& [words, message] : bad) {
    auto parsed = parse_allow_override(words_of(words));
    ASSERT_FALSE(parsed) << words;
    EXPECT_EQ(parsed.error().message(), message) << words;
  }
}

TEST(AllowOverrideList, Values) {
  // None by itself is a valid value giving an empty list; below, the same word after another name
  // is an error.
  auto none = parse_allow_override_list({"None"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Five words give four names, because the two spellings of RewriteRule fall together once
  // lower-cased. '<' sorts before the letters.
  auto list = parse_allow_override_list({"RewriteRule", "rewriteengine", "REWRITERULE", "<FilesMatch", "Require"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"<filesmatch", "require", "rewriteengine", "rewriterule"}));

  // The limit applies to the words as written, not to distinct names: 65 copies of Header fail
  // although they would collapse to one, and 64 copies pass.
  std::vector<std::string> sixty_five(65, "Header");
  for (const auto& words : {std::vector<std::string>{}, sixty_five}) {
    auto r = parse_allow_override_list(words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "AllowOverrideList needs 1..64 supported directives");
  }
  EXPECT_TRUE(parse_allow_override_list(std::vector<std::string>(64, "Header")));
  for (std::string word : {"RewriteRul", "</Files>", "None", "AllowOverride"}) {
    auto r = parse_allow_override_list({"Header", word});
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().message(), "AllowOverrideList contains an unsupported directive: " + word);
  }
}

// The lookup has three outcomes: a non-zero class, zero for a known section opener without a
// class, and no value for an unknown name. It expects lower-case names, so "Options" is unknown.
TEST(OverrideClass, EveryParserDirectiveIsKnown) {
  // An absent value is turned into 0 here, so an unknown name fails the check just as one without
  // a class does.
  for (std::string name : {"options", "directoryindex", "expiresactive", "expiresdefault", "expiresbytype", "addtype",
                           "addcharset", "adddefaultcharset", "errordocument", "redirect", "redirectmatch", "header",
                           "setenv", "unsetenv", "acceptpathinfo", "cgipassauth", "rewriteengine", "rewritebase",
                           "rewriteoptions", "rewritecond", "rewriterule", "authtype", "authname", "authuserfile",
                           "authbasicprovider", "require", "order", "allow", "deny", "<requireall>", "<requireany>"})
    EXPECT_GT(override_class_of(name).value_or(0), 0) << name;
  // Comparing the optional itself with 0 fails for an absent value, so this proves the names are
  // known.
  for (std::string name : {"<files", "<filesmatch", "<ifmodule"}) EXPECT_EQ(override_class_of(name), 0) << name;
  for (std::string name : {"</files>", "allowoverride", "Options", "php_value", ""})
    EXPECT_FALSE(override_class_of(name)) << name;
}

// Access files parsed under a directory's AllowOverride context.
TEST(AllowOverride, CheckedAccessFiles) {
  struct Case {
    std::string allow_override;
    std::string list;  // AllowOverrideList words, empty for none
    std::string text;
    std::string outcome;
  };
  // A name on the list is permitted even when no class is, but with "Options=..." the option names
  // are still checked, so the list does not lift that restriction. The check covers options being
  // switched off as well: "-ExecCGI" is refused when only Indexes is permitted. Directive names
  // match in any case, and errors quote them as written in the file.
  const std::vector<Case> cases = {
      {"AuthConfig Limit", "", "Require valid-user\nAllow from all\nOrder deny,allow", "ok"},
      {"AuthConfig Limit", "", "Require valid-user\nrewriteRULE ^ - [L]",
       "line 2: directive rewriteRULE is not permitted by AllowOverride/AllowOverrideList"},
      {"AuthConfig", "", "<RequireAll>\nRequire valid-user\n</RequireAll>", "ok"},
      {"Limit", "", "<RequireAny>", "line 1: directive <RequireAny> is not permitted by AllowOverride/AllowOverrideList"},
      {"Options=Indexes,FollowSymLinks", "", "Options -Indexes -FollowSymLinks\nOptions None", "ok"},
      {"Options=Indexes,FollowSymLinks", "", "Options +FollowSymLinks", "ok"},
      {"Options=Indexes,FollowSymLinks", "", "Options -Indexes -ExecCGI",
       "line 1: Options may not enable -ExecCGI in this directory"},
      {"Options=Indexes", "", "Options +Indexes",
       "unsupported or malformed directive at line 1: Options"},  // allowed here, refused by the parser
      {"Options", "", "Options -ExecCGI", "ok"},
      {"FileInfo", "", "Options None", "line 1: directive Options is not permitted by AllowOverride/AllowOverrideList"},
      {"Indexes", "", "DirectoryIndex index.html\nExpiresActive On", "ok"},
      {"Indexes", "", "Header set X y", "line 1: directive Header is not permitted by AllowOverride/AllowOverrideList"},
      // Section openers without a class pass whenever any class is allowed; closers always pass.
      {"Indexes", "", "<Files x>\n</Files>\n<IfModule mod_dir.c>\nDirectoryIndex a\n</IfModule>", "ok"},
      {"None", "RewriteEngine RewriteRule", "RewriteEngine On\nRewriteRule ^ - [L]", "ok"},
      {"None", "RewriteEngine RewriteRule", "Header set X y",
       "line 1: directive Header is not permitted by AllowOverride/AllowOverrideList"},
      {"None", "RewriteEngine RewriteRule", "<Files x>",
       "line 1: directive <Files is not permitted by AllowOverride/AllowOverrideList"},
      {"None", "RewriteEngine RewriteRule", "<IfModule mod_rewrite.c>",
       "line 1: directive <IfModule is not permitted by AllowOverride/AllowOverrideList"},
      {"None", "Options", "Options -Indexes", "ok"},
      {"Options=Indexes", "Options", "Options -ExecCGI", "line 1: Options may not enable -ExecCGI in this directory"},
      // Lines of an inactive IfModule section are not checked; an unknown name is refused whatever the
      // classes, because no class can permit it.
      {"FileInfo", "", "<IfModule mod_foo.c>\nRequire valid-user\n</IfModule>", "ok"},
      {"FileInfo", "", "<IfModule !mod_foo.c>\nRequire valid-user\n</IfModule>",
       "line 2: directive Require is not permitted by AllowOverride/AllowOverrideList"},
      {"All", "", "Bogus x", "line 1: directive Bogus is not permitted by AllowOverride/AllowOverrideList"},
  };
  for (const Case& c : cases) {
    OverrideContext context;
    // Dereferenced unchecked, like the list below, so a mistyped value in the table is a fault of
    // the test and not an outcome it can compare.
    context.classes = *parse_allow_override(words_of(c.allow_override));
    // An empty cell leaves the context's list untouched instead of parsing no words, which would
    // be an error.
    if (!c.list.empty()) context.list = *parse_allow_override_list(words_of(c.list));
    auto file = parse_access_file(c.text, &context);
    // Only success or the error text is compared; the contents of an accepted file are not looked
    // at.
    EXPECT_EQ(file ? "ok" : error_chain_text(file.error()), c.outcome) << c.allow_override << " / " << c.text;
  }
}

}  // namespace
}  // namespace kestro
