// Byte ranges: parsing, the multipart plan and its body order.
#include "request/ranges.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/ascii_text.hpp"
#include "common/decimal.hpp"

namespace kestro {

namespace {

constexpr std::string_view bytes_unit = "bytes=";

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.substr(0, prefix.size()) == prefix; }

// An unsigned 64-bit decimal: digits with at most one leading '+'; nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

// The part of a range after "bytes=": "a-b", "a-" or "-n".
std::optional<ByteRange> parse_range_spec(std::string_view spec, std::uint64_t length) noexcept {
  // An empty file has no byte to select, and refusing it first keeps every `length - 1` below from
  // wrapping. Refusing a comma means a range set never passes as a single range.
  if (length == 0 || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  if (!a.empty()) {
    const auto first = parse_u64(a);
    // A start at or past the end is unsatisfiable. With 1000 bytes, "1000-" gives none while
    // "999-" gives the last byte.
    if (!first || *first >= length) return std::nullopt;
    if (b.empty()) return ByteRange{*first, length - 1};
    const auto last = parse_u64(b);
    if (!last) return std::nullopt;
    // An end beyond the file is cut to the last byte: "900-5000" of 1000 bytes becomes 900..999.
    // As the start already lies inside the file, the next check catches only reversed ranges such
    // as "5-2".
    const std::uint64_t capped = std::min(*last, length - 1);
    if (*first > capped) return std::nullopt;
    return ByteRange{*first, capped};
  }
  if (b.empty()) return std::nullopt;
  const auto suffix = parse_u64(b);
  if (!suffix || *suffix == 0) return std::nullopt;
  // A suffix longer than the file selects all of it. With 1000 bytes, "-300" gives 700..999 and
  // "-5000" gives 0..999; "-0" was refused above because it selects nothing.
  return ByteRange{*suffix <= length ? length - *suffix : 0, length - 1};
}

std::string part_header(std::string_view boundary, std::string_view content_type, const ByteRange& r,
                        std::uint64_t length) {
  std::string header;
  header.reserve(boundary.size() + content_type.size() + 100);
  header.append("--").append(boundary).append("\r\nContent-Type: ").append(content_type);
  header.append("\r\nContent-Range: bytes ").append(u64_text(r.first).view()).push_back('-');
  header.append(u64_text(r.last).view()).push_back('/');
  header.append(u64_text(length).view()).append("\r\n\r\n");
  return header;
}

std::string closing_delimiter(std::string_view boundary) {
  std::string closing;
  closing.reserve(boundary.size() + 6);
  closing.append("--").append(boundary).append("--\r\n");
  return closing;
}

}  // namespace

// Counts commas without splitting, and stops at the ninth piece: seven commas pass, eight give
// none.
std::optional<std::string_view> limit_range_count(std::optional<std::string_view> range) noexcept {
  if (!range) return std::nullopt;
  std::size_t pieces = 1;
  for (char c : *range)
    if (c == ',' && ++pieces > max_range_pieces) return std::nullopt;
  return range;
}

std::optional<std::string_view> if_range_allows_range(std::optional<std::string_view> range,
                                                      std::optional<std::string_view> if_range,
                                                      std::int64_t modified_seconds) noexcept {
  if (!if_range) return range;
  const auto text = header_value_text(if_range);
  if (!text) return std::nullopt;
  const auto date = parse_http_date(*text);
  // The comparison is in whole seconds and equality keeps the range: for a file modified at second
  // 1000, a date of 1000 honours it and 999 drops it.
  if (!date || *date < 0 || *date < modified_seconds) return std::nullopt;
  return range;
}

std::optional<std::string_view> range_set_value(std::optional<std::string_view> range) noexcept {
  if (!range || range->find(',') == std::string_view::npos) return std::nullopt;
  return range;
}

std::optional<ByteRange> parse_single_range(std::string_view text, std::uint64_t file_length) noexcept {
  if (text.size() <= 5 || !starts_with(text, bytes_unit)) return std::nullopt;
  return parse_range_spec(text.substr(bytes_unit.size()), file_length);
}

// An engaged but empty list means a well-formed set with no satisfiable item; none means the value
// is not a set of 2 to 8 items at all.
std::optional<RangeList> satisfiable_ranges(std::string_view value, std::uint64_t file_length) noexcept {
  if (!starts_with(value, bytes_unit)) return std::nullopt;
  std::string_view rest = value.substr(bytes_unit.size());
  std::size_t items = 1;
  for (char c : rest)
    if (c == ',') ++items;
  // This bound also protects the fixed array: the loop below stores at most one range per item, so
  // `count` cannot pass max_range_pieces.
  if (items < 2 || items > max_range_pieces) return std::nullopt;
  RangeList ranges;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // On the last item `comma` is npos, so substr takes the whole rest. A bad item is skipped and
    // does not spoil the others.
    if (const auto range = parse_range_spec(text::trim(rest.substr(0, comma)), file_length)) {
      ranges.items[ranges.count++] = *range;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ranges;
}

// Two tests are needed, since neither implies the other. For 1000 bytes, 0-599 and 500-899 add up
// to exactly 1000 and pass the sum test, but share bytes 500..599 and are caught after sorting.
// Sorting works on a copy, so the caller's request order survives for the multipart parts.
bool ranges_amplify(const RangeList& ranges, std::uint64_t file_length) noexcept {
  // At most eight: sorted by their first byte, an overlap shows between neighbours.
  std::array<ByteRange, max_range_pieces> sorted = ranges.items;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.count, sorted.size()));
  std::uint64_t sum = 0;
  for (auto it = sorted.begin(); it != end; ++it) {
    const std::uint64_t length = it->last - it->first + 1;
    // sum + length > file_length, without overflow.
    if (length > file_length - std::min(sum, file_length)) return true;
    sum += length;
  }
  std::sort(sorted.begin(), end, [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (auto it = sorted.begin(); it != end && it + 1 != end; ++it) {
    if ((it + 1)->first <= it->last) return true;
  }
  return false;
}

std::optional<RangeSetPlan> parse_range_set(std::string_view value, std::uint64_t file_length,
                                            std::string_view boundary, std::string_view content_type) {
  const std::optional<RangeList> ranges = satisfiable_ranges(value, file_length);
  if (!ranges) return std::nullopt;
  RangeSetPlan plan;
  // Holds back two bytes for the CRLF that is counted after each part's data.
  constexpr std::uint64_t total_limit = std::numeric_limits<std::uint64_t>::max() - 2;
  for (std::size_t i = 0; i < ranges->count; ++i) {
    const ByteRange& range = ranges->items[i];
    std::string header = part_header(boundary, content_type, range, file_length);
    const std::uint64_t part_length = range.last - range.first + 1;
    if (header.size() > total_limit - plan.total || part_length > total_limit - plan.total - header.size())
      return std::nullopt;
    plan.total += header.size() + part_length;
    plan.parts.push_back(RangePart{std::move(header), range.first, part_length});
    plan.total += 2;
  }
  // The cap covers part headers, data and CRLFs; the closing delimiter is added only afterwards.
  if (plan.parts.empty() || plan.total > max_multipart_part_bytes) return std::nullopt;
  // Must equal the size of what closing_delimiter builds, because `total` is the exact body
  // length.
  plan.total += boundary.size() + 6;  // "--" boundary "--\r\n"
  return plan;
}

// None here leads to the full response, not to 416: an unknown unit, too many pieces or a failed
// If-Range just makes the header count as absent.
std::optional<std::string_view> honoured_range(const RangeRequest& request) noexcept {
  auto value = header_value_text(request.range);
  if (!value || value->size() < bytes_unit.size() || !starts_with(*value, bytes_unit)) return std::nullopt;
  value = limit_range_count(value);
  return if_range_allows_range(value, request.if_range, request.modified_seconds);
}

namespace detail {

// Also reached by a range set that got no plan: its comma makes parse_single_range refuse it, so
// the decision is 416. For a single range, "bytes=0-99" of a large enough file gives the window 0,
// 99, length 100, status 206.
RangeDecision single_range_decision(std::string_view value, std::uint64_t file_length) noexcept {
  RangeDecision decision;
  if (auto range = parse_single_range(value, file_length)) {
    decision.kind = RangeDecision::Kind::single;
    decision.window = FileWindow{range->first, range->last, range->last - range->first + 1, 206};
  } else {
    decision.kind = RangeDecision::Kind::unsatisfiable;
    decision.window = FileWindow{0, 0, 0, 416};
  }
  return decision;
}

}  // namespace detail

// `boundary` must be the one the plan was built with, or the closing delimiter matches neither the
// part headers nor the length counted in `total`.
MultipartCursor::MultipartCursor(RangeSetPlan plan, std::string_view boundary)
    : plan_(std::move(plan)), closing_(closing_delimiter(boundary)) {}

// A small state machine over `part_` and `step_`: two parts give header, file, CRLF, twice over,
// then the closing delimiter, and every later call gives `end`. Text pieces are views into the
// cursor's own strings, so moving the cursor can invalidate them too.
MultipartCursor::Piece MultipartCursor::next() noexcept {
  if (part_ < plan_.parts.size()) {
    const RangePart& part = plan_.parts[part_];
    switch (step_) {
      case 0:
        step_ = 1;
        return Piece{Piece::Kind::text, part.header, 0, 0};
      case 1:
        step_ = 2;
        return Piece{Piece::Kind::file, {}, part.first, part.length};
      default:
        // Only the CRLF step moves on to the next part, so `step_` is back at 0 whenever a part
        // begins.
        step_ = 0;
        ++part_;
        return Piece{Piece::Kind::text, "\r\n", 0, 0};
    }
  }
  if (!closed_) {
    closed_ = true;
    return Piece{Piece::Kind::text, closing_, 0, 0};
  }
  return Piece{};
}

std::string multipart_content_type(std::string_view boundary) {
  std::string type = "multipart/byteranges; boundary=";
  type.append(boundary);
  return type;
}

}  // namespace kestro
