// The HTTP/3 header checks: declared lengths, the trailer rule and the response-head clean-up.
#include <gtest/gtest.h>

#include "http/stream.hpp"
#include "server/http3.hpp"

namespace kestro {
namespace {

// Inserts the pairs in list order and keeps repeated names as separate fields, which the test with
// two "connection" and two "x-custom" fields depends on.
HttpHeaders fields_of(std::initializer_list<std::pair<std::string, std::string>> list) {
  HttpHeaders fields;
  for (const auto& [name, value] : list) fields.insert(name, value);
  return fields;
}

TEST(Http3Fields, ContentLengthValuesAndErrors) {
  struct Case {
    // One header field per entry, so {"5", "5"} is two fields while {"5,5"} is a single one; an
    // empty list means the header is absent.
    std::vector<std::string> values;
    // Also nullopt when an error is expected; `error` alone decides which branch checks the case.
    std::optional<std::uint64_t> length;
    std::string error;  // empty when a length (or none) is expected
  };
  // The last rows pin the order of the checks. {"\x01", "7"} reports the unreadable first value
  // rather than the duplicate, but {"", "7"} reports the duplicate although "" alone is invalid:
  // text check, then duplicates, then digits. 18446744073709551615 is 2^64 - 1, the largest length
  // that fits; one more overflows.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{"0"}, 0, ""},
      {{"007"}, 7, ""},
      {{"18446744073709551615"}, 18446744073709551615ULL, ""},
      {{"18446744073709551616"}, std::nullopt, "number too large to fit in target type"},
      {{"99999999999999999999999"}, std::nullopt, "number too large to fit in target type"},
      {{"+5"}, std::nullopt, "invalid Content-Length"},
      {{"5,5"}, std::nullopt, "invalid Content-Length"},
      {{"5 5"}, std::nullopt, "invalid Content-Length"},
      {{"-1"}, std::nullopt, "invalid Content-Length"},
      {{""}, std::nullopt, "invalid Content-Length"},
      {{"5\x80"}, std::nullopt, "failed to convert header to a str"},
      {{"5", "5"}, std::nullopt, "duplicate Content-Length"},
      {{"5", "7"}, std::nullopt, "duplicate Content-Length"},
      {{"", "7"}, std::nullopt, "duplicate Content-Length"},
      {{"\x01", "7"}, std::nullopt, "failed to convert header to a str"},
  };
  for (const Case& c : cases) {
    HttpHeaders fields;
    for (const std::string& value : c.values) fields.insert("content-length", value);
    const Result<std::optional<std::uint64_t>> got = framed_content_length(fields);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a value. The assertion must come before `*got` is read.
      ASSERT_TRUE(got) << ::testing::PrintToString(c.values) << ": " << got.error().message();
      EXPECT_EQ(*got, c.length) << ::testing::PrintToString(c.values);
    } else {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.values);
      EXPECT_EQ(got.error().message(), c.error) << ::testing::PrintToString(c.values);
    }
  }
}

TEST(Http3Fields, TrailerRuleRefusesRoutingFramingAndProcessingFields) {
  // "Cookie" is capitalized to show that names match without regard to case.
  const std::vector<std::string> refused = {"x-forwarded-for", "if-match", "if-none-match", "content-length",
                                            "host",            "te",       "authorization", "Cookie",
                                            "transfer-encoding", "proxy-authorization", "content-type"};
  // "x-checksum" is accepted on its own below, so the refusal comes from `name`, and its place
  // after an allowed field shows that the check goes past the first one.
  for (const std::string& name : refused) {
    EXPECT_FALSE(check_http3_trailers(fields_of({{"x-checksum", "1"}, {name, "v"}}))) << name;
  }
  EXPECT_TRUE(check_http3_trailers(HttpHeaders{}));
  EXPECT_TRUE(check_http3_trailers(fields_of({{"x-checksum", "sha256=abc"}, {"server-timing", "db;dur=5"}})));
  // Only exact names and the two prefixes count.
  EXPECT_TRUE(check_http3_trailers(fields_of({{"hosts", "a"}, {"x-forwarded", "b"}, {"iff", "c"}})));
}

TEST(Http3Fields, ConnectionSpecificFieldsAndTheFieldsTheyNameAreRemoved) {
  // The list members are trimmed, matched without case and may be empty: " X-Custom " removes both
  // "x-custom" fields. "bad name" is no valid field name, so "bad" stays. The second "connection"
  // field counts too and takes "content-length" with it.
  HttpHeaders fields = fields_of({{"connection", "close, X-Custom ,, bad name"},
                                  {"connection", "content-length"},
                                  {"x-custom", "1"},
                                  {"x-custom", "2"},
                                  {"content-length", "10"},
                                  {"keep-alive", "timeout=5"},
                                  {"transfer-encoding", "chunked"},
                                  {"proxy-connection", "keep-alive"},
                                  {"upgrade", "h2c"},
                                  {"te", "trailers"},
                                  {"bad", "kept"},
                                  {"x-other", "kept"}});
  strip_connection_specific_headers(fields);
  std::vector<std::string> left;
  for (const auto& field : fields) left.push_back(std::string(field.name_string()) + "=" + std::string(field.value()));
  // Comparing the whole list catches a field wrongly kept as well as one wrongly removed.
  EXPECT_EQ(left, (std::vector<std::string>{"bad=kept", "x-other=kept"}));

  // A connection value with a byte outside visible text is skipped whole.
  HttpHeaders odd = fields_of({{"connection", "x-a\x7f"}, {"x-a", "kept"}});
  // Skipping the value spares only the field it names; "connection" itself is still removed.
  strip_connection_specific_headers(odd);
  EXPECT_EQ(odd["x-a"], "kept");
  EXPECT_EQ(odd.count("connection"), 0u);
}

}  // namespace
}  // namespace kestro
