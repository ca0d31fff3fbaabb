// What the request entry and routing read from a client before any file is touched: the Host
// authority's selection name, the forwarded client address, the request limits and the Vary
// merge. Any bytes give a bounded, well-formed answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "request/pipeline.hpp"

using kestro::fuzz::require;

// Input lines: the authority, a cf-connecting-ip value, a vary value, a path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto values = kestro::fuzz::lines(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  const auto value = [&values](std::size_t i) { return i < values.size() ? values[i] : std::string_view(); };

  if (auto name = kestro::selection_name(value(0))) {
    require(name->size() <= value(0).size() || kestro::parse_ip(*name).has_value());
    for (char c : *name) require(!(c >= 'A' && c <= 'Z'));
    require(name->find(':') == std::string::npos || kestro::parse_ip(*name).has_value());
  }

  static const std::vector<kestro::IpNetwork> trusted = {kestro::parse_cidr("0.0.0.0/0").value(),
                                                         kestro::parse_cidr("::/0").value()};
  kestro::Connection connection;
  connection.peer_addr.ip = kestro::IpAddress::v4(10, 0, 0, 1);
  kestro::HttpHeaders fields;
  fields.insert("cf-connecting-ip", value(1));
  if (auto forwarded = kestro::forwarded_client_ip(trusted, connection, fields)) {
    // The field keeps its value without the blanks around it.
    std::string_view sent = value(1);
    while (!sent.empty() && (sent.front() == ' ' || sent.front() == '\t')) sent.remove_prefix(1);
    while (!sent.empty() && (sent.back() == ' ' || sent.back() == '\t')) sent.remove_suffix(1);
    require(forwarded->to_string() == sent || forwarded->family == kestro::IpAddress::Family::v4 ||
            kestro::parse_ipv6(sent).has_value());
    require(forwarded->canonical() == *forwarded);
  }

  kestro::HttpResponseHead head;
  head.insert(boost::beast::http::field::vary, value(2));
  const std::string vary = kestro::merged_vary_value({"user-agent"}, head);
  require(vary == "*" || vary.find("user-agent") != std::string::npos);
  require(vary.size() <= 2 * value(2).size() + 12);

  kestro::HttpRequest request;
  request.path = value(3);
  (void)kestro::request_over_limits(request);
  (void)kestro::lower_extension(value(3));
  return 0;
}
