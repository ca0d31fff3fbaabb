// Byte ranges of static files: which Range value a request honours, single ranges, multipart
// plans with their exact length, and the order in which a multipart body's pieces go out.
// Hostile values cost bounded work: at most 8 pieces are ever parsed, numbers beyond 64 bits are
// malformed, a range set whose ranges overlap or add up to more than the file is answered with
// the whole file once, and a multipart body holds at most 128 MiB of parts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request/static_files.hpp"

namespace kestro {

inline constexpr std::size_t max_range_pieces = 8;
inline constexpr std::uint64_t max_multipart_part_bytes = 134217728;  // 128 MiB
inline constexpr std::size_t range_frame_bytes = 32768;              // largest read per data frame
// The error a multipart body ends with when its file ends before a part does.
inline constexpr std::string_view range_file_changed = "range file changed";

// first..last, inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The value when splitting it at every ',' gives at most 8 pieces (empty pieces count).
std::optional<std::string_view> limit_range_count(std::optional<std::string_view> range) noexcept;

// The value, unless an If-Range header rules it out: one whose value is no header text, no HTTP
// date, a date before 1970 or before the modification second (an entity tag always does).
// `if_range` is the raw first value, nullopt when no If-Range was sent.
std::optional<std::string_view> if_range_allows_range(std::optional<std::string_view> range,
                                                      std::optional<std::string_view> if_range,
                                                      std::int64_t modified_seconds) noexcept;

// The value when it contains ',' (a range set), else none.
std::optional<std::string_view> range_set_value(std::optional<std::string_view> range) noexcept;

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a non-empty file: unsigned 64-bit decimals with
// an optional single leading '+', no spaces; none when malformed or unsatisfiable.
std::optional<ByteRange> parse_single_range(std::string_view text, std::uint64_t file_length) noexcept;

// One part of a multipart/byteranges body.
struct RangePart {
  std::string header;  // "--<boundary>\r\nContent-Type: <type>\r\nContent-Range: bytes a-b/n\r\n\r\n"
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

struct RangeSetPlan {
  std::vector<RangePart> parts;  // the satisfiable items, in request order, neither merged nor sorted
  std::uint64_t total = 0;       // the exact body length, closing delimiter included
};

// The plan of a range set of 2 to 8 items (each trimmed; unsatisfiable or malformed items are
// skipped); none when no item is satisfiable or the parts exceed 128 MiB.
std::optional<RangeSetPlan> parse_range_set(std::string_view value, std::uint64_t file_length,
                                            std::string_view boundary, std::string_view content_type);

// The satisfiable items of a range set, in request order (malformed and unsatisfiable ones
// skipped): at most max_range_pieces.
struct RangeList {
  std::array<ByteRange, max_range_pieces> items{};
  std::size_t count = 0;
};

// The satisfiable items of a range set of 2 to 8 items (each trimmed), as parse_range_set takes
// them; none when the value is no such set.
std::optional<RangeList> satisfiable_ranges(std::string_view value, std::uint64_t file_length) noexcept;

// Whether ranges ask for more than the file once over: two of them share a byte, or together they
// are longer than the file. Such a set is answered with the whole file (200), as RFC 9110 lets a
// server ignore Range; otherwise a few bytes of header could ask for the file eight times over.
bool ranges_amplify(const RangeList& ranges, std::uint64_t file_length) noexcept;

// What a GET or HEAD of a file sends, as far as ranges decide it.
struct RangeRequest {
  std::optional<std::string_view> range = std::nullopt;     // first Range value, raw (nullopt: none sent)
  std::optional<std::string_view> if_range = std::nullopt;  // first If-Range value, raw (nullopt: none sent)
  std::uint64_t file_length = 0;
  std::int64_t modified_seconds = 0;
};

struct RangeDecision {
  enum class Kind : std::uint8_t { full, single, multipart, unsatisfiable };
  Kind kind = Kind::full;
  FileWindow window;                  // full and single
  std::optional<RangeSetPlan> plan = std::nullopt;   // multipart
  std::string boundary;               // multipart
};

// The Range value a request honours: "bytes=" exactly and at least 6 bytes, at most 8 pieces,
// and allowed by If-Range; nullopt means the full response.
std::optional<std::string_view> honoured_range(const RangeRequest& request) noexcept;

// The whole range step: the full window, one window (206), a multipart plan (206) or 416 (whose
// Content-Range is unsatisfied_range_text). A range set whose ranges amplify (ranges_amplify) gets
// the full window. `make_boundary` is called only for a range set; it
// gives a fresh boundary ("zorv-" and a new request id) for each multipart response.
template <class MakeBoundary>
RangeDecision decide_ranges(const RangeRequest& request, std::string_view content_type, MakeBoundary&& make_boundary);

// The multipart body's pieces in order: for each part its header, its bytes (a file region) and
// "\r\n"; then "--<boundary>--\r\n". The file regions are read by the body (at most
// range_frame_bytes per frame, failing with range_file_changed when the file ends early).
class MultipartCursor {
 public:
  struct Piece {
    enum class Kind : std::uint8_t { text, file, end };
    Kind kind = Kind::end;
    std::string_view text;    // kind text; valid while the cursor lives
    std::uint64_t offset = 0;  // kind file
    std::uint64_t length = 0;  // kind file
  };

  MultipartCursor(RangeSetPlan plan, std::string_view boundary);
  Piece next() noexcept;

 private:
  RangeSetPlan plan_;
  std::string closing_;
  std::size_t part_ = 0;
  int step_ = 0;  // within a part: 0 header, 1 data, 2 CRLF
  bool closed_ = false;
};

// The multipart/byteranges content type for `boundary`.
std::string multipart_content_type(std::string_view boundary);

// ---------------------------------------------------------------------------------------------

namespace detail {
RangeDecision single_range_decision(std::string_view value, std::uint64_t file_length) noexcept;
}  // namespace detail

template <class MakeBoundary>
RangeDecision decide_ranges(const RangeRequest& request, std::string_view content_type, MakeBoundary&& make_boundary) {
  const auto value = honoured_range(request);
  if (!value) return RangeDecision{RangeDecision::Kind::full, full_window(request.file_length), {}, {}};
  if (range_set_value(value)) {
    if (const auto ranges = satisfiable_ranges(*value, request.file_length);
        ranges && ranges_amplify(*ranges, request.file_length)) {
      return RangeDecision{RangeDecision::Kind::full, full_window(request.file_length), {}, {}};
    }
    std::string boundary = make_boundary();
    if (auto plan = parse_range_set(*value, request.file_length, boundary, content_type)) {
      RangeDecision decision;
      decision.kind = RangeDecision::Kind::multipart;
      decision.plan = std::move(plan);
      decision.boundary = std::move(boundary);
      return decision;
    }
  }
  return detail::single_range_decision(*value, request.file_length);
}

}  // namespace kestro
