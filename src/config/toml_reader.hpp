// The record reader over toml++: reads configuration records from parsed TOML with the fixed
// messages of the configuration file (missing, unknown, duplicate, invalid type, invalid value,
// invalid length, unknown variant) and renders failures with their position in the source text.
// Private to config/.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestro {

// The whole parsed file, kept as the generic document of a load.
struct TomlDocument {
  toml::table root;
};

namespace detail {

// A byte range of the source text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// A reading failure before it is rendered: the message, the place of the offending text when
// known, and the keys that lead to it (outermost first).
struct ReadError {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;
};

// The source text with a map from toml++ positions (line, column in characters) to bytes.
class SourceText {
 public:
  explicit SourceText(std::string_view text);
  std::string_view text() const { return text_; }
  // Byte offset of a toml++ position, clamped to the text.
  size_t offset(const toml::source_position& position) const;
  // "TOML parse error at line L, column C" with gutter, source line and carets, then `message`
  // and a newline; without a span the message followed by "in `a.b`" when keys are known.
  std::string render(const ReadError& error) const;
  std::string render_at(size_t line, size_t column, std::string_view message) const;

 private:
  std::string render_line(size_t line, size_t column, std::string_view content, size_t carets,
                          std::string_view message) const;

  std::string_view text_;
  std::vector<size_t> line_starts_;
};

// State of one read: the source (for spans) and the first failure.
class Reader {
 public:
  explicit Reader(const SourceText& source) : source_(source) {}

  const SourceText& source() const { return source_; }
  ReadError& error() { return error_; }

  // Records a failure at `node` (its span) and returns false.
  bool fail(const toml::node& node, std::string message);
  // Records a failure at `span` and returns false.
  bool fail_at(std::optional<Span> span, std::string message);

  // The span of a node: a value token, an inline table or array with its brackets, a table's
  // header; none for the document root.
  std::optional<Span> span_of(const toml::node& node) const;
  std::optional<Span> span_of(const toml::key& key) const;

  // Marks the root table of the read, which has no span.
  void set_root(const toml::table* root) { root_ = root; }

 private:
  const SourceText& source_;
  const toml::table* root_ = nullptr;
  ReadError error_;
};

// ---------------------------------------------------------------------------------------------
// Message fragments

// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const toml::node& node);
// "invalid type: <found>, expected <expected>"
std::string invalid_type_message(const toml::node& node, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(size_t length, std::string_view expected);

// The key a date-time presents when it stands where a record is expected.
inline constexpr std::string_view datetime_key = "$__toml_private_datetime";

// Names of the numeric types in messages.
inline constexpr std::string_view u8_name = "u8";
inline constexpr std::string_view u16_name = "u16";
inline constexpr std::string_view u32_name = "u32";
inline constexpr std::string_view u64_name = "u64";
inline constexpr std::string_view usize_name = "usize (unsigned 64-bit)";
inline constexpr std::string_view f64_name = "f64";

// ---------------------------------------------------------------------------------------------
// Value readers: each reads one TOML value into `out` or records the failure and returns false.

bool read_bool(Reader& r, const toml::node& node, bool& out);
// A string; `expected` is "a string" or "path string".
bool read_string(Reader& r, const toml::node& node, std::string& out, std::string_view expected = "a string");
bool read_optional_string(Reader& r, const toml::node& node, std::optional<std::string>& out,
                          std::string_view expected = "a string");
bool read_string_list(Reader& r, const toml::node& node, std::vector<std::string>& out);
// A non-negative integer up to `max`; `type_name` names the type in messages.
bool read_unsigned(Reader& r, const toml::node& node, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out);
template <class U>
bool read_uint(Reader& r, const toml::node& node, std::string_view type_name, U& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, node, std::numeric_limits<U>::max(), type_name, v)) return false;
  out = static_cast<U>(v);
  return true;
}
inline bool read_size(Reader& r, const toml::node& node, std::uint64_t& out) {
  return read_unsigned(r, node, std::numeric_limits<std::uint64_t>::max(), usize_name, out);
}
inline bool read_u64(Reader& r, const toml::node& node, std::uint64_t& out) {
  return read_unsigned(r, node, std::numeric_limits<std::uint64_t>::max(), u64_name, out);
}
// A float, or an integer taken as the nearest float.
bool read_f64(Reader& r, const toml::node& node, double& out);

// The entries of a table in the order they were written.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& table);

// ---------------------------------------------------------------------------------------------
// Records

// One key of a record. `read` reads the key's value into the record.
template <class T>
struct FieldSpec {
  std::string_view name;
  bool required;             // a table without the key fails with the missing-key error
  bool required_positional;  // an array that ends before this element fails with invalid length
  bool (*read)(Reader&, const toml::node&, T&);
};

template <class T>
struct RecordSpec {
  std::string_view name;  // "Settings": expecting text "struct Settings"
  std::span<const FieldSpec<T>> fields;
  T (*make_default)();  // the record before any key is read
};

// The key names of a record in declaration order.
template <class T>
std::vector<std::string_view> field_names(const RecordSpec<T>& spec) {
  std::vector<std::string_view> names;
  names.reserve(spec.fields.size());
  for (const auto& f : spec.fields) names.push_back(f.name);
  return names;
}

// Adds `key` in front of the error's key path; an error without a span takes `fallback`.
void add_key(Reader& r, std::string_view key, std::optional<Span> fallback);

// Reads a record from a table (by key) or an array (by position); other values fail with the
// invalid-type error, a date-time with the unknown-key error.
template <class T>
bool read_record(Reader& r, const toml::node& node, const RecordSpec<T>& spec, T& out) {
  const std::string expecting = "struct " + std::string(spec.name);
  out = spec.make_default();
  if (const auto* table = node.as_table()) {
    std::vector<bool> seen(spec.fields.size(), false);
    for (const auto& [key, value] : entries_in_document_order(*table)) {
      size_t index = spec.fields.size();
      for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name == key->str()) {
          index = i;
          break;
        }
      }
      if (index == spec.fields.size()) {
        auto names = field_names(spec);
        return r.fail_at(r.span_of(*key), unknown_field_message(key->str(), names));
      }
      if (seen[index]) return r.fail_at(r.span_of(*key), duplicate_field_message(key->str()));
      seen[index] = true;
      if (!spec.fields[index].read(r, *value, out)) {
        auto fallback = r.span_of(*key);
        add_key(r, key->str(), fallback);
        return false;
      }
    }
    for (size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].required && !seen[i]) return r.fail(node, missing_field_message(spec.fields[i].name));
    return true;
  }
  if (const auto* array = node.as_array()) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (i >= array->size()) {
        if (spec.fields[i].required_positional)
          return r.fail(
              node, invalid_length_message(array->size(),
                                           expecting + " with " + std::to_string(spec.fields.size()) + " elements"));
        continue;
      }
      if (!spec.fields[i].read(r, *array->get(i), out)) return false;
    }
    return true;
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    auto names = field_names(spec);
    return r.fail(node, unknown_field_message(datetime_key, names));
  }
  return r.fail(node, invalid_type_message(node, expecting));
}

// Reads a list of records from an array (inline or of tables).
template <class T>
bool read_record_list(Reader& r, const toml::node& node, const RecordSpec<T>& spec, std::vector<T>& out) {
  const auto* array = node.as_array();
  if (!array) return r.fail(node, invalid_type_message(node, "a sequence"));
  out.clear();
  out.reserve(array->size());
  for (const auto& element : *array) {
    T value;
    if (!read_record(r, element, spec, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Parses `text` as TOML. A syntax error comes back rendered (with its position), as the message
// of the returned Error.
Result<toml::table> parse_toml(const SourceText& source);

}  // namespace detail
}  // namespace kestro
