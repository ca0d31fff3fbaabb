// --install-php: the installation's road from the request to the one build it installs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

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

// The installation after its lock is built by a later step of this subsystem.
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
  // 8-12. The one build to install, which the later steps of the installation take.
  [[maybe_unused]] const ChosenBuild chosen = KESTRO_CO_TRY(choose_build(*document, request, previous));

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
