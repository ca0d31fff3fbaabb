#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "request/request.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

SiteEntry make_site(const fs::path& root, bool read_htaccess = true) {
  SiteEntry site;
  site.root_path = fs::canonical(root).string();
  site.root_dir = std::move(*open_directory(site.root_path));
  site.read_htaccess = read_htaccess;
  site.access_file_cache = new_bounded_cache(access_file_cache_max_bytes, access_file_cache_max_entries);
  site.ini_cache = new_bounded_cache(ini_cache_max_bytes, ini_cache_max_entries);
  return site;
}

std::vector<std::string> dirs(const DirectoryChain& chain) {
  std::vector<std::string> out;
  for (const auto& e : chain) out.push_back(e.dir);
  return out;
}

TEST(DirectoryChain, WalksTheDirectoriesThatHoldTheTarget) {
  TempDir tmp;
  tmp.write("site/.htaccess", "# root\n");
  tmp.write("site/docs/.htaccess", "# docs\n");
  tmp.write("site/docs/img/a.png", "png");
  tmp.write("site/file.txt", "x");
  SiteEntry site = make_site(tmp.path() / "site");
  site.base_access_file = std::make_shared<const AccessFile>();
  struct Case {
    std::string path;
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {"/", {"", ""}},
      {"/index.html", {"", ""}},
      {"/docs/img/a.png", {"", "", "docs/"}},
      {"/docs/img/", {"", "", "docs/"}},
      {"//docs//x", {"", "", "docs/"}},
      {"/missing/deeper/x", {"", ""}},
      {"/file.txt/below/x", {"", ""}},  // a regular file ends the walk
  };
  for (const auto& c : cases) {
    auto chain = load_directory_chain(site, c.path);
    ASSERT_TRUE(chain) << c.path << ": " << chain.error().message();
    EXPECT_EQ(dirs(*chain), c.dirs) << c.path;
  }
  // Loaded files are cached by their path below the root.
  CacheStats s = site.access_file_cache->stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_GT(s.hits, 0u);
}

TEST(DirectoryChain, AccessFileFailuresFailTheChain) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string message;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"oversized", [](const TempDir& t) { t.write("site/.htaccess", std::string(65537, '#')); }, "invalid .htaccess",
       ".htaccess exceeds 64 KiB"},
      {"not utf-8", [](const TempDir& t) { t.write("site/.htaccess", "\xff\xfe"); },
       "stream did not contain valid UTF-8", ""},
      {"a directory", [](const TempDir& t) { t.mkdir("site/.htaccess"); }, "access file is not a regular file", ""},
      {"a fifo", [](const TempDir& t) { ASSERT_EQ(::mkfifo((t.path() / "site/.htaccess").c_str(), 0600), 0); },
       "access file is not a regular file", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.mkdir("site");
    c.setup(tmp);
    SiteEntry site = make_site(tmp.path() / "site");
    auto chain = load_directory_chain(site, "/");
    ASSERT_FALSE(chain) << c.name;
    EXPECT_EQ(chain.error().message(), c.message) << c.name;
    if (!c.cause.empty()) {
      ASSERT_EQ(chain.error().causes().size(), 1u);
      EXPECT_EQ(chain.error().causes()[0], c.cause);
    }
    // With access files off the file system is not read at all.
    SiteEntry quiet = make_site(tmp.path() / "site", false);
    EXPECT_TRUE(load_directory_chain(quiet, "/")) << c.name;
  }
}

TEST(DirectoryChain, TooDeepAPathFails) {
  TempDir tmp;
  tmp.mkdir("site");
  SiteEntry site = make_site(tmp.path() / "site");
  std::string path31, path32;
  for (int i = 0; i < 31; ++i) path31 += "/d";
  path32 = path31 + "/d";
  EXPECT_TRUE(load_directory_chain(site, path31 + "/f"));
  auto deep = load_directory_chain(site, path32 + "/f");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "path too deep");
}

TEST(DirectoryPolicies, TargetIsTheRootForAncestorsAndMatchesByIdentity) {
  TempDir tmp;
  tmp.write("site/docs/.htaccess", "# docs\n");
  tmp.write("site/.htaccess", "# root\n");
  fs::create_directory_symlink("docs", tmp.path() / "site/alias");
  const std::string root = fs::canonical(tmp.path() / "site").string();

  auto ancestor = open_directory_policy_target(DirectoryPolicy{tmp.path().string(), ""}, root);
  auto docs = open_directory_policy_target(DirectoryPolicy{root + "/docs", ""}, root);
  ASSERT_TRUE(ancestor && docs);
  auto root_handle = open_directory(root);
  EXPECT_EQ(ancestor->identity, file_facts(*root_handle)->identity);

  SiteEntry site = make_site(tmp.path() / "site");
  site.directory_policies.push_back(std::move(*docs));
  site.directory_policies.push_back(std::move(*ancestor));
  // Policy entries first (in policy order, at the level they target), then the access files.
  EXPECT_EQ(dirs(*load_directory_chain(site, "/docs/x")), (std::vector<std::string>{"docs/", "", "", "docs/"}));
  // The same directory reached through a link is the same level.
  EXPECT_EQ(dirs(*load_directory_chain(site, "/alias/x")), (std::vector<std::string>{"alias/", "", "", "alias/"}));
  EXPECT_EQ(dirs(*load_directory_chain(site, "/")), (std::vector<std::string>{"", ""}));
  site.read_htaccess = false;  // policies still apply; access files are no longer read
  EXPECT_EQ(dirs(*load_directory_chain(site, "/docs/x")), (std::vector<std::string>{"docs/", ""}));
}

TEST(DirectoryPolicies, TargetsThatAreNoDirectoryFail) {
  TempDir tmp;
  tmp.mkdir("site");
  tmp.mkdir("elsewhere");
  tmp.write("file", "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
  const std::string root = fs::canonical(tmp.path() / "site").string();
  struct Case {
    std::string path, cause;
  };
  const std::vector<Case> cases = {
      {(tmp.path() / "link").string(), "Not a directory (os error 20)"},
      {(tmp.path() / "file").string(), "Not a directory (os error 20)"},
      {(tmp.path() / "missing").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_directory_policy_target(DirectoryPolicy{c.path, ""}, root);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "cannot open Directory policy target");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause});
  }
  auto big = open_directory_policy_target(DirectoryPolicy{root, std::string(65537, '#')}, root);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), ".htaccess exceeds 64 KiB");
}

}  // namespace
}  // namespace kestro
