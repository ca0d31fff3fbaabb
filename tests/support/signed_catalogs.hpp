// Signed catalog envelopes made at test time: payloads signed by the openssl command-line tool with
// the test build's catalog key (or another key), wrapped in the envelope every catalog travels in.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "support/mirror_origin.hpp"

namespace kestro::testing {

// The Ed25519 signature (64 bytes) of `payload` (not empty) with the private key `key` (PEM).
inline std::string sign_with_key(std::string_view payload, const std::filesystem::path& key) {
  TempDir dir;
  const std::filesystem::path in = dir.write("payload", payload);
  const std::filesystem::path out = dir.path() / "signature";
  RunResult r = run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", in.string(), "-out",
                     out.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl pkeyutl -sign failed: " + r.err);
  return read_file(out);
}

// The same with the test build's catalog key.
inline std::string sign_with_test_key(std::string_view payload) {
  return sign_with_key(payload, test_origin_files().catalog_key);
}

// An envelope document of the three members as given (already encoded).
inline std::string envelope_document(std::string_view schema, std::string_view payload_base64,
                                     std::string_view signature_base64) {
  Json envelope = Json::object();
  envelope["schema"] = schema;
  envelope["payload"] = payload_base64;
  envelope["signature"] = signature_base64;
  return envelope.dump();
}

// `payload` signed with the test key, under `schema`.
inline std::string envelope_signed_under(std::string_view schema, std::string_view payload) {
  return envelope_document(schema, base64_encode(payload), base64_encode(sign_with_test_key(payload)));
}

}  // namespace kestro::testing
