#include <gtest/gtest.h>

#include <cstdio>

#include "common/json.hpp"
#include "common/log_internal.hpp"

namespace kestro::log {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// `shape` with 'd' standing for any digit.
bool matches_shape(const std::string& text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// How one byte reads inside a JSON string when it stands alone.
std::string escaped(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      break;
  }
  if (b < 0x20) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", b);
    return text;
  }
  if (b >= 0x80) return "\xef\xbf\xbd";  // a lone byte of a multi-byte sequence
  return std::string(1, static_cast<char>(b));
}

TEST(LogFormat, EventLineHasMembersInOrderAndTypedFields) {
  std::string line;
  detail::format_event(
      line, Level::info, "kestrohttpd::reload", "reload committed",
      {{"generation", std::uint64_t{2}}, {"delta", -3}, {"trigger", "operator"}, {"ok", true}, {"ratio", 0.5}}, {});
  ASSERT_TRUE(line.ends_with("}\n"));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const Json j = Json::parse(line);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(matches_shape(j["timestamp"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.ddddddZ"));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "kestrohttpd::reload");
  EXPECT_EQ(keys_of(j["fields"]),
            (std::vector<std::string>{"message", "generation", "delta", "trigger", "ok", "ratio"}));
  EXPECT_EQ(j["fields"]["message"], "reload committed");
  EXPECT_TRUE(j["fields"]["generation"].is_number_unsigned());
  EXPECT_EQ(j["fields"]["delta"], -3);
  EXPECT_EQ(j["fields"]["ok"], true);
  EXPECT_EQ(j["fields"]["ratio"], 0.5);
  // Compact: no blank outside strings.
  EXPECT_EQ(line.find("\": "), std::string::npos);
}

TEST(LogFormat, SpansAppearInnermostAsSpanAndAllAsSpans) {
  const std::string outer = R"({"name":"request","request_id":"a-1-1"})";
  const std::string inner = R"({"name":"php","site":"x"})";
  std::string line;
  detail::format_event(line, Level::error, "kestrohttpd", "boom", {}, {&outer, &inner});
  const Json j = Json::parse(line);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
  EXPECT_EQ(j["span"], Json::parse(inner));
  EXPECT_EQ(j["spans"], Json::parse("[" + outer + "," + inner + "]"));
}

TEST(LogFormat, JsonStringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(Json::accept(out)) << out;
  }
}

// Printable text is copied in runs: every byte value, at the start, inside and at the end of such a
// run, comes out as it would alone.
TEST(LogFormat, JsonStringEscapingAroundPlainRuns) {
  const std::string run = "GET /a-b_c.d?e=f&g=h HTTP/1.1~";
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string e = escaped(static_cast<unsigned char>(b));
    struct Case {
      std::string in;
      std::string out;
    };
    const Case cases[] = {
        {one, "\"" + e + "\""},
        {one + run, "\"" + e + run + "\""},
        {run + one, "\"" + run + e + "\""},
        {run + one + run, "\"" + run + e + run + "\""},
        {run + one + one + run, "\"" + run + e + e + run + "\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(b);
      std::string out = "prefix";
      append_json_string(out, c.in);
      EXPECT_EQ(out, "prefix" + c.out);
    }
    // At every place of the eight-byte words the runs are looked at in.
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(::testing::Message() << b << " at " << at);
      std::string out;
      append_json_string(out, run.substr(0, at) + one + run.substr(at, 17 - at));
      EXPECT_EQ(out, "\"" + run.substr(0, at) + e + run.substr(at, 17 - at) + "\"");
    }
  }
}

// Texts of up to four words are looked at in overlapping pieces: every length, with a byte to
// escape (or a character of several bytes) at every place, comes out as byte by byte; and the
// pointer form writes the same bytes and ends where it says.
TEST(LogFormat, JsonStringEscapingInShortTexts) {
  const std::string specials[] = {std::string(1, '\0'), "\x1f",         "\"",  "\\", "\n", "\x80", "\xff",
                                  "\xc3\xa9",           "\xe2\x82\xac", "\x7f"};
  for (std::size_t size = 0; size <= 33; ++size) {
    const std::string plain(size, 'k');
    {
      std::string out;
      append_json_string(out, plain);
      EXPECT_EQ(out, "\"" + plain + "\"");
    }
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= size; ++at) {
        SCOPED_TRACE(::testing::Message()
                     << size << " at " << at << " byte " << +static_cast<unsigned char>(special[0]));
        const std::string in = plain.substr(0, at) + special + plain.substr(at);
        std::string expected = "\"" + plain.substr(0, at);
        if (special.size() > 1) {
          expected += special;  // a whole multi-byte character stays as it is
        } else {
          expected += escaped(static_cast<unsigned char>(special[0]));
        }
        expected += plain.substr(at) + "\"";
        std::string out = "prefix";
        append_json_string(out, in);
        EXPECT_EQ(out, "prefix" + expected);
        std::string room(json_string_bound(in.size()), '#');
        char* const end = write_json_string(room.data(), in);
        EXPECT_EQ(std::string(room.data(), end), expected);
      }
    }
  }
}

TEST(LogFormat, TimestampIsCurrentUtc) {
  std::string out;
  const auto before = std::chrono::system_clock::now();
  append_timestamp(out);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(out.size(), 27u);
  std::tm tm{};
  ASSERT_NE(strptime(out.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  const auto secs = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto stamp = secs + std::chrono::microseconds(std::stoll(out.substr(20, 6)));
  EXPECT_LE(std::chrono::floor<std::chrono::microseconds>(before), stamp);
  EXPECT_LE(stamp, after);
}

TEST(LogStatus, SynchronousFormBeforeAnyBufferedWriter) {
  // This test program never installs a buffered writer.
  EXPECT_EQ(compact_json(logging_status_json()),
            R"({"dropped_log_writes":0,"mode":"synchronous","queue_limit_records":0})");
}

TEST(LogSpan, NothingIsRecordedBeforeLoggingIsInstalled) {
  const Span span(Level::info, "kestrohttpd", "request", {{"request_id", "x"}});
  EXPECT_TRUE(span.json().empty());
  const auto entered = span.enter();
  EXPECT_FALSE(in_span());
}

}  // namespace
}  // namespace kestro::log
