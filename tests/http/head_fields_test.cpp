// A field written into a head that may or may not hold it already.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "http/head_fields.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

FieldList fields_of(const HttpResponseHead& head) {
  FieldList out;
  for (const auto& field : head) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// The outcome is the head's own set(): every earlier value of the name (in any case) gone, the
// new one last, and the name found again by the head's searches; other names are left alone,
// those that only begin like it or share its length too.
TEST(HeadFields, ReplaceFieldEndsLikeSet) {
  struct Case {
    std::string name;
    FieldList before;
    http::field known;
    std::string field_name;
  };
  const std::vector<Case> cases = {
      {"empty head", {}, http::field::server, "server"},
      {"absent, others kept", {{"Content-Type", "t"}, {"x-request-i", "a"}, {"x-request-idx", "b"}, {"x-zorv-cache", "c"}},
       http::field::unknown, "x-request-id"},
      {"one earlier unknown, other case", {{"Content-Type", "t"}, {"X-REQUEST-ID", "old"}, {"Date", "d"}},
       http::field::unknown, "x-request-id"},
      {"repeated known, mixed case", {{"Server", "a"}, {"vary", "v"}, {"server", "b"}, {"SERVER", "c"}},
       http::field::server, "server"},
      {"known named by text elsewhere", {{"alt-svc", "old"}, {"etag", "e"}}, http::field::alt_svc, "alt-svc"},
  };
  for (const Case& c : cases) {
    // The clean variant ends the same way, its field marked clean.
    for (const bool clean : {false, true}) {
      SCOPED_TRACE(c.name + (clean ? " (clean)" : ""));
      HttpResponseHead head, by_set;
      for (const auto& [name, value] : c.before) {
        head.insert(name, value);
        by_set.insert(name, value);
      }
      if (clean) {
        replace_clean_field(head, c.known, c.field_name, "new");
      } else {
        replace_field(head, c.known, c.field_name, "new");
      }
      by_set.set(c.field_name, "new");
      EXPECT_EQ(fields_of(head), fields_of(by_set));
      EXPECT_EQ(head.count(c.field_name), 1u);
      EXPECT_EQ(head[c.field_name], "new");
      if (c.known != http::field::unknown) {
        EXPECT_EQ(head[c.known], "new");
      }
      EXPECT_EQ(fields_of(head).back().second, "new");
      EXPECT_EQ((head.end() - 1)->clean(), clean);
    }
  }
}

}  // namespace
}  // namespace kestro
