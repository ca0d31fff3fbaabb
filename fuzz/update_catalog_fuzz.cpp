// The update catalog reader. The input is read twice: as a fetched document through the envelope,
// and as a catalog payload that this harness signs with a key of its own, so that the catalog
// rules behind the signature are reached too. Properties: an opened envelope came within its
// limits; an accepted catalog holds every rule (1 to 16 artifacts on distinct platforms, each with
// a valid size, digest, file name and a mirror URL under "/downloads/" ending in its file), its
// version parses, and the artifact chosen for this installation is one of them. The same payload
// is signed under the KestroCache module catalog's schema too: an accepted module catalog holds
// every rule of that catalog, and its records read back as they were written.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "object_cache/object_cache.hpp"
#include "updates/update_check.hpp"

namespace {

using kestro::fuzz::require;

// A fixed Ed25519 key pair of the harness (not the build's trust key).
struct HarnessKey {
  EVP_PKEY* key = nullptr;
  kestro::CatalogTrustKey public_key{};
  HarnessKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 11);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t length = public_key.size();
    require(key != nullptr && EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) == 1);
  }
  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    require(context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1);
    require(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    EVP_MD_CTX_free(context);
    return signature;
  }
};

bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The module catalog's rules on an accepted catalog.
void check_module_catalog(std::string_view input, const HarnessKey& harness) {
  kestro::Json envelope = kestro::Json::object();
  envelope["schema"] = kestro::kModuleCatalogSchema;
  envelope["payload"] = kestro::base64_encode(input);
  envelope["signature"] = kestro::base64_encode(harness.sign(input));
  auto verified = kestro::verify_module_catalog(envelope.dump(), harness.public_key);
  if (!verified) {
    require(!verified.error().message().empty());
    return;
  }
  const kestro::kestrocache_cli::Catalog& catalog = verified->catalog;
  require(catalog.product == "KestroCache" && catalog.channel == "preview" && catalog.revision > 0);
  require(!catalog.artifacts.empty() && catalog.artifacts.size() <= 64);
  require(kestro::validate_module_version(catalog.version).has_value());
  require(verified->catalog_sha256.size() == 64 && is_hex(verified->catalog_sha256));
  std::set<std::string> ids;
  for (const kestro::kestrocache_cli::Artifact& a : catalog.artifacts) {
    std::string id = a.id;
    for (char& c : id) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    require(ids.insert(id).second);
    require(kestro::check_exact_php85_patch(a.php_version).has_value());
    require(kestro::check_module_archive_path(a.module_path).has_value());
    require(kestro::check_module_archive_path(a.notice_file).has_value());
    require(a.bytes >= 1 && a.bytes <= 67108864 && a.file.ends_with(".zip"));
    kestro::Result<kestro::MirrorUrl> url = kestro::check_mirror_url(a.url);
    require(url && url->path.starts_with("/downloads/kestrocache/") && url->path.ends_with("/" + a.file));
    kestro::kestrocache_cli::Artifact again;
    const std::string written = kestro::write_artifact_json(a).dump();
    require(kestro::json_record::read_document(written, [&](kestro::json_record::ValueReader& in) {
              return kestro::read_module_artifact(in, again);
            }).has_value());
    require(again == a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HarnessKey harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_module_catalog(input, harness);

  kestro::Result<std::string> opened = kestro::open_update_envelope(input, harness.public_key);
  if (opened) require(input.size() <= kestro::kUpdateEnvelopeLimit && opened->size() <= kestro::kUpdatePayloadLimit);

  kestro::Json envelope = kestro::Json::object();
  envelope["schema"] = kestro::kUpdateCatalogSchema;
  envelope["payload"] = kestro::base64_encode(input);
  envelope["signature"] = kestro::base64_encode(harness.sign(input));
  const std::string document = envelope.dump();
  kestro::Result<kestro::UpdateCatalog> catalog = kestro::verify_update_catalog(document, harness.public_key);
  if (!catalog) {
    require(!catalog.error().message().empty());
    return 0;
  }
  require(input.size() <= kestro::kUpdatePayloadLimit);
  require(catalog->product == "KestroHTTP" && catalog->channel == "stable");
  require(catalog->published_at.size() <= kestro::kPublishedAtMax);
  require(!catalog->artifacts.empty() && catalog->artifacts.size() <= kestro::kUpdateArtifactsMax);
  require(kestro::parse_release_version(catalog->version).has_value());
  std::set<std::tuple<std::string, std::string, std::string>> platforms;
  for (const kestro::UpdateArtifact& a : catalog->artifacts) {
    require(platforms.emplace(a.os, a.arch, a.variant).second);
    require(a.bytes >= 1 && a.bytes <= kestro::kMaxArtifactBytes);
    require(a.sha256.size() == 64 && is_hex(a.sha256));
    require(!a.file.empty() && a.file.size() <= kestro::kArtifactFileMax && a.file.front() != '.');
    require(a.qualification.size() <= kestro::kQualificationMax);
    kestro::Result<kestro::MirrorUrl> url = kestro::check_mirror_url(a.url);
    require(url && url->path.starts_with("/downloads/") && url->path.ends_with("/" + a.file));
    const kestro::Json shown = kestro::update_artifact_json(a);
    require(shown.size() == 8 && shown["bytes"] == a.bytes && shown["url"] == a.url);
  }
  const kestro::UpdateArtifact* chosen = kestro::select_update_artifact(catalog->artifacts);
  if (chosen != nullptr)
    require(chosen >= catalog->artifacts.data() && chosen < catalog->artifacts.data() + catalog->artifacts.size());
  return 0;
}
