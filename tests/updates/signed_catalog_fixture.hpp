// Signed update catalogs made at test time: payloads signed with the test build's catalog key by
// the openssl command-line tool, wrapped in the envelope, with artifacts on the mirror origins.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "platform/trust.hpp"
#include "support/mirror_origin.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"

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
inline std::string signed_envelope(std::string_view payload, std::string_view schema = kUpdateCatalogSchema) {
  return envelope_document(schema, base64_encode(payload), base64_encode(sign_with_test_key(payload)));
}

// The file name a catalog artifact for a platform gets here.
inline std::string artifact_file_name(std::string_view os, std::string_view arch, std::string_view variant) {
  return "kestrohttpd-0.4.1-" + std::string(os) + "-" + std::string(arch) + "-" + std::string(variant) + ".tar.gz";
}

// A valid artifact object for the platform, on the primary origin.
inline Json catalog_artifact(std::string_view os, std::string_view arch, std::string_view variant) {
  const std::string file = artifact_file_name(os, arch, variant);
  Json a = Json::object();
  a["os"] = os;
  a["arch"] = arch;
  a["variant"] = variant;
  a["file"] = file;
  a["url"] = mirror_origins()[0] + "/downloads/kestrohttp/0.4.1/" + file;
  a["bytes"] = 1048576;
  a["sha256"] = std::string(64, 'a');
  a["qualification"] = "release build, smoke-tested";
  return a;
}

// The artifact this installation selects: ("linux", the build's architecture, "gnu").
inline Json own_platform_artifact() {
  return catalog_artifact(platform::host_os(), platform::build_arch(), platform::host_libc());
}

// A catalog payload of `version` with `artifacts`.
inline Json update_catalog_payload(std::string_view version, const Json& artifacts) {
  Json c = Json::object();
  c["product"] = "KestroHTTP";
  c["version"] = version;
  c["channel"] = "stable";
  c["published_at"] = "2026-12-01T00:00:00Z";
  c["artifacts"] = artifacts;
  return c;
}

// A signed catalog of `version` with this installation's artifact and a Windows one.
inline std::string signed_update_catalog(std::string_view version) {
  const Json artifacts = Json::array({catalog_artifact("windows", "x86_64", "msvc"), own_platform_artifact()});
  return signed_envelope(update_catalog_payload(version, artifacts).dump());
}

}  // namespace kestro::testing
