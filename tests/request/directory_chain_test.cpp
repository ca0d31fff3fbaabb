/*
 * Checks which access files load_directory_chain collects for a request path, in what order, and
 * under which overrides. Each test lays out a temporary site, turns it into a SiteEntry with
 * make_site, and compares the dir of each chain entry or the error text. Directory policies go
 * through open_directory_policy_target against the canonical root first, and the result is pushed
 * into site.directory_policies before the chain is loaded. The chain then holds policy entries,
 * access files, and a composed requirement where policies carry Require rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "request/request.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The directory must already exist: fs::canonical throws on a missing path, and the opened handle
// is taken without a check. Both caches are new for each site, so a file parsed for one case
// cannot answer for the next.
SiteEntry make_site(const fs::path& root, bool read_htaccess = true) {
  SiteEntry site;
  site.root_path = fs::canonical(root).string();
  site.root_dir = std::move(*open_directory(site.root_path));
  site.read_htaccess = read_htaccess;
  site.access_file_cache = new_bounded_cache(access_file_cache_max_bytes, access_file_cache_max_entries);
  site.ini_cache = new_bounded_cache(ini_cache_max_bytes, ini_cache_max_entries);
  return site;
}

// Sets only the path and the directives; the override and merging fields keep their defaults until
// opened fills them in.
DirectoryPolicy policy(std::string path, std::string directives) {
  DirectoryPolicy p;
  p.path = std::move(path);
  p.directives = std::move(directives);
  return p;
}

// Keeps order and duplicates, so a comparison also proves where each entry stands. The root is the
// empty string; a lower directory is written relative to it with a trailing slash, as in "docs/".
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
  // With a base file present, each expected list starts with two empty names: the first is this
  // file, the second the .htaccess in the root.
  site.base_access_file = std::make_shared<const AccessFile>();
  struct Case {
    std::string path;
    std::vector<std::string> dirs;
  };
  // For /docs/img/a.png the walk visits the root, docs and docs/img. The last has no .htaccess and
  // so adds no entry, which leaves the base file, the root and docs/. The part after the last
  // slash is the target and not a level of its own, and doubled slashes count as one.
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
  // Two entries stand for the .htaccess files of the root and docs; the absent one in docs/img
  // takes none. Seven paths share them, so hits must have occurred.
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
  // 65537 is 64 * 1024 + 1, one byte over the limit. The bytes 0xff and 0xfe cannot occur in
  // UTF-8. The FIFO has no writer, so a blocking open for reading would hang the test instead of
  // failing it.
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
    // An empty cause means that the case makes no claim about causes, not that there are none.
    if (!c.cause.empty()) {
      ASSERT_EQ(chain.error().causes().size(), 1u);
      EXPECT_EQ(chain.error().causes()[0], c.cause);
    }
    // With access files off the file system is not read at all.
    SiteEntry quiet = make_site(tmp.path() / "site", false);
    // The unusable .htaccess is still in place here; only the flag differs from the site that just
    // failed.
    EXPECT_TRUE(load_directory_chain(quiet, "/")) << c.name;
  }
}

TEST(DirectoryChain, TooDeepAPathFails) {
  TempDir tmp;
  tmp.mkdir("site");
  SiteEntry site = make_site(tmp.path() / "site");
  std::string path31, path32;
  // path31 + "/f" names 31 directories and a target, and passes; one more directory fails. None of
  // the directories exist, so the limit applies to the path as written and not to the levels found
  // on disk.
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

  // This policy names the parent of the site root. It covers the whole site, so its target is the
  // root directory itself, as the identity check below shows.
  auto ancestor = open_directory_policy_target(policy(tmp.path().string(), ""), root);
  auto docs = open_directory_policy_target(policy(root + "/docs", ""), root);
  ASSERT_TRUE(ancestor && docs);
  auto root_handle = open_directory(root);
  EXPECT_EQ(ancestor->identity, file_facts(*root_handle)->identity);

  SiteEntry site = make_site(tmp.path() / "site");
  // The docs policy goes in before the one for the root, so that the order shows. For /docs/x the
  // chain reads docs/ (this policy), the root (the ancestor policy), then the .htaccess files of
  // the root and docs. Through the link the entries are named alias/, after the requested path,
  // although the policy was opened for docs.
  site.directory_policies.push_back(std::move(*docs));
  site.directory_policies.push_back(std::move(*ancestor));
  // Policy entries first (in policy order, at the level they target), then the access files.
  EXPECT_EQ(dirs(*load_directory_chain(site, "/docs/x")), (std::vector<std::string>{"docs/", "", "", "docs/"}));
  // The same directory reached through a link is the same level.
  EXPECT_EQ(dirs(*load_directory_chain(site, "/alias/x")), (std::vector<std::string>{"alias/", "", "", "alias/"}));
  // The docs policy is not on the way to the root, which leaves the ancestor policy and the root's
  // .htaccess.
  EXPECT_EQ(dirs(*load_directory_chain(site, "/")), (std::vector<std::string>{"", ""}));
  site.read_htaccess = false;  // policies still apply; access files are no longer read
  // Neither policy sets allow_override here; one that does can turn reading back on for its
  // directory, as AllowOverridePerLevel shows.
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
  // The link leads to a real directory and still gets the same error as a plain file: a link as
  // the last component of a policy path is not accepted as a target.
  const std::vector<Case> cases = {
      {(tmp.path() / "link").string(), "Not a directory (os error 20)"},
      {(tmp.path() / "file").string(), "Not a directory (os error 20)"},
      {(tmp.path() / "missing").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = open_directory_policy_target(policy(c.path, ""), root);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "cannot open Directory policy target");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause});
  }
  // Directives in a policy are held to the same size limit as an .htaccess file. The target itself
  // is fine here, so the error comes without the "cannot open" message.
  auto big = open_directory_policy_target(policy(root, std::string(65537, '#')), root);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), ".htaccess exceeds 64 KiB");
}


// Override texts are split and parsed like directive arguments, and must be valid because the
// results are dereferenced directly. Leaving one out keeps the policy's default, which is not the
// same as passing "None".
OpenedDirectoryPolicy opened(const std::string& path, const std::string& directives, const std::string& root,
                             std::optional<std::string> allow_override = std::nullopt,
                             std::optional<std::string> allow_override_list = std::nullopt,
                             AuthMerging merging = AuthMerging::Off) {
  DirectoryPolicy p = policy(path, directives);
  if (allow_override) p.allow_override = *parse_allow_override(*split_directive_args(*allow_override));
  if (allow_override_list) p.allow_override_list = *parse_allow_override_list(*split_directive_args(*allow_override_list));
  p.auth_merging = merging;
  auto r = open_directory_policy_target(p, root);
  // The ASSERT macros return without a value and do not compile in a function that returns one, so
  // a failure is recorded with EXPECT.
  EXPECT_TRUE(r) << (r ? "" : error_chain_text(r.error()));
  return std::move(*r);
}

// Each level's access file is read under the AllowOverride and AllowOverrideList of the last
// policy (in configuration order) that applies at that level or above it.
TEST(DirectoryPolicies, AllowOverridePerLevel) {
  TempDir tmp;
  tmp.write("site/.htaccess", "Header set X root\n");
  tmp.write("site/docs/.htaccess", "Header set X docs\n");
  tmp.write("site/docs/sub/.htaccess", "Header set X sub\n");
  tmp.write("site/limited/.htaccess", "Options -Indexes\n");
  tmp.write("site/listed/.htaccess", "RewriteEngine On\nHeader set X listed\n");
  tmp.write("site/unlisted/.htaccess", "Require valid-user\n");
  tmp.write("site/other/.htaccess", "Require valid-user\n");
  const std::string root = fs::canonical(tmp.path() / "site").string();

  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas capture nothing and receive the root as an
    // argument. Each case opens its own policies.
    std::vector<OpenedDirectoryPolicy> (*policies)(const std::string& root);
    bool read_htaccess;
    std::string path;
    std::vector<std::string> dirs;  // of the .htaccess entries only
    std::string error;
  };
  // In the first case reading is off for the site, but the policy on docs turns it on from there
  // down: docs/ and docs/sub/ are read and the root is not. In the Options case, -Indexes is
  // refused even though it switches something off, because only ExecCGI is listed.
  const std::vector<Case> cases = {
      {"read_htaccess off, FileInfo from docs on",
       [](const std::string& r) { return std::vector{opened(r + "/docs", "", r, "FileInfo")}; }, false,
       "/docs/sub/x", {"docs/", "docs/sub/"}, ""},
      {"classes refuse a directive",
       [](const std::string& r) { return std::vector{opened(r + "/other", "", r, "FileInfo")}; }, true, "/other/x", {},
       "invalid other/.htaccess: line 1: directive Require is not permitted by AllowOverride/AllowOverrideList"},
      {"a later policy for the parent wins over an earlier one for the directory",
       [](const std::string& r) {
         // Both policies apply to docs and docs/sub, and the last one says None, so nothing is
         // read there. That the earlier policy is more specific does not matter.
         return std::vector{opened(r + "/docs", "", r, "All"), opened(r, "", r, "None")};
       },
       true, "/docs/sub/x", {}, ""},
      {"a later policy for the directory wins over an earlier one for the parent",
       [](const std::string& r) {
         // The root has only None and stays unread; docs and docs/sub take FileInfo from the later
         // policy, which permits their Header lines.
         return std::vector{opened(r, "", r, "None"), opened(r + "/docs", "", r, "FileInfo")};
       },
       true, "/docs/sub/x", {"docs/", "docs/sub/"}, ""},
      {"Options= names",
       [](const std::string& r) { return std::vector{opened(r + "/limited", "", r, "Options=ExecCGI")}; }, true,
       "/limited/x", {}, "invalid limited/.htaccess: line 1: Options may not enable -Indexes in this directory"},
      {"AllowOverrideList alone",
       [](const std::string& r) {
         // With None, the list alone admits the two directives it names. The policy does not reach
         // the root, whose file is read as if there were no policy, hence the empty name first.
         return std::vector{opened(r + "/listed", "", r, "None", "RewriteEngine Header")};
       },
       true, "/listed/x", {"", "listed/"}, ""},
      {"AllowOverrideList refuses the rest",
       [](const std::string& r) { return std::vector{opened(r, "", r, "None", "RewriteEngine Header")}; }, true,
       "/unlisted/x", {},
       "invalid unlisted/.htaccess: line 1: directive Require is not permitted by AllowOverride/AllowOverrideList"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteEntry site = make_site(tmp.path() / "site", c.read_htaccess);
    site.directory_policies = c.policies(root);
    auto chain = load_directory_chain(site, c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(error_chain_text(chain.error()), c.error);
      continue;
    }
    ASSERT_TRUE(chain) << error_chain_text(chain.error());
    std::vector<std::string> htaccess_dirs;
    // The policies in this table have no directives, so their entries carry no header edits and
    // drop out. An .htaccess file is counted only if it has a Header line, so a case that expects
    // success needs one at each level it lists.
    for (const ChainEntry& e : *chain)
      if (e.access_file->parsed && !e.access_file->header_edits.empty()) htaccess_dirs.push_back(e.dir);
    EXPECT_EQ(htaccess_dirs, c.dirs);
  }

  // Without policies every access file is read under AllowOverride All.
  SiteEntry plain = make_site(tmp.path() / "site");
  // The last case above refuses this same Require line; with no policy it loads.
  auto chain = load_directory_chain(plain, "/unlisted/x");
  ASSERT_TRUE(chain) << error_chain_text(chain.error());
  EXPECT_EQ(dirs(*chain), (std::vector<std::string>{"", "unlisted/"}));
}

// A Directory section's Require rules are split off into one any-of group; the groups of the
// policies on the way combine by AuthMerging.
TEST(DirectoryPolicies, RequireRulesSplitAndCompose) {
  TempDir tmp;
  tmp.mkdir("site/docs");
  const std::string root = fs::canonical(tmp.path() / "site").string();
  // The text ends up in three places: the bare Require lines in requirement_file, Options
  // FollowSymLinks in follow_symlinks_file, and the Files block and the Header line in
  // access_file.
  OpenedDirectoryPolicy outer = opened(
      root,
      "Require ip 10.0.0.0/8\nRequire all denied\n<Files secret>\nRequire all denied\nRequire valid-user\n</Files>\n"
      "Options FollowSymLinks\nHeader set X y\n",
      root);
  ASSERT_TRUE(outer.requirement_file);
  EXPECT_FALSE(outer.requirement_file->parsed);
  const Requirement& group = outer.requirement_file->requirements.at(0).requirement;
  ASSERT_EQ(group.kind, Requirement::Kind::AnyOf);
  ASSERT_EQ(group.members.size(), 2u);
  // The denial comes first although it is written second, so members do not follow the order of
  // the text.
  EXPECT_EQ(group.members[0].kind, Requirement::Kind::AllDenied);
  EXPECT_EQ(group.members[1].kind, Requirement::Kind::Ip);
  // What stays: the Files-scoped rules, and the denied file as a rule of its own.
  EXPECT_FALSE(outer.access_file->deny_all);
  ASSERT_EQ(outer.access_file->requirements.size(), 2u);
  EXPECT_EQ(outer.access_file->requirements[0].requirement.kind, Requirement::Kind::ValidUser);
  EXPECT_EQ(outer.access_file->requirements[1].requirement.kind, Requirement::Kind::AllDenied);
  // The literal name becomes an anchored pattern: it matches "secret" but not "secrets".
  EXPECT_EQ(outer.access_file->requirements[1].files->source, "^secret$");
  EXPECT_FALSE(outer.access_file->follow_symlinks);
  ASSERT_TRUE(outer.follow_symlinks_file);
  EXPECT_EQ(outer.follow_symlinks_file->follow_symlinks, true);
  EXPECT_EQ(outer.access_file->header_edits.size(), 1u);
  // Without a Require rule the pointer stays empty, and the policy has no group to combine.
  EXPECT_FALSE(opened(root, "Header set X y\n", root).requirement_file);

  struct Case {
    AuthMerging merging;
    Requirement::Kind kind;
  };
  // Off lets the docs group replace the outer one, And demands both groups, and Or accepts either.
  for (const Case& c : {Case{AuthMerging::Off, Requirement::Kind::ValidUser},
                        Case{AuthMerging::And, Requirement::Kind::AllOf}, Case{AuthMerging::Or, Requirement::Kind::AnyOf}}) {
    SiteEntry site = make_site(tmp.path() / "site");
    site.directory_policies.push_back(opened(root, "Require ip 10.0.0.0/8\n", root));
    site.directory_policies.push_back(opened(root + "/docs", "Require valid-user\n", root, std::nullopt, std::nullopt, c.merging));
    auto chain = load_directory_chain(site, "/docs/x");
    ASSERT_TRUE(chain);
    // The two policies, then the composed requirement.
    ASSERT_EQ(chain->size(), 3u);
    // The site has no .htaccess files, so index 2 directly follows the two policy entries.
    const AccessFile& composed = *chain->at(2).access_file;
    EXPECT_FALSE(composed.parsed);
    const Requirement& top = composed.requirements.at(0).requirement;
    // The any-of here is the docs group itself. Or also yields AnyOf at the top, so the first
    // member is what tells the two apart.
    if (c.merging == AuthMerging::Off) {
      EXPECT_EQ(top.kind, Requirement::Kind::AnyOf);
      EXPECT_EQ(top.members.at(0).kind, Requirement::Kind::ValidUser);
      continue;
    }
    ASSERT_EQ(top.kind, c.kind);
    ASSERT_EQ(top.members.size(), 2u);
    // A merged requirement refers to each policy's group through a Shared member, so the rules lie
    // one step further down, behind shared. The outer policy comes first.
    ASSERT_EQ(top.members[0].kind, Requirement::Kind::Shared);
    EXPECT_EQ(top.members[0].shared->members.at(0).kind, Requirement::Kind::Ip);
    EXPECT_EQ(top.members[1].shared->members.at(0).kind, Requirement::Kind::ValidUser);
    // Outside docs only the outer policy applies.
    auto at_root = load_directory_chain(site, "/x");
    ASSERT_TRUE(at_root);
    // The docs policy is not on the way to /x, so the last entry is the outer group alone, with no
    // merging level above its Ip rule.
    EXPECT_EQ(at_root->back().access_file->requirements.at(0).requirement.members.at(0).kind, Requirement::Kind::Ip);
  }
}

}  // namespace
}  // namespace kestro
