// --install-php: the installation's road from the request to the one build it installs.
#include <fcntl.h>
#include <unistd.h>

#include "php_runtime/php_runtime.hpp"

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

  co_return rest_not_built();
}

}  // namespace kestro
