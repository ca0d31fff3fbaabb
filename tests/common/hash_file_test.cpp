#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/hash.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

TEST(Sha256File, MatchesTheSystemToolAcrossBlockBoundaries) {
  TempDir tmp;
  // Sizes around the 64 KiB read block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) % 251);
    auto path = tmp.write("f" + std::to_string(size), content);
    auto digest = sha256_file(path);
    ASSERT_TRUE(digest) << size;
    auto tool = testing::run({"sha256sum", path.string()});
    ASSERT_EQ(tool.exit_code, 0);
    EXPECT_EQ(to_hex(*digest), tool.out.substr(0, 64)) << size;
    EXPECT_EQ(*digest, sha256(content));
  }
}

TEST(Sha256File, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  auto fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(sha256_file(fifo).error().message(), "not a regular file");  // never blocks
  EXPECT_EQ(sha256_file(tmp.path()).error().message(), "not a regular file");
  EXPECT_EQ(sha256_file(tmp.path() / "missing").error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestro
