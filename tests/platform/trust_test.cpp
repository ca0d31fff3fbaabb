/*
 * Checks on real files, links, mounts and owners which paths are accepted as private, how a path
 * is made private, and how files are placed in a trusted directory. Most path tests build a Tree
 * in which each entry has a single defect, then compare the exact message of the attest or secure
 * call, where an empty message means success. The entry tests first open a directory as trusted
 * and then write, create or list by name through that handle. Cases that change owners, mount or
 * switch user skip themselves without root. Limits and mounts that would affect the whole process
 * are set in a child, which hands its result back as a string.
 */
#include "platform/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "support/support.hpp"

namespace kestro::platform {
namespace {

using kestro::testing::message_of;
using kestro::testing::as_nobody;
using kestro::testing::kNobodyUid;
using kestro::testing::read_file;
using kestro::testing::TempDir;

// These texts are compared in full, so a change of wording in the platform code has to be made
// here too. The first one also covers plain read access: a private directory of mode 0750 gets it.
constexpr const char* kMutable = "Windows PHP path/parent grants an untrusted principal mutable access";
constexpr const char* kUntrustedOwner = "Windows PHP owner or null DACL is untrusted";
constexpr const char* kLink = "Windows PHP installation refuses reparse points";

mode_t mode_of(const std::filesystem::path& p) {
  // lstat reports a link's own mode and not that of its target. The mask 07777 keeps the setuid,
  // setgid and sticky bits, which some tests check.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A directory tree under a temporary directory, every directory 0700 unless a test says otherwise.
struct Tree {
  TempDir tmp;
  // The mode is set by chmod after creation because the umask would cut bits from a creation mode:
  // under umask 022 a requested 0777 would end as 0755.
  std::string dir(const std::string& relative, mode_t mode = 0700) const {
    auto p = tmp.mkdir(relative);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // The content is a single "x", which later tests read back to show that a file was left alone.
  std::string file(const std::string& relative, mode_t mode = 0600) const {
    auto p = tmp.write(relative, "x");
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // Builds the path and creates nothing, so it also serves for links and for names that must not
  // exist.
  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
};

// An access ACL that names uid 65534 with read permission and a mask of nothing: the permission
// bits still show no group or other access, so only the ACL check can see it.
bool set_named_user_acl(const std::string& path) {
  // The attribute is stored low byte first whatever the machine's own order, so the bytes are
  // pushed one at a time: 0x0010 becomes 10 00.
  auto le16 = [](std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  auto le32 = [&](std::string& b, std::uint32_t v) {
    le16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    le16(b, static_cast<std::uint16_t>(v >> 16));
  };
  std::string acl;
  le32(acl, 2);  // version
  // An entry takes 8 bytes: tag, permissions and id. With the 4-byte version in front, the five
  // entries below make 44 bytes.
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    le16(acl, tag);
    le16(acl, perm);
    le32(acl, id);
  };
  // The kernel wants the entries in this order and a mask as soon as a user is named. Entries that
  // name no one carry the id 0xFFFFFFFF. With a mask present, the group bits of the mode show the
  // mask, here 0, so the directory still looks like 0700.
  entry(0x01, 7, 0xFFFFFFFF);  // owner
  entry(0x02, 4, kNobodyUid);  // named user
  entry(0x04, 0, 0xFFFFFFFF);  // owning group
  entry(0x10, 0, 0xFFFFFFFF);  // mask
  entry(0x20, 0, 0xFFFFFFFF);  // others
  // False leaves the reason in errno, which the caller prints when it skips.
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST(PathTrust, PathText) {
  struct Case {
    std::string path;
    const char* message;
  };
  // The explicit length 8 keeps the NUL inside the string; without it the text would end at
  // "/tmp/a". The last path is 4097 characters long.
  const std::vector<Case> cases = {
      {"relative/dir", "private Windows PHP path must be absolute"},
      {"", "private Windows PHP path must be absolute"},
      {std::string("/tmp/a\0b", 8), "invalid private Windows PHP path"},
      {"/" + std::string(4096, 'a'), "invalid private Windows PHP path"},
  };
  for (const auto& c : cases) {
    // A failure prints the length, since the path itself may be empty, hold a NUL or run to
    // thousands of characters.
    EXPECT_EQ(message_of(attest_trusted_ancestors(c.path)), c.message) << c.path.size();
    EXPECT_EQ(message_of(attest_private_path(c.path)), c.message) << c.path.size();
  }
  EXPECT_EQ(message_of(attest_private_path("/")), "Windows PHP path has no parent");
  EXPECT_EQ(message_of(secure_private_path("/", false)), "Windows PHP path has no parent");
  // "/.." folds to "/", so it is refused for the same reason.
  EXPECT_EQ(message_of(secure_private_path("/..", false)), "Windows PHP path has no parent");
}

TEST(PathTrust, PrivateDirectoriesAndFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Tree t;
  t.dir("ok");
  t.file("ok/file");
  t.dir("group-readable", 0750);
  t.dir("other-readable", 0701);
  t.file("ok/file-readable", 0644);
  // The mode stays 0700, so the owner is the one thing wrong with it.
  t.dir("foreign");
  ASSERT_EQ(::chown(t.path("foreign").c_str(), kNobodyUid, kNobodyUid), 0);
  ASSERT_EQ(::mkfifo(t.path("ok/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", t.path("ok/link").c_str()), 0);

  struct Case {
    std::string path;
    std::string message;  // empty: private
  };
  // The directory "sub" is never made: the kernel could not walk "ok/./sub/../file", so that case
  // passes only if the path is folded before it is looked up. The link points to a file that is
  // itself accepted, which shows that the link is judged and not its target.
  const std::vector<Case> cases = {
      {t.path("ok"), ""},
      {t.path("ok/file"), ""},
      {t.path("ok/./sub/../file"), ""},  // folded by the text
      {t.path("group-readable"), kMutable},
      {t.path("other-readable"), kMutable},
      {t.path("ok/file-readable"), kMutable},
      {t.path("foreign"), kUntrustedOwner},
      {t.path("ok/fifo"), "private PHP path is neither a regular file nor a directory"},
      {t.path("ok/link"), kLink},
      {t.path("ok/missing"), "cannot attest Windows PHP path"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(attest_private_path(c.path)), c.message) << c.path;

  Status missing = attest_private_path(t.path("ok/missing"));
  ASSERT_FALSE(missing);
  // The message stays general; the system's error text is carried apart from it, as a cause.
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(PathTrust, AnAclIsRefusedEvenWhenThePermissionBitsLookPrivate) {
  Tree t;
  const std::string dir = t.dir("acl");
  // An owner may set an ACL without being root, so the only condition is a file system that stores
  // them.
  if (!set_named_user_acl(dir)) GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  // Makes sure the refusal below comes from the ACL: the mode alone gives no reason for one.
  EXPECT_EQ(mode_of(dir) & 077, 0u);
  EXPECT_EQ(message_of(attest_private_path(dir)), "unsupported Windows PHP ACL entry; cannot attest permissions");
  // Securing removes it.
  ASSERT_TRUE(secure_private_path(dir, false));
  // With a null buffer of size 0, getxattr returns the attribute's size if it exists, so a
  // negative result shows that it is gone.
  EXPECT_LT(::getxattr(dir.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_TRUE(attest_private_path(dir));
}

TEST(PathTrust, Ancestors) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Tree t;
  // Each child "p" is itself private, so a refusal can only come from the directory above it.
  t.dir("group-writable", 0770);
  t.dir("group-writable/p");
  t.dir("world-writable", 0777);
  t.dir("world-writable/p");
  // In a sticky directory others may add entries but cannot rename or remove those they do not
  // own, so world write access is acceptable here.
  t.dir("sticky", 01777);
  t.dir("sticky/p");
  // The sticky bit does not bind the directory's owner, who may still swap any entry. Such a
  // directory is therefore refused when its owner is someone else.
  t.dir("sticky-foreign", 01777);
  t.dir("sticky-foreign/p");
  ASSERT_EQ(::chown(t.path("sticky-foreign").c_str(), kNobodyUid, kNobodyUid), 0);
  t.dir("foreign", 0755);
  t.dir("foreign/p");
  ASSERT_EQ(::chown(t.path("foreign").c_str(), kNobodyUid, kNobodyUid), 0);
  t.dir("readable", 0755);
  t.dir("readable/p");
  t.dir("real");
  t.dir("real/p");
  // "link/p" leads to a private directory with good ancestors, so the link on the way is the only
  // reason to refuse it.
  ASSERT_EQ(::symlink("real", t.path("link").c_str()), 0);
  t.file("file");

  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {t.path("readable/p"), ""},
      {t.path("sticky/p"), ""},  // root's sticky directories (/tmp) are fine
      {t.path("group-writable/p"), kMutable},
      {t.path("world-writable/p"), kMutable},
      {t.path("sticky-foreign/p"), kUntrustedOwner},
      {t.path("foreign/p"), kUntrustedOwner},
      {t.path("link/p"), kLink},
      {t.path("file/p"), "Windows PHP parent is not a directory"},
  };
  // Securing must not get past a bad ancestor: it gives the same answer as the check. The check
  // runs first because a successful secure call may change the path.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(attest_private_path(c.path)), c.message) << c.path;
    EXPECT_EQ(message_of(secure_private_path(c.path, false)), c.message) << c.path;
  }
  // The directory handed to the ancestor check is itself an ancestor: readable by others is fine.
  EXPECT_TRUE(attest_trusted_ancestors(t.path("readable")));
  EXPECT_EQ(message_of(attest_trusted_ancestors(t.path("group-writable"))), kMutable);
  EXPECT_EQ(message_of(attest_trusted_ancestors(t.path("file"))), "Windows PHP parent is not a directory");
}

TEST(PathTrust, FileSystems) {
  // tmpfs (/dev/shm) is allowed like ext4: runtime directories live under /run.
  std::string shm = "/dev/shm/kestro-trust-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(shm.c_str(), 0700), 0);
  // The result is kept until the directory has been removed, so a failed check leaves nothing in
  // /dev/shm.
  Status on_tmpfs = attest_private_path(shm);
  ::rmdir(shm.c_str());
  EXPECT_TRUE(on_tmpfs) << message_of(on_tmpfs);
  const char* volume = "private Windows PHP installation requires an ACL-capable NTFS volume";
  // /proc is not among the accepted file systems, and both the check of the ancestors and that of
  // the path report it.
  EXPECT_EQ(message_of(attest_trusted_ancestors("/proc/sys")), volume);
  EXPECT_EQ(message_of(attest_private_path("/proc/sys/kernel")), volume);
}

// Containers run on overlayfs: a private path there is trusted like one on ext4. Mounted in a
// mount namespace of a child of its own, so nothing outlives the test.
TEST(PathTrust, OverlayFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Tree t;
  for (const char* d : {"lower", "upper", "work", "merged"}) t.dir(d);
  // The child reports by text because a skip or failure raised inside it would not reach the
  // parent's test run.
  const std::string out = kestro::testing::in_child([&]() -> std::string {
    // The order matters. The new namespace comes first, then every mount in it is made private;
    // where "/" is shared, the overlay would otherwise spread to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    // An overlay needs its upper and work directories on one file system, which holds because both
    // are in the same tree.
    const std::string options =
        "lowerdir=" + t.path("lower") + ",upperdir=" + t.path("upper") + ",workdir=" + t.path("work");
    if (::mount("overlay", t.path("merged").c_str(), "overlay", 0, options.c_str()) != 0) return "skip";
    // Made after the mount and through "merged", so the directory checked really is on the
    // overlay.
    const std::string dir = t.path("merged/private");
    if (::mkdir(dir.c_str(), 0700) != 0) return "mkdir failed";
    return "attested: " + message_of(attest_private_path(dir));
  });
  if (out == "skip") GTEST_SKIP() << "no overlayfs mount here";
  // The prefix tells an accepted path, whose message is empty, from a child that returned nothing.
  EXPECT_EQ(out, "attested: ");
}

TEST(PathTrust, SecureMakesPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Tree t;
  t.dir("p");
  const std::string file = t.file("p/f", 0664);
  ASSERT_TRUE(secure_private_path(file, false));
  EXPECT_EQ(mode_of(file), 0600u);
  // The file put inside makes this directory non-empty, which is what the next check depends on.
  // The setgid bit is there to show whether it is kept or cleared.
  const std::string dir = t.dir("d", 02775);
  t.file("d/f", 0600);
  // A non-empty existing directory must already be private: nothing changes.
  EXPECT_EQ(message_of(secure_private_path(dir, true)), kMutable);
  EXPECT_EQ(mode_of(dir), 02775u);
  // With false, the same directory is secured without having to be private already. The mode
  // becomes exactly 0700, so the setgid bit goes too.
  ASSERT_TRUE(secure_private_path(dir, false));
  EXPECT_EQ(mode_of(dir), 0700u);
  // An empty existing directory is secured without that check.
  const std::string empty = t.dir("empty", 0755);
  ASSERT_TRUE(secure_private_path(empty, true));
  EXPECT_EQ(mode_of(empty), 0700u);

  const std::string foreign = t.file("foreign", 0600);
  ASSERT_EQ(::chown(foreign.c_str(), kNobodyUid, kNobodyUid), 0);
  // Root could take the file over, but an existing foreign owner is refused and not corrected,
  // even when the mode is already private.
  EXPECT_EQ(message_of(secure_private_path(foreign, false)), "Windows PHP path has an untrusted existing owner");
}

// The path itself must belong to the calling user, while its ancestors may be root's: "theirs"
// passes although root owns the directories above it. A file of root's gets a message of its own
// here, not the one for an untrusted owner. The temporary directory is opened to 0755 first so
// that the other user can reach the entries at all.
TEST(PathTrust, RootOwnedPathIsNotTheInstallersForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  Tree t;
  ::chmod(t.tmp.path().c_str(), 0755);
  t.dir("open", 0755);
  const std::string root_file = t.file("open/root-file", 0600);
  const std::string theirs = t.dir("open/theirs", 0700);
  ASSERT_EQ(::chown(theirs.c_str(), kNobodyUid, kNobodyUid), 0);
  EXPECT_EQ(as_nobody([&] { return message_of(attest_private_path(root_file)); }),
            "Windows PHP path is not owned by the installer user");
  EXPECT_EQ(as_nobody([&] { return message_of(attest_private_path(theirs)); }), "");
}

// The order of a directory listing is not fixed, so the names are sorted before they are compared.
// The check is an EXPECT followed by an if because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::vector<std::string> sorted_names(const DirectoryHandle& dir) {
  auto listing = list_directory(dir, 100);
  EXPECT_TRUE(listing);
  std::vector<std::string> names;
  if (listing)
    for (const auto& e : listing->entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateEntries, ReplaceWritesWholeFilesAndNeverThroughLinks) {
  Tree t;
  auto dir = open_trusted_directory(t.dir("run"));
  ASSERT_TRUE(dir) << message_of(Status(dir.error()));
  const std::string victim = t.file("victim", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), t.path("run/link").c_str()), 0);

  ASSERT_TRUE(replace_private_file_at(*dir, "php.ini", "first"));
  ASSERT_TRUE(replace_private_file_at(*dir, "php.ini", "second, longer"));
  EXPECT_EQ(read_file(t.path("run/php.ini")), "second, longer");
  EXPECT_EQ(mode_of(t.path("run/php.ini")), 0600u);

  // The link itself is replaced by a regular file. The file it pointed to keeps its content and
  // its mode.
  ASSERT_TRUE(replace_private_file_at(*dir, "link", "new"));
  EXPECT_EQ(read_file(victim), "x");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(read_file(t.path("run/link")), "new");

  // A directory in the way: the write fails and leaves nothing behind.
  t.dir("run/sub");
  EXPECT_FALSE(replace_private_file_at(*dir, "sub", "data"));
  EXPECT_FALSE(replace_private_file_at(*dir, "../escape", "data"));
  // The full list of names is compared, so a temporary file left by either failed write would show
  // up here.
  EXPECT_EQ(sorted_names(*dir), (std::vector<std::string>{"link", "php.ini", "sub"}));
}

TEST(PrivateEntries, DurableWritesCreateNewFilesOnly) {
  Tree t;
  auto dir = open_trusted_directory(t.dir("state"));
  ASSERT_TRUE(dir) << message_of(Status(dir.error()));
  ASSERT_TRUE(write_file_durably(*dir, "apply.json", "{}\n"));
  EXPECT_EQ(read_file(t.path("state/apply.json")), "{}\n");
  EXPECT_EQ(mode_of(t.path("state/apply.json")), 0600u);
  ASSERT_TRUE(write_file_durably(*dir, "apply.sh", "#!/bin/sh\n", 0700));
  EXPECT_EQ(mode_of(t.path("state/apply.sh")), 0700u);
  // An empty file is a valid thing to place, and a mode other than the private default is taken as
  // given.
  auto placed = write_file_durably(*dir, "site.conf", "", 0644);
  ASSERT_TRUE(placed);
  EXPECT_EQ(mode_of(t.path("state/site.conf")), 0644u);
  // The identity returned is the placed file's.
  EXPECT_EQ(*placed, path_facts(t.path("state/site.conf"))->identity);

  // Whatever stands at the name stays exactly as it was: a file, a link (and what it names), a
  // directory.
  const std::string victim = t.file("victim", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), t.path("state/link").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("missing").c_str(), t.path("state/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.path("state/fifo").c_str(), 0600), 0);
  t.dir("state/sub");
  // The dangling link matters most: a write that followed it would find no file and create
  // "missing", which is checked for below.
  for (const char* name : {"apply.json", "link", "dangling", "fifo", "sub"}) {
    const auto again = write_file_durably(*dir, name, "replacement");
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().os_code(), EEXIST) << name;
  }
  EXPECT_EQ(read_file(t.path("state/apply.json")), "{}\n");
  EXPECT_EQ(read_file(victim), "x");
  EXPECT_FALSE(std::filesystem::exists(t.path("missing")));
  EXPECT_FALSE(write_file_durably(*dir, "../escape", "data"));
  // The mode 010600 has a bit above 07777 and is refused; the list below shows that no file named
  // "mode" was made.
  EXPECT_FALSE(write_file_durably(*dir, "mode", "data", 010600));
  EXPECT_EQ(sorted_names(*dir), (std::vector<std::string>{"apply.json", "apply.sh", "dangling", "fifo", "link",
                                                          "site.conf", "sub"}));

  // By path: a private file needs a trusted directory; a plain one does not.
  t.dir("shared", 0775);
  // Without a mode the file is to be private, so the group-writable directory is refused. The next
  // call asks for 0644 and may write there.
  EXPECT_EQ(message_of(write_file_durably(t.path("shared/private"), "p")), kMutable);
  ASSERT_TRUE(write_file_durably(t.path("shared/plain"), "p", 0644));
  ASSERT_TRUE(write_file_durably(t.path("state/by-path"), "q"));
  EXPECT_EQ(read_file(t.path("state/by-path")), "q");
  EXPECT_EQ(mode_of(t.path("state/by-path")), 0600u);
}

TEST(PrivateEntries, ADurableWriteCutShortLeavesNothing) {
  Tree t;
  const std::string state = t.dir("state");
  // Four times the limit set below, so the write starts and then breaks off partway.
  const std::string big(256 * 1024, 'b');
  // The child may write files of at most 64 KiB; its write fails with EFBIG.
  const std::string code = kestro::testing::in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // Set in the child because the limit holds for the whole process, and a lowered hard limit
    // cannot be raised again without privilege. SIGXFSZ is ignored first, since its default action
    // would end the child before the write could return an error.
    const struct rlimit limit {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    const Status written = write_file_durably(state + "/outcome.json", big);
    return std::to_string(written ? 0 : written.error().os_code());
  });
  EXPECT_EQ(code, std::to_string(EFBIG));
  auto dir = open_trusted_directory(state);
  ASSERT_TRUE(dir);
  // Neither the named file nor a temporary one may remain after the failure.
  EXPECT_EQ(sorted_names(*dir), std::vector<std::string>{});
}

TEST(PrivateEntries, CreateDirectoryAndList) {
  Tree t;
  // Mode 0755 is enough here: a directory that holds private entries may be readable by others,
  // but not writable.
  auto dir = open_trusted_directory(t.dir("run", 0755));
  ASSERT_TRUE(dir);
  auto made = create_private_directory_at(*dir, "ini.d");
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(t.path("run/ini.d")), 0700u);
  auto again = create_private_directory_at(*dir, "ini.d");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EEXIST);

  t.file("run/a");
  ASSERT_EQ(::symlink("a", t.path("run/l").c_str()), 0);
  auto all = list_directory(*dir, 10);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->more);
  std::map<std::string, FileKind> kinds;
  // Collected in a map so that the order of the listing does not matter. The link "l" is reported
  // as a link, not as the regular file it names.
  for (const auto& e : all->entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{
                       {"a", FileKind::regular}, {"ini.d", FileKind::directory}, {"l", FileKind::symlink}}));
  // The directory holds three entries. A limit of 2 returns two and sets "more"; a limit of 3,
  // exactly the count, must not set it.
  auto two = list_directory(*dir, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->entries.size(), 2u);
  EXPECT_TRUE(two->more);
  auto three = list_directory(*dir, 3);
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->more);
}

TEST(SystemFacts, TrustedSystemDirectoryAndArchitecture) {
  auto system = trusted_system_directory();
  ASSERT_TRUE(system) << message_of(Status(system.error()));
  EXPECT_EQ(*system, "/usr/bin");

  Tree t;
  t.dir("good", 0755);
  t.dir("writable", 0775);
  t.file("file");
  ASSERT_EQ(::symlink("good", t.path("link").c_str()), 0);
  const std::string owned = "must be owned by root and writable by no one else";
  EXPECT_TRUE(attest_system_directory(t.path("good")));
  // Only part of the message is compared here, while the other refusals are matched in full.
  EXPECT_NE(message_of(Status(attest_system_directory(t.path("writable")).error())).find(owned), std::string::npos);
  EXPECT_EQ(attest_system_directory(t.path("link")).error().message(), kLink);
  EXPECT_EQ(attest_system_directory(t.path("file")).error().message(),
            "Windows directory is invalid or a reparse point");
  EXPECT_EQ(attest_system_directory("usr/bin").error().message(), "Windows directory is invalid or a reparse point");
  EXPECT_EQ(attest_system_directory(t.path("missing")).error().message(), "cannot attest Windows PHP path");

  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  auto arch = native_host_arch();
  ASSERT_TRUE(arch);
  // The machine name is expected exactly as uname gives it, such as "x86_64", without mapping it
  // to another spelling.
  EXPECT_EQ(*arch, std::string_view(name.machine));
  EXPECT_EQ(host_os(), "linux");
}

}  // namespace
}  // namespace kestro::platform
