// The signed module catalog: the trust key, the version rule, verification of the envelope and of
// every artifact, the strict readers and writers of its records, and the rules that choose one
// artifact for the inspected PHP CLI and refuse an older or replaced catalog.
#include <algorithm>
#include <array>
#include <set>

#include "common/hash.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "object_cache/object_cache.hpp"

namespace kestro {

namespace {

using ModuleArtifact = kestrocache_cli::Artifact;
using ModuleCatalog = kestrocache_cli::Catalog;


constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::size_t kMaxPayloadBytes = 65536;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxArtifacts = 64;
// The same 64 MiB that the extraction code allows; raising only this one would admit catalogs
// whose archives are later refused by size.
constexpr std::uint64_t kMaxArtifactArchiveBytes = 67108864;
constexpr std::string_view kDownloadPrefix = "/downloads/kestrocache/";

Error catalog_refusal(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_data);
}

// True for empty text, so callers rely on digits_between, with a minimum of 1, to refuse an empty
// field.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool digits_between(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && all_digits(text);
}

// The length of a SHA-256 digest in hexadecimal. Either letter case passes, so equal digests can
// still differ as text.
bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// 1 to `max` bytes of ASCII letters, digits, "-", "." and "_", not beginning with ".".
bool plain_name(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Keeps empty parts, so callers can refuse stray dots: "1.2." gives "1", "2" and "", and empty
// text gives one empty part. The parts are views into the caller's text.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Names must be known and distinct, and "cli" must be among them, since artifact_matches_runtime
// requires it. So ["cli", "fpm-fcgi"] passes, while ["fpm-fcgi"] and ["cli", "cli"] do not.
bool valid_sapis(const std::vector<std::string>& sapis) {
  if (sapis.empty() || sapis.size() > 4) return false;
  std::set<std::string_view> seen;
  for (const std::string& sapi : sapis)
    if (!one_of(sapi, {"cli", "fpm-fcgi", "cgi-fcgi", "litespeed"}) || !seen.insert(sapi).second) return false;
  return seen.contains("cli");
}

// One line of 1 to 512 bytes: no character below U+0020 and none from U+007F to U+009F.
bool valid_qualification(std::string_view text) {
  // The limit counts bytes, not characters. UTF-8 validity is settled first, so the byte after C2
  // below is known to be 80 or higher and needs only an upper bound.
  if (text.empty() || text.size() > 512 || !is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The field rules of one artifact, in the order they are checked; any break is one refusal.
bool artifact_fields_valid(const ModuleArtifact& a) {
  // The order carries meaning: os is known to be one of three before it picks ".dll" or ".so", and
  // thread_safety is NTS or ZTS before it is reduced to a flag. The notice and module paths are
  // compared without ASCII case, so they cannot name one file on a case-insensitive system.
  return plain_name(a.id, 64) && one_of(a.os, {"windows", "linux", "macos"}) && one_of(a.arch, {"x86_64", "aarch64"}) &&
         digits_between(a.php_api, 1, 12) && digits_between(a.zend_module_api, 1, 12) &&
         digits_between(a.zend_extension_api, 1, 12) && one_of(a.thread_safety, {"NTS", "ZTS"}) &&
         extension_build_matches(a.php_extension_build, a.zend_module_api, a.thread_safety == "ZTS") &&
         valid_sapis(a.sapis) && a.kind == "extension" && plain_name(a.file, 160) && a.file.ends_with(".zip") &&
         a.bytes >= 1 && a.bytes <= kMaxArtifactArchiveBytes && hex_digest(a.sha256) && hex_digest(a.module_sha256) &&
         hex_digest(a.source_sha256) && a.module_path.ends_with(a.os == "windows" ? ".dll" : ".so") &&
         ascii_lower(a.notice_file) != ascii_lower(a.module_path) && valid_qualification(a.qualification);
}

// The fields are checked before the URL because the URL test relies on a.file already being a
// plain name: without a slash in it, it can equal the last path segment.
Status check_artifact(const ModuleArtifact& a) {
  KESTRO_TRY(check_exact_php85_patch(a.php_version));
  if (!artifact_fields_valid(a)) return catalog_refusal("invalid signed KestroCache artifact metadata");
  KESTRO_TRY(check_module_archive_path(a.module_path));
  KESTRO_TRY(check_module_archive_path(a.notice_file));
  const MirrorUrl url = KESTRO_TRY(check_mirror_url(a.url));
  const std::string_view path = url.path;
  // Once the prefix matches, rfind always finds a slash. Directories may stand between the prefix
  // and the file name, but the last segment must equal a.file exactly, including case.
  if (path.size() < kDownloadPrefix.size() || !path.starts_with(kDownloadPrefix) ||
      path.substr(path.rfind('/') + 1) != a.file)
    return catalog_refusal("KestroCache artifact must use a fixed KestroHTTP download origin and its declared filename");
  return ok();
}

}  // namespace

Result<CatalogTrustKey> decode_catalog_trust_key_text(std::string_view text) {
  constexpr std::string_view message = "invalid embedded KestroCache catalog trust key";
  Result<CatalogTrustKey> key = decode_trust_key_text(text, message);
  // Whatever kind of error the shared decoder gives, callers see invalid_data with this one
  // message.
  if (!key) return catalog_refusal(message);
  return key;
}

Result<CatalogTrustKey> decode_catalog_trust_key() {
  return decode_catalog_trust_key_text(release::kCatalogTrustKeyText);
}

// Accepts three numeric parts and an optional lower-case prerelease, such as "1.2.3" or
// "1.2.3-beta.1". It refuses "1.02.3" for the leading zero and "1.2.10" because the third part is
// a single digit.
Status validate_module_version(std::string_view version) {
  const Error refused = catalog_refusal("invalid KestroCache module version");
  if (version.size() > kMaxVersionBytes) return refused;
  // The first dash splits the text; without one, npos makes the core the whole version. A second
  // dash lands in the prerelease, where it is not an allowed character.
  const std::size_t dash = version.find('-');
  const std::string_view core = version.substr(0, dash);
  const std::vector<std::string_view> parts = split_at_dots(core);
  if (parts.size() != 3) return refused;
  for (std::size_t i = 0; i < 2; ++i)
    if (!digits_between(parts[i], 1, 4) || (parts[i].size() > 1 && parts[i].front() == '0')) return refused;
  // One digit cannot have a leading zero, so the test made for the first two parts is not needed
  // here.
  if (!digits_between(parts[2], 1, 1)) return refused;
  if (dash == std::string_view::npos) return ok();
  const std::string_view prerelease = version.substr(dash + 1);
  if (prerelease.empty()) return refused;
  // Empty identifiers are refused, so "1.2.3-beta..1" and "1.2.3-beta." fail. Unlike in the core,
  // a numeric identifier may begin with zero.
  for (std::string_view identifier : split_at_dots(prerelease)) {
    if (identifier.empty()) return refused;
    for (char c : identifier)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return refused;
  }
  return ok();
}

Status read_module_artifact(json_record::ValueReader& in, ModuleArtifact& a) {
  // Each entry is tied to a member of a, so the artifact must stay in place while it is read.
  // write_artifact_json uses the same names, and a field added to one belongs in the other.
  const json_record::Field fields[] = {
      json_record::field("id", a.id),
      json_record::field("os", a.os),
      json_record::field("arch", a.arch),
      json_record::field("php_version", a.php_version),
      json_record::field("php_api", a.php_api),
      json_record::field("zend_module_api", a.zend_module_api),
      json_record::field("zend_extension_api", a.zend_extension_api),
      json_record::field("php_extension_build", a.php_extension_build),
      json_record::field("thread_safety", a.thread_safety),
      json_record::field("sapis", a.sapis),
      json_record::field("kind", a.kind),
      json_record::field("file", a.file),
      json_record::field("url", a.url),
      json_record::field("bytes", a.bytes),
      json_record::field("sha256", a.sha256),
      json_record::field("module_path", a.module_path),
      json_record::field("module_sha256", a.module_sha256),
      json_record::field("source_sha256", a.source_sha256),
      json_record::field("notice_file", a.notice_file),
      json_record::field("qualification", a.qualification),
  };
  return in.record("Artifact", fields);
}

// Reads the shape of the payload only. The rules on values, such as product, revision and artifact
// count, are applied afterwards by verify_module_catalog, so a result from here alone is not yet a
// verified catalog.
Result<ModuleCatalog> parse_module_catalog(std::string_view payload) {
  ModuleCatalog c;
  const json_record::Field fields[] = {
      json_record::field("product", c.product),
      json_record::field("channel", c.channel),
      json_record::field("revision", c.revision),
      json_record::field("version", c.version),
      {"artifacts", json_record::Presence::required,
       [&](json_record::ValueReader& in) {
         // A new element is appended for each list item and filled in place. The reference from
         // emplace_back holds only until the vector next grows, which is enough because each item
         // is read fully within its own call.
         return in.list(
             [&](json_record::ValueReader& element) { return read_module_artifact(element, c.artifacts.emplace_back()); });
       }},
  };
  KESTRO_TRY(json_record::read_document(payload, [&](json_record::ValueReader& in) { return in.record("Catalog", fields); }));
  return c;
}

Json write_artifact_json(const ModuleArtifact& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["os"] = a.os;
  out["arch"] = a.arch;
  out["php_version"] = a.php_version;
  out["php_api"] = a.php_api;
  out["zend_module_api"] = a.zend_module_api;
  out["zend_extension_api"] = a.zend_extension_api;
  out["php_extension_build"] = a.php_extension_build;
  out["thread_safety"] = a.thread_safety;
  out["sapis"] = a.sapis;
  out["kind"] = a.kind;
  out["file"] = a.file;
  out["url"] = a.url;
  out["bytes"] = a.bytes;
  out["sha256"] = a.sha256;
  out["module_path"] = a.module_path;
  out["module_sha256"] = a.module_sha256;
  out["source_sha256"] = a.source_sha256;
  out["notice_file"] = a.notice_file;
  out["qualification"] = a.qualification;
  return out;
}

Json artifact_to_json_value(const ModuleArtifact& artifact) { return sorted_json(write_artifact_json(artifact)); }

// Works from the outside in: size, envelope, schema, decoding, bounds, signature, and only then
// the catalog's contents. The payload must not be parsed before the signature check, or unsigned
// data would reach the JSON reader as a catalog.
Result<kestrocache_cli::VerifiedCatalog> verify_module_catalog(std::string_view document, std::span<const std::uint8_t> key) {
  if (document.size() > kModuleCatalogLimit) return catalog_refusal("KestroCache catalog exceeds 128 KiB");
  const kestrocache_cli::Envelope envelope = KESTRO_TRY(read_signed_envelope(document));
  if (envelope.schema != kModuleCatalogSchema) return catalog_refusal("unsupported KestroCache catalog schema");
  const DecodedEnvelope decoded = KESTRO_TRY(decode_signed_envelope(envelope));
  // Both parts are bounded before any cryptographic work; an Ed25519 signature is exactly 64
  // bytes.
  if (decoded.payload.empty() || decoded.payload.size() > kMaxPayloadBytes ||
      decoded.signature.size() != kSignatureBytes)
    return catalog_refusal("signed KestroCache payload/signature is out of bounds");
  // The signature is checked over the decoded bytes as they stand, and the same bytes are then
  // parsed, so no reformatting of the JSON comes between the two.
  if (!verify_ed25519(key, decoded.payload, decoded.signature))
    return catalog_refusal("KestroCache catalog signature verification failed");
  // Only signed bytes are read from here on.
  kestrocache_cli::VerifiedCatalog verified{KESTRO_TRY(parse_module_catalog(decoded.payload)), std::string()};
  const ModuleCatalog& catalog = verified.catalog;
  // Revision 0 is refused, so valid revisions start at 1. The artifact count is tested before the
  // loop that checks each one.
  if (catalog.product != "KestroCache" || catalog.channel != "preview" || catalog.revision == 0 ||
      catalog.artifacts.empty() || catalog.artifacts.size() > kMaxArtifacts)
    return catalog_refusal("invalid signed KestroCache catalog metadata");
  KESTRO_TRY(validate_module_version(catalog.version));
  std::set<std::string> identities;
  for (const ModuleArtifact& artifact : catalog.artifacts) {
    KESTRO_TRY(check_artifact(artifact));
    // Identities are compared without ASCII case, so "Linux-A" and "linux-a" in one catalog are
    // duplicates.
    if (!identities.insert(ascii_lower(artifact.id)).second)
      return catalog_refusal("duplicate KestroCache artifact identity");
  }
  // The hash covers the payload, not the surrounding document, so the same payload in a
  // differently formatted envelope keeps its hash. refuse_catalog_rollback depends on this to
  // recognise an unchanged catalog.
  verified.catalog_sha256 = to_hex(sha256(decoded.payload));
  return verified;
}

// Every comparison is exact text equality with no notion of compatible versions: an artifact for
// PHP 8.5.1 does not match a runtime of 8.5.2.
bool artifact_matches_runtime(const ModuleArtifact& a, const Runtime& r) {
  return a.kind == "extension" && a.os == r.os && a.arch == r.runtime_arch && a.php_version == r.php_version &&
         a.php_api == r.php_api && a.zend_module_api == r.zend_module_api &&
         a.zend_extension_api == r.zend_extension_api && a.thread_safety == r.thread_safety &&
         a.php_extension_build == r.php_extension_build &&
         std::find(a.sapis.begin(), a.sapis.end(), "cli") != a.sapis.end();
}

// Exactly one artifact must match. The loop goes on after a match so that a second one is refused
// instead of list order deciding. The pointer refers into catalog, and the caller receives a copy.
Result<ModuleArtifact> select_module_artifact(const ModuleCatalog& catalog, const Runtime& runtime) {
  const ModuleArtifact* chosen = nullptr;
  for (const ModuleArtifact& artifact : catalog.artifacts) {
    if (!artifact_matches_runtime(artifact, runtime)) continue;
    if (chosen != nullptr) return catalog_refusal("ambiguous signed KestroCache artifact selection");
    chosen = &artifact;
  }
  if (chosen == nullptr)
    return catalog_refusal("no signed KestroCache artifact matches PHP " + runtime.php_version + " " + runtime.os + " " +
                           runtime.runtime_arch + " " + runtime.thread_safety + " (" + runtime.php_extension_build +
                           ")");
  return *chosen;
}

// A pin can only confirm the catalog's version, never choose another. Without a pin the catalog's
// version is taken as it is.
Result<std::string> apply_module_version_pin(const std::optional<std::string>& pin, const ModuleCatalog& catalog) {
  if (pin && *pin != catalog.version)
    return catalog_refusal("requested KestroCache version is not the signed catalog version " + catalog.version);
  return catalog.version;
}

Status refuse_catalog_rollback(std::span<const InstalledCatalog> installed, const ModuleCatalog& catalog,
                               std::string_view catalog_sha256) {
  // With revision 7 and hash A installed, revision 6 is refused, 7 passes only with hash A, and 8
  // passes. The catalog must satisfy every installed pair, so the highest installed revision sets
  // the floor; an empty list refuses nothing.
  for (const InstalledCatalog& pair : installed) {
    if (catalog.revision < pair.revision || (catalog.revision == pair.revision && catalog_sha256 != pair.catalog_sha256))
      return catalog_refusal("KestroCache catalog rollback or same-revision replacement refused");
  }
  return ok();
}

}  // namespace kestro
