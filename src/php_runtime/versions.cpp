// PHP versions and requested series: one parser for every place that reads a PHP version.
#include <charconv>

#include "php_runtime/php_runtime.hpp"

namespace kestro {

namespace {

constexpr std::string_view kExactVersion = "PHP version must be an exact stable semantic version";
constexpr std::string_view kSeries = "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended";

// 1 to 5 ASCII digits, no leading "0" unless it is the only digit.
bool version_component(std::string_view part, std::uint32_t& out) {
  if (part.empty() || part.size() > 5) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  // Refuses "08" but accepts "0", so a number has one spelling.
  if (part.size() > 1 && part.front() == '0') return false;
  // At most 99999 after the length check, which fits 32 bits, so the conversion cannot overflow
  // and its result needs no test.
  std::from_chars(part.data(), part.data() + part.size(), out);
  return true;
}

}  // namespace

Result<PhpVersion> parse_exact_php_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the rest of the text is the part. "8.3." leaves an empty last part,
    // which version_component refuses.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The count is tested first, which keeps a fourth component from indexing past the end of
    // `parts`.
    if (count == 3 || !version_component(part, parts[count])) return Error(std::string(kExactVersion));
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return Error(std::string(kExactVersion));
  return PhpVersion{parts[0], parts[1], parts[2]};
}

Result<PhpSeries> check_php_series(std::string_view text) {
  // The added patch lets the exact parser judge the series: "8.3" is read as 8.3.0, while "8.3.1"
  // becomes four components and "8" only two, both refused.
  const PhpVersion version = KESTRO_TRY(parse_exact_php_version(std::string(text) + ".0"));
  // A well-formed series outside the range, such as 7.3 or 8.6, gets the series text; malformed
  // input has already returned the parser's error.
  const bool supported = (version.major == 7 && version.minor == 4) || (version.major == 8 && version.minor <= 5);
  if (!supported) return Error(std::string(kSeries));
  return PhpSeries{version.major, version.minor};
}

}  // namespace kestro
