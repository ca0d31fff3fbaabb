// The memo of missing paths against a real tree: what it records, and that every change to the
// tree made before a lookup is seen by that lookup, with the budget of watched directories spent
// or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/net.hpp"
#include "net/socket_pair.hpp"
#include "request/missing_paths.hpp"
#include "request/request.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class MissingPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = fs::canonical(dir_.mkdir("site"));
    root_ = std::move(*open_directory(root_path_.string()));
    identity_ = file_facts(root_)->identity;
    set_missing_paths_watch_budget(1024);
  }
  void TearDown() override { set_missing_paths_watch_budget(1024); }

  // One try of file work, as a new request makes it: the queued notices are read first.
  bool known(std::string_view relative) { return known_in(identity_, relative); }
  static bool known_in(const FileIdentity& identity, std::string_view relative) {
    missing_paths_new_request(loop_turn(nullptr, false, false));
    CachedFileWork scope;
    return known_missing(identity, relative);
  }
  // Looks the path up as the pipeline does (inline from the kernel's caches, else once more
  // where it may wait, which warms them) and lets the memo record it when it is missing.
  void look_up(std::string_view relative) { look_up_in(root_, identity_, relative); }
  static void look_up_in(const DirectoryHandle& root, const FileIdentity& identity, std::string_view relative) {
    missing_paths_new_request(loop_turn(nullptr, false, false));
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        CachedFileWork scope;
        if (known_missing(identity, relative)) return;
        Result<FileFacts> facts = file_facts_beneath(root, relative);
        if (!facts && facts.error().os_code() == ENOENT) note_missing(root, identity, relative);
        if (!scope.would_block()) return;
      }
      (void)file_facts_beneath(root, relative);
    }
  }
  bool learns(std::string_view relative) {
    look_up(relative);
    return known(relative);
  }
  fs::path site(std::string_view relative) const { return root_path_ / relative; }

  TempDir dir_;
  fs::path root_path_;
  DirectoryHandle root_;
  FileIdentity identity_;
};

TEST_F(MissingPathsTest, RecordsOnlyWhatIsMissing) {
  dir_.write("site/a/b/page.txt", "x");
  dir_.write("outside/c/page.txt", "x");
  fs::create_symlink(site("a"), site("link"));
  fs::create_symlink(site("nowhere"), site("dangling"));
  fs::create_symlink(dir_.path() / "outside" / "c", site("out"));
  struct Case {
    std::string_view relative;
    bool recorded;
  };
  const Case cases[] = {
      {".htaccess", true},
      {"a/.htaccess", true},
      {"a/b/.htaccess", true},
      {"a/b/index.html", true},
      {"missing/deeper/.htaccess", true},  // the first missing name answers for all below
      {"missing/other.txt", true},
      {"a/b/page.txt", false},             // exists
      {"a/b/page.txt/x", false},           // not a directory
      {"link/.htaccess", false},           // through a link: not vouched for
      {"dangling", false},                 // a link that leads nowhere is an entry
      {"out/.htaccess", false},
      {"a/../a/.htaccess", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    EXPECT_EQ(learns(c.relative), c.recorded);
  }
  // Outside a scope (the blocking pool) it never answers.
  EXPECT_FALSE(known_missing(identity_, ".htaccess"));
}

TEST_F(MissingPathsTest, EveryChangeIsSeenByTheNextLookup) {
  using Step = std::function<void(TempDir&, const fs::path&)>;
  struct Case {
    std::string name;
    Step prepare;
    std::vector<std::string> learnt;         // learnt missing before the change
    Step change;
    std::vector<std::string> remembered;     // still known missing after it
  };
  const std::vector<Case> cases = {
      {"created in its own directory", [](TempDir& d, const fs::path&) { d.mkdir("site/d1"); },
       {"d1/.htaccess", "d1/x.txt"}, [](TempDir& d, const fs::path&) { d.write("site/d1/.htaccess", "#\n"); },
       {"d1/x.txt"}},
      {"created by a rename", [](TempDir& d, const fs::path&) { d.mkdir("site/d2"); }, {"d2/.htaccess"},
       [](TempDir& d, const fs::path& s) {
         d.write("site/d2/tmp", "#\n");
         fs::rename(s / "d2" / "tmp", s / "d2" / ".htaccess");
       },
       {}},
      {"removed and made again", [](TempDir& d, const fs::path& s) { fs::remove(d.write("site/d8/x.gz", "x")); (void)s; },
       {"d8/x.gz"}, [](TempDir& d, const fs::path&) { d.write("site/d8/x.gz", "y"); }, {}},
      {"a missing directory made, then a file in it", [](TempDir&, const fs::path&) {},
       {"d3/new/page.txt", "d3/.htaccess"}, [](TempDir& d, const fs::path&) { d.write("site/d3/new/page.txt", "x"); },
       {}},
      {"a parent directory renamed away and another put in its place",
       [](TempDir& d, const fs::path&) { d.mkdir("site/d4/sub"); }, {"d4/sub/.htaccess", "d4/.htaccess"},
       [](TempDir& d, const fs::path& s) {
         fs::rename(s / "d4", s / "d4-old");
         d.write("site/d4/sub/.htaccess", "#\n");
       },
       {}},
      {"a directory renamed over an empty one", [](TempDir& d, const fs::path&) { d.mkdir("site/d5/empty"); },
       {"d5/empty/.htaccess", "d5/empty/page.txt"},
       [](TempDir& d, const fs::path& s) {
         d.write("site/d5/full/.htaccess", "#\n");
         d.write("site/d5/full/page.txt", "x");
         fs::rename(s / "d5" / "full", s / "d5" / "empty");
       },
       {}},
      {"a link put where a directory was", [](TempDir& d, const fs::path&) { d.mkdir("site/d6/sub"); },
       {"d6/sub/.htaccess"},
       [](TempDir& d, const fs::path& s) {
         d.write("site/d6-real/sub/.htaccess", "#\n");
         fs::rename(s / "d6", s / "d6-old");
         fs::create_symlink(s / "d6-real", s / "d6");
       },
       {}},
      {"a dangling link made at the name", [](TempDir& d, const fs::path&) { d.mkdir("site/d7"); }, {"d7/x.gz"},
       [](TempDir&, const fs::path& s) { fs::create_symlink(s / "nowhere", s / "d7" / "x.gz"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(dir_, root_path_);
    for (const std::string& relative : c.learnt) EXPECT_TRUE(learns(relative)) << relative;
    c.change(dir_, root_path_);
    for (const std::string& relative : c.learnt) {
      const bool remembered = std::find(c.remembered.begin(), c.remembered.end(), relative) != c.remembered.end();
      const bool known_now = known(relative);
      EXPECT_EQ(known_now, remembered) << relative;
      if (known_now) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(site(relative)))) << relative;
      }
    }
  }
}

// A file asked about again and again while it comes and goes, beside a sibling directory's file
// and one level up: each answer is about the very path asked, whatever was asked just before.
TEST_F(MissingPathsTest, FilesAskedAboutAgainFollowTheirChanges) {
  dir_.write("site/a/b/f.txt", "x");
  dir_.write("site/a/c/f.txt", "x");
  ASSERT_TRUE(learns("a/b/.htaccess"));
  ASSERT_TRUE(learns("a/c/.htaccess"));
  ASSERT_TRUE(learns("a/g.txt"));
  struct Step {
    std::string name;
    std::function<void()> change;
    bool b_file, c_file;  // a/b/f.txt, a/c/f.txt known missing
  };
  const std::vector<Step> steps = {
      {"all there", [] {}, false, false},
      {"a/b/f.txt removed and looked up",
       [&] {
         fs::remove(site("a/b/f.txt"));
         look_up("a/b/f.txt");
       },
       true, false},
      {"a/c/f.txt removed and looked up",
       [&] {
         fs::remove(site("a/c/f.txt"));
         look_up("a/c/f.txt");
       },
       true, true},
      {"a/b/f.txt made again", [&] { dir_.write("site/a/b/f.txt", "y"); }, false, true},
      {"a/c renamed away", [&] { fs::rename(site("a/c"), site("a/c-old")); }, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(known("a/b/f.txt"), step.b_file);
      EXPECT_EQ(known("a/c/f.txt"), step.c_file);
      EXPECT_TRUE(known("a/g.txt"));
      EXPECT_TRUE(known("a/b/.htaccess"));
      EXPECT_EQ(known("a/b/f.txt/x"), step.b_file);  // a missing name answers for all below
    }
  }
}

// Lookups alternate between two sites' roots, and a root's own record is dropped (the root moved)
// between lookups: each answer is about the root asked for, as the records stand.
TEST_F(MissingPathsTest, AnswersFollowTheRootAskedAboutAndItsRecord) {
  const fs::path other_path = fs::canonical(dir_.mkdir("other"));
  DirectoryHandle other = std::move(*open_directory(other_path.string()));
  const FileIdentity other_identity = file_facts(other)->identity;
  const auto known_in_other = [&](std::string_view relative) { return known_in(other_identity, relative); };
  EXPECT_TRUE(learns("x.txt"));
  look_up_in(other, other_identity, "y.txt");
  struct Case {
    bool in_other;
    std::string_view relative;
    bool missing;
  };
  const Case cases[] = {{false, "x.txt", true}, {true, "x.txt", false}, {true, "y.txt", true},
                        {false, "y.txt", false}, {false, "x.txt", true}, {true, "y.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in_other ? "other/" : "site/") + std::string(c.relative));
    EXPECT_EQ(c.in_other ? known_in_other(c.relative) : known(c.relative), c.missing);
  }
  // The root moves away (its record goes with everything below) and the name appears in it.
  fs::rename(root_path_, dir_.path() / "site-moved");
  dir_.write("site-moved/x.txt", "x");
  EXPECT_FALSE(known("x.txt"));
  EXPECT_TRUE(known_in_other("y.txt"));
}

// The figures of a net::Loop, as a server thread hands them with the requests its loop serves.
LoopFigures figures_of(net::Loop& loop, std::uint64_t serial) {
  LoopFigures figures;
  figures.waits = &loop.counters().waits;
  figures.watch_reports = &loop.counters().watch_reports;
  figures.bytes_received = &loop.counters().bytes_received;
  figures.watch = [](void* events, int fd) noexcept { return static_cast<net::Loop*>(events)->watch(fd); };
  figures.loop = &loop;
  figures.serial = serial;
  return figures;
}

// Requests served by a net::Loop whose waits report the memo's notices: one that arrived before
// the loop's last wait returned (marked), or whose bytes the loop counted, is answered without
// reading the notices while the loop's figures tell that the last read came after it arrived,
// and sees every change made before it arrived whenever they do not: a wait reported the
// notices or could have missed them, bytes were received since, or the figures are another
// loop's (equal as they may be) or no loop's.
TEST_F(MissingPathsTest, RequestsSeeEveryChangeTheirLoopCouldHaveReported) {
  struct Held {
    std::vector<net::NetPair> pairs;
    std::vector<net::Socket> sockets;
  };
  struct Case {
    const char* name;
    bool marked;
    bool counted;
    std::function<void(net::Loop&, Held&)> before;  // before the change
    // After the change, before the request: what names the request's loop in its turn.
    std::function<const LoopFigures*(net::Loop&, const LoopFigures&, std::uint64_t synced_waits)> between;
  };
  const auto nothing = [](net::Loop&, Held&) {};
  std::optional<net::Loop> other;
  LoopFigures other_figures;
  const Case cases[] = {
      {"marked, a wait of the loop", true, false, nothing,
       [](net::Loop& loop, const LoopFigures& figures, std::uint64_t) {
         loop.poll();
         return &figures;
       }},
      // New sockets are reported writable, more of them than one wait takes, and ahead of the
      // change: the one wait leaves the notices' report for the next.
      {"marked, a wait that fills its room for reports", true, false,
       [](net::Loop& loop, Held& held) {
         held.pairs = std::vector<net::NetPair>(300);
         for (net::NetPair& pair : held.pairs) held.sockets.push_back(*net::Socket::adopt(loop, pair.ours));
       },
       [](net::Loop& loop, const LoopFigures& figures, std::uint64_t) {
         loop.run_turn();
         return &figures;
       }},
      {"counted, bytes received on the loop", false, true, nothing,
       [](net::Loop& loop, const LoopFigures& figures, std::uint64_t) {
         loop.count_received(1);
         return &figures;
       }},
      // Another loop, made after the last read, whose waits figure equals the one taken then.
      {"marked, another loop with the same figure", true, false, nothing,
       [&](net::Loop&, const LoopFigures& figures, std::uint64_t synced_waits) {
         other.emplace();
         while (other->counters().waits < synced_waits) other->run_turn();
         EXPECT_EQ(other->counters().waits, synced_waits);
         other_figures = figures_of(*other, figures.serial + 1);
         return &other_figures;
       }},
      {"marked, no loop", true, false, nothing, [](net::Loop&, const LoopFigures&, std::uint64_t) {
         return static_cast<const LoopFigures*>(nullptr);
       }},
      {"counted, no loop", false, true, nothing, [](net::Loop&, const LoopFigures&, std::uint64_t) {
         return static_cast<const LoopFigures*>(nullptr);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = "m" + std::to_string(++n);
    dir_.mkdir("site/" + directory);
    std::thread([&] {
      net::Loop loop;
      const LoopFigures figures = figures_of(loop, 100 + static_cast<std::uint64_t>(n));
      const auto request = [this](const LoopFigures* loop_figures, bool marked, bool counted,
                                  const std::string& relative) {
        missing_paths_new_request(loop_turn(loop_figures, marked, counted));
        CachedFileWork scope;
        return known_missing(identity_, relative);
      };
      loop.poll();
      ASSERT_TRUE(learns(directory + "/.htaccess"));
      ASSERT_TRUE(learns(directory + "/x.txt"));
      // The first request the loop serves reads the notices, and has the loop report them.
      EXPECT_TRUE(request(&figures, c.marked, c.counted, directory + "/x.txt"));
      const std::uint64_t synced_waits = loop.counters().waits;
      loop.poll();
      loop.poll();
      if (c.marked) {
        // Nothing changed: no wait found the notices queued, and a marked request reads nothing.
        const auto before = testing::thread_read_calls();
        const auto idle = testing::thread_read_calls() - before;
        EXPECT_TRUE(request(&figures, true, false, directory + "/.htaccess"));
        EXPECT_EQ(testing::thread_read_calls() - before, 2 * idle) << "the notices were read though no wait reported any";
      } else {
        // Nothing received since the last read: a counted request reads nothing.
        loop.count_received(5);
        EXPECT_TRUE(request(&figures, false, true, directory + "/.htaccess"));
        const auto before = testing::thread_read_calls();
        const auto idle = testing::thread_read_calls() - before;
        EXPECT_TRUE(request(&figures, false, true, directory + "/.htaccess"));
        EXPECT_EQ(testing::thread_read_calls() - before, 2 * idle) << "the notices were read though nothing was received";
      }
      Held held;
      c.before(loop, held);
      dir_.write("site/" + directory + "/.htaccess", "#\n");
      const LoopFigures* turn_loop = c.between(loop, figures, synced_waits);
      EXPECT_FALSE(request(turn_loop, c.marked, c.counted, directory + "/.htaccess"));
      EXPECT_TRUE(request(turn_loop, c.marked, c.counted, directory + "/x.txt"));
      // An unmarked, uncounted request reads the notices whatever the loop did.
      dir_.write("site/" + directory + "/x.txt", "#\n");
      EXPECT_FALSE(request(&figures, false, false, directory + "/x.txt"));
      other.reset();
    }).join();
  }
}

// The index names of a directory asked together: the answer is each name's own, asked again and
// again, through changes to the tree (in that directory and elsewhere), for other directories,
// other roots and other lists, also a list made anew where a freed one lay.
TEST_F(MissingPathsTest, NamesOfADirectoryAreKnownTogetherAsEachAlone) {
  using Names = std::shared_ptr<const std::vector<std::string>>;
  const auto list = [](std::vector<std::string> names) { return std::make_shared<const std::vector<std::string>>(std::move(names)); };
  const fs::path other_path = fs::canonical(dir_.mkdir("other"));
  DirectoryHandle other = std::move(*open_directory(other_path.string()));
  const FileIdentity other_identity = file_facts(other)->identity;
  const auto known_names = [](const FileIdentity& root, std::string_view directory, const Names& names) {
    missing_paths_new_request(loop_turn(nullptr, false, false));
    CachedFileWork scope;
    return known_missing_names(root, directory, names);
  };
  // Each name alone, as the memo answers it now.
  const auto each_known = [this](const FileIdentity& root, std::string_view directory, const Names& names) {
    if (names->empty()) return false;
    for (const std::string& name : *names)
      if (!known_in(root, std::string(directory) + name)) return false;
    return true;
  };
  dir_.mkdir("site/docs");
  dir_.mkdir("site/elsewhere");
  const Names index = list({"index.html", "index.php"});
  for (const char* relative : {"index.html", "index.php", "docs/index.html", "docs/index.php", "elsewhere/x.txt"})
    ASSERT_TRUE(learns(relative)) << relative;
  look_up_in(other, other_identity, "index.html");
  Names spare = list({"index.html", "index.php"});
  struct Ask {
    std::string_view directory;
    bool in_other;
    const Names* names;
  };
  const Names single = list({"index.html"});
  const Names unknown = list({"index.html", "default.htm"});
  const Names empty = list({});
  const Ask asks[] = {{"", false, &index},      {"", false, &index},       {"docs/", false, &index},
                      {"", false, &index},      {"", false, &spare},       {"", false, &single},
                      {"", false, &unknown},    {"", true, &index},        {"", true, &single},
                      {"docs/", false, &empty}, {"nowhere/", false, &index}, {"", false, &index}};
  const auto ask_all = [&](const char* when) {
    for (const Ask& a : asks) {
      SCOPED_TRACE(std::string(when) + ": " + (a.in_other ? "other/" : "site/") + std::string(a.directory) + " " +
                   std::to_string((*a.names)->size()));
      const FileIdentity& root = a.in_other ? other_identity : identity_;
      const bool expected = each_known(root, a.directory, *a.names);
      EXPECT_EQ(known_names(root, a.directory, *a.names), expected);
      EXPECT_EQ(known_names(root, a.directory, *a.names), expected);
    }
  };
  ask_all("learnt");
  EXPECT_TRUE(known_names(identity_, "", index));
  // A change elsewhere drops a record but not these.
  dir_.write("site/elsewhere/x.txt", "x");
  ask_all("a change elsewhere");
  EXPECT_TRUE(known_names(identity_, "", index));
  // One of the names appears.
  dir_.write("site/index.php", "<?php\n");
  ask_all("index.php made");
  EXPECT_FALSE(known_names(identity_, "", index));
  EXPECT_TRUE(known_names(identity_, "", single));
  // A list freed and another made, perhaps at the same address, with a name that exists.
  EXPECT_TRUE(known_names(identity_, "docs/", spare));
  spare.reset();
  dir_.write("site/docs/home.html", "x");
  spare = list({"index.html", "home.html"});
  EXPECT_FALSE(known_names(identity_, "docs/", spare));
  // The directory is renamed away and made again with an index file in it.
  EXPECT_TRUE(known_names(identity_, "docs/", index));
  fs::rename(site("docs"), site("docs-old"));
  dir_.write("site/docs/index.html", "x");
  EXPECT_FALSE(known_names(identity_, "docs/", index));
  ask_all("docs replaced");
  // Outside a scope (the blocking pool) it never answers.
  EXPECT_FALSE(known_missing_names(identity_, "", single));
}

// One name at every level of a path (the access files on the way), asked together: the answer
// is each level's own, through changes at one level, elsewhere, and for another root.
TEST_F(MissingPathsTest, NameAtEachLevelIsKnownTogetherAsEachAlone) {
  const fs::path other_path = fs::canonical(dir_.mkdir("other"));
  DirectoryHandle other = std::move(*open_directory(other_path.string()));
  const FileIdentity other_identity = file_facts(other)->identity;
  dir_.mkdir("site/a/b");
  dir_.mkdir("site/c");
  // "m" is missing as a whole: every path through it is, at any depth.
  for (const char* relative : {".htaccess", "a/.htaccess", "a/b/.htaccess", "c/x.txt", "m/.htaccess"})
    ASSERT_TRUE(learns(relative)) << relative;
  look_up_in(other, other_identity, ".htaccess");
  struct Ask {
    std::string_view key;
    std::vector<std::string_view> levels;
    bool in_other;
  };
  const std::vector<Ask> asks = {{"/", {}, false},         {"/a/", {"a"}, false},      {"/a/b/", {"a", "b"}, false},
                                 {"/a/b/", {"a", "b"}, false}, {"/", {}, true},          {"/a/", {"a"}, true},
                                 {"/c/", {"c"}, false},     {"/x/y/", {"x", "y"}, false}, {"/", {}, false},
                                 {"/m/", {"m"}, false},     {"/m/n/o/", {"m", "n", "o"}, false},
                                 {"/a/m/", {"a", "m"}, false}, {"/a/../", {"a", ".."}, false},
                                 {"/m/../", {"m", ".."}, false}, {"/a//b/", {"a", "", "b"}, false}};
  const auto ask_all = [&](const char* when) {
    for (const Ask& a : asks) {
      SCOPED_TRACE(std::string(when) + ": " + (a.in_other ? "other" : "site") + std::string(a.key));
      const FileIdentity& root = a.in_other ? other_identity : identity_;
      bool expected = known_in(root, ".htaccess");
      std::string level;
      for (std::string_view name : a.levels) {
        level.append(name).push_back('/');
        expected = expected && known_in(root, level + ".htaccess");
      }
      for (int ask = 0; ask < 2; ++ask) {
        missing_paths_new_request(loop_turn(nullptr, false, false));
        CachedFileWork scope;
        EXPECT_EQ(known_missing_at_each_level(root, a.levels, ".htaccess"), expected);
      }
    }
  };
  // Asked for one path just before a change on it, the next answer sees the change.
  const auto known_levels = [this](std::span<const std::string_view> levels, std::string_view name = ".htaccess") {
    missing_paths_new_request(loop_turn(nullptr, false, false));
    CachedFileWork scope;
    return known_missing_at_each_level(identity_, levels, name);
  };
  const std::vector<std::string_view> a_b = {"a", "b"};
  ask_all("learnt");
  EXPECT_TRUE(known_levels(a_b));
  // What is remembered of a directory is about the name asked, not any other.
  EXPECT_FALSE(known_levels(a_b, "never-looked-up"));
  EXPECT_TRUE(known_levels(a_b));
  dir_.write("site/c/x.txt", "x");
  EXPECT_TRUE(known_levels(a_b));
  ask_all("a change elsewhere");
  EXPECT_TRUE(known_levels(a_b));
  dir_.write("site/a/b/.htaccess", "#\n");
  EXPECT_FALSE(known_levels(a_b));
  ask_all("a/b/.htaccess made");
  EXPECT_TRUE(known_levels({}));
  dir_.write("site/.htaccess", "#\n");
  EXPECT_FALSE(known_levels({}));
  ask_all(".htaccess made");
  const std::vector<std::string_view> levels = {"a"};
  EXPECT_FALSE(known_missing_at_each_level(identity_, levels, ".htaccess"));  // outside a scope
}

// Paths many directories deep, below an ordinary root and one whose identity's bytes hold a '/':
// every way of asking finds each level's record as it was made, before and after a change at one
// level.
TEST_F(MissingPathsTest, DeepPathsAreKnownBelowEveryRoot) {
  struct Root {
    std::string name;
    DirectoryHandle handle;
    FileIdentity identity;
  };
  std::vector<Root> roots;
  roots.push_back({"site", std::move(root_), identity_});
  // Directories made until one's device and inode bytes hold a '/'.
  for (int i = 0; i < 2048 && roots.size() < 2; ++i) {
    const fs::path path = fs::canonical(dir_.mkdir("r" + std::to_string(i)));
    DirectoryHandle handle = std::move(*open_directory(path.string()));
    const FileIdentity identity = file_facts(handle)->identity;
    const bool slash = std::memchr(&identity.device, '/', sizeof identity.device) != nullptr ||
                       std::memchr(&identity.inode, '/', sizeof identity.inode) != nullptr;
    if (slash) roots.push_back({"r" + std::to_string(i), std::move(handle), identity});
  }
  ASSERT_EQ(roots.size(), 2u) << "no directory's identity holds a '/'";
  const std::vector<std::string_view> levels = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  const auto index = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"index.html"});
  for (Root& root : roots) {
    SCOPED_TRACE(root.name);
    std::string deep;  // "a/b/.../l/"
    for (std::string_view level : levels) deep.append(level).push_back('/');
    dir_.mkdir(root.name + "/" + deep);
    std::vector<std::string> paths = {".htaccess", deep + "index.html", deep + "gone/x.txt"};
    for (std::size_t l = 1; l <= levels.size(); ++l) paths.push_back(deep.substr(0, 2 * l) + ".htaccess");
    for (const std::string& path : paths) {
      look_up_in(root.handle, root.identity, path);
      EXPECT_TRUE(known_in(root.identity, path)) << path;
    }
    const auto ask_together = [&] {
      missing_paths_new_request(loop_turn(nullptr, false, false));
      CachedFileWork scope;
      return std::pair(known_missing_at_each_level(root.identity, levels, ".htaccess"),
                       known_missing_names(root.identity, deep, index));
    };
    EXPECT_EQ(ask_together(), std::pair(true, true));
    // An access file seven levels down: that level alone is no longer known.
    dir_.write(root.name + "/" + deep.substr(0, 14) + ".htaccess", "#\n");
    EXPECT_EQ(ask_together(), std::pair(false, true));
    for (const std::string& path : paths) EXPECT_EQ(known_in(root.identity, path), path != deep.substr(0, 14) + ".htaccess") << path;
  }
  root_ = std::move(roots.front().handle);
}

TEST_F(MissingPathsTest, SpentWatchBudgetFallsBackToLookups) {
  dir_.write("site/a/b/page.txt", "x");
  set_missing_paths_watch_budget(2);  // the root and one directory
  EXPECT_TRUE(learns("x.txt"));
  EXPECT_TRUE(learns("a/.htaccess"));
  EXPECT_FALSE(learns("a/b/.htaccess"));  // a third directory: not recorded, looked up each time
  dir_.write("site/a/b/.htaccess", "#\n");
  EXPECT_FALSE(known("a/b/.htaccess"));
  dir_.write("site/a/.htaccess", "#\n");
  dir_.write("site/x.txt", "x");
  EXPECT_FALSE(known("a/.htaccess"));
  EXPECT_FALSE(known("x.txt"));

  set_missing_paths_watch_budget(0);  // nothing can be watched at all
  EXPECT_FALSE(learns("y.txt"));
}

}  // namespace
}  // namespace kestro
