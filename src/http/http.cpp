// The neutral request and byte types: shared immutable bytes, request targets, the text helpers
// every protocol uses, and the short text responses.
#include <boost/beast/http/field.hpp>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "common/decimal.hpp"
#include "http/field_names.hpp"
#include "http/http.hpp"

namespace kestro {

namespace http = boost::beast::http;

bool has_line_break(std::string_view text) noexcept {
  const auto exact = [](const char* at, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
      if (at[i] == '\r' || at[i] == '\n' || at[i] == '\0') return true;
    return false;
  };
  const char* at = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__) || defined(_M_X64)
  // Sixteen bytes at a time where there are that many: each compared with CR, LF and NUL at once.
  // A text of sixteen bytes or more ends with a block that overlaps the one before it.
  if (size >= 16) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    const auto block_has = [&](const char* block) noexcept {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
      return _mm_movemask_epi8(hits) != 0;
    };
    const char* last = at + size - 16;
    for (; at < last; at += 16)
      if (block_has(at)) return true;
    return block_has(last);
  }
#endif
  // Eight bytes at a time, one test per word: a word holds a byte below 0x0e exactly when
  // (v - 0x0e..0e) & ~v & 0x80..80 is not zero. Only such a word (a tab is one) is looked at byte
  // by byte. A text of eight bytes or more ends with a word that overlaps the one before it.
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  if (size < 8) return exact(at, size);
  const auto word_has = [&exact](const char* word) noexcept {
    std::uint64_t v;
    std::memcpy(&v, word, 8);
    return ((v - ones * 0x0e) & ~v & highs) != 0 && exact(word, 8);
  };
  const char* last = at + size - 8;
  for (; at < last; at += 8)
    if (word_has(at)) return true;
  return word_has(last);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept {
  return parse_digits(text, 9'999'999'999'999'999'999u);
}

bool is_connection_specific_field(std::string_view lower_name) noexcept {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

std::string_view lower_field_name(boost::beast::http::field name) noexcept {
  namespace http = boost::beast::http;
  static constexpr std::size_t count = static_cast<std::size_t>(http::field::xref) + 1;
  struct Table {
    std::array<std::string, count> names;
    Table() {
      for (std::size_t i = 1; i < count; ++i) names[i] = ascii_lower(http::to_string(static_cast<http::field>(i)));
    }
  };
  static const Table table;
  const auto index = static_cast<std::size_t>(name);
  return index < count ? std::string_view(table.names[index]) : std::string_view();
}

std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {text, length};
}

std::string alt_svc_value(std::uint16_t port) {
  return "h3=\":" + std::to_string(port) + "\"; ma=300";
}

IpAddress canonical_ip(const IpAddress& address) noexcept {
  return address.canonical();
}

// ---------------------------------------------------------------------------------------------

SharedBytes SharedBytes::from_vector(std::vector<std::byte> bytes) {
  if (bytes.empty()) return {};
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  const std::byte* data = owner->data();
  const std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::from_string(std::string text) {
  if (text.empty()) return {};
  auto owner = std::make_shared<const std::string>(std::move(text));
  const auto* data = reinterpret_cast<const std::byte*>(owner->data());
  const std::size_t size = owner->size();
  return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
  if (text.empty()) return {};
  // One allocation for the bytes and their count.
  std::shared_ptr<std::byte[]> owner = std::make_shared_for_overwrite<std::byte[]>(text.size());
  std::memcpy(owner.get(), text.data(), text.size());
  const std::byte* data = owner.get();
  return SharedBytes(std::move(owner), data, text.size());
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const noexcept {
  if (offset > size_) offset = size_;
  if (length > size_ - offset) length = size_ - offset;
  return SharedBytes(owner_, data_ + offset, length);
}

// ---------------------------------------------------------------------------------------------

std::string HttpRequest::path_and_query() const {
  if (!query) return path;
  std::string out;
  out.reserve(path.size() + 1 + query->size());
  out += path;
  out += '?';
  out += *query;
  return out;
}

namespace {

// The position of the first '?' or '#' in `text`, or npos: one pass over the bytes (a search for
// either of a set of characters looks each byte up in the set).
std::size_t find_query_or_fragment(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '?' || text[i] == '#') return i;
  return std::string_view::npos;
}

// Sets the scheme of a target without one: the record is filled again for every request of a
// connection, and keeps what it holds when it is the same.
void set_connection_scheme(std::string& scheme, bool tls) {
  const std::string_view want = tls ? "https" : "http";
  if (scheme != want) scheme = want;
}

}  // namespace

bool parse_request_target(std::string_view target, bool tls, HttpRequest& request) {
  request.authority.clear();
  request.query.reset();
  if (target == "*") {
    set_connection_scheme(request.scheme, tls);
    request.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (target.starts_with('/')) {
    set_connection_scheme(request.scheme, tls);
  } else if (const std::size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos &&
                                                                 scheme_end > 0 &&
                                                                 target.find_first_of("/?#") > scheme_end) {
    request.scheme = ascii_lower(target.substr(0, scheme_end));
    rest = target.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    request.authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  } else if (!target.empty() && target.find_first_of("/?#") == std::string_view::npos) {
    // Authority form (CONNECT host:port).
    set_connection_scheme(request.scheme, tls);
    request.authority = target;
    request.path.clear();
    return true;
  } else {
    return false;
  }
  const std::size_t path_end = find_query_or_fragment(rest);
  request.path = rest.substr(0, path_end);
  if (request.path.empty()) request.path = "/";
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    std::string_view query = rest.substr(path_end + 1);
    query = query.substr(0, query.find('#'));
    request.query = std::string(query);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<BodyFrame>>> FullBody::next_frame() { co_return *ready_frame(); }

std::optional<Result<std::optional<BodyFrame>>> FullBody::ready_frame() {
  if (done_) return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>());
  done_ = true;
  return Result<std::optional<BodyFrame>>(std::optional<BodyFrame>(BodyFrame::bytes(std::move(bytes_))));
}

Step<HttpResponse> RequestHandler::start_request(HttpRequest& request) {
  co_return co_await wait_for(handle_request(request));
}

namespace {

HttpResponse text_response(unsigned status, std::size_t length, SharedBytes body) {
  HttpResponse response;
  response.head.result(status);
  // A new head: the fields are added, with no earlier ones to replace, and hold no line break.
  response.head.insert_clean(http::field::content_type, "text/plain; charset=utf-8");
  if (status != 204 && status != 304) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    response.head.insert_clean(http::field::content_length,
                               std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  response.body = std::make_unique<FullBody>(std::move(body));
  return response;
}

}  // namespace

HttpResponse plain_text_response(unsigned status, std::string_view text) {
  return text_response(status, text.size(), SharedBytes::copy_of(text));
}

HttpResponse constant_text_response(unsigned status, std::string_view text) {
  return text_response(status, text.size(), SharedBytes::constant(text));
}

}  // namespace kestro
