// --install-php through the built binary against the mirror origins serving signed PHP catalogs:
// every refusal up to the choice of the build leaves the install root exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "php_catalog_fixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

const std::string kStandIn = "Error: the PHP runtime installation (--install-php) is not available in this build\n";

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
  }

  void serve(const std::string& document) { origins_->serve(std::string(kPhpCatalogPath), document); }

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
      Json::array({legacy, php_artifact("php-8.5.1", "8.5.1", 2), zts, php_artifact("php-8.4.3", "8.4.3", 1),
                   demanding}))));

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
  // The good ones reach the end of what this build installs, and the lock is gone again.
  EXPECT_EQ(install("8.1", {"--allow-legacy-php"}), kStandIn);
  EXPECT_EQ(install("8.4", {"--php-runtime-arch", php_host_arch()}), kStandIn);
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
  catalog(8, Json::array({php_artifact("php-8.4.2", "8.4.2", 5), php_artifact("php-8.3.20", "8.3.20", 1)}));
  EXPECT_EQ(install("8.4"), refused("PHP runtime version/build rollback refused"));
  EXPECT_EQ(install("8.3"), kStandIn);

  // Activations that name anything but a direct child of this root's slots.
  for (const std::string& outside : std::vector<std::string>{slot + "/B", root_ + "/slots/..", root_ + "/slots/./A", root_ + "/slots",
                                     root_ + "/other/A", "slots/A"}) {
    activate(outside);
    EXPECT_EQ(install("8.3"), refused("existing PHP activation escapes this install root")) << outside;
  }
  activate(root_ + "//slots//A/");
  EXPECT_EQ(install("8.3"), kStandIn);

  // A document that is not an owned bounded file stops every installation.
  fs::remove(root_ + "/current-runtime.json");
  ASSERT_EQ(::mkfifo((root_ + "/current-runtime.json").c_str(), 0600), 0);
  EXPECT_EQ(install("8.3"), refused("existing PHP activation is not an owned bounded file"));
}

}  // namespace
}  // namespace kestro::testing
