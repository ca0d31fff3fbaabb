/*
 * Tests the command-line parser largely from its own option table, so that the requirements and
 * conflicts declared there are tried without being listed again. The helpers turn option ids into
 * command lines: with_requirements completes a set of ids, words_for spells it out, and parse puts
 * the program name in front. Results then go through parse_ok, which expects a record, or
 * usage_error, which expects a refusal or returns an empty string. Tables of fixed command lines
 * cover the values, messages and help text that the option table can't predict.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kestro {
namespace {

// Takes the words by value because the program name has to go in front, where parse_cli gets it as
// it would from argv.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrohttp");
  return parse_cli(args);
}

// An unexpected refusal is recorded as a test failure and a default record is returned. The
// function returns a value, so gtest's fatal assertions can't be used in it, and the caller's own
// checks still run.
Cli parse_ok(const std::vector<std::string>& args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "unexpected parse exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

// The usage error text for `args`, or "" when they parse.
std::string usage_error(const std::vector<std::string>& args) {
  auto result = parse(args);
  if (std::holds_alternative<Cli>(result)) return "";
  const ParseExit& exit = std::get<ParseExit>(result);
  // The common shape of a usage error is checked here for each caller: exit status 2, nothing for
  // standard output, and an error text with the usage line and a mention of --help. A command line
  // that asks for help or the version would fail these checks, as it exits with 0.
  EXPECT_EQ(exit.status, 2) << exit.err;
  EXPECT_TRUE(exit.out.empty());
  EXPECT_NE(exit.err.find("Usage: kestrohttp [OPTIONS]"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
  return exit.err;
}

// The reference points into the table, so the table must outlive the call. An unknown id throws,
// which gtest reports as a failure of the running test, so a misspelt id can't pass unnoticed.
const OptionDef& option(std::string_view id) {
  for (const OptionDef& def : option_table())
    if (def.id == id) return def;
  throw std::logic_error("no option " + std::string(id));
}

// Command-line words that give option `id`, with a valid value where it takes one.
std::vector<std::string> words_for(const OptionDef& def) {
  std::vector<std::string> words{long_option_name(def.id)};
  // Flags take no value, and an option with an optional value is given bare, so that its default
  // applies. A choice must come from its own list, since made-up text would be refused for the
  // wrong reason. The remaining kinds take any text, such as 'v-config' for the id 'config'.
  switch (def.kind) {
    case OptionKind::flag:
    case OptionKind::optional_text:
      break;
    case OptionKind::choice:
      words.emplace_back(def.choices.back());
      break;
    default:
      words.emplace_back("v-" + std::string(def.id));
      break;
  }
  return words;
}

// `ids` plus everything they need, transitively.
std::set<std::string_view> with_requirements(std::set<std::string_view> ids) {
  // Repeats until a pass adds nothing, which covers needs of needs to any depth and also ends when
  // two options need each other.
  for (bool grew = true; grew;) {
    grew = false;
    // Walks a copy, so ids added during this pass are expanded in the next one. The insertion
    // stands before the '||' so that it still happens once grew is true.
    for (std::string_view id : std::set<std::string_view>(ids))
      for (std::string_view need : option(id).requires_) grew = ids.insert(need).second || grew;
  }
  return ids;
}

// The set is sorted, so the words come out in alphabetical order of id, not in table order.
// Callers that care about order, such as the conflict test, place the words themselves.
std::vector<std::string> words_for(const std::set<std::string_view>& ids) {
  std::vector<std::string> words;
  for (std::string_view id : ids) {
    auto w = words_for(option(id));
    words.insert(words.end(), w.begin(), w.end());
  }
  return words;
}

// True when --config need not be added: it is already in the set, or one of the options that work
// without it is.
bool config_exempt(const std::set<std::string_view>& ids) {
  return ids.contains("config") ||
         std::ranges::any_of(kConfigOptionalWith, [&](std::string_view id) { return ids.contains(id); });
}

// Looks at the conflict list of each member, so a conflict that only one of the two options
// declares is found as well.
bool conflicting(const std::set<std::string_view>& ids) {
  for (std::string_view a : ids)
    for (std::string_view b : option(a).conflicts)
      if (ids.contains(b)) return true;
  return false;
}

TEST(Options, TableHasTheFortyFiveOptionsWithOneShortNameAndTwoHidden) {
  const auto& table = option_table();
  // Pins the size of the table, so adding or removing an option has to be acknowledged here.
  EXPECT_EQ(table.size(), 45u);
  EXPECT_EQ(std::ranges::count_if(table, [](const OptionDef& d) { return d.short_name != 0; }), 1);
  EXPECT_EQ(option("config").short_name, 'c');
  std::vector<std::string_view> hidden;
  for (const OptionDef& d : table)
    if (d.hidden) hidden.push_back(d.id);
  // The comparison is ordered, so these two must also stand in this order in the table.
  EXPECT_EQ(hidden, (std::vector<std::string_view>{"internal_update_job", "service_run"}));
}

// Every option, given with what it needs, parses; dropping any one of its direct needs is refused.
TEST(Options, EveryRequirementHoldsAndSuffices) {
  for (const OptionDef& def : option_table()) {
    SCOPED_TRACE(std::string(def.id));
    std::set<std::string_view> ids = with_requirements({def.id});
    // Without this the parser would refuse the line for a missing --config, and the requirement
    // under test would not be seen on its own.
    if (!config_exempt(ids)) ids.insert("config");
    if (conflicting(ids)) continue;  // options that exclude --config are exempt from it
    EXPECT_EQ(usage_error(words_for(ids)), "");
    for (std::string_view need : def.requires_) {
      std::set<std::string_view> without = ids;
      // Drops one direct need and keeps the rest of the closure. The text looked for names the
      // missing option but not the one that needs it, because another option in the set may need
      // it too and be reported first.
      without.erase(need);
      const std::string err = usage_error(words_for(without));
      EXPECT_NE(err.find(" requires " + long_option_name(need)), std::string::npos)
          << "without " << need << ": " << err;
    }
  }
}

// Each conflict is refused whichever of the two options lists it and whichever comes first.
TEST(Options, EveryConflictActsBothWays) {
  // Counts the pairs tried. With empty conflict lists the loops would check nothing and still
  // pass, so the total at the end is what proves they ran.
  int pairs = 0;
  for (const OptionDef& def : option_table()) {
    for (std::string_view other : def.conflicts) {
      SCOPED_TRACE(std::string(def.id) + " / " + std::string(other));
      // Collects what both options need, then removes the two themselves, so that each appears
      // once on the command line. Otherwise a complaint about repetition could hide the conflict.
      std::set<std::string_view> rest = with_requirements({def.id, other});
      rest.erase(def.id);
      rest.erase(other);
      for (bool reversed : {false, true}) {
        // One option comes first, then the shared needs, then the other; the second round swaps
        // the two. Only the word 'excludes' is looked for, since the needs may bring further
        // conflicts and a different pair may be named.
        std::vector<std::string> words = words_for(option(reversed ? other : def.id));
        for (const auto& w : words_for(rest)) words.push_back(w);
        for (const auto& w : words_for(option(reversed ? def.id : other))) words.push_back(w);
        const std::string err = usage_error(words);
        EXPECT_NE(err.find(" excludes "), std::string::npos) << err;
      }
      ++pairs;
    }
  }
  // Entries are counted, not distinct pairs: two options that list each other add two to this
  // total.
  EXPECT_EQ(pairs, 69);
}

TEST(Options, DefaultsFillTheRecordAndNeverCountAsGiven) {
  const Cli cli = parse_ok({"--check-update"});
  // Compares the whole record, so the defaults in Cli and those applied by the parser must agree.
  // A field added to one side alone, if it takes part in the comparison, fails here.
  Cli expected;
  expected.check_update = true;
  EXPECT_EQ(cli, expected);
  EXPECT_FALSE(cli.config);
  EXPECT_EQ(cli.config_format, "auto");
  EXPECT_EQ(cli.php_backend, "fpm");
  EXPECT_EQ(cli.worker_kind, "fpm");
  EXPECT_EQ(cli.php_profile, "generic");
  EXPECT_EQ(cli.site_host, "localhost");
  EXPECT_EQ(cli.service_name, "kestrohttp-engine");
  EXPECT_EQ(cli.service_user, "zorvweb");

  // A default never satisfies a requirement: the same value given explicitly does not either.
  const Cli endpoint = parse_ok({"--doctor-php", "--php-endpoint", "tcp:127.0.0.1:9000"});
  EXPECT_EQ(endpoint.php_backend, "fpm");
  // The name given equals the default, yet it is refused for lack of --service-action: what counts
  // is that the option was given, not its value.
  EXPECT_NE(usage_error({"--service-name", "kestrohttp-engine", "--config", "C"}), "");
  const Cli status = parse_ok({"--service-action", "status", "--config", "C"});
  EXPECT_EQ(status.service_name, "kestrohttp-engine");
  EXPECT_EQ(status.service_user, "zorvweb");
}

TEST(Options, ValuesLandInTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Cli&)> check;
  };
  // Rows for --install-php show that its value may be left out before another option or at the end
  // of the line, which yields '8.5'. The form with '=' lets a value begin with a dash, as in
  // '--config=-odd.toml'; as a separate word that starts with a dash, it would be taken for an
  // option.
  const std::vector<Case> cases = {
      {{"--install-php", "--php-install-root", "D"},
       [](const Cli& c) {
         EXPECT_EQ(c.install_php, "8.5");
         EXPECT_EQ(c.php_install_root, std::filesystem::path("D"));
       }},
      {{"--install-php", "8.4", "--php-install-root", "D"}, [](const Cli& c) { EXPECT_EQ(c.install_php, "8.4"); }},
      {{"--install-php=8.3", "--php-install-root=D"}, [](const Cli& c) { EXPECT_EQ(c.install_php, "8.3"); }},
      {{"--php-install-root", "D", "--install-php"}, [](const Cli& c) { EXPECT_EQ(c.install_php, "8.5"); }},
      {{"--php-binary", "A", "--php-binary", "B", "--doctor-php"},
       [](const Cli& c) {
         // Repeated options keep the order of the command line.
         EXPECT_EQ(c.php_binary, (std::vector<std::filesystem::path>{"A", "B"}));
       }},
      {{"-c", "site.toml", "--check"},
       [](const Cli& c) {
         EXPECT_EQ(c.config, std::filesystem::path("site.toml"));
         EXPECT_TRUE(c.check);
       }},
      {{"--config=-odd.toml", "--check"},
       [](const Cli& c) { EXPECT_EQ(c.config, std::filesystem::path("-odd.toml")); }},
      {{"--check", "--check-vhosts", "--config", "C"},
       [](const Cli& c) {
         EXPECT_TRUE(c.check);
         EXPECT_TRUE(c.check_vhosts);
       }},
      {{"--service-run", "kestrohttp-x", "--config", "C"},
       [](const Cli& c) { EXPECT_EQ(c.service_run, "kestrohttp-x"); }},
      {{"--internal-update-job", "P"},
       [](const Cli& c) { EXPECT_EQ(c.internal_update_job, std::filesystem::path("P")); }},
      {{"--internal-update-job", "P", "--doctor-php"}, [](const Cli& c) { EXPECT_TRUE(c.doctor_php); }},
      {{"--kestrocache", "status", "--kestrocache-root", "R"},
       [](const Cli& c) {
         EXPECT_EQ(c.kestrocache, "status");
         EXPECT_EQ(c.kestrocache_root, std::filesystem::path("R"));
       }},
      {{"--doctor-php", "--managed-php", "--write-php-config", "W", "--site-root", "S", "--php-runtime-dir", "R",
        "--required-php-module", "gd", "--required-php-module", "intl", "--worker-kind", "cgi", "--site-host", "h"},
       [](const Cli& c) {
         EXPECT_EQ(c.required_php_module, (std::vector<std::string>{"gd", "intl"}));
         EXPECT_EQ(c.worker_kind, "cgi");
         EXPECT_EQ(c.site_host, "h");
       }},
      {{"--allow-legacy-php", "--check-update"}, [](const Cli& c) { EXPECT_TRUE(c.allow_legacy_php); }},
      {{"--check-update", "--schedule-install", "2026-01-01 03:00"},
       [](const Cli& c) { EXPECT_EQ(c.schedule_install, "2026-01-01 03:00"); }},
      // Paths are taken as bytes; they need not be UTF-8.
      {{"--config", "site-\xff.toml"}, [](const Cli& c) { EXPECT_EQ(c.config->native(), "site-\xff.toml"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // If the line is refused, parse_ok has already reported it and the check runs on a default
    // record, so further failures under the same trace follow from the first.
    c.check(parse_ok(c.args));
  }
}

TEST(Options, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // part of the message
  };
  // Several rows mark the edge of something accepted elsewhere: choices are case-sensitive
  // ('TOML'), shortened names such as '--confi' are unknown, and --php-endpoint may not repeat
  // although --php-binary may. The bytes C0 80 are an overlong encoding, which UTF-8 forbids; text
  // options are held to UTF-8 while paths are not.
  const std::vector<Case> cases = {
      {{}, "--config <CONFIG>"},
      {{"--check"}, "--config <CONFIG>"},
      {{"--config-format", "TOML", "--config", "C"}, "--config-format"},
      {{"--install-php", "--php-runtime-arch", "x64", "--php-install-root", "D"}, "--php-runtime-arch"},
      {{"--install-php"}, "--install-php requires --php-install-root"},
      {{"--php-endpoint", "a", "--php-endpoint", "b", "--doctor-php"}, "--php-endpoint"},
      {{"--check", "--check", "--config", "C"}, "--check cannot be used multiple times"},
      {{"--php-backend", "lsapi", "--doctor-php"}, "--php-backend requires --php-endpoint"},
      {{"--write-php-config", "F", "--doctor-php"}, "--write-php-config requires --site-root"},
      {{"--doctor-php", "--managed-php", "--write-php-config", "F", "--site-root", "S"},
       "--managed-php requires --php-runtime-dir"},
      {{"--service-name", "N", "--config", "C"}, "--service-name requires --service-action"},
      {{"--kestrocache", "status", "--kestrocache-root", "R", "--config", "C"}, "excludes"},
      {{"--config", "--check"}, "a value is required for --config"},
      {{"-c", "-V"}, "a value is required for -c"},
      {{"--check", "--config"}, "a value is required for --config <CONFIG> but none was supplied"},
      {{"--config", "C", "extra"}, "extra"},
      {{"--check=false", "--config", "C"}, "--check; it takes no value"},
      {{"--version=1"}, "--version; it takes no value"},
      {{"--confi", "C"}, "--confi"},
      {{"--check-update", "--schedule-install", "bad-\xff"}, "invalid UTF-8"},
      {{"--doctor-php", "--php-endpoint", "x\xc0\x80"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string err = usage_error(c.args);
    // When the line parses, the text is empty and the search fails, so a command line that is
    // wrongly accepted is caught here too.
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

TEST(Options, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    EXPECT_EQ(std::get<ParseExit>(result).status, 0);
    EXPECT_EQ(std::get<ParseExit>(result).out, "kestrohttp 0.4.0\n");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.empty());
    // Every visible option is listed once, in table order; the hidden ones are not.
    size_t at = 0;
    for (const OptionDef& def : option_table()) {
      // The character after the name marks its end: a line feed for a flag, a space before a
      // value. Without it '--check' would also be found inside '--check-update', and the order
      // test would compare the wrong positions.
      const std::string name = long_option_name(def.id) + (def.kind == OptionKind::flag ? "\n" : " ");
      const size_t found = exit.out.find(name);
      if (def.hidden) {
        EXPECT_EQ(found, std::string::npos) << name;
        continue;
      }
      ASSERT_NE(found, std::string::npos) << name;
      // Each position must lie beyond the previous one, which proves table order without fixing
      // the layout of the text between.
      EXPECT_GT(found, at) << name;
      at = found;
    }
    // Square brackets mark a value that may be left out, angle brackets one that must be given.
    EXPECT_NE(exit.out.find("--install-php [INSTALL_PHP]"), std::string::npos);
    EXPECT_NE(exit.out.find("-c, --config <CONFIG>"), std::string::npos);
    EXPECT_NE(exit.out.find("[default: auto]"), std::string::npos);
    EXPECT_NE(exit.out.find("[possible values: auto, toml, apache]"), std::string::npos);
    EXPECT_NE(exit.out.find("web server with Apache-style configuration, caching and PHP integration"),
              std::string::npos);
  }
}

TEST(Options, ParsingTwiceGivesTheSameRecord) {
  const std::vector<std::string> args = {"--doctor-php", "--php-binary", "A", "--php-profile",
                                         "wordpress",    "--config",     "C"};
  // Compares whole records from two parses in one process, so anything the parser kept from the
  // first, such as a growing list for --php-binary, would show.
  EXPECT_EQ(parse_ok(args), parse_ok(args));
}

}  // namespace
}  // namespace kestro
