// Conversions between the server's socket addresses and Asio's TCP endpoints.
#pragma once

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "common/net.hpp"

namespace kestro {

// `scope_id` counts for IPv6 only; the IPv4 branch ignores it.
inline boost::asio::ip::address to_asio_address(const IpAddress& ip, std::uint32_t scope_id = 0) {
  if (ip.is_v4()) {
    boost::asio::ip::address_v4::bytes_type bytes;
    // An IPv4 address sits in the first four bytes of `ip.bytes`; the array's size, 4 here and 16
    // below, sets how many are copied.
    std::copy_n(ip.bytes.begin(), bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy_n(ip.bytes.begin(), bytes.size(), bytes.begin());
  return boost::asio::ip::address_v6(bytes, scope_id);
}

inline boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  return {to_asio_address(address.ip, address.scope_id), address.port};
}

// The inverse of to_endpoint. An IPv4-mapped address (::ffff:a.b.c.d) is IPv6 to Asio and stays so
// here.
inline SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  SocketAddress result;
  result.port = endpoint.port();
  const auto ip = endpoint.address();
  if (ip.is_v4()) {
    result.ip.family = IpAddress::Family::v4;
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), result.ip.bytes.begin());
  } else {
    result.ip.family = IpAddress::Family::v6;
    const auto v6 = ip.to_v6();
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), result.ip.bytes.begin());
    // Kept so that to_endpoint can rebuild the same endpoint: a link-local address is ambiguous
    // without its scope. An IPv4 result keeps the field's initial value.
    result.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return result;
}

}  // namespace kestro
