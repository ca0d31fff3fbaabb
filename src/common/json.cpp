#include "common/json.hpp"

#include <cstdio>

namespace kestro {

std::string pretty_json(const Json& document) {
  std::string out = document.dump(2, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string compact_json(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print_json_report(const Json& document) {
  const std::string text = pretty_json(document);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<Json> parse_json(std::string_view text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Error("invalid JSON document", ErrorKind::invalid_data);
  return document;
}

}  // namespace kestro
