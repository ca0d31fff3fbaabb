#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/beneath.hpp"
#include "platform/socket_io.hpp"
#include "request/pipeline.hpp"
#include "request/request.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A site root with files, a directory, a FIFO, and links that stay inside or lead out.
struct ConfinedSite {
  TempDir tmp;
  fs::path root_path;
  DirectoryHandle root;
  ConfinedSite() {
    tmp.write("outside/secret.txt", "secret");
    tmp.write("www/a.txt", "alpha");
    tmp.write("www/docs/index.html", "<p>docs</p>");
    tmp.write("www/docs/deep/x.txt", "x");
    root_path = tmp.path() / "www";
    EXPECT_EQ(::mkfifo((root_path / "fifo").c_str(), 0600), 0);
    fs::create_symlink("a.txt", root_path / "inside-link");
    fs::create_symlink("docs", root_path / "docs-link");
    fs::create_symlink("../outside/secret.txt", root_path / "escape");
    fs::create_symlink(tmp.path() / "outside", root_path / "abs-dir");
    root = std::move(*open_directory(root_path.string()));
  }
};

TEST(SiteFiles, OpenStaysBelowTheRootAndKeepsErrorKinds) {
  ConfinedSite site;
  struct Case {
    std::string path;
    std::string content;  // empty: the open fails
    ErrorKind kind = ErrorKind::other;
  };
  const std::vector<Case> cases = {
      {"a.txt", "alpha"},
      {"inside-link", "alpha"},           // a link that stays inside is followed
      {"docs-link/index.html", "<p>docs</p>"},
      {"missing.txt", "", ErrorKind::not_found},
      {"a.txt/more", "", ErrorKind::not_found},  // not a directory: the same answer as missing
      {"escape", "", ErrorKind::permission_denied},  // leaving the root is refused, not missing
      {"abs-dir/secret.txt", "", ErrorKind::permission_denied},
      {"../outside/secret.txt", "", ErrorKind::permission_denied},
      {"docs", "", ErrorKind::io},               // a directory does not open for reading
      {"fifo", "", ErrorKind::invalid_input},    // and a FIFO is refused without blocking
  };
  for (const auto& c : cases) {
    auto opened = open_site_file(site.root, c.path);
    if (!c.content.empty()) {
      ASSERT_TRUE(opened) << c.path << ": " << opened.error().message();
      EXPECT_EQ(opened->facts.kind, FileKind::regular);
      EXPECT_EQ(opened->facts.size, c.content.size());
      EXPECT_EQ(*read_up_to(opened->handle, 100), c.content) << c.path;
    } else {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error().kind(), c.kind) << c.path << ": " << opened.error().message();
    }
  }
}

TEST(SiteFiles, MemoOpensAFileOnceAndHandsItOutOnce) {
  ConfinedSite site;
  LookupMemo memo;
  auto facts = stat_site_path(memo, site.root, "a.txt");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->kind, FileKind::regular);

  // The memo holds the open file: once the name is gone, the memoised open still reads it ...
  fs::remove(site.root_path / "a.txt");
  ASSERT_TRUE(stat_site_path(memo, site.root, "a.txt"));  // answered from the memo
  auto opened = open_site_file_memo(memo, site.root, "a.txt");
  ASSERT_TRUE(opened);
  // It is handed out as the lookup opened it, to be made ready by its reader.
  EXPECT_TRUE(opened->nonblocking);
  prepare_for_reading(*opened);
  EXPECT_EQ(::fcntl(opened->handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(*read_up_to(opened->handle, 100), "alpha");
  // ... but only once: the memo is empty afterwards and the next lookup goes to the disk.
  EXPECT_FALSE(open_site_file_memo(memo, site.root, "a.txt"));
  EXPECT_FALSE(stat_site_path(memo, site.root, "a.txt"));
}

TEST(SiteFiles, MemoAnswersAbsenceWithoutLookingAgain) {
  ConfinedSite site;
  LookupMemo memo;
  for (std::string path : {"later.txt", "a.txt/b"}) {
    EXPECT_FALSE(stat_site_path(memo, site.root, path)) << path;
    site.tmp.write("www/later.txt", "now here");
    EXPECT_FALSE(stat_site_path(memo, site.root, path)) << path;  // the slot still says absent
  }
  EXPECT_TRUE(stat_site_path(memo, site.root, "later.txt"));  // another path replaced the slot
}

TEST(SiteFiles, MemoLooksUpWhatDoesNotOpenByName) {
  ConfinedSite site;
  LookupMemo memo;
  // A directory has facts but no handle, so the memoised open opens afresh (and fails).
  auto dir = stat_site_path(memo, site.root, "docs");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, FileKind::directory);
  EXPECT_EQ(open_site_file_memo(memo, site.root, "docs").error().os_code(), EISDIR);

  auto root = stat_site_path(memo, site.root, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->identity, file_facts(site.root)->identity);

  auto fifo = stat_site_path(memo, site.root, "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->kind, FileKind::other);

  // A link out of the root neither opens nor is found by name.
  EXPECT_FALSE(stat_site_path(memo, site.root, "escape"));
  EXPECT_FALSE(stat_site_path(memo, site.root, "abs-dir"));
}

TEST(SiteFiles, SymbolicLinksAnywhereOnThePathAreSeen) {
  ConfinedSite site;
  struct Case {
    std::string path;
    bool has_link;
  };
  const std::vector<Case> cases = {
      {"/a.txt", false},
      {"/docs/deep/x.txt", false},
      {"/inside-link", true},             // only the last component
      {"/docs-link/index.html", true},    // an intermediate directory
      {"//docs-link//deep/", true},
      {"/escape", true},                  // a link is a link wherever it points
      {"/missing/inside-link", false},    // a missing component ends the search
      {"/docs/../inside-link", true},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_symlink(site.root, c.path), c.has_link) << c.path;
}

TEST(SiteFiles, TheFirstExplicitOffDecidesTheSymlinkRule) {
  ConfinedSite site;
  using F = FollowSymlinks;
  struct Case {
    std::vector<F> chain;
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{}, "/inside-link", false},
      {{F::unset, F::on}, "/inside-link", false},
      {{F::off}, "/inside-link", true},
      {{F::off, F::on}, "/docs-link/index.html", true},  // an On below an Off does not lift it
      {{F::on, F::unset, F::off}, "/docs-link/index.html", true},
      {{F::off}, "/docs/index.html", false},
      {{F::off}, "/missing/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(symlink_rule_refuses(c.chain, site.root, c.path), c.refused) << c.path;
}

TEST(SiteFiles, PhpScriptPathMustResolveBelowTheRoot) {
  ConfinedSite site;
  site.tmp.write("outside/evil.php", "<?php");
  site.tmp.write("www/index.php", "<?php");
  fs::create_symlink("../outside/evil.php", site.root_path / "evil.php");
  fs::create_symlink("index.php", site.root_path / "alias.php");
  const std::string root = fs::canonical(site.root_path).string();

  EXPECT_EQ(*resolve_php_script_path(root, "index.php"), root + "/index.php");
  EXPECT_EQ(*resolve_php_script_path(root, "alias.php"), root + "/index.php");
  auto out = resolve_php_script_path(root, "evil.php");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "PHP path leaves site root");
  EXPECT_EQ(out.error().kind(), ErrorKind::permission_denied);
  EXPECT_EQ(resolve_php_script_path(root, "missing.php").error().kind(), ErrorKind::not_found);
}

TEST(SiteFiles, OpenedDocumentsAreProvenBelowTheRoot) {
  ConfinedSite site;
  site.tmp.write("www2/page.html", "sibling");
  fs::create_symlink(site.root_path, site.tmp.path() / "www-link");
  const std::string canonical_root = fs::canonical(site.root_path).string();

  auto doc = open_site_file(site.root, "docs/deep/x.txt");
  ASSERT_TRUE(doc);
  for (const fs::path& root : {site.root_path, site.tmp.path() / "www-link", site.tmp.path() / "www/./docs/.."}) {
    auto proven = open_confined_document(doc->handle, root.string());
    ASSERT_TRUE(proven) << root << ": " << proven.error().message();
    EXPECT_EQ(proven->final_path, canonical_root + "/docs/deep/x.txt");
    EXPECT_EQ(proven->below_root, "docs/deep/x.txt");
  }
  // A file right in the root: one component below it, no separator.
  site.tmp.write("www/top.txt", "top");
  auto top = open_site_file(site.root, "top.txt");
  ASSERT_TRUE(top);
  auto top_proven = open_confined_document(top->handle, site.root_path.string() + "/");
  ASSERT_TRUE(top_proven) << top_proven.error().message();
  EXPECT_EQ(top_proven->final_path, canonical_root + "/top.txt");
  EXPECT_EQ(top_proven->below_root, "top.txt");

  // A root that is a textual prefix of another directory is no parent of it.
  auto sibling = open_regular_file((site.tmp.path() / "www2/page.html").string());
  ASSERT_TRUE(sibling);
  auto refused = open_confined_document(*sibling, site.root_path.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "opened document leaves site root");
  EXPECT_EQ(refused.error().kind(), ErrorKind::permission_denied);

  // Names are compared exactly: another letter case is another directory.
  site.tmp.mkdir("WWW");
  auto upper = open_confined_document(doc->handle, (site.tmp.path() / "WWW").string());
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "opened document leaves site root");

  // A root that no longer resolves fails with its own error.
  auto gone = open_confined_document(doc->handle, (site.tmp.path() / "nowhere").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::not_found);
}

TEST(SiteFiles, ADocumentUnlinkedWhileOpenReadsAsMissing) {
  ConfinedSite site;
  auto doc = open_site_file(site.root, "a.txt");
  ASSERT_TRUE(doc);
  fs::remove(site.root_path / "a.txt");
  auto proven = open_confined_document(doc->handle, site.root_path.string());
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().message(), "opened Windows document is pending deletion");
  EXPECT_EQ(proven.error().kind(), ErrorKind::not_found);
}

// A document deeper than the kernel can name (its path is longer than a page) cannot be proven.
TEST(SiteFiles, ADocumentWithoutANameableFinalPathIsRefused) {
  ConfinedSite site;
  const std::string long_name(250, 'd');
  std::vector<int> dirs{::dup(site.root.fd())};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::mkdirat(dirs.back(), long_name.c_str(), 0700), 0);
    dirs.push_back(::openat(dirs.back(), long_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirs.back(), 0);
  }
  int fd = ::openat(dirs.back(), "f.txt", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileHandle deep(fd);
  auto proven = open_confined_document(deep, site.root_path.string());
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().message(), "opened Windows document path exceeds bound");
  EXPECT_EQ(proven.error().kind(), ErrorKind::invalid_data);
  // Taken down from the inside out: the names are too long for a removal by path.
  ::unlinkat(dirs.back(), "f.txt", 0);
  for (size_t i = dirs.size() - 1; i > 0; --i) {
    ::close(dirs[i]);
    ::unlinkat(dirs[i - 1], long_name.c_str(), AT_REMOVEDIR);
  }
  ::close(dirs[0]);
}

// A directory on the path is swapped, atomically and over and over, with a link that leads out
// of the root. No open below the root ever reads the outside file.
TEST(SiteFiles, SwappingADirectoryForALinkNeverLeadsOut) {
  TempDir tmp;
  tmp.write("outside/page.txt", "outside");
  tmp.write("www/swap/page.txt", "inside");
  const fs::path root_path = tmp.path() / "www";
  fs::create_symlink(tmp.path() / "outside", root_path / "other");
  auto root = open_directory(root_path.string());
  ASSERT_TRUE(root);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (root_path / "swap").c_str(), AT_FDCWD, (root_path / "other").c_str(), RENAME_EXCHANGE);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, swapper};
  int inside = 0, refused = 0;
  LookupMemo memo;
  auto read_inside = [](int fd) {
    FileHandle handle(fd);
    return *read_up_to(handle, 100);
  };
  for (int i = 0; i < 200000 && (inside < 200 || refused < 200); ++i) {
    auto opened = open_site_file(*root, "swap/page.txt");
    if (opened) {
      ASSERT_EQ(*read_up_to(opened->handle, 100), "inside");
      ++inside;
    } else {
      ++refused;
    }
    // The fallback walk follows no link at all, so it only ever reaches the real directory.
    int fd = detail::walk_beneath(root->fd(), "swap/page.txt", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ASSERT_EQ(read_inside(fd), "inside");
    }
    auto facts = stat_site_path(memo, *root, i % 2 ? "swap/page.txt" : "swap");
    if (facts && facts->kind == FileKind::regular) {
      auto memo_open = open_site_file_memo(memo, *root, "swap/page.txt");
      if (memo_open) {
        ASSERT_EQ(*read_up_to(memo_open->handle, 100), "inside");
      }
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kestro
