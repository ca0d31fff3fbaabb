// Which PHP executables the doctor examines: the explicit --php-binary paths, or a fixed search
// of PHP_DIR, PATH and /usr/bin for the usual names, each file listed once by its canonical path.
#include <cstdlib>

#include "php_setup/php_setup.hpp"
#include "platform/path_entries.hpp"
#include "platform/platform.hpp"
#include "platform/trust.hpp"

namespace kestro::php_setup {

namespace {

std::string join_directory(const std::string& directory, std::string_view name) {
  // An empty directory gives the bare name, which is relative and so passed over.
  if (directory.empty()) return std::string(name);
  if (directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

}  // namespace

Status add_php_candidate(PhpCandidates& candidates, const std::string& candidate, bool explicit_candidate) {
  const auto refuse = [explicit_candidate](std::string_view message) -> Status {
    if (!explicit_candidate) return ok();
    return Error(std::string(message), ErrorKind::invalid_input);
  };
  constexpr std::string_view kNotAFile = "explicit PHP binary does not exist or is not a file";

  if (candidate.empty() || candidate.front() != '/') return refuse("--php-binary must be an absolute trusted path");
  auto handle = open_path_target(candidate);
  if (!handle) return refuse(kNotAFile);
  auto canonical = final_path(*handle);
  auto facts = file_facts(*handle);
  if (!canonical || !facts || facts->kind != FileKind::regular) return refuse(kNotAFile);
  // Only a search can pick up a file that someone else may have planted or may swap.
  if (!explicit_candidate && !platform::attest_trusted_file(*handle)) return ok();

  if (!candidates.seen.insert(*canonical).second) return ok();
  if (candidates.paths.size() >= kMaxPhpCandidates) return ok();
  candidates.paths.push_back(std::move(*canonical));
  return ok();
}

std::vector<std::string> php_search_directories(const char* php_dir, const char* path) {
  std::vector<std::string> directories;
  if (php_dir) directories.emplace_back(php_dir);
  if (path) {
    std::size_t taken = 0;
    std::string_view rest = path;
    while (taken < kMaxPathDirectories) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        directories.emplace_back(entry);
        ++taken;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  directories.emplace_back(kFixedPhpDirectory);
  return directories;
}

std::vector<std::string> search_php_binaries(const std::vector<std::string>& directories) {
  PhpCandidates candidates;
  for (const std::string& directory : directories)
    for (std::string_view name : kPhpExecutableNames)
      (void)add_php_candidate(candidates, join_directory(directory, name), false);  // a search never fails
  return std::move(candidates.paths);
}

Result<std::vector<std::string>> discover_php_binaries(const std::vector<std::filesystem::path>& explicit_binaries) {
  if (explicit_binaries.size() > kMaxExplicitPhpBinaries)
    return Error("at most 16 explicit PHP binaries", ErrorKind::invalid_input);
  if (explicit_binaries.empty())
    return search_php_binaries(php_search_directories(std::getenv("PHP_DIR"), std::getenv("PATH")));
  PhpCandidates candidates;
  for (const std::filesystem::path& binary : explicit_binaries)
    KESTRO_TRY(add_php_candidate(candidates, binary.string(), true));
  return std::move(candidates.paths);
}

}  // namespace kestro::php_setup
