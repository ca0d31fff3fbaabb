// The HTTP/1.1 request head as the server reads it: the parser with the server's head limit, then
// the request target split into the request record. Any bytes either give a record or a refusal.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>

#include "http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::buffer_body, kestro::HttpHeaders::allocator_type> parser;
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
  kestro::HttpRequest request;
  const auto& message = parser.get();
  if (!kestro::parse_request_target(message.target(), (size & 1) != 0, request)) return 0;
  request.method = message.method();
  request.method_text = message.method_string();
  (void)request.path_and_query();
  (void)kestro::parse_content_length(message[http::field::content_length]);
  return 0;
}
