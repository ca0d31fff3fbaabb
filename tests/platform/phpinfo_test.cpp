/*
 * Looks up rows of phpinfo reports by key, in the text form with its arrows and in the HTML table
 * form. Short handwritten reports pin the parsing rules and edge cases, then the output of the
 * installed PHP 8.2 binaries must give the same answers in both forms.
 */
#include "platform/phpinfo.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kestro::platform {
namespace {

using kestro::testing::run;
using kestro::testing::RunOptions;

TEST(PhpinfoValue, TextAndHtmlForms) {
  // The blank before each closing tag matters: key and value match only once the cell text is
  // trimmed.
  const std::string html_row = "<tr><td class=\"e\">Thread Safety </td><td class=\"v\">disabled </td></tr>\n";
  struct Case {
    const char* name;
    std::string report;
    std::string key;
    std::optional<std::string> value;
  };
  // An empty value is not a missing one: "a => " gives an empty string, a key without a row gives
  // nullopt. Where k is the only cell of its row the answer is nullopt, although the next row
  // holds v.
  const std::vector<Case> cases = {
      {"text line", "PHP API => 20220829\n", "PHP API", "20220829"},
      {"blanks around", "  PHP API => 20220829  \r\n", "PHP API", "20220829"},
      {"no blanks around the arrow", "PHP API=>20220829\n", "PHP API", std::nullopt},
      {"directive row keeps both values", "memory_limit => 128M => -1\n", "memory_limit", "128M => -1"},
      {"case matters", "PHP API => 1\n", "php api", std::nullopt},
      {"first line wins", "a => 1\na => 2\n", "a", "1"},
      {"empty value", "a => \n", "a", ""},
      {"last line without line feed", "x\na => 3", "a", "3"},
      {"html row", html_row, "Thread Safety", "disabled"},
      {"inner tags dropped", "<tr><td>k</td><td><i>v</i> &amp; w</td></tr>", "k", "v &amp; w"},
      {"only cell ends the search", "<tr><td>k</td></tr><tr><td>k</td><td>v</td></tr>", "k", std::nullopt},
      {"markup before the first cell", "<tr><th>k</th><td>k</td><td>v</td></tr>", "k", "v"},
      {"text form wins", "<tr><td>k</td><td>html</td></tr>\nk => text\n", "k", "text"},
      {"unclosed tag ends the text", "<tr><td>k</td><td>v<b</td></tr>", "k", "v"},
      {"missing", "a => 1\n<tr><td>b</td><td>2</td></tr>", "c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phpinfo_value(c.report, c.key), c.value) << c.name;

  EXPECT_EQ(phpinfo_cell_text("<td class=\"v\"> a<br />b </td"), "ab");
  EXPECT_EQ(phpinfo_cell_text("no cell here"), std::nullopt);
  EXPECT_EQ(phpinfo_cell_text("<td class"), std::nullopt);
}

// The CLI prints the text form, PHP-CGI the HTML form; both give the same answers.
TEST(PhpinfoValue, RealReports) {
  RunOptions options;
  // Together with -n this keeps php.ini out of both runs, which the "(none)" expected below
  // depends on.
  options.env = {{"PHPRC", "/nonexistent"}};
  auto cli = run({"/usr/bin/php8.2", "-n", "-i"}, options);
  auto cgi = run({"/usr/bin/php-cgi8.2", "-n", "-i"}, options);
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  ASSERT_EQ(cgi.exit_code, 0) << cgi.err;
  // Without these two checks both reports could be in one form, and the loop would test one parser
  // twice.
  ASSERT_NE(cgi.out.find("<td"), std::string::npos);
  ASSERT_EQ(cli.out.find("<td"), std::string::npos);
  auto api = phpinfo_value(cli.out, "PHP API");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->size(), 8u);
  EXPECT_EQ(api->find_first_not_of("0123456789"), std::string::npos);
  for (const std::string* report : {&cli.out, &cgi.out}) {
    EXPECT_EQ(phpinfo_value(*report, "PHP API"), api);
    EXPECT_EQ(phpinfo_value(*report, "Thread Safety"), "disabled");
    EXPECT_EQ(phpinfo_value(*report, "Loaded Configuration File"), "(none)");
    EXPECT_EQ(phpinfo_value(*report, "No Such Row"), std::nullopt);
  }
}

}  // namespace
}  // namespace kestro::platform
