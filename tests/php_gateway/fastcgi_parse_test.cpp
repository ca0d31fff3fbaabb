// What the FastCGI readers parse: CGI header blocks, the end of the block in the STDOUT stream,
// and management replies.
#include <gtest/gtest.h>

#include "php_gateway/gateway_test.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps the map's own order and its repeated names, so the comparisons below check both; a
// std::map would fold the two set-cookie fields into one.
Fields fields_of(const PhpHeaderMap& headers) {
  Fields out;
  for (const auto& f : headers.fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST(CgiHeaders, StatusLocationAndFields) {
  struct Case {
    std::string block;
    int status;
    Fields fields;
  };
  // A Location without a Status turns the default 200 into 302, while an explicit "Status: 200"
  // beside it wins. Status itself is not listed among the fields, names come out in lower case,
  // and blanks around a value and a line's final \r are dropped. In the connection case seven
  // fields vanish and only x is left.
  const std::vector<Case> cases = {
      {"", 200, {}},
      {"Location: /next", 302, {{"location", "/next"}}},
      {"Status: 404 Not Found", 404, {}},
      {"Status: +201", 201, {}},
      {"Location: /x\nStatus: 200", 200, {{"location", "/x"}}},
      {"Set-Cookie: a=1\r\nX-Y:  b \t\r\nSet-Cookie: c=2\r", 200,
       {{"set-cookie", "a=1"}, {"x-y", "b"}, {"set-cookie", "c=2"}}},
      {"Connection: close\nTransfer-Encoding: chunked\nContent-Length: 5\nKeep-Alive: 1\nTE: x\nUpgrade: h2\n"
       "Trailer: t\nX: 1",
       200,
       {{"x", "1"}}},
      {"X-Bin: caf\xc3\xa9\x80", 200, {{"x-bin", "caf\xc3\xa9\x80"}}},
      {"X-Empty:", 200, {{"x-empty", ""}}},
  };
  for (const Case& c : cases) {
    auto head = fcgi::parse_cgi_response_headers(c.block);
    ASSERT_TRUE(head) << c.block << ": " << head.error().message();
    EXPECT_EQ(head->status, c.status) << c.block;
    EXPECT_EQ(fields_of(head->headers), c.fields) << c.block;
  }
}

TEST(CgiHeaders, MalformedBlocksFailWithTheirMessage) {
  std::string many;
  // Joins "X: 0" to "X: 256" with newlines and none at the end, which makes 257 lines, one more
  // than is accepted.
  for (int i = 0; i < 257; ++i) many += (i ? "\n" : "") + std::string("X: ") + std::to_string(i);
  struct Case {
    std::string block;
    std::string message;
    std::vector<std::string> causes;
  };
  // The message tells where a block failed. "Status: 70000" fails while the number is read and
  // carries a cause; 199 and 600 can be read but lie just outside the accepted range, so they have
  // none. An empty line within the block is malformed, because the caller has to cut the block at
  // that line first.
  const std::vector<Case> cases = {
      {many, "too many PHP response headers", {}},
      {"A: b\n\nC: d", "malformed PHP response header", {}},
      {"NoColon", "malformed PHP response header", {}},
      {"A: b\n\tfolded", "folded PHP response header", {}},
      {" A: b", "folded PHP response header", {}},
      {"Bad Name: x", "invalid HTTP header name", {}},
      {": x", "invalid HTTP header name", {}},
      {"Status: abc", "malformed PHP Status header", {"invalid digit found in string"}},
      {"Status: ", "malformed PHP Status header", {"cannot parse integer from empty string"}},
      {"Status: 70000", "malformed PHP Status header", {"number too large to fit in target type"}},
      {"Status: 199", "invalid PHP Status header", {}},
      {"Status: 600", "invalid PHP Status header", {}},
      {"Status: 200\nStatus: 201", "invalid PHP Status header", {}},
      {"Status: 2\xff", "invalid utf-8 sequence of 1 bytes from index 1", {}},
      {"X: a\x01", "failed to parse header value", {}},
      {"X: a\x7f", "failed to parse header value", {}},
  };
  for (const Case& c : cases) {
    auto head = fcgi::parse_cgi_response_headers(c.block);
    ASSERT_FALSE(head) << c.block;
    EXPECT_EQ(head.error().message(), c.message) << c.block;
    EXPECT_EQ(head.error().causes(), c.causes) << c.block;
  }
  // 256 lines are accepted.
  many.erase(many.rfind('\n'));
  // The erase cut "\nX: 256", which leaves X: 0 to X: 255.
  EXPECT_TRUE(fcgi::parse_cgi_response_headers(many));
}

TEST(CgiHeaders, BlockEndIsFoundAcrossRecords) {
  struct Case {
    std::vector<std::string> pieces;  // STDOUT appends, searched after each
    // The block length leaves out the last line's \n but not its \r: "A: b\r\n\r\nbody" gives 5
    // and 8, "A: b\n\nbody" gives 4 and 6. The parser drops that remaining \r.
    std::optional<std::pair<std::size_t, std::size_t>> end;  // block length, body start
  };
  // An empty line at the very start ends an empty block. "A: b\n\r" has no end yet, since the \n
  // that would complete the empty line has not arrived.
  const std::vector<Case> cases = {
      {{"\nbody"}, {{0, 1}}},
      {{"\r\nbody"}, {{0, 2}}},
      {{"\r", "\nbody"}, {{0, 2}}},
      {{"A: b\n\nbody"}, {{4, 6}}},
      {{"A: b\r\n\r\nbody"}, {{5, 8}}},
      {{"A: b\r\n", "\r\nbody"}, {{5, 8}}},
      {{"A: b\r", "\n\r", "\nbody"}, {{5, 8}}},
      {{"A: b\n", "\n"}, {{4, 6}}},
      {{"A: b\r\nC: d\r\n"}, std::nullopt},
      {{"A: b\n\r"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string buffer;
    // Lives as long as the buffer does, so that the searches of one case share it. An end split
    // over three appends, as in "A: b\r", "\n\r", "\nbody", must still be found.
    std::size_t searched = 0;
    std::optional<fcgi::HeaderBlockEnd> end;
    for (const std::string& piece : c.pieces) {
      buffer += piece;
      end = fcgi::find_header_block_end(buffer, searched);
      if (end) break;
    }
    ASSERT_EQ(end.has_value(), c.end.has_value()) << buffer;
    if (end) {
      EXPECT_EQ(end->block_length, c.end->first) << buffer;
      EXPECT_EQ(end->body_start, c.end->second) << buffer;
    }
  }
}

TEST(FastcgiManagement, ReplyContentMustBeWholePairs) {
  struct Case {
    std::string content;
    std::string message;  // empty: accepted
  };
  // The explicit sizes keep NUL bytes in the strings: 2 length bytes, 14 of name and 1 of value
  // make 17. The literals are split because \x01 followed by F would read as one longer hex
  // escape. In the third case the second name has its length in the four-byte form. "\x05\x01"
  // promises six bytes and only two follow.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string("\x0e\x01" "FCGI_MAX_CONNS1", 17), ""},
      {std::string("\x01\x00" "A" "\x80\x00\x00\x01\x01" "B" "x", 10), ""},
      {std::string("\x00\x00", 2), "invalid FastCGI management parameters"},
      {std::string("\x80\x00", 2), "truncated FastCGI management length"},
      {std::string("\x01", 1), "truncated FastCGI management length"},
      {std::string("\x05\x01" "AB", 4), "invalid FastCGI management parameters"},
      {std::string("\x01\x01" "A\0", 4), "invalid FastCGI management parameters"},
  };
  for (const Case& c : cases) {
    const auto bytes = testing::to_bytes(c.content);
    const Status status = fcgi::check_management_content(bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << testing::to_text(bytes);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
  struct HeaderCase {
    fcgi::RecordHeader header;
    bool ok;
  };
  // Each refused header differs from the first accepted one in a single position; the second
  // accepted one shows that the fourth and fifth may vary.
  const std::vector<HeaderCase> headers = {
      {{1, 10, 0, 0, 0, 0}, true},   {{1, 10, 0, 8, 3, 0}, true},  {{2, 10, 0, 0, 0, 0}, false},
      {{1, 6, 0, 0, 0, 0}, false},   {{1, 10, 1, 0, 0, 0}, false}, {{1, 10, 0, 0, 0, 1}, false},
  };
  for (const HeaderCase& c : headers) {
    const Status status = fcgi::check_management_header(c.header);
    EXPECT_EQ(status.has_value(), c.ok);
    if (!status) {
      EXPECT_EQ(status.error().message(), "invalid FastCGI management result");
    }
  }
}

}  // namespace
}  // namespace kestro
