// The destination check of verified downloads: the path must still name the very file the download
// holds open, and neither may be a directory or a link.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "updates/updates.hpp"

namespace kestro::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs verify_download_destination for `file` and `path` to its end.
Status destination_check(const FileHandle& file, const fs::path& path) {
  // Drives the coroutine on a local loop until no work is left, with a separate one-thread pool
  // handed over as the executor argument. The result crosses back through the completion handler.
  asio::io_context context;
  asio::thread_pool pool(1);
  // Stays empty until the handler runs, so a check that never completes becomes an error instead
  // of a read of an unset value.
  std::optional<Status> out;
  asio::co_spawn(context, verify_download_destination(file, path, pool.get_executor()),
                 [&](std::exception_ptr, Status status) { out = std::move(status); });
  context.run();
  pool.join();
  return out ? std::move(*out) : Status(Error("the check did not finish"));
}

FileHandle destination_create(const fs::path& path) {
  // O_EXCL refuses a name that already exists, so a case cannot pick up a file left by an earlier
  // one.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return FileHandle(fd);
}

TEST(DownloadDestination, ReplacementsTable) {
  TempDir dir;
  struct Case {
    std::string name;
    // Runs after the file is opened and written but before the check, so the handle still refers
    // to the original file whatever happens to the path.
    std::function<void(const fs::path& path)> change;
    std::string error;  // "" = the check passes
  };
  const std::string replaced = "download destination was replaced";
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, ""},
      {"moved away, new file in its place",
       [](const fs::path& p) {
         // A rename keeps the open file and gives it another name. The file created next at the
         // old path is a different one, which is what the check has to notice.
         fs::rename(p, p.string() + ".away");
         std::ofstream(p).put('x');
       },
       replaced},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "No such file or directory (os error 2)"},
      {"a directory in its place",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".away");
         fs::create_directory(p);
       },
       replaced},
      {"a link to another file",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".away");
         std::ofstream(p.string() + ".other").put('x');
         fs::create_symlink(p.string() + ".other", p);
       },
       replaced},
      {"a link back to the very file",
       [](const fs::path& p) {
         // Following this link would lead to the very file the handle holds, so comparing
         // identities through the link is not enough: the link itself must be refused.
         fs::rename(p, p.string() + ".away");
         fs::create_symlink(p.string() + ".away", p);
       },
       replaced},
      {"a second hard link moved into its place",
       [](const fs::path& p) {
         // Both names refer to one file, and renaming one hard link over another of the same file
         // succeeds without doing anything. The path still names the open file, so the check
         // passes.
         fs::create_hard_link(p, p.string() + ".twin");
         fs::rename(p.string() + ".twin", p);
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / ("artifact-" + std::to_string(++n));
    FileHandle file = destination_create(path);
    // Leaves the file position at 3, the value compared after the check.
    ASSERT_EQ(::write(file.fd(), "abc", 3), 3);
    c.change(path);
    Status got = destination_check(file, path);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // The check changes nothing, not even the file's position.
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 3);
  }
}

TEST(DownloadDestination, UntouchedPassesAgainAndAgain) {
  TempDir dir;
  const fs::path path = dir.path() / "a.zip";
  FileHandle file = destination_create(path);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(destination_check(file, path));
}

TEST(DownloadDestination, FileIdentity) {
  TempDir dir;
  const fs::path a = dir.write("a", "1");
  const fs::path b = dir.write("b", "2");
  // Two independent opens of one file give different descriptors, yet their identities must match:
  // the identity belongs to the file, not to the handle.
  FileHandle a1(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle a2(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  FileHandle b1(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  Result<FileIdentity> ia1 = file_identity(a1);
  Result<FileIdentity> ia2 = file_identity(a2);
  Result<FileIdentity> ib1 = file_identity(b1);
  ASSERT_TRUE(ia1 && ia2 && ib1);
  EXPECT_EQ(*ia1, *ia2);
  EXPECT_NE(*ia1, *ib1);
  // A handle without an open descriptor fails with a fixed message and keeps the system error as
  // its cause.
  Result<FileIdentity> closed = file_identity(FileHandle());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "cannot identify download destination");
  EXPECT_EQ(closed.error().causes(), std::vector<std::string>{"Bad file descriptor (os error 9)"});
}

}  // namespace
}  // namespace kestro::testing
