// The signed envelope that every catalog travels in, and the text form of the catalog trust key.
#include "common/base64.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "updates/updates.hpp"

namespace kestro {

namespace {

// Decodes a fixed-size key from hexadecimal text, and turns a signed envelope first into its text
// fields and then into raw bytes. Reading and base64 decoding are separate calls, so that a caller
// can check the schema between them. Neither call verifies the signature.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<CatalogTrustKey> decode_trust_key_text(std::string_view text, std::string_view length_message) {
  const std::string_view digits = trim_unicode_whitespace(text);
  CatalogTrustKey key{};
  // With the length settled here, the index 2 * i + 1 stays inside `digits` for the whole loop.
  if (digits.size() != key.size() * 2) return Error(std::string(length_message), ErrorKind::invalid_data);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return Error("invalid digit found in string", ErrorKind::invalid_data);
    // For the digits "a7", high is 10 and low is 7, which gives 10 * 16 + 7 = 167.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

Result<SignedEnvelope> read_signed_envelope(std::string_view document) {
  SignedEnvelope envelope;
  const json_record::Field fields[] = {
      json_record::field("schema", envelope.schema),
      json_record::field("payload", envelope.payload),
      json_record::field("signature", envelope.signature),
  };
  KESTRO_TRY(json_record::read_document(
      document, [&](json_record::ValueReader& in) { return in.record("Envelope", fields); }));
  return envelope;
}

Result<DecodedEnvelope> decode_signed_envelope(const SignedEnvelope& envelope) {
  DecodedEnvelope decoded;
  decoded.payload = KESTRO_TRY(base64_decode(envelope.payload));
  decoded.signature = KESTRO_TRY(base64_decode(envelope.signature));
  return decoded;
}

}  // namespace kestro
