// Request targets are split once, the same way for every protocol's request record.
#include <gtest/gtest.h>

#include "http/http.hpp"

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
}

TEST(RequestTarget, ContentLengthIsDigitsOnly) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), std::nullopt);  // twenty digits
  EXPECT_EQ(parse_content_length("9999999999999999999"), 9999999999999999999u);
  for (std::string_view bad : {"", "+5", "-1", "5 ", " 5", "0x10", "1,2"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kestro
