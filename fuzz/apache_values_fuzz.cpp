// The value parsers of Apache-style configuration: directive words, rewrite flags, expiry
// durations, address-list networks, ServerName values and host patterns, AllowOverride values.
// The first byte picks the parser; the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apache/apache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)kestro::split_directive_args(text);
      break;
    case 1:
      (void)kestro::collect_rewrite_flags(text);
      break;
    case 2:
      (void)kestro::parse_expiry(text);
      break;
    case 3:
      if (auto network = kestro::parse_ip_network(text)) {
        (void)kestro::network_matches(*network, kestro::IpAddress::v4(10, 1, 2, 3));
      }
      break;
    case 4:
      (void)kestro::parse_server_name(text);
      break;
    case 5:
      if (auto pattern = kestro::host_pattern_regex(text.substr(0, text.find('\n')))) {
        const std::size_t nl = text.find('\n');
        (void)(*pattern)->matches(nl == std::string_view::npos ? text : text.substr(nl + 1));
      }
      break;
    case 6:
      if (auto words = kestro::split_directive_args(text)) {
        (void)kestro::parse_allow_override(*words);
        (void)kestro::parse_allow_override_list(*words);
      }
      break;
    case 7:
      (void)kestro::check_env_name(text);
      break;
  }
  return 0;
}
