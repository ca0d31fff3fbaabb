// What the admission tests share: a settable clock and building a controller from edited settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "admission/controller.hpp"
#include "request/request.hpp"

namespace kestro::testing {

// A monotonic clock that moves only when a test moves it.
inline std::atomic<std::int64_t> test_clock_ns{5'000'000'000'000};
inline MonotonicInstant test_clock() noexcept {
  return MonotonicInstant(std::chrono::nanoseconds(test_clock_ns.load()));
}
inline void advance_clock(std::chrono::nanoseconds by) {
  test_clock_ns += by.count();
}

// Route prefixes pass the request pipeline's own path check.
inline Result<std::string> route_path_check(std::string_view raw) {
  return decode_and_check_path(raw);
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
  Result<IpAddress> parsed = parse_ip(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : IpAddress{};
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
