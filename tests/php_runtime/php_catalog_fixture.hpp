// Signed PHP runtime catalogs made at test time: artifacts for this host on the mirror origins,
// payloads signed with the test build's catalog key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "php_runtime/php_runtime.hpp"
#include "platform/trust.hpp"
#include "support/signed_catalogs.hpp"

namespace kestro::testing {

// The keys of an object in written order.
inline std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The native architecture of this machine.
inline std::string php_host_arch() {
  const auto arch = platform::native_host_arch();
  return arch ? std::string(*arch) : std::string("x86_64");
}

// A 64-digit digest text made of `c`.
inline std::string php_digest(char c) { return std::string(64, c); }

// A valid artifact of PHP `version`, build `build`, for this host and `sapi`.
inline Json php_artifact(std::string_view id, std::string_view version, std::uint64_t build,
                         std::string_view sapi = "cgi-fcgi") {
  Json a = Json::object();
  a["id"] = id;
  a["php_version"] = version;
  a["build_revision"] = build;
  a["source_commit"] = std::string(40, 'c');
  a["source_archive_url"] = "https://www.php.net/distributions/php-" + std::string(version) + ".tar.gz";
  a["source_archive_sha256"] = php_digest('d');
  a["notice_file"] = "NOTICE.txt";
  a["os"] = platform::host_os();
  a["arch"] = php_host_arch();
  a["libc"] = platform::host_libc();
  a["sapi"] = sapi;
  a["thread_safety"] = "NTS";
  a["php_api"] = "20230831";
  a["zend_module_api"] = "20230831";
  a["zend_extension_api"] = "420230831";
  a["modules"] = Json::array({"Core", "date"});
  a["archive"] = "tar.gz";
  a["url"] = mirror_origins()[0] + "/downloads/php/" + std::string(id) + ".tar.gz";
  a["bytes"] = 1048576;
  a["sha256"] = php_digest('a');
  a["entrypoints"] = Json{{"cli", "php/php"}, {"worker", "php/php-cgi"}};
  return a;
}

// A catalog payload of `revision` with `artifacts`.
inline Json php_catalog_payload(const Json& artifacts, std::uint64_t revision = 7) {
  Json c = Json::object();
  c["product"] = "KestroHTTP PHP runtimes";
  c["channel"] = "stable";
  c["revision"] = revision;
  c["published_at"] = "2026-12-01T00:00:00Z";
  c["artifacts"] = artifacts;
  return c;
}

// `payload` signed with the test key under the PHP catalog schema.
inline std::string signed_php_payload(std::string_view payload) {
  return envelope_signed_under(kPhpCatalogSchema, payload);
}
inline std::string signed_php_catalog(const Json& payload) { return signed_php_payload(payload.dump()); }

// The SHA-256 text of a payload as verification gives it.
inline std::string php_catalog_digest(std::string_view payload) { return to_hex(sha256(payload)); }

// The message of a failed result, "" for a success.
template <class T>
std::string result_message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// A reader's message without its " at line L column C" tail.
inline std::string message_without_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// A valid activation document of revision 7, PHP 8.4.3 build 2 in the slot `install_dir`, keys
// in record order.
inline Json php_activation_object(std::string_view install_dir) {
  Json a = Json::object();
  a["schema"] = "kestrohttp-installed-php/1";
  a["catalog_revision"] = 7;
  a["catalog_sha256"] = php_digest('c');
  a["artifact_id"] = "php-8.4.3-linux";
  a["php_version"] = "8.4.3";
  a["build_revision"] = 2;
  a["archive_sha256"] = php_digest('a');
  a["install_dir"] = install_dir;
  a["runtime_identity"] = nullptr;
  return a;
}

// The test build's trust key.
inline CatalogTrustKey php_test_key() {
  return *decode_trust_key_text(read_file(test_origin_files().catalog_public_hex), "bad test key");
}

}  // namespace kestro::testing
