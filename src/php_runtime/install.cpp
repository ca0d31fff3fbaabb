// --install-php: the installation's road from the request to the one build it installs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>

#include "common/hash.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "php_runtime/php_runtime.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "php_workers/php_worker.hpp"
#include "platform/child_process.hpp"
#include "platform/path_entries.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

constexpr const char* kLockName = ".installer.lock";
constexpr std::string_view kLockText = "KestroHTTP PHP runtime installer\n";

// The installer lock: `.installer.lock`, created new in the install root. Its existence keeps
// every other installation off this root; it is removed when the holder ends, whichever way.
class InstallerLock {
 public:
  // write_new_private_file on the lock path, through a descriptor of the root that stays held, so
  // that the release removes the very entry it made. A lock that could not be written never
  // appears, and an existing one fails the take with the OS error and is left as it is.
  static Result<InstallerLock> take(const std::string& root) {
    DirectoryHandle directory = KESTRO_TRY(platform::open_trusted_directory(root));
    KESTRO_TRY(platform::write_file_durably(directory, kLockName, kLockText, 0600));
    return InstallerLock(std::move(directory));
  }

  InstallerLock(InstallerLock&&) = default;
  InstallerLock& operator=(InstallerLock&&) = delete;
  ~InstallerLock() {
    // Last of all clean-up; a failure to remove the lock is not reported.
    if (root_) ::unlinkat(root_.fd(), kLockName, 0);
  }

 private:
  explicit InstallerLock(DirectoryHandle root) : root_(std::move(root)) {}
  DirectoryHandle root_;
};

// The run's entries in the clean-up guardian's order: what a killed run leaves is removed probe
// directory first, stage last.
enum RunEntry : int {
  kProbeEntry = 0,
  kActivationEntry = 1,
  kSlotEntry = 2,
  kStageEntry = 3,
};
static_assert(kStageEntry < platform::CleanupGuardian::kPlaces);

// current-runtime.json of the root, if any, and its containment in the root's slots.
Result<std::optional<Activation>> previous_activation(const std::string& root) {
  std::optional<Activation> previous =
      KESTRO_TRY(read_current_activation(root + "/" + std::string(kActivationName)));
  if (previous) KESTRO_TRY(check_activation_in_root(previous->install_dir, root));
  return previous;
}

// What the installation takes from the verified catalog.
struct ChosenBuild {
  VerifiedPhpCatalog catalog;
  Artifact artifact;
};

// The fetched catalog verified with the built-in key, which is dropped again at once; the build
// for this host and request; no rollback of `previous`; a host that meets the build's minimum.
Result<ChosenBuild> choose_build(std::string_view document, const PhpInstallRequest& request,
                                 const std::optional<Activation>& previous) {
  ChosenBuild chosen;
  {
    const CatalogTrustKey key = KESTRO_TRY(decode_php_catalog_trust_key());
    chosen.catalog = KESTRO_TRY(verify_php_catalog(document, key));
  }
  chosen.artifact = KESTRO_TRY(select_php_artifact(chosen.catalog.catalog, request));
  KESTRO_TRY(refuse_php_rollback(previous, chosen.catalog.catalog, chosen.catalog.catalog_sha256, chosen.artifact));
  std::optional<std::string_view> min_version;
  if (chosen.artifact.min_version) min_version = *chosen.artifact.min_version;
  KESTRO_TRY(check_host_minimum(chosen.artifact.os, chosen.artifact.libc, min_version));
  return chosen;
}

// The slots directory of the root: created private when missing; it must be a real directory
// (no link) and private.
Result<std::string> prepare_slots_directory(const std::string& root) {
  const std::string slots = root + "/slots";
  struct stat st {};
  if (::stat(slots.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::last_os_error();
    KESTRO_TRY(create_private_directory(slots));
  }
  if (::lstat(slots.c_str(), &st) != 0) return Error::last_os_error();
  if (!S_ISDIR(st.st_mode)) return Error("PHP slots directory is not a real directory", ErrorKind::invalid_data);
  KESTRO_TRY(platform::attest_private_path(slots));
  return slots;
}

// The slot of `artifact`: its id, "-b", its build revision, "-" and the first 12 characters of
// its SHA-256. Anything at that name, a dangling link included, refuses the installation.
Result<std::string> new_slot_path(const std::string& slots, const Artifact& artifact) {
  const std::string slot = slots + "/" + artifact.id + "-b" + std::to_string(artifact.build_revision) + "-" +
                           artifact.sha256.substr(0, 12);
  struct stat st {};
  if (::lstat(slot.c_str(), &st) == 0)
    return Error("PHP runtime slot already exists; no installed files were overwritten", ErrorKind::invalid_data);
  if (errno != ENOENT) return Error::last_os_error();
  return slot;
}

// The downloaded archive, read again through the descriptor the download verified: its size and
// SHA-256 must still be the artifact's.
Status recheck_archive(const FileHandle& archive, const Artifact& artifact) {
  const Error changed("PHP archive hash/size changed before extraction", ErrorKind::invalid_data);
  if (KESTRO_TRY(file_facts(archive)).size != artifact.bytes) return changed;
  if (::lseek(archive.fd(), 0, SEEK_SET) != 0) return Error::last_os_error();
  if (to_hex(KESTRO_TRY(sha256_file(archive.fd()))) != ascii_lower(artifact.sha256)) return changed;
  return ok();
}

// The entry points of the build and its notice file must be regular files of the extracted tree.
Status check_extracted_entrypoints(const std::string& payload, const Artifact& artifact) {
  KESTRO_TRY(resolve_catalog_entrypoint(payload, artifact.entrypoints.cli));
  KESTRO_TRY(resolve_catalog_entrypoint(payload, artifact.entrypoints.worker));
  KESTRO_TRY(resolve_catalog_entrypoint(payload, artifact.notice_file));
  return ok();
}

// The slot from the moment the payload became it: removed (quietly, sealed or not) when the run
// fails, kept once the activation names it.
class UnfinishedSlot {
 public:
  explicit UnfinishedSlot(std::string path) : path_(std::move(path)) {}
  UnfinishedSlot(const UnfinishedSlot&) = delete;
  UnfinishedSlot& operator=(const UnfinishedSlot&) = delete;
  ~UnfinishedSlot() {
    if (!permanent_) remove_dir_tree_quietly(path_);
  }
  void make_permanent() { permanent_ = true; }

 private:
  std::string path_;
  bool permanent_ = false;
};

// The activation temporary, removed as a file (errors ignored) when the run ends; after the move
// onto the activation file nothing is left to remove.
class ActivationTemporary {
 public:
  explicit ActivationTemporary(std::string path) : path_(std::move(path)) {}
  ActivationTemporary(const ActivationTemporary&) = delete;
  ActivationTemporary& operator=(const ActivationTemporary&) = delete;
  ~ActivationTemporary() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Step 20: the payload becomes the slot in one rename, which never replaces anything standing at
// the slot's name (an empty directory made there meanwhile included).
Status move_payload_into_place(const std::string& payload, const std::string& slot) {
  if (::renameat2(AT_FDCWD, payload.c_str(), AT_FDCWD, slot.c_str(), RENAME_NOREPLACE) != 0)
    return Error::last_os_error();
  return ok();
}

// Step 25: the second snapshot must list the same files, entry by entry.
Status compare_file_graphs(const std::vector<RuntimeFileEntry>& before, const std::vector<RuntimeFileEntry>& after) {
  if (before != after)
    return Error("runtime file graph changed while running qualification probes", ErrorKind::invalid_data);
  return ok();
}

constexpr std::string_view kProbeIdentityTrust =
    "private-installer-self-test; production executable ownership still requires service policy";
constexpr std::string_view kSlotBoundary =
    "private installer-owned runtime; no multi-tenant isolation or production service ownership claim";
constexpr std::string_view kSlotReceiptSchema = "kestrohttp-php-slot/1";
constexpr std::string_view kReceiptName = "installed-runtime.json";

// The 8 hex digits of a probe directory's name: the first of 16 fresh random bytes as hex.
Result<std::string> probe_suffix() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random_bytes(bytes)) return Error("installer randomness unavailable", ErrorKind::other);
  return to_hex(bytes).substr(0, 8);
}

// The worker kind that serves a build of `sapi`.
std::string probe_worker_kind(std::string_view sapi) {
  if (sapi == "fpm-fcgi") return "fpm";
  if (sapi == "litespeed") return "lsapi";
  return "cgi";
}

// The isolated worker that qualifies the slot. Its pin is the digest of the very file the
// verification ran (the identity report's worker_sha256).
PhpWorkerSettings probe_worker_settings(const Artifact& artifact, const std::string& binary, std::string binary_sha256,
                                        const std::string& runtime_dir, const std::string& ini, bool with_kestrocache) {
  PhpWorkerSettings settings;
  settings.kind = probe_worker_kind(artifact.sapi);
  settings.binary = binary;
  settings.binary_sha256 = std::move(binary_sha256);
  settings.expected_version = artifact.php_version;
  settings.runtime_dir = runtime_dir;
  settings.ini = ini;
  settings.development_binary = true;
  settings.allow_legacy = artifact.legacy_security_backports;
  settings.disable_ini_scan = true;
  settings.max_children = artifact.sapi == "cgi-fcgi" ? 1 : 2;
  settings.required_modules = serving_probe_modules(artifact);
  if (with_kestrocache) settings.required_modules.emplace_back("KestroCache");
  settings.startup_seconds = 20;
  settings.max_restarts = 1;
  settings.restart_window_seconds = 60;
  settings.restart_backoff_seconds = 1;
  settings.memory_limit_mib = 256;
  settings.request_timeout_seconds = 30;
  return settings;
}

// The `modules` of a worker's status document, read as a list of texts (the reader's type error
// otherwise).
Result<std::vector<std::string>> status_modules(const Json& status) {
  std::vector<std::string> modules;
  const Json value = status.is_object() && status.contains("modules") ? status["modules"] : Json();
  KESTRO_TRY(json_record::read_document(value.dump(), [&](json_record::ValueReader& in) {
    return in.list([&](json_record::ValueReader& element) -> Status {
      modules.push_back(KESTRO_TRY(element.string()));
      return ok();
    });
  }));
  return modules;
}

bool status_text_is(const Json& status, const char* key, std::string_view expected) {
  return status.is_object() && status.contains(key) && status[key].is_string() &&
         status[key].get_ref<const std::string&>() == expected;
}

// Step 24: the slot's worker started as an isolated managed worker in a private probe directory
// of the root, judged by its status and stopped whatever the judgement. The probe directory goes
// when the probe ends, however it ends. Returns the serving-probe record.
boost::asio::awaitable<Result<Json>> run_serving_probe(const std::string& root, const std::string& slot,
                                                       const std::string& ini, const Artifact& artifact,
                                                       const Json& identity, bool with_kestrocache,
                                                       boost::asio::any_io_executor blocking,
                                                       platform::CleanupGuardian& guardian) {
  const std::string probe_path = root + "/.probe-" + KESTRO_CO_TRY(probe_suffix());
  KESTRO_CO_TRY(guardian.add(kProbeEntry, probe_path));
  KESTRO_CO_TRY(create_private_directory(probe_path));
  const PrivateDirGuard probe(probe_path);
  const std::string document_root = probe_path + "/document-root";
  KESTRO_CO_TRY(create_private_directory(document_root));
  const std::string worker_binary = KESTRO_CO_TRY(resolve_catalog_entrypoint(slot, artifact.entrypoints.worker));
  PhpWorkerSettings settings =
      probe_worker_settings(artifact, worker_binary, identity.value("worker_sha256", std::string()),
                            probe_path + "/worker", ini, with_kestrocache);

  php_worker::WorkerExecutors executors{co_await boost::asio::this_coro::executor, blocking};
  std::string served_root = document_root;
  Result<php_worker::PhpWorker> launched =
      co_await php_worker::launch_verified_php_worker(std::move(settings), std::move(served_root), executors);
  if (!launched) co_return std::move(launched).error();
  const Json status = php_worker::php_worker_status(*launched->status);
  const bool ready = php_worker::worker_status_is_ready(*launched->status);
  co_await php_worker::await_worker_exit(*launched);
  if (!ready || !status_text_is(status, "version", artifact.php_version) ||
      !status_text_is(status, "sapi", artifact.sapi))
    co_return Error("isolated PHP serving-worker probe did not attest the selected runtime", ErrorKind::invalid_data);
  const std::vector<std::string> modules = KESTRO_CO_TRY(status_modules(status));
  KESTRO_CO_TRY(check_module_inventory(modules, artifact, with_kestrocache));

  Json record = Json::object();
  record["identity_trust"] = kProbeIdentityTrust;
  record["modules"] = status["modules"];
  record["qualified"] = true;
  record["sapi"] = status["sapi"];
  record["stopped"] = true;
  record["version"] = status["version"];
  co_return record;
}

// Where the installation stands when its documents are written.
struct InstallFacts {
  const PhpInstallRequest* request = nullptr;
  std::string_view host_arch;
  std::string_view engine_arch;
  const VerifiedPhpCatalog* catalog = nullptr;
  const Artifact* artifact = nullptr;
  const DownloadReceipt* download = nullptr;
  ExtractionSummary extracted;
  const std::vector<RuntimeFileEntry>* files = nullptr;
  std::string slot;
  std::string activation_path;
  bool previous_activation = false;
};

// Step 26: the five keys the installation sets in the identity report.
Json extend_identity(Json identity, std::string_view host_arch, std::string_view engine_arch,
                     std::string_view runtime_arch) {
  identity["serving_readiness"] = true;
  identity["host_arch"] = host_arch;
  identity["engine_arch"] = engine_arch;
  identity["engine_execution_mode"] = engine_arch == host_arch ? "native" : "x64-emulation-on-windows-arm64";
  identity["runtime_execution_mode"] = runtime_arch == host_arch ? "native" : "explicit-windows-x64-emulation";
  return sorted_json(identity);
}

// The slot receipt (11 keys, every object in byte order of its keys).
Json slot_receipt(const InstallFacts& f, const Json& identity, const Json& probe) {
  Json files = Json::array();
  for (const RuntimeFileEntry& entry : *f.files) files.push_back(runtime_file_entry_to_json(entry));
  Json receipt = Json::object();
  receipt["archive_entries"] = f.extracted.archive_entries;
  receipt["artifact"] = artifact_to_json_value(*f.artifact);
  receipt["boundary"] = kSlotBoundary;
  receipt["catalog_revision"] = f.catalog->catalog.revision;
  receipt["catalog_sha256"] = f.catalog->catalog_sha256;
  receipt["download"] = download_receipt_json(*f.download);
  receipt["expanded_bytes"] = f.extracted.expanded_bytes;
  receipt["files"] = std::move(files);
  receipt["identity"] = identity;
  receipt["schema"] = kSlotReceiptSchema;
  receipt["serving_probe"] = probe;
  return sorted_json(receipt);
}

// The installation report (22 keys, in byte order).
Json install_report(const InstallFacts& f, const Json& identity) {
  const Artifact& a = *f.artifact;
  Json report = Json::object();
  report["abi_attested"] = true;
  report["activated"] = true;
  report["activation"] = f.activation_path;
  report["build_revision"] = a.build_revision;
  report["engine_arch"] = f.engine_arch;
  report["engine_execution_mode"] = identity["engine_execution_mode"];
  report["execution_mode"] = identity["runtime_execution_mode"];
  report["host_arch"] = f.host_arch;
  report["install_dir"] = f.slot;
  report["installed"] = true;
  report["kestrocache_loaded"] = f.request->with_kestrocache;
  report["php_version"] = a.php_version;
  report["previous_runtime_preserved"] = f.previous_activation;
  report["receipt"] = f.slot + "/" + std::string(kReceiptName);
  report["runtime_arch"] = a.arch;
  report["runtime_execution_mode"] = identity["runtime_execution_mode"];
  report["runtime_libc"] = a.libc;
  report["runtime_os"] = a.os;
  report["sapi"] = a.sapi;
  report["schema"] = kActivationSchema;
  report["services_restarted"] = false;
  report["serving_readiness"] = true;
  return sorted_json(report);
}

// The new activation document.
Activation new_activation(const InstallFacts& f, const Json& identity) {
  Activation activation;
  activation.schema = std::string(kActivationSchema);
  activation.catalog_revision = f.catalog->catalog.revision;
  activation.catalog_sha256 = f.catalog->catalog_sha256;
  activation.artifact_id = f.artifact->id;
  activation.php_version = f.artifact->php_version;
  activation.build_revision = f.artifact->build_revision;
  activation.archive_sha256 = f.artifact->sha256;
  activation.install_dir = f.slot;
  activation.runtime_identity = identity;
  return activation;
}

// Two readings of the activation file as JSON values; none is null.
Result<Json> activation_value(const std::optional<Activation>& activation) {
  if (!activation) return Json();
  return activation_to_json_value(*activation);
}

// Step 28.2: the activation file must still be what the run read at its start.
Status check_activation_unchanged(const std::string& root, const std::optional<Activation>& previous) {
  const std::string path = root + "/" + std::string(kActivationName);
  const Json now = KESTRO_TRY(activation_value(KESTRO_TRY(read_current_activation(path))));
  if (now != KESTRO_TRY(activation_value(previous)))
    return Error("PHP activation changed during installation", ErrorKind::invalid_data);
  return ok();
}

// Step 28.3: the temporary replaces the activation file in one rename. What the rename made is
// then flushed, the file and the root directory, by flush().
class ActivationMove {
 public:
  static Result<ActivationMove> move(const std::string& root, const ActivationTemporary& temporary) {
    DirectoryHandle directory = KESTRO_TRY(platform::open_trusted_directory(root));
    FileHandle written = KESTRO_TRY(open_regular_file(temporary.path()));
    const std::string name = temporary.path().substr(temporary.path().rfind('/') + 1);
    if (::renameat(directory.fd(), name.c_str(), directory.fd(), kActivationName.data()) != 0)
      return Error::last_os_error();
    return ActivationMove(std::move(directory), std::move(written));
  }
  Status flush() const {
    KESTRO_TRY(flush_file(written_));
    return flush_file(directory_);
  }

 private:
  ActivationMove(DirectoryHandle directory, FileHandle written)
      : directory_(std::move(directory)), written_(std::move(written)) {}
  DirectoryHandle directory_;
  FileHandle written_;
};

}  // namespace

boost::asio::awaitable<Result<Json>> install_php_runtime(PhpInstallRequest request) {
  // 1. The requested series, before anything on disk is touched.
  KESTRO_CO_TRY(check_php_series(request.series));
  // 2. The host's architecture; the engine's is that of this build.
  const std::string_view host_arch = KESTRO_CO_TRY(platform::native_host_arch());
  // 3. The install root: from here on every path is built from its canonical form.
  const std::string root = KESTRO_CO_TRY(prepare_install_root(request.install_root.string()));
  // 4. The lock, held until the installation ends.
  const InstallerLock lock = KESTRO_CO_TRY(InstallerLock::take(root));
  // Should this process die without its own clean-up, the guardian removes the entries the run
  // registers with it (each before it is created); the lock stays then. A normal end tells the
  // guardian it is done once the run's own clean-up has run.
  platform::CleanupGuardian guardian = KESTRO_CO_TRY(platform::start_cleanup_guardian());
  // 5-6. The previous activation, which must name a slot of this root.
  const std::optional<Activation> previous = KESTRO_CO_TRY(previous_activation(root));
  // 7. The signed catalog, as the mirrors serve it.
  Result<std::string> document = co_await fetch_catalog_from_mirrors(std::string(kPhpCatalogPath), kCatalogReadLimit);
  if (!document) co_return std::move(document).error();
  // 8-12. The one build to install.
  const ChosenBuild chosen = KESTRO_CO_TRY(choose_build(*document, request, previous));
  const Artifact& artifact = chosen.artifact;

  // 13-14. The slots directory and the new slot's name, which nothing may hold yet.
  const std::string slots = KESTRO_CO_TRY(prepare_slots_directory(root));
  const std::string slot = KESTRO_CO_TRY(new_slot_path(slots, artifact));
  // 15. The stage, removed whichever way the run ends (before the lock, declared earlier).
  const std::string stage_path = root + "/.stage-" + random_hex_suffix();
  KESTRO_CO_TRY(guardian.add(kStageEntry, stage_path));
  KESTRO_CO_TRY(create_private_directory(stage_path));
  const PrivateDirGuard stage(stage_path);
  // 16. The download, kept open: the bytes it verified are the bytes hashed and extracted below.
  // (Named values, not temporaries, go into the coroutine: GCC 12 destroys a braced temporary of
  // a co_await expression twice.) The pool also carries the file work of the serving probe.
  boost::asio::thread_pool file_work(2);
  VerifiedArtifact wanted{artifact.url, artifact.sha256, artifact.bytes};
  std::filesystem::path archive_path = stage.path() + "/runtime.archive";
  const std::string archive_name = artifact.url.substr(artifact.url.rfind('/') + 1);
  DownloadProgressLine progress(co_await boost::asio::this_coro::executor, archive_name, artifact.bytes,
                                archive_path.string());
  Result<VerifiedDownload> download =
      co_await download_verified_artifact_file(std::move(wanted), std::move(archive_path), file_work.get_executor());
  progress.finish(download.has_value());
  if (!download) co_return std::move(download).error();
  // 17. A second look at the very file: size and SHA-256.
  KESTRO_CO_TRY(recheck_archive(download->file, artifact));
  // 18. The payload, extracted under the archive rules.
  const std::string payload = stage.path() + "/payload";
  KESTRO_CO_TRY(create_private_directory(payload));
  const ExtractionSummary extracted = KESTRO_CO_TRY(extract_php_archive(download->file, artifact.archive, payload));
  // 19. The entry points and the notice file.
  KESTRO_CO_TRY(check_extracted_entrypoints(payload, artifact));

  // 20. The payload becomes the slot, which goes again unless the activation comes to name it.
  KESTRO_CO_TRY(guardian.add(kSlotEntry, slot));
  if (Status moved = move_payload_into_place(payload, slot); !moved) {
    // Whatever stands at the slot's name is not this run's.
    (void)guardian.forget(kSlotEntry);
    co_return std::move(moved).error();
  }
  UnfinishedSlot unfinished(slot);
  // 21-22. The slot's INI file, then its file graph.
  const std::string ini = KESTRO_CO_TRY(write_runtime_ini(slot, artifact, request.with_kestrocache));
  const std::vector<RuntimeFileEntry> files = KESTRO_CO_TRY(snapshot_runtime_files(slot));
  // 23. The slot's binaries run and compared with the signed build.
  Json identity = KESTRO_CO_TRY(verify_installed_runtime(slot, ini, artifact, request.with_kestrocache));
  // 24. The slot's worker serves as the selected runtime.
  Result<Json> probe = co_await run_serving_probe(root, slot, ini, artifact, identity, request.with_kestrocache,
                                                  file_work.get_executor(), guardian);
  if (!probe) co_return std::move(probe).error();
  // 25. Nothing in the slot changed meanwhile.
  KESTRO_CO_TRY(compare_file_graphs(files, KESTRO_CO_TRY(snapshot_runtime_files(slot))));
  // 26. The identity report with what the installation adds.
  const std::string_view engine_arch = platform::build_arch();
  identity = extend_identity(std::move(identity), host_arch, engine_arch, artifact.arch);

  InstallFacts facts;
  facts.request = &request;
  facts.host_arch = host_arch;
  facts.engine_arch = engine_arch;
  facts.catalog = &chosen.catalog;
  facts.artifact = &artifact;
  facts.download = &download->receipt;
  facts.extracted = extracted;
  facts.files = &files;
  facts.slot = slot;
  facts.activation_path = root + "/" + std::string(kActivationName);
  facts.previous_activation = previous.has_value();

  // 27. The receipt, then the seal over the whole slot.
  const std::string receipt = slot_receipt(facts, identity, *probe).dump(2, ' ', false, Json::error_handler_t::replace);
  KESTRO_CO_TRY(write_new_private_file(slot + "/" + std::string(kReceiptName), receipt));
  KESTRO_CO_TRY(seal_runtime_tree(slot));
  // 28. The activation: written aside, then moved over the file read at the start if it is still
  // that one.
  const std::string activation_text = KESTRO_CO_TRY(write_activation_json(new_activation(facts, identity)));
  const std::string temporary_path = root + "/.activation-" + random_hex_suffix();
  KESTRO_CO_TRY(guardian.add(kActivationEntry, temporary_path));
  KESTRO_CO_TRY(write_new_private_file(temporary_path, activation_text));
  const ActivationTemporary temporary(temporary_path);
  KESTRO_CO_TRY(check_activation_unchanged(root, previous));
  // Once the rename has consumed the temporary, the slot is named and stays even if this process
  // dies before it can say so.
  KESTRO_CO_TRY(guardian.keep_once_gone(kSlotEntry, kActivationEntry));
  Result<ActivationMove> moving = ActivationMove::move(root, temporary);
  if (!moving) {
    (void)guardian.add(kSlotEntry, slot);
    co_return std::move(moving).error();
  }
  const ActivationMove moved = std::move(moving).value();
  // The activation names the slot from here on, whatever the flush says.
  unfinished.make_permanent();
  (void)guardian.keep(kSlotEntry);
  KESTRO_CO_TRY(moved.flush());
  // 29. The report; the stage and then the lock go as the run returns.
  co_return install_report(facts, identity);
}

Status check_activation_in_root(const std::string& install_dir, const std::string& root) {
  const Error escapes("existing PHP activation escapes this install root", ErrorKind::invalid_data);
  if (!install_dir.starts_with('/')) return escapes;
  const std::vector<std::string_view> parts = path_components(install_dir);
  if (parts.empty()) return escapes;
  for (std::string_view part : parts)
    if (part == "." || part == "..") return escapes;
  std::vector<std::string_view> slots = path_components(root);
  slots.emplace_back("slots");
  if (!std::equal(parts.begin(), parts.end() - 1, slots.begin(), slots.end())) return escapes;
  return ok();
}

}  // namespace kestro
