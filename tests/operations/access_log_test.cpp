/*
 * Pins down the text of one access log line and the small functions that supply its values. The
 * line tests build a RequestContext, usually from one shared sample, change some members, call
 * format_access_log_line with an explicit steady-clock instant and compare the result as parsed
 * JSON or byte by byte. Passing that instant makes duration_ms exact, while the timestamp comes
 * from the formatter's own clock reading and can only be bracketed. The last tests feed edge-case
 * inputs to the header, host, handler and length helpers without formatting a line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "common/json.hpp"
#include "operations/operations.hpp"

namespace kestro {
namespace {

// Collects the keys in iteration order. The order checks rely on Json keeping members as they were
// parsed; a key-sorting type would return the same list for a line with shuffled members.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Fills in a complete request that callers then edit. The start time is the one parameter, so each
// test fixes the duration through it. The intent is worked out from the path once, here; changing
// requested_path later leaves it as it is.
RequestContext sample_context(std::chrono::steady_clock::time_point started) {
  RequestContext c;
  // The first two parts appear in the line as lower-case hexadecimal, and dashes join all three:
  // 18f0c5583edf8115-1092-1.
  c.request_id = make_request_id(0x18f0c5583edf8115ULL, 0x1092, 1);
  c.started = started;
  c.method = "GET";
  c.requested_path = "/downloads/app%20x.zip";
  c.intent = classify_request_intent(c.requested_path);
  c.host = "example.test:8443";
  c.user_agent = capture_log_header("curl/7.88.1");
  c.client_ip = IpAddress::v4(192, 0, 2, 10);
  c.client_ip_source = "cloudflare";
  c.peer_ip = IpAddress::v4(127, 0, 0, 1);
  c.handler = "static";
  c.resolved_path = "/srv/site/downloads/app x.zip";
  c.cache_status = "HIT";
  c.status = 200;
  c.body_expected_bytes = 5120;
  return c;
}

TEST(AccessLogLine, TwentyMembersInAlphabeticalOrder) {
  const auto now = std::chrono::steady_clock::now();
  // One microsecond short of 1235 ms: the expected duration_ms of 1234 shows that the fraction is
  // dropped, not rounded.
  const RequestContext c = sample_context(now - std::chrono::microseconds(1234999));
  std::string line;
  format_access_log_line(line, c, 5120, "completed", now);
  ASSERT_TRUE(line.ends_with("}\n"));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const Json j = Json::parse(line);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "kestrohttpd::access_log");
  // The width is fixed: 10 characters of date, a T, 8 of time, a dot, 6 digits of microseconds and
  // a Z make 27.
  EXPECT_EQ(j["timestamp"].get<std::string>().size(), 27u);
  const Json expected_fields = Json::parse(R"json({
    "body_bytes": 5120,
    "body_expected_bytes": "Some(5120)",
    "cache_status": "HIT",
    "client_ip": "192.0.2.10",
    "client_ip_source": "cloudflare",
    "duration_ms": 1234,
    "event": "http_request",
    "handler": "static",
    "host": "example.test:8443",
    "intent": "download",
    "message": "HTTP response",
    "method": "GET",
    "peer_ip": "127.0.0.1",
    "request_id": "18f0c5583edf8115-1092-1",
    "requested_path": "/downloads/app%20x.zip",
    "resolved_path": "/srv/site/downloads/app x.zip",
    "result": "completed",
    "schema_version": 1,
    "status": 200,
    "user_agent": "curl/7.88.1"
})json");
  EXPECT_EQ(j["fields"], expected_fields);
  EXPECT_EQ(keys_of(j["fields"]), keys_of(expected_fields));  // the same order, member by member
}

TEST(AccessLogLine, AbsentValuesAndEscaping) {
  const auto now = std::chrono::steady_clock::now();
  // The user agent, cache status, handler, address source and status are left as constructed, so
  // the values checked below are the defaults: an empty text, BYPASS, response, socket and 0.
  // Start and end are the same instant, hence a duration of 0.
  RequestContext c;
  c.started = now;
  c.method = "PROPFIND";
  c.requested_path = "/a\"b\\c";
  c.host = "invalid";
  c.client_ip = *parse_ip("2001:db8::1");
  c.peer_ip = *parse_ip("2001:db8::1");
  std::string line;
  format_access_log_line(line, c, 0, "interrupted", now);
  const Json f = Json::parse(line)["fields"];
  EXPECT_EQ(f["body_expected_bytes"], "None");
  EXPECT_EQ(f["resolved_path"], "/a\"b\\c");  // falls back to the requested path
  EXPECT_EQ(f["requested_path"], "/a\"b\\c");
  EXPECT_EQ(f["user_agent"], "");
  EXPECT_EQ(f["cache_status"], "BYPASS");
  EXPECT_EQ(f["handler"], "response");
  EXPECT_EQ(f["client_ip"], "2001:db8::1");
  EXPECT_EQ(f["client_ip_source"], "socket");
  EXPECT_EQ(f["status"], 0);
  EXPECT_EQ(f["duration_ms"], 0);
  EXPECT_EQ(f["method"], "PROPFIND");
  EXPECT_EQ(f["result"], "interrupted");
}

// IPv4 addresses are written into the line without a text of their own: the bytes are those of
// the address's text form, for every digit count.
TEST(AccessLogLine, Ipv4AddressesAsTheirText) {
  const auto now = std::chrono::steady_clock::now();
  const IpAddress addresses[] = {IpAddress::v4(0, 0, 0, 0), IpAddress::v4(255, 255, 255, 255),
                                 IpAddress::v4(10, 0, 100, 9), IpAddress::v4(1, 20, 255, 0),
                                 IpAddress::v4(127, 0, 0, 1)};
  for (const IpAddress& client : addresses) {
    for (const IpAddress& peer : addresses) {
      RequestContext c = sample_context(now);
      c.client_ip = client;
      c.peer_ip = peer;
      std::string line;
      format_access_log_line(line, c, 0, "completed", now);
      EXPECT_NE(line.find(",\"client_ip\":\"" + client.to_string() + "\","), std::string::npos) << line;
      EXPECT_NE(line.find(",\"peer_ip\":\"" + peer.to_string() + "\","), std::string::npos) << line;
      EXPECT_TRUE(Json::accept(line)) << line;
    }
  }
}

// The line is written into room reserved for its longest form: texts that grow most when escaped
// (control bytes, six each), invalid UTF-8, the largest numbers and the longest addresses still
// come out whole, with every value as it was.
TEST(AccessLogLine, LongestFormsOfEveryMember) {
  const auto now = std::chrono::steady_clock::now();
  std::string controls;
  for (int round = 0; round < 40; ++round)
    for (char b = 1; b < 0x20; ++b) controls += b;
  std::string replacements;
  // This is U+FFFD in UTF-8, three bytes. Each stray 0xFF byte is replaced by one of them, so 1000
  // input bytes come out as 3000, while the valid two-byte character after them is kept.
  for (int i = 0; i < 1000; ++i) replacements += "\xef\xbf\xbd";
  struct Case {
    std::string text;    // every text member
    std::string logged;  // as it reads in the line
    std::string ip;
    std::uint64_t number;
  };
  const Case cases[] = {
      {controls, controls, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", UINT64_MAX},
      {std::string(3000, '"'), std::string(3000, '"'), "::ffff:255.255.255.255", UINT64_MAX - 1},
      {std::string(1000, '\xff') + "caf\xc3\xa9", replacements + "caf\xc3\xa9", "255.255.255.255", 0},
      {"", "", "::", 9},
      {"x", "x", "1:2:3:4:5:6:7:8", 10},
  };
  for (const Case& k : cases) {
    // 200 years of 365 days are 6,307,200,000,000 ms. That still fits a signed 64-bit count of
    // nanoseconds, which ends near 292 years, so a much longer span here could overflow.
    RequestContext c = sample_context(now - std::chrono::hours(24 * 365 * 200));
    c.method = c.requested_path = c.host = c.cache_status = k.text;
    c.resolved_path = k.text;
    c.handler = c.client_ip_source = k.text;
    c.client_ip = c.peer_ip = *parse_ip(k.ip);
    c.status = 65535;
    c.body_expected_bytes = k.number;
    std::string line;
    format_access_log_line(line, c, k.number, k.text, now);
    ASSERT_TRUE(line.ends_with("}\n"));
    const Json f = Json::parse(line)["fields"];
    for (const char* member :
         {"method", "requested_path", "resolved_path", "host", "cache_status", "handler", "client_ip_source", "result"})
      EXPECT_EQ(f[member], k.logged) << member;
    EXPECT_EQ(f["client_ip"], parse_ip(k.ip)->to_string());
    EXPECT_EQ(f["peer_ip"], parse_ip(k.ip)->to_string());
    EXPECT_EQ(f["body_bytes"], k.number);
    EXPECT_EQ(f["body_expected_bytes"], "Some(" + std::to_string(k.number) + ")");
    EXPECT_EQ(f["status"], 65535);
    EXPECT_GT(f["duration_ms"].get<std::uint64_t>(), 6'000'000'000'000u);
  }
}

// A line made again into a buffer that held a longer one: nothing of the old line is left.
TEST(AccessLogLine, ReusedBufferHoldsOnlyTheNewLine) {
  const auto now = std::chrono::steady_clock::now();
  RequestContext c = sample_context(now);
  std::string line;
  c.requested_path = std::string(5000, 'p');
  format_access_log_line(line, c, 1, "completed", now);
  c.requested_path = "/";
  c.resolved_path.reset();
  format_access_log_line(line, c, 1, "completed", now);
  // A leftover tail would bring its own newline, and the first newline would then sit before the
  // end.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(Json::parse(line)["fields"]["resolved_path"], "/");
}

// The UTC time of `t` in the line's form, 2026-12-13T09:13:54.123456Z, made here by strftime.
std::string utc_text(std::chrono::system_clock::time_point t) {
  // Whole microseconds are split by division and remainder: 1,000,042 gives second 1 and a rest of
  // 42, which the zero-padded format prints as .000042. The split holds for times from 1970 on, as
  // both operators round toward zero.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return text;
}

// Whole lines, byte for byte: member order and names, escaping, number forms, the fallbacks of
// absent members and the cut of a long user agent. Only the timestamp varies; it must lie
// between the times read before and after the line was made.
TEST(AccessLogLine, WholeLinesByteForByte) {
  const auto now = std::chrono::steady_clock::now();
  // The head, 27 timestamp characters, the level, the case's fields and the tail make up the whole
  // line, so no byte of it goes uncompared.
  const std::string head = R"({"timestamp":")";
  const std::string tail = "},\"target\":\"kestrohttpd::access_log\"}\n";
  const std::string long_path = "/" + std::string(3000, 'p') + "\"\x01/\xc3\xa9\xff" + std::string(20, 'q');
  const std::string long_path_json = "/" + std::string(3000, 'p') + "\\\"\\u0001/\xc3\xa9\xef\xbf\xbd" + std::string(20, 'q');
  struct Case {
    const char* name;
    std::function<void(RequestContext&)> edit;
    std::uint64_t body_bytes;
    std::string result;
    std::string fields;  // what follows "fields":{ up to the closing brace
  };
  const std::vector<Case> cases = {
      {"plain", [](RequestContext&) {}, 5120, "completed",
       R"~("body_bytes":5120,"body_expected_bytes":"Some(5120)","cache_status":"HIT","client_ip":"192.0.2.10",)~"
       R"~("client_ip_source":"cloudflare","duration_ms":1234,"event":"http_request","handler":"static",)~"
       R"~("host":"example.test:8443","intent":"download","message":"HTTP response","method":"GET",)~"
       R"~("peer_ip":"127.0.0.1","request_id":"18f0c5583edf8115-1092-1","requested_path":"/downloads/app%20x.zip",)~"
       R"~("resolved_path":"/srv/site/downloads/app x.zip","result":"completed","schema_version":1,"status":200,)~"
       R"~("user_agent":"curl/7.88.1")~"},
      {"escapes",
       [](RequestContext& c) {
         c.method = "M\"\\";
         // 0x7F passes through unescaped, and so do the valid sequences of two, three and four
         // bytes. The lone 0xFF and the cut-off 0xC3 each become one U+FFFD, and the parenthesis
         // after 0xC3 is kept, not swallowed as part of the sequence.
         c.requested_path = "/a\"b\\c\n\r\t\b\f\x01\x1f\x7f/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\xff\xc3(";
         c.host = "h\x02st";
         c.resolved_path = "/srv/\xed\xa0\x80/x";  // an encoded surrogate is not valid UTF-8
         // A tab counts as printable in a user agent, so the value is kept; escaping comes
         // afterwards, when the tab is written as \t.
         c.user_agent = "tab\there \"q\" \\";
         c.cache_status = "STALE";
         c.client_ip = *parse_ip("2001:db8::1");
         c.peer_ip = *parse_ip("::ffff:10.0.0.1");
       },
       0, "body_error",
       R"~("body_bytes":0,"body_expected_bytes":"Some(5120)","cache_status":"STALE","client_ip":"2001:db8::1",)~"
       R"~("client_ip_source":"cloudflare","duration_ms":1234,"event":"http_request","handler":"static",)~"
       R"~("host":"h\u0002st","intent":"download","message":"HTTP response","method":"M\"\\",)~"
       R"~("peer_ip":"::ffff:10.0.0.1","request_id":"18f0c5583edf8115-1092-1",)~"
       R"~("requested_path":"/a\"b\\c\n\r\t\b\f\u0001\u001f)~"
       "\x7f/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\xef\xbf\xbd\xef\xbf\xbd(\","
       R"~("resolved_path":"/srv/)~"
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       R"~(/x","result":"body_error","schema_version":1,"status":200,"user_agent":"tab\there \"q\" \\")~"},
      {"absent",
       [](RequestContext& c) {
         c.user_agent.reset();
         c.resolved_path.reset();
         c.body_expected_bytes.reset();
         c.cache_status = "BYPASS";
         c.client_ip_source = "socket";
         c.handler = "response";
         c.host = "";
         c.requested_path = "/";
         c.intent = classify_request_intent(c.requested_path);
         c.status = 0;
         c.started = c.started + std::chrono::microseconds(1234999);  // the record's own instant
       },
       0, "interrupted",
       R"~("body_bytes":0,"body_expected_bytes":"None","cache_status":"BYPASS","client_ip":"192.0.2.10",)~"
       R"~("client_ip_source":"socket","duration_ms":0,"event":"http_request","handler":"response","host":"",)~"
       R"~("intent":"web_request","message":"HTTP response","method":"GET","peer_ip":"127.0.0.1",)~"
       R"~("request_id":"18f0c5583edf8115-1092-1","requested_path":"/","resolved_path":"/","result":"interrupted",)~"
       R"~("schema_version":1,"status":0,"user_agent":"")~"},
      {"long",
       [&](RequestContext& c) {
         c.requested_path = long_path;
         c.resolved_path.reset();
         // Set directly, without capture_log_header, so the cut from 600 to 512 bytes in the
         // expected text is made while formatting.
         c.user_agent = std::string(600, 'u');
         c.body_expected_bytes = UINT64_MAX;
         c.status = 65535;
         c.method = "VERSION-CONTROL";
         c.client_ip = *parse_ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
         c.peer_ip = IpAddress::v4(255, 255, 255, 255);
         // Comes on top of the sample's own offset: 6,307,200,000,000 ms for the 200 years plus
         // 1234 gives the expected 6307200001234.
         c.started = c.started - std::chrono::hours(24 * 365 * 200);
       },
       UINT64_MAX, "completed",
       R"~("body_bytes":18446744073709551615,"body_expected_bytes":"Some(18446744073709551615)",)~"
       R"~("cache_status":"HIT","client_ip":"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe","client_ip_source":"cloudflare",)~"
       R"~("duration_ms":6307200001234,"event":"http_request","handler":"static","host":"example.test:8443",)~"
       R"~("intent":"download","message":"HTTP response","method":"VERSION-CONTROL","peer_ip":"255.255.255.255",)~"
       R"~("request_id":"18f0c5583edf8115-1092-1","requested_path":")~" +
           long_path_json + R"~(","resolved_path":")~" + long_path_json +
           R"~(","result":"completed","schema_version":1,"status":65535,"user_agent":")~" + std::string(512, 'u') +
           "\""},
      {"unprintable user agent, extension method, acme",
       [](RequestContext& c) {
         c.user_agent = "caf\xc3\xa9";
         c.method = "PURGE";
         c.requested_path = "/.well-known/acme-challenge/tok";
         c.intent = classify_request_intent(c.requested_path);
         c.handler = initial_log_handler(c.requested_path);
         c.resolved_path.reset();
         c.request_id = make_request_id(1, 2, 3);
         // Seven bytes against an expected zero, with the result completed: the formatter writes
         // the figures and the result it is given without weighing them against each other.
         c.body_expected_bytes = 0;
         c.status = 404;
       },
       7, "completed",
       R"~("body_bytes":7,"body_expected_bytes":"Some(0)","cache_status":"HIT","client_ip":"192.0.2.10",)~"
       R"~("client_ip_source":"cloudflare","duration_ms":1234,"event":"http_request","handler":"acme",)~"
       R"~("host":"example.test:8443","intent":"acme_challenge","message":"HTTP response","method":"PURGE",)~"
       R"~("peer_ip":"127.0.0.1","request_id":"1-2-3","requested_path":"/.well-known/acme-challenge/tok",)~"
       R"~("resolved_path":"/.well-known/acme-challenge/tok","result":"completed","schema_version":1,"status":404,)~"
       R"~("user_agent":"")~"},
  };
  // Old content that must be replaced, not appended to. The cases share this buffer, so the short
  // line made after the long one tests reuse as well.
  std::string line = "left over from before";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RequestContext c = sample_context(now - std::chrono::microseconds(1234999));
    k.edit(c);
    const std::string earliest = utc_text(std::chrono::system_clock::now());
    format_access_log_line(line, c, k.body_bytes, k.result, now);
    const std::string latest = utc_text(std::chrono::system_clock::now());
    // substr throws when its start lies past the end, so a line that is too short stops the test
    // here instead.
    ASSERT_GT(line.size(), head.size() + 27);
    const std::string timestamp = line.substr(head.size(), 27);
    // Comparing the strings compares the times, because the form has a fixed width and runs from
    // year down to microsecond.
    EXPECT_LE(earliest, timestamp);
    EXPECT_LE(timestamp, latest);
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(head.size() + 27), "\",\"level\":\"INFO\",\"fields\":{" + k.fields + tail);
  }
}

TEST(AccessLogUserAgent, CaptureAndText) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> captured;
    std::string text;
  };
  const std::string long_ua(600, 'a');
  // Absent and unprintable headers are captured as no value and an empty header as an empty text,
  // but all of them are logged as an empty text. A length of exactly 512 is kept whole; 600 is
  // cut.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
      {"tab\tok", "tab\tok", "tab\tok"},
      {"caf\xc3\xa9", std::nullopt, ""},  // a byte above 0x7E
      {"del\x7f", std::nullopt, ""},
      {"nl\nx", std::nullopt, ""},
      {long_ua, long_ua.substr(0, 512), long_ua.substr(0, 512)},
      {std::string(512, 'b'), std::string(512, 'b'), std::string(512, 'b')},
  };
  for (const auto& c : cases) {
    const auto captured = capture_log_header(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(captured, c.captured) << c.header.value_or("<none>");
    EXPECT_EQ(access_log_header_text(captured), c.text);
  }
  // A value that was not captured through capture_log_header is still cut and checked at write time.
  EXPECT_EQ(access_log_header_text(std::optional<std::string>(long_ua)), long_ua.substr(0, 512));
  EXPECT_EQ(access_log_header_text(std::optional<std::string>("\x01")), "");
}

// Texts are judged a word at a time: every byte value, at every place of texts of every length up
// to three words, among blanks, tabs and visible characters, is judged as it is alone.
TEST(AccessLogUserAgent, PrintableJudgedByteForByte) {
  const auto printable_byte = [](unsigned char b) { return b == '\t' || (b >= 0x20 && b <= 0x7e); };
  // The fillers pass the check themselves, so the byte under test alone decides the expected
  // answer. Blank and tilde sit on the two bounds and tab is the exception below them, which are
  // the neighbours most likely to expose an error carried from one byte to the next.
  const std::string fillers[] = {"k", " ", "\t", "~"};
  for (int b = 0; b < 256; ++b) {
    for (const std::string& filler : fillers) {
      // Lengths 1 to 24 cover up to three full words of eight bytes and the partial words between.
      // With 256 byte values, 4 fillers and 300 combinations of length and place, that is 307,200
      // checks.
      for (std::size_t size = 1; size <= 24; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string text;
          for (std::size_t i = 0; i < size; ++i) text += filler;
          text[at] = static_cast<char>(b);
          ASSERT_EQ(is_log_printable(text), printable_byte(static_cast<unsigned char>(b)))
              << "byte " << b << " at " << at << " of " << size << " among '" << filler << "'";
        }
      }
    }
  }
  EXPECT_TRUE(is_log_printable(""));
  // A tab or a control byte next to the bytes just above and below the bounds.
  EXPECT_TRUE(is_log_printable("\t \t !\t~\t\t}~ \t"));
  // 0x1F is one below the blank and is refused, although tab, lower still, is accepted.
  EXPECT_FALSE(is_log_printable("\t\x1f \t !\t~\t"));
  EXPECT_FALSE(is_log_printable("\t \t !\t~\x7f\t"));
}

TEST(AccessLogFacts, CacheStatusHostHandlerAndExpectedBytes) {
  EXPECT_EQ(cache_status_text(std::nullopt), "BYPASS");
  EXPECT_EQ(cache_status_text("HIT"), "HIT");
  EXPECT_EQ(cache_status_text("STALE"), "STALE");

  struct HostCase {
    std::optional<std::string_view> authority, header;
    std::string expected;
  };
  // The authority takes precedence and there is no second try: user@target gives invalid although
  // the header is usable. An absent host is invalid too, whereas a present but empty one stays
  // empty.
  const std::vector<HostCase> hosts = {
      {std::nullopt, "example.test", "example.test"},
      {std::nullopt, "example.test:8080", "example.test:8080"},
      {"target.test:443", "header.test", "target.test:443"},
      {std::nullopt, std::nullopt, "invalid"},
      {std::nullopt, "", ""},
      {std::nullopt, "bad\x80host", "invalid"},
      {std::nullopt, "user@host", "invalid"},
      {"user@target", "header.test", "invalid"},
  };
  for (const auto& h : hosts) EXPECT_EQ(log_host_text(h.authority, h.header), h.expected);

  EXPECT_EQ(initial_log_handler("/.well-known/acme-challenge/token"), "acme");
  EXPECT_EQ(initial_log_handler("/.well-known/acme-challenge"), "response");
  EXPECT_EQ(initial_log_handler("/"), "response");

  struct LengthCase {
    bool head;
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> expected;
  };
  // HEAD expects 0 whatever the header says. Otherwise the whole text must be decimal digits that
  // fit 64 bits: 18446744073709551615 is accepted, one more gives no value rather than wrapping to
  // 0, and so do a sign, a trailing blank and an empty text.
  const std::vector<LengthCase> lengths = {
      {true, "10000", 0},
      {true, std::nullopt, 0},
      {false, "10000", 10000},
      {false, "0", 0},
      {false, "18446744073709551615", UINT64_MAX},
      {false, "18446744073709551616", std::nullopt},
      {false, std::nullopt, std::nullopt},
      {false, "", std::nullopt},
      {false, "abc", std::nullopt},
      {false, "12 ", std::nullopt},
      {false, "-1", std::nullopt},
      {false, "+5", std::nullopt},
  };
  for (const auto& l : lengths)
    EXPECT_EQ(log_expected_body_bytes(l.head, l.header), l.expected) << l.header.value_or("<none>");
}

}  // namespace
}  // namespace kestro
