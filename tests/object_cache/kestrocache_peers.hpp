// The real peers of the KestroCache manager's tests: PHP 8.2's CLI and CGI, a shim over the CLI
// that reports PHP 8.5 of the same patch, a private home directory for the runs, and module
// catalogs signed with the test build's key.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "object_cache/object_cache.hpp"
#include "support/mirror_origin.hpp"
#include "support/php_test_builds.hpp"
#include "support/signed_catalogs.hpp"
#include "support/support.hpp"

namespace kestro::testing {

// The refusal of a PHP that is not an exact stable 8.5 patch release.
inline constexpr const char* kNot85 = "KestroCache artifacts require an exact stable PHP 8.5 patch version";

// The message of a refusal, empty for success.
template <class T>
std::string refusal_of(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

inline bool kestrocache_peers_present() {
  return have_program("/usr/bin/php8.2") && have_program("/usr/bin/php-cgi8.2") && have_program("cc") &&
         !php82_version().empty();
}

// A private install root with a private home directory, and shims built beside it.
struct KestroCachePeers {
  TempDir tmp;
  std::string root;
  std::string home;
  std::string php82;  // "8.2.N"
  std::string php85;  // "8.5.N"

  KestroCachePeers() {
    ::chmod(tmp.path().c_str(), 0755);
    root = *prepare_kestrocache_root((tmp.path() / "cache").string());
    home = root + "/.stage-" + random_hex_suffix();
    EXPECT_TRUE(create_private_directory(home));
    php82 = php82_version();
    php85 = "8.5." + php82.substr(php82.rfind('.') + 1);
  }

  // A shim over the CLI that reports PHP 8.5, with one more replacement when given, built at
  // tmp/name.
  std::string shim(const std::string& name, std::optional<std::pair<std::string, std::string>> also = std::nullopt,
                   PhpShimOptions options = {}) const {
    options.replace.insert(options.replace.begin(), {php82, php85});
    if (also) options.replace.push_back(*also);
    const std::string out = (tmp.path() / name).string();
    EXPECT_TRUE(build_php_shim(out, options));
    return out;
  }
};

// Module catalogs signed at test time with the test build's key.
inline CatalogTrustKey module_test_key() {
  return *decode_catalog_trust_key_text(read_file(test_origin_files().catalog_public_hex));
}

// A good artifact for the PHP shape given, its archive on the primary origin.
inline Json module_artifact(std::string_view id, std::string_view arch = "x86_64", std::string_view php = "8.5.1",
                            std::string_view api = "20220829") {
  const std::string file = "kestrocache-0.3.4-dev-" + std::string(id) + ".zip";
  Json a = Json::object();
  a["id"] = id;
  a["os"] = "linux";
  a["arch"] = arch;
  a["php_version"] = php;
  a["php_api"] = api;
  a["zend_module_api"] = api;
  a["zend_extension_api"] = "4" + std::string(api);
  a["php_extension_build"] = "API" + std::string(api) + ",NTS";
  a["thread_safety"] = "NTS";
  a["sapis"] = Json::array({"cli", "fpm-fcgi"});
  a["kind"] = "extension";
  a["file"] = file;
  a["url"] = mirror_origins()[0] + "/downloads/kestrocache/0.3.4-dev/" + file;
  a["bytes"] = 4096;
  a["sha256"] = std::string(64, 'a');
  a["module_path"] = "ext/kestrocache.so";
  a["module_sha256"] = std::string(64, 'b');
  a["source_sha256"] = std::string(64, 'c');
  a["notice_file"] = "NOTICE.txt";
  a["qualification"] = "preview build, load-probed on PHP 8.5";
  return a;
}

inline Json module_catalog_payload(const Json& artifacts, std::uint64_t revision = 7,
                                   std::string_view version = "0.3.4-dev") {
  Json c = Json::object();
  c["product"] = "KestroCache";
  c["channel"] = "preview";
  c["revision"] = revision;
  c["version"] = version;
  c["artifacts"] = artifacts;
  return c;
}

inline std::string signed_module_catalog(const Json& payload) {
  return envelope_signed_under(kModuleCatalogSchema, payload.dump());
}

}  // namespace kestro::testing
