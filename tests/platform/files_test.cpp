#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/beneath.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A tree with a directory, a regular file, a FIFO, and links to each.
struct Tree {
  TempDir tmp;
  std::string dir, file, fifo, dir_link, file_link, missing;
  Tree() {
    dir = tmp.mkdir("d").string();
    file = tmp.write("d/f.txt", "hello").string();
    fifo = (tmp.path() / "fifo").string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dir_link = (tmp.path() / "dl").string();
    fs::create_directory_symlink("d", dir_link);
    file_link = (tmp.path() / "fl").string();
    fs::create_symlink("d/f.txt", file_link);
    missing = (tmp.path() / "nope").string();
  }
};

TEST(PlatformFiles, DirectoryHandleRefusesEverythingButADirectory) {
  Tree t;
  struct Case {
    std::string path;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {t.dir, ""},
      {t.dir + "/", ""},
      {t.dir_link + "/../d", ""},  // links on the way are followed
      {t.dir_link, "Not a directory (os error 20)"},
      {t.file, "Not a directory (os error 20)"},
      {t.fifo, "Not a directory (os error 20)"},  // and never blocks
      {t.missing, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_directory(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      auto facts = file_facts(*r);
      ASSERT_TRUE(facts);
      EXPECT_EQ(facts->kind, FileKind::directory);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(PlatformFiles, RegularFileOpenNeverFollowsOrBlocks) {
  Tree t;
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {t.file, ""},
      {t.file_link, "Too many levels of symbolic links (os error 40)"},
      {t.fifo, "not a regular file"},
      {t.dir, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {t.missing, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_regular_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*read_up_to(*r, 100), "hello");
      EXPECT_EQ(::fcntl(r->fd(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(PlatformFiles, IdentityIsTheSameObjectHoweverItIsNamed) {
  Tree t;
  auto a = open_directory(t.dir);
  auto b = open_directory(t.dir_link + "/.");
  auto other = open_directory(t.tmp.path().string());
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(file_facts(*a)->identity, file_facts(*b)->identity);
  EXPECT_NE(file_facts(*a)->identity, file_facts(*other)->identity);
}

TEST(PlatformFiles, CanonicalAndFinalPaths) {
  Tree t;
  const std::string real = fs::canonical(t.dir).string();
  EXPECT_EQ(*canonical_path(t.dir_link), real);
  EXPECT_EQ(*canonical_path(t.dir + "/./../d//"), real);
  EXPECT_EQ(canonical_path(t.missing).error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(canonical_path(""));
  auto handle = open_directory(t.dir_link + "/.");
  ASSERT_TRUE(handle);
  EXPECT_EQ(*final_path(*handle), real);
}

TEST(PlatformFiles, PathsCompareOnWholeComponentsExactly) {
  struct Case {
    std::string path, root;
    bool within;
  };
  const std::vector<Case> cases = {
      {"/srv/a", "/srv/a", true},     {"/srv/a/b", "/srv/a", true}, {"/srv/a/", "/srv/a", true},
      {"/srv//a/b", "/srv/a/", true}, {"/srv/ab", "/srv/a", false}, {"/srv", "/srv/a", false},
      {"/SRV/a", "/srv/a", false},    {"/anything", "/", true},     {"/srv/a.b", "/srv/a", false},
      {"/", "/srv", false},           {"/srv/a/b", "//srv///a//", true}, {"/srv/a", "/srv/a/b/..", false},
      // The root's own text followed by '/', and look-alikes of it.
      {"/srv/a/b/c", "/srv/a", true}, {"/srv/a//", "/srv/a", true},  {"/srv/ab/c", "/srv/a", false},
      {"/srv/a./b", "/srv/a.", true}, {"/srv/a/b", "/srv/a/.", false}, {"/srv/a/../b", "/srv/a", true},
      {"/srv/a/b", "/srv/a/b/", true}, {"/srv/a/bc/d", "/srv/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b/c", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  EXPECT_TRUE(same_path("/", "//"));
}

TEST(PlatformFiles, OpeningBeneathARootNeverLeavesIt) {
  TempDir tmp;
  tmp.write("outside.txt", "secret");
  tmp.write("root/inside.txt", "ok");
  tmp.mkdir("root/sub");
  fs::create_symlink("../inside.txt", tmp.path() / "root/sub/up");          // stays inside
  fs::create_symlink("../../outside.txt", tmp.path() / "root/sub/escape");  // leaves
  fs::create_symlink(tmp.path() / "outside.txt", tmp.path() / "root/abs");
  auto root = open_directory((tmp.path() / "root").string());
  ASSERT_TRUE(root);

  EXPECT_EQ(*read_up_to(*open_beneath(*root, "inside.txt", O_RDONLY), 10), "ok");
  EXPECT_EQ(*read_up_to(*open_beneath(*root, "sub/up", O_RDONLY), 10), "ok");
  for (std::string bad : {"../outside.txt", "sub/escape", "abs", "/etc/passwd"}) {
    EXPECT_FALSE(open_beneath(*root, bad, O_RDONLY)) << bad;
    EXPECT_FALSE(file_facts_beneath(*root, bad)) << bad;
  }
  EXPECT_EQ(open_beneath(*root, "inside.txt/x", O_RDONLY).error().os_code(), ENOTDIR);
  EXPECT_EQ(open_beneath(*root, "inside.txt", O_RDONLY | O_DIRECTORY).error().os_code(), ENOTDIR);
  EXPECT_EQ(file_facts_beneath(*root, "sub")->kind, FileKind::directory);
  EXPECT_EQ(file_facts_beneath(*root, "")->identity, file_facts(*root)->identity);
}

TEST(PlatformFiles, BothWaysBeneathARootRefuseEveryEscape) {
  TempDir tmp;
  tmp.write("outside.txt", "secret");
  tmp.write("root/sub/inside.txt", "ok");
  fs::create_symlink("sub/inside.txt", tmp.path() / "root/link");
  fs::create_symlink("../outside.txt", tmp.path() / "root/escape");
  auto root = open_directory((tmp.path() / "root").string());
  ASSERT_TRUE(root);
  struct Case {
    std::string path;
    bool openat2_opens, walk_opens;  // the walk follows no link at all
  };
  const std::vector<Case> cases = {
      {"sub/inside.txt", true, true},  {"sub/./inside.txt", true, true}, {"link", true, false},
      {"escape", false, false},        {"../outside.txt", false, false}, {"sub/../../outside.txt", false, false},
      {"/etc/hostname", false, false},
  };
  for (const auto& c : cases) {
    int a = detail::openat2_beneath(root->fd(), c.path, O_RDONLY | O_CLOEXEC);
    int w = detail::walk_beneath(root->fd(), c.path, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(a >= 0, c.openat2_opens) << c.path;
    EXPECT_EQ(w >= 0, c.walk_opens) << c.path;
    if (a >= 0) ::close(a);
    if (w >= 0) ::close(w);
  }
}

// Under a cached-only scope, lookups below a root still refuse every escape and still find hot
// files, and canonical and final paths of hot objects are what they are outside it; what may
// wait (reads, opens by path) is refused and remembered, and the scope leaves no trace once it
// ends.
TEST(PlatformFiles, CachedFileWorkAnswersFromTheCachesOrDefers) {
  TempDir tmp;
  tmp.write("outside.txt", "secret");
  tmp.write("root/sub/inside.txt", "ok");
  fs::create_symlink("sub/inside.txt", tmp.path() / "root/link");
  fs::create_symlink("../outside.txt", tmp.path() / "root/escape");
  const std::string root_path = (tmp.path() / "root").string();
  auto root = open_directory(root_path);
  ASSERT_TRUE(root);
  auto opened = open_file_beneath(*root, "sub/inside.txt");
  ASSERT_TRUE(opened);

  struct Case {
    std::string path;
    int os_code;  // 0: found
  };
  const Case cases[] = {{"sub/inside.txt", 0}, {"link", 0}, {"missing.txt", ENOENT}};
  // The kernel may drop a warmed entry under memory pressure before the scope looks it up; the
  // lookups are then warmed again and the scope tried anew, a few times.
  constexpr int kTries = 20;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // Warm the lookups the scope may then answer.
    ASSERT_TRUE(file_facts_beneath(*root, "sub/inside.txt"));
    ASSERT_TRUE(file_facts_beneath(*root, "link"));
    ASSERT_FALSE(file_facts_beneath(*root, "missing.txt"));
    ASSERT_TRUE(path_facts(root_path));
    const Result<std::string> canonical_outside = canonical_path(root_path + "/./sub/../link");
    ASSERT_TRUE(canonical_outside);
    const Result<std::string> missing_outside = canonical_path(root_path + "/missing.txt");
    ASSERT_FALSE(missing_outside);
    CachedFileWork cached;
    std::vector<int> codes;
    for (const Case& c : cases) {
      Result<FileFacts> facts = file_facts_beneath(*root, c.path);
      codes.push_back(facts ? 0 : facts.error().os_code());
    }
    const bool root_same = path_facts(root_path) && path_facts(root_path)->identity == file_facts(*root)->identity;
    const Result<std::string> canonical = canonical_path(root_path + "/./sub/../link");
    const Result<std::string> missing = canonical_path(root_path + "/missing.txt");
    const Result<std::string> final = final_path(opened->handle);
    if (cached.would_block() && attempt < kTries) continue;
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], cases[i].os_code) << cases[i].path;
    EXPECT_TRUE(root_same);
    // The link resolved, "." and ".." gone: the file's own path, as realpath gives it.
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, *canonical_outside);
    EXPECT_TRUE(canonical->ends_with("/root/sub/inside.txt")) << *canonical;
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, *canonical_outside);
    EXPECT_TRUE(file_facts(opened->handle));
    EXPECT_FALSE(cached.would_block());
    break;
  }
  // An escape is refused from the caches, or left to the blocking pool (a link not read yet).
  for (std::string escape : {"escape", "../outside.txt", "/etc/hostname"}) {
    CachedFileWork cached;
    Result<FileFacts> facts = file_facts_beneath(*root, escape);
    ASSERT_FALSE(facts) << escape;
    const int code = facts.error().os_code();
    EXPECT_TRUE(code == EXDEV || (code == EAGAIN && cached.would_block())) << escape << " " << code;
  }
  using Refused = std::function<bool()>;
  const std::vector<std::pair<std::string, Refused>> refused = {
      {"read", [&] { return !read_up_to(opened->handle, 10); }},
      {"directory by path", [&] { return !open_directory(root_path); }},
  };
  for (const auto& [name, call] : refused) {
    CachedFileWork cached;
    EXPECT_TRUE(call()) << name;
    EXPECT_TRUE(cached.would_block()) << name;
  }
  // Outside a scope everything works as before.
  EXPECT_EQ(*read_up_to(opened->handle, 10), "ok");
  EXPECT_TRUE(canonical_path(root_path));
}

// Under a cached-only scope, a positioned read gives the bytes the page cache holds and is
// refused (and remembered) where it would have to wait for the disk.
TEST(PlatformFiles, PositionedReadsUnderACachedScopeTakeOnlyCachedBytes) {
  TempDir tmp;
  std::string text(64 * 1024, 'x');
  text.replace(4096, 5, "hello");
  tmp.write("data.bin", text);
  auto root = open_directory(tmp.path().string());
  ASSERT_TRUE(root);
  auto opened = open_file_beneath(*root, "data.bin");
  ASSERT_TRUE(opened);
  const FileHandle& file = opened->handle;
  char out[5];

  // Hot: just read outside the scope (tried again should memory pressure drop the page between).
  bool hot_read = false;
  for (int attempt = 0; attempt < 20 && !hot_read; ++attempt) {
    ASSERT_TRUE(read_at(file, 4096, std::span<char>(out, sizeof out)));
    CachedFileWork cached;
    Result<std::size_t> got = read_at(file, 4096, std::span<char>(out, sizeof out));
    if (cached.would_block()) continue;
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(out, *got), "hello");
    hot_read = true;
  }
  EXPECT_TRUE(hot_read);

  // Cold: written back and dropped from the page cache. Whether the kernel dropped the page is
  // asked of mincore (a file system that keeps its files in memory cannot drop it). Something else
  // on the machine may bring the page back between that question and the read, so a cold read
  // that finds its page cached is tried again; it must be refused at least once.
  bool cold_refused = false;
  int cold_attempts = 0;
  for (int attempt = 0; attempt < 20 && !cold_refused; ++attempt) {
    ASSERT_EQ(::fsync(file.fd()), 0);
    ASSERT_EQ(::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
    void* map = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, file.fd(), 0);
    ASSERT_NE(map, MAP_FAILED);
    unsigned char resident[16] = {};
    ASSERT_EQ(::mincore(map, text.size(), resident), 0);
    ::munmap(map, text.size());
    const bool page_cached = (resident[1] & 1) != 0;  // the page of offset 4096
    CachedFileWork cached;
    Result<std::size_t> got = read_at(file, 4096, std::span<char>(out, sizeof out));
    if (page_cached || got) {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string_view(out, *got), "hello");
      EXPECT_FALSE(cached.would_block());
      if (page_cached) break;  // kept in memory by the file system: nothing to refuse
      ++cold_attempts;
      continue;
    }
    EXPECT_EQ(got.error().os_code(), EAGAIN);
    EXPECT_TRUE(cached.would_block());
    cold_refused = true;
  }
  if (cold_attempts > 0) {
    EXPECT_TRUE(cold_refused) << "every read of a dropped page was answered";
  }
}

TEST(PlatformFiles, HandlesCloseExactlyOnce) {
  TempDir tmp;
  int fd = -1;
  {
    auto a = open_directory(tmp.path().string());
    ASSERT_TRUE(a);
    fd = a->fd();
    FileHandle moved = std::move(*a);
    EXPECT_FALSE(a->valid());
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace kestro
