// Range and If-Range headers against a file: every decision is consistent with the file, and a
// multipart body is exactly as long as it declares, never above its limit, and never carries a
// byte of the file twice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "request/ranges.hpp"

using kestro::fuzz::require;

// Input: 8 bytes of file length (little endian, only small lengths most of the time), then the
// Range value, optionally followed by "\n" and an If-Range value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  std::memcpy(&length, data, 8);
  if (data[7] < 0x80) length %= 100000;  // mostly files of ordinary sizes
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  std::optional<std::string_view> if_range;
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    if_range = rest.substr(nl + 1);
    rest = rest.substr(0, nl);
  }
  const kestro::RangeRequest request{rest, if_range, length, 1704067200};
  auto decision = kestro::decide_ranges(request, "text/plain", [] { return std::string("zorv-1-2-3"); });
  using K = kestro::RangeDecision::Kind;
  switch (decision.kind) {
    case K::full:
      require(decision.window == kestro::full_window(length));
      break;
    case K::single:
      require(decision.window.first <= decision.window.last && decision.window.last < length);
      require(decision.window.length == decision.window.last - decision.window.first + 1);
      require(decision.window.status == 206);
      break;
    case K::unsatisfiable:
      break;
    case K::multipart: {
      require(decision.plan && !decision.plan->parts.empty() && decision.plan->parts.size() <= 8);
      // Never more than the file once: no two parts share a byte, and together they fit in it.
      const auto& parts = decision.plan->parts;
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        sum += parts[i].length;
        for (std::size_t j = 0; j < i; ++j) {
          const bool apart = parts[i].first + parts[i].length <= parts[j].first ||
                             parts[j].first + parts[j].length <= parts[i].first;
          require(apart);
        }
      }
      require(sum <= length);
      kestro::MultipartCursor cursor(*decision.plan, decision.boundary);
      std::uint64_t total = 0;
      for (;;) {
        auto piece = cursor.next();
        if (piece.kind == kestro::MultipartCursor::Piece::Kind::end) break;
        if (piece.kind == kestro::MultipartCursor::Piece::Kind::text) total += piece.text.size();
        if (piece.kind == kestro::MultipartCursor::Piece::Kind::file) {
          require(piece.length >= 1 && piece.offset < length && piece.length <= length - piece.offset);
          total += piece.length;
        }
      }
      require(total == decision.plan->total);
      require(total <= kestro::max_multipart_part_bytes + decision.boundary.size() + 6);
      break;
    }
  }
  return 0;
}
