// Signed update catalogs made at test time: payloads signed with the test build's catalog key by
// the openssl command-line tool, wrapped in the envelope, with artifacts on the mirror origins.
#pragma once

#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "platform/trust.hpp"
#include "support/mirror_origin.hpp"
#include "support/signed_catalogs.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"

namespace kestro::testing {

// `payload` signed with the test key, under `schema`.
inline std::string signed_envelope(std::string_view payload, std::string_view schema = kUpdateCatalogSchema) {
  return envelope_signed_under(schema, payload);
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
