// Request targets are split once, the same way for every protocol's request record.
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/stream.hpp"

namespace kestro {
namespace {

TEST(RequestTarget, EachFormSplitsIntoSchemeAuthorityPathAndQuery) {
  struct Case {
    std::string target;
    bool tls;
    bool valid;
    std::string scheme, authority, path;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"/a/b%20c?x=1&y", false, true, "http", "", "/a/b%20c", "x=1&y"},
      {"/", true, true, "https", "", "/", std::nullopt},
      {"/p?", false, true, "http", "", "/p", ""},
      {"/p?q#frag", false, true, "http", "", "/p", "q"},
      {"/p#frag?q", true, true, "https", "", "/p", std::nullopt},
      {"/p?q?r#f#g", false, true, "http", "", "/p", "q?r"},
      {"HTTP://Example.test:8080/x?y", true, true, "http", "Example.test:8080", "/x", "y"},
      {"https://example.test", false, true, "https", "example.test", "/", std::nullopt},
      {"https://example.test?q", false, true, "https", "example.test", "/", "q"},
      {"example.test:443", false, true, "http", "example.test:443", "", std::nullopt},
      {"*", false, true, "http", "", "*", std::nullopt},
      {"", false, false, "", "", "", std::nullopt},
      {"relative/path", false, false, "", "", "", std::nullopt},
      {"?q", false, false, "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request;
    ASSERT_EQ(parse_request_target(c.target, c.tls, request), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(request.scheme, c.scheme);
    EXPECT_EQ(request.authority, c.authority);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
  }
  // A connection fills one record again for each of its requests: nothing of the one before stays.
  for (const bool reversed : {false, true}) {
    HttpRequest reused;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[reversed ? cases.size() - 1 - i : i];
      if (!c.valid) continue;
      SCOPED_TRACE(c.target + (reversed ? " (reused, reversed)" : " (reused)"));
      ASSERT_TRUE(parse_request_target(c.target, c.tls, reused));
      EXPECT_EQ(reused.scheme, c.scheme);
      EXPECT_EQ(reused.authority, c.authority);
      EXPECT_EQ(reused.path, c.path);
      EXPECT_EQ(reused.query, c.query);
    }
  }
}

TEST(RequestTarget, FramedPathSplitsIntoPathAndQueryOnAReusedRecord) {
  struct Case {
    std::string_view path;
    std::string_view expected_path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"/a/b%20c?x=1&y", "/a/b%20c", "x=1&y"},
      {"/", "/", std::nullopt},
      {"/p?", "/p", ""},
      {"/p?q?r", "/p", "q?r"},
      {"*", "*", std::nullopt},
  };
  HttpRequest reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    set_origin_target(reused, c.path);
    EXPECT_EQ(reused.path, c.expected_path);
    EXPECT_EQ(reused.query, c.query);
  }
}

TEST(RequestTarget, ReceivedBodyHandsOutBytesInOrderAcrossPartialReads) {
  // Appends and reads of uneven sizes interleave, so that the buffer moves its rest to the front
  // at various points; every byte comes out once, in order.
  ReceivedBody body;
  std::vector<std::uint8_t> sent;
  std::vector<std::byte> got;
  std::uint8_t next = 0;
  const std::size_t appends[] = {7, 1, 13, 0, 5, 64, 3};
  const std::size_t reads[] = {3, 2, 9, 1, 40, 4, 100};
  for (std::size_t i = 0; i < std::size(appends); ++i) {
    std::vector<std::uint8_t> piece(appends[i]);
    for (auto& b : piece) b = next++;
    body.append(piece.data(), piece.size());
    sent.insert(sent.end(), piece.begin(), piece.end());
    std::vector<std::byte> out(reads[i]);
    const std::size_t n = body.take(out);
    EXPECT_EQ(n, std::min<std::size_t>(reads[i], sent.size() - got.size()));
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(body.unread(), sent.size() - got.size());
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(std::to_integer<std::uint8_t>(got[i]), sent[i]) << i;
  body.append(sent.data(), 4);
  body.clear();
  EXPECT_EQ(body.unread(), 0u);
}

TEST(RequestTarget, ContentLengthIsDigitsOnly) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), std::nullopt);  // twenty digits
  EXPECT_EQ(parse_content_length("9999999999999999999"), 9999999999999999999u);
  for (std::string_view bad : {"", "+5", "-1", "5 ", " 5", "0x10", "1,2"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  }
}

// Field names and values are checked for CR, LF and NUL wherever they stand: a word-at-a-time
// scan must neither miss one in any position of a word or of the tail, nor take a byte that only
// resembles one (a neighbour of it, or it with the high bit set).
TEST(RequestTarget, LineBreaksAreFoundInEveryPosition) {
  const char breaks[] = {'\r', '\n', '\0'};
  const char others[] = {'\t', '\x0b', '\x0c', '\x0e', '\x01', '\x7f', '\x80', '\x8a', '\x8d', '\xff', 'a'};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const char filler : others) {
      const std::string plain(length, filler);
      EXPECT_FALSE(has_line_break(plain)) << length << " x " << int(filler);
      for (std::size_t at = 0; at < length; ++at) {
        for (const char b : breaks) {
          std::string text = plain;
          text[at] = b;
          EXPECT_TRUE(has_line_break(text)) << length << " at " << at << " " << int(b) << " among " << int(filler);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestro
