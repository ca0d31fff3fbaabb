// Request ids and request intents.
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

#include "common/text.hpp"
#include "operations/operations.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// Shared by every thread of the process. Only the distinctness of the fetched values matters, not
// their order against other memory, so relaxed increments are enough.
std::atomic<std::uint64_t> request_id_counter{1};

constexpr char kHexDigits[] = "0123456789abcdef";

// "00" to "ff": two digits for each byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  // Filled at compile time. The pair for byte b sits at 2 * b: for 0x3a (58), position 116 holds
  // '3' and 117 holds 'a'.
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kHexDigits[b >> 4];
    pairs[2 * b + 1] = kHexDigits[b & 0xF];
  }
  return pairs;
}();

// Writes the lowest `count` hexadecimal digits of `value` (leading zeros included).
char* write_hex(char* out, std::uint64_t value, int count) noexcept {
  // Fills from the right, two digits a step, with one single digit left over when `count` is odd:
  // for 0xabc and 3, "bc" is copied first, then 'a' goes in front. The returned end is where the
  // caller writes on.
  char* const end = out + count;
  char* p = end;
  for (; p - out >= 2; value >>= 8) {
    p -= 2;
    std::memcpy(p, &kHexPairs[2 * (value & 0xFF)], 2);
  }
  if (p > out) *--p = kHexDigits[value & 0xF];
  return end;
}

int hex_digits(std::uint64_t value) noexcept {
  // Four bits to a digit, rounded up: 0x1f has 5 bits, so (5 + 3) / 4 = 2 digits. Zero has a bit
  // width of 0 and would get no digit at all, hence its own case.
  return value == 0 ? 1 : (std::bit_width(value) + 3) / 4;
}

// Without leading zeros.
char* append_hex(char* out, unsigned __int128 value) noexcept {
  const auto high = static_cast<std::uint64_t>(value >> 64);
  const auto low = static_cast<std::uint64_t>(value);
  if (high == 0) return write_hex(out, low, hex_digits(low));
  // Only the high half may lose its leading zeros. Those of the low half are inner digits: 2^64 +
  // 5 must read "1" followed by "0000000000000005".
  out = write_hex(out, high, hex_digits(high));
  return write_hex(out, low, 16);
}

bool ends_with_ascii_icase(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    // Only `text` is lowered, so a suffix holding an upper case letter would never match.
    if (ascii_lower(text[i]) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

RequestId make_request_id(unsigned __int128 nanos, std::uint32_t pid, std::uint64_t counter) noexcept {
  RequestId id;
  // Nothing checks the space: the longest id has 32 + 1 + 8 + 1 + 16 = 58 characters, which
  // `data_` must be able to hold.
  char* p = id.data_;
  p = append_hex(p, nanos);
  *p++ = '-';
  p = append_hex(p, pid);
  *p++ = '-';
  p = append_hex(p, counter);
  id.size_ = static_cast<std::uint8_t>(p - id.data_);
  return id;
}

RequestId new_request_id() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
  // number; it becomes 0 instead.
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  static const std::uint32_t pid = platform::current_process_id();
  const std::uint64_t counter = request_id_counter.fetch_add(1, std::memory_order_relaxed);
  return make_request_id(nanos, pid, counter);
}

std::string_view intent_text(RequestIntent intent) noexcept {
  switch (intent) {
    case RequestIntent::acme_challenge:
      return "acme_challenge";
    case RequestIntent::update_check:
      return "update_check";
    case RequestIntent::update_download:
      return "update_download";
    case RequestIntent::download:
      return "download";
    case RequestIntent::web_request:
      return "web_request";
  }
  return "web_request";
}

RequestIntent classify_request_intent(std::string_view path) noexcept {
  static constexpr std::string_view update_check_suffixes[] = {
      "/version.txt", "/latest.json", "/manifest.json", "/latest.yml", "/latest-mac.yml", "/latest-linux.yml",
  };
  // Lower case: compared without regard to ASCII letter case.
  static constexpr std::string_view download_suffixes[] = {
      ".zip", ".exe", ".msi", ".dmg", ".pkg", ".deb", ".rpm", ".appimage", ".tar.gz", ".tar.xz",
  };
  // The first match wins, so the order matters: "/updates/latest.json" is an update check although
  // it also has the download prefix, and "/releases/app.zip" is an update download, not a plain
  // one.
  if (path.starts_with("/.well-known/acme-challenge/")) return RequestIntent::acme_challenge;
  for (std::string_view s : update_check_suffixes)
    if (path.ends_with(s)) return RequestIntent::update_check;
  if (path.starts_with("/updates/") || path.starts_with("/releases/")) return RequestIntent::update_download;
  for (std::string_view s : download_suffixes)
    if (ends_with_ascii_icase(path, s)) return RequestIntent::download;
  return RequestIntent::web_request;
}

}  // namespace kestro
