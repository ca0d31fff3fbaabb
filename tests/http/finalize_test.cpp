// What response finalisation makes of a head before any protocol writes it: heads that would break
// a message's framing are refused, and the date goes where every protocol sends it.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

HttpResponse response_with(const FieldList& fields) {
  HttpResponse response;
  response.head.result(http::status::ok);
  for (const auto& [name, value] : fields) response.head.insert(name, value);
  return response;
}

std::vector<std::string> names_of(const HttpResponseHead& head) {
  std::vector<std::string> out;
  for (const auto& field : head) out.emplace_back(field.name_string());
  return out;
}

// CR, LF or NUL anywhere in a value, or in a name the header type does not know, refuses the head,
// whatever the field's length and place; bytes next to them, tabs and high bytes do not. Names
// that are empty or begin with ':' are refused too.
TEST(FinalizeResponse, FieldsThatWouldBreakTheHeadRefuseIt) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  const std::string long_value(40, 'v');
  std::vector<Case> cases = {
      {"x-plain", "fine", true},
      {"x-tab", "a\tb", true},
      {"x-near", std::string("\x0c\x0e\x1f\x7f\x80\xff", 6), true},
      {"x-long", long_value, true},
      {"content-type", "", true},
      {"x-empty", "", true},
      {"", "nameless", false},
      {":status", "200", false},
  };
  for (const char bad : {'\r', '\n', '\0'}) {
    // In a value: first, last and in between, for values shorter and longer than a word.
    for (const std::size_t length : {1u, 5u, 8u, 9u, 17u, 40u}) {
      for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
        std::string value(length, 'v');
        value[at] = bad;
        cases.push_back({"x-value", value, false});
        cases.push_back({"content-type", value, false});
      }
    }
    // In an unknown name, at its start, middle and end.
    for (const std::size_t at : {0u, 4u, 9u}) {
      std::string name = "x-abcdefgh";
      name[at] = bad;
      cases.push_back({name, "fine", false});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " = " + ::testing::PrintToString(c.value));
    HttpResponse response = response_with({{"x-before", "one"}});
    response.head.insert(c.name, c.value);
    response.head.insert("x-after", "two");
    EXPECT_EQ(finalize_response(response, false).valid, c.valid);
    HttpResponse for_writer = response_with({{"x-before", "one"}});
    for_writer.head.insert(c.name, c.value);
    EXPECT_EQ(finalize_response(for_writer, false, true).valid, c.valid);
  }
}

// The date a head lacks is its last field, except before a content-length that finalisation adds.
// A protocol that writes its head itself may take the date over (as its last field line); the
// head then has none, and the finalised head says so. A head's own date stays the only one. The
// fields finalisation adds are named in lower case.
TEST(FinalizeResponse, TheDateGoesLastOrToTheWriter) {
  struct Case {
    std::string name;
    FieldList fields;
    unsigned status;
    const char* body;  // null for no body
    bool by_writer;
    std::vector<std::string> names;
    bool date_missing;
  };
  const std::vector<Case> cases = {
      {"length given", {{"content-type", "t"}, {"content-length", "5"}}, 200, "12345", false,
       {"content-type", "content-length", "date"}, false},
      {"length given, writer", {{"content-type", "t"}, {"content-length", "5"}}, 200, "12345", true,
       {"content-type", "content-length"}, true},
      {"length added, writer", {{"content-type", "t"}}, 200, "12345", true,
       {"content-type", "date", "content-length"}, false},
      {"empty length added, writer", {{"content-type", "t"}}, 200, nullptr, true,
       {"content-type", "date", "content-length"}, false},
      {"no length, no body sent, writer", {{"x-a", "1"}}, 204, nullptr, true, {"x-a"}, true},
      {"own date", {{"date", "Tue, 01 Jan 2030 00:00:00 GMT"}, {"content-length", "5"}}, 200, "12345", true,
       {"date", "content-length"}, false},
      {"own date, length added", {{"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}}, 200, "12345", false,
       {"Date", "content-length"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = response_with(c.fields);
    response.head.result(c.status);
    if (c.body) response.body = std::make_unique<FullBody>(SharedBytes::copy_of(c.body));
    const FinalizedHead finalized = finalize_response(response, false, c.by_writer);
    ASSERT_TRUE(finalized.valid);
    EXPECT_EQ(names_of(response.head), c.names);
    EXPECT_EQ(finalized.date_missing, c.date_missing);
    if (!c.date_missing && response.head.count(http::field::date) == 1) {
      EXPECT_FALSE(response.head[http::field::date].empty());
    }
    EXPECT_EQ(response.head.count(http::field::date), c.date_missing ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kestro
