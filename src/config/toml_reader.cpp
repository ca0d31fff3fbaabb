/*
 * Turns TOML text into a parsed table, reads single nodes as C++ values, and renders failures as
 * messages with the offending line and carets beneath it. SourceText keeps a view of the text and
 * the byte offset of each line start, which translate the parser's line and column into byte spans
 * and back. The value readers return true, or store a ReadError in the Reader and return false;
 * add_key then prefixes the key path, and SourceText::render turns the stored error into text.
 * Spans are byte offsets, while printed columns count UTF-8 characters. SourceText does not own
 * the text, so the caller must keep that buffer alive.
 */
#include "config/toml_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "config/toml_syntax.hpp"

namespace kestro::detail {

namespace {

bool is_continuation(unsigned char c) {
  // Continuation bytes have the bit form 10xxxxxx.
  return (c & 0xC0) == 0x80;
}

// The length in bytes of the UTF-8 character that starts with `lead`.
size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so loops that step by this
  // length always move forward.
  return 1;
}

// Counts the bytes that start a character, so "é" (C3 A9) counts as one.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

// The float as the shortest decimal that reads back to it, written out without an exponent,
// with ".0" added to whole values; "inf", "-inf" and "NaN" for the others.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double, so 64 bytes are ample and the error code can be ignored.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Scientific form always has an 'e', so the find succeeds. 12.5 arrives as "1.25e+01" and leaves
  // the digits "125".
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  // 0.0015 is "1.5e-03": digits "15", point -2, giving "0." + "00" + "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 is "1.5e+03": digits "15", point 4, so two zeros are added before ".0". Zero has the
    // digit "0" and point 1, giving "0.0".
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 has the digits "125" and point 2, so it splits into "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// A string between double quotes with the usual escapes for quotes, backslashes and control
// characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A character cut short by the end of the text is limited to the bytes that remain.
    const size_t len = std::min(char_length(c), text.size() - i);
    std::uint32_t cp = c;
    if (len > 1) {
      // The mask drops the length bits of the lead byte, and each following byte adds six bits.
      // For C3 A9 the lead gives 3, then (3 << 6) | 0x29 is 0xE9.
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Source text and rendering

SourceText::SourceText(std::string_view text) : text_(text) {
  // A byte-order mark is not part of the document (and not counted in its columns).
  if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  // The first line starts at 0 even in empty text, so the table is never empty. The offsets are
  // ascending, which the binary search in render depends on.
  line_starts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i)
    if (text_[i] == '\n') line_starts_.push_back(i + 1);
}

size_t SourceText::offset(const toml::source_position& position) const {
  if (position.line == 0) return 0;
  const size_t line = position.line - 1;
  if (line >= line_starts_.size()) return text_.size();
  size_t at = line_starts_[line];
  for (size_t col = 1; col < position.column && at < text_.size(); ++col) {
    at += char_length(static_cast<unsigned char>(text_[at]));
  }
  // A truncated last character can carry the walk past the end.
  return std::min(at, text_.size());
}

std::string SourceText::render_at(size_t line, size_t column, std::string_view message) const {
  // The line's text, without its line break.
  std::string_view content;
  // A line outside the text leaves the content empty, and the column is then limited to 1.
  if (line >= 1 && line - 1 < line_starts_.size()) {
    const size_t start = line_starts_[line - 1];
    size_t end = text_.find('\n', start);
    if (end == std::string_view::npos) end = text_.size();
    content = text_.substr(start, end - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  }
  // The parser places an error at the end of the file one past the last line break; point
  // just after the line's text instead.
  column = std::min(column, count_chars(content) + 1);
  return render_line(line, column, content, 1, message);
}

// Lays out the message shared by render and render_at. The column is 1-based and counted in
// characters.
std::string SourceText::render_line(size_t line, size_t column, std::string_view content, size_t carets,
                                    std::string_view message) const {
  const std::string number = std::to_string(line);
  const std::string gutter(number.size() + 1, ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | ";
  out += content;
  out += '\n';
  out += gutter + "|";
  // The content starts one space after the bar, so `column` spaces put the caret exactly under its
  // character: for column 1 a single space matches the one in " | ".
  out.append(column, ' ');
  out.append(std::max<size_t>(carets, 1), '^');
  out += '\n';
  out += message;
  out += '\n';
  return out;
}

// Without a span there is no line to show, so the key path is printed instead, as in `a.b`. With a
// span the path is left out, since the source line shows the place.
std::string SourceText::render(const ReadError& error) const {
  if (!error.span) {
    std::string out = error.message + "\n";
    if (!error.keys.empty()) {
      out += "in `";
      for (size_t i = 0; i < error.keys.size(); ++i) {
        if (i > 0) out += '.';
        out += error.keys[i];
      }
      out += "`\n";
    }
    return out;
  }
  // Both ends are forced into the text and into order, so the substr calls below cannot go out of
  // range.
  const size_t begin = std::min(error.span->begin, text_.size());
  const size_t end = std::clamp(error.span->end, begin, text_.size());
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), begin);
  const size_t line_index = static_cast<size_t>(it - line_starts_.begin()) - 1;
  const size_t line_start = line_starts_[line_index];
  size_t line_end = text_.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text_.size();
  std::string_view content = text_.substr(line_start, line_end - line_start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  const size_t column = count_chars(text_.substr(line_start, begin - line_start)) + 1;
  // Carets under the offending text, on its first line only.
  const size_t caret_end = std::min(end, line_start + content.size());
  // An empty span, or one starting at the line break, still gets one caret.
  const size_t carets = caret_end > begin ? count_chars(text_.substr(begin, caret_end - begin)) : 1;
  return render_line(line_index + 1, column, content, carets, error.message);
}

// ---------------------------------------------------------------------------------------------
// Reader

bool Reader::fail(const toml::node& node, std::string message) {
  return fail_at(span_of(node), std::move(message));
}

// Replaces any earlier error and clears its key path. The constant false lets a reader fail with a
// single return statement.
bool Reader::fail_at(std::optional<Span> span, std::string message) {
  error_ = ReadError{std::move(message), span, {}};
  return false;
}

// Gives no span for the root table or for a node without a source position; render then falls back
// to the key path unless add_key supplies a span.
std::optional<Span> Reader::span_of(const toml::node& node) const {
  if (&node == root_) return std::nullopt;
  const auto& region = node.source();
  if (region.begin.line == 0) return std::nullopt;
  if (const auto* array = node.as_array()) {
    // An array of tables stands where its first table header is.
    if (!array->empty()) {
      // Only tables written with their own header count here; an array of inline tables keeps its
      // own region.
      if (const auto* first = array->get(0)->as_table(); first && !first->is_inline()) return span_of(*first);
    }
  }
  Span span{source_.offset(region.begin), source_.offset(region.end)};
  if (span.end < span.begin) span.end = span.begin;
  return span;
}

std::optional<Span> Reader::span_of(const toml::key& key) const {
  const auto& region = key.source();
  if (region.begin.line == 0) return std::nullopt;
  Span span{source_.offset(region.begin), source_.offset(region.end)};
  if (span.end < span.begin) span.end = span.begin;
  return span;
}

// Keys go in at the front, so calls must run from the innermost key outwards: "b" and then "a"
// reads as a.b. The fallback is used only while no span is set, so the most precise position wins.
void add_key(Reader& r, std::string_view key, std::optional<Span> fallback) {
  auto& error = r.error();
  error.keys.insert(error.keys.begin(), std::string(key));
  if (!error.span) error.span = fallback;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string unexpected_text(const toml::node& node) {
  // The type is already known in each case, so the optionals dereferenced here hold a value.
  switch (node.type()) {
    case toml::node_type::boolean:
      return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::integer:
      return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(*node.value<double>()) + "`";
    case toml::node_type::string:
      return "string " + quoted(*node.value<std::string_view>());
    case toml::node_type::array:
      return "sequence";
    default:  // tables and date-times
      return "map";
  }
}

std::string invalid_type_message(const toml::node& node, std::string_view expected) {
  return "invalid type: " + unexpected_text(node) + ", expected " + std::string(expected);
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`". Callers handle an empty list themselves,
// as it would leave nothing after "one of".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(names);
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length_message(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------------------------
// Value readers

bool read_bool(Reader& r, const toml::node& node, bool& out) {
  // The exact form accepts only a real boolean and converts nothing, so an integer 1 is refused.
  if (auto v = node.value_exact<bool>()) {
    out = *v;
    return true;
  }
  return r.fail(node, invalid_type_message(node, "a boolean"));
}

bool read_string(Reader& r, const toml::node& node, std::string& out, std::string_view expected) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return true;
  }
  return r.fail(node, invalid_type_message(node, expected));
}

bool read_optional_string(Reader& r, const toml::node& node, std::optional<std::string>& out,
                          std::string_view expected) {
  // Read into a local first, so a failure leaves `out` as it was.
  std::string value;
  if (!read_string(r, node, value, expected)) return false;
  out = std::move(value);
  return true;
}

// Replaces `out` only once every element has proved to be a string; an empty array gives an empty
// list. A bad element is reported at its own position, not at the array's.
bool read_string_list(Reader& r, const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (!array) return r.fail(node, invalid_type_message(node, "a sequence"));
  std::vector<std::string> values;
  values.reserve(array->size());
  for (const auto& element : *array) {
    std::string value;
    if (!read_string(r, element, value)) return false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return true;
}

bool read_unsigned(Reader& r, const toml::node& node, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out) {
  const auto* integer = node.as_integer();
  if (!integer) return r.fail(node, invalid_type_message(node, type_name));
  const std::int64_t v = integer->get();
  // The sign is tested before the cast, since -1 would otherwise become the largest 64-bit value
  // and pass when `max` is that large. `max` itself is accepted.
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    return r.fail(node, "invalid value: " + unexpected_text(node) + ", expected " + std::string(type_name));
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool read_f64(Reader& r, const toml::node& node, double& out) {
  if (const auto* f = node.as_floating_point()) {
    out = f->get();
    return true;
  }
  // A whole number is accepted where a float is expected, so 3 reads as 3.0. Integers beyond 2^53
  // may be rounded.
  if (const auto* i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return true;
  }
  return r.fail(node, invalid_type_message(node, f64_name));
}

// The table iterates in key order, so entries are sorted by where their keys stand in the text.
// The pointers refer into `table`, which must outlive the result and stay unmodified.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // Stable, so keys with equal positions, such as those with none, keep the table's order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Parsing

Result<toml::table> parse_toml(const SourceText& source) {
  // Parser exceptions end here and become error results.
  try {
    return toml::parse(source.text());
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    std::string description(e.description());
    // A key or table given twice gets the usual duplicate-key wording, pointed at the key.
    if (auto duplicate = describe_duplicate_key(source.text(), source.offset(begin), description)) {
      // This reader serves only to hold the error so that it can be rendered with a span, which
      // allows carets under the whole key.
      Reader r(source);
      r.fail_at(duplicate->span, duplicate->message);
      return Error(source.render(r.error()), ErrorKind::invalid_data);
    }
    return Error(source.render_at(begin.line, begin.column, description), ErrorKind::invalid_data);
  } catch (const std::exception& e) {
    // Other exceptions carry no position, so their text is passed on alone.
    return Error(e.what(), ErrorKind::invalid_data);
  }
}

}  // namespace kestro::detail
