// IP addresses and socket addresses as plain values, with the strict text forms the
// configuration uses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses bytes[0..3]

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  bool is_v4() const noexcept { return family == Family::v4; }
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;
  // ::ffff:a.b.c.d as a.b.c.d; every other address unchanged.
  IpAddress canonical() const noexcept;
  // Dotted quad for IPv4, RFC 5952 text for IPv6.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 or IPv6 network: an address as written (host bits kept) and a prefix length.
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // True when `ip` lies in this network; an address never matches a network of the other family.
  bool contains(const IpAddress& ip) const noexcept;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// An IPv4 or IPv6 address with a port; an IPv6 address also carries a zone (scope) index.
struct SocketAddress {
  IpAddress ip{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  // "127.0.0.1:8080", "[::1]:8443", "[fe80::1%3]:80".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Strict IPv4 dotted quad: four parts of 1-3 digits, 0..255, no leading zeros ("0" alone allowed).
Result<IpAddress> parse_ipv4(std::string_view text);
// IPv6 text forms of RFC 4291 (with "::" and an optional dotted IPv4 tail); no brackets, no zone.
Result<IpAddress> parse_ipv6(std::string_view text);
// Either of the above.
Result<IpAddress> parse_ip(std::string_view text);
// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port"; the whole text must match.
// Failure: "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

// Parses "address/prefix" (prefix at most 32 for IPv4, 128 for IPv6). Failure: "invalid IP
// address syntax".
Result<IpNetwork> parse_cidr(std::string_view text);
// Parses every entry in order (the `trusted_proxy_cidrs` list); the first that does not parse
// ends with its error.
Result<std::vector<IpNetwork>> parse_trusted_proxy_cidrs(const std::vector<std::string>& entries);

}  // namespace kestro
