// `--check` and `--check-vhosts` through the built binary, with certificates made by openssl.
#include <gtest/gtest.h>

#include <fstream>

#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::CertFiles;
using testing::replace_all;
using testing::TempDir;

// Runs --check and --check-vhosts on a generated configuration with two sites and a TLS listener.
// The fixture makes the certificates and site directories first, and the tests then write a
// configuration that points at them, either with the matching default pair or with a faulty one.
// Good configurations are checked for the host count and the golden document, bad ones for the
// exact error.
class CheckModes : public ::testing::Test {
 protected:
  // The paths in default_ are filled in here, so good_config() depends on this having run. The
  // directories a and b are the roots named by the two sites.
  void SetUp() override {
    default_ = testing::make_certificate(dir_.path() / "certs", "default", {"default.test"});
    a_ = testing::make_certificate(dir_.path() / "certs", "a", {"a.example", "www.a.example"});
    dir_.mkdir("a");
    dir_.mkdir("b");
  }

  // A two-site configuration with a TLS listener; `@DIR@` stands for the temporary directory.
  fs::path write_config(const std::string& default_chain, const std::string& default_key) {
    // Only the default chain and key vary between callers; the certificate for a.example stays
    // valid, so a failure comes from the default pair. The upper-case host in the certificate
    // entry is deliberate input that the good configuration must get accepted with.
    std::string text = R"(listen = "127.0.0.1:18080"

[tls]
listen = "127.0.0.1:18443"
fullchain = "@CHAIN@"
private_key = "@KEY@"

[[tls.certificates]]
hosts = ["a.example", "WWW.A.EXAMPLE"]
fullchain = "@DIR@/certs/a.fullchain.pem"
private_key = "@DIR@/certs/a.key"

[[sites]]
hosts = ["a.example", "www.a.example"]
root = "@DIR@/a"

[[sites]]
hosts = ["b.example"]
root = "@DIR@/b"
php_fpm_socket = "tcp:127.0.0.1:9000"
read_htaccess = false
)";
    text = replace_all(text, "@CHAIN@", default_chain);
    text = replace_all(text, "@KEY@", default_key);
    text = replace_all(text, "@DIR@", dir_.path().string());
    // The file name is fixed, so a test works with one configuration at a time.
    return dir_.write("kestro.toml", text);
  }

  fs::path good_config() { return write_config(default_.fullchain.string(), default_.key.string()); }

  TempDir dir_;
  CertFiles default_, a_;
};

TEST_F(CheckModes, CheckPrintsTheVirtualHostCount) {
  auto r = testing::run_kestro({"--check", "--config", good_config().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The count is of host names, not sites: two from the first site and one from the second make 3.
  EXPECT_EQ(r.out, "Configuration valid; 3 virtual hosts\n");
}

TEST_F(CheckModes, CheckVhostsMatchesTheGoldenDocument) {
  const fs::path config = good_config();
  const std::string golden =
      testing::read_file(testing::source_dir() / "tests/integration/golden/check_vhosts_two_sites.json");
  // Adding --check must not change the result: both flag sets are held to the same document.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--check-vhosts"}, std::vector<std::string>{"--check", "--check-vhosts"}}) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"--config", config.string()});
    auto r = testing::run_kestro(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The temporary path is turned back into @DIR@, the reverse of what write_config() does,
    // because the golden file cannot contain a path that changes between runs.
    EXPECT_EQ(replace_all(r.out, dir_.path().string(), "@DIR@"), golden);
  }
}

TEST_F(CheckModes, BadCertificatesFailWithAnEmptyStandardOutput) {
  // A well-formed key that belongs to another certificate, needed for the mismatch case.
  const CertFiles other = testing::make_certificate(dir_.path() / "certs", "other", {"other.example"});
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"key does not match its certificate", default_.fullchain.string(), other.key.string(),
       "Error: private key does not match the certificate\n"},
      {"chain file missing", (dir_.path() / "certs/missing.pem").string(), default_.key.string(),
       "Error: cannot open fullchain\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      // A key file that holds certificates but no private key: the PEM reader found no key item.
      {"key file without a key", default_.fullchain.string(), default_.fullchain.string(),
       "Error: cannot read private key PEM\n\nCaused by:\n    no items found\n"},
  };
  for (const auto& c : cases) {
    const fs::path config = write_config(c.chain, c.key);
    for (const std::string mode : {"--check", "--check-vhosts"}) {
      SCOPED_TRACE(c.name + " " + mode);
      auto r = testing::run_kestro({mode, "--config", config.string()});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace kestro
