// The directory chain of a request path: the base access file, the imported Directory policies
// and the `.htaccess` file of each directory from the site root down.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <span>

#include "common/utf8.hpp"
#include "request/missing_paths.hpp"
#include "request/request.hpp"

namespace kestro {

namespace {

constexpr size_t max_levels = 32;                 // the root and 31 directories
constexpr size_t access_file_read_limit = 65537;  // one past the parser's limit, so it sees the excess

// The AllowOverride settings a level's access file is parsed under, with where they came from
// (0 for the default, else the position of the supplying policy plus 1). The sources are part of
// the cache validator, so a file parsed under one setting is never reused under another.
struct OverrideSettings {
  OverrideContext context;
  std::uint64_t classes_source = 0;
  std::uint64_t list_source = 0;

  bool reads_nothing() const { return context.classes.classes == 0 && context.list.empty(); }
};

OverrideSettings default_override(bool read_htaccess) {
  OverrideSettings settings;
  settings.context.classes.classes = read_htaccess ? OverrideClasses::all : 0;
  return settings;
}

enum class AccessFileState { loaded, absent, not_a_directory };

struct AccessFileRead {
  AccessFileState state = AccessFileState::absent;
  std::shared_ptr<const AccessFile> file;
};

// The directory names a request path walks: without leading '/', without the last piece and
// without empty pieces. Held in place for paths of up to max_levels directories (every path a
// chain is loaded for, but those refused as too deep), on the heap beyond.
class WalkedDirectories {
 public:
  explicit WalkedDirectories(std::string_view path) {
    const size_t last_slash = path.rfind('/');
    const std::string_view dirs = last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash);
    size_t i = 0;
    while (i < dirs.size()) {
      size_t next = dirs.find('/', i);
      if (next == std::string_view::npos) next = dirs.size();
      if (next > i) add(dirs.substr(i, next - i));
      i = next + 1;
    }
  }
  WalkedDirectories(const WalkedDirectories&) = delete;
  WalkedDirectories& operator=(const WalkedDirectories&) = delete;

  std::span<const std::string_view> names() const noexcept {
    return overflow_.empty() ? std::span<const std::string_view>(inline_.data(), size_)
                             : std::span<const std::string_view>(overflow_);
  }

 private:
  void add(std::string_view name) {
    if (overflow_.empty() && size_ < inline_.size()) {
      inline_[size_++] = name;
      return;
    }
    if (overflow_.empty()) overflow_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    overflow_.push_back(name);
  }

  std::array<std::string_view, max_levels> inline_;
  size_t size_ = 0;
  std::vector<std::string_view> overflow_;
};

Result<AccessFileRead> read_access_file(const SiteEntry& site, const std::string& level,
                                        const OverrideSettings& settings) {
  const std::string path = level + ".htaccess";
  if (known_missing(site.root_identity, path)) return AccessFileRead{AccessFileState::absent, nullptr};
  auto facts = file_facts_beneath(site.root_dir, path);
  if (!facts) {
    if (facts.error().os_code() == ENOENT) {
      note_missing(site.root_dir, site.root_identity, path);
      return AccessFileRead{AccessFileState::absent, nullptr};
    }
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

  auto parsed = parse_access_file(text, &settings.context);
  if (!parsed) return std::move(parsed).error().context("invalid " + path);
  parsed->origin = site.root_path;
  if (parsed->origin.empty() || parsed->origin.back() != '/') parsed->origin.push_back('/');
  parsed->origin.append(path);
  auto file = std::make_shared<const AccessFile>(std::move(*parsed));
  if (site.access_file_cache)
    access_file_cache_insert(*site.access_file_cache, path, validator(opened), file, text.size() + 2048);
  return AccessFileRead{AccessFileState::loaded, std::move(file)};
}

Result<DirectoryChain> policy_walk(const SiteEntry& site, std::span<const std::string_view> names) {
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
    if (levels.size() > max_levels) return Error("path too deep", ErrorKind::refused_request);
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
  // The Require rules of the applying policies combine by AuthMerging; the symbolic-link option
  // of the last policy that sets one applies.
  std::shared_ptr<const AccessFile> requirement;
  std::shared_ptr<const AccessFile> follow_symlinks;
  for (auto [p, l] : pairs) {
    (void)l;
    const auto& policy = site.directory_policies[p];
    requirement = compose_directory_policy(std::move(requirement), policy.requirement_file, policy.auth_merging);
    if (policy.follow_symlinks_file) follow_symlinks = policy.follow_symlinks_file;
  }
  if (requirement) chain.push_back(ChainEntry{"", requirement});
  if (follow_symlinks) chain.push_back(ChainEntry{"", follow_symlinks});

  // Each level reads its access file under the AllowOverride and AllowOverrideList of the last
  // policy (in configuration order) that applies at it or above it and sets them.
  for (size_t l = 0; l < levels.size(); ++l) {
    OverrideSettings settings = default_override(site.read_htaccess);
    for (auto [p, pl] : pairs) {
      if (pl > l) continue;
      const OpenedDirectoryPolicy& policy = site.directory_policies[p];
      if (policy.allow_override) {
        settings.context.classes = *policy.allow_override;
        settings.classes_source = p + 1;
      }
      if (policy.allow_override_list) {
        settings.context.list = *policy.allow_override_list;
        settings.list_source = p + 1;
      }
    }
    if (settings.reads_nothing()) continue;
    auto read = KESTRO_TRY(read_access_file(site, levels[l].path, settings));
    if (read.state == AccessFileState::loaded) chain.push_back(ChainEntry{levels[l].path, std::move(read.file)});
  }
  return chain;
}

Result<DirectoryChain> plain_walk(const SiteEntry& site, std::span<const std::string_view> names) {
  DirectoryChain chain;
  if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});
  const OverrideSettings settings = default_override(true);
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
  const WalkedDirectories walked(path);
  const std::span<const std::string_view> names = walked.names();
  if (site.directory_policies.empty() && !site.read_htaccess) {
    DirectoryChain chain;
    if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});
    return chain;
  }
  if (site.directory_policies.empty() && names.size() < max_levels) {
    // No access file on the way, as the memo of missing paths knows: the chain is the base alone.
    if (known_missing_at_each_level(site.root_identity, names, ".htaccess")) {
      DirectoryChain chain;
      if (site.base_access_file) chain.push_back(ChainEntry{"", site.base_access_file});
      return chain;
    }
    return plain_walk(site, names);
  }
  return policy_walk(site, names);
}

std::shared_ptr<const AccessFile> compose_directory_policy(std::shared_ptr<const AccessFile> accumulated,
                                                           std::shared_ptr<const AccessFile> child,
                                                           AuthMerging mode) {
  if (!child) return accumulated;
  if (!accumulated || mode == AuthMerging::Off) return child;
  // Each requirement file holds exactly one entry; the new group shares both without copying.
  auto shared_first = [](const std::shared_ptr<const AccessFile>& file) {
    Requirement node(Requirement::Kind::Shared);
    node.shared = std::shared_ptr<const Requirement>(file, &file->requirements.front().requirement);
    return node;
  };
  Requirement group(mode == AuthMerging::And ? Requirement::Kind::AllOf : Requirement::Kind::AnyOf);
  group.members.push_back(shared_first(accumulated));
  group.members.push_back(shared_first(child));
  auto composed = std::make_shared<AccessFile>();
  composed->parsed = false;
  composed->requirements.push_back(ScopedRequirement{std::move(group), nullptr});
  return composed;
}

Result<OpenedDirectoryPolicy> open_directory_policy_target(const DirectoryPolicy& policy,
                                                           const std::string& canonical_root) {
  const std::string& target = path_within(canonical_root, policy.path) ? canonical_root : policy.path;
  auto dir = open_directory(target);
  if (!dir) return std::move(dir).error().context("cannot open Directory policy target");
  auto facts = file_facts(*dir);
  if (!facts) return std::move(facts).error().context("cannot open Directory policy target");
  AccessFile file = KESTRO_TRY(parse_access_file(policy.directives, nullptr));
  file.origin = "<Directory " + policy.path + ">";

  OpenedDirectoryPolicy opened;
  opened.identity = facts->identity;

  // The directory-wide Require rules (and Require all denied) become one any-of group of their own,
  // so that the policies on the way can be combined by AuthMerging.
  Requirement group(Requirement::Kind::AnyOf);
  if (file.deny_all) group.members.push_back(Requirement(Requirement::Kind::AllDenied));
  std::vector<ScopedRequirement> kept;
  for (ScopedRequirement& entry : file.requirements) {
    if (entry.files) {
      kept.push_back(std::move(entry));
    } else {
      group.members.push_back(std::move(entry.requirement));
    }
  }
  file.requirements = std::move(kept);
  if (!group.members.empty()) {
    auto requirement = std::make_shared<AccessFile>();
    requirement->parsed = false;
    requirement->requirements.push_back(ScopedRequirement{std::move(group), nullptr});
    opened.requirement_file = std::move(requirement);
    file.deny_all = false;
  }
  // Files denied by the section stay denied through its Require rules.
  for (const FilesScope& denied : file.denied_files)
    file.requirements.push_back(ScopedRequirement{Requirement(Requirement::Kind::AllDenied), denied});
  if (file.follow_symlinks) {
    auto symlinks = std::make_shared<AccessFile>();
    symlinks->parsed = false;
    symlinks->follow_symlinks = file.follow_symlinks;
    opened.follow_symlinks_file = std::move(symlinks);
    file.follow_symlinks.reset();
  }

  opened.access_file = std::make_shared<const AccessFile>(std::move(file));
  opened.allow_override = policy.allow_override;
  opened.allow_override_list = policy.allow_override_list;
  opened.auth_merging = policy.auth_merging;
  return opened;
}

}  // namespace kestro
