// The plain request-head reader of HTTP/1.1 connections: which heads it takes, and that every head
// it takes reads exactly as the general parser reads it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/plain_head_differential.hpp"

namespace kestro {
namespace {

// What is taken and what is left to the general parser, each taken head compared with it.
TEST(PlainRequestHead, TakesThePlainFormAndLeavesTheRest) {
  struct Case {
    std::string head;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
      {"HEAD /x?y HTTP/1.0\r\nhost:h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n", true},  // a pipelined request after it
      {"GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank:   \r\nX-Tab:\ta \tb\t \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11)\r\nAccept-Encoding: gzip, br\r\nACCEPT: */*\r\n"
       "accept-language: en\r\nCookie: a=b\r\nReferer: http://e/\r\nX-Custom~!#$%&'*+-.^_`|: v\r\n\r\n",
       true},
      {"GET /%7E/a.b;c=d@e:f HTTP/1.1\r\nHost: a\r\n\r\n", true},
      // Incomplete heads.
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      {"GET / HTTP/1.1", false},
      {"", false},
      // Other methods, versions and request lines.
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"get / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"GET /a b HTTP/1.1\r\n\r\n", false},
      {"GET /\x7f HTTP/1.1\r\n\r\n", false},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\n\n", false},
      {"\r\nGET / HTTP/1.1\r\n\r\n", false},
      // Fields about framing or the connection, folded lines, odd bytes.
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nconnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\nb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a" + std::string(1, '\0') + "b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHo\"st: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: " + std::string(kPlainHeadLimit, 'a') + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const PlainHeadComparison compared = compare_plain_head(c.head);
    EXPECT_EQ(compared.taken, c.taken);
    EXPECT_TRUE(compared.agrees) << compared.why;
  }
}

// The record is what the request says: method, version, target and fields in order.
TEST(PlainRequestHead, FillsTheRecord) {
  namespace http = boost::beast::http;
  HttpRequest request;
  request.method_text = "POST";
  std::string_view target;
  const std::string head = "HEAD /p?q HTTP/1.0\r\nHost: a.test\r\nX-Two:  b c \r\nhost: again\r\n\r\nrest";
  ASSERT_EQ(parse_plain_request_head(head, request, target), head.size() - 4);
  EXPECT_EQ(request.method, http::verb::head);
  EXPECT_EQ(request.method_text, "HEAD");
  EXPECT_EQ(request.version, 10);
  EXPECT_EQ(target, "/p?q");
  std::vector<std::string> lines;
  for (const auto& field : request.fields) lines.emplace_back(field.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: a.test", "host: again", "X-Two: b c"}));
  EXPECT_EQ(request.fields.count(http::field::host), 2u);
}

// Heads made by changing, inserting and dropping bytes of plain ones, from an alphabet of the bytes
// that matter: each one taken reads as the general parser reads it.
TEST(PlainRequestHead, MutatedHeadsReadAsTheGeneralParserReadsThem) {
  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "HEAD /a/b.html?x=1 HTTP/1.0\r\nHost: example.test\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
      "Accept-Encoding: gzip\r\nCookie: a=b\r\nX-T:\tv \r\n\r\n",
  };
  const std::string alphabet = std::string("\r\n\t :;/?#%\"\\~!*-._aAzZ09GETHOSPhttp\x7f\x80\xff") + std::string(1, '\0');
  std::mt19937 random(20261216);
  std::size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string head = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !head.empty(); ++e) {
      const std::size_t at = random() % head.size();
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: head[at] = byte; break;
        case 1: head.insert(head.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: head.erase(at, 1); break;
      }
    }
    const PlainHeadComparison compared = compare_plain_head(head);
    taken += compared.taken;
    ASSERT_TRUE(compared.agrees) << ::testing::PrintToString(head) << ": " << compared.why;
  }
  // Enough of them were taken for the comparison to mean something.
  EXPECT_GT(taken, 2000u);
}

}  // namespace
}  // namespace kestro
