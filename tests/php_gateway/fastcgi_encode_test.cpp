// The FastCGI request encoder: exact bytes, record cutting, the parameter rules and the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "php_gateway/gateway_test.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {
namespace {

using testing::body_of;
using testing::make_request;
using testing::to_text;

// Encodes requests and takes the bytes apart again with a small decoder of its own, so the encoder
// is not checked against itself. records_of splits the bytes into records, stream_of joins the
// content of one record type, and pairs_of reads names and values from the joined PARAMS stream;
// params_of runs all three. One test compares the complete bytes of a small request, and the
// others check record sizes, size limits, the order of checks and the way headers turn into
// variables.
struct Record {
  int type = 0;
  int id = 0;
  std::string content;
  int padding = 0;
};

// Splits an encoded request into records, checking the framing rules the server keeps: version 1,
// reserved 0, zero padding up to a multiple of 8.
std::vector<Record> records_of(const std::vector<std::byte>& bytes) {
  const std::string text = to_text(bytes);
  std::vector<Record> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    EXPECT_LE(pos + 8, text.size());
    // Reads a header byte relative to the current record. The cast matters because a plain char
    // may be signed, and a byte of 0x80 or more would then spoil the shifts below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    EXPECT_EQ(b(0), 1);
    EXPECT_EQ(b(7), 0);
    // The header holds version, type, two id bytes, two length bytes, padding and a reserved byte.
    // Both two-byte numbers have the high byte first.
    Record r{b(1), b(2) << 8 | b(3), {}, b(6)};
    const std::size_t length = static_cast<std::size_t>(b(4) << 8 | b(5));
    // Content and padding together fill whole groups of eight: 82 content bytes need 6 of padding,
    // and 65528 need none.
    EXPECT_EQ((length + static_cast<std::size_t>(r.padding)) % 8, 0u);
    r.content = text.substr(pos + 8, length);
    EXPECT_EQ(text.substr(pos + 8 + length, static_cast<std::size_t>(r.padding)), std::string(r.padding, '\0'));
    pos += 8 + length + static_cast<std::size_t>(r.padding);
    out.push_back(r);
  }
  return out;
}

// Joining the contents removes the record borders, so a pair that was cut between two records can
// be decoded as one piece.
std::string stream_of(const std::vector<Record>& records, int type) {
  std::string out;
  for (const Record& r : records)
    if (r.type == type) out += r.content;
  return out;
}

std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view stream) {
  std::vector<std::pair<std::string, std::string>> out;
  // Consumes one length prefix from the front of the stream. A first byte below 0x80 is the length
  // itself; otherwise four bytes hold it with the top bit masked off, so 80 00 00 80 gives 128.
  auto length = [&]() -> std::size_t {
    const auto first = static_cast<unsigned char>(stream[0]);
    if (first < 0x80) {
      stream.remove_prefix(1);
      return first;
    }
    const std::size_t v = (std::size_t{first} & 0x7F) << 24 | std::size_t{static_cast<unsigned char>(stream[1])} << 16 |
                          std::size_t{static_cast<unsigned char>(stream[2])} << 8 | static_cast<unsigned char>(stream[3]);
    stream.remove_prefix(4);
    return v;
  };
  while (!stream.empty()) {
    // Both lengths stand before the name and the value, name length first. They are read in
    // separate statements because each call moves the stream forward and the order has to be
    // fixed.
    const std::size_t n = length();
    const std::size_t v = length();
    out.emplace_back(std::string(stream.substr(0, n)), std::string(stream.substr(n, v)));
    stream.remove_prefix(n + v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> params_of(const PhpRequest& request, bool pass_authorization = false) {
  auto encoded = encode_fastcgi_request(request, pass_authorization, 1, 0);
  EXPECT_TRUE(encoded) << encoded.error().message();
  // EXPECT_TRUE does not leave the function, so this return keeps the failed result from being
  // dereferenced.
  if (!encoded) return {};
  return pairs_of(stream_of(records_of(*encoded), 4));
}

// Holds just the two variables the encoder insists on. Their order matters to the tests: one
// renames env[0] to lose SCRIPT_FILENAME, another calls pop_back to lose REQUEST_METHOD.
PhpRequest minimal_request() {
  PhpRequest request;
  request.env.push_back({PhpText::fixed("SCRIPT_FILENAME"), "/s/i.php"});
  request.env.push_back({PhpText::fixed("REQUEST_METHOD"), "GET"});
  return request;
}

TEST(FastcgiEncode, KnownRequestGivesTheseBytes) {
  PhpRequest request = minimal_request();
  request.headers.append("Host", "a");
  request.body = body_of("hi");
  auto encoded = encode_fastcgi_request(request, false, 1, 0);
  ASSERT_TRUE(encoded);
  // The PARAMS length 0x52 is 82: the four pairs take 25 + 19 + 26 + 12 bytes, and 6 bytes of
  // padding bring them to 88. An empty record closes PARAMS, and another closes STDIN after the
  // body. In all that is 16 + 96 + 8 + 16 + 8 = 144 bytes.
  static constexpr char kExpected[] = "\x01\x01\x00\x01\x00\x08\x00\x00"
                                           "\x00\x01\x00\x00\x00\x00\x00\x00"
                                           "\x01\x04\x00\x01\x00\x52\x06\x00"
                                           "\x0f\x08SCRIPT_FILENAME/s/i.php"
                                           "\x0e\x03REQUEST_METHODGET"
                                           "\x11\x07GATEWAY_INTERFACECGI/1.1"
                                           "\x09\x01HTTP_HOSTa"
                                           "\x00\x00\x00\x00\x00\x00"
                                           "\x01\x04\x00\x01\x00\x00\x00\x00"
                                           "\x01\x05\x00\x01\x00\x02\x06\x00"
                                           "hi\x00\x00\x00\x00\x00\x00"
                                           "\x01\x05\x00\x01\x00\x00\x00\x00";
  // The explicit length keeps the zero bytes inside the literal, and the minus one drops the
  // terminator that the compiler adds.
  EXPECT_EQ(to_text(*encoded), std::string(kExpected, sizeof kExpected - 1));
  EXPECT_EQ(encoded->size(), 144u);

  // Request id and keep-connection flag sit in every record and in BEGIN_REQUEST's flags.
  auto kept = encode_fastcgi_request(request, false, 0x1234, kFcgiKeepConn);
  ASSERT_TRUE(kept);
  for (const Record& r : records_of(*kept)) EXPECT_EQ(r.id, 0x1234);
  // Byte 10 is the flags byte: eight header bytes, then two for the role.
  EXPECT_EQ(std::to_integer<int>((*kept)[10]), 1);
}

TEST(FastcgiEncode, ChecksComeInOrderAndNothingIsProduced) {
  struct Case {
    std::string name;
    std::function<void(PhpRequest&)> change;
    std::uint16_t id;
    std::string message;
  };
  // When several things are wrong, the earliest check decides: id 0 is reported even with an empty
  // environment, and SCRIPT_FILENAME is named before REQUEST_METHOD. A NUL is refused in
  // environment names, in values and in forwarded header values.
  const std::vector<Case> cases = {
      {"id 0 before anything", [](PhpRequest& r) { r.env.clear(); }, 0, "FastCGI responder request id must be non-zero"},
      {"empty env", [](PhpRequest& r) { r.env.clear(); }, 1, "missing PHP env SCRIPT_FILENAME"},
      {"both missing", [](PhpRequest& r) { r.env = {{PhpText::fixed("X"), "1"}}; }, 1,
       "missing PHP env SCRIPT_FILENAME"},
      {"lower-case name does not count",
       [](PhpRequest& r) { r.env[0].name = PhpText::fixed("script_filename"); }, 1, "missing PHP env SCRIPT_FILENAME"},
      {"method missing", [](PhpRequest& r) { r.env.pop_back(); }, 1, "missing PHP env REQUEST_METHOD"},
      {"NUL in a name", [](PhpRequest& r) { r.env.push_back({std::string("A\0B", 3), "v"}); }, 1,
       "invalid FastCGI param"},
      {"NUL in a value", [](PhpRequest& r) { r.env.push_back({PhpText::fixed("A"), std::string("v\0", 2)}); }, 1,
       "invalid FastCGI param"},
      {"empty name", [](PhpRequest& r) { r.env.push_back({PhpText::fixed(""), "v"}); }, 1,
       "invalid FastCGI param length"},
      {"NUL in a forwarded header", [](PhpRequest& r) { r.headers.append("x-a", std::string("b\0", 2)); }, 1,
       "invalid FastCGI param"},
  };
  for (const Case& c : cases) {
    PhpRequest request = minimal_request();
    c.change(request);
    auto encoded = encode_fastcgi_request(request, false, c.id, 0);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error().message(), c.message) << c.name;
  }
  // A NUL in a header that is never forwarded does not matter.
  PhpRequest request = minimal_request();
  // A header name with an underscore is not forwarded, so its value is never put into a parameter.
  request.headers.append("x_hidden", std::string("\0", 1));
  EXPECT_TRUE(encode_fastcgi_request(request, false, 1, 0));
}

TEST(FastcgiEncode, BodyIsCutIntoFullStdinRecords) {
  struct Case {
    std::size_t body;
    std::vector<std::pair<std::size_t, int>> records;  // content length and padding of each STDIN record
  };
  // 65528 is the largest multiple of 8 that the 16-bit length can hold, so a full record needs no
  // padding. 200000 bytes make three full records and 200000 - 196584 = 3416 more. The empty
  // record at the end is there even without a body.
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {65528, {{65528, 0}, {0, 0}}},
      {65529, {{65528, 0}, {1, 7}, {0, 0}}},
      {200000, {{65528, 0}, {65528, 0}, {65528, 0}, {3416, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    PhpRequest request = minimal_request();
    std::string body(c.body, 'b');
    // A repeating alphabet shows misplaced data: 65528 leaves 8 when divided by 26, so
    // neighbouring records start at different letters and a swapped or repeated one would change
    // the text.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    if (!body.empty()) request.body = body_of(body);
    auto encoded = encode_fastcgi_request(request, false, 1, 0);
    ASSERT_TRUE(encoded);
    const auto records = records_of(*encoded);
    std::vector<std::pair<std::size_t, int>> stdin_records;
    for (const Record& r : records)
      if (r.type == 5) stdin_records.emplace_back(r.content.size(), r.padding);
    EXPECT_EQ(stdin_records, c.records) << c.body;
    EXPECT_EQ(stream_of(records, 5), body);
    EXPECT_EQ(records.back().type, 5);
    // Equal capacity and size mean that the length was worked out before writing; growing step by
    // step would normally leave spare room.
    EXPECT_EQ(encoded->capacity(), encoded->size()) << "allocated once with the exact size";
  }
}

TEST(FastcgiEncode, LengthPrefixesAndRecordCutsInsideAPair) {
  // 127 bytes take a one-byte prefix, 128 bytes the four-byte form.
  PhpRequest request = minimal_request();
  request.env.push_back({std::string(127, 'N'), std::string(128, 'v')});
  auto encoded = encode_fastcgi_request(request, false, 1, 0);
  ASSERT_TRUE(encoded);
  const std::string params = stream_of(records_of(*encoded), 4);
  // 0x7f is the one-byte name length and 80 00 00 80 the four-byte value length. The count of 5 is
  // needed because the prefix contains zero bytes.
  const std::string prefix = std::string("\x7f\x80\x00\x00\x80", 5);
  EXPECT_NE(params.find(prefix + std::string(127, 'N')), std::string::npos);

  // A value that runs over the 65528-byte mark continues in the next record; the first record is
  // full and no PARAMS record is empty but the last.
  PhpRequest big = minimal_request();
  big.env.push_back({PhpText::fixed("FIRST"), std::string(65500, 'x')});
  big.env.push_back({PhpText::fixed("SECOND"), std::string(70000, 'y')});
  encoded = encode_fastcgi_request(big, false, 1, 0);
  ASSERT_TRUE(encoded);
  std::vector<std::size_t> sizes;
  for (const Record& r : records_of(*encoded))
    if (r.type == 4) sizes.push_back(r.content.size());
  // The pairs add up to 44 + 65510 + 70011 + 26 = 135591 bytes: two full records, 4535 bytes in a
  // third, and the empty record that ends the stream.
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 65528u);
  EXPECT_EQ(sizes[1], 65528u);
  EXPECT_GT(sizes[2], 0u);
  EXPECT_EQ(sizes[3], 0u);
  const auto pairs = params_of(big);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[2], std::make_pair(std::string("FIRST"), std::string(65500, 'x')));
  EXPECT_EQ(pairs[3], std::make_pair(std::string("SECOND"), std::string(70000, 'y')));

  // Around the mark. The minimal request and GATEWAY_INTERFACE make 70 bytes of pairs, PAD=<n>
  // 8 + n more (n of 128 or more), and the header's pair follows. Cases: the pairs fill one record
  // exactly; one byte more; the mark inside the header pair's four-byte value length; the mark
  // inside a long header name, which keeps every byte of its variable name.
  struct Cut {
    std::size_t pad;
    std::string header;
    std::size_t value;
    std::vector<std::size_t> records;
  };
  // The header pair for "a" is 1 + 4 + 6 + 200 = 211 bytes. In the third case PAD ends 2 bytes
  // before the mark, so the name length and the first byte of the value length fit and 209 bytes
  // go on. In the last the pair is 4 + 1 + 607 + 1 = 613 bytes, of which 300 fit, and the cut
  // falls inside the name.
  const std::vector<Cut> cuts = {
      {65528 - 78 - 11 - 200, "a", 200, {65528, 0}},
      {65528 - 78 - 11 - 200 + 1, "a", 200, {65528, 1, 0}},
      {65528 - 78 - 2, "a", 200, {65528, 211 - 2, 0}},
      {65528 - 78 - 300, std::string(600, 'x') + "-y", 1, {65528, 613 - 300, 0}},
  };
  for (const Cut& c : cuts) {
    PhpRequest request = minimal_request();
    request.env.push_back({PhpText::fixed("PAD"), std::string(c.pad, 'p')});
    request.headers.append(c.header, std::string(c.value, 'v'));
    // An id other than 1 is used so that a continuation record written with a fixed id would be
    // noticed.
    auto encoded = encode_fastcgi_request(request, false, 7, 0);
    ASSERT_TRUE(encoded);
    const auto records = records_of(*encoded);
    std::vector<std::size_t> params;
    for (const Record& r : records) {
      EXPECT_EQ(r.id, 7);
      if (r.type == 4) params.push_back(r.content.size());
    }
    EXPECT_EQ(params, c.records) << c.pad;
    EXPECT_EQ(encoded->capacity(), encoded->size()) << "allocated once with the exact size";
    const auto got = pairs_of(stream_of(records, 4));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], std::make_pair(std::string("PAD"), std::string(c.pad, 'p')));
    std::string variable = "HTTP_" + c.header;
    // Rebuilds the variable name on the test's side: a dash becomes an underscore and letters
    // become upper case, so the name ending in "-y" ends in "_Y".
    for (char& ch : variable) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got[4], std::make_pair(variable, std::string(c.value, 'v')));
  }
}

TEST(FastcgiEncode, ParameterBytesAreLimitedButTheBodyIsNot) {
  // SCRIPT_FILENAME=x (18 bytes), REQUEST_METHOD=GET (19), GATEWAY_INTERFACE (26) and X=<value>
  // (6 + value) make 69 + value bytes of pairs.
  auto request_of = [](std::size_t value) {
    PhpRequest r;
    r.env.push_back({PhpText::fixed("SCRIPT_FILENAME"), "x"});
    r.env.push_back({PhpText::fixed("REQUEST_METHOD"), "GET"});
    r.env.push_back({PhpText::fixed("X"), std::string(value, 'v')});
    // The body of 1 MiB is four times the parameter limit, so the request could not be encoded if
    // body bytes were counted.
    r.body = body_of(std::string(1 << 20, 'b'));
    return r;
  };
  EXPECT_TRUE(encode_fastcgi_request(request_of(262144 - 69), false, 1, 0));
  // One byte more than the call above: 69 + 262144 - 68 = 262145.
  auto over = encode_fastcgi_request(request_of(262144 - 68), false, 1, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "FastCGI params too large");

  // Forwarded headers count too.
  PhpRequest headers = request_of(262144 - 69 - 20);
  // Fills the 20 bytes left free, so the pairs are exactly at the limit again.
  headers.headers.append("x-a", std::string(10, 'h'));  // HTTP_X_A=hhhhhhhhhh: 1+1+8+10 = 20
  EXPECT_TRUE(encode_fastcgi_request(headers, false, 1, 0));
  // Even an empty repeated value costs the two bytes of its separator, which takes the total to
  // 262146.
  headers.headers.append("x-a", "");  // ", " more
  over = encode_fastcgi_request(headers, false, 1, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "FastCGI params too large");
}

TEST(FastcgiEncode, HeadersBecomeHttpVariablesAfterTheEnvironment) {
  PhpRequest request = minimal_request();
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Forwarded-For", "a"},
           {"cookie", "c=1"},
           {"content-type", "text/plain"},
           {"content-length", "0"},
           {"x_custom", "hidden"},
           {"proxy", "p"},
           {"authorization", "Basic abc"},
           {"connection", "close"},
           {"x-forwarded-for", "b"},
           {"cookie", "d=2"},
           {"user-agent", "t/1"},
       })
    request.headers.append(name, value);
  // Repeated values join at the place of the first one, with a comma for ordinary headers and a
  // semicolon for cookies. The content headers, proxy, connection and the name with an underscore
  // give no variable, and authorization is left out because params_of does not allow it by
  // default.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SCRIPT_FILENAME", "/s/i.php"},
      {"REQUEST_METHOD", "GET"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"HTTP_X_FORWARDED_FOR", "a, b"},
      {"HTTP_COOKIE", "c=1; d=2"},
      {"HTTP_USER_AGENT", "t/1"},
  };
  EXPECT_EQ(params_of(request), expected);
}

TEST(FastcgiEncode, RepeatedHeadersJoinInTheOrderOfTheirFirstValueForAnyCount) {
  // Seven names come round in the order 0 5 3 1 6 4 2 (not their byte order), each value naming
  // its place; counts on both sides of the small-map bound.
  for (const std::size_t count : {2u, 9u, 31u, 32u, 33u, 70u}) {
    PhpRequest request = minimal_request();
    std::vector<std::string> first_seen;
    std::map<std::string, std::string> joined;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "x-h" + std::to_string(i * 5 % 7);
      const std::string value = "v" + std::to_string(i);
      request.headers.append(name, value);
      // try_emplace keeps a value that is already there and reports whether the name was new. The
      // map holds the joined text and first_seen the order, since the map itself sorts by name.
      // With nine values, x-h0 becomes "v0, v7".
      auto [at, fresh] = joined.try_emplace(name, value);
      if (fresh) {
        first_seen.push_back(name);
      } else {
        at->second += ", " + value;
      }
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"SCRIPT_FILENAME", "/s/i.php"}, {"REQUEST_METHOD", "GET"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    for (const std::string& name : first_seen) expected.emplace_back("HTTP_X_H" + name.substr(3), joined[name]);
    EXPECT_EQ(params_of(request), expected) << count << " values";
    std::vector<std::uint32_t> order = request.headers.grouped_order();
    std::vector<std::uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, the indices must read 0, 1, 2 and so on; a repeated or skipped index would
    // shift the ones behind it.
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(sorted[i], i) << count << " values: each index once";
  }
}

TEST(FastcgiEncode, AuthorizationPassesOnlyWhenAllowedAndAcceptable) {
  struct Case {
    std::vector<std::string> values;
    bool pass;
    std::optional<std::string> expected;
  };
  // Spaces and tabs around the value are trimmed, and what remains must be non-empty, at most 8192
  // bytes long and without control or non-ASCII bytes. The last case still has 8193 bytes after
  // trimming. Two headers are refused together, with neither one picked.
  const std::vector<Case> cases = {
      {{" \tBasic abc \t"}, true, "Basic abc"},
      {{"Basic abc"}, false, std::nullopt},
      {{"Basic a", "Basic b"}, true, std::nullopt},
      {{"Basic \x80"}, true, std::nullopt},
      {{"Basic\x01"}, true, std::nullopt},
      {{"   "}, true, std::nullopt},
      {{std::string(8192, 'a')}, true, std::string(8192, 'a')},
      {{" " + std::string(8193, 'a')}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    PhpRequest request = minimal_request();
    for (const std::string& v : c.values) request.headers.append("Authorization", v);
    const auto pairs = params_of(request, c.pass);
    // An accepted value is expected as the very last pair; without one, GATEWAY_INTERFACE ends the
    // list here.
    const bool last_is_auth = !pairs.empty() && pairs.back().first == "HTTP_AUTHORIZATION";
    EXPECT_EQ(last_is_auth, c.expected.has_value()) << c.values[0].substr(0, 20);
    if (c.expected && last_is_auth) {
      EXPECT_EQ(pairs.back().second, *c.expected);
    }
    // The copy function does not know the pass flag. With pass off, "Basic abc" would still be an
    // acceptable value, so comparing it with the empty expectation would be wrong.
    if (c.pass) {
      EXPECT_EQ(copy_authorization_header(request.headers), c.expected);
    }
  }
}

}  // namespace
}  // namespace kestro
