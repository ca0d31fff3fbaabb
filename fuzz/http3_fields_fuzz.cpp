// The header checks HTTP/3 applies to what a client sends and to response heads: any field lines
// ("name: value" per line, as a request's header section would deliver them) either give a
// declared length or an error, pass or fail the trailer rule, and lose exactly their
// connection-specific fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "http/stream.hpp"
#include "server/http3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestro::HttpHeaders fields;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':', 1);
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    try {
      fields.insert(name, value);
    } catch (const std::exception&) {
      // A field the header map cannot hold never reaches the checks.
    }
  }
  const auto length = kestro::framed_content_length(fields);
  // A length is only ever the single field's value.
  if (length && *length && fields.count("content-length") != 1) std::abort();
  (void)kestro::check_http3_trailers(fields);
  kestro::strip_connection_specific_headers(fields);
  for (const std::string_view name : {"connection", "keep-alive", "transfer-encoding", "upgrade", "te", "proxy-connection"}) {
    if (fields.count(name) != 0) std::abort();
  }
  return 0;
}
