// The HTTP/1.1 request head as the server reads it: the parser with the server's head limit, then
// the request target split into the request record. Any bytes either give a record or a refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http.hpp"
#include "server/http1_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  kestro::HttpRequest request;
  std::string target;
  kestro::Http1RequestParser parser(request, target);
  parser.header_limit(32768);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  if (!kestro::parse_request_target(target, (size & 1) != 0, request)) return 0;
  (void)request.path_and_query();
  (void)kestro::parse_content_length(request.fields[http::field::content_length]);
  // Every field is kept as it came, in order, and found again by its name.
  for (const auto& field : request.fields) {
    if (request.fields.find(field.name_string()) == request.fields.end()) __builtin_trap();
    if (field.name() != http::field::unknown && request.fields.count(field.name()) == 0) __builtin_trap();
  }
  return 0;
}
