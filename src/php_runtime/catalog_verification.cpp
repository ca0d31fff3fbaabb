// The verification of the signed runtime catalog: the trust key, the envelope, the signature and
// every field of every artifact, before anything of the catalog is used.
#include <boost/url/parse.hpp>
#include <initializer_list>
#include <set>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/release.hpp"
#include "php_runtime/php_runtime_platform.hpp"

namespace kestro {

namespace {

// Both limits are inclusive. The envelope limit is tested before any parsing, the payload limit
// after decoding but before the signature check, so oversized input costs little work.
constexpr std::size_t kEnvelopeLimit = 131072;
constexpr std::size_t kPayloadLimit = 65536;
// 256 * 1024 * 1024, thus 256 MiB; an archive of exactly this size is still accepted.
constexpr std::uint64_t kMaxArchiveBytes = 268435456;

Error refusal(std::string_view message) { return Error(std::string(message), ErrorKind::invalid_data); }

// Takes both letter cases, so a digest from the catalog may be in upper case. Code that compares
// one with to_hex output must lower it first, as recheck_archive does.
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length must equal one of `lengths`; they are not the ends of a range. With {40, 64}, 40 and
// 64 digits pass while 41 or an empty text fails.
bool hex_of(std::string_view text, std::initializer_list<std::size_t> lengths) {
  bool length_ok = false;
  for (std::size_t n : lengths) length_ok = length_ok || text.size() == n;
  if (!length_ok) return false;
  for (char c : text)
    if (!hex_char(c)) return false;
  return true;
}
// Takes full ids only; one shortened to 12 digits is refused.
bool commit_id(std::string_view text) { return hex_of(text, {40, 64}); }

// Compares exactly and with regard to case: "Linux" does not match "linux".
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to `max` characters, each an ASCII letter or digit or one of `extra`.
bool name_of(std::string_view text, std::size_t max, std::string_view extra) {
  // The empty text needs its own test, since the loop below would let it through. The size counts
  // bytes.
  if (text.empty() || text.size() > max) return false;
  for (char c : text)
    if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// The number stays a text and is never converted, so leading zeros count: check_extensions would
// find "020" and "20" different.
bool api_number(std::string_view text) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// True for 7.4, 8.0 and 8.1, false for 8.2 and also for 7.3. A false result therefore does not
// mean that a series is supported; check_artifact runs check_php_series before it asks.
bool is_legacy(const PhpVersion& v) { return (v.major == 7 && v.minor == 4) || (v.major == 8 && v.minor <= 1); }

// Joins its tests into one flag and one message, so a refusal does not tell which field failed.
Status check_artifact_metadata(const Artifact& a) {
  // The id may hold no slash because new_slot_path makes it part of a directory name, where a
  // slash would add a path level. That function also takes the first 12 characters of `sha256`,
  // which the exact length of 64 guarantees.
  bool valid = name_of(a.id, 100, "._-") && a.build_revision >= 1 && commit_id(a.source_commit) &&
               is_sha256_hex(a.source_archive_sha256) && is_sha256_hex(a.sha256) && a.bytes >= 1 &&
               a.bytes <= kMaxArchiveBytes && one_of(a.os, {"linux", "macos", "windows"}) &&
               one_of(a.arch, {"x86_64", "aarch64"}) && one_of(a.libc, {"gnu", "musl", "msvc", "native"}) &&
               one_of(a.sapi, {"fpm-fcgi", "cgi-fcgi", "litespeed"}) && one_of(a.thread_safety, {"NTS", "ZTS"}) &&
               one_of(a.archive, {"tar.gz", "zip"}) && api_number(a.php_api) && api_number(a.zend_module_api) &&
               api_number(a.zend_extension_api) && !a.modules.empty() && a.modules.size() <= 256;
  // The loop condition tests `valid` first, so an earlier failure is never overwritten by a later
  // good name.
  for (std::size_t i = 0; valid && i < a.modules.size(); ++i) valid = name_of(a.modules[i], 80, " _-");
  valid = valid && a.extensions.size() <= 64 && a.backport_commits.size() <= 128 && a.resources.size() <= 1;
  if (!valid) return refusal("invalid signed PHP artifact metadata");
  return ok();
}

// An absolute https URL without user, password or fragment; a query is allowed. The scheme is
// compared as the parser knows it, without regard to case. A fragment is parsed (and then refused),
// so the grammar is that of a whole URI with a scheme.
Status check_artifact_url(std::string_view text) {
  // The parsed view points into `text` and owns no characters, so it must not outlive this call's
  // argument.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(parsed.error().message(), ErrorKind::invalid_data);
  const boost::urls::url_view& u = *parsed;
  // The password needs its own test: user information of the form ":pw@" has an empty user and
  // would pass the test before it.
  if (u.scheme_id() != boost::urls::scheme::https || !u.encoded_user().empty() || u.has_password() ||
      u.has_fragment())
    return refusal("invalid PHP artifact/source URL");
  return ok();
}

// Requires each extension to carry the same ABI values as its runtime. Those of the runtime have
// already passed check_artifact_metadata, so equality is enough and the extension's numbers need
// no format test.
Status check_extensions(const Artifact& a) {
  const Error mismatch = refusal("PHP extension ABI or signed identity does not match its runtime");
  // Holds lower-cased names, so "Redis" and "redis" in one artifact count as duplicates. The set
  // is new for each artifact, and two builds may list the same extension.
  std::set<std::string> names;
  for (const Extension& x : a.extensions) {
    KESTRO_TRY(check_archive_path(x.path));
    std::string lower = x.name;
    for (char& c : lower) c = text::ascii_lower(c);
    const bool valid = name_of(x.name, 80, " ._-") && !x.version.empty() && x.version.size() <= 64 &&
                       one_of(x.kind, {"extension", "zend_extension"}) && is_sha256_hex(x.sha256) &&
                       x.php_api == a.php_api && x.zend_module_api == a.zend_module_api &&
                       x.zend_extension_api == a.zend_extension_api && x.thread_safety == a.thread_safety;
    // The name is inserted only when the other tests passed; a false `second` means it was there
    // already.
    if (!valid || !names.insert(std::move(lower)).second) return mismatch;
  }
  return ok();
}

// No resources at all is valid, and check_artifact_metadata has already limited the list to one.
Status check_resources(const Artifact& a) {
  for (const Resource& r : a.resources) {
    KESTRO_TRY(check_archive_path(r.path));
    if (r.kind != "ca-bundle" || !is_sha256_hex(r.sha256)) return refusal("unsupported or invalid signed PHP resource");
  }
  return ok();
}

Status check_min_version(const std::optional<std::string>& min_version) {
  if (!min_version) return ok();
  bool valid = min_version->size() <= 32;
  // The outcome is carried by `valid`, not by the return value of any_piece. "11.0" passes;
  // "11..2" fails on its empty piece and "11.0a" on the letter.
  text::any_piece(*min_version, '.', [&](std::string_view part) {
    if (part.empty()) valid = false;
    for (char c : part)
      if (c < '0' || c > '9') valid = false;
    return !valid;
  });
  if (!valid) return refusal("invalid PHP runtime minimum platform version");
  return ok();
}

// Steps 10 to 19 of one artifact.
Status check_artifact(const Artifact& a) {
  const PhpVersion version = KESTRO_TRY(parse_exact_php_version(a.php_version));
  // The patch number is left out: 8.3.7 is looked up as "8.3".
  KESTRO_TRY(check_php_series(std::to_string(version.major) + "." + std::to_string(version.minor)));
  KESTRO_TRY(check_artifact_metadata(a));
  KESTRO_TRY(check_artifact_url(a.url));
  KESTRO_TRY(check_artifact_url(a.source_archive_url));
  // Only the download URL must also pass the mirror rule; the source archive's URL gets the
  // general check alone.
  KESTRO_TRY(check_mirror_url(a.url));
  KESTRO_TRY(check_archive_path(a.entrypoints.cli));
  KESTRO_TRY(check_archive_path(a.entrypoints.worker));
  KESTRO_TRY(check_archive_path(a.notice_file));
  // The two optional paths are tested only when present, under the same rule as the required ones.
  if (a.entrypoints.ini) KESTRO_TRY(check_archive_path(*a.entrypoints.ini));
  if (a.entrypoints.modules_dir) KESTRO_TRY(check_archive_path(*a.entrypoints.modules_dir));
  KESTRO_TRY(check_extensions(a));
  KESTRO_TRY(check_resources(a));
  // A legacy build needs both the flag and at least one commit. Other builds may leave out both,
  // but any commit they do list must still be well formed.
  if (is_legacy(version) && (!a.legacy_security_backports || a.backport_commits.empty()))
    return refusal("legacy PHP artifact lacks explicit security-backport provenance");
  for (const std::string& commit : a.backport_commits)
    if (!commit_id(commit)) return refusal("invalid PHP security-backport commit");
  KESTRO_TRY(check_min_version(a.min_version));
  return ok();
}

}  // namespace

bool is_sha256_hex(std::string_view text) noexcept { return hex_of(text, {64}); }

namespace detail {

// Replaces whatever error the decoder gave with one fixed refusal, so callers see the same kind
// and text for every malformed key.
Result<CatalogTrustKey> decode_php_catalog_trust_key_text(std::string_view text) {
  Result<CatalogTrustKey> key = decode_trust_key_text(text, "invalid embedded PHP catalog trust key");
  if (!key) return refusal("invalid embedded PHP catalog trust key");
  return key;
}

}  // namespace detail

Result<CatalogTrustKey> decode_php_catalog_trust_key() {
  return detail::decode_php_catalog_trust_key_text(release::kCatalogTrustKeyText);
}

// Runs from the cheapest test to the dearest and parses the payload only once its signature holds.
// Any failure returns an error and no partial catalog.
Result<VerifiedPhpCatalog> verify_php_catalog(std::string_view document, std::span<const std::uint8_t> key) {
  if (document.size() > kEnvelopeLimit) return refusal("PHP catalog exceeds 128 KiB");
  const Envelope envelope = KESTRO_TRY(parse_php_catalog_envelope(document));
  if (envelope.schema != kPhpCatalogSchema) return refusal("unsupported PHP catalog schema");
  const DecodedEnvelope decoded = KESTRO_TRY(decode_signed_envelope(envelope));
  if (decoded.payload.size() > kPayloadLimit) return refusal("signed PHP payload exceeds 64 KiB");
  // The signature covers the payload bytes exactly as decoded. JSON written anew from the parsed
  // catalog could differ in spacing or key order and would not match.
  if (!verify_ed25519(key, decoded.payload, decoded.signature))
    return refusal("PHP catalog signature verification failed");
  // Only signed bytes are read from here on.
  VerifiedPhpCatalog verified{KESTRO_TRY(parse_php_catalog(decoded.payload)), std::string()};
  const Catalog& catalog = verified.catalog;
  // `published_at` is held only to 1 to 64 bytes; its format is not examined.
  if (catalog.product != "KestroHTTP PHP runtimes" || catalog.channel != "stable" || catalog.revision < 1 ||
      catalog.published_at.empty() || catalog.published_at.size() > 64 || catalog.artifacts.empty() ||
      catalog.artifacts.size() > 64)
    return refusal("invalid signed PHP catalog metadata");
  // The views point into the artifacts of `verified`, which must not change while the set is in
  // use. Ids are compared with regard to case, unlike extension names.
  std::set<std::string_view> ids;
  for (const Artifact& artifact : catalog.artifacts) {
    // One bad artifact refuses the whole catalog, even if this host would have chosen another
    // build.
    KESTRO_TRY(check_artifact(artifact));
    if (!ids.insert(artifact.id).second) return refusal("duplicate PHP artifact identity");
  }
  // The digest is that of the payload, not of the envelope around it. choose_build hands it to the
  // rollback check, and it is also recorded in the receipt and the activation.
  verified.catalog_sha256 = to_hex(sha256(decoded.payload));
  return verified;
}

}  // namespace kestro
