// The installed engine: the running program's own file.
#include "platform/platform.hpp"
#include "updates/update_install.hpp"

namespace kestro::updates {

Result<std::string> installed_engine_path() {
  // /proc/self/exe is the kernel's link to the program's file; resolving it gives the canonical path.
  std::string canonical = KESTRO_TRY(canonical_path("/proc/self/exe"));
  const FileFacts facts = KESTRO_TRY(path_facts(canonical));
  if (facts.kind != FileKind::regular) return Error("installed engine must be a regular executable");
  return canonical;
}

}  // namespace kestro::updates
