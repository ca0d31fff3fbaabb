// The install and ini actions of the KestroCache manager.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/child_process.hpp"
#include "platform/path_entries.hpp"
#include "platform/trust.hpp"
#include "updates/updates.hpp"

namespace kestro {

using kestrocache_cli::FileRecord;
using kestrocache_cli::ListedSlot;
using kestrocache_cli::Receipt;
using kestrocache_cli::VerifiedCatalog;
using kestrocache_cli::VerifiedSlot;

namespace {

constexpr std::string_view kInstallResultSchema = "kestrocache-install-result/1";
constexpr std::string_view kIniResultSchema = "kestrocache-ini-result/1";
constexpr std::string_view kChangedDuringProbe = "KestroCache slot or PHP binary changed during the load probe";
constexpr std::string_view kModuleChangedDuringProbe = "KestroCache module changed during the load probe";

// The places of the clean-up guardian: what a killed run leaves is removed slot first.
enum ManagerRunEntry : int {
  kManagerSlotEntry = 0,
  kManagerScratchEntry = 1,  // the stage of an install, the probe directory of an ini action
};

Error manager_refusal(std::string_view message) { return Error(std::string(message), ErrorKind::invalid_data); }

// The SHA-256 of the regular file at `path` (its last component not followed), lower-case hex.
Result<std::string> module_file_digest(const std::string& path) {
  const FileHandle file = KESTRO_TRY(open_regular_file(path));
  return to_hex(KESTRO_TRY(sha256_file(file.fd())));
}

// The run's own directory `name` in the canonical root, created private. One this call made but
// could not secure goes again at once: no guard owns it yet.
Status create_run_directory(const std::string& root, const std::string& name) {
  const DirectoryHandle parent = KESTRO_TRY(platform::open_trusted_directory(root));
  auto made = platform::create_private_directory_at(parent, name);
  if (!made) {
    if (made.error().os_code() != EEXIST) ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    return std::move(made).error();
  }
  return ok();
}

// The slots directory of the canonical root: created private when missing, then a real private
// directory.
Result<std::string> prepare_module_slots(const std::string& root) {
  const std::string slots = root + "/slots";
  auto facts = link_facts(slots);
  if (!facts) {
    if (facts.error().kind() != ErrorKind::not_found) return std::move(facts).error();
    KESTRO_TRY(create_private_directory(slots));
  }
  KESTRO_TRY(check_real_directory(slots, KESTRO_TRY(link_facts(slots))));
  return slots;
}

// The downloaded archive read again through the descriptor the download verified.
Status recheck_module_archive(const FileHandle& archive, const kestrocache_cli::Artifact& artifact) {
  const Error changed = manager_refusal("KestroCache archive size/hash changed before extraction");
  if (KESTRO_TRY(file_facts(archive)).size != artifact.bytes) return changed;
  if (::lseek(archive.fd(), 0, SEEK_SET) != 0) return Error::last_os_error();
  if (to_hex(KESTRO_TRY(sha256_file(archive.fd()))) != ascii_lower(artifact.sha256)) return changed;
  return ok();
}

// Whole seconds since 1970 by the system clock.
Result<std::uint64_t> unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return Error("system clock is set before 1970-01-01T00:00:00Z", ErrorKind::other);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The PHP binary must still be the file that was inspected.
Status recheck_php_binary(const Runtime& runtime) {
  if (to_hex(KESTRO_TRY(sha256_file(runtime.php_binary))) != runtime.php_binary_sha256)
    return manager_refusal(kChangedDuringProbe);
  return ok();
}

// What the install document is built from.
struct InstalledModule {
  const VerifiedCatalog* catalog = nullptr;
  const kestrocache_cli::Artifact* artifact = nullptr;
  const Runtime* runtime = nullptr;
  const VerifiedSlot* slot = nullptr;
  std::string slot_path;
  std::string module_path;
  std::string ini_text;
  std::optional<std::string> ini_fragment;
};

Json install_result(const InstalledModule& m) {
  Json result = Json::object();
  result["artifact_id"] = m.artifact->id;
  result["catalog_revision"] = m.catalog->catalog.revision;
  result["catalog_sha256"] = m.slot->receipt.catalog_sha256;
  result["ini_fragment"] = m.ini_fragment ? Json(*m.ini_fragment) : Json();
  result["ini_text"] = m.ini_text;
  result["installed"] = true;
  result["load_probe"] = load_probe_to_json_value(m.slot->receipt.load_probe);
  result["module_path"] = m.module_path;
  result["module_sha256"] = ascii_lower(m.artifact->module_sha256);
  result["module_version"] = m.catalog->catalog.version;
  result["notice_file"] = m.slot->notice_file;
  result["php_ini_modified"] = false;
  result["phprc_modified"] = false;
  result["receipt"] = m.slot_path + "/receipt.json";
  result["runtime"] = runtime_to_json_value(*m.runtime);
  result["schema"] = kInstallResultSchema;
  result["services_restarted"] = false;
  result["serving_qualification"] = kServingQualification;
  result["slot"] = m.slot_path;
  result["source_sha256"] = m.artifact->source_sha256;
  result["stats_backend"] = m.slot->receipt.stats_backend;
  result["stats_backend_scope"] = kStatsBackendScope;
  return sorted_json(result);
}

// The one candidate of the highest catalog revision, listing order kept among equals.
Result<VerifiedSlot> choose_slot(std::vector<VerifiedSlot> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const VerifiedSlot& a, const VerifiedSlot& b) {
    return a.receipt.catalog_revision < b.receipt.catalog_revision;
  });
  if (candidates.empty()) return manager_refusal("no verified KestroCache slot matches this PHP runtime");
  if (candidates.size() > 1 &&
      candidates[candidates.size() - 2].receipt.catalog_revision == candidates.back().receipt.catalog_revision)
    return manager_refusal("ambiguous verified KestroCache slots for this PHP runtime");
  return std::move(candidates.back());
}

}  // namespace

boost::asio::awaitable<Result<Json>> install_kestrocache_module(KestroCacheOptions options) {
  // 1-4. The options and the trust key, before any file is touched.
  if (!options.php) co_return Error("install requires an explicit ordinary PHP CLI binary", ErrorKind::invalid_input);
  if (options.version) KESTRO_CO_TRY(validate_module_version(*options.version));
  if (options.write_ini) KESTRO_CO_TRY(validate_ini_fragment_path(*options.write_ini));
  const CatalogTrustKey key = KESTRO_CO_TRY(decode_catalog_trust_key());

  // 5-6. The root and the lock; every later path is built from the canonical root.
  const std::string root = KESTRO_CO_TRY(prepare_kestrocache_root(options.root));
  const ManagerLock lock = KESTRO_CO_TRY(acquire_manager_lock(root));
  // Should this process die without its own clean-up, the guardian removes the stage and an
  // unverified slot; the lock stays for the operator.
  platform::CleanupGuardian guardian = KESTRO_CO_TRY(platform::start_cleanup_guardian());

  // 7-8. The slots directory and what is installed in it.
  const std::string slots = KESTRO_CO_TRY(prepare_module_slots(root));
  const std::vector<InstalledCatalog> installed =
      installed_catalog_identities(KESTRO_CO_TRY(list_verified_slots(root, key)));

  // 9-10. The stage, removed on every way out (before the lock).
  const std::string stage_name = ".stage-" + random_hex_suffix();
  const std::string stage_path = root + "/" + stage_name;
  KESTRO_CO_TRY(guardian.add(kManagerScratchEntry, stage_path));
  KESTRO_CO_TRY(create_run_directory(root, stage_name));
  const PrivateDirGuard stage(stage_path);
  const std::string home = stage_path + "/home";
  KESTRO_CO_TRY(create_private_directory(home));

  // 11. The PHP CLI.
  const Runtime runtime = KESTRO_CO_TRY(inspect_php_cli(*options.php, home));

  // 12-16. The signed catalog, its version pin and rollback rule, and the one matching build.
  Result<std::string> fetched = co_await fetch_catalog_from_mirrors(std::string(kModuleCatalogPath), kModuleCatalogLimit);
  if (!fetched) co_return std::move(fetched).error();
  const std::string envelope = std::move(*fetched);
  const VerifiedCatalog verified = KESTRO_CO_TRY(verify_module_catalog(envelope, key));
  const std::string version = KESTRO_CO_TRY(apply_module_version_pin(options.version, verified.catalog));
  KESTRO_CO_TRY(refuse_catalog_rollback(installed, verified.catalog, verified.catalog_sha256));
  const kestrocache_cli::Artifact artifact = KESTRO_CO_TRY(select_module_artifact(verified.catalog, runtime));

  // 17. Nothing may stand at the slot's name, before anything is downloaded.
  const std::string name = slot_name(version, artifact);
  const std::string slot_path = slots + "/" + name;
  KESTRO_CO_TRY(ensure_slot_absent(slot_path));

  // 18-19. The download, kept open: the bytes it verified are the bytes hashed and extracted.
  // (Named values, not temporaries, go into the coroutine: GCC 12 destroys a braced temporary of a
  // co_await expression twice.)
  boost::asio::thread_pool file_work(1);
  VerifiedArtifact wanted{artifact.url, artifact.sha256, artifact.bytes};
  std::filesystem::path archive_path = stage_path + "/module.zip";
  DownloadProgressLine progress(co_await boost::asio::this_coro::executor, artifact.file, artifact.bytes,
                                archive_path.string());
  Result<VerifiedDownload> download =
      co_await download_verified_artifact_file(std::move(wanted), std::move(archive_path), file_work.get_executor());
  progress.finish(download.has_value());
  if (!download) co_return std::move(download).error();
  KESTRO_CO_TRY(recheck_module_archive(download->file, artifact));

  // 20-25. The staged slot: the payload, its module and notice file, the module's digest and
  // architecture, the catalog as fetched.
  const std::string staged = stage_path + "/slot";
  const std::string staged_payload = staged + "/payload";
  KESTRO_CO_TRY(create_private_directory(staged));
  KESTRO_CO_TRY(create_private_directory(staged_payload));
  const ExtractionSummary extracted = KESTRO_CO_TRY(extract_module_archive(download->file, staged_payload));
  const std::string staged_module = KESTRO_CO_TRY(resolve_slot_file(staged_payload, artifact.module_path));
  KESTRO_CO_TRY(resolve_slot_file(staged_payload, artifact.notice_file));
  if (KESTRO_CO_TRY(module_file_digest(staged_module)) != ascii_lower(artifact.module_sha256))
    co_return manager_refusal("KestroCache module differs from its signed hash");
  KESTRO_CO_TRY(platform::attest_php_binary(staged_module, artifact.os, artifact.arch));
  KESTRO_CO_TRY(write_new_private_file(staged + "/catalog.envelope.json", envelope));

  // 26-27. The staged slot becomes the slot in one rename that never replaces anything; from
  // here until it is verified, the slot goes on every way out.
  KESTRO_CO_TRY(ensure_slot_absent(slot_path));
  KESTRO_CO_TRY(guardian.add(kManagerSlotEntry, slot_path));
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, slot_path.c_str(), RENAME_NOREPLACE) != 0) {
    const Error refused = Error::last_os_error();
    // Whatever stands at the slot's name is not this run's.
    (void)guardian.forget(kManagerSlotEntry);
    co_return refused;
  }
  PrivateDirGuard slot(slot_path);

  // 28-30. The module in its final place and the payload's files.
  const std::string payload = slot_path + "/payload";
  const std::string module_path =
      KESTRO_CO_TRY(canonical_path(KESTRO_CO_TRY(resolve_slot_file(payload, artifact.module_path))));
  if (KESTRO_CO_TRY(module_file_digest(module_path)) != ascii_lower(artifact.module_sha256))
    co_return manager_refusal("KestroCache module changed after activation staging");
  const std::vector<FileRecord> files = KESTRO_CO_TRY(list_slot_files(payload));

  // 31-35. The load probe, with nothing of the slot or the PHP binary changed meanwhile.
  const LoadProbe probe = KESTRO_CO_TRY(run_load_probe(runtime, module_path, home));
  KESTRO_CO_TRY(accept_load_probe(probe, runtime, version));
  if (KESTRO_CO_TRY(list_slot_files(payload)) != files) co_return manager_refusal(kChangedDuringProbe);
  KESTRO_CO_TRY(recheck_php_binary(runtime));
  if (!probe.backend) co_return manager_refusal("load probe backend missing");

  // 36. The receipt.
  Receipt receipt;
  receipt.schema = std::string(kReceiptSchema);
  receipt.product = "KestroCache";
  receipt.module_version = version;
  receipt.slot = name;
  receipt.catalog_path = std::string(kModuleCatalogPath);
  receipt.catalog_revision = verified.catalog.revision;
  receipt.catalog_sha256 = verified.catalog_sha256;
  receipt.artifact = artifact;
  receipt.module_path = "payload/" + artifact.module_path;
  receipt.module_sha256 = ascii_lower(artifact.module_sha256);
  receipt.download = download_receipt_json(download->receipt);
  receipt.archive_entries = extracted.archive_entries;
  receipt.expanded_bytes = extracted.expanded_bytes;
  receipt.files = files;
  receipt.runtime = runtime;
  receipt.load_probe = probe;
  receipt.stats_backend = *probe.backend;
  receipt.stats_backend_scope = std::string(kStatsBackendScope);
  receipt.serving_qualification = std::string(kServingQualification);
  receipt.installed_unix_seconds = KESTRO_CO_TRY(unix_seconds_now());
  KESTRO_CO_TRY(write_new_private_file(slot_path + "/receipt.json", render_receipt_json(receipt)));

  // 37. Sealed and proven from its own files, the slot stays for good.
  KESTRO_CO_TRY(seal_slot_tree(slot_path));
  const VerifiedSlot proven = KESTRO_CO_TRY(verify_slot(slots, name, key));
  slot.keep();
  (void)guardian.keep(kManagerSlotEntry);

  // 38-39. The INI text, the fragment when asked for, and the document.
  InstalledModule done{&verified, &artifact, &runtime, &proven, slot_path, module_path, {}, {}};
  done.ini_text = KESTRO_CO_TRY(render_ini_fragment(version, artifact, module_path));
  if (options.write_ini) {
    Result<std::string> written = write_ini_fragment(*options.write_ini, done.ini_text);
    if (!written)
      co_return std::move(written).error().context("KestroCache slot " + slot_path +
                                                   " is installed and verified; the INI fragment was not written");
    done.ini_fragment = std::move(*written);
  }
  // 40. The slot guard (kept), the stage and then the lock go as the run returns.
  co_return install_result(done);
}

Result<Json> kestrocache_ini(const KestroCacheOptions& options) {
  // 1-5. The options, the trust key and the root, which this action never creates.
  if (!options.php) return Error("ini requires the explicit ordinary PHP CLI it will configure", ErrorKind::invalid_input);
  if (options.version) KESTRO_TRY(validate_module_version(*options.version));
  if (options.write_ini) KESTRO_TRY(validate_ini_fragment_path(*options.write_ini));
  const CatalogTrustKey key = KESTRO_TRY(decode_catalog_trust_key());
  const std::optional<std::string> checked = KESTRO_TRY(check_kestrocache_root(options.root));
  if (!checked) return Error("KestroCache install root does not exist", ErrorKind::not_found);
  const std::string& root = *checked;

  // 6-7. The lock, then the probe directory, removed on every way out before the lock.
  const ManagerLock lock = KESTRO_TRY(acquire_manager_lock(root));
  platform::CleanupGuardian guardian = KESTRO_TRY(platform::start_cleanup_guardian());
  const std::string probe_name = ".probe-" + random_hex_suffix();
  const std::string probe_path = root + "/" + probe_name;
  KESTRO_TRY(guardian.add(kManagerScratchEntry, probe_path));
  KESTRO_TRY(create_run_directory(root, probe_name));
  const PrivateDirGuard probe_dir(probe_path);

  // 8-11. The PHP CLI and the one verified slot built for it.
  const Runtime runtime = KESTRO_TRY(inspect_php_cli(*options.php, probe_path));
  const std::vector<ListedSlot> listing = KESTRO_TRY(list_verified_slots(root, key));
  const VerifiedSlot chosen = KESTRO_TRY(choose_slot(select_slots_for_runtime(listing, runtime, options.version)));
  const std::string digest = ascii_lower(chosen.artifact.module_sha256);

  // 12-14. A fresh probe of the very module that was verified, the module and the PHP binary
  // unchanged around it.
  if (KESTRO_TRY(module_file_digest(chosen.module_path)) != digest) return manager_refusal(kModuleChangedDuringProbe);
  const LoadProbe probe = KESTRO_TRY(run_load_probe(runtime, chosen.module_path, probe_path));
  KESTRO_TRY(accept_load_probe(probe, runtime, chosen.receipt.module_version));
  if (KESTRO_TRY(module_file_digest(chosen.module_path)) != digest) return manager_refusal(kModuleChangedDuringProbe);
  KESTRO_TRY(recheck_php_binary(runtime));

  // 15-17. The INI text, the fragment when asked for, and the document.
  const std::string text = KESTRO_TRY(render_ini_fragment(chosen.receipt.module_version, chosen.artifact, chosen.module_path));
  Json fragment;
  if (options.write_ini) fragment = KESTRO_TRY(write_ini_fragment(*options.write_ini, text));
  Json result = Json::object();
  result["ini_fragment"] = fragment;
  result["ini_text"] = text;
  result["load_probe"] = load_probe_to_json_value(probe);
  result["module_path"] = chosen.module_path;
  result["module_version"] = chosen.receipt.module_version;
  result["php_ini_modified"] = false;
  result["phprc_modified"] = false;
  result["runtime"] = runtime_to_json_value(runtime);
  result["schema"] = kIniResultSchema;
  result["services_restarted"] = false;
  result["serving_qualification"] = kServingQualification;
  result["slot"] = chosen.slot;
  result["stats_backend_scope"] = kStatsBackendScope;
  // 18. The probe directory, then the lock, go as the action returns.
  return sorted_json(result);
}

}  // namespace kestro
