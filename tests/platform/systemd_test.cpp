// The texts of the systemd layer: unit files from sections, ExecStart quoting, and systemctl show
// output read back. Runs of systemctl and unit files on disk are tested in tests/systemctl.
#include "platform/systemd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

using platform::UnitSection;

// Sections are separated by one empty line, with none after the last. A setting with an empty
// value is still written, as "Environment=", because an empty assignment means something to
// systemd.
TEST(SystemdUnitText, SectionsAndSettingsInOrder) {
  // The ExecStart value arrives already quoted: unit_text writes values as they are, and the
  // quoting is the work of exec_command_line, tested below.
  const std::vector<UnitSection> sections = {
      {"Unit", {{"Description", "KestroHTTP (kestrohttp-engine)"}}},
      {"Service", {{"Type", "notify"}, {"ExecStart", "\"/usr/bin/x\" \"a b\""}, {"Environment", ""}}},
      {"Install", {{"WantedBy", "multi-user.target"}}},
  };
  Result<std::string> text = platform::unit_text(sections);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "[Unit]\nDescription=KestroHTTP (kestrohttp-engine)\n\n"
            "[Service]\nType=notify\nExecStart=\"/usr/bin/x\" \"a b\"\nEnvironment=\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
}

// Nothing that would add a line, join two lines or change the structure is ever written.
TEST(SystemdUnitText, RefusesWhatWouldChangeTheFile) {
  struct Case {
    UnitSection section;
    std::string message;
  };
  // The first five cases have a bad value, the next two a bad key, the last two a bad section
  // name. A bad key or value is reported by its key, a bad section by its name in brackets, both
  // unescaped, so a message can itself hold a newline. The bytes c2 85 are the UTF-8 form of the
  // control character U+0085, which a check for bytes below 0x20 would miss. A backslash is
  // refused at the end of a value, where it would continue the line.
  const std::vector<Case> cases = {
      {{"Service", {{"ExecStart", "/bin/x\nUser=root"}}}, "invalid unit setting ExecStart"},
      {{"Service", {{"Description", "a\rb"}}}, "invalid unit setting Description"},
      {{"Service", {{"Description", "tab\there"}}}, "invalid unit setting Description"},
      {{"Service", {{"Description", "c1 \xc2\x85 next line"}}}, "invalid unit setting Description"},
      {{"Service", {{"Description", "joins the next line\\"}}}, "invalid unit setting Description"},
      {{"Service", {{"User=root\nX", "v"}}}, "invalid unit setting User=root\nX"},
      {{"Service", {{"", "v"}}}, "invalid unit setting "},
      {{"Service]\n[Unit", {}}, "invalid unit setting [Service]\n[Unit]"},
      {{"", {}}, "invalid unit setting []"},
  };
  for (const Case& c : cases) {
    // Each section is tried alone, so nothing else in the unit can be the cause of the refusal.
    Result<std::string> text = platform::unit_text(std::vector<UnitSection>{c.section});
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message(), c.message);
  }
  // A backslash inside a value, and any other text, stays as it is.
  Result<std::string> kept = platform::unit_text(std::vector<UnitSection>{{"Service", {{"K", "a\\b \"c\" %% $$"}}}});
  ASSERT_TRUE(kept);
  // Percent and dollar signs are not doubled here; that belongs to ExecStart arguments alone.
  EXPECT_EQ(*kept, "[Service]\nK=a\\b \"c\" %% $$\n");
}

// What systemd would read from a hand-written unit: comments, continued lines, blanks and repeated
// sections; and a unit this program writes reads back as written.
TEST(SystemdUnitText, SettingsReadBackAsSystemdReadsThem) {
  // The text mixes what a reader must skip with what it must keep: a comment may start with # or
  // ;, also after blanks, and a line may end in CR LF.
  const std::string text =
      "# User=root\n[Service]\nExecStart=/bin/a \\\n  --b\n ; User=nobody\n  User = zorvweb \r\n"
      "[Install]\nUser=other\nno equals sign\n[ Service ]\nUser=second\nExecStart=\n";
  // The backslash and newline become one space, so "/bin/a ", that space and the two blanks before
  // "--b" give four spaces. "[ Service ]" counts as the same section and its settings follow the
  // earlier ones. Repeated keys are neither merged nor dropped, and the empty ExecStart stays,
  // since systemd takes it as a reset of the list.
  EXPECT_EQ(platform::unit_file_settings(text, "Service"),
            (std::vector<platform::UnitSetting>{
                {"ExecStart", "/bin/a    --b"}, {"User", "zorvweb"}, {"User", "second"}, {"ExecStart", ""}}));
  // The line without an equals sign is passed over without an error, whereas parse_systemctl_show
  // fails on such a line.
  EXPECT_EQ(platform::unit_file_settings(text, "Install"), (std::vector<platform::UnitSetting>{{"User", "other"}}));
  // The semicolon sits inside a value, so it must not be read back as the start of a comment.
  const std::vector<UnitSection> sections = {{"Service", {{"Type", "notify"}, {"ExecStart", "\"/x\" \"a;b\""}}}};
  EXPECT_EQ(platform::unit_file_settings(*platform::unit_text(sections), "Service"), sections[0].settings);
}

TEST(SystemdExecStart, EveryArgumentQuotedWithSystemdEscapes) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // Two kinds of escape meet here. A backslash or double quote gets a backslash in front, because
  // the argument stands in double quotes. Percent and dollar signs are doubled, because systemd
  // would otherwise expand specifiers and variables: "$$" becomes "$$$$". An empty argument
  // becomes a pair of quotes, or it would vanish from the command line.
  const std::vector<Case> cases = {
      {"/srv/site.toml", "\"/srv/site.toml\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"100%n", "\"100%%n\""},
      {"$HOME ${X} $$", "\"$$HOME $${X} $$$$\""},
      {"it's ; here", "\"it's ; here\""},
      {"café", "\"café\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::quote_exec_argument(c.argument), c.quoted) << c.argument;

  // The blank and the %i are both in the last argument, which must stay one word and keep its
  // percent sign as text.
  const std::vector<std::string> argv = {"/opt/kestro/bin/kestrohttpd", "--config", "/srv/my site/%i.toml"};
  Result<std::string> line = platform::exec_command_line(argv);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "\"/opt/kestro/bin/kestrohttpd\" \"--config\" \"/srv/my site/%%i.toml\"");
}

TEST(SystemdExecStart, RefusesWhatSystemdCannotRun) {
  const std::string special = "systemd cannot run an executable whose path holds a backslash, quote or dollar sign";
  const std::string control = "ExecStart argument contains a control character";
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The executable is held to stricter rules than the arguments: a quote or dollar sign that is
  // escaped in an argument is refused in the path, even the single quote that an argument carries
  // unchanged. Control characters are refused in both places, including DEL and the two-byte
  // U+009B. An empty argv is an error and not an empty line.
  const std::vector<Case> cases = {
      {{"/opt/a\\b/kestrohttpd"}, special},       {{"/opt/a\"b/kestrohttpd"}, special},
      {{"/opt/it's/kestrohttpd"}, special},       {{"/opt/$HOME/kestrohttpd"}, special},
      {{"/opt/kestrohttpd", "a\tb"}, control},    {{"/opt/kestrohttpd", "a\nExecStartPre=/bin/evil"}, control},
      {{"/opt/kestrohttpd", "del\x7f"}, control}, {{"/opt/kestrohttpd", "c1\xc2\x9b"}, control},
      {{"/opt/kestro\x01httpd"}, control},        {{}, "ExecStart needs an executable"},
  };
  for (const Case& c : cases) {
    Result<std::string> line = platform::exec_command_line(c.argv);
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error().message(), c.message);
  }
  // Anything else in the executable is quoted like any argument.
  EXPECT_TRUE(platform::check_exec_path("/opt/my kestro%/kestrohttpd;"));
}

TEST(SystemdShow, PropertiesOfEachUnitInOrder) {
  // An empty line ends a unit's record. ExecStart occurs twice in the first one, as a unit with
  // two commands prints it.
  const std::string output =
      "Id=a.service\nMainPID=42\nExecStart={ path=/usr/bin/a ; argv[]=/usr/bin/a -x ; ignore_errors=no }\n"
      "ExecStart={ path=/usr/bin/b ; argv[]=/usr/bin/b ; ignore_errors=yes }\nStatusText=\nDescription=x=y\n"
      "\n"
      "Id=b.service\nLoadState=not-found\n\n";
  Result<std::vector<platform::UnitProperties>> units = platform::parse_systemctl_show(output);
  ASSERT_TRUE(units) << units.error().message();
  ASSERT_EQ(units->size(), 2u);
  const platform::UnitProperties& a = (*units)[0];
  EXPECT_EQ(a.value("Id"), "a.service");
  EXPECT_EQ(a.value("MainPID"), "42");
  // A property that is present but empty gives an empty string, while one that was not printed,
  // like LoadState below, gives nullopt.
  EXPECT_EQ(a.value("StatusText"), "");
  // The line is split at its first equals sign; the rest belongs to the value.
  EXPECT_EQ(a.value("Description"), "x=y");
  EXPECT_EQ(a.value("LoadState"), std::nullopt);
  ASSERT_EQ(a.values("ExecStart").size(), 2u);
  EXPECT_EQ(platform::exec_property_path(a.values("ExecStart")[1]), "/usr/bin/b");
  EXPECT_EQ((*units)[1].value("LoadState"), "not-found");

  // Blank lines before, between and after units make no empty records.
  Result<std::vector<platform::UnitProperties>> spaced = platform::parse_systemctl_show("\n\nId=a\n\n\n\nId=b");
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->size(), 2u);
  EXPECT_EQ((*spaced)[1].value("Id"), "b");
  Result<std::vector<platform::UnitProperties>> none = platform::parse_systemctl_show("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const auto& [text, line] : std::vector<std::pair<std::string, int>>{
           {"Id=a\nno equals sign\n", 2}, {"=value\n", 1}, {"Id=a\n\nId=b\n\n Spaced\n", 5}}) {
    Result<std::vector<platform::UnitProperties>> bad = platform::parse_systemctl_show(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), "unreadable systemctl show output: line " + std::to_string(line));
  }
}

TEST(SystemdShow, ExecutableOfACommandProperty) {
  struct Case {
    std::string value;
    std::optional<std::string> path;
  };
  // The path runs up to the " ; " separator and not to the first blank, so "/opt/my dir/k" comes
  // back whole. An empty or absent path gives nullopt; argv[] is not used in its place, nor is
  // text without the braces.
  const std::vector<Case> cases = {
      {"{ path=/opt/k/kestrohttpd ; argv[]=/opt/k/kestrohttpd --config /c ; ignore_errors=no ; "
       "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }",
       "/opt/k/kestrohttpd"},
      {"{ path=/opt/my dir/k ; argv[]=/opt/my dir/k ; ignore_errors=no }", "/opt/my dir/k"},
      {"{ path= ; argv[]=x }", std::nullopt},
      {"{ argv[]=/x }", std::nullopt},
      {"/usr/bin/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::exec_property_path(c.value), c.path) << c.value;
}

}  // namespace
}  // namespace kestro
