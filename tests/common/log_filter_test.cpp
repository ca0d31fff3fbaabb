/*
 * Checks in three steps how a raw filter text ends up admitting or refusing a log event. The first
 * test turns raw texts into a choice and compares its flag and canonical text, the second combines
 * such a choice with the output mode, and the third skips the choice and puts level and target
 * questions to a filter directly. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "common/log_internal.hpp"

namespace kestro::log::detail {
namespace {

TEST(LogFilterChoice, DefaultTextsUnsetAndInvalidValuesGiveTheDefaultFilter) {
  struct Case {
    // Unset and empty differ: std::nullopt gives the default filter, while "" is a set value and
    // gives "error".
    std::optional<std::string_view> raw;
    // Not the same as having the default canonical text: "kestrohttpd=info,zorv_web_engine=info"
    // yields that text and still expects false here.
    bool is_default;
    std::string canonical;  // of the chosen filter
  };
  // Compared character by character, so the order counts; canonical() gives this order even when
  // the input names kestrohttpd first.
  const std::string defaults = "zorv_web_engine=info,kestrohttpd=info";
  const std::vector<Case> cases = {
      {std::nullopt, true, defaults},
      {"kestrohttpd=info", true, defaults},
      {"kestrohttp=info", true, defaults},
      {"zorv_web_engine=info", true, defaults},
      {"kestrohttpd=INFO", true, defaults},                    // reads back as kestrohttpd=info
      {" kestrohttpd = Info ", true, defaults},                // blanks around the parts are not kept
      {"kestrohttpd=info,kestrohttpd=info", true, defaults},   // one directive per target
      {"kestrohttpd=debug,kestrohttpd=info", true, defaults},  // the later one wins
      {"kestrohttpd=loud", true, defaults},                    // invalid level
      {"=info", true, defaults},                               // no target
      {"kestrohttpd[request]=info", true, defaults},           // span selectors are not supported
      {"\xff\xfe", true, defaults},                            // not UTF-8
      {"kestrohttpd=debug", false, "kestrohttpd=debug"},
      {"info", false, "info"},
      {"kestrohttpd=info,zorv_web_engine=info", false, defaults},  // same filter, not one of the three texts
      {"kestrohttpd::reload=DEBUG,warn", false, "kestrohttpd::reload=debug,warn"},
      {"kestrohttpd", false, "kestrohttpd=trace"},
      {"kestrohttpd=3", true, defaults},  // numeric level, reads back as kestrohttpd=info
      {"kestrohttpd=4", false, "kestrohttpd=debug"},
      {"", false, "error"},
      {",,", false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? std::string(*c.raw) : "<unset>");
    const FilterChoice choice = choose_filter(c.raw);
    EXPECT_EQ(choice.is_default, c.is_default);
    EXPECT_EQ(choice.filter.canonical(), c.canonical);
  }
}

// Both conditions must hold. The second argument is true for buffered output, which rules out
// direct access logging even with the default filter.
TEST(LogFilterChoice, DirectAccessLogOnlyWithDefaultFilterAndSynchronousOutput) {
  EXPECT_TRUE(direct_access_log_for(choose_filter(std::nullopt), false));
  EXPECT_FALSE(direct_access_log_for(choose_filter(std::nullopt), true));
  EXPECT_TRUE(direct_access_log_for(choose_filter("kestrohttpd=INFO"), false));
  EXPECT_FALSE(direct_access_log_for(choose_filter("kestrohttpd=debug"), false));
  EXPECT_FALSE(direct_access_log_for(choose_filter(""), false));
}

// The longest matching target prefix wins, even when it is the stricter one: under
// "kestrohttpd=debug,kestrohttpd::access_log=off" an error from access_log is refused while info
// from reload passes. A target no directive matches is refused at every level tried, as boost is
// under the default filter.
TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"<default>", Level::info, "kestrohttpd::reload", true},
      {"<default>", Level::debug, "kestrohttpd::reload", false},
      {"<default>", Level::error, "kestrohttpd", true},
      {"<default>", Level::warn, "zorv_web_engine::x", true},
      {"<default>", Level::info, "kestrohttpd::access_log", true},
      {"<default>", Level::error, "boost", false},
      {"<default>", Level::trace, "kestrohttpd", false},
      {"kestrohttpd=info,kestrohttpd::reload=debug", Level::debug, "kestrohttpd::reload", true},
      {"kestrohttpd=info,kestrohttpd::reload=debug", Level::debug, "kestrohttpd::access_log", false},
      {"kestrohttpd=debug,kestrohttpd::access_log=off", Level::error, "kestrohttpd::access_log", false},
      {"kestrohttpd=debug,kestrohttpd::access_log=off", Level::info, "kestrohttpd::reload", true},
      {"warn", Level::warn, "anything", true},
      {"warn", Level::info, "anything", false},
      {"warn,kestrohttpd=trace", Level::trace, "kestrohttpd::fastcgi::streaming", true},
      {"kestrohttp=info", Level::info, "kestrohttpd", true},  // prefixes are plain text prefixes
      {"off", Level::error, "kestrohttpd", false},
      {"", Level::error, "anything", true},
      {"", Level::warn, "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " " + c.target);
    // "<default>" is a marker of this table and never reaches the parser. The parse result is
    // dereferenced unchecked, so every other row needs a text that parses; invalid texts belong in
    // the choose_filter table.
    const Filter f = c.filter == "<default>" ? Filter::default_filter() : *parse_filter(c.filter);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }
}

}  // namespace
}  // namespace kestro::log::detail
