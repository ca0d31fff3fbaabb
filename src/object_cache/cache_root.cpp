// The KestroCache install root and the manager lock.
#include <unistd.h>

#include "object_cache/object_cache.hpp"
#include "platform/path_entries.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

std::string not_real_directory(std::string_view path) {
  return "KestroCache directory " + std::string(path) + " is not a real directory";
}

}  // namespace

Status check_install_root_path(std::string_view root) {
  if (!install_root_text_allowed(root)) return Error("KestroCache install root must be an absolute trusted Unicode path");
  return ok();
}

Result<std::string> prepare_kestrocache_root(const std::string& root) {
  return prepare_private_install_root(root, "KestroCache");
}

Result<std::optional<std::string>> check_kestrocache_root(const std::string& root) {
  KESTRO_TRY(check_install_root_path(root));
  auto facts = link_facts(root);
  if (!facts) {
    if (facts.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
    return std::move(facts).error();
  }
  KESTRO_TRY(check_real_directory(root, *facts));
  // The canonical path is that of the directory just attested, not of one swapped in since.
  const FileHandle attested = KESTRO_TRY(platform::open_private_path(root));
  if (KESTRO_TRY(file_facts(attested)).identity != facts->identity) return Error(not_real_directory(root));
  return std::optional<std::string>(KESTRO_TRY(final_path(attested)));
}

Status check_real_directory(const std::string& path, const FileFacts& facts) {
  if (facts.kind != FileKind::directory) return Error(not_real_directory(path));
  return platform::attest_private_path(path);
}

// ---------------------------------------------------------------------------------------------
// The manager lock

ManagerLock::~ManagerLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<ManagerLock> acquire_manager_lock(const std::string& canonical_root) {
  const std::string path = canonical_root + "/" + std::string(kManagerLockName);
  // Created whole or not at all: a lock that could not be written never stands in the way.
  if (auto placed = write_new_private_file(path, kManagerLockContent); !placed)
    return std::move(placed).error().context(
        "another KestroCache manager holds this root (remove a stale lock only after confirming)");
  return ManagerLock(path);
}

}  // namespace kestro
