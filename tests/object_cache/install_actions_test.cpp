// The install and ini actions through the built binary: the loopback mirror origins serve a module
// catalog signed with the test key and module archives zipped at test time from the real test
// extension; the PHP CLI is the shim that reports PHP 8.5 over PHP 8.2, and PHP 8.2 itself loads
// the written INI fragment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "object_cache/kestrocache_peers.hpp"
#include "object_cache/object_cache.hpp"
#include "support/terminal.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MirrorOrigins;
using testing::RunResult;
using testing::TempDir;

// Goes into both test builds, the archive names and the expected slot name. The signed payload
// takes its version from the default argument of module_catalog_payload, which spells out the same
// text, so the two must change together.
constexpr const char* kInstallVersion = "0.3.4-dev";
// Compared as the whole of standard error after "Error: ", while the lock message below is matched
// as a prefix in the table of failures.
constexpr const char* kAlreadyInstalled = "KestroCache slot already exists; installed files are never overwritten";
constexpr const char* kInstallLockHeld = "another KestroCache manager holds this root (remove a stale lock only after confirming)";

// The PHP 8.5 shim with its Runtime, and the test extension built twice: as it should be, and
// reporting the "shared" backend.
struct InstallBuilds {
  // Owns the temporary directory in which the shim and both modules lie, so the paths below are
  // good just as long as this object lives.
  testing::KestroCachePeers peers;
  std::string php85;
  // What inspect_php_cli read from the shim. The fixture copies its API numbers into every
  // artifact, so the catalog matches the PHP that the install action inspects, and the install
  // document must report this same runtime.
  Runtime runtime;
  std::string module;
  std::string shared_module;
};

// Returns the shared builds, or null when a tool is missing or a build failed. The fixture turns
// null into a skip.
const InstallBuilds* install_builds() {
  // The lambda runs once per process and its result is kept, null included, so the shim and the
  // two modules are not built again for each test. The object is never deleted, which keeps its
  // directory in place for later tests.
  static const InstallBuilds* made = []() -> const InstallBuilds* {
    // Checked before InstallBuilds is constructed, because the constructor of its peers already
    // derives "8.5.N" from the installed PHP 8.2.
    if (!testing::kestrocache_peers_present() || !testing::have_program("php-config8.2") ||
        !testing::have_program("python3"))
      return nullptr;
    auto* b = new InstallBuilds;
    b->php85 = b->peers.shim("php85");
    auto runtime = inspect_php_cli(b->php85, b->peers.home);
    // An uninspectable shim is recorded as a failure of the test that asked first. Returning null
    // alone would show up as nothing but a skip.
    if (!runtime) {
      ADD_FAILURE() << error_chain_text(runtime.error());
      return nullptr;
    }
    b->runtime = *runtime;
    b->module = (b->peers.tmp.path() / "kestrocache.so").string();
    b->shared_module = (b->peers.tmp.path() / "kestrocache-shared.so").string();
    // Both modules carry the same version and differ in the backend they report, so a refusal of
    // the shared one can't come from the version check.
    if (!testing::build_test_kestrocache_at(b->module, kInstallVersion) ||
        !testing::build_test_kestrocache_at(b->shared_module, kInstallVersion, {"KESTROCACHE_BACKEND=\"shared\""}))
      return nullptr;
    return b;
  }();
  return made;
}

// Every entry below `dir` with its content ("<dir>" for a directory, "-> target" for a link).
std::map<std::string, std::string> install_tree(const std::string& dir) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory iterator
  // happens to deliver.
  std::map<std::string, std::string> state;
  // A missing directory gives an empty map; without this return the iterator would throw.
  if (!fs::exists(dir)) return state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = entry.path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them: a link to a directory would
    // otherwise be recorded as "<dir>" and a changed target would go unnoticed.
    if (entry.is_symlink())
      state[relative] = "-> " + fs::read_symlink(entry.path()).string();
    else
      state[relative] = entry.is_directory() ? std::string("<dir>") : testing::read_file(entry.path());
  }
  return state;
}

// Lists the keys in the order in which the Json object iterates over them, which lets a test pin
// the first and last field of a printed document.
std::vector<std::string> document_key_order(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class MirrorOriginKestroCache : public ::testing::Test {
 protected:
  // Each test gets its own origins and temporary directory, so served paths and request counts
  // start afresh; the builds are the shared ones.
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    builds_ = install_builds();
    // GTEST_SKIP returns from SetUp here and the test body doesn't run, so no test sees null
    // builds_ or origins_.
    if (!builds_) GTEST_SKIP() << "php8.2, php-cgi8.2, php8.2-dev, cc or python3 missing";
    origins_ = std::make_unique<MirrorOrigins>();
    ::chmod(tmp_.path().c_str(), 0755);
    // Just a name at this point. The directory is not created, since one test checks that a
    // refused install doesn't create it either.
    root_ = (tmp_.path() / "cache").string();
  }

  // Zips `module` as ext/kestrocache.so with NOTICE.txt (and a link entry when asked), serves it at
  // /downloads/kestrocache/<file> and returns its artifact for the shim's PHP.
  Json artifact(const std::string& id, const std::string& module, bool link_entry = false) {
    const Runtime& r = builds_->runtime;
    // The id is part of the file name and so of the URL: "linux-link" gives
    // kestrocache-0.3.4-dev-linux-link.zip. Artifacts with different ids can therefore be served
    // side by side.
    const std::string file = "kestrocache-" + std::string(kInstallVersion) + "-" + id + ".zip";
    const fs::path archive = tmp_.path() / file;
    // The module is stored deflated and the notice uncompressed, so a good archive covers both
    // methods. For the link entry, create_system 3 marks Unix attributes, whose mode sits in the
    // upper 16 bits: 0o120777 is a symbolic link with mode 0777, and the entry's content is the
    // link's target.
    const RunResult zipped = testing::run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.write(sys.argv[2], 'ext/kestrocache.so', zipfile.ZIP_DEFLATED)\n"
         "    z.writestr('NOTICE.txt', 'KestroCache test build\\n')\n"
         "    if sys.argv[3] == 'link':\n"
         "        link = zipfile.ZipInfo('ext/current.so')\n"
         "        link.create_system = 3\n"
         "        link.external_attr = 0o120777 << 16\n"
         "        z.writestr(link, 'kestrocache.so')\n",
         archive.string(), module, link_entry ? "link" : "plain"});
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(zipped.exit_code, 0) << zipped.err;
    const std::string path = "/downloads/kestrocache/" + file;
    origins_->serve_file(path, archive);
    // Starts from the generic artifact, whose digests and size are placeholders, and overwrites
    // below what has to agree with the inspected PHP and with the archive just written.
    Json a = testing::module_artifact(id, r.runtime_arch, r.php_version, r.php_api);
    a["zend_extension_api"] = r.zend_extension_api;
    a["php_extension_build"] = r.php_extension_build;
    a["file"] = file;
    a["url"] = mirror_origins()[0] + path;
    // Size and sha256 describe the zip file, module_sha256 the module inside it. They are computed
    // after the archive has been written, so they hold for exactly the bytes served.
    a["bytes"] = fs::file_size(archive);
    a["sha256"] = to_hex(*sha256_file(archive));
    a["module_sha256"] = to_hex(*sha256_file(module));
    return a;
  }

  // Signs the artifacts under the given revision and serves them at the catalog's path. A later
  // call takes the place of the earlier catalog, on which the tests with several installs rely.
  void serve_catalog(const Json& artifacts, std::uint64_t revision) {
    origins_->serve(std::string(kModuleCatalogPath),
                    testing::signed_module_catalog(testing::module_catalog_payload(artifacts, revision)));
  }

  // Runs the built binary with the action and the root first and any further options behind them.
  RunResult kestro(const std::string& action, const std::string& root, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--kestrocache", action, "--kestrocache-root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::RunOptions options;
    // Up to two minutes, since one install covers a download, unpacking and several PHP processes.
    options.timeout = 120000ms;
    return testing::run_kestro(args, options);
  }

  // Takes extra by value because the PHP option is inserted in front of it; the caller's list
  // stays as it was.
  RunResult with_php(const std::string& action, const std::string& root, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--kestrocache-php", builds_->php85});
    return kestro(action, root, extra);
  }

  // No stage, probe directory or lock of a run is left in `root`.
  static void expect_no_run_entries(const std::string& root, const std::string& label) {
    // A root that was never created has nothing left over, and directory_iterator would throw on
    // it.
    if (!fs::exists(root)) return;
    // Looks at the top level of the root alone. The contents of the slots are compared through
    // install_tree instead.
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".stage-") || name.starts_with(".probe-") || name == kManagerLockName)
          << label << ": " << name;
    }
  }

  // The requests for module archives so far.
  std::size_t downloads() const {
    std::size_t count = 0;
    // Catalog requests are left out by the prefix, so an unchanged count proves that no archive
    // was fetched even though the catalog may have been.
    for (const auto& request : origins_->requests())
      if (request.path.starts_with("/downloads/kestrocache/")) ++count;
    return count;
  }

  // Declared before origins_ and therefore destroyed after it: the archives are still on disk
  // while the origins shut down.
  TempDir tmp_;
  // Borrowed from install_builds and not owned by the fixture.
  const InstallBuilds* builds_ = nullptr;
  std::unique_ptr<MirrorOrigins> origins_;
  std::string root_;
};

// One root is carried through install, repeated install, ini and status. The later steps compare
// with the slot name, the INI text and the tree taken from the first install, so their order
// matters.
TEST_F(MirrorOriginKestroCache, InstallIniAndStatusEndToEnd) {
  // The catalog gives the module digest in upper case: the slot, the documents and the ini
  // action's hashes all compare it in lower case.
  Json good = artifact("linux-x86_64", builds_->module);
  // Taken before the catalog's copy is changed to upper case; this is the spelling expected in the
  // documents, the receipt and the INI text.
  const std::string module_sha256 = good["module_sha256"];
  std::string upper = module_sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  good["module_sha256"] = upper;
  serve_catalog(Json::array({good}), 7);

  // Without the PHP CLI nothing is created, not even the root.
  const RunResult no_php = kestro("install", root_);
  EXPECT_EQ(no_php.exit_code, 1);
  EXPECT_EQ(no_php.err, "Error: install requires an explicit ordinary PHP CLI binary\n");
  EXPECT_FALSE(fs::exists(root_));

  const RunResult installed = with_php("install", root_);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // Standard error is empty because it isn't a terminal here; the console test below sees the
  // download progress on one.
  EXPECT_EQ(installed.err, "");
  const Json document = Json::parse(installed.out);
  const std::vector<std::string> keys = document_key_order(document);
  // The count together with the first and the last key pins the document's shape without spelling
  // out every field.
  ASSERT_EQ(keys.size(), 22u);
  EXPECT_EQ(keys.front(), "artifact_id");
  EXPECT_EQ(keys.back(), "stats_backend_scope");
  EXPECT_EQ(document["installed"], true);
  EXPECT_EQ(document["schema"], "kestrocache-install-result/1");
  for (const char* flag : {"php_ini_modified", "phprc_modified", "services_restarted"}) EXPECT_EQ(document[flag], false) << flag;
  // No --kestrocache-write-ini was given, so the text is only reported and no fragment is written.
  EXPECT_EQ(document["ini_fragment"], nullptr);
  EXPECT_EQ(document["catalog_revision"], 7);
  EXPECT_EQ(document["module_sha256"], module_sha256);
  EXPECT_EQ(document["module_version"], kInstallVersion);
  EXPECT_EQ(document["stats_backend"], "process_local");
  EXPECT_EQ(document["runtime"], runtime_to_json_value(builds_->runtime));

  // The root holds the one slot and nothing else.
  const std::string root = fs::canonical(root_).string();
  // Version, artifact id and the first 12 hex digits of the archive's sha256, not the module's. A
  // digest beginning 0123456789abcdef would give 0.3.4-dev-linux-x86_64-0123456789ab.
  const std::string name = std::string(kInstallVersion) + "-linux-x86_64-" + good["sha256"].get<std::string>().substr(0, 12);
  const std::string slot = root + "/slots/" + name;
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root)) top.push_back(entry.path().filename().string());
  // With "slots" as the only entry, the lock and the stage of the run are shown to be gone as
  // well.
  EXPECT_EQ(top, std::vector<std::string>{"slots"});
  std::vector<std::string> slots;
  for (const auto& entry : fs::directory_iterator(root + "/slots")) slots.push_back(entry.path().filename().string());
  EXPECT_EQ(slots, std::vector<std::string>{name});
  EXPECT_EQ(document["slot"], slot);
  EXPECT_EQ(document["module_path"], slot + "/payload/ext/kestrocache.so");
  EXPECT_EQ(document["notice_file"], slot + "/payload/NOTICE.txt");
  EXPECT_EQ(document["receipt"], slot + "/receipt.json");
  // Read back with the manager's own parser and compared with the printed document, since both
  // must record the same probe, backend and digests.
  const auto receipt = parse_receipt_json(testing::read_file(slot + "/receipt.json"));
  ASSERT_TRUE(receipt) << error_chain_text(receipt.error());
  EXPECT_EQ(load_probe_to_json_value(receipt->load_probe), document["load_probe"]);
  EXPECT_EQ(receipt->stats_backend, document["stats_backend"]);
  EXPECT_EQ(receipt->catalog_sha256, document["catalog_sha256"]);
  EXPECT_EQ(receipt->module_sha256, module_sha256);
  const std::string ini_text = document["ini_text"];
  // The whole text is compared, so a change to its wording, to the serving qualification or to the
  // path in the extension line shows here.
  EXPECT_EQ(ini_text, "; Generated by KestroHTTP kestrocache-cli: KestroCache 0.3.4-dev, artifact linux-x86_64, module sha256 " +
                          module_sha256 + ".\n; Enabled only after a signed, ABI-matched isolated CLI load probe. " +
                          std::string(kServingQualification) + ".\nextension=\"" + slot + "/payload/ext/kestrocache.so\"\n");

  // A repeat stops at the slot's name, before any download; PHP 8.2 itself is no PHP 8.5.
  const std::size_t downloaded = downloads();
  // The tree after the first install; it must still be the same after the refused installs and
  // after all runs of the ini action.
  const auto before = install_tree(root + "/slots");
  const RunResult again = with_php("install", root_);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: " + std::string(kAlreadyInstalled) + "\n");
  EXPECT_EQ(downloads(), downloaded);
  // The slot is already there, yet the refusal is about the PHP version, so that check comes
  // before the one for an existing slot.
  const RunResult php82 = kestro("install", root_, {"--kestrocache-php", "/usr/bin/php8.2"});
  EXPECT_EQ(php82.exit_code, 1);
  EXPECT_EQ(php82.err, "Error: " + std::string(testing::kNot85) + "\n");
  EXPECT_EQ(install_tree(root + "/slots"), before);
  expect_no_run_entries(root, "install");

  // The ini action, without and with a fragment; PHP 8.2 loads the module through the fragment.
  const RunResult shown = with_php("ini", root_);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const Json ini = Json::parse(shown.out);
  const std::vector<std::string> ini_keys = document_key_order(ini);
  ASSERT_EQ(ini_keys.size(), 13u);
  EXPECT_EQ(ini_keys.front(), "ini_fragment");
  EXPECT_EQ(ini_keys.back(), "stats_backend_scope");
  EXPECT_EQ(ini["ini_fragment"], nullptr);
  EXPECT_EQ(ini["ini_text"], ini_text);
  // The ini action reports the slot's bare name, whereas install reports its full path.
  EXPECT_EQ(ini["slot"], name);
  EXPECT_EQ(ini["schema"], "kestrocache-ini-result/1");
  EXPECT_EQ(ini["load_probe"], document["load_probe"]);
  for (const char* flag : {"php_ini_modified", "phprc_modified", "services_restarted"}) EXPECT_EQ(ini[flag], false) << flag;

  const fs::path conf = tmp_.mkdir("conf.d");
  const std::string fragment = (conf / "kestrocache.ini").string();
  const RunResult wrote = with_php("ini", root_, {"--kestrocache-write-ini", fragment});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  // The directory part comes back resolved and the file name as it was given.
  EXPECT_EQ(Json::parse(wrote.out)["ini_fragment"], fs::canonical(conf).string() + "/kestrocache.ini");
  EXPECT_EQ(testing::read_file(fragment), ini_text);
  testing::RunOptions scan;
  // PHP_INI_SCAN_DIR replaces the compiled-in scan directory, so the written fragment is the only
  // one PHP 8.2 scans. Comparing its output with exactly "loaded" also rules out a warning printed
  // beside it.
  scan.env["PHP_INI_SCAN_DIR"] = conf.string();
  const RunResult loaded =
      testing::run({"/usr/bin/php8.2", "-r", "echo extension_loaded('kestrocache') ? 'loaded' : 'absent';"}, scan);
  EXPECT_EQ(loaded.out, "loaded") << loaded.err;

  struct IniRefusal {
    std::string fragment;
    std::string error;
  };
  const std::vector<IniRefusal> refusals = {
      {fragment, "INI fragment already exists; existing configuration is never overwritten"},
      {(conf / "php.ini").string(), "INI fragment must be a new *.ini fragment, never php.ini or a SAPI main ini"},
      {(conf / "missing" / "k.ini").string(), "INI fragment directory must exist\n\nCaused by:\n    No such file or directory (os error 2)"},
  };
  // The same slot stays selectable in each run, so the fragment path is the one thing that can be
  // refused. The last case also pins the cause printed below the message.
  for (const auto& r : refusals) {
    const RunResult refused = with_php("ini", root_, {"--kestrocache-write-ini", r.fragment});
    EXPECT_EQ(refused.exit_code, 1) << r.fragment;
    EXPECT_EQ(refused.err, "Error: " + r.error + "\n");
  }
  EXPECT_EQ(testing::read_file(fragment), ini_text);
  EXPECT_EQ(install_tree(root + "/slots"), before);
  expect_no_run_entries(root, "ini");

  // Status needs no PHP CLI: it reports the slot as valid from the root alone.
  const RunResult status = kestro("status", root_);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json report = Json::parse(status.out);
  ASSERT_EQ(report["slots"].size(), 1u);
  EXPECT_EQ(report["slots"][0]["slot"], name);
  EXPECT_EQ(report["slots"][0]["valid"], true);
}

// Two installs under different roots are brought together by moving a directory, which yields two
// valid slots that tie on revision, version and module.
TEST_F(MirrorOriginKestroCache, TwoVerifiedSlotsOfOneRevisionAreAmbiguous) {
  serve_catalog(Json::array({artifact("linux-first", builds_->module)}), 7);
  // Run at a console: the download's progress on the terminal, only the document on standard output.
  testing::TerminalOptions at_console;
  // Only standard input is taken off the terminal. Progress goes to console.terminal(), while
  // console.out() has the document on its own and must parse as JSON.
  at_console.stdin_terminal = false;
  testing::TerminalSession console({testing::kestro_binary(), "--kestrocache", "install", "--kestrocache-root", root_,
                                    "--kestrocache-php", builds_->php85},
                                   at_console);
  ASSERT_EQ(console.wait(120s), std::optional<int>(0)) << console.terminal();
  // The leading carriage return redraws the progress on one line, and the final newline leaves the
  // cursor below it when the download ends.
  EXPECT_TRUE(console.terminal().starts_with("\rDownloading kestrocache-0.3.4-dev-linux-first.zip: ")) << console.terminal();
  EXPECT_TRUE(console.terminal().ends_with(" MiB\n")) << console.terminal();
  EXPECT_EQ(Json::parse(console.out())["artifact_id"], "linux-first");

  // Another catalog of the same revision, installed into another root with a fragment.
  serve_catalog(Json::array({artifact("linux-second", builds_->module)}), 7);
  const std::string other = (tmp_.path() / "other").string();
  const fs::path conf = tmp_.mkdir("conf.d");
  // Mixed case on purpose: the suffix .INI is accepted and the name is kept as spelled.
  const std::string fragment = (conf / "20-Kestro_Cache.INI").string();
  const RunResult second = with_php("install", other, {"--kestrocache-write-ini", fragment});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const Json document = Json::parse(second.out);
  EXPECT_EQ(document["ini_fragment"], fs::canonical(conf).string() + "/20-Kestro_Cache.INI");
  EXPECT_EQ(testing::read_file(fragment), document["ini_text"].get<std::string>());
  expect_no_run_entries(other, "second install");

  // Moved beside the first, the second slot still verifies: two candidates of revision 7.
  const std::string moved = root_ + "/slots/" + fs::path(document["slot"].get<std::string>()).filename().string();
  // Both roots lie below tmp_, so a plain rename suffices. The slot keeps its directory name,
  // which differs from the first one's by the artifact id.
  fs::rename(document["slot"].get<std::string>(), moved);
  const RunResult status = kestro("list", root_);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json listed = Json::parse(status.out);
  ASSERT_EQ(listed["slots"].size(), 2u);
  for (const Json& slot : listed["slots"]) EXPECT_EQ(slot["valid"], true) << slot.dump();
  // Neither slot can be preferred, so the action fails, prints no document and leaves no probe
  // directory behind.
  const RunResult ambiguous = with_php("ini", root_);
  EXPECT_EQ(ambiguous.exit_code, 1);
  EXPECT_EQ(ambiguous.err, "Error: ambiguous verified KestroCache slots for this PHP runtime\n");
  EXPECT_EQ(ambiguous.out, "");
  expect_no_run_entries(root_, "ini");
}

// One good install sets the baseline. Each case then serves an artifact with a new id, and so a
// new slot name, at revision 8, so that it can't simply stop at the slot that already exists.
TEST_F(MirrorOriginKestroCache, FailedInstallsLeaveTheSlotsAsTheyWere) {
  serve_catalog(Json::array({artifact("linux-x86_64", builds_->module)}), 7);
  const RunResult installed = with_php("install", root_);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const std::string root = fs::canonical(root_).string();
  const auto before = install_tree(root + "/slots");

  struct Failure {
    std::string name;
    // Called in the loop right before its run. Serving while the table is built would leave only
    // the last catalog in place for all cases.
    std::function<void()> serve;  // the catalog of the run
    std::vector<std::string> extra;
    std::string error;  // standard error begins with "Error: " and this
    bool lock = false;  // a lock file is present before and after
  };
  const std::vector<Failure> failures = {
      {"bad signature",
       [&] {
         // The signature is made over the payload plus one blank. It is thus a genuine signature
         // of the test key, but not one of the bytes that the envelope carries.
         const std::string payload = testing::module_catalog_payload(Json::array({artifact("linux-signed", builds_->module)}), 8).dump();
         origins_->serve(std::string(kModuleCatalogPath),
                         testing::envelope_document(kModuleCatalogSchema, base64_encode(payload),
                                                    base64_encode(testing::sign_with_test_key(payload + " "))));
       },
       {}, "KestroCache catalog signature verification failed"},
      {"PHP 8.4 artifact",
       [&] {
         // Only the declared version is changed; the archive and its digests stay good, and the
         // running PHP is still the 8.5 shim.
         Json a = artifact("linux-php84", builds_->module);
         a["php_version"] = "8.4.1";
         serve_catalog(Json::array({a}), 8);
       },
       {}, testing::kNot85},
      {"version pin",
       [&] { serve_catalog(Json::array({artifact("linux-pinned", builds_->module)}), 8); },
       {"--kestrocache-version", "0.3.5"}, "requested KestroCache version is not the signed catalog version 0.3.4-dev"},
      {"link entry",
       [&] { serve_catalog(Json::array({artifact("linux-link", builds_->module, true)}), 8); },
       {}, "KestroCache archives may contain only ordinary stored/deflated files and directories"},
      {"shared backend",
       [&] { serve_catalog(Json::array({artifact("linux-shared", builds_->shared_module)}), 8); },
       {}, "kestrocache_stats() did not report an authoritative supported backend"},
      {"lock present",
       [&] { serve_catalog(Json::array({artifact("linux-locked", builds_->module)}), 8); },
       {}, kInstallLockHeld, true},
  };
  const std::string lock = root + "/" + std::string(kManagerLockName);
  for (const auto& f : failures) {
    f.serve();
    // The temporary stream is closed at the end of the statement, so the lock file is complete
    // before the manager starts.
    if (f.lock) std::ofstream(lock) << "held elsewhere\n";
    const RunResult r = with_php("install", root_, f.extra);
    EXPECT_EQ(r.exit_code, 1) << f.name;
    EXPECT_EQ(r.out, "") << f.name;
    // A prefix is enough because some refusals go on to print their causes.
    EXPECT_TRUE(r.err.starts_with("Error: " + f.error)) << f.name << ": " << r.err;
    EXPECT_EQ(install_tree(root + "/slots"), before) << f.name;
    // A lock that belongs to someone else must survive the refused run unchanged. It is removed
    // here, before expect_no_run_entries, which would otherwise count it as left over.
    if (f.lock) {
      EXPECT_EQ(testing::read_file(lock), "held elsewhere\n");
      fs::remove(lock);
    }
    expect_no_run_entries(root, f.name);
  }
}


// ---------------------------------------------------------------------------------------------
// The INI fragment and the checks before any work

TEST(KestroCacheIniFragment, TextAndPathRules) {
  kestrocache_cli::Artifact artifact;
  artifact.id = "win-x64-nts";
  artifact.os = "windows";
  // Six letters and 58 zeros make the 64 hex digits of a sha256; the letters show that the
  // fragment prints the digest in lower case.
  artifact.module_sha256 = "ABCDEF" + std::string(58, '0');
  const std::string digest = "abcdef" + std::string(58, '0');
  // For a Windows artifact the backslashes of the path become forward slashes in the extension
  // line.
  EXPECT_EQ(*render_ini_fragment("0.3.4-dev", artifact, "C:\\slots\\s\\payload\\ext\\php_kestrocache.dll"),
            "; Generated by KestroHTTP kestrocache-cli: KestroCache 0.3.4-dev, artifact win-x64-nts, module sha256 " +
                digest + ".\n; Enabled only after a signed, ABI-matched isolated CLI load probe. " +
                std::string(kServingQualification) + ".\nextension=\"C:/slots/s/payload/ext/php_kestrocache.dll\"\n");
  // On Linux a backslash is an ordinary character of a file name, so it has to stay or the path
  // would name another file.
  artifact.os = "linux";
  EXPECT_TRUE(render_ini_fragment("1.0.0", artifact, "/srv/a\\b.so")->ends_with("extension=\"/srv/a\\b.so\"\n"));
  // A semicolon starts a comment in an INI file, so such a path is refused and not escaped.
  EXPECT_EQ(testing::refusal_of(render_ini_fragment("1.0.0", artifact, "/srv/a;b.so")),
            "KestroCache module path is not INI-safe Unicode");

  TempDir tmp;
  const fs::path conf = tmp.mkdir("conf.d");
  // Serves two cases: as a name that is taken, and as a parent that exists but is no directory.
  tmp.write("conf.d/taken.ini", "");
  // The target doesn't exist, so a check that follows links would call this name free. It must
  // count as taken all the same.
  fs::create_symlink(conf / "nowhere", conf / "dangling.ini");
  // A second way to the same directory; the accepted path has to come back with the link resolved.
  fs::create_symlink(conf, tmp.path() / "via");
  const std::string real = fs::canonical(conf).string();
  constexpr const char* kName = "INI fragment must be a new *.ini fragment, never php.ini or a SAPI main ini";
  constexpr const char* kUnsafe = "INI fragment path must be an absolute safe Unicode path";
  constexpr const char* kExists = "INI fragment already exists; existing configuration is never overwritten";
  struct Case {
    std::string path;
    std::string outcome;  // the fragment path, or the refusal
  };
  // Length is tested at its edge: 96 letters and ".ini" pass, 97 are refused. A semicolon, a quote
  // or invalid UTF-8 gives the path message and not the name message, whereas a blank is left to
  // the name rule.
  const std::vector<Case> cases = {
      {conf.string() + "/kestrocache.ini", real + "/kestrocache.ini"},
      {conf.string() + "/20-Kestro_Cache.INI", real + "/20-Kestro_Cache.INI"},
      {(tmp.path() / "via").string() + "/k.ini", real + "/k.ini"},
      {conf.string() + "/" + std::string(96, 'k') + ".ini", real + "/" + std::string(96, 'k') + ".ini"},
      {conf.string() + "/" + std::string(97, 'k') + ".ini", kName},
      {conf.string() + "/php.ini", kName},
      {conf.string() + "/PHP.INI", kName},
      {conf.string() + "/php-cli.ini", kName},
      {conf.string() + "/php-cgi.ini", kName},
      {conf.string() + "/.hidden.ini", kName},
      {conf.string() + "/cache.conf", kName},
      {conf.string() + "/a b.ini", kName},
      {"relative/k.ini", kUnsafe},
      {conf.string() + "/k;.ini", kUnsafe},
      {conf.string() + "/k\".ini", kUnsafe},
      {conf.string() + "/k\xff.ini", kUnsafe},
      {conf.string() + "/", "INI fragment needs a file name"},
      {conf.string() + "/..", "INI fragment needs a file name"},
      {conf.string() + "/missing/k.ini", "INI fragment directory must exist"},
      {conf.string() + "/taken.ini/k.ini", "INI fragment parent must be a real directory"},
      {conf.string() + "/taken.ini", kExists},
      {conf.string() + "/dangling.ini", kExists},
  };
  for (const auto& c : cases) {
    // The error's own message is compared without its causes, so the missing directory shows one
    // line here and two parts in the binary's output.
    const auto checked = validate_ini_fragment_path(c.path);
    EXPECT_EQ(checked ? *checked : checked.error().message(), c.outcome) << c.path;
  }

  // Written whole, once; the name then counts as taken.
  const auto written = write_ini_fragment(conf.string() + "/k.ini", "a\nb\nc\n");
  ASSERT_TRUE(written) << error_chain_text(written.error());
  EXPECT_EQ(*written, real + "/k.ini");
  EXPECT_EQ(testing::read_file(*written), "a\nb\nc\n");
  // The second write is refused and the first content stays, as the read after it confirms.
  EXPECT_EQ(testing::refusal_of(write_ini_fragment(conf.string() + "/k.ini", "x\n")), kExists);
  EXPECT_EQ(testing::read_file(*written), "a\nb\nc\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(conf)) names.push_back(entry.path().filename().string());
  // Sorted because the iterator's order is unspecified. The list also shows that writing left no
  // temporary file beside k.ini.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.ini", "k.ini", "taken.ini"}));
}

TEST(KestroCacheActionsBinary, RefusalsBeforeAnyWork) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string root = (tmp.path() / "cache").string();
  const std::string taken = tmp.write("taken.ini", "").string();
  const std::string missing_dir = (tmp.path() / "none" / "k.ini").string();
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // Most cases hold several faults at once, so the message tells which check comes first. Install
  // asks for the PHP CLI, then the version, then the fragment, and all that before it finds that
  // PHP 8.2 is no 8.5. The ini action checks the fragment's directory before the missing root.
  const std::vector<Refusal> refusals = {
      {{"install", "--kestrocache-version", "1.2.10"}, "install requires an explicit ordinary PHP CLI binary"},
      {{"install", "--kestrocache-php", "/usr/bin/php8.2", "--kestrocache-version", "1.2.10", "--kestrocache-write-ini", taken},
       "invalid KestroCache module version"},
      {{"install", "--kestrocache-php", "/usr/bin/php8.2", "--kestrocache-write-ini", taken},
       "INI fragment already exists; existing configuration is never overwritten"},
      {{"ini", "--kestrocache-version", "x", "--kestrocache-write-ini", missing_dir},
       "ini requires the explicit ordinary PHP CLI it will configure"},
      {{"ini", "--kestrocache-php", "/usr/bin/php8.2", "--kestrocache-write-ini", missing_dir},
       "INI fragment directory must exist\n\nCaused by:\n    No such file or directory (os error 2)"},
      {{"ini", "--kestrocache-php", "/usr/bin/php8.2"}, "KestroCache install root does not exist"},
  };
  for (const auto& r : refusals) {
    // The first element is the action and has to stand before the root option; the rest follows as
    // given.
    std::vector<std::string> args = {"--kestrocache", r.args[0], "--kestrocache-root", root};
    args.insert(args.end(), r.args.begin() + 1, r.args.end());
    const RunResult run = testing::run_kestro(args);
    EXPECT_EQ(run.exit_code, 1) << r.error;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + r.error + "\n");
    // Holds for install too: the root may be created only after these checks have passed.
    EXPECT_FALSE(fs::exists(root)) << r.error;
  }
}

}  // namespace
}  // namespace kestro
