// Reading PHP's information report (the output of PHP run with "-i"), in its text form (the CLI)
// and its HTML form (PHP-CGI).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform {

// The value of the row named `key` (compared byte for byte) in a phpinfo report, or nothing.
// Text form first: on the first line holding " => " whose part before it, trimmed, equals `key`,
// the rest of the line after that first " => ", trimmed (a directive row keeps its " => " and
// master value). Only when no line matches, the HTML form: the first row (cut at "</tr>") whose
// first cell equals `key` gives its second cell, or nothing when it has none. Never fails.
std::optional<std::string> phpinfo_value(std::string_view report, std::string_view key);

// The text of one table cell as cut at "</td>": what follows the first "<td" tag, with markup
// removed and white space trimmed; nothing when the piece holds no "<td" tag. Character
// references stay as written.
std::optional<std::string> phpinfo_cell_text(std::string_view piece);

}  // namespace kestro::platform
