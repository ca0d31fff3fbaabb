// The strict record reader, over a catalog-shaped record with nested records, lists, optional and
// defaulted fields, and over the real records read with it: the signed catalog envelope, the PHP
// runtime catalog and the activation document. Properties: a refusal is one printable-ASCII
// message that ends in its position; an accepted document is valid JSON, and the record written
// back as JSON reads to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "fuzz_support.hpp"
#include "php_runtime/php_runtime.hpp"

namespace {

using kestro::json_record::Field;
using kestro::json_record::Presence;
using kestro::json_record::ValueReader;

// Defaulted equality compares every member, so a field added here joins the round-trip check by
// itself but also has to be added to read_item and write_catalog.
struct Item {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t size = 0;
  bool operator==(const Item&) const = default;
};

struct SampleCatalog {
  std::string product;
  std::uint64_t revision = 0;
  std::vector<Item> items;
  std::vector<std::string> tags;
  bool legacy = false;
  std::optional<std::string> comment;
  bool operator==(const SampleCatalog&) const = default;
};

// The field table binds to the members of item, so the caller's object is filled in place and must
// outlive the call.
kestro::Status read_item(ValueReader& in, Item& item) {
  const Field fields[] = {kestro::json_record::field("name", item.name), kestro::json_record::field("note", item.note),
                          kestro::json_record::field("size", item.size, Presence::defaulted)};
  return in.record("Item", fields);
}

kestro::Result<SampleCatalog> read_catalog(std::string_view text) {
  SampleCatalog c;
  const Field fields[] = {
      kestro::json_record::field("product", c.product),
      kestro::json_record::field("revision", c.revision),
      {"items", Presence::required,
       [&](ValueReader& in) {
         // Each element is read straight into the slot emplace_back has just made. That reference
         // is used only until read_item returns, so a later append that reallocates the vector
         // does no harm.
         return in.list([&](ValueReader& element) { return read_item(element, c.items.emplace_back()); });
       }},
      kestro::json_record::field("tags", c.tags, Presence::defaulted),
      kestro::json_record::field("legacy", c.legacy, Presence::defaulted),
      kestro::json_record::field("comment", c.comment),
  };
  // The table and the items lambda refer to c, so the read has to finish before c is returned. On
  // an error c is dropped with whatever was filled so far.
  kestro::Status read =
      kestro::json_record::read_document(text, [&](ValueReader& in) { return in.record("Catalog", fields); });
  if (!read) return std::move(read).error();
  return c;
}

std::string write_catalog(const SampleCatalog& c) {
  kestro::Json items = kestro::Json::array();
  for (const Item& item : c.items) {
    kestro::Json j = kestro::Json::object();
    j["name"] = item.name;
    // An absent note is written as an explicit null, while an absent comment is left out of the
    // object below. The round trip thus needs both spellings to read back as an empty optional.
    j["note"] = item.note ? kestro::Json(*item.note) : kestro::Json(nullptr);
    j["size"] = item.size;
    items.push_back(std::move(j));
  }
  kestro::Json j = kestro::Json::object();
  j["product"] = c.product;
  j["revision"] = c.revision;
  j["items"] = std::move(items);
  j["tags"] = c.tags;
  j["legacy"] = c.legacy;
  if (c.comment) j["comment"] = *c.comment;
  return kestro::compact_json(j);
}

bool ends_with_position(std::string_view message) {
  // Searching from the end keeps the same words earlier in the message from being taken for the
  // position.
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const std::string_view tail = message.substr(at + 9);
  const std::size_t column = tail.find(" column ");
  if (column == std::string_view::npos || column == 0) return false;
  for (char c : tail.substr(0, column))
    if (c < '0' || c > '9') return false;
  const std::string_view digits = tail.substr(column + 8);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// A refusal of the reader: printable ASCII ending in its position.
void require_reader_refusal(const kestro::Error& error) {
  const std::string& message = error.message();
  // The two bounds reject bytes from 0x80 up whether char is signed or not: as negative values
  // they fail the first, as large ones the second.
  for (char c : message) kestro::fuzz::require(c >= 0x20 && c < 0x7f);
  kestro::fuzz::require(ends_with_position(message));
}

// The same input as each real record.
void read_real_records(std::string_view input) {
  kestro::Result<kestro::Envelope> envelope = kestro::parse_php_catalog_envelope(input);
  if (!envelope) require_reader_refusal(envelope.error());

  kestro::Result<kestro::Catalog> catalog = kestro::parse_php_catalog(input);
  if (!catalog) {
    require_reader_refusal(catalog.error());
  } else {
    // A second JSON parser has to agree that the accepted text is valid.
    kestro::fuzz::require(nlohmann::json::accept(input));
    // Artifacts make the round trip one at a time, each into a fresh record, so nothing left from
    // the previous one can hide a lost field.
    for (const kestro::Artifact& artifact : catalog->artifacts) {
      kestro::Artifact again;
      const std::string written = kestro::compact_json(kestro::artifact_to_json_value(artifact));
      kestro::Status read = kestro::json_record::read_document(
          written, [&](ValueReader& in) { return kestro::read_php_artifact(in, again); });
      kestro::fuzz::require(read && again == artifact);
    }
  }

  kestro::Result<kestro::Activation> activation = kestro::parse_activation(input);
  if (!activation) {
    require_reader_refusal(activation.error());
  } else {
    kestro::fuzz::require(nlohmann::json::accept(input));
    kestro::Result<std::string> written = kestro::write_activation_json(*activation);
    kestro::fuzz::require(written.has_value());
    kestro::Result<kestro::Activation> again = kestro::parse_activation(*written);
    kestro::fuzz::require(again && *again == *activation);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Runs first because a refusal by the sample catalog reader returns early.
  read_real_records(input);
  kestro::Result<SampleCatalog> read = read_catalog(input);
  if (!read) {
    require_reader_refusal(read.error());
    return 0;
  }
  kestro::fuzz::require(nlohmann::json::accept(input));
  kestro::Result<SampleCatalog> again = read_catalog(write_catalog(*read));
  // Records are compared, not texts, since the written form may differ from the input, for
  // instance by spelling out a field the input omitted.
  kestro::fuzz::require(again && *again == *read);
  return 0;
}
