// The host minimum of a runtime build: the kernel release against the build's minimum platform
// version.
#include "php_runtime/php_runtime_platform.hpp"

#include <sys/utsname.h>

#include <array>
#include <charconv>

#include "php_runtime/php_runtime.hpp"

namespace kestro {

namespace {

// Up to four numbers; components not written count as 0.
using PlatformVersion = std::array<std::uint32_t, 4>;

// One to four dot-separated components of 1 to 6 ASCII digits.
std::optional<PlatformVersion> parse_platform_version(std::string_view text) {
  PlatformVersion version{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == version.size() || part.empty() || part.size() > 6) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), version[count]);
    ++count;
    if (dot == std::string_view::npos) return version;
    start = dot + 1;
  }
}

// The digits and dots a kernel release begins with, without a final dot: 6.1.0-18-amd64 gives
// 6.1.0.
std::string_view release_head(std::string_view release) {
  std::size_t end = release.find_first_not_of("0123456789.");
  std::string_view head = release.substr(0, end);
  while (head.ends_with('.')) head.remove_suffix(1);
  return head;
}

}  // namespace

namespace detail {

Status check_host_minimum_on(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version,
                             std::string_view release) {
  if (os != platform::host_os()) return Error("PHP runtime minimum describes another operating system");
  if (!min_version) return ok();
  const std::optional<PlatformVersion> minimum = parse_platform_version(*min_version);
  if (!minimum) return Error("invalid platform prerequisite version");
  if (libc != "gnu") return Error("invalid Windows PHP runtime ABI");
  const std::optional<PlatformVersion> host = parse_platform_version(release_head(release));
  if (!host) return Error("Windows runtime version unavailable");
  if (*host < *minimum) return Error("PHP runtime requires a newer host platform/libc version");
  return ok();
}

}  // namespace detail

Status check_host_minimum(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version) {
  struct utsname name {};
  // Without a readable release the comparison is refused, never skipped.
  const std::string_view release = ::uname(&name) == 0 ? std::string_view(name.release) : std::string_view();
  return detail::check_host_minimum_on(os, libc, min_version, release);
}

}  // namespace kestro
