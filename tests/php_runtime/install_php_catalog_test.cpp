// --install-php through the built binary against the mirror origins serving signed PHP catalogs
// and runtime archives: every refusal leaves the install root exactly as it was (the slots
// directory aside, which stays once made), without a stage, a slot or the lock; the installs that
// complete are those of install_php_slot_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "php_archive_fixture.hpp"
#include "php_catalog_fixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// A run whose build gets through the choice and the extraction moves the payload into its slot and
// verifies it there; the runtimes of these tests carry stand-in binaries, which the verification
// refuses, and the slot goes again with the stage and the lock.
const std::string kFakeBinaries = "Error: PHP runtime requires an ELF binary\n";

class MirrorOriginInstallPhp : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    origins_ = std::make_unique<MirrorOrigins>();
    ::chmod(tmp_.path().c_str(), 0755);
    const fs::path root = tmp_.mkdir("srv/php");
    ::chmod(root.parent_path().c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    root_ = fs::canonical(root).string();
    // A run that gets past the choice of its build makes the slots directory, which stays.
    const fs::path slots = tmp_.mkdir("srv/php/slots");
    ::chmod(slots.c_str(), 0700);
  }

  void serve(const std::string& document) { origins_->serve(std::string(kPhpCatalogPath), document); }

  // `artifact` with the runtime archive `archive` (of php_archive_dir()) served at its URL's path,
  // its size and SHA-256 and the format its name gives.
  Json served(Json artifact, const std::string& archive = "good.tar.gz") {
    const fs::path file = php_archive_dir() / archive;
    const std::string format = archive.ends_with(".zip") ? "zip" : "tar.gz";
    const std::string path = "/downloads/php/" + artifact["id"].get<std::string>() + "." + format;
    origins_->serve_file(path, file);
    artifact["url"] = mirror_origins()[0] + path;
    artifact["archive"] = format;
    artifact["bytes"] = fs::file_size(file);
    artifact["sha256"] = to_hex(sha256(read_file(file)));
    return artifact;
  }

  // current-runtime.json: revision 7, PHP 8.4.3 build 2, in the slot `install_dir`.
  void activate(const std::string& install_dir) {
    const Json a = php_activation_object(install_dir);
    const std::string path = root_ + "/current-runtime.json";
    fs::remove(path);
    tmp_.write("srv/php/current-runtime.json", a.dump(2));
    ::chmod(path.c_str(), 0600);
  }

  // Every entry below the root with its content ("<dir>", "<other>" for anything but a file).
  std::map<std::string, std::string> root_state() const {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string name = entry.path().lexically_relative(root_).string();
      if (entry.is_symlink() || (!entry.is_regular_file() && !entry.is_directory()))
        state[name] = "<other>";
      else if (entry.is_directory())
        state[name] = "<dir>";
      else
        state[name] = read_file(entry.path());
    }
    return state;
  }

  // Runs --install-php SERIES --php-install-root ROOT with `extra`; the root must be as before.
  std::string install(const std::string& series, const std::vector<std::string>& extra = {}) {
    const auto before = root_state();
    std::vector<std::string> args = {"--install-php", series, "--php-install-root", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_kestro(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root_state(), before) << series << ": " << r.err;
    return r.err;
  }

  TempDir tmp_;
  std::string root_;
  std::unique_ptr<MirrorOrigins> origins_;
};

std::string refused(const std::string& message) { return "Error: " + message + "\n"; }

TEST_F(MirrorOriginInstallPhp, EnvelopeAndSignatureRefusals) {
  const std::string payload =
      php_catalog_payload(Json::array({php_artifact("php-8.5.1", "8.5.1", 1)})).dump();
  const std::string good = signed_php_payload(payload);
  const Json envelope = Json::parse(good);

  // One changed byte of the signed payload.
  std::string changed = payload;
  changed[changed.find("8.5.1")] = '9';
  serve(envelope_document(kPhpCatalogSchema, base64_encode(changed), envelope["signature"].get<std::string>()));
  EXPECT_EQ(install("8.5"), refused("PHP catalog signature verification failed"));

  // An envelope member the record does not have.
  const std::string commented = good.substr(0, good.size() - 1) + R"(,"comment":"signed elsewhere"})";
  serve(commented);
  EXPECT_EQ(install("8.5"), refused("unknown field `comment`, expected one of `schema`, `payload`, `signature` at "
                                    "line 1 column " +
                                    std::to_string(commented.find("\"comment\"") + 9)));

  // The other catalogs' payloads, signed by the same key, re-wrapped under this schema.
  const Json update_payload = Json{{"product", "KestroHTTP"}, {"version", "0.4.1"}, {"channel", "stable"},
                                   {"published_at", "2026-12-01T00:00:00Z"}, {"artifacts", Json::array()}};
  const Json cache_payload = Json{{"product", "KestroCache"}, {"channel", "preview"}, {"revision", 9},
                                  {"version", "1.2.3"}, {"artifacts", Json::array()}};
  for (const Json& foreign : {update_payload, cache_payload}) {
    serve(signed_php_catalog(foreign));
    const std::string err = install("8.5");
    EXPECT_TRUE(err.starts_with("Error: unknown field `version`, expected one of `product`, `channel`, `revision`, "
                                "`published_at`, `artifacts` at line 1 column "))
        << err;
  }
  // Nothing served: every mirror failed.
  origins_->add_fault({.path = std::string(kPhpCatalogPath), .status = 404});
  EXPECT_TRUE(install("8.5").starts_with("Error: all KestroHTTP catalog mirrors failed\n"));
}

TEST_F(MirrorOriginInstallPhp, SelectionAndHostRefusals) {
  Json legacy = php_artifact("php-8.1.31", "8.1.31", 1);
  legacy["legacy_security_backports"] = true;
  legacy["backport_commits"] = Json::array({std::string(40, 'b')});
  Json zts = php_artifact("php-8.5.1-zts", "8.5.1", 2);
  zts["thread_safety"] = "ZTS";
  Json demanding = php_artifact("php-8.3.20", "8.3.20", 1);
  demanding["min_version"] = "999.0";
  serve(signed_php_catalog(php_catalog_payload(
      Json::array({served(legacy), php_artifact("php-8.5.1", "8.5.1", 2), zts,
                   served(php_artifact("php-8.4.3", "8.4.3", 1)), demanding}))));

  EXPECT_EQ(install("8.1"), refused("legacy PHP requires --allow-legacy-php and a security-backported signed build"));
  EXPECT_EQ(install("8.5"), refused("ambiguous signed PHP runtime selection"));
  EXPECT_EQ(install("8.4", {"--php-runtime-libc", "gnu"}),
            refused("PHP runtime libc override must match the attested native host loader"));
  EXPECT_EQ(install("8.4", {"--php-runtime-arch", php_host_arch() == "x86_64" ? "aarch64" : "x86_64"}),
            refused("PHP architecture override permits only explicit Windows ARM64 to x64 execution"));
  EXPECT_EQ(install("8.4", {"--php-install-sapi", "fpm-fcgi"}),
            refused("no signed PHP runtime matches this native platform and requested SAPI/series"));
  EXPECT_EQ(install("8.4", {"--with-kestrocache"}),
            refused("this signed runtime has no ABI-qualified KestroCache extension"));
  EXPECT_EQ(install("8.3"), refused("PHP runtime requires a newer host platform/libc version"));
  // The good ones get as far as the verification of their slot, which is gone again with the lock.
  EXPECT_EQ(install("8.1", {"--allow-legacy-php"}), kFakeBinaries);
  EXPECT_EQ(install("8.4", {"--php-runtime-arch", php_host_arch()}), kFakeBinaries);
}

TEST_F(MirrorOriginInstallPhp, PreviousActivationRollbackAndContainment) {
  const std::string slot = root_ + "/slots/php-8.4.3-b2-aaaaaaaaaaaa";
  const auto catalog = [&](std::uint64_t revision, const Json& artifacts) {
    serve(signed_php_catalog(php_catalog_payload(artifacts, revision)));
  };

  activate(slot);
  catalog(6, Json::array({php_artifact("php-8.4.9", "8.4.9", 1)}));
  EXPECT_EQ(install("8.4"), refused("PHP catalog rollback or same-revision replacement refused"));
  catalog(7, Json::array({php_artifact("php-8.4.9", "8.4.9", 1)}));
  EXPECT_EQ(install("8.4"), refused("PHP catalog rollback or same-revision replacement refused"));
  catalog(8, Json::array({php_artifact("php-8.4.2", "8.4.2", 5), served(php_artifact("php-8.3.20", "8.3.20", 1))}));
  EXPECT_EQ(install("8.4"), refused("PHP runtime version/build rollback refused"));
  EXPECT_EQ(install("8.3"), kFakeBinaries);

  // Activations that name anything but a direct child of this root's slots.
  for (const std::string& outside : std::vector<std::string>{slot + "/B", root_ + "/slots/..", root_ + "/slots/./A", root_ + "/slots",
                                     root_ + "/other/A", "slots/A"}) {
    activate(outside);
    EXPECT_EQ(install("8.3"), refused("existing PHP activation escapes this install root")) << outside;
  }
  activate(root_ + "//slots//A/");
  EXPECT_EQ(install("8.3"), kFakeBinaries);

  // A document that is not an owned bounded file stops every installation.
  fs::remove(root_ + "/current-runtime.json");
  ASSERT_EQ(::mkfifo((root_ + "/current-runtime.json").c_str(), 0600), 0);
  EXPECT_EQ(install("8.3"), refused("existing PHP activation is not an owned bounded file"));
}

TEST_F(MirrorOriginInstallPhp, ArchivesAreExtractedInTheStageAndRefusedThere) {
  struct Case {
    std::string archive;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"good.tar.gz", ""},
      {"good.zip", ""},
      {"dotdot.tar.gz", "unsafe PHP archive path component"},
      {"symlink-last.tar.gz", "PHP archives may contain only ordinary files and directories"},
      {"trailing.tar.gz", "PHP tar archive has trailing non-padding data"},
      {"case-collision.tar.gz", "case-colliding PHP archive paths"},
      {"bomb.tar.gz", "PHP archive decompression budget exceeded"},
      {"zip-entries-8193.zip", "too many PHP ZIP entries"},
      {"zip-symlink.zip", "unsupported or linked PHP ZIP entry"},
      {"zip-local-name.zip", "ZIP local header contradicts the central directory"},
      // Extracted whole, but the build's notice file is not in it.
      {"no-notice.tar.gz", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    serve(signed_php_catalog(php_catalog_payload(Json::array({served(php_artifact("php-8.5.1", "8.5.1", 1), c.archive)}))));
    // A good archive goes into its slot, whose stand-in binaries the verification refuses.
    EXPECT_EQ(install("8.5"), c.message.empty() ? kFakeBinaries : refused(c.message)) << c.archive;
  }
}

TEST_F(MirrorOriginInstallPhp, SlotsDirectoryAndAnExistingSlot) {
  const Json artifact = served(php_artifact("php-8.4.3", "8.4.3", 2), "good.zip");
  serve(signed_php_catalog(php_catalog_payload(Json::array({artifact}))));
  const std::string slots = root_ + "/slots";

  // A missing slots directory is made private, and it stays.
  fs::remove(slots);
  const RunResult made = run_kestro({"--install-php", "8.4", "--php-install-root", root_});
  EXPECT_EQ(made.err, kFakeBinaries);
  struct stat st {};
  ASSERT_EQ(::lstat(slots.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(root_state(), (std::map<std::string, std::string>{{"slots", "<dir>"}}));

  // The slot of this very build exists already: nothing in it is touched.
  const std::string slot =
      slots + "/php-8.4.3-b2-" + artifact["sha256"].get<std::string>().substr(0, 12);
  ASSERT_EQ(::mkdir(slot.c_str(), 0700), 0);
  tmp_.write(fs::path(slot).lexically_relative(tmp_.path()).string() + "/php/php", "installed before");
  EXPECT_EQ(install("8.4"), refused("PHP runtime slot already exists; no installed files were overwritten"));
  // A dangling link at the slot's name counts as well.
  fs::remove_all(slot);
  fs::create_symlink(root_ + "/nowhere", slot);
  EXPECT_EQ(install("8.4"), refused("PHP runtime slot already exists; no installed files were overwritten"));
  fs::remove(slot);

  // A slots directory that is a link or a file is refused; the lock is gone afterwards.
  fs::remove(slots);
  tmp_.mkdir("elsewhere");
  fs::create_symlink(tmp_.path() / "elsewhere", slots);
  EXPECT_EQ(install("8.4"), refused("PHP slots directory is not a real directory"));
  fs::remove(slots);
  tmp_.write("srv/php/slots", "a file");
  EXPECT_EQ(install("8.4"), refused("PHP slots directory is not a real directory"));
  // One that others may write to is not private.
  fs::remove(slots);
  ASSERT_EQ(::mkdir(slots.c_str(), 0700), 0);
  ::chmod(slots.c_str(), 0770);
  EXPECT_TRUE(install("8.4").starts_with("Error: Windows PHP path/parent grants an untrusted principal")) ;
}

}  // namespace
}  // namespace kestro::testing
