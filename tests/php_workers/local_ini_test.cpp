/*
 * Checks how the php.ini and .user.ini files below a site root are collected for one script.
 * find_local_php_ini walks from the root down to the script's directory, reads the files through a
 * bounded cache and returns them in order with a key made from their paths and digests;
 * join_ini_texts then turns the php.ini files among them into one text. Each test works on its own
 * Site, a temporary directory with an open root handle and a cache. Refusals are compared by
 * message, with an empty string standing for success.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "php_workers/php_worker.hpp"
#include "worker_fixture.hpp"

namespace kestro::php_worker {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;
using testing::error_text;

// A site root in a temporary directory with its local INI cache.
struct Site {
  // Declared first and therefore destroyed last, so the root handle is closed before the directory
  // is removed.
  TempDir tmp;
  // The limits a site entry gives its local INI cache.
  std::shared_ptr<BoundedCache> cache = new_bounded_cache(8388608, 128);
  DirectoryHandle root;

  // The handle is opened once and stays open while the tests add and edit files, so later lookups
  // have to see those changes through it.
  Site() { root = *open_directory(tmp.path().string()); }
  void write(const std::string& relative, std::string_view text) const { tmp.write(relative, text); }
  Result<LocalIniProfile> find(std::string_view script) { return find_local_php_ini(*cache, root, script); }
};

// Rebuilds the profile key independently of the code under test: the tag, then for each file the
// length of its path, the path and the digest of its text. A change to that layout has to be made
// here too.
std::string key_of(const std::vector<std::pair<std::string, std::string>>& files) {
  // The count of 27 includes the NUL after the 26 visible characters, which the literal alone
  // would lose.
  std::string bytes("kestrohttp-local-php-ini/1\0", 27);
  for (const auto& [path, text] : files) {
    // The length is written as eight bytes, lowest first: "php.ini" gives 7 followed by seven
    // zeros. With the length in front, the end of a path cannot be confused with the digest after
    // it.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(path.size()) >> (8 * i)));
    bytes += path;
    const Sha256Digest digest = sha256(text);
    // The 32 raw digest bytes go in, not their hexadecimal form; only the final key is
    // hexadecimal.
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return to_hex(sha256(bytes));
}

TEST(LocalIni, RootWithoutFilesGivesTheKeyOfTheTagAlone) {
  Site site;
  auto profile = site.find("index.php");
  ASSERT_TRUE(profile) << error_text(profile);
  EXPECT_EQ(profile->directory, "");
  EXPECT_TRUE(profile->files.empty());
  EXPECT_EQ(profile->key, key_of({}));
  EXPECT_EQ(join_ini_texts(*profile), std::nullopt);
}

TEST(LocalIni, ChainFromTheRootDownInDiscoveryOrder) {
  Site site;
  site.write(".user.ini", "upload_max_filesize=1M\n");
  site.write("php.ini", "\xEF\xBB\xBFprecision=10\n");
  site.write("blog/.user.ini", "post_max_size=2M\n");
  site.write("blog/sub/php.ini", "[PHP]\nserialize_precision=5");
  auto profile = site.find("blog/sub/index.php");
  ASSERT_TRUE(profile) << error_text(profile);
  EXPECT_EQ(profile->directory, "blog/sub");
  std::vector<std::string> paths;
  for (const auto& f : profile->files) paths.push_back(f->path);
  // Directories come from the root down, and within one directory php.ini stands before .user.ini,
  // whatever order the files were created in.
  EXPECT_EQ(paths, (std::vector<std::string>{"php.ini", ".user.ini", "blog/.user.ini", "blog/sub/php.ini"}));
  // The byte-order mark stays in the text and its digest, not in the joined text.
  EXPECT_EQ(profile->files[0]->text, "\xEF\xBB\xBFprecision=10\n");
  EXPECT_EQ(profile->files[0]->kind, LocalIniKind::php_ini);
  EXPECT_EQ(profile->files[1]->kind, LocalIniKind::user_ini);
  EXPECT_EQ(profile->key, key_of({{"php.ini", "\xEF\xBB\xBFprecision=10\n"},
                                  {".user.ini", "upload_max_filesize=1M\n"},
                                  {"blog/.user.ini", "post_max_size=2M\n"},
                                  {"blog/sub/php.ini", "[PHP]\nserialize_precision=5"}}));
  // Each php.ini is put between two line feeds and the .user.ini files are left out. The first
  // gives a line feed, "precision=10" with its own line end and another line feed; the second adds
  // one before [PHP] and one after its last line, which has none of its own.
  EXPECT_EQ(join_ini_texts(*profile), "\nprecision=10\n\n\n[PHP]\nserialize_precision=5\n");

  // A script elsewhere that sees only the .user.ini files: nothing to join, another key.
  site.write("docs/.user.ini", "x=1\n");
  ::unlink((site.tmp.path() / "php.ini").c_str());
  auto docs = site.find("docs/page.php");
  ASSERT_TRUE(docs) << error_text(docs);
  // The two files are the .user.ini of the root and that of docs; the one in blog is not on the
  // way to this script.
  EXPECT_EQ(docs->files.size(), 2u);
  EXPECT_EQ(join_ini_texts(*docs), std::nullopt);
}

TEST(LocalIni, ScriptPathsThatAreRefused) {
  Site site;
  std::string deep, too_deep;
  for (int i = 0; i < 32; ++i) deep += "d/";
  too_deep = deep + "d/x.php";
  deep += "x.php";
  // Cutting six characters removes "/x.php" and leaves the 32 directories. They have to exist
  // because this is the one path in the table that must be accepted.
  site.tmp.mkdir(deep.substr(0, deep.size() - 6));
  struct Case {
    std::string script;
    std::string message;
  };
  const std::string invalid = "invalid local PHP script-relative path";
  const std::string leave = "local PHP configuration cannot leave its site root";
  const std::string levels = "local PHP path is empty or exceeds 32 directory levels";
  // The path is judged as text before a directory is opened: "a" does not exist, yet its rows get
  // these messages and not ENOENT. A dot at the start counts as leaving the root, while one
  // further in counts as an empty level. 32 levels pass and 33 do not.
  const Case cases[] = {
      {"a\\b.php", invalid},
      {std::string("a\0b.php", 7), invalid},
      {"/x.php", invalid},
      {std::string(4097, 'a'), invalid},
      {"../x.php", leave},
      {"./x.php", leave},
      {"a/../x.php", leave},
      {"a//b.php", levels},
      {"a/./b.php", levels},
      {"a/", levels},
      {"", levels},
      {too_deep, levels},
      {deep, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(site.find(c.script)), c.message) << c.script;
  // A missing directory on the way is the operating system's error.
  auto missing = site.find("nowhere/x.php");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(LocalIni, SizeLimitsOfOneFileAndOfTheChain) {
  Site site;
  // One file may hold 64 KiB; a php.ini that large leaves no room for the two line feeds it is
  // joined with, so only a .user.ini of that size fits the chain.
  site.write(".user.ini", std::string(65536, ';'));
  EXPECT_TRUE(site.find("index.php")) << error_text(site.find("index.php"));
  site.write(".user.ini", std::string(65537, ';'));
  EXPECT_EQ(error_text(site.find("index.php")), "local PHP INI exceeds 64 KiB");
  ::unlink((site.tmp.path() / ".user.ini").c_str());
  // 65534 bytes and the two added line feeds make exactly 65536, the largest chain allowed.
  site.write("php.ini", std::string(65534, ';'));
  EXPECT_TRUE(site.find("index.php")) << error_text(site.find("index.php"));
  // The file alone is within its limit, but with its line feeds it comes to 65538, so the chain is
  // what fails. One byte more, below, breaks the limit of the single file, and that is the error
  // reported.
  site.write("php.ini", std::string(65536, ';'));
  EXPECT_EQ(error_text(site.find("index.php")), "local PHP configuration chain exceeds 64 KiB");
  site.write("php.ini", std::string(65537, ';'));
  EXPECT_EQ(error_text(site.find("index.php")), "local PHP INI exceeds 64 KiB");

  // 40000 + 25532 + 2 + 2 = 65536: the two line feeds of each joined php.ini count.
  site.write("php.ini", std::string(40000, ';'));
  site.write("sub/php.ini", std::string(25532, ';'));
  EXPECT_TRUE(site.find("sub/x.php")) << error_text(site.find("sub/x.php"));
  // One byte more than before: 40000 + 25533 + 4 = 65537.
  site.write("sub/php.ini", std::string(25533, ';'));
  EXPECT_EQ(error_text(site.find("sub/x.php")), "local PHP configuration chain exceeds 64 KiB");
}

TEST(LocalIni, ContentRules) {
  struct Case {
    std::string text;
    std::string message;  // "" when accepted
  };
  // The rows that expect this message put the offending header after a first line "a=1", hence the
  // 2.
  const std::string dynamic =
      "local PHP INI php.ini:2: PATH/HOST, dynamic or ambiguous sections require an explicit operator INI";
  // Ordinary section names such as PHP and Date are accepted in either case, with blanks before
  // them and a comment after them. Names beginning with PATH or HOST are refused here, unlike in
  // an operator INI, as are empty, dynamic or unfinished headers.
  const Case cases[] = {
      {"a=1\n[PHP]\n", ""},
      {"a=1\n[php] ; note\n", ""},
      {"\xEF\xBB\xBF[PHP]\nx=1\n", ""},
      {"a=1\r\n  [Date] # zone\r\n", ""},
      {"a=1\n[PATH=/srv/x]\n", dynamic},
      {"a=1\n[HOST=example]\n", dynamic},
      {"a=1\n[path]\n", dynamic},
      {"a=1\n[]\n", dynamic},
      {"a=1\n[PHP] x\n", dynamic},
      {"a=1\n[P$x]\n", dynamic},
      {"a=1\n[PHP\n", "local PHP INI php.ini:2: incomplete or dynamic section header is unsupported"},
      {std::string("a=\0\n", 4), "local PHP INI is oversized or contains NUL"},
      {"a=\xFF\n", "local PHP INI must be UTF-8"},
      // Native code from the web root is refused in every spelling PHP accepts.
      {"a=1\nextension=evil.so\n",
       "local PHP INI php.ini:2: extension and zend_extension are not allowed; load extensions through the operator "
       "INI"},
      {"a=1\n  Zend_Extension = /tmp/evil.so\n",
       "local PHP INI php.ini:2: extension and zend_extension are not allowed; load extensions through the operator "
       "INI"},
      {"a=1\nextension[] = evil\n",
       "local PHP INI php.ini:2: extension and zend_extension are not allowed; load extensions through the operator "
       "INI"},
      {";extension=commented.so\nextension_dir=/x\n", ""},
  };
  for (const Case& c : cases) {
    // A new Site for each row keeps the file and cache of one case from affecting the next.
    Site site;
    site.write("php.ini", c.text);
    EXPECT_EQ(error_text(site.find("index.php")), c.message) << c.text;
  }
  // A .user.ini cannot load extensions in PHP at all, so it is not refused for that.
  Site user;
  user.write(".user.ini", "extension=x.so\n");
  EXPECT_TRUE(user.find("index.php"));
}

TEST(LocalIni, LinksAndOtherKindsAreRefused) {
  Site site;
  site.write("real.ini", "a=1\n");
  // The link leads to a valid file in the same directory, so it is refused for being a link and
  // not for where it points.
  ASSERT_EQ(::symlink("real.ini", (site.tmp.path() / "php.ini").c_str()), 0);
  EXPECT_EQ(error_text(site.find("index.php")), "local PHP INI must be an ordinary nonsymlink file");

  Site dir;
  dir.tmp.mkdir(".user.ini");
  EXPECT_EQ(error_text(dir.find("index.php")), "local PHP INI must be an ordinary nonsymlink file");

  Site linked;
  linked.tmp.mkdir("real");
  ASSERT_EQ(::symlink("real", (linked.tmp.path() / "blog").c_str()), 0);
  EXPECT_EQ(error_text(linked.find("blog/index.php")), "local PHP INI directory must be a real nonsymlink directory");
  linked.write("file", "x");
  // A regular file in the place of a directory gets the same message as a link to one.
  EXPECT_EQ(error_text(linked.find("file/index.php")), "local PHP INI directory must be a real nonsymlink directory");
}

TEST(LocalIni, CacheServesUnchangedFilesAndSeesEdits) {
  Site site;
  site.write("php.ini", "a=1\n");
  auto first = site.find("index.php");
  ASSERT_TRUE(first);
  auto second = site.find("index.php");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->files[0], second->files[0]);  // the very same shared record
  EXPECT_EQ(site.cache->stats().hits, 1u);
  // The charge is the 4 bytes of "a=1\n" plus 512 for the entry, and the second lookup adds
  // nothing to it.
  EXPECT_EQ(site.cache->stats().bytes, 4u + 512u);

  // The new text is one byte longer, so the edit shows in the file's size as well as in its times.
  site.write("php.ini", "a=22\n");
  auto edited = site.find("index.php");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->files[0]->text, "a=22\n");
  EXPECT_NE(edited->key, first->key);
  // The earlier profile keeps its file after the cache replaced it.
  EXPECT_EQ(first->files[0]->text, "a=1\n");
}

TEST(LocalIni, RootPhpIniIsReadWithoutTheCache) {
  Site site;
  auto none = read_root_php_ini(site.root);
  ASSERT_TRUE(none);
  // Two layers are unwrapped here: the lookup succeeded, but what it holds is empty. A missing
  // php.ini is therefore not an error.
  EXPECT_FALSE(*none);
  site.write("php.ini", "b=2\n");
  auto found = read_root_php_ini(site.root);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)->path, "php.ini");
  EXPECT_EQ((**found)->text, "b=2\n");
  EXPECT_EQ((**found)->sha256, sha256(std::string_view("b=2\n")));
  // The site's cache stays empty because this read is given only the root handle.
  EXPECT_EQ(site.cache->stats().entries, 0u);
}

}  // namespace
}  // namespace kestro::php_worker
