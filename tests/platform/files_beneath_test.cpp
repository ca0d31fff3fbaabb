/*
 * Opens and inspects files by paths relative to an already opened root directory, using real
 * files, links, a FIFO and a socket in a temporary directory. The tests pin down which kinds of
 * file may be opened, what is reported about times and links, and that a path cannot pass through
 * a symlinked directory. Failures are told apart by message or system error code, since callers
 * can only distinguish the cases that way.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <filesystem>

#include "platform/beneath.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so an open
// that waits would hang this test.
TEST(PlatformFilesBeneath, OpenForReadingRefusesAllButRegularFilesWithoutBlocking) {
  TempDir tmp;
  tmp.write("root/f.txt", "hello");
  tmp.mkdir("root/d");
  const fs::path root_path = tmp.path() / "root";
  ASSERT_EQ(::mkfifo((root_path / "fifo").c_str(), 0600), 0);
  // A listening Unix socket file.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root_path / "sock").string();
  // sun_path is a small fixed array; a long temporary path has to stop here, before the copy below
  // runs over it. The strict comparison leaves room for the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto root = open_directory(root_path.string());
  ASSERT_TRUE(root);

  auto file = open_file_beneath(*root, "f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->facts.kind, FileKind::regular);
  EXPECT_EQ(file->facts.size, 5u);
  // The descriptor is handed over in blocking mode, whatever flags were used to open it.
  EXPECT_EQ(::fcntl(file->handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(*read_up_to(file->handle, 10), "hello");

  EXPECT_EQ(open_file_beneath(*root, "d").error().message(), "Is a directory (os error 21)");
  // An empty path names the root itself, which is a directory.
  EXPECT_EQ(open_file_beneath(*root, "").error().os_code(), EISDIR);
  EXPECT_EQ(open_file_beneath(*root, "fifo").error().message(), "not a regular file");
  EXPECT_FALSE(open_file_beneath(*root, "sock"));
  // A file opened only to be named, never read (a PHP script), is checked the same way.
  auto named = open_file_beneath(*root, "f.txt", false);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->facts.kind, FileKind::regular);
  EXPECT_EQ(named->facts.size, 5u);
  // Until it is made ready for reading: then it reads like one opened for reading, once.
  EXPECT_FALSE(file->nonblocking);
  // The flag and the descriptor's real mode must agree; prepare_for_reading changes both together.
  EXPECT_TRUE(named->nonblocking);
  EXPECT_NE(::fcntl(named->handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  prepare_for_reading(*named);
  EXPECT_FALSE(named->nonblocking);
  EXPECT_EQ(::fcntl(named->handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  // Getting all of "hello" shows that neither the check nor the preparation consumed any bytes.
  EXPECT_EQ(*read_up_to(named->handle, 10), "hello");
  EXPECT_EQ(open_file_beneath(*root, "d", false).error().os_code(), EISDIR);
  EXPECT_EQ(open_file_beneath(*root, "fifo", false).error().message(), "not a regular file");
  EXPECT_FALSE(open_file_beneath(*root, "sock", false));
  ::close(sock);
}

TEST(PlatformFilesBeneath, FactsCarryTimesLinksAndTheLinkItself) {
  TempDir tmp;
  tmp.write("root/f.txt", "hello");
  const fs::path root_path = tmp.path() / "root";
  fs::create_hard_link(root_path / "f.txt", root_path / "g.txt");
  fs::create_symlink("f.txt", root_path / "l");
  // 2024-01-01T00:00:00.5Z
  const struct timespec times[2] = {{1704067200, 250000000}, {1704067200, 500000000}};
  // utimensat takes the access time first and the modification time second. Their fractions
  // differ, so swapping the two would show below.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_path / "f.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::chmod((root_path / "f.txt").c_str(), 0444), 0);
  auto root = open_directory(root_path.string());
  ASSERT_TRUE(root);

  // Followed through the link, the facts are those of f.txt: two names from the hard link, and
  // read-only because mode 0444 has no write bit.
  auto facts = file_facts_beneath(*root, "l");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->kind, FileKind::regular);
  EXPECT_EQ(facts->links, 2u);
  EXPECT_EQ(facts->modified, (FileTime{1704067200, 500000000}));
  EXPECT_EQ(facts->accessed, (FileTime{1704067200, 250000000}));
  EXPECT_EQ(facts->modified_ns, 1704067200500000000);
  EXPECT_TRUE(facts->read_only());

  auto link = link_facts_beneath(*root, "l");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, FileKind::symlink);
  // Refused for its "..", although the path would lead back into the same root.
  EXPECT_FALSE(link_facts_beneath(*root, "../root/l"));
}

TEST(PlatformFilesBeneath, FarFutureTimesDoNotOverflow) {
  TempDir tmp;
  const fs::path file = tmp.write("f", "x");
  // Year 2300: beyond what signed 64-bit nanoseconds can count.
  const struct timespec times[2] = {{10413792000, 0}, {10413792000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto facts = path_facts(file.string());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->modified, (FileTime{10413792000, 7}));
  // Widened before multiplying, as the product, about 1.04e19, exceeds the signed 64-bit maximum
  // of about 9.22e18.
  EXPECT_EQ(facts->modified.total_nanoseconds(), static_cast<__int128>(10413792000) * 1000000000 + 7);
  // The 64-bit field stops at its maximum instead of wrapping to a negative time.
  EXPECT_EQ(facts->modified_ns, std::numeric_limits<std::int64_t>::max());
}

TEST(PlatformFilesBeneath, TheWalkRefusesALinkOnTheWayAsALink) {
  TempDir tmp;
  tmp.write("root/d/f.txt", "x");
  fs::create_directory_symlink("d", tmp.path() / "root/dl");
  auto root = open_directory((tmp.path() / "root").string());
  ASSERT_TRUE(root);
  // The link leads to "d" inside the same root and the file exists there, so the refusal is about
  // the link itself and not about leaving the root.
  int fd = detail::walk_beneath(root->fd(), "dl/f.txt", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);  // a refused link, not a missing directory
  fd = detail::walk_beneath(root->fd(), "missing/f.txt", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(fd, -1);
  // A missing directory keeps its own code, so a caller can tell it from a refused link. errno is
  // only meaningful right after the failed call.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace kestro
