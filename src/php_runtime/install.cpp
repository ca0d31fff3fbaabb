// --install-php: the installation's road from the request to the one build it installs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "php_runtime/php_runtime.hpp"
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

// A directory tree of this run, removed (quietly, as far as it can be) when the run ends.
class RunDirectory {
 public:
  explicit RunDirectory(std::string path) : path_(std::move(path)) {}
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  ~RunDirectory() { remove_dir_tree_quietly(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// The installation after its extraction is built by a later step of this subsystem.
Error rest_not_built() {
  return Error("the PHP runtime installation (--install-php) is not available in this build", ErrorKind::unsupported);
}

}  // namespace

boost::asio::awaitable<Result<Json>> install_php_runtime(PhpInstallRequest request) {
  // 1. The requested series, before anything on disk is touched.
  KESTRO_CO_TRY(check_php_series(request.series));
  // 2. The host's architecture; the engine's is that of this build.
  KESTRO_CO_TRY(platform::native_host_arch());
  // 3. The install root: from here on every path is built from its canonical form.
  const std::string root = KESTRO_CO_TRY(prepare_install_root(request.install_root.string()));
  // 4. The lock, held until the installation ends.
  const InstallerLock lock = KESTRO_CO_TRY(InstallerLock::take(root));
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
  [[maybe_unused]] const std::string slot = KESTRO_CO_TRY(new_slot_path(slots, artifact));
  // 15. The stage, removed whichever way the run ends (before the lock, declared earlier).
  const std::string stage_path = root + "/.stage-" + random_hex_suffix();
  KESTRO_CO_TRY(create_private_directory(stage_path));
  const RunDirectory stage(stage_path);
  // 16. The download, kept open: the bytes it verified are the bytes hashed and extracted below.
  // (Named values, not temporaries, go into the coroutine: GCC 12 destroys a braced temporary of
  // a co_await expression twice.)
  boost::asio::thread_pool file_work(1);
  VerifiedArtifact wanted{artifact.url, artifact.sha256, artifact.bytes};
  std::filesystem::path archive_path = stage.path() + "/runtime.archive";
  Result<VerifiedDownload> download =
      co_await download_verified_artifact_file(std::move(wanted), std::move(archive_path), file_work.get_executor());
  if (!download) co_return std::move(download).error();
  // 17. A second look at the very file: size and SHA-256.
  KESTRO_CO_TRY(recheck_archive(download->file, artifact));
  // 18. The payload, extracted under the archive rules.
  const std::string payload = stage.path() + "/payload";
  KESTRO_CO_TRY(create_private_directory(payload));
  [[maybe_unused]] const ExtractionSummary extracted =
      KESTRO_CO_TRY(extract_php_archive(download->file, artifact.archive, payload));
  // 19. The entry points and the notice file.
  KESTRO_CO_TRY(check_extracted_entrypoints(payload, artifact));

  co_return rest_not_built();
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
