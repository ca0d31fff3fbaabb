// The memo of missing paths: what each event-loop thread knows to be absent below site roots,
// kept exact by change notices on every directory it relies on.
//
// A path is known missing when the directories from the root down to some level are in the memo
// (each opened without following a link, each watched before anything below it was looked at)
// and that level records the next name as absent. The notices of a change that happened before a
// request arrived are queued before the request's file work starts, and that work reads them
// first: a name that appeared drops its record, a renamed, removed or replaced directory drops
// itself and everything below, a lost notice drops everything. Whatever the memo cannot vouch
// for (no notices to be had, a spent watch budget, a link on the way, a file system whose changes
// may bypass this kernel) it does not record, and the lookup is made as before.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/directory_watch.hpp"
#include "request/missing_paths.hpp"
#include "request/request.hpp"

namespace kestro {

namespace {

constexpr std::size_t max_directories = 1024;
constexpr std::size_t max_names = 8192;
constexpr std::size_t max_names_per_directory = 64;
constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t max_depth = 32;
constexpr auto retry_open_after = std::chrono::seconds(1);

// A directory record's key is the root's identity (its device and inode, root_key_bytes bytes),
// then the name of each directory on the way down from the root, each followed by '/'. Its hash
// is made level by level: the root's, then each name's folded in. So a walk down a path finds
// each level's record from the hash of the level above and the name alone, with no hashing of
// the whole key again; and the record keeps its hash, so that the table never makes it anew.
constexpr std::size_t root_key_bytes = sizeof(FileIdentity::device) + sizeof(FileIdentity::inode);

std::size_t root_key_hash(std::string_view root_key) noexcept { return std::hash<std::string_view>{}(root_key); }

// The hash of the key one level below the one whose hash is `above`, through `name`.
std::size_t level_key_hash(std::size_t above, std::string_view name) noexcept {
  // (the level above is spread first, so that the order of the names counts)
  std::uint64_t hash = (static_cast<std::uint64_t>(above) * 0x9e3779b97f4a7c15ULL) ^ std::hash<std::string_view>{}(name);
  hash ^= hash >> 29;
  return static_cast<std::size_t>(hash);
}

// The hash of a whole key, as the walk down its levels makes it.
std::size_t key_hash(std::string_view key) noexcept {
  const std::size_t root_end = std::min(key.size(), root_key_bytes);  // its bytes may hold a '/'
  std::size_t hash = root_key_hash(key.substr(0, root_end));
  for (std::size_t start = root_end; start < key.size();) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    hash = level_key_hash(hash, key.substr(start, slash - start));
    start = slash + 1;
  }
  return hash;
}

struct DirectoryKey {
  std::string text;
  std::size_t hash = 0;
};
// A key to look up, with its hash.
struct KeyText {
  std::string_view text;
  std::size_t hash = 0;
};
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const DirectoryKey& key) const noexcept { return key.hash; }
  std::size_t operator()(const KeyText& key) const noexcept { return key.hash; }
};
struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
  }
};

class MissingPaths {
 public:
  bool known(const FileIdentity& root, std::string_view relative);
  bool known_names(const FileIdentity& root, std::string_view directory,
                   const std::shared_ptr<const std::vector<std::string>>& names);
  bool known_at_each_level(const FileIdentity& root, std::span<const std::string_view> levels, std::string_view name);
  void note(const DirectoryHandle& root_dir, const FileIdentity& root, std::string_view relative);
  void new_request(const LoopTurn& turn) {
    loop_ = turn.loop != nullptr && turn.loop->has_loop() ? turn.loop : nullptr;
    serial_ = turn.serial;
    // Figures of no loop, or of another loop than the last read's, tell nothing about that read.
    if (loop_ == nullptr || serial_ != serial_at_sync_) {
      sync_due_ = true;
      return;
    }
    if (turn.arrived_before_wait) {
      // The request arrived before the loop's last readiness wait returned, and no wait had
      // begun between the last read and the request's turn: that read came after it arrived.
      if (turn.waits == waits_at_sync_) return;
      // The notices' descriptor is in the loop's readiness set, and no wait between the last read
      // and the request's turn found it readable (nor could have missed it): a notice queued
      // before the request arrived would have been reported by the wait that returned after it.
      if (watched_serial_ == serial_ && turn.watch_reports == reports_at_sync_) return;
    }
    if (!turn.bytes_counted || turn.bytes_received != received_at_sync_) sync_due_ = true;
  }
  void set_watch_budget(std::size_t budget) {
    clear();
    watch_budget_ = budget;
  }

 private:
  struct Directory {
    int watch = -1;
    std::vector<std::string> missing;
    // The name last found missing at every level from the root down to this directory
    // (known_at_each_level), and drops_ plus one then (0: none): the answer stands while no
    // record has been dropped since.
    std::uint64_t levels_drops = 0;
    std::string levels_name;
    // drops_ plus one and adds_ when holds() last walked down to this directory through levels
    // none of which was recorded missing (0: never): while neither moved, a path's walk down to
    // here finds the same.
    std::uint64_t clear_drops = 0;
    std::uint64_t clear_adds = 0;
  };

  bool active();
  void sync();
  void take_figures();
  bool holds(const FileIdentity& root, std::string_view relative);
  bool holds_names(const FileIdentity& root, std::string_view directory, const std::vector<std::string>& names);
  bool holds_at_each_level(const FileIdentity& root, std::span<const std::string_view> levels, std::string_view name);
  enum class Known : std::uint8_t { no, as_answered, by_records };
  template <class Answered, class Holds>
  Known known_all(const FileIdentity& root, const Answered& answered, const Holds& holds_all);
  void apply(int watch, DirectoryWatch::Notice notice, std::string_view name);
  void forget_below(std::string_view prefix);
  void clear();
  Directory* root_directory(const FileIdentity& root);
  Directory* find(std::string_view key) { return find(KeyText{key, key_hash(key)}); }
  // The record of the directory down `levels` from the root (none for a level that is no plain
  // name), found with one lookup.
  Directory* find_levels(const FileIdentity& root, std::span<const std::string_view> levels);
  // The same for the directories of a '/'-separated path below the root.
  Directory* find_directories(const FileIdentity& root, std::string_view path);
  Directory* find(const KeyText& key) {
    auto it = directories_.find(key);
    return it == directories_.end() ? nullptr : &it->second;
  }
  bool watch_directory(const std::string& key, const DirectoryHandle& directory);
  std::size_t start_key(const FileIdentity& root);
  // Extends key_ by one directory name and gives the hash of the longer key.
  std::size_t key_down(std::size_t hash, std::string_view name) {
    key_.append(name).push_back('/');
    return level_key_hash(hash, name);
  }

  DirectoryWatch watch_;
  std::unordered_map<DirectoryKey, Directory, KeyHash, KeyEqual> directories_;
  std::unordered_map<int, std::vector<std::string>> keys_by_watch_;
  std::size_t watch_keys_ = 0;
  std::size_t names_ = 0;
  std::size_t watch_budget_ = max_directories;
  bool sync_due_ = true;
  // The loop that serves the request in hand, as its turn named it (null: none), and the serial
  // the figures had then. The record is its thread's and stays; it is read only while it still
  // names that loop.
  const LoopFigures* loop_ = nullptr;
  std::uint64_t serial_ = 0;
  // The figures of that loop at the last read of the notices, and its serial then (0: none).
  std::uint64_t serial_at_sync_ = 0;
  std::uint64_t received_at_sync_ = 0;
  std::uint64_t waits_at_sync_ = 0;
  std::uint64_t reports_at_sync_ = 0;
  std::uint64_t watched_serial_ = 0;  // the serial of the loop whose waits report the notices
  std::chrono::steady_clock::time_point open_after_{};
  std::string key_;  // scratch, kept for its capacity
  // The root record found last (see root_directory); records are never moved, only dropped.
  Directory* last_root_ = nullptr;
  FileIdentity last_root_identity_;
  // Moves whenever a record is dropped: an answer that all of some names are missing stands
  // while it has not moved (records only ever come in besides).
  std::uint64_t drops_ = 0;
  // Moves whenever a name is recorded missing.
  std::uint64_t adds_ = 0;
  // The directory whose names were all found missing last (known_names), and the list: a site's
  // directory URLs mostly ask the same directory for the same index names. The list is held, so
  // that its address names it alone.
  static constexpr std::size_t max_answer_key_bytes = 1024;
  struct NamesAnswer {
    std::uint64_t drops = 0;
    FileIdentity root;
    std::string directory;
    std::shared_ptr<const std::vector<std::string>> names;
  } names_answer_;
  std::string candidate_;  // scratch for holds_names and holds_at_each_level, kept for its capacity
  std::string level_;      // scratch for holds_at_each_level
};

thread_local MissingPaths memo;

bool usable_root(const FileIdentity& root) { return root.device != 0 || root.inode != 0; }

// "." and ".." and overlong names are never recorded or answered.
bool plain_name(std::string_view name) { return name != "." && name != ".." && name.size() <= max_name_bytes; }

// The memo serves only the inline try of file work on an event-loop thread. The queued notices
// are read once per request, at its first answer: changes made before the request began are seen,
// and a request whose names the memo does not hold costs no read at all.
bool MissingPaths::active() {
  if (CachedFileWork::current() == 0) return false;
  if (watch_.valid()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < open_after_) return false;
  Result<DirectoryWatch> opened = DirectoryWatch::open();
  if (!opened) {
    open_after_ = now + retry_open_after;
    return false;
  }
  watch_ = std::move(*opened);
  watched_serial_ = 0;
  sync_due_ = false;  // nothing is watched yet
  take_figures();
  return true;
}

// Has the loop of the request in hand report the notices, if it does not yet, and takes its
// figures as they stand: bytes received, waits begun and reports made after this move them.
void MissingPaths::take_figures() {
  // The loop that the request's turn named, while the record still names it.
  const LoopFigures* loop = loop_ != nullptr && loop_->serial == serial_ && loop_->has_loop() ? loop_ : nullptr;
  if (loop == nullptr) {
    serial_at_sync_ = 0;
    return;
  }
  if (watched_serial_ != serial_) {
    watched_serial_ = watch_.valid() && loop->watch(loop->loop, watch_.descriptor()) ? serial_ : 0;
  }
  serial_at_sync_ = serial_;
  received_at_sync_ = *loop->bytes_received;
  waits_at_sync_ = *loop->waits;
  reports_at_sync_ = *loop->watch_reports;
}

void MissingPaths::sync() {
  sync_due_ = false;
  // Taken before the read: what a later request's turn finds unmoved was there for the read.
  take_figures();
  Status drained = watch_.drain([this](int watch, DirectoryWatch::Notice notice, std::string_view name) {
    apply(watch, notice, name);
  });
  if (!drained) clear();
}

void MissingPaths::apply(int watch, DirectoryWatch::Notice notice, std::string_view name) {
  if (notice == DirectoryWatch::Notice::overflow) {
    clear();
    return;
  }
  auto found = keys_by_watch_.find(watch);
  if (found == keys_by_watch_.end()) return;
  if (notice == DirectoryWatch::Notice::self) {
    const std::vector<std::string> keys = std::move(found->second);
    keys_by_watch_.erase(found);
    watch_keys_ -= keys.size();
    for (const std::string& key : keys) forget_below(key);
    return;
  }
  // An entry changed: it exists no more as recorded, and if a directory of the memo went by that
  // name, what lay below it is another tree now.
  for (std::size_t k = 0; k < found->second.size(); ++k) {
    const std::string& key = found->second[k];
    if (Directory* directory = find(key)) {
      auto at = std::find(directory->missing.begin(), directory->missing.end(), name);
      if (at != directory->missing.end()) {
        directory->missing.erase(at);
        --names_;
        ++drops_;
      }
    }
    key_.assign(key).append(name).push_back('/');
    if (find(key_)) forget_below(key_);
  }
}

void MissingPaths::forget_below(std::string_view prefix_view) {
  const std::string prefix(prefix_view);  // the key it names may go
  last_root_ = nullptr;
  ++drops_;
  for (auto it = directories_.begin(); it != directories_.end();) {
    if (it->first.text.starts_with(prefix)) {
      names_ -= it->second.missing.size();
      it = directories_.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops every record and every watch (they go with the instance).
void MissingPaths::clear() {
  last_root_ = nullptr;
  ++drops_;
  directories_.clear();
  keys_by_watch_.clear();
  watch_keys_ = 0;
  names_ = 0;
  watch_ = DirectoryWatch();
  watched_serial_ = 0;
}

// Makes key_ the key of the root's record, and gives its hash.
std::size_t MissingPaths::start_key(const FileIdentity& root) {
  key_.assign(reinterpret_cast<const char*>(&root.device), sizeof root.device);
  key_.append(reinterpret_cast<const char*>(&root.inode), sizeof root.inode);
  return root_key_hash(key_);
}

bool MissingPaths::known(const FileIdentity& root, std::string_view relative) {
  if (!usable_root(root) || !active() || !holds(root, relative)) return false;
  if (!sync_due_) return true;
  sync();
  return holds(root, relative);
}

// Whether a set of paths is known missing, as known() of each would answer: the records (or a
// remembered answer about them) hold all of them, read again after the notices when they are due.
template <class Answered, class Holds>
MissingPaths::Known MissingPaths::known_all(const FileIdentity& root, const Answered& answered,
                                            const Holds& holds_all) {
  if (!usable_root(root) || !active()) return Known::no;
  const auto all_held = [&] { return answered() ? Known::as_answered : holds_all() ? Known::by_records : Known::no; };
  Known known = all_held();
  if (known != Known::no && sync_due_) {
    sync();
    known = all_held();
  }
  return known;
}

bool MissingPaths::known_names(const FileIdentity& root, std::string_view directory,
                               const std::shared_ptr<const std::vector<std::string>>& names) {
  if (!names || names->empty()) return false;
  const auto answered = [&] {
    return names_answer_.drops == drops_ && names_answer_.names == names && names_answer_.root == root &&
           names_answer_.directory == directory;
  };
  const Known known = known_all(root, answered, [&] { return holds_names(root, directory, *names); });
  if (known == Known::no) return false;
  if (known == Known::by_records && directory.size() <= max_answer_key_bytes) {
    names_answer_.drops = drops_;
    names_answer_.root = root;
    names_answer_.directory.assign(directory);
    names_answer_.names = names;
  }
  return true;
}

bool MissingPaths::known_at_each_level(const FileIdentity& root, std::span<const std::string_view> levels,
                                       std::string_view name) {
  // The answer is remembered by the record of the deepest directory: a path's levels cost one
  // lookup while no record is dropped.
  const auto answered = [&] {
    const Directory* deepest = find_levels(root, levels);
    return deepest && deepest->levels_drops == drops_ + 1 && deepest->levels_name == name;
  };
  const Known known = known_all(root, answered, [&] { return holds_at_each_level(root, levels, name); });
  if (known == Known::no) return false;
  if (known == Known::by_records && name.size() <= max_name_bytes) {
    if (Directory* deepest = find_levels(root, levels)) {
      deepest->levels_drops = drops_ + 1;
      deepest->levels_name.assign(name);
    }
  }
  return true;
}

MissingPaths::Directory* MissingPaths::find_directories(const FileIdentity& root, std::string_view path) {
  std::size_t hash = start_key(root);
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;  // names no directory, as in holds
    if (!plain_name(name)) return nullptr;
    hash = key_down(hash, name);
  }
  return find(KeyText{key_, hash});
}

MissingPaths::Directory* MissingPaths::find_levels(const FileIdentity& root, std::span<const std::string_view> levels) {
  std::size_t hash = start_key(root);
  for (std::string_view level : levels) {
    if (level.empty()) continue;  // names no directory, as in holds_at_each_level
    if (!plain_name(level) || level.find('/') != std::string_view::npos) return nullptr;
    hash = key_down(hash, level);
  }
  return find(KeyText{key_, hash});
}

// What holds() of "name", "a/name", "a/b/name"... would each answer, in one walk down the
// levels: each directory record is found once, not once for every longer path through it.
bool MissingPaths::holds_at_each_level(const FileIdentity& root, std::span<const std::string_view> levels,
                                       std::string_view name) {
  if (name.empty() || !plain_name(name) || name.find('/') != std::string_view::npos) {
    // Not one plain name: each path is read as holds() reads it.
    level_.clear();
    for (std::size_t l = 0;; ++l) {
      candidate_.assign(level_).append(name);
      if (!holds(root, candidate_)) return false;
      if (l == levels.size()) return true;
      level_.append(levels[l]).push_back('/');
    }
  }
  const auto missing_from = [](const Directory& directory, std::string_view entry) {
    return std::find(directory.missing.begin(), directory.missing.end(), entry) != directory.missing.end();
  };
  const Directory* directory = root_directory(root);
  bool keyed = false;  // key_ names `directory`, and `hash` is its hash
  std::size_t hash = 0;
  for (std::size_t l = 0;; ++l) {
    // The path of this level reaches its directory through the levels above, none of which is
    // recorded missing: only this directory's record of the name can hold it.
    if (!directory || !missing_from(*directory, name)) return false;
    if (l == levels.size()) return true;
    const std::string_view level = levels[l];
    if (level.empty()) continue;  // an empty piece names no directory; holds() skips it too
    if (!plain_name(level) || level.find('/') != std::string_view::npos) return false;
    // A level recorded missing holds every longer path through it.
    if (missing_from(*directory, level)) return true;
    if (!keyed) hash = start_key(root);
    keyed = true;
    hash = key_down(hash, level);
    directory = find(KeyText{key_, hash});
  }
}

bool MissingPaths::holds_names(const FileIdentity& root, std::string_view directory,
                               const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    candidate_.assign(directory).append(name);
    if (!holds(root, candidate_)) return false;
  }
  return true;
}

// Whether the records as they stand say that `relative` is missing.
bool MissingPaths::holds(const FileIdentity& root, std::string_view relative) {
  const std::size_t last_slash = relative.rfind('/');
  if (last_slash != std::string_view::npos) {
    // Walked down to the last name's directory before, with nothing recorded or dropped since:
    // only the last name needs a look.
    const Directory* parent = find_directories(root, relative.substr(0, last_slash));
    if (parent && parent->clear_drops == drops_ + 1 && parent->clear_adds == adds_) {
      const std::string_view name = relative.substr(last_slash + 1);
      return !name.empty() && plain_name(name) &&
             std::find(parent->missing.begin(), parent->missing.end(), name) != parent->missing.end();
    }
  }
  Directory* directory = root_directory(root);
  bool keyed = false;  // key_ names `directory`, and `hash` is its hash
  std::size_t hash = 0;
  std::size_t start = 0;
  for (;;) {
    if (!directory) return false;
    std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!name.empty()) {
      if (!plain_name(name)) return false;
      if (std::find(directory->missing.begin(), directory->missing.end(), name) != directory->missing.end())
        return true;
    }
    if (slash == std::string_view::npos) {
      directory->clear_drops = drops_ + 1;
      directory->clear_adds = adds_;
      return false;
    }
    if (!name.empty()) {
      if (!keyed) hash = start_key(root);
      keyed = true;
      hash = key_down(hash, name);
      directory = find(KeyText{key_, hash});
    }
    start = slash + 1;
  }
}

// A request asks about the same root several times (access files, index names): the root's
// record is looked up once and kept until a record is dropped.
MissingPaths::Directory* MissingPaths::root_directory(const FileIdentity& root) {
  if (last_root_ && last_root_identity_ == root) return last_root_;
  const std::size_t hash = start_key(root);
  last_root_ = find(KeyText{key_, hash});
  last_root_identity_ = root;
  return last_root_;
}

bool MissingPaths::watch_directory(const std::string& key, const DirectoryHandle& directory) {
  if (directories_.size() >= watch_budget_ || !DirectoryWatch::changes_all_seen(directory)) return false;
  Result<int> watch = watch_.add(directory);
  if (!watch) return false;
  std::vector<std::string>& keys = keys_by_watch_[*watch];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    // Keys of directories forgotten stay listed until their watch reports; bound them as well.
    if (watch_keys_ >= 2 * max_directories) {
      clear();
      return false;
    }
    keys.push_back(key);
    ++watch_keys_;
  }
  Directory record;
  record.watch = *watch;
  directories_.emplace(DirectoryKey{key, key_hash(key)}, std::move(record));
  return true;
}

void MissingPaths::note(const DirectoryHandle& root_dir, const FileIdentity& root, std::string_view relative) {
  if (!usable_root(root) || !active()) return;
  // Notices of older changes would drop what is recorded now.
  if (sync_due_) sync();
  start_key(root);
  std::string key = key_;
  if (!find(key) && !watch_directory(key, root_dir)) return;

  // Down from the root, one directory at a time and never through a link, each watched before
  // the next is opened.
  std::optional<DirectoryHandle> opened;
  std::size_t start = 0;
  for (std::size_t depth = 0; depth < max_depth; ++depth) {
    const DirectoryHandle& here = opened ? *opened : root_dir;
    std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view name = relative.substr(start, last ? slash : slash - start);
    start = slash + 1;
    if (name.empty()) {
      if (last) return;
      continue;
    }
    if (!plain_name(name)) return;
    if (!last) {
      key.append(name).push_back('/');
      const bool known_directory = find(key) != nullptr;
      if (!known_directory && directories_.size() >= watch_budget_) return;
      Result<FileHandle> next = open_beneath(here, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (next) {
        Result<FileFacts> facts = file_facts(*next);
        if (!facts || facts->kind != FileKind::directory) return;
        if (!known_directory && !watch_directory(key, *next)) return;
        opened = std::move(*next);
        continue;
      }
      if (next.error().os_code() != ENOENT) return;
      key.resize(key.size() - name.size() - 1);
    }
    // The name is missing from a watched directory: no entry at all, not even a dangling link.
    Result<FileFacts> entry = link_facts_beneath(here, name);
    if (entry || entry.error().os_code() != ENOENT) return;
    Directory* directory = find(key);
    if (!directory || directory->missing.size() >= max_names_per_directory) return;
    if (names_ >= max_names) {
      clear();
      return;
    }
    if (std::find(directory->missing.begin(), directory->missing.end(), name) == directory->missing.end()) {
      directory->missing.emplace_back(name);
      ++names_;
      ++adds_;
    }
    return;
  }
}

}  // namespace

bool known_missing(const FileIdentity& root_identity, std::string_view relative) {
  return memo.known(root_identity, relative);
}

bool known_missing_names(const FileIdentity& root_identity, std::string_view directory,
                         const std::shared_ptr<const std::vector<std::string>>& names) {
  return memo.known_names(root_identity, directory, names);
}

bool known_missing_at_each_level(const FileIdentity& root_identity, std::span<const std::string_view> levels,
                                 std::string_view name) {
  return memo.known_at_each_level(root_identity, levels, name);
}

void note_missing(const DirectoryHandle& root, const FileIdentity& root_identity, std::string_view relative) {
  memo.note(root, root_identity, relative);
}

LoopTurn loop_turn(const LoopFigures* loop, bool arrived_before_wait, bool bytes_counted) noexcept {
  LoopTurn turn;
  turn.arrived_before_wait = arrived_before_wait;
  turn.bytes_counted = bytes_counted;
  if (loop == nullptr || !loop->has_loop()) return turn;
  turn.loop = loop;
  turn.serial = loop->serial;
  turn.waits = *loop->waits;
  turn.watch_reports = *loop->watch_reports;
  turn.bytes_received = *loop->bytes_received;
  return turn;
}

void missing_paths_new_request(const LoopTurn& turn) { memo.new_request(turn); }

void set_missing_paths_watch_budget(std::size_t directories) { memo.set_watch_budget(directories); }

}  // namespace kestro
