// The header field container: the same fields, order and answers as Beast's field container for
// the same operations, views that stay valid while fields are added, and the response head's
// status and reason.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <cctype>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "http/http.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;

using Seen = std::vector<std::tuple<http::field, std::string, std::string>>;

template <class Fields>
Seen seen(const Fields& fields) {
  Seen out;
  for (const auto& f : fields) out.emplace_back(f.name(), std::string(f.name_string()), std::string(f.value()));
  return out;
}

template <class Range>
std::vector<std::string> values(const Range& range) {
  std::vector<std::string> out;
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

// Random operations on both containers, the names drawn from a few known and unknown ones in
// varying case; after every step both hold the same fields in the same order (a field whose name
// is there already joins the others of its name) and answer every lookup alike.
TEST(HttpFields, BehavesLikeBeastsContainer) {
  const std::vector<std::string> names = {"Content-Length", "content-length", "SERVER", "server", "Vary",
                                          "x-request-id",   "X-Request-Id",   "x-a",    "X-B",    "set-cookie"};
  const std::vector<std::string> texts = {"", "1", " padded\t", "text/plain; charset=utf-8", std::string(300, 'v'),
                                          "\t", "a b"};
  std::mt19937 random(12);
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& { return from[random() % from.size()]; };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    http::fields theirs;
    HttpHeaders ours;
    for (int step = 0; step < 60; ++step) {
      const std::string& name = pick(names);
      const std::string& value = pick(texts);
      const http::field code = http::string_to_field(name);
      switch (random() % 9) {
        case 0:
        case 1:
          theirs.insert(name, value);
          ours.insert(name, value);
          break;
        case 2:
          if (code != http::field::unknown) {
            theirs.insert(code, value);
            ours.insert(code, value);
          }
          break;
        case 3:
          theirs.set(name, value);
          ours.set(name, value);
          break;
        case 4:
          if (code != http::field::unknown) {
            theirs.set(code, value);
            ours.set(code, value);
          }
          break;
        case 5:
          EXPECT_EQ(theirs.erase(name), ours.erase(name));
          break;
        case 6:
          if (code != http::field::unknown) {
            EXPECT_EQ(theirs.erase(code), ours.erase(code));
          }
          break;
        case 7: {
          // Erase the first field of the name through its position; the next is the same field.
          auto t = theirs.find(name);
          auto o = ours.find(name);
          ASSERT_EQ(t == theirs.end(), o == ours.end());
          if (o != ours.end()) {
            // Beast's next is the next in insertion order too.
            auto tn = theirs.erase(t);
            auto on = ours.erase(o);
            ASSERT_EQ(tn == theirs.end(), on == ours.end());
            if (on != ours.end()) {
              EXPECT_EQ(tn->value(), on->value());
            }
          }
          break;
        }
        case 8:
          if (random() % 4 == 0) {
            theirs.clear();
            ours.clear();
          }
          break;
      }
      ASSERT_EQ(seen(theirs), seen(ours));
      for (const std::string& n : names) {
        EXPECT_EQ(theirs.count(n), ours.count(n)) << n;
        EXPECT_EQ(theirs[n], ours[n]) << n;
        EXPECT_EQ(values(theirs.equal_range(n)), values(ours.equal_range(n))) << n;
        const http::field c = http::string_to_field(n);
        if (c != http::field::unknown) {
          EXPECT_EQ(theirs.count(c), ours.count(c)) << n;
          EXPECT_EQ(values(theirs.equal_range(c)), values(ours.equal_range(c))) << n;
          EXPECT_EQ(theirs.find(c) == theirs.end(), ours.find(c) == ours.end()) << n;
        }
      }
    }
    // Copies and moves hold the same fields.
    HttpHeaders copy = ours;
    EXPECT_EQ(seen(theirs), seen(copy));
    HttpHeaders moved = std::move(copy);
    EXPECT_EQ(seen(theirs), seen(moved));
    HttpHeaders assigned;
    assigned.insert("x-old", "gone");
    assigned = moved;
    EXPECT_EQ(seen(theirs), seen(assigned));
  }
}

// Views of names and values stay valid while many more fields (and longer text than a chunk
// holds) are added, and after fields before them are erased; the line layout is "Name: value".
TEST(HttpFields, ViewsStayValidAsFieldsAreAdded) {
  HttpHeaders fields;
  fields.insert(http::field::content_type, "text/html");
  fields.insert("X-First", "  one  ");
  const std::string_view name = fields.find("x-first")->name_string();
  const std::string_view value = fields["X-FIRST"];
  EXPECT_EQ(value, "one");
  EXPECT_EQ(fields.find("x-first")->line(), "X-First: one");
  for (int i = 0; i < 200; ++i) fields.insert("x-more-" + std::to_string(i), std::string(static_cast<std::size_t>(i * 7), 'z'));
  fields.insert("x-huge", std::string(5000, 'h'));
  fields.erase(http::field::content_type);
  EXPECT_EQ(name, "X-First");
  EXPECT_EQ(value, "one");
  EXPECT_EQ(fields.begin()->name_string(), "X-First");
  EXPECT_EQ(fields.size(), 202u);
  EXPECT_EQ(fields["x-huge"].size(), 5000u);
  EXPECT_EQ(fields["x-more-199"], std::string(199 * 7, 'z'));
  // A value set from a view of the container's own text.
  fields.set("x-first", fields["x-more-3"]);
  EXPECT_EQ(fields["x-first"], std::string(21, 'z'));
  EXPECT_EQ(std::prev(fields.end())->name_string(), "x-first");
  // Cleared and filled again.
  fields.clear();
  EXPECT_TRUE(fields.empty());
  fields.insert(http::field::host, "example.test");
  EXPECT_EQ(fields[http::field::host], "example.test");
  EXPECT_EQ(fields.begin()->name_string(), "Host");
}

// Names and values beyond the longest that can be kept are refused, and the container is left
// as it was; the longest is kept.
TEST(HttpFields, OverlongNamesAndValuesAreRefused) {
  HttpHeaders fields;
  fields.insert("x-a", "1");
  EXPECT_THROW(fields.insert(std::string(65534, 'n'), "v"), std::length_error);
  EXPECT_THROW(fields.insert("x-b", std::string(65534, 'v')), std::length_error);
  EXPECT_THROW(fields.set(http::field::server, std::string(70000, 'v')), std::length_error);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields["x-a"], "1");
  fields.insert("x-c", std::string(65533, 'v'));
  EXPECT_EQ(fields["x-c"].size(), 65533u);
}

TEST(HttpFields, ResponseHeadStatusAndReason) {
  HttpResponseHead head;
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head.version(), 11u);
  EXPECT_EQ(head.reason(), "OK");
  head.result(404u);
  EXPECT_EQ(head.result(), http::status::not_found);
  EXPECT_EQ(head.reason(), "Not Found");
  head.result(299u);
  EXPECT_EQ(head.result(), http::status::unknown);
  EXPECT_EQ(head.reason(), "<unknown-status>");
  EXPECT_EQ(head.result_int(), 299u);
  EXPECT_THROW(head.result(1000u), std::invalid_argument);
  EXPECT_EQ(head.result_int(), 299u);
  head.result(http::status::ok);
  head.reason("Fine Indeed");
  head.insert(http::field::server, "s");
  HttpResponseHead copy = head;
  HttpResponseHead moved = std::move(head);
  EXPECT_EQ(copy.reason(), "Fine Indeed");
  EXPECT_EQ(moved.reason(), "Fine Indeed");
  EXPECT_EQ(copy[http::field::server], "s");
  moved.reason("");
  EXPECT_EQ(moved.reason(), "OK");
  HttpResponseHead made(http::status::no_content, 10);
  EXPECT_EQ(made.result_int(), 204u);
  EXPECT_EQ(made.version(), 10u);
}

// may_contain() rules a name out only when no field of it is there: every name added (known or
// not, many sharing a mark) is still allowed for, in any case of its text, and after clear() none
// is. Clean marks stay with their fields through a copy; a known name added clean by its code alone
// is written in lower case.
TEST(HttpFields, NameMarksNeverRuleOutAPresentName) {
  namespace http = boost::beast::http;
  const std::vector<std::string> names = {"Content-Type", "content-length", "Server", "Date", "ETag",
                                          "Last-Modified", "Vary", "Accept-Ranges", "x-request-id",
                                          "x-zorv-cache", "x-kestrohttp-cache", "x-content-type-options",
                                          "x-a", "x-b", "x-abcdefghijklmnopqrstuvwxyz0123456789"};
  HttpHeaders fields;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 2 == 0) {
      fields.insert(names[i], "v");
    } else {
      std::string lower = names[i];
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      fields.insert_clean(http::string_to_field(lower), lower, "v");
    }
    for (std::size_t j = 0; j <= i; ++j) {
      std::string upper = names[j];
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(fields.may_contain(http::string_to_field(names[j]), names[j])) << names[j];
      EXPECT_TRUE(fields.may_contain(http::string_to_field(upper), upper)) << upper;
    }
  }
  for (const std::string& name : {std::string("x-absent"), std::string("Location"), std::string("x-y")}) {
    if (!fields.may_contain(http::string_to_field(name), name)) {
      EXPECT_EQ(fields.find(name), fields.end());
    }
  }
  const HttpHeaders copy(fields);
  ASSERT_EQ(copy.size(), fields.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(copy.begin()[i].clean(), i % 2 == 1) << names[i];
    EXPECT_EQ(copy.begin()[i].line(), fields.begin()[i].line());
  }
  fields.clear();
  for (const std::string& name : names) EXPECT_FALSE(fields.may_contain(http::string_to_field(name), name)) << name;
  fields.insert_clean(http::field::content_type, "text/plain");
  fields.insert_clean(http::field::www_authenticate, "Basic");
  std::vector<std::string> lines;
  for (const auto& field : fields) lines.emplace_back(field.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"content-type: text/plain", "www-authenticate: Basic"}));
}

}  // namespace
}  // namespace kestro
