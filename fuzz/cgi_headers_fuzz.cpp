// The CGI header block of a FastCGI response and the search for its end: any bytes either parse
// or give one error, and what parses keeps only lower-case names with clean values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "php_gateway/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t searched = 0;
  if (auto end = fcgi::find_header_block_end(text, searched)) {
    if (end->block_length > end->body_start || end->body_start > text.size()) std::abort();
  }
  auto head = fcgi::parse_cgi_response_headers(text);
  if (!head) return 0;
  if (head->status < 200 || head->status > 599) std::abort();
  for (const auto& field : head->headers.fields()) {
    if (!is_http_token(field.name)) std::abort();
    for (char c : field.name)
      if (c >= 'A' && c <= 'Z') std::abort();
    for (unsigned char c : field.value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) std::abort();
  }
  return 0;
}
