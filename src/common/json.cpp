/*
 * Prints, sorts and parses JSON documents with settings that keep bad input from throwing. Reports
 * go through the pretty printer before they are written out.
 */
#include "common/json.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace kestro {

std::string pretty_json(const Json& document) {
  std::string out = document.dump(2, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  return out;
}

std::string compact_json(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json sorted_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sorted_json(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The list holds views and pointers into `value`, so sorting moves no member documents.
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::ranges::sort(members, {}, &std::pair<std::string_view, const Json*>::first);
  Json out = Json::object();
  // Json keeps insertion order, so adding the members in sorted order is what makes the copy
  // sorted.
  for (const auto& [key, member] : members) out[std::string(key)] = sorted_json(*member);
  return out;
}

void print_json_report(const Json& document) {
  const std::string text = pretty_json(document);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<Json> parse_json(std::string_view text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser signals a syntax error through a discarded value.
  if (document.is_discarded()) return Error("invalid JSON document", ErrorKind::invalid_data);
  return document;
}

}  // namespace kestro
