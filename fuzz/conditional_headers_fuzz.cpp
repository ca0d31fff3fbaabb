// Conditional headers and HTTP dates: any text is a date or not; a parsed date formats back to a
// date that parses to the same second; entity-tag lists of any shape are matched in one pass.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "request/static_files.hpp"

using kestro::fuzz::require;

// Input: up to four header values separated by "\n": If-None-Match and If-Modified-Since feed the
// cache validators; every value is tried as a date.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto values = kestro::fuzz::lines(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  std::optional<std::string_view> fields[4];
  for (std::size_t i = 0; i < values.size(); ++i) fields[i] = values[i];
  for (const auto& field : fields) {
    if (!field) continue;
    if (auto seconds = kestro::parse_http_date(*field); seconds && *seconds >= 0 && *seconds < 253402300800) {
      const auto text = kestro::format_http_date(*seconds);
      require(kestro::parse_http_date(text.view()) == seconds);
    }
  }
  kestro::ConditionalHeaders headers;
  headers.has_if_none_match = fields[0].has_value();
  headers.if_none_match = kestro::header_value_text(fields[0]);
  headers.if_modified_since = kestro::header_value_text(fields[1]);
  const auto etag = kestro::format_weak_etag(1234, kestro::FileTime{1704067200, 0}, "");
  const auto outcome = kestro::evaluate_cache_validators(headers, etag.view(), 1704067200);
  if (headers.if_none_match && headers.if_none_match->find('*') == std::string_view::npos &&
      headers.if_none_match->find("17a6101701650000") == std::string_view::npos)
    require(!kestro::if_none_match_matches(headers.if_none_match, etag.view()));
  (void)outcome;
  return 0;
}
