/*
 * Checks the rules for serving a plain file, from its length and modification time to the bytes
 * sent. Those two facts give the ETag, the Last-Modified date and the version under which a cached
 * record is found; conditional headers, media types and sharing rules then decide the answer. A
 * record either carries the body or keeps the source file open, and window readers bound what is
 * read from a file. The counts of open record files and kept buffers outlive a single test, so
 * tests using them take a baseline first and compare differences. Files come from a temporary
 * directory made by each test that needs one.
 */
#include "request/static_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <vector>

#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Seconds since 1970: 19723 days of 86400 seconds make 1704067200. Validators, dates and cache
// versions below share it, so their expected texts describe the same instant.
constexpr std::int64_t jan_1_2024 = 1704067200;

TEST(StaticValidators, WeakEtagsFromLengthAndNanoseconds) {
  struct Case {
    std::uint64_t length;
    FileTime modified;
    std::string suffix;
    std::string etag;
  };
  // The tag is the length, then the time in nanoseconds, both in lower-case hex: 1234 is 4d2, and
  // 1704067200 seconds times 10^9 is 17a6101701650000. Half a second adds 1dcd6500, which gives
  // the ending 1f326500. A suffix goes inside the closing quote, so the gzip form is a tag of its
  // own. The last row's time is over the signed 64-bit maximum, so its product must be treated as
  // unsigned.
  const std::vector<Case> cases = {
      {1234, {jan_1_2024, 0}, "", "W/\"4d2-17a6101701650000\""},
      {1234, {jan_1_2024, 500000000}, "", "W/\"4d2-17a610171f326500\""},
      {0, {jan_1_2024, 0}, "", "W/\"0-17a6101701650000\""},
      {0, {0, 0}, "", "W/\"0-0\""},
      {1234, {jan_1_2024, 0}, "-gzip", "W/\"4d2-17a6101701650000-gzip\""},
      {UINT64_MAX, {10413792000, 999999999}, "-gzip", "W/\"ffffffffffffffff-908538a67868c9ff-gzip\""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_weak_etag(c.length, c.modified, c.suffix).view(), c.etag);

  // HTTP dates have whole seconds, so the nanoseconds are dropped, not rounded: .999999999 stays
  // in the same second. One nanosecond before 1970 gives no value at all rather than second 0 or
  // -1.
  EXPECT_EQ(*modification_seconds({jan_1_2024, 999999999}), jan_1_2024);
  EXPECT_FALSE(modification_seconds({-1, 999999999}));
}

TEST(StaticValidators, HttpDatesInAllThreeForms) {
  // The dates cover the epoch itself, a leap day in a year divisible by 400, and the last second
  // that still has a four-digit year.
  EXPECT_EQ(format_http_date(jan_1_2024).view(), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(format_http_date(0).view(), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(784111777).view(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(951782400).view(), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(253402300799).view(), "Fri, 31 Dec 9999 23:59:59 GMT");
  // The same second twice, then others between repeats: each text is the one of its own second.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(format_http_date(784111777).view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(784111777).view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(784111778).view(), "Sun, 06 Nov 1994 08:49:38 GMT");
    EXPECT_EQ(format_http_date(0).view(), "Thu, 01 Jan 1970 00:00:00 GMT");
  }

  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // Parsing is strict about layout, letter case and the zone text, and the weekday must fit the
  // date. The third form pads the day to two places, so "Nov  6" and "Nov 06" pass while "Nov 6"
  // does not. Two-digit years split at 70: 94 is 1994, 70 is 1970 and 24 is 2024. An entity tag in
  // place of a date yields no value.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Mon, 01 Jan 2024 00:00:00 GMT", jan_1_2024},
      {"Monday, 01-Jan-24 00:00:00 GMT", jan_1_2024},  // 00-69 are 20xx
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Mon Jan  1 00:00:00 2024", jan_1_2024},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},          // parses; callers refuse dates before 1970
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sat, 06 Nov 1994 08:49:37 GMT", std::nullopt},   // wrong weekday
      {"Tue, 29 Feb 2001 00:00:00 GMT", std::nullopt},   // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"\"W/\\\"abc\\\"\"", std::nullopt},
      {"W/\"4d2-17a6101701650000\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

TEST(StaticValidators, HeaderTextAndCacheControl) {
  // Tab and printable ASCII pass through unchanged, and an empty value stays a value, distinct
  // from an absent header.
  EXPECT_EQ(header_value_text(std::string_view("a\tb ~")), "a\tb ~");
  EXPECT_EQ(header_value_text(std::string_view("")), "");
  EXPECT_FALSE(header_value_text(std::nullopt));
  EXPECT_FALSE(header_value_text(std::string_view("caf\xC3\xA9")));
  EXPECT_FALSE(header_value_text(std::string_view("a\x7F")));
  // The explicit length of 3 keeps the NUL inside the view. Without it the text would end at "a"
  // and the refusal would not be tested.
  EXPECT_FALSE(header_value_text(std::string_view("a\0b", 3)));
  EXPECT_FALSE(header_value_text(std::string_view("a\r\nb")));

  // The directive is found among others, but its letter case counts: "No-Cache" does not forbid
  // the cache here.
  EXPECT_TRUE(request_forbids_cache(std::string_view("max-age=0, no-cache")));
  EXPECT_TRUE(request_forbids_cache(std::string_view("no-store")));
  EXPECT_FALSE(request_forbids_cache(std::string_view("No-Cache")));
  EXPECT_FALSE(request_forbids_cache(std::nullopt));
}

TEST(StaticValidators, EntityTagListsMatchWeaklyItemByItem) {
  const std::string etag = "W/\"4d2-17a6101701650000\"";
  struct Case {
    std::optional<std::string_view> list;
    bool matches;
  };
  // A leading W/ is ignored on either side, even when repeated, but the quotes belong to the tag
  // and its hex digits are compared by case. A star matches as an item of a list too. Empty items
  // match nothing, so ",,," behaves like an absent header.
  const std::vector<Case> cases = {
      {"*", true},
      {"W/\"4d2-17a6101701650000\"", true},
      {"\"4d2-17a6101701650000\"", true},  // the tag without its W/
      {"W/W/\"4d2-17a6101701650000\"", true},
      {"\"a\", \"b\" ,  W/\"4d2-17a6101701650000\"  , \"c\"", true},
      {"\"x\",*", true},
      {"\"4d2-17a6101701650000-gzip\"", false},
      {"\"4D2-17A6101701650000\"", false},
      {"4d2-17a6101701650000", false},
      {"", false},
      {",,,", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Both functions are held to the same table, so a change to the matching rules of one must
    // keep the other in step.
    EXPECT_EQ(if_none_match_matches(c.list, etag), c.matches) << c.list.value_or("(none)");
    EXPECT_EQ(etag_list_matches(c.list, etag), c.matches) << c.list.value_or("(none)");
  }
}

TEST(StaticValidators, ConditionalRequests) {
  const std::string etag = "W/\"4d2-17a6101701650000\"";
  using O = ConditionalOutcome;
  // The flag has_if_none_match is separate from the value because a header can be present with no
  // usable text. The "inm junk" row sets only the flag, and the future date beside it must still
  // be ignored.
  struct Case {
    std::string name;
    ConditionalHeaders headers;
    O outcome;
  };
  using H = ConditionalHeaders;
  // The file's time is second 1704067200. A date equal to it or later means the client's copy is
  // current; one second less, 1704067199, means the body is sent. An unreadable date or one before
  // 1970 also leads to sending, so a bad header costs a transfer and never leaves a client with a
  // stale copy.
  const std::vector<Case> cases = {
      {"nothing", {}, O::send},
      {"inm star", H{.has_if_none_match = true, .if_none_match = "*"}, O::not_modified},
      {"inm exact", H{.has_if_none_match = true, .if_none_match = etag}, O::not_modified},
      {"inm other", H{.has_if_none_match = true, .if_none_match = "\"zzz\""}, O::send},
      // If-Modified-Since counts only without If-None-Match.
      {"inm other, ims future",
       H{.has_if_none_match = true, .if_none_match = "\"zzz\"", .if_modified_since = "Fri, 01 Jan 2100 00:00:00 GMT"},
       O::send},
      {"inm junk, ims future", H{.has_if_none_match = true, .if_modified_since = "Fri, 01 Jan 2100 00:00:00 GMT"},
       O::send},
      {"ims equal", H{.if_modified_since = "Mon, 01 Jan 2024 00:00:00 GMT"}, O::not_modified},
      {"ims later", H{.if_modified_since = "Tue, 02 Jan 2024 00:00:00 GMT"}, O::not_modified},
      {"ims one second early", H{.if_modified_since = "Sun, 31 Dec 2023 23:59:59 GMT"}, O::send},
      {"ims junk", H{.if_modified_since = "yesterday"}, O::send},
      {"ims before 1970", H{.if_modified_since = "Wed, 31 Dec 1969 23:59:59 GMT"}, O::send},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_cache_validators(c.headers, etag, jan_1_2024), c.outcome) << c.name;
}

TEST(StaticMediaTypes, ByExtensionIgnoringCase) {
  struct Case {
    std::string path;
    std::string type;
  };
  // What counts is the text after the last dot of the last path component: "a.tar.gz" is looked up
  // as gz, and the dot in "dir.d/file" belongs to the directory. Whatever has no known extension
  // falls back to application/octet-stream.
  const std::vector<Case> cases = {
      {"index.html", "text/html"},          {"a/INDEX.HTML", "text/html"},
      {"x.htm", "text/html"},               {"s.css", "text/css"},
      {"app.js", "text/javascript"},        {"app.mjs", "application/javascript"},
      {"d.json", "application/json"},       {"i.svg", "image/svg+xml"},
      {"f.xml", "text/xml"},                {"r.txt", "text/plain"},
      {"m.wasm", "application/wasm"},       {"f.woff2", "font/woff2"},
      {"a.tar.gz", "application/gzip"},     {"p.png", "image/png"},
      {"report", "application/octet-stream"}, {".htaccess", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"}, {"..", "application/octet-stream"},
      {"a.", "application/octet-stream"},   {"x.unknownext", "application/octet-stream"},
      {"..js", "text/javascript"},          {"a/b.c/", "application/octet-stream"},
      {std::string("x.\xFF"), "application/octet-stream"},
      // Extensions of unusual shape: signs, digits first, underscores, the first and last rows,
      // a near miss of a known one, and lengths around the 32 bytes a key may have.
      {"backup.~", "application/x-trash"},   {"x.%", "application/x-trash"},
      {"a.7Z", "application/x-7z-compressed"}, {"m.X_B", "model/vnd.parasolid.transmit.binary"},
      {"m.xmt_bin", "model/vnd.parasolid.transmit.binary"}, {"a.zsT", "application/zstd"},
      {"a.pn", "application/octet-stream"},  {"a.pngx", "application/octet-stream"},
      {"a." + std::string(32, 'x'), "application/octet-stream"},
      {"a." + std::string(33, 'p'), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
  // A configured type wins over the extension, and only its absence lets the path decide.
  EXPECT_EQ(content_type_with_override(std::string_view("text/x-custom"), "a.js"), "text/x-custom");
  EXPECT_EQ(content_type_with_override(std::nullopt, "a.js"), "text/javascript");

  // The table is sorted with no key twice (a second row would never be found) and lower case.
  for (std::size_t i = 1; i < detail::mime_row_count; ++i)
    ASSERT_LT(detail::mime_rows[i - 1].extension, detail::mime_rows[i].extension);
  // Every row is found through the index, whatever the case of the request's extension, and a key
  // with a byte more finds none.
  for (std::size_t i = 0; i < detail::mime_row_count; ++i) {
    const detail::MimeRow& row = detail::mime_rows[i];
    std::string upper(row.extension);
    // Upper-cases ASCII letters alone, so digits and signs in a key stay as they are and the
    // result does not depend on the locale.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    ASSERT_EQ(content_type_for_path("f." + std::string(row.extension)), row.type) << row.extension;
    ASSERT_EQ(content_type_for_path("dir/f." + upper), row.type) << upper;
    // The hash is taken of the longer key itself, so whichever row it leads to, the lookup must
    // compare the whole key and refuse it.
    const std::string longer = std::string(row.extension) + "\x01";
    ASSERT_EQ(detail::find_mime_row(longer, detail::mime_key_hash(longer)), nullptr) << row.extension;
  }
  for (std::size_t i = 0; i < detail::mime_row_count; ++i) {
    // Requests match in either case against lower-case keys, so a row holding a capital letter
    // could not be reached. The type must be fit for a header, since it is sent as Content-Type.
    for (char c : detail::mime_rows[i].extension) ASSERT_FALSE(c >= 'A' && c <= 'Z');
    ASSERT_TRUE(is_valid_header_value(detail::mime_rows[i].type));
  }
  // The loops above pass trivially on an empty or truncated table; this bound makes them mean
  // something.
  EXPECT_GT(detail::mime_row_count, 1000u);

  // Unlike the media type lookup, this test compares exact lower-case text, so "HTML" is refused,
  // and it uses a short list of its own in which "htm" does not appear.
  for (std::string e : {"html", "css", "mjs", "js", "json", "svg", "xml", "txt"}) EXPECT_TRUE(is_compressible_extension(e));
  for (std::string e : {"png", "HTML", "htm", "wasm", ""}) EXPECT_FALSE(is_compressible_extension(e));
}

TEST(StaticCache, RecordsCarryTheirHeaderValues) {
  const std::string etag = "W/\"5-17a6101701650000\"";
  // The header texts are made once, when the record is built: the length of "hello" becomes "5"
  // and the time becomes its HTTP date, ready for later responses to use.
  auto record = build_cached_representation("hello", etag, jan_1_2024, "docs/a.css", "text/css");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->body, "hello");
  EXPECT_EQ((*record)->content_length, "5");
  EXPECT_EQ((*record)->etag, etag);
  EXPECT_EQ((*record)->last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ((*record)->content_type, "text/css");
  EXPECT_EQ((*record)->path, "docs/a.css");

  // Failures come in two grades. A path over 256 bytes or a type with a control byte only leaves
  // the record without a stored content type, while an ETag that cannot be a header value means no
  // record at all.
  EXPECT_FALSE((*build_cached_representation("", etag, 0, std::string(257, 'a'), "text/css"))->content_type);
  EXPECT_TRUE((*build_cached_representation("", etag, 0, std::string(256, 'a'), "text/css"))->content_type);
  EXPECT_FALSE((*build_cached_representation("", etag, 0, "a", "text/\x01"))->content_type);
  EXPECT_FALSE(build_cached_representation("x", "W/\"\n\"", 0, "a", "text/css"));
}

TEST(StaticCache, KeysValidatorsAndEntries) {
  // The root and the path are joined by a colon, and the compressed form adds a suffix, so both
  // forms of one file can be cached side by side under different keys.
  EXPECT_EQ(static_cache_key("/srv/www", "a/b.css"), "/srv/www:a/b.css");
  EXPECT_EQ(gzip_cache_key("/srv/www", "a/b.css"), "/srv/www:a/b.css:dynamic-gzip");

  BoundedCache cache(1000, 10);
  auto record = *build_cached_representation("body", "W/\"4-0\"", 0, "a", "text/plain");
  // The validator is stored with the entry and stands for the file's version, length and
  // nanosecond time; the key alone says nothing about whether the content is current.
  const auto v1 = static_cache_validator(4, {jan_1_2024, 0});
  gzip_cache_insert(cache, "k", v1, record, 4);
  EXPECT_EQ(gzip_cache_get(cache, "k", v1), record);
  // A touched file (new modification time, same second) is a different version.
  EXPECT_FALSE(gzip_cache_get(cache, "k", static_cache_validator(4, {jan_1_2024, 1})));
  // The failed lookup also removed the outdated entry, which is why the same record has to be
  // inserted again before clearing can report 1.
  EXPECT_EQ(cache.stats().entries, 0u);
  gzip_cache_insert(cache, "k", v1, record, 4);
  EXPECT_EQ(clear_gzip_cache(cache), 1u);
  EXPECT_EQ(record->body, "body");  // a value outlives its entry
}

// A record answers only for the file it was read from, unchanged: any one fact that differs
// makes it another file or a changed one.
TEST(StaticCache, RecordSourcesMatchOnlyTheirFileUnchanged) {
  FileFacts read;
  read.identity = {7, 1234};
  read.size = 100;
  read.modified_ns = 1704067200'000'000'000;
  read.changed_ns = 1704067201'000'000'000;
  // No handle is passed, so the source holds only facts, and those alone must be enough to
  // recognise the file.
  const RecordSource source = record_source(read);
  EXPECT_FALSE(source.handle);
  EXPECT_TRUE(record_source_matches(source, read));
  struct Case {
    const char* what;
    void (*change)(FileFacts&);
  };
  const Case cases[] = {
      {"another inode (put in its place)", [](FileFacts& f) { f.identity.inode += 1; }},
      {"another device", [](FileFacts& f) { f.identity.device += 1; }},
      {"another length", [](FileFacts& f) { f.size += 1; }},
      {"written (modification time)", [](FileFacts& f) { f.modified_ns += 1; }},
      {"changed, time set back (change time)", [](FileFacts& f) { f.changed_ns += 1; }},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy for each case, so exactly one fact differs and a fact left out of
    // the comparison shows up under its own name.
    FileFacts now = read;
    c.change(now);
    EXPECT_FALSE(record_source_matches(source, now)) << c.what;
  }
}

// Records keep their files open only up to a bound for the whole process, a quarter of the
// descriptor limit; a source past it keeps none, and every one closed gives its place back.
TEST(StaticCache, RecordFilesKeptOpenAreBounded) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The bound is at least 1 and at most 8192, whatever the descriptor limit. With a soft limit of
  // 1024 it may be 256 at most; an unlimited setting has no quarter to compare with, hence the
  // condition below.
  const std::size_t limit = record_files_limit();
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, 8192u);
  if (files.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(limit, files.rlim_cur / 4);
  }

  testing::TempDir dir;
  const auto path = dir.write("big.bin", std::string(10, 'x'));
  // Each call opens a descriptor of its own. The check is not a fatal one because gtest's ASSERT
  // macros need a function returning void, and this lambda returns the handle.
  auto open_file = [&path] {
    Result<FileHandle> file = open_regular_file(path.string());
    EXPECT_TRUE(file);
    return std::make_shared<const FileHandle>(std::move(*file));
  };
  const std::size_t before = record_files_open();
  std::vector<RecordSource> sources;
  int kept = 0;
  // Goes five past the bound. With a bound of 256 and none open before, 261 sources are made, 256
  // keep their handle and the last five have none.
  for (std::size_t i = 0; i < limit + 5; ++i) {
    sources.push_back(record_source(FileFacts{}, open_file()));
    if (sources.back().handle) ++kept;
  }
  EXPECT_EQ(kept, static_cast<int>(limit - before));
  EXPECT_EQ(record_files_open(), limit);
  // A copy of the handle held by a response keeps the file (and its place) after the record goes.
  std::shared_ptr<const FileHandle> in_flight = sources.front().handle;
  const int fd = in_flight->fd();
  // Drops the record's reference while in_flight still holds the file, so neither the descriptor
  // nor its place in the count may be released yet.
  sources.erase(sources.begin());
  EXPECT_EQ(record_files_open(), limit);
  // fcntl returns -1 for a closed descriptor, so a result of zero or more shows that the file is
  // still open.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  in_flight.reset();
  EXPECT_EQ(record_files_open(), limit - 1);
  // The freed place can be taken at once. This source is a temporary, so it gives the place back
  // at the end of the statement.
  EXPECT_TRUE(record_source(FileFacts{}, open_file()).handle);
  sources.clear();
  EXPECT_EQ(record_files_open(), before);
}

// Counts this process's descriptors through Linux's /proc. The directory being listed has a
// descriptor too and is included in each count, so only differences between two calls are
// meaningful.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A record of a file holds no bytes (the cache counts none for it) but keeps the file open while
// it is in the cache: every way it leaves (evicted, replaced, found stale, purged) closes the
// file, unless a response still holds it.
TEST(StaticCache, FileRecordsCloseTheirFilesWhenTheyLeaveTheCache) {
  testing::TempDir dir;
  const auto path = dir.write("big.bin", std::string(100 * 1024, 'x'));
  // Room for 1024 bytes and two entries. The file has 102400 bytes, so its record fits only
  // because it is charged as zero, and it is the entry count that forces evictions below.
  BoundedCache cache(1024, 2);
  const auto validator = static_cache_validator(100 * 1024, {jan_1_2024, 0});
  // When this returns, the local handle is gone and the cached record holds the only reference, so
  // a descriptor count tells directly which records are alive. The ASSERT macros leave just the
  // lambda, not the test.
  auto insert = [&](std::string key) {
    Result<FileHandle> file = open_regular_file(path.string());
    ASSERT_TRUE(file);
    Result<FileFacts> facts = file_facts(*file);
    ASSERT_TRUE(facts);
    auto handle = std::make_shared<const FileHandle>(std::move(*file));
    auto record = build_file_record(record_source(*facts, handle), "W/\"19000-0\"", jan_1_2024, "big.bin",
                                    "application/octet-stream");
    ASSERT_TRUE(record);
    EXPECT_TRUE((*record)->of_file);
    EXPECT_EQ((*record)->content_length, "102400");
    EXPECT_TRUE((*record)->body.view().empty());
    ASSERT_TRUE((*record)->source && (*record)->source->handle);
    // The last argument is the size charged to the cache: zero here, as the bytes stay in the
    // file.
    gzip_cache_insert(cache, std::move(key), validator, std::move(*record), 0);
  };
  const std::size_t before = open_descriptors();
  const std::size_t records_before = record_files_open();
  insert("a");
  insert("b");
  // From here the count follows the entries: a and b give 2, c in place of a leaves 2, a second c
  // in place of the first leaves 2, and the stale lookup of b leaves 1. A file not closed on one
  // of these ways out would show as one too many.
  EXPECT_EQ(open_descriptors(), before + 2);
  EXPECT_EQ(record_files_open(), records_before + 2);
  EXPECT_EQ(cache.stats().bytes, 0u);
  insert("c");  // evicts a
  EXPECT_EQ(open_descriptors(), before + 2);
  insert("c");  // replaces c
  EXPECT_EQ(open_descriptors(), before + 2);
  EXPECT_FALSE(gzip_cache_get(cache, "b", static_cache_validator(1, {jan_1_2024, 0})));  // stale: b goes
  EXPECT_EQ(open_descriptors(), before + 1);
  std::shared_ptr<const CachedRepresentation> held = gzip_cache_get(cache, "c", validator);
  ASSERT_TRUE(held);
  // Only c is left to clear, since b went with its stale lookup. The reference in held then keeps
  // the file open without any cache entry.
  EXPECT_EQ(clear_gzip_cache(cache), 1u);
  EXPECT_EQ(open_descriptors(), before + 1);  // the response's reference
  held.reset();  // no thread keeps it beyond that
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(record_files_open(), records_before);
}

// Lookup keys built in place are the stored keys, on both sides of the in-place capacity.
TEST(StaticCache, LookupKeysEqualStoredKeysAtAnyLength) {
  // The root and colon take 9 bytes and the gzip suffix 13. A whole-file key thus reaches 320
  // bytes at path length 311, a gzip key at 298, and the neighbouring lengths fall just below and
  // above that size.
  for (std::size_t path_length : {0, 1, 297, 298, 299, 310, 311, 312, 2000}) {
    const std::string root = "/srv/www";
    const std::string path(path_length, 'p');
    SCOPED_TRACE(path_length);
    // The view is compared within the expression that creates the key, because the temporary that
    // owns the text is gone after it.
    EXPECT_EQ(CacheKeyText(root, path, CacheKeyText::Kind::whole_file).view(), static_cache_key(root, path));
    EXPECT_EQ(CacheKeyText(root, path, CacheKeyText::Kind::gzip).view(), gzip_cache_key(root, path));
  }
}

// Read buffers of the common sizes round up to a few classes and are reused by the thread that
// let them go; others are allocated as they are.
TEST(StaticCache, RecordBuffersOfCommonSizesAreReused) {
  // Sizes up to 16384 and above 1048576 are kept exact. In between, the pairs fit steps of a
  // quarter of the power of two below: 16385 goes up by 4096 to 20480, and 150000 lies above
  // 131072, so one step of 32768 gives 163840.
  const std::vector<std::pair<std::size_t, std::size_t>> capacities = {
      {0, 0},           {100, 100},         {16384, 16384},     {16385, 20480},     {20480, 20480},
      {20481, 24576},   {32768, 32768},     {32769, 40960},     {150000, 163840},   {1048576, 1048576},
      {1048577, 1048577}, {5000000, 5000000}};
  for (const auto& [size, capacity] : capacities) EXPECT_EQ(record_buffer_capacity(size), capacity) << size;

  const char* first = nullptr;
  const std::size_t kept_before = record_buffers_kept();
  {
    RecordBytes bytes = RecordBytes::uninitialized(40000);
    EXPECT_EQ(bytes.size(), 40000u);
    // The address is remembered only to be compared later; it is not read through once the buffer
    // has been let go.
    first = bytes.data();
  }
  const std::size_t kept = record_buffers_kept();
  EXPECT_GE(kept, 40960u);
  // Not kept_before plus 40960: if the thread already kept a buffer of this class, the block above
  // took that one and gave it back, leaving the total as it was.
  EXPECT_GE(kept, kept_before);
  {
    // 38000 and 40000 both round up to 40960, so the buffer just let go serves again. It leaves
    // the kept total while in use, and the size reported is the one asked for, not the capacity.
    RecordBytes again = RecordBytes::uninitialized(38000);  // the same class
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.size(), 38000u);
    EXPECT_EQ(record_buffers_kept(), kept - 40960);
  }
  // What is kept stays bounded however many buffers are let go at once.
  {
    std::vector<RecordBytes> many;
    // Each buffer takes 1048576 bytes, so 64 MiB are let go together when the vector ends, against
    // the 8 MiB that may stay.
    for (int i = 0; i < 64; ++i) many.push_back(RecordBytes::uninitialized(1000000));
  }
  EXPECT_LE(record_buffers_kept(), std::size_t{8} * 1024 * 1024);
}

TEST(StaticCache, WhoMayShare) {
  // The header name is compared whole and ignoring case in both functions. The value is where they
  // differ: "No-Store" forbids sharing when a policy sets it, but not when it comes from a file's
  // header edit.
  EXPECT_TRUE(file_header_edit_forbids_sharing("Cache-Control", std::string_view("private, max-age=60")));
  EXPECT_TRUE(file_header_edit_forbids_sharing("cache-control", std::string_view("no-store")));
  EXPECT_FALSE(file_header_edit_forbids_sharing("cache-control", std::string_view("No-Store")));
  EXPECT_FALSE(file_header_edit_forbids_sharing("cache-control", std::nullopt));
  EXPECT_FALSE(file_header_edit_forbids_sharing("x-cache-control", std::string_view("private")));
  EXPECT_TRUE(policy_header_edit_forbids_sharing("CACHE-CONTROL", std::string_view("No-Store")));
  EXPECT_FALSE(policy_header_edit_forbids_sharing("cache-control", std::string_view("public")));

  // The default facts must be eligible by themselves; otherwise the refusals below would prove
  // nothing about the single fact each one changes.
  const SharingFacts base{};
  EXPECT_TRUE(shared_cache_eligible(base));
  auto with = [&](auto change) {
    SharingFacts f = base;
    change(f);
    return shared_cache_eligible(f);
  };
  EXPECT_FALSE(with([](SharingFacts& f) { f.file_headers_forbid_sharing = true; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.cache_enabled = false; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.length = f.max_file_bytes + 1; }));
  // The size bound is inclusive: a file of exactly max_file_bytes may be shared, one byte more may
  // not.
  EXPECT_TRUE(with([](SharingFacts& f) { f.length = f.max_file_bytes; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.status = 206; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.has_authorization = true; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.has_cookie = true; }));
  EXPECT_FALSE(with([](SharingFacts& f) { f.cache_control = "no-cache"; }));
  EXPECT_TRUE(with([](SharingFacts& f) { f.cache_control = "No-Cache"; }));
}

TEST(StaticFiles, WindowsAndRanges) {
  // The end is inclusive, so 10 bytes run from 0 to 9. An empty file keeps end 0, because 0 - 1
  // would wrap around to the largest unsigned value; its length of 0 is what marks it as empty.
  EXPECT_EQ(full_window(10), (FileWindow{0, 9, 10, 200}));
  EXPECT_EQ(full_window(0), (FileWindow{0, 0, 0, 200}));
  EXPECT_EQ(content_range_text(FileWindow{7, 9, 3, 206}, 10).view(), "bytes 7-9/10");
  // The largest length there is: the inclusive end is one less than the total, and the text must
  // hold both 20-digit numbers uncut.
  EXPECT_EQ(content_range_text(FileWindow{0, UINT64_MAX - 1, UINT64_MAX, 206}, UINT64_MAX).view(),
            "bytes 0-18446744073709551614/18446744073709551615");
  EXPECT_EQ(unsatisfied_range_text(10).view(), "bytes */10");
  EXPECT_EQ(u64_text(0).view(), "0");
}

TEST(StaticFiles, WindowReadsNeverPassTheWindowOrEndEarly) {
  testing::TempDir tmp;
  const auto path = tmp.write("f.txt", "0123456789");
  auto file = open_regular_file(path.string());
  ASSERT_TRUE(file);
  // Smaller than the windows read below, so ten bytes need at least three reads and the reader has
  // to carry its position from one to the next.
  char buffer[4];
  auto read_all = [&](WindowReader reader) -> Result<std::string> {
    // A failed read ends the lambda with its error and drops the bytes gathered so far, so a
    // caller cannot take a partial body for a whole one.
    std::string out;
    while (!reader.done()) out.append(buffer, KESTRO_TRY(reader.read(*file, buffer)));
    return out;
  };
  EXPECT_EQ(*read_all(WindowReader(0, 10, static_file_changed)), "0123456789");
  EXPECT_EQ(*read_all(WindowReader(7, 3, static_file_changed)), "789");
  // A window of length zero is done before the first read.
  EXPECT_EQ(*read_all(WindowReader(3, 0, static_file_changed)), "");

  // The file grows: the window still ends where it was declared.
  tmp.write("f.txt", "0123456789abcdef");
  // The handle opened at the start is still used and sees the new content. Offsets 8 to 11 give
  // "89ab", though four more bytes follow.
  EXPECT_EQ(*read_all(WindowReader(8, 4, static_file_changed)), "89ab");
  // The file shrinks: the body fails instead of ending short.
  tmp.write("f.txt", "01234");
  // Only five of the ten declared bytes exist now. The error carries the text given to the reader,
  // so each kind of response can name its own failure.
  auto shrunk = read_all(WindowReader(0, 10, "range file changed"));
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().message(), "range file changed");
  // The window starts beyond the end of the file, so the very first read already finds nothing and
  // fails.
  auto past = read_all(WindowReader(20, 1, static_file_changed));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "static file changed");
}

TEST(StaticFiles, PhpBackupSources) {
  // A name counts when a backup ending directly follows a PHP extension, as ".bak" follows ".php";
  // served as plain files, such copies would show the source.
  for (std::string p : {"wp-config.php~", "a/b.phtml.save", "x.php.bak", "x.phar.orig", "x.php8.old", "x.php3.swp"})
    EXPECT_TRUE(is_php_backup_source(p)) << p;
  // Each name breaks one part of the rule: no PHP extension before the ending, "php6" which is not
  // among the known ones, no backup ending at all, or another extension after it.
  for (std::string p : {"notes.txt.bak", "x.php6.bak", "x.php", "x.bak", "php~", "x.php.bak.gz"})
    EXPECT_FALSE(is_php_backup_source(p)) << p;
  // Methods are compared by exact case, so "get" is refused like an unknown method.
  EXPECT_TRUE(static_method_allowed("GET"));
  EXPECT_TRUE(static_method_allowed("HEAD"));
  for (std::string m : {"get", "POST", "OPTIONS", "PUT", ""}) EXPECT_FALSE(static_method_allowed(m)) << m;
}

TEST(StaticFiles, DirectoryIndexIsTheFirstRegularFile) {
  testing::TempDir tmp;
  tmp.write("www/docs/index.html", "i");
  tmp.mkdir("www/docs/index.php");  // a directory of that name does not count
  tmp.write("www/index.htm", "root");
  fs::create_symlink("../../elsewhere.html", tmp.path() / "www/docs/default.html");
  // The link's target does exist, so default.html is passed over because it leads out of the root
  // and not because it is broken.
  tmp.write("elsewhere.html", "outside");
  auto root = open_directory((tmp.path() / "www").string());
  ASSERT_TRUE(root);
  LookupMemo memo;
  const std::vector<std::string> names = {"index.php", "default.html", "index.html"};
  // Names are tried in the order given: index.php is a directory, default.html leaves the root, so
  // the third one wins. The result includes the directory prefix, which is passed with its
  // trailing slash, or empty for the root.
  EXPECT_EQ(find_directory_index(names, "docs/", memo, *root), "docs/index.html");
  // The found index stays open in the memo for the final open.
  auto opened = open_site_file_memo(memo, *root, "docs/index.html");
  ASSERT_TRUE(opened);
  // The root holds only index.htm, which is not in this list; names found in docs/ must not answer
  // for another directory through the shared memo.
  EXPECT_EQ(find_directory_index(names, "", memo, *root), std::nullopt);
  const std::vector<std::string> root_names = {"index.html", "index.htm"};
  EXPECT_EQ(find_directory_index(root_names, "", memo, *root), "index.htm");
  EXPECT_EQ(find_directory_index({}, "docs/", memo, *root), std::nullopt);
}

}  // namespace
}  // namespace kestro
