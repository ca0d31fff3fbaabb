// The private update state directory beside the installed engine, nonces and argument texts.
#include <array>
#include <cstdint>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "platform/path_entries.hpp"
#include "updates/update_install.hpp"

namespace kestro::updates {

// Builds the directory's path from the text of `engine_path` alone: "/opt/kestro/server" gives
// "/opt/kestro/.server-updates". The path is returned only after check_update_state_not_symlink
// accepts it, on first use and on later ones.
Result<std::string> private_update_state_dir(const std::string& engine_path) {
  const std::vector<std::string_view> parts = path_components(engine_path);
  if (engine_path.empty() || engine_path.front() != '/' || parts.empty())
    return Error("installed executable parent missing");
  const std::string_view name = parts.back();
  if (name == "." || name == ".." || !is_valid_utf8(name)) return Error("Unicode executable name required");

  std::string state;
  // Stops before the last component; for "/server" nothing is appended here and the result is
  // "/.server-updates".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    state += '/';
    state += parts[i];
  }
  state += "/.";
  state += name;
  state += "-updates";

  // Only a directory created here has its access set; one that already exists is checked below but
  // not altered.
  if (!path_facts(state)) {
    KESTRO_TRY(create_directory(state, 0700));
    KESTRO_TRY(platform::secure_private_path(state, true));
  }
  KESTRO_TRY(check_update_state_not_symlink(state));
  return state;
}

// The link test comes first, so a symlink gets its own message before attestation.
Status check_update_state_not_symlink(const std::string& path) {
  const FileFacts facts = KESTRO_TRY(link_facts(path));
  if (facts.kind == FileKind::symlink) return Error("update state cannot be a symlink");
  return platform::attest_private_path(path);
}

Result<std::string> path_to_argument_text(const std::string& path) {
  if (!is_valid_utf8(path)) return Error("Unicode updater helper path required");
  return path;
}

// Sixteen random bytes become 32 hexadecimal digits; a failed fill returns an error, never the
// zeroed array as a nonce.
Result<std::string> update_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fill_random_bytes(bytes); !filled)
    return std::move(filled).error().context("update nonce unavailable");
  return to_hex(bytes);
}

}  // namespace kestro::updates
