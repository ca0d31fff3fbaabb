// JSON documents: the one pretty printer every report goes through, and safe parsing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Objects keep the order in which their keys were inserted, so reports list keys as written.
using Json = nlohmann::ordered_json;

// Two-space-indented JSON followed by a newline. Invalid UTF-8 in strings is replaced, never
// thrown on.
std::string pretty_json(const Json& document);

// One-line JSON without a newline (log lines, wire replies).
std::string compact_json(const Json& document);

// A copy of `value` whose objects, at every level, list their members in byte order of their keys:
// the form of every report, status object and result document that is assembled member by member.
Json sorted_json(const Json& value);

// Writes pretty_json(document) to standard output and flushes it.
void print_json_report(const Json& document);

// Parses a JSON text; a syntax error becomes an Error with the parser's message.
Result<Json> parse_json(std::string_view text);

}  // namespace kestro
