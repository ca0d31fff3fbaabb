// KestroCache slots: the receipt, reading a slot without following links, sealing it, proving it
// from its own files, and the read-only status and list actions.
#include <sys/stat.h>

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/path_entries.hpp"
#include "platform/trust.hpp"

namespace kestro {

using kestrocache_cli::FileRecord;
using kestrocache_cli::ListedSlot;
using kestrocache_cli::Receipt;
using kestrocache_cli::VerifiedCatalog;
using kestrocache_cli::VerifiedSlot;

namespace {

// Bytes, 128 KiB: the most that verify_slot reads of catalog.envelope.json.
constexpr std::size_t kEnvelopeLimit = 131072;
// Counted in Unicode scalar values, not bytes, so a shown text can take up to 2048 bytes of UTF-8.
constexpr std::size_t kErrorTextLimit = 512;

// Adds a slash only where the base lacks one: "/a" and "/a/" both give "/a/b" for the name "b".
std::string slot_path_join(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

// Used on catalog hashes, which may be written in capitals, before they are compared with computed
// ones or put into a slot name.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = text::ascii_lower(c);
  return lowered;
}

Error slot_refusal(std::string message) { return Error(std::move(message), ErrorKind::invalid_data); }

Error not_real_slot_directory(std::string_view path) {
  return slot_refusal("KestroCache directory " + std::string(path) + " is not a real directory");
}

// The name becomes a single path component. A slash is outside the alphabet and a leading dot is
// refused, so neither "." nor ".." nor a nested path can lead out of the slots directory.
bool slot_name_allowed(std::string_view name) {
  if (name.empty() || name.size() > 160 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

Status read_file_record(json_record::ValueReader& in, FileRecord& record) {
  const json_record::Field fields[] = {
      json_record::field("path", record.path),
      json_record::field("bytes", record.bytes),
      json_record::field("sha256", record.sha256),
  };
  return in.record("FileRecord", fields);
}

// Writes the three keys that read_file_record expects.
Json file_record_json(const FileRecord& record) {
  Json object = Json::object();
  object["path"] = record.path;
  object["bytes"] = record.bytes;
  object["sha256"] = record.sha256;
  return object;
}

// `path` itself (a link is not followed) must be a real private directory; the message names it.
Status check_slot_directory(const std::string& path) {
  const FileFacts facts = KESTRO_TRY(link_facts(path));
  // Tested before the attestation, so a link or plain file gets the message that names the path.
  if (facts.kind != FileKind::directory) return not_real_slot_directory(path);
  return platform::attest_private_path(path);
}

// The error's messages joined by ": ", cut to its first 512 Unicode scalar values.
std::string shown_error_text(const Error& error) {
  // Invalid bytes are replaced first, because the count below relies on well-formed UTF-8.
  const std::string text = replace_invalid_utf8(error_chain_text(error));
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a scalar value, so only the first byte of each one is
    // counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of scalar 513 and so never splits a character: 512 two-byte
    // characters followed by "x" return the first 1024 bytes.
    if (scalars++ == kErrorTextLimit) return text.substr(0, i);
  }
  return text;
}

// Step 7 of the verification: the receipt against its catalog and the fixed texts.
bool receipt_agrees(const Receipt& r, std::string_view name, const VerifiedCatalog& verified, const kestrocache_cli::Artifact& artifact) {
  const kestrocache_cli::Catalog& catalog = verified.catalog;
  // The directory name is compared with the receipt and also rebuilt from the catalog through
  // slot_name, so a renamed slot fails. The receipt's module path starts with "payload/" while the
  // catalog's is relative to it. The probe's backend is tested for presence before it is
  // dereferenced. The file list is not compared here but in the last step of verify_slot.
  return r.schema == kReceiptSchema && r.product == "KestroCache" && r.slot == name &&
         r.catalog_path == kModuleCatalogPath && r.catalog_revision == catalog.revision &&
         r.catalog_sha256 == verified.catalog_sha256 && r.module_version == catalog.version && r.artifact == artifact &&
         slot_name(catalog.version, artifact) == name && r.module_path == "payload/" + artifact.module_path &&
         r.module_sha256 == lower_ascii(artifact.module_sha256) && r.serving_qualification == kServingQualification &&
         r.stats_backend_scope == kStatsBackendScope && r.load_probe.backend && *r.load_probe.backend == r.stats_backend &&
         artifact_matches_runtime(artifact, r.runtime);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The receipt

std::string render_receipt_json(const Receipt& r) {
  // The counterpart of parse_receipt_json: both must carry the same keys, or a receipt written
  // here could not be read back.
  Json files = Json::array();
  for (const FileRecord& record : r.files) files.push_back(file_record_json(record));
  Json object = Json::object();
  object["schema"] = r.schema;
  object["product"] = r.product;
  object["module_version"] = r.module_version;
  object["slot"] = r.slot;
  object["catalog_path"] = r.catalog_path;
  object["catalog_revision"] = r.catalog_revision;
  object["catalog_sha256"] = r.catalog_sha256;
  object["artifact"] = write_artifact_json(r.artifact);
  object["module_path"] = r.module_path;
  object["module_sha256"] = r.module_sha256;
  // The download record is free JSON, not a typed one, so its keys are sorted to give it a settled
  // order.
  object["download"] = sorted_json(r.download);
  object["archive_entries"] = r.archive_entries;
  object["expanded_bytes"] = r.expanded_bytes;
  object["files"] = std::move(files);
  object["runtime"] = write_runtime_json(r.runtime);
  object["load_probe"] = write_load_probe_json(r.load_probe);
  object["stats_backend"] = r.stats_backend;
  object["stats_backend_scope"] = r.stats_backend_scope;
  object["serving_qualification"] = r.serving_qualification;
  object["installed_unix_seconds"] = r.installed_unix_seconds;
  std::string text = pretty_json(object);
  // Takes off one final newline, so the text ends with the closing brace.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// Checks the form only. Whether the values agree with the catalog and the files is decided by
// verify_slot.
Result<Receipt> parse_receipt_json(std::string_view bytes) {
  Receipt r;
  using json_record::field;
  using json_record::Presence;
  using json_record::ValueReader;
  // Plain values are bound directly; nested records need a reader of their own. The lambdas refer
  // to the local r, so the table is of use only inside this call.
  const json_record::Field fields[] = {
      field("schema", r.schema),
      field("product", r.product),
      field("module_version", r.module_version),
      field("slot", r.slot),
      field("catalog_path", r.catalog_path),
      field("catalog_revision", r.catalog_revision),
      field("catalog_sha256", r.catalog_sha256),
      {"artifact", Presence::required, [&](ValueReader& in) { return read_module_artifact(in, r.artifact); }},
      field("module_path", r.module_path),
      field("module_sha256", r.module_sha256),
      field("download", r.download),
      field("archive_entries", r.archive_entries),
      field("expanded_bytes", r.expanded_bytes),
      {"files", Presence::required,
       [&](ValueReader& in) {
         // The element is added first and then filled. Its reference is used only during that one
         // read, so later growth of the vector does not matter, and a half-read element is dropped
         // with r when the read fails.
         return in.list([&](ValueReader& element) { return read_file_record(element, r.files.emplace_back()); });
       }},
      {"runtime", Presence::required, [&](ValueReader& in) { return read_runtime(in, r.runtime); }},
      {"load_probe", Presence::required, [&](ValueReader& in) { return read_load_probe(in, r.load_probe); }},
      field("stats_backend", r.stats_backend),
      field("stats_backend_scope", r.stats_backend_scope),
      field("serving_qualification", r.serving_qualification),
      field("installed_unix_seconds", r.installed_unix_seconds),
  };
  // Puts each failure of this parser under one message and the kind invalid_data.
  const auto invalid = [](Error cause) { return std::move(cause).context("KestroCache slot receipt is invalid", ErrorKind::invalid_data); };
  // The file holds an object; the reader's array form of a record is no receipt.
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && bytes[first] == '[')
    return invalid(Error("invalid type: sequence, expected struct Receipt", ErrorKind::invalid_data));
  Status read = json_record::read_document(bytes, [&](ValueReader& in) { return in.record("Receipt", fields); });
  if (!read) return invalid(std::move(read).error());
  return r;
}

// The pointer leads into the given catalog and is valid only as long as that is; verify_slot
// therefore copies the artifact. With a repeated id the first one wins, and nullptr means that
// there is none.
const kestrocache_cli::Artifact* find_catalog_artifact(const VerifiedCatalog& catalog, std::string_view id) {
  for (const kestrocache_cli::Artifact& artifact : catalog.catalog.artifacts)
    if (artifact.id == id) return &artifact;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Slot files

std::string slot_name(std::string_view module_version, const kestrocache_cli::Artifact& artifact) {
  // For version "1.2.3", id "demo" and a hash starting "ABCDEF0123456789" the name is
  // "1.2.3-demo-abcdef012345". The hash part sets two archives with the same version and id apart.
  return std::string(module_version) + "-" + artifact.id + "-" + lower_ascii(artifact.sha256.substr(0, 12));
}

// Uses lstat, so even a link whose target is gone counts as present. Only ENOENT means absent;
// another failure, such as a denied search, is returned as an error and not taken for a free
// place.
Status ensure_slot_absent(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0)
    return Error("KestroCache slot already exists; installed files are never overwritten", ErrorKind::already_exists);
  if (errno == ENOENT) return ok();
  return Error::last_os_error();
}

// Walks the relative path below root and returns the full path of a regular file. The root itself
// is not examined here; verify_slot checks the payload directory before it calls this.
Result<std::string> resolve_slot_file(const std::string& root, std::string_view relative) {
  const std::string checked = KESTRO_TRY(check_module_archive_path(relative));
  std::string path = root;
  FileFacts facts;
  // Each component is examined on its own, because a look at the full path alone would follow
  // links in the directories before the last name.
  for (std::string_view component : path_components(checked)) {
    path = slot_path_join(path, component);
    facts = KESTRO_TRY(link_facts(path));
    if (facts.kind == FileKind::symlink) return slot_refusal("KestroCache slot path contains a link");
  }
  // After the loop the facts are those of the last component, the file itself.
  if (facts.kind != FileKind::regular) return slot_refusal("KestroCache slot entry must be a regular file");
  return path;
}

// Takes the size and kind from lstat, then hands that same entry to read_attested_file, so that
// the file read can be held against the one measured. The result has at least one byte and at most
// limit bytes.
Result<std::string> read_slot_file(const std::string& path, std::size_t limit) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0)
    return Error::last_os_error().context("missing KestroCache slot file " + path, ErrorKind::not_found);
  const auto not_bounded = [&] { return slot_refusal(path + " is not a bounded regular file"); };
  // The lower bound comes first, so the cast to unsigned never sees a negative size. Links fail
  // S_ISREG because lstat does not follow them.
  if (!S_ISREG(entry.st_mode) || entry.st_size < 1 || static_cast<std::uint64_t>(entry.st_size) > limit)
    return not_bounded();
  std::string bytes = KESTRO_TRY(read_attested_file(path, entry, limit, not_bounded));
  // A length other than the one measured means that the file grew or shrank in between.
  if (bytes.size() != static_cast<std::uint64_t>(entry.st_size)) return slot_refusal(path + " changed while reading");
  return bytes;
}

Result<std::vector<FileRecord>> list_slot_files(const std::string& payload) {
  // Directories count towards the limit as well, so a tree of many empty directories is bounded
  // too.
  const FileGraphRules rules{.limit = kSlotFileGraphLimit,
                             .count_directories = true,
                             .too_large = "KestroCache slot file graph exceeds its bound",
                             .link = "KestroCache slot contains a link or reparse point",
                             .not_unicode = "non-Unicode slot path"};
  return snapshot_runtime_files(payload, rules);
}

Status seal_slot_tree(const std::string& directory) {
  return seal_runtime_tree(directory, "KestroCache slot contains a link");
}

// Proves a slot from its own files, without running PHP. The key vouches for the catalog, the
// catalog for the artifact and the artifact for the module's hash; the receipt counts only where
// it agrees with them. The order matters: names and directories are checked before anything inside
// is read, and the catalog is verified before one of its values is used. The first failure ends
// the check.
Result<VerifiedSlot> verify_slot(const std::string& slots, std::string_view name, std::span<const std::uint8_t> key) {
  // 1-2.
  if (!slot_name_allowed(name)) return slot_refusal("invalid KestroCache slot name");
  const std::string slot = slot_path_join(slots, name);
  // Comes before anything below the slot is opened, so no file is read from a linked or unsuitable
  // directory.
  KESTRO_TRY(check_slot_directory(slot));
  // 3. Exactly the three entries, nothing else.
  std::size_t entries = 0;
  KESTRO_TRY(for_each_directory_entry(slot, [&](std::string_view entry) -> Status {
    // This finds extra names, not missing ones: an absent receipt, envelope or payload is reported
    // by the later step that needs it.
    if (++entries > 3 || (entry != "receipt.json" && entry != "catalog.envelope.json" && entry != "payload"))
      return slot_refusal("KestroCache slot contains unexpected entries");
    return ok();
  }));
  // 4-5.
  Receipt receipt = KESTRO_TRY(parse_receipt_json(KESTRO_TRY(read_slot_file(slot_path_join(slot, "receipt.json"), kReceiptLimit))));
  const std::string envelope = KESTRO_TRY(read_slot_file(slot_path_join(slot, "catalog.envelope.json"), kEnvelopeLimit));
  // Both the envelope and the receipt come from the slot itself; what sets the catalog apart is
  // that it has to pass this check with the caller's key.
  const VerifiedCatalog verified = KESTRO_TRY(verify_module_catalog(envelope, key));
  // 6-8.
  const kestrocache_cli::Artifact* found = find_catalog_artifact(verified, receipt.artifact.id);
  // The receipt's id served only to look up the entry.
  if (!found) return slot_refusal("KestroCache receipt names an artifact absent from its signed catalog");
  // A copy, since the pointer leads into a local catalog and the artifact is returned with the
  // slot. From here on paths and hashes are taken from this signed entry, not from the receipt.
  const kestrocache_cli::Artifact artifact = *found;
  if (!receipt_agrees(receipt, name, verified, artifact))
    return slot_refusal("KestroCache receipt disagrees with its signed catalog identity");
  // Judges the probe stored in the receipt; the module is not loaded again.
  KESTRO_TRY(accept_load_probe(receipt.load_probe, receipt.runtime, verified.catalog.version));
  // 9-10.
  const std::string payload = slot_path_join(slot, "payload");
  KESTRO_TRY(check_slot_directory(payload));
  const std::string module = KESTRO_TRY(resolve_slot_file(payload, artifact.module_path));
  // Shows only that the notice exists as a regular file with no link on the way; its contents are
  // covered by the file list below.
  const std::string notice = KESTRO_TRY(resolve_slot_file(payload, artifact.notice_file));
  // 11-12. The file hashed is the file attested.
  const FileHandle module_file = KESTRO_TRY(open_regular_file(module));
  if (to_hex(KESTRO_TRY(sha256_file(module_file.fd()))) != lower_ascii(artifact.module_sha256))
    return slot_refusal("KestroCache module differs from its signed hash");
  // The function is named for PHP binaries, but here it examines the module. Going through
  // /proc/self/fd ties it to the descriptor just hashed, which has to stay open until this call
  // returns.
  KESTRO_TRY(platform::attest_php_binary("/proc/self/fd/" + std::to_string(module_file.fd()), artifact.os, artifact.arch));
  // 13.
  if (KESTRO_TRY(list_slot_files(payload)) != receipt.files)
    return slot_refusal("KestroCache slot files differ from their receipt");
  // Reached only after the payload's list equalled the receipt's as a vector, order included. The
  // receipt is moved here because nothing above needs it any longer.
  return VerifiedSlot{std::move(receipt), std::string(name), module, notice, artifact};
}

// ---------------------------------------------------------------------------------------------
// Listing and the status report

Result<std::vector<ListedSlot>> list_verified_slots(const std::string& root, std::span<const std::uint8_t> key) {
  const std::string slots = slot_path_join(root, "slots");
  auto facts = link_facts(slots);
  if (!facts) {
    // No slots directory means that nothing is installed, which is an empty listing and not an
    // error. Other failures are passed on.
    if (facts.error().kind() == ErrorKind::not_found) return std::vector<ListedSlot>();
    return std::move(facts).error();
  }
  if (facts->kind != FileKind::directory) return not_real_slot_directory(slots);
  KESTRO_TRY(platform::attest_private_path(slots));
  std::vector<ListedSlot> listing;
  KESTRO_TRY(for_each_directory_entry(slots, [&](std::string_view name) -> Status {
    // Tested before the entry is added, so exactly kSlotListingLimit slots are accepted and one
    // more fails the whole listing; it is never silently cut short.
    if (listing.size() == kSlotListingLimit) return slot_refusal("too many KestroCache slots to inspect");
    // A slot that fails verification stays in the listing with its error and does not stop the
    // others. The shown name is repaired for output, while verify_slot gets the raw one and
    // refuses bytes outside its alphabet.
    listing.push_back({replace_invalid_utf8(name), verify_slot(slots, name, key)});
    return ok();
  }));
  // Directories are read in no fixed order, so sorting makes reports repeatable. Names that became
  // equal through the repair keep the order in which they were read.
  std::stable_sort(listing.begin(), listing.end(), [](const ListedSlot& a, const ListedSlot& b) { return a.name < b.name; });
  return listing;
}

// Failed slots are left out, as their receipts prove nothing. Repeats are kept: two slots from one
// catalog give the same pair twice.
std::vector<InstalledCatalog> installed_catalog_identities(const std::vector<ListedSlot>& listing) {
  std::vector<InstalledCatalog> identities;
  for (const ListedSlot& entry : listing)
    if (entry.result) identities.push_back({entry.result->receipt.catalog_revision, entry.result->receipt.catalog_sha256});
  return identities;
}

// Keeps verified slots whose artifact fits the runtime, in listing order. Without a version each
// such slot qualifies, and no match gives an empty vector.
std::vector<VerifiedSlot> select_slots_for_runtime(const std::vector<ListedSlot>& listing, const Runtime& runtime,
                                                   const std::optional<std::string>& version) {
  std::vector<VerifiedSlot> chosen;
  for (const ListedSlot& entry : listing) {
    // The result is tested first; reading the artifact of a failed slot would dereference an
    // error.
    if (!entry.result || !artifact_matches_runtime(entry.result->artifact, runtime)) continue;
    if (version && entry.result->receipt.module_version != *version) continue;
    // Copied, so the selection does not depend on the life of the listing.
    chosen.push_back(*entry.result);
  }
  return chosen;
}

// Gives one of three shapes: the error, the short list entry or the full status. All three carry
// "slot" and "valid", so a reader can test "valid" before looking for the other keys.
Json slot_status_json(std::string_view name, const Result<VerifiedSlot>& result, SlotReport mode) {
  Json value = Json::object();
  // A failed slot looks the same in both modes. Only here is the name parameter used, as there is
  // no verified slot to take it from.
  if (!result) {
    value["error"] = shown_error_text(result.error());
    value["slot"] = name;
    value["valid"] = false;
    return value;
  }
  const VerifiedSlot& slot = *result;
  const Receipt& receipt = slot.receipt;
  const kestrocache_cli::Artifact& artifact = slot.artifact;
  // Keys are assigned in alphabetical order here and in the objects below; keep to it when adding
  // one.
  if (mode == SlotReport::list) {
    value["arch"] = artifact.arch;
    value["artifact_id"] = artifact.id;
    value["catalog_revision"] = receipt.catalog_revision;
    value["module_path"] = slot.module_path;
    value["module_version"] = receipt.module_version;
    value["os"] = artifact.os;
    value["php_version"] = artifact.php_version;
    value["slot"] = slot.slot;
    value["thread_safety"] = artifact.thread_safety;
    value["valid"] = true;
    return value;
  }
  Json capability = Json::object();
  capability["apcu_opcache_redis_imply_support"] = false;
  capability["basis"] = "re-verified signed catalog, rehashed slot files and the install-time isolated CLI load probe";
  // Computed again from the stored probe, not set to a fixed true. For a slot from verify_slot the
  // receipt's version equals the catalog's, so this is the same question that was asked there.
  capability["kestrocache"] = static_cast<bool>(accept_load_probe(receipt.load_probe, receipt.runtime, receipt.module_version));
  value["artifact"] = artifact_to_json_value(artifact);
  value["capability"] = std::move(capability);
  value["catalog_revision"] = receipt.catalog_revision;
  value["catalog_sha256"] = receipt.catalog_sha256;
  value["executed_php"] = false;
  value["load_probe_at_install"] = load_probe_to_json_value(receipt.load_probe);
  value["module_path"] = slot.module_path;
  // The catalog's own spelling of the hash. verify_slot compared it in lower case with the module
  // it had just hashed, so the computed value differs at most in letter case.
  value["module_sha256_rehashed"] = artifact.module_sha256;
  value["module_version"] = receipt.module_version;
  value["notice_file"] = slot.notice_file;
  value["recorded_runtime"] = runtime_to_json_value(receipt.runtime);
  value["serving_qualification"] = receipt.serving_qualification;
  value["slot"] = slot.slot;
  value["source_sha256"] = artifact.source_sha256;
  value["stats_backend"] = receipt.stats_backend;
  value["stats_backend_scope"] = receipt.stats_backend_scope;
  value["valid"] = true;
  return value;
}

// Both actions do the same checks and verification and differ only in the detail per slot. Unfit
// options are refused before the install root is looked at.
Result<Json> kestrocache_status_or_list(const KestroCacheOptions& options, SlotReport mode) {
  if (options.php || options.write_ini)
    return Error("status/list are read-only and take no PHP binary or INI output", ErrorKind::invalid_input);
  if (options.version) KESTRO_TRY(validate_module_version(*options.version));
  // Decoded before the root is checked, so an unusable key is an error even where nothing is
  // installed.
  const CatalogTrustKey key = KESTRO_TRY(decode_catalog_trust_key());
  std::vector<ListedSlot> listing;
  // An empty root result skips the listing, and the report then comes out complete with an empty
  // "slots" array.
  if (const auto root = KESTRO_TRY(check_kestrocache_root(options.root))) listing = KESTRO_TRY(list_verified_slots(*root, key));

  Json slots = Json::array();
  for (const ListedSlot& entry : listing) {
    // The filter drops only slots whose version is proven. A failed slot has no proven version, so
    // it is shown whatever version was asked for and the damage is not hidden.
    if (options.version && entry.result && entry.result->receipt.module_version != *options.version) continue;
    slots.push_back(slot_status_json(entry.name, entry.result, mode));
  }
  Json document = Json::object();
  document["action"] = mode == SlotReport::status ? "status" : "list";
  // These flags are constants, as neither action runs PHP, edits its configuration or restarts a
  // service.
  document["executed_php"] = false;
  document["install_root"] = options.root;
  document["php_ini_modified"] = false;
  document["phprc_modified"] = false;
  document["schema"] = kModuleStatusSchema;
  document["services_restarted"] = false;
  document["slots"] = std::move(slots);
  return document;
}

}  // namespace kestro
