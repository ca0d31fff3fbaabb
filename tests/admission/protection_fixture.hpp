// What the admission tests share: a settable clock, a request-path check, and building a
// controller from edited settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "admission/controller.hpp"

namespace kestro::testing {

// A monotonic clock that moves only when a test moves it.
inline std::atomic<std::int64_t> test_clock_ns{5'000'000'000'000};
inline MonotonicInstant test_clock() noexcept {
  return MonotonicInstant(std::chrono::nanoseconds(test_clock_ns.load()));
}
inline void advance_clock(std::chrono::nanoseconds by) {
  test_clock_ns += by.count();
}

// The request pipeline's path check as far as route prefixes meet it: percent-decoding in one
// pass, and "unsafe path" for a segment that begins with '.'.
inline Result<std::string> route_path_check(std::string_view raw) {
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2])) {
      decoded += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  if (decoded.find("/.") != std::string::npos) return Error("unsafe path");
  return decoded;
}

inline std::shared_ptr<Protection> make_protection(const std::function<void(ProtectionSettings&)>& edit = {}) {
  ProtectionSettings settings;
  if (edit) edit(settings);
  auto built = build_protection(settings, route_path_check, test_clock);
  EXPECT_TRUE(built) << built.error().message();
  return built ? *built : nullptr;
}

inline Json status(const Protection& protection) {
  return protection_status_json(protection);
}

inline IpAddress ip(std::string_view text) {
  return *parse_ip(text);
}

// The request gate without a shared limiter.
inline AdmissionDecision admit(Protection& protection, std::string_view client, std::string_view path = "/") {
  std::optional<AdmissionDecision> decision = try_admit_request(protection, ip(client), path);
  EXPECT_TRUE(decision);
  return std::move(*decision);
}

inline bool admitted(const AdmissionDecision& decision) {
  return std::holds_alternative<RequestPermit>(decision);
}
inline std::string reason(const AdmissionDecision& decision) {
  return admitted(decision) ? "" : std::string(std::get<AdmissionRejection>(decision).reason);
}

}  // namespace kestro::testing
