// The KestroCache install root, the manager lock and the private directory guard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/hash.hpp"
#include "object_cache/kestrocache_peers.hpp"
#include "object_cache/object_cache.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exercises the install root, the manager lock and the cleanup guard against real directories,
// links and files in a scratch tree. Each test builds its own tree, makes the calls, then compares
// error texts, modes and sorted listings, so a refusal that leaves something behind fails as well.
// The lock and guard tests first obtain a root, mostly from the install call, and then use inner
// blocks so that destructors run before the final checks. Messages are compared whole, which makes
// their wording part of what is tested.
constexpr const char* kCacheRootText = "KestroCache install root must be an absolute trusted Unicode path";
// The tests expect this text for every failed acquisition: an existing lock, a denied write and an
// untrusted root. Only the causes tell them apart.
constexpr const char* kLockHeld = "another KestroCache manager holds this root (remove a stale lock only after confirming)";

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so comparing with 0700 also proves those are
// clear. A missing path gives 0.
mode_t cache_mode_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names below `top`, each with "/" after a real directory, sorted.
std::vector<std::string> cache_listing(const fs::path& top) {
  std::vector<std::string> names;
  std::error_code ec;
  // The iterator does not descend into linked directories by default, so a link's target is never
  // listed. An error ends the walk and leaves the names gathered so far; a missing `top` gives an
  // empty list.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().lexically_relative(top).string();
    // is_directory() follows links, so the second test is what keeps a link to a directory from
    // getting the slash.
    if (it->is_directory() && !it->is_symlink()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch tree that uid 65534 may enter.
struct CacheScratch {
  TempDir tmp;
  CacheScratch() { ::chmod(tmp.path().c_str(), 0755); }
  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
  std::string dir(const std::string& relative, mode_t mode = 0700) const {
    // The mode is set by a separate chmod because the umask does not cut that one; a requested
    // 0777 really becomes 0777.
    const auto p = tmp.mkdir(relative);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
};

TEST(KestroCacheRoot, TextsOfTheInstallAndTheReadOnlyActions) {
  CacheScratch s;
  s.dir("srv", 0755);
  s.dir("real");
  s.tmp.write("file", "x");
  ASSERT_EQ(::symlink(s.path("real").c_str(), s.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("real").c_str(), s.path("srv/root-link").c_str()), 0);
  s.tmp.write("srv/root-file", "x");

  struct Case {
    std::string root;
    std::string install;    // prepare_kestrocache_root
    std::string read_only;  // check_kestrocache_root; "none" for a root that is not there
  };
  const std::string file_root = s.path("srv/root-file");
  const std::string link_root = s.path("srv/root-link");
  // The first six rows are refused for their text alone, the last of them because a lone \xe9 byte
  // is not valid UTF-8. The later rows have acceptable text and depend on what is on disk. For a
  // root that does not exist, a bad parent stops the install, while the read-only check just
  // reports "none".
  const std::vector<Case> cases = {
      {"relative/root", kCacheRootText, kCacheRootText},
      {s.path("cache;old"), kCacheRootText, kCacheRootText},
      {s.path("a\"b"), kCacheRootText, kCacheRootText},
      {s.path("a\nb"), kCacheRootText, kCacheRootText},
      {s.path("a${HOME}b"), kCacheRootText, kCacheRootText},
      {s.path("caf\xe9"), kCacheRootText, kCacheRootText},
      {"/", "KestroCache install root has no parent", ""},
      {s.path("link/root"), "KestroCache install parent must be a real directory", "none"},
      {s.path("file/root"), "KestroCache install parent must be a real directory", "none"},
      {file_root, "KestroCache install root must be a real directory",
       "KestroCache directory " + file_root + " is not a real directory"},
      {link_root, "KestroCache install root must be a real directory",
       "KestroCache directory " + link_root + " is not a real directory"},
      {s.path("missing/root"), "No such file or directory (os error 2)", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::refusal_of(prepare_kestrocache_root(c.root)), c.install) << c.root;
    // An empty expectation skips the read-only check; only the "/" row uses it.
    if (c.read_only.empty()) continue;
    auto checked = check_kestrocache_root(c.root);
    // Folds three results into one string: a found root, a successful check that found nothing,
    // and an error.
    const std::string outcome = checked ? (*checked ? "canonical " + **checked : "none") : checked.error().message();
    EXPECT_EQ(outcome, c.read_only) << c.root;
  }
  // Nothing was created or changed by any of them.
  EXPECT_EQ(cache_listing(s.tmp.path()),
            (std::vector<std::string>{"file", "link", "real/", "srv/", "srv/root-file", "srv/root-link"}));
}

TEST(KestroCacheRoot, ReadOnlyActionsNeedTheRootAnInstallMade) {
  CacheScratch s;
  s.dir("srv", 0755);
  const std::string root = s.path("srv/cache");
  auto none = check_kestrocache_root(root);
  // A missing root is a success holding an empty optional, not an error, so the two levels are
  // tested separately.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(root));

  // The doubled slash, the "." and the trailing slash must all vanish from the returned path,
  // which has to equal the plain `root`.
  auto made = prepare_kestrocache_root(s.path("srv") + "//./cache/");
  ASSERT_TRUE(made) << testing::refusal_of(made);
  EXPECT_EQ(*made, root);
  EXPECT_EQ(cache_mode_at(root), 0700u);
  auto found = check_kestrocache_root(root);
  ASSERT_TRUE(found && *found) << testing::refusal_of(found);
  EXPECT_EQ(**found, root);

  // A directory that is not private is refused and left as it is.
  const std::string open = s.dir("srv/open", 0755);
  // Mode 0755 gives others only read and search rights, and that is already enough for a refusal.
  EXPECT_EQ(testing::refusal_of(check_kestrocache_root(open)),
            "Windows PHP path/parent grants an untrusted principal mutable access");
  EXPECT_EQ(cache_mode_at(open), 0755u);

  // check_real_directory judges the facts it is given, read without following a link.
  auto link_facts_of = [](const std::string& path) {
    struct stat st {};
    FileFacts facts;
    // lstat is essential here: stat would report the alias as a directory. Whatever is neither
    // link nor directory counts as regular, and a failed lstat leaves the default kind.
    if (::lstat(path.c_str(), &st) == 0) facts.kind = S_ISLNK(st.st_mode) ? FileKind::symlink
                                                      : S_ISDIR(st.st_mode) ? FileKind::directory
                                                                            : FileKind::regular;
    return facts;
  };
  ASSERT_EQ(::symlink(root.c_str(), s.path("srv/alias").c_str()), 0);
  EXPECT_TRUE(check_real_directory(root, link_facts_of(root)));
  EXPECT_EQ(check_real_directory(s.path("srv/alias"), link_facts_of(s.path("srv/alias"))).error().message(),
            "KestroCache directory " + s.path("srv/alias") + " is not a real directory");
}

TEST(KestroCacheLock, OneManagerPerRootAndTheHeldLockStaysIntact) {
  CacheScratch s;
  s.dir("srv", 0755);
  const std::string root = *prepare_kestrocache_root(s.path("srv/cache"));
  const std::string lock_path = root + "/.kestrocache-cli.lock";
  {
    auto first = acquire_manager_lock(root);
    ASSERT_TRUE(first) << testing::refusal_of(first);
    EXPECT_EQ(first->path(), lock_path);
    EXPECT_EQ(testing::read_file(lock_path), "KestroHTTP KestroCache module manager\n");
    // 37 characters of text plus the newline.
    EXPECT_EQ(fs::file_size(lock_path), 38u);
    EXPECT_EQ(cache_mode_at(lock_path), 0600u);
    struct stat before {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &before), 0);

    auto second = acquire_manager_lock(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kLockHeld);
    EXPECT_EQ(second.error().causes(), std::vector<std::string>{"File exists (os error 17)"});
    struct stat after {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &after), 0);
    // An equal inode shows that the failed attempt did not swap in a new file with the same
    // content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(testing::read_file(lock_path), "KestroHTTP KestroCache module manager\n");

    // Moving the lock keeps it alive: a lock is taken again only once the first is released.
    ManagerLock moved(std::move(*first));
    EXPECT_FALSE(acquire_manager_lock(root));
  }
  // Leaving the block destroyed `moved` and then the moved-from `first`; after both, the lock file
  // must be gone.
  EXPECT_FALSE(fs::exists(lock_path));

  // A stale lock, or anything at its name, a dangling link included, is never replaced.
  ASSERT_EQ(::symlink((root + "/nowhere").c_str(), lock_path.c_str()), 0);
  EXPECT_EQ(testing::refusal_of(acquire_manager_lock(root)), kLockHeld);
  // exists() follows links and would be false for this dangling one even if it were intact, so the
  // link itself is tested. The next check shows that nothing was created through it.
  EXPECT_TRUE(fs::is_symlink(lock_path));
  EXPECT_FALSE(fs::exists(root + "/nowhere"));
}

TEST(KestroCacheLock, ALockThatCannotBeWrittenNeverAppears) {
  CacheScratch s;
  s.dir("srv", 0755);
  // A root that trusts uid 65534 (its owner) but lets it write nothing.
  const std::string root = s.dir("srv/cache", 0500);
  // Giving the directory away needs a privileged test process. Mode 0500 then lets the new owner
  // list and enter it but not create entries.
  ASSERT_EQ(::chown(root.c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  // Runs under the unprivileged uid because a privileged process would bypass the mode bits and
  // never get error 13.
  const std::string outcome = testing::as_nobody([&] {
    auto lock = acquire_manager_lock(root);
    return lock ? std::string("locked") : lock.error().message() + ": " + lock.error().causes().front();
  });
  EXPECT_EQ(outcome, std::string(kLockHeld) + ": Permission denied (os error 13)");
  EXPECT_EQ(cache_listing(root), std::vector<std::string>{});
  // An untrusted root gets no lock either.
  const std::string open = s.dir("srv/open", 0777);
  // Here the mode lets anyone write, so the refusal comes from the trust check and not from a
  // failed write.
  EXPECT_EQ(testing::refusal_of(acquire_manager_lock(open)), kLockHeld);
  EXPECT_EQ(cache_listing(open), std::vector<std::string>{});
}

TEST(KestroCacheGuard, RemovesItsDirectoryUnlessKept) {
  CacheScratch s;
  s.dir("srv", 0755);
  const std::string root = *prepare_kestrocache_root(s.path("srv/cache"));
  const std::string outside = s.dir("outside");
  s.tmp.write("outside/keep", "x");
  const std::string stage = root + "/.stage-" + random_hex_suffix();
  {
    ASSERT_TRUE(create_private_directory(stage));
    PrivateDirGuard guard(stage);
    ASSERT_TRUE(create_private_directory(stage + "/home"));
    // Unlinking this file needs write permission on its parent, so the 0500 set on `home` below,
    // rather than the file's 0400, is what stands in the way of an ordinary owner's cleanup.
    ASSERT_TRUE(write_new_private_file(stage + "/home/sealed", "x"));
    ::chmod((stage + "/home/sealed").c_str(), 0400);
    ::chmod((stage + "/home").c_str(), 0500);
    ASSERT_EQ(::symlink(outside.c_str(), (stage + "/junction").c_str()), 0);
  }
  EXPECT_EQ(cache_listing(root), std::vector<std::string>{});
  // The guard must remove the `junction` link itself; following it would have deleted `keep`.
  EXPECT_EQ(cache_listing(outside), std::vector<std::string>{"keep"});

  const std::string probe = root + "/.probe-" + random_hex_suffix();
  {
    ASSERT_TRUE(create_private_directory(probe));
    PrivateDirGuard guard(probe);
    guard.keep();
  }
  // The last 32 characters of `probe` are its random suffix, so the expected entry is ".probe-",
  // that suffix and the directory slash.
  EXPECT_EQ(cache_listing(root), std::vector<std::string>{".probe-" + probe.substr(probe.size() - 32) + "/"});
}

}  // namespace
}  // namespace kestro
