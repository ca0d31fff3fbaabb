// The install root, private directories and files, the quiet tree removal, and --install-php
// through the built binary up to its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "php_runtime/php_runtime.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using kestro::testing::as_nobody;
using kestro::testing::kNobodyUid;
using kestro::testing::read_file;
using kestro::testing::TempDir;

constexpr const char* kRootText = "PHP install root must be an absolute trusted Unicode path";
constexpr const char* kParentNotReal = "PHP install parent must be a real directory";
constexpr const char* kRootNotReal = "PHP install root must be a real directory";
constexpr const char* kMutable = "Windows PHP path/parent grants an untrusted principal mutable access";

template <class T>
std::string root_message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

mode_t mode_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A scratch tree whose top others may enter, so that a child as uid 65534 can work below it.
struct Scratch {
  TempDir tmp;
  Scratch() { ::chmod(tmp.path().c_str(), 0755); }
  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
  std::string dir(const std::string& relative, mode_t mode = 0700) const {
    const auto p = tmp.mkdir(relative);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string file(const std::string& relative, std::string_view content = "x", mode_t mode = 0600) const {
    const auto p = tmp.write(relative, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // The names below `relative`, each with "/" after a directory, sorted.
  std::vector<std::string> listing(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path() / relative, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().lexically_relative(tmp.path() / relative).string();
      if (it->is_directory() && !it->is_symlink()) name += "/";
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(InstallRoot, RootTextAndParents) {
  Scratch s;
  s.dir("real");
  s.file("file");
  ASSERT_EQ(::symlink(s.path("real").c_str(), s.path("link").c_str()), 0);
  s.dir("real/target");
  ASSERT_EQ(::symlink(s.path("real/target").c_str(), s.path("real/root-link").c_str()), 0);
  s.file("real/root-file");

  struct Case {
    std::string root;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative/root", kRootText},
      {"", kRootText},
      {s.path("a\nb"), kRootText},
      {s.path("a\rb"), kRootText},
      {s.path("a\"b"), kRootText},
      {s.path("php;old"), kRootText},
      {s.path("a${HOME}b"), kRootText},
      {s.path("a") + std::string("\0b", 2), kRootText},
      {s.path("caf\xe9"), kRootText},  // Latin-1, not UTF-8
      {"/", "PHP install root has no parent"},
      {"//", "PHP install root has no parent"},
      {"/.", "PHP install root has no parent"},
      {s.path("link/root"), kParentNotReal},
      {s.path("file/root"), kParentNotReal},
      {s.path("real/root-link"), kRootNotReal},
      {s.path("real/root-file"), kRootNotReal},
      {s.path("missing/root"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_message(prepare_install_root(c.root)), c.message) << c.root;
  // Nothing was created, nothing was changed.
  EXPECT_EQ(s.listing(""),
            (std::vector<std::string>{"file", "link", "real/", "real/root-file", "real/root-link", "real/target/"}));
  EXPECT_EQ(mode_at(s.path("real/target")), 0700u);
}

TEST(InstallRoot, CreatedOrMadePrivateAndCanonical) {
  Scratch s;
  s.dir("srv", 0755);
  // Missing: created private; blanks and non-ASCII letters are fine; the canonical path is clean.
  const std::string fresh = s.path("srv/php root \xc3\xa9");
  auto made = prepare_install_root(s.path("srv") + "//./php root \xc3\xa9/");
  ASSERT_TRUE(made) << root_message(made);
  EXPECT_EQ(*made, fresh);
  EXPECT_EQ(mode_at(fresh), 0700u);
  s.file("srv/php root \xc3\xa9/current-runtime.json");
  auto again = prepare_install_root(fresh);
  ASSERT_TRUE(again) << root_message(again);
  EXPECT_EQ(*again, fresh);

  // An existing empty root is made private; one that holds entries must already be.
  s.dir("srv/empty", 0755);
  EXPECT_TRUE(prepare_install_root(s.path("srv/empty")));
  EXPECT_EQ(mode_at(s.path("srv/empty")), 0700u);
  s.dir("srv/full", 0755);
  s.file("srv/full/keep");
  EXPECT_EQ(root_message(prepare_install_root(s.path("srv/full"))), kMutable);
  EXPECT_EQ(mode_at(s.path("srv/full")), 0755u);

  // A root whose parents are not trusted is never created.
  s.dir("open", 0777);
  EXPECT_EQ(root_message(prepare_install_root(s.path("open/root"))), kMutable);
  EXPECT_FALSE(fs::exists(s.path("open/root")));
}

TEST(InstallRoot, ForeignOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Scratch s;
  s.dir("srv", 0755);
  const std::string theirs = s.dir("srv/theirs", 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobodyUid, kNobodyUid), 0);
  EXPECT_EQ(root_message(prepare_install_root(theirs)), "Windows PHP path has an untrusted existing owner");
  // A private root of another user that holds entries: its entries cannot even be listed.
  const std::string roots = s.dir("srv/roots", 0700);
  s.file("srv/roots/current-runtime.json");
  EXPECT_EQ(as_nobody([&] { return root_message(prepare_install_root(roots)); }), "Permission denied (os error 13)");
}

// The root, or a directory above it, flipped between a real directory and a link to an outside
// directory while the root is prepared: every run makes the real root private or is refused, and
// the outside tree, open so that securing it through the link would show, never changes.
TEST(InstallRoot, SwappedRootOrParentNeverReachesOutside) {
  struct Case {
    std::string swapped;  // below srv: flipped with srv/other, a link to the outside directory
    std::string root;     // below srv
  };
  for (const Case& c : {Case{"root", "root"}, Case{"parent", "parent/root"}}) {
    SCOPED_TRACE(c.swapped);
    Scratch s;
    s.dir("srv", 0755);
    const std::string outside = s.dir("outside", 0755);
    s.dir("outside/root", 0755);
    s.dir("srv/" + c.root, 0755);
    const std::string swapped = s.path("srv/" + c.swapped);
    const std::string other = s.path("srv/other");
    ASSERT_EQ(::symlink(outside.c_str(), other.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
      auto prepared = prepare_install_root(s.path("srv/" + c.root));
      seen.insert(prepared ? "canonical " + *prepared : prepared.error().message());
    }
    stop = true;
    swapper.join();
    // The canonical path is the real root's final path: under its new name when it was moved
    // since.
    const std::string moved = s.path("srv/other") + c.root.substr(c.swapped.size());
    for (const std::string& outcome : seen)
      EXPECT_TRUE(outcome == "canonical " + s.path("srv/" + c.root) || outcome == "canonical " + moved ||
                  outcome == kRootNotReal || outcome == kParentNotReal ||
                  outcome == "Windows PHP installation refuses reparse points")
          << outcome;
    EXPECT_EQ(s.listing("outside"), std::vector<std::string>{"root/"});
    EXPECT_EQ(mode_at(outside), 0755u);
    EXPECT_EQ(mode_at(s.path("outside/root")), 0755u);
  }
}

TEST(PrivateFiles, DirectoriesAndFilesAreCreatedNew) {
  Scratch s;
  s.dir("root");
  EXPECT_EQ(root_message(create_private_directory("/")), "private directory has no parent");
  EXPECT_EQ(root_message(create_new_private_file("/")), "private file has no parent");
  EXPECT_EQ(root_message(write_new_private_file("/", "x")), "private file has no parent");

  ASSERT_TRUE(create_private_directory(s.path("root/slots")));
  EXPECT_EQ(mode_at(s.path("root/slots")), 0700u);
  EXPECT_EQ(create_private_directory(s.path("root/slots")).error().os_code(), EEXIST);

  auto file = create_new_private_file(s.path("root/slots/payload"));
  ASSERT_TRUE(file) << root_message(file);
  ASSERT_EQ(::write(file->fd(), "abc", 3), 3);
  EXPECT_EQ(read_file(s.path("root/slots/payload")), "abc");
  EXPECT_EQ(mode_at(s.path("root/slots/payload")), 0600u);
  EXPECT_EQ(create_new_private_file(s.path("root/slots/payload")).error().os_code(), EEXIST);

  ASSERT_TRUE(write_new_private_file(s.path("root/receipt.json"), "{\n  \"a\": 1\n}"));
  EXPECT_EQ(read_file(s.path("root/receipt.json")), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_at(s.path("root/receipt.json")), 0600u);
  Status twice = write_new_private_file(s.path("root/receipt.json"), "other");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(s.path("root/receipt.json")), "{\n  \"a\": 1\n}");

  // Below an untrusted directory nothing is created.
  s.dir("open", 0777);
  EXPECT_EQ(root_message(create_private_directory(s.path("open/d"))), kMutable);
  EXPECT_EQ(root_message(create_new_private_file(s.path("open/f"))), kMutable);
  EXPECT_EQ(root_message(write_new_private_file(s.path("open/f"), "x")), kMutable);
  EXPECT_EQ(s.listing("open"), std::vector<std::string>{});
  EXPECT_EQ(root_message(create_private_directory("relative/d")), "private Windows PHP path must be absolute");
}

// A tree of sealed directories (0500) and read-only files (0400), as a failed slot leaves it,
// holding a link to an outside directory and a hard link to an outside file.
void build_sealed_tree(const Scratch& s, const std::string& top) {
  s.dir(top + "/php/ext");
  s.file(top + "/php/php-cgi", "elf", 0400);
  s.file(top + "/php/ext/a.so", "so", 0400);
  s.dir(top + "/php/empty");
  ASSERT_EQ(::symlink(s.path("outside").c_str(), s.path(top + "/php/outside-link").c_str()), 0);
  ASSERT_EQ(::link(s.path("outside-file").c_str(), s.path(top + "/php/hard-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(s.path(top + "/php/fifo").c_str(), 0400), 0);
  for (const char* d : {"/php/ext", "/php/empty", "/php", ""}) ASSERT_EQ(::chmod(s.path(top + d).c_str(), 0500), 0);
}

TEST(QuietRemoval, SealedTreesGoAndLinksAreNeverFollowed) {
  Scratch s;
  // The outside directory is writable by whoever removes, so a removal through the link would
  // succeed; sealed the same way, so that a chmod through it would show.
  const std::string outside = s.dir("outside", 0700);
  s.file("outside/keep", "kept", 0400);
  ::chmod(outside.c_str(), 0500);
  s.file("outside-file", "also kept", 0400);
  s.dir("base", 0700);
  build_sealed_tree(s, "base/slot");
  if (::geteuid() == 0) {
    // As a non-root installer would meet it: everything belongs to uid 65534.
    for (const std::string& p : {s.path("base"), outside, s.path("outside-file"), s.path("outside/keep")})
      ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyUid), 0);
    for (const auto& e : fs::recursive_directory_iterator(s.path("base")))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobodyUid, kNobodyUid), 0);
    EXPECT_EQ(as_nobody([&] {
                remove_dir_tree_quietly(s.path("base/slot"));
                return std::string("done");
              }),
              "done");
  } else {
    remove_dir_tree_quietly(s.path("base/slot"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.path("base/slot"))));
  EXPECT_EQ(read_file(s.path("outside/keep")), "kept");
  EXPECT_EQ(mode_at(outside), 0500u);
  EXPECT_EQ(mode_at(s.path("outside/keep")), 0400u);
  EXPECT_EQ(read_file(s.path("outside-file")), "also kept");
  EXPECT_EQ(mode_at(s.path("outside-file")), 0400u);
}

TEST(QuietRemoval, WhatIsNoTreeStays) {
  Scratch s;
  s.dir("base");
  s.dir("outside");
  s.file("outside/keep");
  s.file("base/file");
  ASSERT_EQ(::symlink(s.path("outside").c_str(), s.path("base/link").c_str()), 0);
  remove_dir_tree_quietly(s.path("base/file"));     // not a directory
  remove_dir_tree_quietly(s.path("base/link"));     // a link: never listed through
  remove_dir_tree_quietly(s.path("base/missing"));  // nothing there
  remove_dir_tree_quietly("/");
  EXPECT_EQ(s.listing(""), (std::vector<std::string>{"base/", "base/file", "base/link", "outside/", "outside/keep"}));
}

// A directory mounted inside the tree is not entered: what it shows stays.
TEST(QuietRemoval, MountPointsAreNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Scratch s;
  s.dir("shown");
  s.file("shown/keep");
  s.dir("tree/mnt");
  s.file("tree/other");
  const std::string out = kestro::testing::in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    if (::mount(s.path("shown").c_str(), s.path("tree/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) return "skip";
    remove_dir_tree_quietly(s.path("tree"));
    return fs::exists(s.path("tree/mnt/keep")) && !fs::exists(s.path("tree/other")) ? "kept" : "lost";
  });
  if (out == "skip") GTEST_SKIP() << "no bind mount here";
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(fs::exists(s.path("shown/keep")));
}

// --install-php through the built binary, up to its lock.
struct InstallRun {
  int exit_code;
  std::string err;
};
InstallRun install_php(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--install-php"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = kestro::testing::run_kestro(args);
  EXPECT_EQ(r.out, "");
  return {r.exit_code, r.err};
}

TEST(InstallPhpBinary, RefusalsBeforeAndAtTheLock) {
  Scratch s;
  s.dir("srv", 0755);
  const std::string root = s.path("srv/php");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"8.6", "--php-install-root", root}, "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended"},
      {{"8.5.1", "--php-install-root", root}, "PHP version must be an exact stable semantic version"},
      {{"8.5", "--php-install-root", "php-root"}, kRootText},
      {{"8.5", "--php-install-root", "/"}, "PHP install root has no parent"},
  };
  for (const auto& c : cases) {
    const InstallRun r = install_php(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(root));

  // Roots that are links, below links, or not private.
  s.dir("srv/real");
  ASSERT_EQ(::symlink(s.path("srv/real").c_str(), s.path("srv/link").c_str()), 0);
  s.dir("srv/open", 0755);
  s.file("srv/open/data");
  const std::vector<Case> roots = {
      {{"--php-install-root", s.path("srv/link")}, kRootNotReal},
      {{"--php-install-root", s.path("srv/link/php")}, kParentNotReal},
      {{"--php-install-root", s.path("srv/open")}, kMutable},
  };
  for (const auto& c : roots) EXPECT_EQ(install_php(c.args).err, "Error: " + c.message + "\n");
  EXPECT_FALSE(fs::exists(s.path("srv/real/php")));
  EXPECT_EQ(mode_at(s.path("srv/open")), 0755u);
}

// No origin is up for it: without KESTRO_TEST_ORIGIN_PORT the download client goes to the build's
// own port, where no test's origins listen (each test's run on a port of their own).
TEST(InstallPhpBinary, TheLockIsTakenNewAndAlwaysReleasedWhileNoMirrorOriginIsUp) {
  ::unsetenv("KESTRO_TEST_ORIGIN_PORT");
  Scratch s;
  s.dir("srv", 0755);
  const std::string root = s.path("srv/php");
  // A missing root is created private; the run goes on past its lock (to the catalog, which no
  // origin serves here) and removes it.
  InstallRun first = install_php({"--php-install-root", root});
  EXPECT_TRUE(first.err.starts_with("Error: all KestroHTTP catalog mirrors failed\n")) << first.err;
  EXPECT_EQ(mode_at(root), 0700u);
  EXPECT_EQ(s.listing("srv/php"), std::vector<std::string>{});

  // An existing lock, of any kind, fails the run with the OS error and stays as it was.
  s.file("srv/php/.installer.lock", "another installer\n", 0600);
  InstallRun locked = install_php({"8.4", "--php-install-root", root});
  EXPECT_EQ(locked.exit_code, 1);
  EXPECT_EQ(locked.err, "Error: File exists (os error 17)\n");
  EXPECT_EQ(read_file(s.path("srv/php/.installer.lock")), "another installer\n");
  ASSERT_EQ(::unlink(s.path("srv/php/.installer.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(s.path("srv/php/.installer.lock").c_str(), 0600), 0);
  EXPECT_EQ(install_php({"--php-install-root", root}).err, "Error: File exists (os error 17)\n");
  EXPECT_EQ(s.listing("srv/php"), std::vector<std::string>{".installer.lock"});
  EXPECT_TRUE(fs::is_fifo(s.path("srv/php/.installer.lock")));

  // A dangling link is never written through: its target is not created.
  ASSERT_EQ(::unlink(s.path("srv/php/.installer.lock").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("srv/planted").c_str(), s.path("srv/php/.installer.lock").c_str()), 0);
  EXPECT_EQ(install_php({"--php-install-root", root}).err, "Error: File exists (os error 17)\n");
  EXPECT_TRUE(fs::is_symlink(s.path("srv/php/.installer.lock")));
  EXPECT_FALSE(fs::exists(s.path("srv/planted")));
}

}  // namespace
}  // namespace kestro
