// Loading a configuration file: the form choice, the size bound, the UTF-8 check, the context
// over reader errors and the generic document.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// The message the loader puts over a reader error. Tests compare it literally, both as the
// outermost message and inside the rendered report, so a change of wording in the loader has to be
// made here too.
const std::string context_message = "invalid TOML config; use --config-format apache for Apache vhost files";

// A valid configuration padded with a comment to exactly `size` bytes.
std::string padded_config(size_t size) {
  // The fixed start is 12 bytes and the final newline is one more, so a size of 1048576 gets
  // 1048563 filler characters. A size below 13 would make the unsigned subtraction wrap to a huge
  // count.
  std::string text = "sites = []\n#";
  text.append(size - text.size() - 1, 'x');
  text += '\n';
  return text;
}

// With "auto", only a last extension of exactly "conf" in lower case leads to the Apache importer;
// ".conf" is a bare name without an extension. An explicit "apache" overrides the name, and other
// format words, "Apache" included, end in the TOML reader.
TEST(LoadConfig, FormChoice) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string format;
    bool importer;  // reaches the Apache importer, which refuses TOML text at its first line
  };
  const std::vector<Case> cases = {
      {"site.conf", "auto", true},    {"site.CONF", "auto", false},      {"site.Conf", "auto", false},
      {".conf", "auto", false},       {"site.conf.toml", "auto", false}, {"site", "auto", false},
      {"site.toml", "apache", true},  {"site.conf", "toml", false},      {"site.conf", "other", false},
      {"site.conf", "Apache", false}, {"a.b/site.conf", "auto", true},   {"conf.d/site", "auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " as " + c.format);
    const auto path = dir.write(c.name, "sites = []\n");
    auto loaded = load_config(path.string(), c.format);
    if (c.importer) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), path.string() + ":1");
    } else {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_TRUE(loaded->document);
    }
  }
  // The extension is taken from the last component of the path.
  dir.mkdir("dir.conf");
  // Here ".conf" belongs to the directory, so the file "site" is read as TOML. The path ending in
  // "/." names the directory itself and is refused with a message of its own, unlike a directory
  // loaded as "toml".
  dir.write("dir.conf/site", "sites = []\n");
  EXPECT_TRUE(load_config((dir.path() / "dir.conf/site").string(), "auto"));
  EXPECT_EQ(load_config((dir.path() / "dir.conf/.").string(), "auto").error().message(), "not a regular file");
}

TEST(LoadConfig, SizeBound) {
  TempDir dir;
  // 1048576 is 1024 * 1024, the largest size accepted. The padding is a comment, so the text stays
  // valid and only its length can cause a refusal.
  const auto exact = dir.write("exact.toml", padded_config(1048576));
  auto loaded = load_config(exact.string(), "toml");
  ASSERT_TRUE(loaded) << loaded.error().message();

  // One byte over, two bytes over and three times the bound must fail alike, so the refusal does
  // not depend on how far the file runs past the limit.
  for (size_t size : {size_t{1048577}, size_t{1048578}, size_t{3 * 1048576}}) {
    const auto big = dir.write("big.toml", padded_config(size));
    auto refused = load_config(big.string(), "toml");
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error().message(), "configuration exceeds 1 MiB");
    // A single frame means the TOML context message is not laid over this error; that message is
    // kept for failures of the reader.
    EXPECT_EQ(refused.error().frames().size(), 1u);
  }
}

TEST(LoadConfig, Utf8Check) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
  };
  // A file over 1 MiB whose first 1,048,577 bytes end inside a character fails the UTF-8 check.
  std::string cut = padded_config(1048576);
  // Overwriting the newline keeps the comment open and the length at 1048576, so 0xC3 becomes byte
  // 1048577 and 0xA9 follows it. The file is over the size bound as well, yet the expected error
  // is the UTF-8 one: that check has to come first.
  cut.back() = 'x';
  cut += "\xC3\xA9\n";  // the 1,048,577th byte starts a two-byte character
  // Each text breaks UTF-8 in its own way. For instance C0 AF is a two-byte spelling of "/", ED A0
  // 80 would be the surrogate U+D800, F4 90 80 80 would be U+110000, and E2 82 lacks its third
  // byte.
  const std::vector<Case> cases = {
      {"latin1", "sites = []\n# caf\xE9\n"},
      {"lone continuation", "sites = []\n\x80"},
      {"overlong", "sites = []\n# \xC0\xAF\n"},
      {"surrogate", "sites = []\n# \xED\xA0\x80\n"},
      {"beyond U+10FFFF", "sites = []\n# \xF4\x90\x80\x80\n"},
      {"truncated at the end", "sites = []\n# \xE2\x82"},
      {"cut at the read bound", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("bad.toml", c.content);
    auto loaded = load_config(path.string(), "auto");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(loaded.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(loaded.error().frames().size(), 1u);
  }
  // Well-formed two-byte and four-byte characters pass, so the check does not simply refuse bytes
  // above 0x7F.
  const auto good =
      dir.write("good.toml", "sites = [{ hosts = [\"ex\xC3\xA4mple\"], root = \"/\xF0\x9F\x98\x80\" }]\n");
  EXPECT_TRUE(load_config(good.string(), "auto"));
}

// Failures to open or read keep the system's text, number and kind, with no context frame on top.
// The numbers are those of Linux: 2 for a missing file, 21 for a directory.
TEST(LoadConfig, OperatingSystemErrorsPassUnchanged) {
  TempDir dir;
  auto missing = load_config((dir.path() / "absent.toml").string(), "toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().frames().size(), 1u);

  auto directory = load_config(dir.path().string(), "toml");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

TEST(LoadConfig, ReaderErrorsCarryTheContextMessage) {
  TempDir dir;
  // An empty file is valid TOML, so the failure comes from the record reader, which misses the
  // required `sites`.
  const auto empty = dir.write("empty.toml", "");
  auto loaded = load_config(empty.string(), "toml");
  ASSERT_FALSE(loaded);
  // The whole report is compared: the context message on the "Error:" line and the reader's
  // message indented by four spaces under "Caused by:".
  EXPECT_EQ(render_error_report(loaded.error()),
            "Error: " + context_message + "\n\nCaused by:\n    missing field `sites`\n");

  const auto apache =
      dir.write("site.conf", "<VirtualHost *:80>\n  ServerName example.com\n  DocumentRoot /srv/www\n</VirtualHost>\n");
  auto as_toml = load_config(apache.string(), "toml");
  ASSERT_FALSE(as_toml);
  EXPECT_EQ(as_toml.error().message(), context_message);
  ASSERT_EQ(as_toml.error().causes().size(), 1u);
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The column is
  // left open.
  EXPECT_EQ(as_toml.error().causes()[0].rfind("TOML parse error at line 1, column ", 0), 0u)
      << as_toml.error().causes()[0];

  // The value starts at column 18, after 14 characters of key and 3 of " = ", and two carets cover
  // "-1". In the report each line of the reader's message gets the same indentation.
  const auto typo = dir.write("typo.toml", "sites = []\nmax_body_bytes = -1\n");
  auto bad = load_config(typo.string(), "auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(render_error_report(bad.error()),
            "Error: " + context_message +
                "\n\nCaused by:\n"
                "    TOML parse error at line 2, column 18\n"
                "      |\n"
                "    2 | max_body_bytes = -1\n"
                "      |                  ^^\n"
                "    invalid value: integer `-1`, expected usize (unsigned 64-bit)\n");
}

// Working on text instead of a file, deserialize_config gives the bare reader error in one frame
// and accepts 2 MiB. Context message and size bound therefore belong to load_config.
TEST(LoadConfig, DeserializeConfigHasNoContextAndNoSizeBound) {
  auto bad = deserialize_config("sites = []\nhttp3 = 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().frames().size(), 1u);
  EXPECT_EQ(bad.error().message().rfind("TOML parse error at line 2, column 9", 0), 0u);
  EXPECT_TRUE(deserialize_config(padded_config(2 * 1048576)));
}

// The setup variant returns the Config itself, without the document beside it. It must choose the
// form by the same rule, so "x.conf" ends in the importer here too.
TEST(LoadConfig, ForSetupGivesTheSameConfig) {
  TempDir dir;
  const auto path = dir.write("site.toml", "listen = \"0.0.0.0:80\"\n[[sites]]\nhosts = [\"a\"]\nroot = \"/srv\"\n");
  auto full = load_config(path.string(), "auto");
  auto setup = load_config_for_setup(path.string(), "auto");
  ASSERT_TRUE(full);
  ASSERT_TRUE(setup);
  EXPECT_EQ(full->config, *setup);
  const auto conf = dir.write("x.conf", "sites = []\n");
  EXPECT_EQ(load_config_for_setup(conf.string(), "auto").error().message(), conf.string() + ":1");
}

TEST(GenericDocument, ProtectionTextForTheReloadComparison) {
  TempDir dir;
  // Loads the content and gives the text of its protection table. The lambda returns a value,
  // which rules out ASSERT, so a failed load is recorded by EXPECT and answered with a marker
  // text. The document is only borrowed, and `loaded` keeps it alive during the call.
  auto text_of = [&](const std::string& content) {
    const auto path = dir.write("c.toml", content);
    auto loaded = load_config(path.string(), "toml");
    EXPECT_TRUE(loaded) << content << (loaded ? "" : loaded.error().message());
    return loaded ? protection_toml_text(loaded->document.get()) : std::string("<failed>");
  };
  // No document and a document without a protection table both give the empty text.
  EXPECT_EQ(protection_toml_text(nullptr), "");
  EXPECT_EQ(text_of("sites = []\n"), "");

  const std::string as_table = text_of(
      "sites = []\n[protection]\nmode = \"observe\"\nmax_clients = 10\nglobal_rate = { requests_per_second = 5.0 }\n"
      "routes = [{ prefix = \"/api/\", rate = { burst = 3 } }]\n");
  // The same settings written with table headers, and with `mode` and `max_clients` swapped. The
  // text must depend neither on the spelling of the tables nor on the order of the keys.
  const std::string as_sections = text_of(
      "sites = []\n[protection]\nmax_clients = 10\nmode = \"observe\"\n[protection.global_rate]\n"
      "requests_per_second = 5.0\n[[protection.routes]]\nprefix = \"/api/\"\n[protection.routes.rate]\nburst = 3\n");
  const std::string inline_whole = text_of(
      "sites = []\nprotection = { mode = \"observe\", max_clients = 10, global_rate = { requests_per_second = 5.0 }, "
      "routes = [{ prefix = \"/api/\", rate = { burst = 3 } }] }\n");
  EXPECT_NE(as_table, "");
  // Without this check the equalities below would also hold for a function that returns one
  // constant text.
  EXPECT_NE(as_table.find("observe"), std::string::npos) << as_table;
  EXPECT_EQ(as_table, as_sections);
  EXPECT_EQ(as_table, inline_whole);
  // Another value, or the same number written as a float, is another text.
  EXPECT_NE(as_table, text_of("sites = []\n[protection]\nmode = \"observe\"\nmax_clients = 11\n"
                              "global_rate = { requests_per_second = 5.0 }\n"
                              "routes = [{ prefix = \"/api/\", rate = { burst = 3 } }]\n"));
  // Integer 10 and float 10.0 are equal numbers but different TOML types, and the text keeps them
  // apart.
  EXPECT_NE(text_of("sites = []\nprotection.per_ip.requests_per_second = 10\n"),
            text_of("sites = []\nprotection.per_ip.requests_per_second = 10.0\n"));
  // Other keys do not change it.
  EXPECT_EQ(text_of("sites = []\nprotection.max_clients = 10\n"),
            text_of("http3 = false\nsites = []\nprotection.max_clients = 10\ncache.enabled = false\n"));
}

}  // namespace
}  // namespace kestro
