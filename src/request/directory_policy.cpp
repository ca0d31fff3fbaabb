// The directory chain of a request path: the base access file, the imported Directory policies
// and the `.htaccess` file of each directory from the site root down.
#include <fcntl.h>

#include <cerrno>

#include "common/utf8.hpp"
#include "request/request.hpp"

namespace kestro {

namespace {

constexpr size_t max_levels = 32;                 // the root and 31 directories
constexpr size_t access_file_read_limit = 65537;  // one past the parser's limit, so it sees the excess
constexpr std::uint8_t override_all = 31;
constexpr std::uint8_t override_none = 0;

// The AllowOverride settings a level's access file is parsed under, with where they came from
// (0 for the default, else the position of the supplying policy plus 1).
struct OverrideSettings {
  std::uint8_t classes = override_all;
  std::vector<std::string> list;
  std::uint64_t classes_source = 0;
  std::uint64_t list_source = 0;
};

enum class AccessFileState { loaded, absent, not_a_directory };

struct AccessFileRead {
  AccessFileState state = AccessFileState::absent;
  std::shared_ptr<const AccessFile> file;
};

std::optional<OverrideRestriction> restriction_for(const OverrideSettings& settings) {
  // The parser's restriction record carries the classes and the list once it has members; until
  // then every level is parsed without restriction.
  (void)settings;
  return OverrideRestriction{};
}

// The directory names a request path walks: without leading '/', without the last piece and
// without empty pieces.
std::vector<std::string_view> walked_directories(std::string_view path) {
  std::vector<std::string_view> names;
  size_t last_slash = path.rfind('/');
  std::string_view dirs = last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash);
  size_t i = 0;
  while (i < dirs.size()) {
    size_t next = dirs.find('/', i);
    if (next == std::string_view::npos) next = dirs.size();
    if (next > i) names.push_back(dirs.substr(i, next - i));
    i = next + 1;
  }
  return names;
}

Result<AccessFileRead> read_access_file(const SiteEntry& site, const std::string& level,
                                        const OverrideSettings& settings) {
  const std::string path = level + ".htaccess";
  auto facts = file_facts_beneath(site.root_dir, path);
  if (!facts) {
    if (facts.error().os_code() == ENOENT) return AccessFileRead{AccessFileState::absent, nullptr};
    if (facts.error().os_code() == ENOTDIR) return AccessFileRead{AccessFileState::not_a_directory, nullptr};
    return std::move(facts).error();
  }
  if (facts->kind != FileKind::regular) return Error("access file is not a regular file");

  auto validator = [&](const FileFacts& f) {
    return CacheValidator{
        {settings.classes_source, settings.list_source, f.size, static_cast<std::uint64_t>(f.modified_ns)}, 4};
  };
  if (site.access_file_cache) {
    if (auto cached = access_file_cache_get(*site.access_file_cache, path, validator(*facts)))
      return AccessFileRead{AccessFileState::loaded, std::move(cached)};
  }

  // Non-blocking open, then a check on the opened file: a name swapped for a FIFO never hangs.
  auto handle = KESTRO_TRY(open_beneath(site.root_dir, path, O_RDONLY | O_NONBLOCK));
  auto opened = KESTRO_TRY(file_facts(handle));
  if (opened.kind != FileKind::regular) return Error("access file is not a regular file");
  std::string text = KESTRO_TRY(read_up_to(handle, access_file_read_limit));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);

  auto parsed = parse_access_file(text, restriction_for(settings));
  if (!parsed) return std::move(parsed).error().context("invalid " + path);
  auto file = std::make_shared<const AccessFile>(std::move(*parsed));
  if (site.access_file_cache)
    access_file_cache_insert(*site.access_file_cache, path, validator(opened), file, text.size() + 2048);
  return AccessFileRead{AccessFileState::loaded, std::move(file)};
}

Result<DirectoryChain> policy_walk(const SiteEntry& site, const std::vector<std::string_view>& names) {
  struct Level {
    std::string path;
    std::optional<FileIdentity> identity;
  };
  std::vector<Level> levels;
  auto root_facts = KESTRO_TRY(file_facts(site.root_dir));
  levels.push_back(Level{"", root_facts.identity});

  std::string level_path;
  for (std::string_view name : names) {
    level_path.append(name).push_back('/');
    auto facts = file_facts_beneath(site.root_dir, level_path.substr(0, level_path.size() - 1));
    if (!facts) {
      int code = facts.error().os_code();
      if (code != ENOENT && code != ENOTDIR) return std::move(facts).error();
      levels.push_back(Level{level_path, std::nullopt});
    } else if (facts->kind == FileKind::regular) {
      break;
    } else if (facts->kind == FileKind::directory) {
      auto dir = KESTRO_TRY(open_beneath(site.root_dir, level_path, O_RDONLY | O_DIRECTORY));
      auto dir_facts = KESTRO_TRY(file_facts(dir));
      levels.push_back(Level{level_path, dir_facts.identity});
    } else {
      levels.push_back(Level{level_path, std::nullopt});
    }
    if (levels.size() > max_levels) return Error("path too deep");
  }

  DirectoryChain chain;
  if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});

  // Each policy applies at the first level with its target's identity.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t p = 0; p < site.directory_policies.size(); ++p) {
    for (size_t l = 0; l < levels.size(); ++l) {
      if (levels[l].identity && *levels[l].identity == site.directory_policies[p].identity) {
        pairs.emplace_back(p, l);
        break;
      }
    }
  }
  for (auto [p, l] : pairs) chain.push_back(ChainEntry{levels[l].path, site.directory_policies[p].access_file});
  // Require rules of several policies are merged by the access-file layer (AuthMerging); the
  // symbolic-link option of the last policy that sets one applies.
  std::shared_ptr<const AccessFile> requirement;
  std::shared_ptr<const AccessFile> follow_symlinks;
  for (auto [p, l] : pairs) {
    (void)l;
    const auto& policy = site.directory_policies[p];
    if (policy.requirement_file) requirement = policy.requirement_file;
    if (policy.follow_symlinks_file) follow_symlinks = policy.follow_symlinks_file;
  }
  if (requirement) chain.push_back(ChainEntry{"", requirement});
  if (follow_symlinks) chain.push_back(ChainEntry{"", follow_symlinks});

  OverrideSettings settings;
  settings.classes = site.read_htaccess ? override_all : override_none;
  for (const Level& level : levels) {
    if (settings.classes == override_none && settings.list.empty()) continue;
    auto read = KESTRO_TRY(read_access_file(site, level.path, settings));
    if (read.state == AccessFileState::loaded) chain.push_back(ChainEntry{level.path, std::move(read.file)});
  }
  return chain;
}

Result<DirectoryChain> plain_walk(const SiteEntry& site, const std::vector<std::string_view>& names) {
  DirectoryChain chain;
  if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});
  const OverrideSettings settings;
  auto root = KESTRO_TRY(read_access_file(site, "", settings));
  if (root.state == AccessFileState::loaded) chain.push_back(ChainEntry{"", std::move(root.file)});

  std::string level_path;
  for (std::string_view name : names) {
    level_path.append(name).push_back('/');
    auto read = KESTRO_TRY(read_access_file(site, level_path, settings));
    if (read.state == AccessFileState::loaded) {
      chain.push_back(ChainEntry{level_path, std::move(read.file)});
    } else if (read.state == AccessFileState::not_a_directory) {
      auto facts = file_facts_beneath(site.root_dir, level_path.substr(0, level_path.size() - 1));
      if (!facts) {
        int code = facts.error().os_code();
        if (code == ENOENT || code == ENOTDIR) continue;
        return std::move(facts).error();
      }
      if (facts->kind == FileKind::regular) break;
    }
  }
  return chain;
}

}  // namespace

Result<DirectoryChain> load_directory_chain(const SiteEntry& site, std::string_view path) {
  std::vector<std::string_view> names = walked_directories(path);
  if (site.directory_policies.empty() && !site.read_htaccess) {
    DirectoryChain chain;
    if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});
    return chain;
  }
  if (site.directory_policies.empty() && names.size() < max_levels) return plain_walk(site, names);
  return policy_walk(site, names);
}

Result<OpenedDirectoryPolicy> open_directory_policy_target(const DirectoryPolicy& policy,
                                                           const std::string& canonical_root) {
  const std::string& target = path_within(canonical_root, policy.path) ? canonical_root : policy.path;
  auto dir = open_directory(target);
  if (!dir) return std::move(dir).error().context("cannot open Directory policy target");
  auto facts = KESTRO_TRY(file_facts(*dir));
  auto parsed = KESTRO_TRY(parse_access_file(policy.directives, std::nullopt));
  OpenedDirectoryPolicy opened;
  opened.access_file = std::make_shared<const AccessFile>(std::move(parsed));
  opened.identity = facts.identity;
  return opened;
}

}  // namespace kestro
