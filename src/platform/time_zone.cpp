/*
 * Finds the zone the date library assigns to this server and, apart from that, the offset the C
 * library computes, so a caller can still get an offset after a nullptr.
 */
#include "platform/time_zone.hpp"

#include <date/tz.h>
#include <time.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace kestro::platform {

namespace {

const date::time_zone* zone_named(std::string_view name) noexcept {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* server_time_zone() noexcept {
  // The library's own current_zone() reads only /etc/localtime, never TZ.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    // A name the database does not hold falls through to current_zone() instead of ending the
    // lookup.
    if (const date::time_zone* zone = zone_named(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::chrono::seconds libc_utc_offset(std::int64_t unix_seconds) noexcept {
  const time_t at = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // A time whose year does not fit struct tm counts as UTC.
  if (::localtime_r(&at, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace kestro::platform
