/*
 * Finds the value reported for a key in phpinfo output, whether plain text or HTML. The text form
 * is tried first, line by line; only if no line matches is the report cut into table rows and
 * cells, whose tags are stripped before the first cell is compared with the key.
 */
#include "platform/phpinfo.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace kestro::platform {

namespace {

// Splits `text` at every `mark`; the pieces before the first and after the last mark count.
std::vector<std::string_view> split(std::string_view text, std::string_view mark) {
  std::vector<std::string_view> out;
  // The mark must not be empty: it would be found at 0 each time and the loop would never end.
  for (;;) {
    size_t at = text.find(mark);
    if (at == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + mark.size());
  }
}

std::optional<std::string> text_form_value(std::string_view report, std::string_view key) {
  while (!report.empty()) {
    size_t end = report.find('\n');
    std::string_view line = report.substr(0, end);
    report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t arrow = line.find(" => ");
    // Only the first arrow divides the line, so "memory_limit => 128M => 256M" yields "128M =>
    // 256M", while the HTML form returns the second cell alone.
    if (arrow == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, arrow)) == key)
      return std::string(trim_unicode_whitespace(line.substr(arrow + 4)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> phpinfo_cell_text(std::string_view piece) {
  size_t open = piece.find("<td");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = piece.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string text;
  bool in_tag = false;
  for (char c : piece.substr(close + 1)) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      text.push_back(c);
    }
  }
  // An empty cell gives an empty string, not nullopt, so it keeps its place in the row.
  return std::string(trim_unicode_whitespace(text));
}

std::optional<std::string> phpinfo_value(std::string_view report, std::string_view key) {
  if (auto value = text_form_value(report, key)) return value;
  for (std::string_view row : split(report, "</tr>")) {
    std::vector<std::string> cells;
    for (std::string_view piece : split(row, "</td>"))
      if (auto cell = phpinfo_cell_text(piece)) cells.push_back(std::move(*cell));
    if (cells.empty()) continue;
    if (cells[0] == key) {
      // The first row with this key decides; without a second cell the search ends here.
      if (cells.size() < 2) return std::nullopt;
      return cells[1];
    }
  }
  return std::nullopt;
}

}  // namespace kestro::platform
