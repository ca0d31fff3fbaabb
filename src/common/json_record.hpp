// The strict reader of signed JSON records (catalog envelopes, catalogs and their entries).
//
// A document is exactly one JSON value, with only spaces, tabs, line feeds and carriage returns
// around it. A record is read from a JSON object or from a JSON array that holds its values in
// declaration order. The reader refuses, at once and with a fixed message:
//
//   "unknown field `K`, expected one of `a`, `b`, `c`"    a key the record does not have
//   "duplicate field `K`"                                   a key seen before in the same object
//   "missing field `K`"                                     the first absent required key
//   "invalid type: FOUND, expected WHAT"                    a value of the wrong JSON type
//   "invalid value: integer `-1`, expected u64"             a negative unsigned integer
//   "invalid length N, expected struct R with M elements"   an array form that ends early
//   "trailing characters"                                   anything after the document, or an
//                                                           array form with too many values
//
// and JSON syntax errors ("expected value", "EOF while parsing a string", ...). Every message ends
// in " at line L column C": the line (from 1) and the byte column where the reader stopped. FOUND
// names what stood there: `string "text"`, integer `5`, floating point `7.0`, boolean `true`,
// null, sequence, map. A message never holds raw input bytes: keys and texts quoted in it show
// printable ASCII as it is and every other character as an escape (\n, \", \\, \u{1b}, \u{e9}).
// Records and lists nest at most 128 deep ("recursion limit exceeded").
//
// A record is described by a table of fields in declaration order:
//
//   Envelope e;
//   const json_record::Field fields[] = {
//       json_record::field("schema", e.schema),        // required text
//       json_record::field("payload", e.payload),
//       json_record::field("signature", e.signature),
//   };
//   Status read = json_record::read_document(bytes, [&](json_record::ValueReader& in) {
//     return in.record("Envelope", fields);
//   });
//
// Nested records and lists of records are fields with a reader of their own:
//
//   {"artifacts", Presence::required, [&](ValueReader& in) {
//      return in.list([&](ValueReader& element) { return read_artifact(element, c.artifacts.emplace_back()); });
//    }}
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kestro::json_record {

class ValueReader;

// Reads one value into its destination; called with the reader positioned at the value.
using ReadValue = std::function<Status(ValueReader&)>;

enum class Presence {
  required,   // must be present with its type
  optional,   // may be absent or null, both meaning none; the array form must still hold it
  defaulted,  // may be absent (the destination keeps its default); null is refused; an array form
              // that ends before it gives the default too
};

struct Field {
  std::string_view key;
  Presence presence = Presence::required;
  // Reads the value. For an optional field it is called only for a value that is not null.
  ReadValue read;
};

// Field tables for the common value types. The destination must outlive the read; a defaulted
// field's destination holds its default beforehand.
Field field(std::string_view key, std::string& target, Presence presence = Presence::required);
Field field(std::string_view key, std::uint64_t& target, Presence presence = Presence::required);
Field field(std::string_view key, bool& target, Presence presence = Presence::required);
Field field(std::string_view key, std::vector<std::string>& target, Presence presence = Presence::required);
Field field(std::string_view key, std::optional<std::string>& target);  // optional text
Field field(std::string_view key, std::optional<std::int64_t>& target);  // optional i64
Field field(std::string_view key, Json& target);                         // any value (required)

// The reader at one value of the document.
class ValueReader {
 public:
  // A JSON string ("a string").
  Result<std::string> string();
  // A JSON integer from 0 to 18446744073709551615 ("u64").
  Result<std::uint64_t> u64();
  // A JSON integer from -9223372036854775808 to 9223372036854775807 ("i64").
  Result<std::int64_t> i64();
  // true or false ("a boolean").
  Result<bool> boolean();
  // A JSON array ("a sequence"), each element read in order by `element`.
  Status list(const ReadValue& element);
  // A record "struct `name`" from an object or an array form, its fields in declaration order.
  Status record(std::string_view name, std::span<const Field> fields);
  // Consumes a null and returns true, or returns false and leaves the value where it is.
  Result<bool> null();
  // Any JSON value, null included, under the same syntax rules. Objects keep their members in
  // document order; a key given twice keeps its last value. Integers stay integers (unsigned when
  // not negative), numbers with a fraction or exponent become floating point.
  Result<Json> any();
  // A JSON object of any members and values ("a map"; a key given twice is no error), checked
  // for syntax and the nesting limit (as any() reads it) and passed over.
  Status map();

 private:
  friend Status read_document(std::string_view input, const ReadValue& read);
  struct Cursor;
  explicit ValueReader(Cursor& cursor) : cursor_(cursor) {}
  Cursor& cursor_;
};

// Reads `input` as exactly one JSON value with `read`, followed by nothing but white space.
// Errors are invalid-data errors with the messages above.
Status read_document(std::string_view input, const ReadValue& read);

// The form in which the reader quotes a text: printable ASCII as it is, except '\' and '"', and
// every other character as an escape. Invalid UTF-8 bytes show as \x{NN}.
std::string escape_text(std::string_view text);

}  // namespace kestro::json_record
