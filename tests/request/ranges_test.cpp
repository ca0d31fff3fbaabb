#include "request/ranges.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

constexpr std::int64_t new_year_2024 = 1704067200;
const std::string ten = "0123456789";

// The body a multipart plan produces for `file`, built piece by piece as a body would send it.
std::string assemble(const RangeSetPlan& plan, std::string_view boundary, const std::string& file) {
  MultipartCursor cursor(plan, boundary);
  std::string body;
  for (;;) {
    auto piece = cursor.next();
    if (piece.kind == MultipartCursor::Piece::Kind::end) break;
    if (piece.kind == MultipartCursor::Piece::Kind::text) body.append(piece.text);
    if (piece.kind == MultipartCursor::Piece::Kind::file) body.append(file.substr(piece.offset, piece.length));
  }
  EXPECT_EQ(cursor.next().kind, MultipartCursor::Piece::Kind::end);
  return body;
}

RangeDecision decide(std::optional<std::string_view> range, std::optional<std::string_view> if_range = std::nullopt,
                     std::uint64_t length = 10) {
  return decide_ranges(RangeRequest{range, if_range, length, new_year_2024}, "text/plain",
                       [] { return std::string("zorv-b"); });
}

TEST(Ranges, SingleRangesOfATenByteFile) {
  using K = RangeDecision::Kind;
  struct Case {
    std::string range;
    K kind;
    std::string content_range;  // for 206
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", K::single, "bytes 0-0/10"},     {"bytes=9-", K::single, "bytes 9-9/10"},
      {"bytes=-3", K::single, "bytes 7-9/10"},      {"bytes=-20", K::single, "bytes 0-9/10"},
      {"bytes=3-100", K::single, "bytes 3-9/10"},   {"bytes=+1-+2", K::single, "bytes 1-2/10"},
      {"bytes=0-18446744073709551615", K::single, "bytes 0-9/10"},
      {"bytes=10-", K::unsatisfiable, ""},          {"bytes=5-2", K::unsatisfiable, ""},
      {"bytes=-0", K::unsatisfiable, ""},           {"bytes=-", K::unsatisfiable, ""},
      {"bytes=abc", K::unsatisfiable, ""},          {"bytes= 1-2", K::unsatisfiable, ""},
      {"bytes=1--2", K::unsatisfiable, ""},         {"bytes=1-2 ", K::unsatisfiable, ""},
      {"bytes=++1-2", K::unsatisfiable, ""},        {"bytes=+-2", K::unsatisfiable, ""},
      {"bytes=", K::unsatisfiable, ""},             {"bytes=0x1-2", K::unsatisfiable, ""},
      {"bytes=18446744073709551616-", K::unsatisfiable, ""},  // beyond 64 bits
      {"bytes=-99999999999999999999999", K::unsatisfiable, ""},
      {"Bytes=0-1", K::full, ""},                   {"items=0-1", K::full, ""},
      {"bytes", K::full, ""},                       {"", K::full, ""},
  };
  for (const auto& c : cases) {
    auto d = decide(c.range);
    EXPECT_EQ(d.kind, c.kind) << c.range;
    if (c.kind == K::single) {
      EXPECT_EQ(d.window.status, 206) << c.range;
      EXPECT_EQ(d.window.length, d.window.last - d.window.first + 1) << c.range;
      EXPECT_EQ(content_range_text(d.window, 10).view(), c.content_range) << c.range;
    }
    if (c.kind == K::full) {
      EXPECT_EQ(d.window, full_window(10)) << c.range;
    }
  }
  EXPECT_EQ(decide(std::nullopt).kind, K::full);
  EXPECT_EQ(decide(std::string_view("bytes=0-\x01")).kind, K::full);  // no header text: ignored
  EXPECT_EQ(decide(std::string_view("bytes=0-"), std::nullopt, 0).kind, K::unsatisfiable);  // empty file
}

TEST(Ranges, RangeSetsBecomeExactMultipartBodies) {
  struct Case {
    std::string range;
    std::vector<std::string> parts;  // the bytes of each part, in order
  };
  const std::vector<Case> cases = {
      {"bytes=0-1,4-5", {"01", "45"}},
      {"bytes=0-1,5-3", {"01"}},              // the bad item is skipped
      {"bytes=0-1,", {"01"}},                 // so is an empty one
      {"bytes= 0-1 ,\t-2", {"01", "89"}},     // items are trimmed
      {"bytes=5-6,0-1", {"56", "01"}},         // not sorted
      {"bytes=0-4,5-9", {"01234", "56789"}},   // adjacent, the whole file once: not merged
      {"bytes=1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& c : cases) {
    auto d = decide(c.range);
    ASSERT_EQ(d.kind, RangeDecision::Kind::multipart) << c.range;
    ASSERT_TRUE(d.plan);
    EXPECT_EQ(d.boundary, "zorv-b");
    const std::string body = assemble(*d.plan, d.boundary, ten);
    EXPECT_EQ(body.size(), d.plan->total) << c.range;
    std::string expected;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto& part = d.plan->parts[i];
      expected += "--zorv-b\r\nContent-Type: text/plain\r\nContent-Range: bytes " + std::to_string(part.first) + "-" +
                  std::to_string(part.first + part.length - 1) + "/10\r\n\r\n" + c.parts[i] + "\r\n";
    }
    expected += "--zorv-b--\r\n";
    EXPECT_EQ(body, expected) << c.range;
  }
  EXPECT_EQ(multipart_content_type("zorv-b"), "multipart/byteranges; boundary=zorv-b");
}

TEST(Ranges, WhatARangeSetFallsBackTo) {
  using K = RangeDecision::Kind;
  EXPECT_EQ(decide("bytes=20-30,40-50").kind, K::unsatisfiable);
  EXPECT_EQ(decide("bytes=,").kind, K::unsatisfiable);
  // Nine pieces are ignored altogether; eight are honoured.
  EXPECT_EQ(decide("bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8").kind, K::full);
  EXPECT_EQ(decide("bytes=0-0,,,,,,,").kind, K::multipart);
  EXPECT_EQ(decide("bytes=0-0,,,,,,,,").kind, K::full);
  // The boundary is drawn only for a range set.
  int drawn = 0;
  auto boundary = [&] {
    ++drawn;
    return std::string("zorv-x");
  };
  decide_ranges(RangeRequest{"bytes=0-1", std::nullopt, 10, new_year_2024}, "text/plain", boundary);
  EXPECT_EQ(drawn, 0);
  decide_ranges(RangeRequest{"bytes=0-1,3-4", std::nullopt, 10, new_year_2024}, "text/plain", boundary);
  EXPECT_EQ(drawn, 1);
}

TEST(Ranges, SetsThatAskForMoreThanTheFileGetItWhole) {
  // Ranges that share a byte, or add up to more than the file, are answered once with the whole
  // file; the skipped items do not count.
  const std::vector<std::string> whole = {
      "bytes=0-0,0-0,0-0", "bytes=5-,0-9", "bytes=0-4,4-9", "bytes=0-,0-,0-,0-,0-,0-,0-,0-",
      "bytes=-1,9-9",      "bytes=2-7,3-4", "bytes=0-1,8-9,1-1", "bytes=-2,-3",
  };
  for (const auto& range : whole) {
    const RangeDecision d = decide(range);
    EXPECT_EQ(d.kind, RangeDecision::Kind::full) << range;
    EXPECT_EQ(d.window, full_window(10)) << range;
  }
  EXPECT_EQ(decide("bytes=0-1,3-4,20-30,0-1x").kind, RangeDecision::Kind::multipart);
  EXPECT_EQ(decide("bytes=0-1,3-4,20-30,1-2").kind, RangeDecision::Kind::full);
  // Eight ranges of a 16 MiB file, each the whole file: one copy, not eight.
  const std::uint64_t large = 16 * 1024 * 1024;
  const RangeDecision eight = decide("bytes=0-,0-,0-,0-,0-,0-,0-,0-", std::nullopt, large);
  EXPECT_EQ(eight.kind, RangeDecision::Kind::full);
  EXPECT_EQ(eight.window.length, large);
  // The check on its own: disjoint sets pass in any order; lengths near 2^64 never overflow it.
  auto ranges = satisfiable_ranges("bytes=8-9,0-1,x,4-5", 10);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->count, 3u);
  EXPECT_FALSE(ranges_amplify(*ranges, 10));
  EXPECT_TRUE(ranges_amplify(*ranges, 5));
  RangeList huge;
  huge.items[0] = {0, UINT64_MAX - 2};
  huge.items[1] = {UINT64_MAX - 1, UINT64_MAX - 1};
  huge.count = 2;
  EXPECT_FALSE(ranges_amplify(huge, UINT64_MAX));
  huge.items[2] = {5, 5};
  huge.count = 3;
  EXPECT_TRUE(ranges_amplify(huge, UINT64_MAX));
  EXPECT_FALSE(satisfiable_ranges("bytes=0-1", 10));  // not a set
}

TEST(Ranges, IfRangeKeepsTheRangeOnlyForADateNotBeforeTheFile) {
  using K = RangeDecision::Kind;
  struct Case {
    std::string if_range;
    K kind;
  };
  const std::vector<Case> cases = {
      {"Mon, 01 Jan 2024 00:00:00 GMT", K::single},
      {"Tue, 02 Jan 2024 00:00:00 GMT", K::single},
      {"Sun, 31 Dec 2023 23:59:59 GMT", K::full},
      {"W/\"a-17a6101701650000\"", K::full},  // an entity tag always drops the range
      {"\"a-17a6101701650000\"", K::full},
      {"Wed, 31 Dec 1969 23:59:59 GMT", K::full},
      {"garbage", K::full},
      {"", K::full},
      {"Mon, 01 Jan 2024 00:00:00 GMT\x01", K::full},
  };
  for (const auto& c : cases) EXPECT_EQ(decide("bytes=0-1", c.if_range).kind, c.kind) << c.if_range;
}

TEST(Ranges, MultipartBodiesStayBelowTheirLimit) {
  // Disjoint parts of a file above 128 MiB that come to more than the limit: refused as a set, and
  // the comma then makes the single-range reading unsatisfiable too.
  const std::uint64_t length = 20 * 1024 * 1024;
  const std::uint64_t big = 200 * 1024 * 1024;
  EXPECT_EQ(decide("bytes=0-104857599,104857600-", std::nullopt, big).kind, RangeDecision::Kind::unsatisfiable);
  EXPECT_EQ(decide("bytes=0-1,104857600-", std::nullopt, big).kind, RangeDecision::Kind::multipart);
  // Just under the limit is fine, and the declared total is exact.
  auto plan = parse_range_set("bytes=0-,0-,0-,0-,0-,0-", length, "zorv-b", "text/plain");
  ASSERT_TRUE(plan);
  std::uint64_t sum = 0;
  for (const auto& part : plan->parts) sum += part.header.size() + part.length + 2;
  EXPECT_EQ(plan->total, sum + std::string("--zorv-b--\r\n").size());
  // Parts as large as 64-bit lengths allow never overflow the total.
  EXPECT_FALSE(parse_range_set("bytes=0-,0-", UINT64_MAX, "b", "t"));
}

TEST(Ranges, HostileHeadersCostLinearWork) {
  // 32 KiB headers of commas, of digits, and of thousands of pieces: each answer comes from one
  // pass over the value, whatever it holds.
  std::string commas = "bytes=" + std::string(32768, ',');
  std::string digits = "bytes=" + std::string(32768, '9') + "-";
  std::string pieces = "bytes=";
  for (int i = 0; i < 4000; ++i) pieces += "0-0,";
  std::string reversed = "bytes=9-0,8-1,7-2,6-3,5-4,4-4,3-3,1-2";
  for (int round = 0; round < 200; ++round) {
    EXPECT_EQ(decide(commas).kind, RangeDecision::Kind::full);
    EXPECT_EQ(decide(digits).kind, RangeDecision::Kind::unsatisfiable);
    EXPECT_EQ(decide(pieces).kind, RangeDecision::Kind::full);
    auto d = decide(reversed);
    ASSERT_EQ(d.kind, RangeDecision::Kind::multipart);
    EXPECT_EQ(d.plan->parts.size(), 3u);  // 4-4, 3-3 and 1-2; the reversed ones are skipped
  }
}

TEST(Ranges, LimitAndSetHelpers) {
  EXPECT_EQ(limit_range_count(std::string_view("a,b,c,d,e,f,g,h")), "a,b,c,d,e,f,g,h");
  EXPECT_FALSE(limit_range_count(std::string_view("a,b,c,d,e,f,g,h,i")));
  EXPECT_FALSE(limit_range_count(std::nullopt));
  EXPECT_EQ(range_set_value(std::string_view("bytes=0-1,2-3")), "bytes=0-1,2-3");
  EXPECT_FALSE(range_set_value(std::string_view("bytes=0-1")));
  EXPECT_EQ(parse_single_range("bytes=2-4", 10), (ByteRange{2, 4}));
  EXPECT_FALSE(parse_single_range("bytes", 10));
  EXPECT_FALSE(parse_single_range("bytes=0-1,2-3", 10));
}

}  // namespace
}  // namespace kestro
