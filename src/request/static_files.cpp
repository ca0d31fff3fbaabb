// Static delivery's building blocks: validators, HTTP dates, conditional requests, media types,
// the shared cache's record and keys, and the site handler's file tests.
#include "request/static_files.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include <sys/resource.h>

#include "common/utf8.hpp"
#include "common/ascii_text.hpp"

namespace kestro {

namespace {

using text::ends_with;
using text::iequals;

// Digits come out lowest first, so they are collected in a buffer and pushed in reverse: 26 gives
// 'a' then '1' and is written "1a". The do-while makes zero come out as "0", and 32 digits hold a
// full 128-bit value.
template <std::size_t N>
void append_hex(FixedText<N>& out, unsigned __int128 value) {
  char digits[32];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[static_cast<unsigned>(value & 0xF)];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Works like append_hex, lowest digit first. The buffer's 20 places fit the largest 64-bit value,
// so `min_digits` must not exceed 20; the padding zeros go in after the value's digits and
// therefore come out in front, 6 with two digits giving "06".
template <std::size_t N>
void append_decimal(FixedText<N>& out, std::uint64_t value, int min_digits = 1) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  while (n > 0) out.push_back(digits[--n]);
}

// ---------------------------------------------------------------------------------------------
// Calendar (proleptic Gregorian, days counted from 1970-01-01)

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the n-th month counted from March: n = 1
  // (April) gives 31, n = 10 (January) gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month counts from 1, so it indexes `months` only after 1 is taken off.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, through the same March-based years and 400-year eras.
Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for 146096 it is (146096 - 100 + 4 - 1) / 365 = 399, where leaving it out would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil: day 306 of the March-based year gives 1532 / 153
  // = 10, which the lines below turn into January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move back to the calendar year that follows their March-based one.
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday.
unsigned weekday_from_days(std::int64_t z) noexcept {
  // Day 0 was a Thursday, hence (0 + 4) % 7 = 4. Below -4 the remainder is zero or negative, so
  // the second form counts down from Saturday: -5 gives 6 and -6 gives 5.
  return static_cast<unsigned>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);
}

bool is_leap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1 to 12, since it indexes the table; checked_date tests the month before it calls
// this.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Both day tables start at Sunday because their indexes are compared with, or come from,
// weekday_from_days.
constexpr std::string_view short_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view long_days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text that consumes exact pieces.
struct DateReader {
  std::string_view text;
  // Once false it stays false: later calls consume nothing and the readers return 0. A parser can
  // therefore read all its pieces in a row and test `ok` once at the end, and must do so, because
  // 0 is also a legitimate value.
  bool ok = true;

  // The comparison is exact, case included. A text shorter than `s` yields a shorter piece and so
  // fails rather than reading past the end.
  void literal(std::string_view s) noexcept {
    if (ok && text.substr(0, s.size()) == s) {
      text.remove_prefix(s.size());
    } else {
      ok = false;
    }
  }
  // Wants exactly `count` ASCII digits, with no sign or blank. Nothing is consumed unless all of
  // them are digits.
  unsigned digits(std::size_t count) noexcept {
    unsigned value = 0;
    if (!ok || text.size() < count) {
      ok = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        ok = false;
        return 0;
      }
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    text.remove_prefix(count);
    return value;
  }
  // One of `names`; returns its index.
  template <std::size_t K>
  unsigned name(const std::string_view (&names)[K]) noexcept {
    // The first name that begins the text wins, which is unambiguous because no name in these
    // tables is a prefix of another. After a failure the 0 returned looks like the first name, so
    // only `ok` tells the two apart.
    if (ok) {
      for (unsigned i = 0; i < K; ++i) {
        if (text.substr(0, names[i].size()) == names[i]) {
          text.remove_prefix(names[i].size());
          return i;
        }
      }
    }
    ok = false;
    return 0;
  }
  // "HH:MM:SS" as seconds of the day.
  unsigned time() noexcept {
    const unsigned h = digits(2);
    literal(":");
    const unsigned m = digits(2);
    literal(":");
    const unsigned s = digits(2);
    // A seconds value of 60 is refused, so a leap second such as 23:59:60 makes the whole date
    // invalid.
    if (h > 23 || m > 59 || s > 59) ok = false;
    return h * 3600 + m * 60 + s;
  }
};

// Joins the parsed pieces into seconds since 1970, or gives nothing when they do not form a real
// date. Callers pass `ok` as false when text is left over after the last piece.
std::optional<std::int64_t> checked_date(bool ok, unsigned weekday, std::int64_t year, unsigned month,
                                         unsigned day, unsigned seconds_of_day) noexcept {
  // The order matters: the month is checked before days_in_month uses it as an index.
  if (!ok || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  // The stated weekday must agree with the date. 6 November 1994 is day 9075, (9075 + 4) % 7 = 0
  // is Sunday, and with 08:49:37 (31777 seconds) the result is 784111777.
  if (weekday_from_days(days) != weekday) return std::nullopt;
  return days * 86400 + seconds_of_day;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) noexcept {
  DateReader r{text};
  const unsigned wday = r.name(short_days);
  r.literal(", ");
  const unsigned day = r.digits(2);
  r.literal(" ");
  const unsigned month = r.name(months) + 1;
  r.literal(" ");
  const unsigned year = r.digits(4);
  r.literal(" ");
  const unsigned time = r.time();
  r.literal(" GMT");
  return checked_date(r.ok && r.text.empty(), wday, year, month, day, time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850_date(std::string_view text) noexcept {
  DateReader r{text};
  const unsigned wday = r.name(long_days);
  r.literal(", ");
  const unsigned day = r.digits(2);
  r.literal("-");
  const unsigned month = r.name(months) + 1;
  r.literal("-");
  const unsigned yy = r.digits(2);
  r.literal(" ");
  const unsigned time = r.time();
  r.literal(" GMT");
  // A fixed window for the two-digit year, independent of today's date: 70 to 99 mean 1970 to
  // 1999, 00 to 69 mean 2000 to 2069.
  const std::int64_t year = yy < 70 ? 2000 + yy : 1900 + yy;
  return checked_date(r.ok && r.text.empty(), wday, year, month, day, time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime_date(std::string_view text) noexcept {
  DateReader r{text};
  const unsigned wday = r.name(short_days);
  r.literal(" ");
  const unsigned month = r.name(months) + 1;
  r.literal(" ");
  unsigned day = 0;
  // A day below 10 may be padded with a blank instead of a zero. The separating blank is already
  // consumed, so a second one here means that a single digit follows.
  if (!r.text.empty() && r.text.front() == ' ') {
    r.literal(" ");
    day = r.digits(1);
  } else {
    day = r.digits(2);
  }
  r.literal(" ");
  const unsigned time = r.time();
  r.literal(" ");
  const unsigned year = r.digits(4);
  return checked_date(r.ok && r.text.empty(), wday, year, month, day, time);
}

// A conditional date header: an HTTP date from 1970 on, in seconds.
std::optional<std::int64_t> conditional_date(std::optional<std::string_view> text) noexcept {
  // A missing, unparsable or pre-1970 date all give nothing, so the caller acts as if the header
  // had not been sent.
  if (!text) return std::nullopt;
  auto seconds = parse_http_date(*text);
  if (!seconds || *seconds < 0) return std::nullopt;
  return seconds;
}

// Taking the prefix off both sides gives the weak comparison, in which W/"a" and "a" are equal.
// Repeated prefixes are removed too.
std::string_view strip_weak_prefixes(std::string_view tag) noexcept {
  while (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

// True when an item of the comma-separated list, trimmed, satisfies `matches`.
template <class Matches>
bool any_list_item(std::optional<std::string_view> list, Matches&& matches) noexcept {
  // An absent list matches nothing. Items are trimmed first, so blanks around the commas do not
  // matter.
  return list && text::any_piece(*list, ',', [&](std::string_view item) { return matches(text::trim(item)); });
}

// An item "*" matches whatever the tag is; other items match by weak comparison.
bool list_matches(std::optional<std::string_view> list, std::string_view tag) noexcept {
  const std::string_view wanted = strip_weak_prefixes(tag);
  return any_list_item(list, [&](std::string_view item) { return item == "*" || strip_weak_prefixes(item) == wanted; });
}

// A plain substring search, so a directive with an argument counts as well. It is case-sensitive,
// unlike the next function, so swapping the two changes which edits keep a response out of the
// shared cache.
bool contains_private_directive(std::string_view value) noexcept {
  return value.find("private") != std::string_view::npos || value.find("no-store") != std::string_view::npos ||
         value.find("no-cache") != std::string_view::npos;
}

bool contains_private_directive_ignoring_case(std::string_view value) noexcept {
  return text::icontains(value, "private") || text::icontains(value, "no-store") || text::icontains(value, "no-cache");
}

}  // namespace

bool static_method_allowed(std::string_view method) noexcept { return method == "GET" || method == "HEAD"; }

// ---------------------------------------------------------------------------------------------
// Validators

EtagText format_weak_etag(std::uint64_t length, const FileTime& modified, std::string_view suffix) {
  // The tag is the length and the modification time in nanoseconds, both in hex, then the suffix.
  // 26 bytes modified one second after 1970 began give W/"1a-3b9aca00", and with the suffix
  // "-gzip" W/"1a-3b9aca00-gzip", so the two representations never share a tag.
  EtagText out;
  out.append("W/\"");
  append_hex(out, length);
  out.push_back('-');
  const __int128 ns = modified.total_nanoseconds();
  // A time before 1970 is written as 0; converted to unsigned it would turn into a huge number.
  append_hex(out, ns < 0 ? 0 : static_cast<unsigned __int128>(ns));
  out.append(suffix);
  out.push_back('"');
  return out;
}

Result<std::int64_t> modification_seconds(const FileTime& modified) {
  // Both delivery paths call this before they format any header, so a file dated before 1970 ends
  // the request with an error.
  if (modified.seconds < 0) return Error("modification time before 1970-01-01 UTC", ErrorKind::invalid_data);
  return modified.seconds;
}

namespace {

HttpDateText http_date_text(std::int64_t seconds) {
  // Rounds down for times before 1970 so that the time of day stays within 0 to 86399: second -1
  // is day -1 at 23:59:59.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t of_day = seconds - days * 86400;
  const Civil c = civil_from_days(days);
  HttpDateText out;
  out.append(short_days[weekday_from_days(days)]);
  out.append(", ");
  append_decimal(out, c.day, 2);
  out.push_back(' ');
  out.append(months[c.month - 1]);
  out.push_back(' ');
  // Clamping keeps the year at four digits and non-negative before the cast to unsigned.
  append_decimal(out, static_cast<std::uint64_t>(std::clamp<std::int64_t>(c.year, 0, 9999)), 4);
  out.push_back(' ');
  append_decimal(out, static_cast<std::uint64_t>(of_day / 3600), 2);
  out.push_back(':');
  append_decimal(out, static_cast<std::uint64_t>(of_day / 60 % 60), 2);
  out.push_back(':');
  append_decimal(out, static_cast<std::uint64_t>(of_day % 60), 2);
  out.append(" GMT");
  return out;
}

}  // namespace

HttpDateText format_http_date(std::int64_t seconds) {
  // Every static answer formats its file's time, and the files of a site are mostly written in
  // bursts: the text made last on this thread is kept for the next file of the same second.
  struct Last {
    std::int64_t seconds = 0;
    HttpDateText text;
    // Needed because 0 is a valid time: without it a file dated 1970-01-01 00:00:00 would match
    // the initial `seconds` and get an empty text.
    bool made = false;
  };
  // One per thread, so no lock is needed; the caller receives a copy that a later call cannot
  // change.
  thread_local Last last;
  if (!last.made || last.seconds != seconds) {
    last.text = http_date_text(seconds);
    last.seconds = seconds;
    last.made = true;
  }
  return last.text;
}

// Tries the three formats in turn. At most one can fit, as they already differ in the fourth
// character: "Sun,", "Sund" or "Sun ".
std::optional<std::int64_t> parse_http_date(std::string_view text) noexcept {
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850_date(text)) return t;
  return parse_asctime_date(text);
}

// ---------------------------------------------------------------------------------------------
// Request-header text

bool is_valid_header_value(std::string_view value) noexcept {
  // Accepts tab and printable ASCII; an empty value is valid. Going through unsigned char makes
  // bytes from 0x80 up fail the upper bound instead of turning negative.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// An invalid value is treated as absent. read_request_facts records separately that If-None-Match
// was present, so an invalid one still counts in evaluate_cache_validators.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) noexcept {
  if (!value || !is_valid_header_value(*value)) return std::nullopt;
  return value;
}

// An absent header forbids nothing. Only these two directives are looked for, so "max-age=0" still
// allows a shared answer.
bool request_forbids_cache(std::optional<std::string_view> cache_control) noexcept {
  return cache_control && (cache_control->find("no-cache") != std::string_view::npos ||
                           cache_control->find("no-store") != std::string_view::npos);
}

bool if_none_match_matches(std::optional<std::string_view> list, std::string_view etag) noexcept {
  return list_matches(list, etag);
}

bool etag_list_matches(std::optional<std::string_view> list, std::string_view tag) noexcept {
  return list_matches(list, tag);
}

// ---------------------------------------------------------------------------------------------
// Conditional requests

ConditionalOutcome evaluate_cache_validators(const ConditionalHeaders& headers, std::string_view etag,
                                             std::int64_t modified_seconds) noexcept {
  // If-None-Match decides first, and a match needs no look at the date.
  if (if_none_match_matches(headers.if_none_match, etag)) return ConditionalOutcome::not_modified;
  // A header that is present but did not match, or whose value was invalid, settles it:
  // If-Modified-Since is then ignored, even if it would have given 304.
  if (headers.has_if_none_match) return ConditionalOutcome::send;
  // Equality counts as unmodified, because the client sends back the Last-Modified it was given,
  // in whole seconds.
  if (auto since = conditional_date(headers.if_modified_since); since && *since >= modified_seconds)
    return ConditionalOutcome::not_modified;
  return ConditionalOutcome::send;
}

// ---------------------------------------------------------------------------------------------
// Media types

std::optional<std::string_view> path_extension(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this test the second dot of ".." would count as the start of an empty extension.
  if (segment == "..") return std::nullopt;
  const std::size_t dot = segment.rfind('.');
  // A leading dot alone makes a hidden name, not an extension: ".profile" has none, while
  // "a.tar.gz" gives "gz" and "a." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = segment.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::string_view content_type_for_path(std::string_view path) noexcept {
  constexpr std::string_view fallback = "application/octet-stream";
  const auto extension = path_extension(path);
  // The size test must come before the loop below, which fills a text of 32 characters at most.
  if (!extension || extension->size() > 32) return fallback;
  FixedText<32> lower;
  for (char c : *extension) lower.push_back(text::ascii_lower(c));
  // The name and its hash both come from the lowercased text, so "JPG" and "jpg" find the same
  // row.
  const detail::MimeRow* row = detail::find_mime_row(lower.view(), detail::mime_key_hash(lower.view()));
  return row ? row->type : fallback;
}

std::string_view content_type_with_override(std::optional<std::string_view> override_type,
                                            std::string_view path) noexcept {
  return override_type ? *override_type : content_type_for_path(path);
}

// Compares the extension exactly as given; unlike content_type_for_path it lowercases nothing, so
// "HTML" gives false.
bool is_compressible_extension(std::string_view e) noexcept {
  return e == "html" || e == "css" || e == "mjs" || e == "js" || e == "json" || e == "svg" || e == "xml" ||
         e == "txt";
}

// ---------------------------------------------------------------------------------------------
// The shared static cache

namespace {

// The lower bound is exclusive and the upper one inclusive: a buffer of exactly 16 KiB is not
// pooled, one of 1 MiB is.
constexpr std::size_t kPooledMinBytes = 16 * 1024;
constexpr std::size_t kPooledMaxBytes = 1024 * 1024;
// Four classes per doubling from 16 KiB up to 1 MiB.
constexpr std::size_t kBufferClasses = 4 * 6;
constexpr std::size_t kKeptPerClass = 4;
// Caps one thread's list over all classes. The per-class limit alone would not: four buffers in
// each of the top four classes already make 13 MiB.
constexpr std::size_t kKeptBytes = 8 * 1024 * 1024;

// The class of a capacity that record_buffer_capacity gave, or kBufferClasses for one that is not
// pooled.
std::size_t buffer_class(std::size_t capacity) noexcept {
  if (capacity <= kPooledMinBytes || capacity > kPooledMaxBytes) return kBufferClasses;
  // Subtracting 1 puts a power of two at the top of its doubling instead of the start of the next.
  // With a base of 16 KiB and steps of 4 KiB, 20 KiB is class 0 and 32 KiB class 3; 1 MiB is class
  // 23, the last.
  const std::size_t base = std::bit_floor(capacity - 1);
  const std::size_t step = base / 4;
  const auto doubling = static_cast<std::size_t>(std::countr_zero(base) - std::countr_zero(kPooledMinBytes));
  return doubling * 4 + (capacity - base) / step - 1;
}

// Set once this thread's list is gone (at thread exit): records let go after that free their
// buffers.
thread_local bool record_buffer_list_gone = false;

// This thread's record buffers, by class, that no record holds now.
class RecordBufferList {
 public:
  RecordBufferList() = default;
  RecordBufferList(const RecordBufferList&) = delete;
  RecordBufferList& operator=(const RecordBufferList&) = delete;
  ~RecordBufferList() {
    // Set before the buffers are freed. The flag needs no destructor, so code that runs later in
    // the thread's exit can still read it and stay away from the destroyed list.
    record_buffer_list_gone = true;
    for (auto& kept : free_)
      for (char* buffer : kept.buffers)
        if (buffer) delete[] buffer;
  }

  // Made on the thread's first use. Callers must test record_buffer_list_gone first, since the
  // list must not be touched after its destruction.
  static RecordBufferList& of_this_thread() noexcept {
    thread_local RecordBufferList list;
    return list;
  }

  // Hands over ownership of the buffer last given back in this class, or null when there is none
  // or the size is not pooled. `capacity` must come from record_buffer_capacity, so that every
  // buffer in a class has the same size.
  char* take(std::size_t capacity) noexcept {
    const std::size_t index = buffer_class(capacity);
    if (index >= kBufferClasses) return nullptr;
    Kept& kept = free_[index];
    if (kept.count == 0) return nullptr;
    char* buffer = kept.buffers[--kept.count];
    // The destructor deletes each non-null slot, so a pointer left here would be freed while a
    // record still uses it.
    kept.buffers[kept.count] = nullptr;
    bytes_ -= capacity;
    return buffer;
  }

  // False when the buffer is not kept (the caller frees it).
  bool give(char* buffer, std::size_t capacity) noexcept {
    const std::size_t index = buffer_class(capacity);
    // Sizes outside the pool are refused here too, before the index is used. Nothing is changed
    // until every test has passed, so after a refusal the caller still owns the buffer.
    if (index >= kBufferClasses || bytes_ + capacity > kKeptBytes) return false;
    Kept& kept = free_[index];
    if (kept.count == kKeptPerClass) return false;
    kept.buffers[kept.count++] = buffer;
    bytes_ += capacity;
    return true;
  }

  std::size_t bytes() const noexcept { return bytes_; }

 private:
  // Slots below `count` hold buffers and the rest are null.
  struct Kept {
    std::array<char*, kKeptPerClass> buffers{};
    std::size_t count = 0;
  };
  std::array<Kept, kBufferClasses> free_{};
  // The sum of the capacities kept in all classes; give and take must change it together with the
  // slots.
  std::size_t bytes_ = 0;
};

}  // namespace

// Rounds up to a quarter of the doubling the size falls in, so that files of similar size can
// reuse each other's buffers at the cost of less than a quarter more memory. 17 KiB has steps of 4
// KiB and becomes 20 KiB; 33 KiB has steps of 8 KiB and becomes 40 KiB.
std::size_t record_buffer_capacity(std::size_t size) noexcept {
  if (size <= kPooledMinBytes || size > kPooledMaxBytes) return size;
  const std::size_t step = std::bit_floor(size - 1) / 4;
  return (size + step - 1) / step * step;
}

// Counts the calling thread's list only.
std::size_t record_buffers_kept() noexcept {
  return record_buffer_list_gone ? 0 : RecordBufferList::of_this_thread().bytes();
}

void RecordBytes::Release::operator()(char* buffer) const noexcept {
  // The buffer joins the list of the thread that lets it go, which need not be the one that
  // allocated it. The flag is tested first so that a destroyed list is never reached.
  if (record_buffer_list_gone || !RecordBufferList::of_this_thread().give(buffer, capacity)) delete[] buffer;
}

RecordBytes RecordBytes::uninitialized(std::size_t size) {
  const std::size_t capacity = record_buffer_capacity(size);
  char* buffer = record_buffer_list_gone ? nullptr : RecordBufferList::of_this_thread().take(capacity);
  // new char[] without an initializer leaves the bytes indeterminate, so the caller must fill all
  // of them before they are read, as read_whole_file does.
  if (!buffer) buffer = new char[capacity];
  RecordBytes bytes;
  // The deleter carries the rounded capacity, which picks the class on release, while the size
  // below stays the one asked for.
  bytes.raw_ = std::unique_ptr<char[], Release>(buffer, Release{capacity});
  bytes.raw_size_ = size;
  return bytes;
}

namespace {

// Counts the places taken by record files over all threads. Relaxed order is enough because no
// other data is published through it.
std::atomic<std::size_t> open_record_files{0};

// A record file's handle that gives its place back when it closes.
struct CountedHandle {
  // The destructor gives a place back unconditionally, so a holder may be made only after
  // record_source has taken one. Copying is deleted because a copy would give the same place back
  // twice.
  CountedHandle() = default;
  CountedHandle(const CountedHandle&) = delete;
  CountedHandle& operator=(const CountedHandle&) = delete;
  std::shared_ptr<const FileHandle> handle;
  ~CountedHandle() { open_record_files.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

std::size_t record_files_limit() noexcept {
  // Worked out once, so a later change of the process limit has no effect. A quarter of the soft
  // limit leaves descriptors for other uses: 1024 allows 256 record files, and from 32768 up the
  // cap of 8192 applies.
  static const std::size_t limit = [] {
    constexpr std::size_t most = 8192;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
    return std::min<std::size_t>(most, static_cast<std::size_t>(files.rlim_cur / 4));
  }();
  return limit;
}

// The facts are always filled in, but the handle stays null when none was given or the limit is
// reached. deliver_static_file then sends from the file the request itself opened.
RecordSource record_source(const FileFacts& facts, std::shared_ptr<const FileHandle> handle) {
  RecordSource source{nullptr, facts.identity, facts.changed_ns, facts.modified_ns, facts.size};
  if (!handle || !*handle) return source;
  const std::size_t limit = record_files_limit();
  std::size_t open = open_record_files.load(std::memory_order_relaxed);
  // A failed exchange reloads `open`, so the limit is tested again against the current count.
  // Adding first and checking later could pass the limit for a moment.
  do {
    if (open >= limit) return source;
  } while (!open_record_files.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  // The handle lives as long as the counted holder, which lives as long as any copy of the handle.
  auto holder = std::make_shared<CountedHandle>();
  holder->handle = std::move(handle);
  // Shares ownership of the holder while pointing at the file handle, so the place is given back
  // when the last user, cache record or response body, lets go.
  source.handle = std::shared_ptr<const FileHandle>(holder, holder->handle.get());
  return source;
}

std::size_t record_files_open() noexcept { return open_record_files.load(std::memory_order_relaxed); }

// Stricter than the cache validator, which knows only length and modification time. The identity
// catches another file put in its place, and the change time a rewrite whose modification time was
// set back.
bool record_source_matches(const RecordSource& source, const FileFacts& facts) noexcept {
  return source.identity == facts.identity && source.changed_ns == facts.changed_ns &&
         source.modified_ns == facts.modified_ns && source.size == facts.size;
}

namespace {

// A record with the header values of a file of `length` bytes, no body yet.
Result<std::shared_ptr<CachedRepresentation>> record_with_texts(std::uint64_t length, std::string_view etag,
                                                                 std::int64_t modified_seconds,
                                                                 std::string_view relative_path,
                                                                 std::string_view content_type) {
  if (!is_valid_header_value(etag)) return Error("cached ETag is not a valid header value", ErrorKind::invalid_data);
  auto record = std::make_shared<CachedRepresentation>();
  record->content_length = std::string(u64_text(length).view());
  // A type left unset is no failure: deliver_static_file then sends the type it found itself. It
  // also compares `path` with the request's before using the record's type, because a
  // precompressed sibling's key can belong to more than one requested path.
  if (relative_path.size() <= 256 && is_valid_header_value(content_type)) record->content_type = content_type;
  record->path = relative_path;
  record->etag = etag;
  record->last_modified = format_http_date(modified_seconds).view();
  return record;
}

}  // namespace

Result<std::shared_ptr<const CachedRepresentation>> build_cached_representation(RecordBytes body,
                                                                                 std::string_view etag,
                                                                                 std::int64_t modified_seconds,
                                                                                 std::string_view relative_path,
                                                                                 std::string_view content_type,
                                                                                 std::optional<RecordSource> source) {
  // The length is taken from `body` here, before the next line moves it away.
  std::shared_ptr<CachedRepresentation> record =
      KESTRO_TRY(record_with_texts(body.size(), etag, modified_seconds, relative_path, content_type));
  record->body = std::move(body);
  record->source = std::move(source);
  return std::shared_ptr<const CachedRepresentation>(std::move(record));
}

Result<std::shared_ptr<const CachedRepresentation>> build_file_record(RecordSource source, std::string_view etag,
                                                                      std::int64_t modified_seconds,
                                                                      std::string_view relative_path,
                                                                      std::string_view content_type) {
  std::shared_ptr<CachedRepresentation> record =
      KESTRO_TRY(record_with_texts(source.size, etag, modified_seconds, relative_path, content_type));
  // Marks a record without bytes, whose Content-Length comes from the source's size. `source` must
  // be set along with it, since deliver_static_file reads it without a test for such records.
  record->of_file = true;
  record->source = std::move(source);
  return std::shared_ptr<const CachedRepresentation>(std::move(record));
}

// The root comes first so that equal paths under different roots stay apart: "/srv/a" and "b.txt"
// give "/srv/a:b.txt".
std::string static_cache_key(std::string_view root_path, std::string_view served_path) {
  std::string key;
  key.reserve(root_path.size() + 1 + served_path.size());
  key.append(root_path).push_back(':');
  key.append(served_path);
  return key;
}

std::string gzip_cache_key(std::string_view root_path, std::string_view relative_path) {
  std::string key = static_cache_key(root_path, relative_path);
  // Keeps the gzip body of a file apart from the file's own record. The suffix must stay the same
  // as the one in CacheKeyText, or the two ways of building a key would no longer meet.
  key.append(":dynamic-gzip");
  return key;
}

// Builds the same text as static_cache_key or gzip_cache_key, without allocating when it fits the
// inline buffer. The view points into this object and must not outlive it.
CacheKeyText::CacheKeyText(std::string_view root_path, std::string_view path, Kind kind) {
  constexpr std::string_view gzip_suffix = ":dynamic-gzip";
  const std::string_view suffix = kind == Kind::gzip ? gzip_suffix : std::string_view();
  const std::size_t size = root_path.size() + 1 + path.size() + suffix.size();
  char* out;
  if (size <= inline_.size()) {
    out = inline_.data();
  } else {
    heap_.resize(size);
    out = heap_.data();
  }
  char* at = std::copy(root_path.begin(), root_path.end(), out);
  *at++ = ':';
  at = std::copy(path.begin(), path.end(), at);
  std::copy(suffix.begin(), suffix.end(), at);
  view_ = std::string_view(out, size);
}

CacheValidator static_cache_validator(std::uint64_t length, const FileTime& modified) noexcept {
  // Only the low 64 bits of the nanosecond total are kept. A negative time would wrap, but both
  // delivery paths have refused those through modification_seconds by then.
  const auto ns = static_cast<unsigned __int128>(modified.total_nanoseconds());
  return CacheValidator{{length, static_cast<std::uint64_t>(ns), 0, 0}, 2};
}

std::shared_ptr<const CachedRepresentation> gzip_cache_get(BoundedCache& cache, std::string_view key,
                                                           const CacheValidator& validator) {
  return gzip_cache_get(cache, key, BoundedCache::key_hash(key), validator);
}

// Takes the hash from the caller, so that a miss followed by an insert hashes the key once.
std::shared_ptr<const CachedRepresentation> gzip_cache_get(BoundedCache& cache, std::string_view key, std::size_t hash,
                                                           const CacheValidator& validator) {
  // The cast is unchecked, so whatever is stored under these keys must be a CachedRepresentation.
  // A miss stays null.
  return std::static_pointer_cast<const CachedRepresentation>(cache.get(key, hash, validator));
}

void gzip_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                       std::shared_ptr<const CachedRepresentation> value, std::uint64_t cost) {
  // The hash has to be taken before the key is moved into the call below.
  const std::size_t hash = BoundedCache::key_hash(key);
  gzip_cache_insert(cache, std::move(key), hash, validator, std::move(value), cost);
}

void gzip_cache_insert(BoundedCache& cache, std::string key, std::size_t hash, const CacheValidator& validator,
                       std::shared_ptr<const CachedRepresentation> value, std::uint64_t cost) {
  // Decided before `value` is moved on the next line. Records that stand for a file are inserted
  // with `cache_only`, those holding their bytes with `anywhere`.
  const BoundedCache::Keep keep = value && value->of_file ? BoundedCache::Keep::cache_only : BoundedCache::Keep::anywhere;
  cache.insert(std::move(key), hash, validator, std::move(value), cost, keep);
}

std::uint64_t clear_gzip_cache(BoundedCache& cache) { return cache.clear(); }

// An edit without a value never forbids sharing.
bool file_header_edit_forbids_sharing(std::string_view name, std::optional<std::string_view> value) noexcept {
  return iequals(name, "cache-control") && value && contains_private_directive(*value);
}

bool policy_header_edit_forbids_sharing(std::string_view name, std::optional<std::string_view> value) noexcept {
  return iequals(name, "cache-control") && value && contains_private_directive_ignoring_case(*value);
}

// Every condition must hold. A file of exactly max_file_bytes still qualifies, and the status test
// keeps partial (206) answers out, so a record always stands for the whole file.
bool shared_cache_eligible(const SharingFacts& f) noexcept {
  return !f.file_headers_forbid_sharing && f.cache_enabled && f.length <= f.max_file_bytes && f.status == 200 &&
         !f.has_authorization && !f.has_cookie && !request_forbids_cache(f.cache_control);
}

// ---------------------------------------------------------------------------------------------
// File windows

FileWindow full_window(std::uint64_t file_length) noexcept {
  // `last` is inclusive: 10 bytes give 0 to 9. An empty file gets 0 instead of a wrapped -1, so
  // its emptiness shows in the length alone.
  return FileWindow{0, file_length == 0 ? 0 : file_length - 1, file_length, 200};
}

// Both ends are inclusive, so the first five of ten bytes read "bytes 0-4/10".
ContentRangeText content_range_text(const FileWindow& window, std::uint64_t file_length) {
  ContentRangeText out;
  out.append("bytes ");
  append_decimal(out, window.first);
  out.push_back('-');
  append_decimal(out, window.last);
  out.push_back('/');
  append_decimal(out, file_length);
  return out;
}

ContentRangeText unsatisfied_range_text(std::uint64_t file_length) {
  ContentRangeText out;
  out.append("bytes */");
  append_decimal(out, file_length);
  return out;
}

Result<std::size_t> WindowReader::read(const FileHandle& file, std::span<char> buffer) {
  // Zero here means nothing is left or there is no room, not a failure; loops should therefore end
  // on done().
  if (remaining_ == 0 || buffer.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  // May deliver fewer bytes than wanted, so callers loop. On an error the position stays where it
  // was.
  const std::size_t n = KESTRO_TRY(read_at(file, next_, buffer.first(want)));
  // No bytes before the window's end means the file is now shorter than its facts said; going on
  // would send less than the announced length.
  if (n == 0) return Error(std::string(changed_message_), ErrorKind::io);
  next_ += n;
  remaining_ -= n;
  return n;
}

FixedText<20> u64_text(std::uint64_t value) noexcept {
  FixedText<20> out;
  append_decimal(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// File tests of the site handler

bool is_php_backup_source(std::string_view path) noexcept {
  static constexpr std::string_view backup_suffixes[] = {"~", ".bak", ".orig", ".old", ".save", ".swp"};
  static constexpr std::string_view php_suffixes[] = {".php",  ".phtml", ".phar", ".php3",
                                                      ".php4", ".php5",  ".php7", ".php8"};
  // Takes one backup suffix off and looks for a PHP extension beneath it: "index.php.bak" leaves
  // "index.php" and is true, "notes.bak" leaves "notes" and is not.
  for (std::string_view backup : backup_suffixes) {
    if (!ends_with(path, backup)) continue;
    const std::string_view source = path.substr(0, path.size() - backup.size());
    for (std::string_view php : php_suffixes)
      if (ends_with(source, php)) return true;
  }
  return false;
}

// The first name in configured order that is a regular file wins, and the result is empty when
// none is. Names are appended without a separator, so `directory` must be empty or end in a slash.
std::optional<std::string> find_directory_index(std::span<const std::string> names, std::string_view directory,
                                                LookupMemo& memo, const DirectoryHandle& root,
                                                const FileIdentity* root_identity) {
  for (const std::string& name : names) {
    std::string candidate(directory);
    candidate.append(name);
    // Skips the lookup for a path already recorded as missing. Without a root identity nothing is
    // skipped or recorded.
    if (root_identity && known_missing(*root_identity, candidate)) continue;
    auto facts = stat_site_path(memo, root, candidate);
    if (facts && facts->kind == FileKind::regular) return candidate;
    // Only a failed lookup is passed on; a candidate that exists but is, say, a directory is
    // passed over without being recorded as missing.
    if (!facts && root_identity) note_missing(root, *root_identity, candidate);
  }
  return std::nullopt;
}

}  // namespace kestro
