// The response policy of parsed access files applied to built responses: charsets, expiry with
// both bases, and every Header action, including the cases that must leave a header alone.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include <chrono>

#include "request/pipeline.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;

// Builds one chain level per text, root first. All entries have an empty directory name, so depth
// is expressed by order alone. A text that fails to parse is reported with EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
DirectoryChain chain_of(const std::vector<std::string>& texts) {
  DirectoryChain chain;
  for (const std::string& text : texts) {
    Result<AccessFile> parsed = parse_access_file(text, nullptr);
    EXPECT_TRUE(parsed) << text;
    chain.push_back(ChainEntry{"", std::make_shared<const AccessFile>(std::move(parsed).value())});
  }
  return chain;
}

// Fields are inserted rather than set, so a name given twice yields two separate fields in the
// given order.
HttpResponse response_with(unsigned status, std::vector<std::pair<std::string, std::string>> fields) {
  HttpResponse response;
  response.head.result(status);
  for (auto& [name, value] : fields) response.head.insert(name, value);
  return response;
}

// Returns one element per field, in order, without splitting at commas. An absent header gives an
// empty vector, which differs from a header present with an empty value; the setifempty rows
// depend on that difference.
std::vector<std::string> values_of(const HttpResponse& response, std::string_view name) {
  std::vector<std::string> values;
  auto [it, end] = response.head.equal_range(name);
  for (; it != end; ++it) values.emplace_back(it->value());
  return values;
}

// One response before and after the policy. The expected values are compared as a whole list, so
// their number and order matter, and an empty list means that the header must be absent.
struct Case {
  std::string name;
  std::vector<std::string> levels;  // access files, root first
  std::string path;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> before;
  std::string header;               // the header to look at afterwards
  std::vector<std::string> after;   // its values
};

TEST(ResponsePolicy, CharsetsAndHeaderEdits) {
  // Some rows hinge on details. Add makes a further field, while append folds all the fields into
  // one, as 1 and 2 become "1, 2, 3". With edit*, ${0} is the matched text and the braces part it
  // from the digit after it, so each o turns into o0 and foo into fo0o0. In the high-byte row the
  // plain value a would match too, yet it stays: one such value leaves the whole header unedited.
  const std::vector<Case> cases = {
      {"no directives: nosniff only", {"Options -Indexes\n"}, "/a.txt", 200, {{"x-content-type-options", "x"}},
       "x-content-type-options", {"nosniff"}},
      {"AddCharset by lower-cased extension", {"AddCharset utf-8 .txt\n"}, "/notes.TXT", 200,
       {{"content-type", "text/plain"}}, "content-type", {"text/plain; charset=utf-8"}},
      {"a named charset stays", {"AddCharset utf-8 .txt\n"}, "/a.txt", 200, {{"content-type", "text/plain; CHARSET=latin1"}},
       "content-type", {"text/plain; CHARSET=latin1"}},
      {"default charset for text/html with a parameter", {"AddDefaultCharset utf-8\n"}, "/a", 200,
       {{"content-type", "text/html;level=1"}}, "content-type", {"text/html;level=1; charset=utf-8"}},
      {"no default charset for text/css", {"AddDefaultCharset utf-8\n"}, "/a.css", 200, {{"content-type", "text/css"}},
       "content-type", {"text/css"}},
      {"no default charset for other letter case", {"AddDefaultCharset utf-8\n"}, "/a", 200,
       {{"content-type", "Text/HTML"}}, "content-type", {"Text/HTML"}},
      {"AddDefaultCharset Off in a deeper level", {"AddDefaultCharset utf-8\n", "AddDefaultCharset Off\n"}, "/a",
       200, {{"content-type", "text/plain"}}, "content-type", {"text/plain"}},
      {"the innermost AddCharset wins", {"AddCharset utf-8 .txt\n", "AddCharset koi8-r .txt\n"}, "/a.txt", 200,
       {{"content-type", "text/plain"}}, "content-type", {"text/plain; charset=koi8-r"}},
      {"set without always skips errors", {"Header set X-A \"1\"\n"}, "/a", 404, {}, "x-a", {}},
      {"set with always reaches errors", {"Header always set X-A \"1\"\n"}, "/a", 404, {}, "x-a", {"1"}},
      {"add keeps earlier values", {"Header add X-A \"2\"\n"}, "/a", 200, {{"x-a", "1"}}, "x-a", {"1", "2"}},
      {"append joins", {"Header append X-A \"3\"\n"}, "/a", 200, {{"x-a", "1"}, {"x-a", "2"}}, "x-a", {"1, 2, 3"}},
      {"merge of a present piece changes nothing", {"Header merge Cache-Control \"private\"\n"}, "/a", 200,
       {{"cache-control", "no-cache, private"}}, "cache-control", {"no-cache, private"}},
      {"merge of a new piece appends", {"Header merge Cache-Control \"private\"\n"}, "/a", 200,
       {{"cache-control", "no-cache"}}, "cache-control", {"no-cache, private"}},
      {"setifempty leaves an empty value", {"Header setifempty X-A \"v\"\n"}, "/a", 200, {{"x-a", ""}}, "x-a", {""}},
      {"setifempty fills an absent header", {"Header setifempty X-A \"v\"\n"}, "/a", 200, {}, "x-a", {"v"}},
      {"unset removes every value", {"Header unset X-A\n"}, "/a", 200, {{"x-a", "1"}, {"x-a", "2"}}, "x-a", {}},
      {"unset of nosniff does not last", {"Header unset X-Content-Type-Options\n"}, "/a", 200, {},
       "x-content-type-options", {"nosniff"}},
      {"edit rewrites each value in order", {"Header edit X-A \"^(\\w+)-old$\" \"$1-new\"\n"}, "/a", 200,
       {{"x-a", "one-old"}, {"x-a", "two-old"}}, "x-a", {"one-new", "two-new"}},
      {"edit replaces the first match only", {"Header edit X-A \"o\" \"0\"\n"}, "/a", 200, {{"x-a", "foo"}}, "x-a",
       {"f0o"}},
      {"edit* replaces every match", {"Header edit* X-A \"o\" \"${0}0\"\n"}, "/a", 200, {{"x-a", "foo"}}, "x-a",
       {"fo0o0"}},
      {"edit leaves a value with a high byte alone", {"Header edit X-A \"a\" \"b\"\n"}, "/a", 200,
       {{"x-a", "a"}, {"x-a", "a\xe9"}}, "x-a", {"a", "a\xe9"}},
      {"Files pattern matches the file name", {"<Files \"*.html\">\nHeader set X-A \"html\"\n</Files>\n"},
       "/dir/page.html", 200, {}, "x-a", {"html"}},
      {"Files pattern for other names", {"<Files \"*.html\">\nHeader set X-A \"html\"\n</Files>\n"}, "/dir/page.txt",
       200, {}, "x-a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectoryChain chain = chain_of(c.levels);
    HttpResponse response = response_with(c.status, c.before);
    apply_response_policy(response, chain, c.path);
    EXPECT_EQ(values_of(response, c.header), c.after);
    // Checked for every row, whatever header it is about: exactly one nosniff value must remain,
    // also on errors and after an unset.
    EXPECT_EQ(values_of(response, "x-content-type-options"), std::vector<std::string>{"nosniff"});
  }
}

// Expires and the max-age in Cache-Control are computed together from one rule, so most checks
// look at one or both of them after a single pass of the policy.
TEST(ResponsePolicy, Expiry) {
  const std::string access = "ExpiresActive On\nExpiresDefault \"access plus 1 hour\"\n";
  // Builds a new response for each call, so no call sees headers left by another. The pair holds
  // the Expires values first and the Cache-Control values second.
  const auto expiry = [](const DirectoryChain& chain, unsigned status,
                         std::vector<std::pair<std::string, std::string>> fields) {
    HttpResponse response = response_with(status, std::move(fields));
    apply_response_policy(response, chain, "/a.txt");
    return std::pair{values_of(response, "expires"), values_of(response, "cache-control")};
  };
  const DirectoryChain chain = chain_of({access});
  const std::pair<std::string, std::string> plain{"content-type", "text/plain"};

  auto [expires, cache_control] = expiry(chain, 200, {plain});
  // A fatal check, because the next statement reads the first element.
  ASSERT_EQ(expires.size(), 1u);
  const std::optional<std::int64_t> at = parse_http_date(expires[0]);
  // The clock is read after the policy has run, so the difference can fall a little short of 3600.
  // The tolerance of two seconds below absorbs that and the rounding to whole seconds.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(at);
  EXPECT_NEAR(static_cast<double>(*at - now), 3600.0, 2.0);
  EXPECT_EQ(cache_control, std::vector<std::string>{"max-age=3600"});

  // The new max-age is joined to the existing value in the same field, not added as a second one.
  EXPECT_EQ(expiry(chain, 200, {plain, {"cache-control", "no-cache"}}).second,
            std::vector<std::string>{"no-cache, max-age=3600"});
  // A max-age that is already there wins, in any letter case, but Expires is still added.
  const auto kept = expiry(chain, 200, {plain, {"cache-control", "Max-Age=60"}});
  EXPECT_EQ(kept.second, std::vector<std::string>{"Max-Age=60"});
  EXPECT_EQ(kept.first.size(), 1u);
  // Only successful responses with a readable content type, and no existing Expires.
  EXPECT_TRUE(expiry(chain, 304, {plain}).first.empty());
  EXPECT_TRUE(expiry(chain, 404, {plain}).first.empty());
  // With no content type the response gets no expiry, although the default rule names no type.
  EXPECT_TRUE(expiry(chain, 200, {}).first.empty());
  // An existing Expires is kept even when its value is not a date.
  EXPECT_EQ(expiry(chain, 200, {plain, {"expires", "0"}}).first, std::vector<std::string>{"0"});
  // ExpiresByType wins over the default for its media type, by the type before ';'.
  const DirectoryChain by_type = chain_of({access, "ExpiresByType text/plain \"access plus 2 hours\"\n"});
  // Two hours are 7200 seconds, against 3600 from the default. The level with the type rule does
  // not switch expiry on itself; that carries over from the level above.
  EXPECT_EQ(expiry(by_type, 200, {{"content-type", "text/plain; charset=utf-8"}}).second,
            std::vector<std::string>{"max-age=7200"});
  // The modification base: from Last-Modified; in the past gives max-age=0; without it nothing.
  const DirectoryChain modification = chain_of({"ExpiresActive On\nExpiresDefault \"modification plus 1 day\"\n"});
  // One day after 1 January 2024 is 2 January, which has long passed. Expires still shows that
  // date, while max-age stops at 0 and does not go negative.
  const auto past = expiry(modification, 200, {plain, {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  EXPECT_EQ(past.first, std::vector<std::string>{"Tue, 02 Jan 2024 00:00:00 GMT"});
  EXPECT_EQ(past.second, std::vector<std::string>{"max-age=0"});
  // Without a readable Last-Modified there is no base to count from, and the current time is not
  // used in its place.
  EXPECT_TRUE(expiry(modification, 200, {plain}).first.empty());
  EXPECT_TRUE(expiry(modification, 200, {plain, {"last-modified", "not a date"}}).first.empty());
  // ExpiresActive Off in a deeper level turns it off.
  EXPECT_TRUE(expiry(chain_of({access, "ExpiresActive Off\n"}), 200, {plain}).first.empty());
}

}  // namespace
}  // namespace kestro
