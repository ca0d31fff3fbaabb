// Certificate loading and the SNI resolver, with certificates made by the openssl command.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/tls.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::CertFiles;
using testing::CertOptions;
using testing::KeyType;
using testing::make_certificate;
using testing::TempDir;

std::string openssl_convert(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path.string();
}

// The CN of the certificate a resolver answered with.
std::string cn_of(const std::shared_ptr<const CertifiedKey>& key) {
  if (!key) return "<none>";
  std::string subject = key->subject();
  auto at = subject.find("CN=");
  return at == std::string::npos ? subject : subject.substr(at + 3);
}

TlsConfig record_of(const CertFiles& default_files, std::vector<Certificate> entries, bool ordered_sni) {
  TlsConfig record;
  record.fullchain = default_files.fullchain.string();
  record.private_key = default_files.key.string();
  record.certificates = std::move(entries);
  record.ordered_sni = ordered_sni;
  return record;
}

Certificate entry_of(std::vector<std::string> hosts, const CertFiles& files) {
  return Certificate{std::move(hosts), files.fullchain.string(), files.key.string()};
}

class TlsCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    default_ = new CertFiles(make_certificate(d, "default", {"default.test"}));
    a_ = new CertFiles(make_certificate(d, "a", {"a.example", "www.a.example"}));
    b_ = new CertFiles(make_certificate(d, "b", {"b.example", "shared.example"}));
    c_ = new CertFiles(make_certificate(d, "c", {"shared.example", "*.shop.local"}));
    wild_ = new CertFiles(make_certificate(d, "wild", {"*.example.com"}));
  }
  static void TearDownTestSuite() {
    delete default_;
    delete a_;
    delete b_;
    delete c_;
    delete wild_;
    delete dir_;
  }
  const fs::path& dir() const { return dir_->path(); }

  static inline TempDir* dir_ = nullptr;
  static inline CertFiles* default_ = nullptr;
  static inline CertFiles* a_ = nullptr;
  static inline CertFiles* b_ = nullptr;
  static inline CertFiles* c_ = nullptr;
  static inline CertFiles* wild_ = nullptr;
};

TEST_F(TlsCertificates, LoadFailuresCarryTheirMessages) {
  const fs::path d = dir();
  const std::string cert = a_->cert.string();
  const std::string key = a_->key.string();
  const std::string bad_pem =
      write_file(d / "bad.pem", "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n");
  const std::string key_only = key;  // a chain file that holds only a key
  const std::string bad_key =
      write_file(d / "badkey.pem", "-----BEGIN PRIVATE KEY-----\nAAAAAAAA\n-----END PRIVATE KEY-----\n");
  const std::string fake_cert =
      write_file(d / "fakecert.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n");
  const std::string rsa_key =
      make_certificate(d, "rsa", CertOptions{{"rsa.example"}, "", KeyType::rsa2048}).key.string();

  const std::string fifo = (d / "chain.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string fullchain;
    std::string key;
    std::string message;
    std::string first_cause;  // "" when the error has no cause to check
  };
  const std::vector<Case> cases = {
      {"missing chain", (d / "missing.pem").string(), key, "cannot open fullchain",
       "No such file or directory (os error 2)"},
      {"chain is a directory", d.string(), key, "cannot open fullchain", "not a regular file"},
      {"chain is a FIFO (never waits for a writer)", fifo, key, "cannot open fullchain", "not a regular file"},
      {"key is a FIFO", cert, fifo, "cannot read private key PEM", "not a regular file"},
      {"chain PEM syntax", bad_pem, key, "PEM syntax error: bad base64 decode", ""},
      {"chain DER garbage", fake_cert, key, "invalid certificate in the certificate chain", ""},
      {"missing key", cert, (d / "missing.key").string(), "cannot read private key PEM",
       "No such file or directory (os error 2)"},
      {"key file without key", cert, cert, "cannot read private key PEM", "no items found"},
      {"key PEM syntax", cert, bad_pem, "cannot read private key PEM", "PEM syntax error: bad base64 decode"},
      {"key DER garbage", cert, bad_key, "private key cannot be loaded", ""},
      {"chain without certificate", key_only, key, "no certificates found in the certificate chain file", ""},
      {"other key of the same type", cert, b_->key.string(), "private key does not match the certificate", ""},
      {"key of another type", cert, rsa_key, "private key does not match the certificate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_certificate_pair(c.fullchain, c.key);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.message);
    if (!c.first_cause.empty()) {
      ASSERT_FALSE(loaded.error().causes().empty());
      EXPECT_EQ(loaded.error().causes().front(), c.first_cause);
    }
  }
}

TEST_F(TlsCertificates, KeyFormatsAndKeyFilesWithOtherBlocksLoad) {
  const fs::path d = dir();
  const CertFiles rsa = make_certificate(d, "rsa-formats", CertOptions{{"rsa.example"}, "", KeyType::rsa2048});
  const CertFiles ed = make_certificate(d, "ed", CertOptions{{"ed.example"}, "", KeyType::ed25519});
  const std::string sec1 = openssl_convert({"ec", "-in", a_->key.string()});
  const std::string pkcs1 = openssl_convert({"rsa", "-traditional", "-in", rsa.key.string()});
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string a_key = testing::read_file(a_->key);
  const std::string b_key = testing::read_file(b_->key);
  const std::string a_cert = testing::read_file(a_->cert);

  struct Case {
    std::string name;
    fs::path cert;
    std::string key_text;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"PKCS#8 EC", a_->cert, a_key, true},
      {"SEC1 EC", a_->cert, sec1, true},
      {"PKCS#1 RSA", rsa.cert, pkcs1, true},
      {"PKCS#8 Ed25519", ed.cert, testing::read_file(ed.key), true},
      {"certificate blocks before the key", a_->cert, a_cert + "junk between blocks\n" + a_cert + a_key, true},
      {"two keys: the first is used", a_->cert, a_key + b_key, true},
      {"two keys: the first is used, and it is the wrong one", a_->cert, b_key + a_key, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key_path = write_file(d / ("format" + std::to_string(i) + ".key"), c.key_text);
    auto loaded = load_certificate_pair(c.cert.string(), key_path);
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << (loaded ? "" : loaded.error().message());
  }
}

TEST_F(TlsCertificates, ChainKeepsFileOrderAndLoadsIntoGnuTls) {
  const fs::path d = dir();
  const CertFiles ca = testing::make_ca(d, "ca");
  CertOptions options{{"leaf.example"}, "", KeyType::ec_p256, &ca};
  const CertFiles leaf = make_certificate(d, "leaf", options);

  auto loaded = load_certificate_pair(leaf.fullchain.string(), leaf.key.string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  const CertifiedKey& key = **loaded;
  ASSERT_EQ(key.chain_der().size(), 2u);
  EXPECT_EQ(cn_of(*loaded), "leaf.example");
  EXPECT_EQ(sk_X509_num(key.intermediates()), 1);
  EXPECT_EQ(key.chain_pem(), testing::read_file(leaf.cert) + testing::read_file(ca.cert));
  EXPECT_EQ(key.key_pem().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  // The same pair in the form the HTTP/3 stack loads.
  gnutls_certificate_credentials_t credentials = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
  gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(key.chain_pem().data())),
                       static_cast<unsigned>(key.chain_pem().size())};
  gnutls_datum_t private_key{reinterpret_cast<unsigned char*>(const_cast<char*>(key.key_pem().data())),
                             static_cast<unsigned>(key.key_pem().size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(credentials, &chain, &private_key, GNUTLS_X509_FMT_PEM, nullptr, 0),
            0);
  gnutls_certificate_free_credentials(credentials);
}

TEST(DnsName, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"example.com", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"_acme.example", true},
      {"Mixed.Case.Example", true},
      {"a-b.example", true},
      {"", false},
      {"*.example.com", false},
      {"a?.example", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {"example.com.", false},
      {"1.2.3.4", false},
      {"host.123", false},
      {"123.host", true},
      {"a b.example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.name), c.valid) << c.name;
  std::string long_name;
  while (long_name.size() < 253) long_name += "abcdefghi.";
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'x';
  EXPECT_TRUE(is_valid_dns_name(long_name));
  EXPECT_FALSE(is_valid_dns_name(long_name + "x"));
}

TEST_F(TlsCertificates, ExactNamesDefaultAndCase) {
  auto config = build_certificate_resolver(
      record_of(*default_, {entry_of({"a.example", "WWW.A.example"}, *a_), entry_of({"b.example"}, *b_)}, false));
  ASSERT_TRUE(config) << config.error().message();
  const Resolver& resolver = *(*config)->resolver();
  EXPECT_EQ(resolver.sni_size(), 3u);
  EXPECT_EQ(resolver.ordered_size(), 0u);

  struct Case {
    std::optional<std::string> server_name;
    std::string cn;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "default.test"},          {"a.example", "a.example"},     {"A.EXAMPLE", "a.example"},
      {"www.a.example", "a.example"},          {"Www.A.Example", "a.example"}, {"b.example", "b.example"},
      {"unknown.example", "default.test"},     {"", "default.test"},           {"a.example.", "default.test"},
      {std::string(300, 'a'), "default.test"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name;
    if (c.server_name) name = *c.server_name;
    EXPECT_EQ(cn_of(resolver.resolve(name)), c.cn) << c.server_name.value_or("<no SNI>");
  }
  const std::string debug = resolver.debug_string();
  EXPECT_NE(debug.find("default: CN=default.test"), std::string::npos) << debug;
  EXPECT_NE(debug.find("sni: {a.example: CN=a.example, b.example: CN=b.example, www.a.example: CN=a.example}"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("ordered: []"), std::string::npos) << debug;
}

TEST_F(TlsCertificates, RepeatedNameLaterWinsExactEarlierWinsOrdered) {
  const std::vector<Certificate> entries = {entry_of({"shared.example"}, *b_), entry_of({"Shared.Example"}, *c_)};
  auto exact = build_certificate_resolver(record_of(*default_, entries, false));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(cn_of((*exact)->resolver()->resolve("shared.example")), "shared.example");  // c's CN
  EXPECT_EQ((*exact)->resolver()->resolve("shared.example").get(),
            (*exact)->resolver()->resolve("SHARED.example").get());

  auto ordered = build_certificate_resolver(record_of(*default_, entries, true));
  ASSERT_TRUE(ordered) << ordered.error().message();
  EXPECT_EQ(cn_of((*ordered)->resolver()->resolve("shared.example")), "b.example");
  EXPECT_EQ((*ordered)->resolver()->sni_size(), 0u);
  EXPECT_EQ((*ordered)->resolver()->ordered_size(), 2u);
}

TEST_F(TlsCertificates, OrderedPatterns) {
  // Patterns need no certificate check; exact names in an ordered record still do.
  auto config = build_certificate_resolver(
      record_of(*default_, {entry_of({"*.shop.local"}, *c_), entry_of({"*", "b.example"}, *b_)}, true));
  ASSERT_TRUE(config) << config.error().message();
  const Resolver& resolver = *(*config)->resolver();
  struct Case {
    std::optional<std::string> server_name;
    std::string cn;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "default.test"},        // no SNI: default even though "*" matches anything
      {"x.shop.local", "shared.example"},    // c
      {"A.B.Shop.Local", "shared.example"},  // any depth, any case
      {"shop.local", "b.example"},           // not the bare domain: falls through to "*"
      {"b.example", "b.example"},           {"anything.else", "b.example"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name;
    if (c.server_name) name = *c.server_name;
    EXPECT_EQ(cn_of(resolver.resolve(name)), c.cn) << c.server_name.value_or("<no SNI>");
  }
}

TEST_F(TlsCertificates, BuildRefusesNamesTheCertificateDoesNotCover) {
  struct Case {
    std::string name;
    std::vector<Certificate> entries;
    bool ordered;
    std::string message;  // "" when the build succeeds
  };
  const std::vector<Case> cases = {
      {"native wildcard name", {entry_of({"*.example.com"}, *wild_)}, false, "invalid DNS name \"*.example.com\""},
      {"native name not covered",
       {entry_of({"a.example", "c.example"}, *a_)},
       false,
       "certificate is not valid for name \"c.example\""},
      {"native name covered by a wildcard certificate",
       {entry_of({"x.example.com", "Y.EXAMPLE.COM"}, *wild_)},
       false,
       ""},
      {"wildcard certificate covers one label only",
       {entry_of({"a.b.example.com"}, *wild_)},
       false,
       "certificate is not valid for name \"a.b.example.com\""},
      {"wildcard certificate does not cover the bare domain",
       {entry_of({"example.com"}, *wild_)},
       false,
       "certificate is not valid for name \"example.com\""},
      {"native name with a trailing dot", {entry_of({"a.example."}, *a_)}, false, "invalid DNS name \"a.example.\""},
      {"ordered exact name not covered",
       {entry_of({"c.example"}, *a_)},
       true,
       "certificate is not valid for name \"c.example\""},
      {"ordered pattern not covered", {entry_of({"*.elsewhere", "other?.test"}, *a_)}, true, ""},
      {"ordered invalid pattern",
       {entry_of({"a b.example*"}, *a_)},
       true,
       "invalid ServerName/ServerAlias host pattern"},
      {"empty host list", {entry_of({}, *a_)}, false, ""},
      {"bad entry pair",
       {Certificate{{"a.example"}, a_->fullchain.string(), b_->key.string()}},
       false,
       "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_certificate_resolver(record_of(*default_, c.entries, c.ordered));
    if (c.message.empty()) {
      EXPECT_TRUE(config) << config.error().message();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.message);
    }
  }
}

TEST_F(TlsCertificates, EmptyCertificateListAlwaysAnswersDefault) {
  for (bool ordered : {false, true}) {
    auto config = build_certificate_resolver(record_of(*default_, {}, ordered));
    ASSERT_TRUE(config) << config.error().message();
    for (auto name : {std::optional<std::string_view>{}, std::optional<std::string_view>{"a.example"},
                      std::optional<std::string_view>{"default.test"}})
      EXPECT_EQ(cn_of((*config)->resolver()->resolve(name)), "default.test");
  }
}

TEST_F(TlsCertificates, DefaultPairErrorsEndTheBuildUnchanged) {
  TlsConfig record = record_of(*default_, {entry_of({"a.example"}, *a_)}, false);
  record.fullchain = (dir() / "nothing-here.pem").string();
  auto config = build_certificate_resolver(record);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "cannot open fullchain");

  record = record_of(*default_, {Certificate{{"a.example"}, (dir() / "gone.pem").string(), a_->key.string()}}, false);
  config = build_certificate_resolver(record);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "cannot open fullchain");
}

// ---------------------------------------------------------------------------------------------
// The cell, the following resolver and reload

SocketAddress address_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddress address;
  address.ip = IpAddress::v4(a, b, c, d);
  address.port = port;
  return address;
}

TEST_F(TlsCertificates, CellReplaceAndCurrentCertificate) {
  auto first = build_certificate_resolver(record_of(*default_, {entry_of({"a.example"}, *a_)}, false));
  auto second = build_certificate_resolver(record_of(*b_, {entry_of({"a.example"}, *a_)}, false));
  ASSERT_TRUE(first && second);
  auto cell = std::make_shared<TlsConfigCell>(*first);
  CurrentCertificate current(cell);

  auto snapshot = current_tls_config(*cell);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->get(), first->get());
  EXPECT_EQ(cn_of(current.resolve(std::nullopt)), "default.test");
  EXPECT_EQ(cn_of(current.resolve("A.example")), "a.example");

  cell->replace(*second);
  EXPECT_FALSE(cell->poisoned());
  EXPECT_EQ(current_tls_config(*cell)->get(), second->get());
  EXPECT_EQ(cn_of(current.resolve(std::nullopt)), "b.example");
  // A connection that copied the first configuration keeps it.
  EXPECT_EQ(cn_of((*snapshot)->resolver()->resolve(std::nullopt)), "default.test");
}

TEST_F(TlsCertificates, RebuildFollowsAddressesAndChangesNothingOnFailure) {
  auto original = build_certificate_resolver(record_of(*default_, {}, false));
  ASSERT_TRUE(original);
  const SocketAddress any443 = address_of(0, 0, 0, 0, 443);
  const SocketAddress local8443 = address_of(127, 0, 0, 1, 8443);
  std::vector<TlsListener> listeners = {{any443, std::make_shared<TlsConfigCell>(*original)},
                                        {local8443, std::make_shared<TlsConfigCell>(*original)}};

  auto spec = [&](SocketAddress address, std::optional<TlsConfig> tls) {
    return ListenerSpec{address, std::move(tls)};
  };
  TlsConfig good = record_of(*b_, {entry_of({"a.example"}, *a_)}, false);
  TlsConfig broken = good;
  broken.certificates[0].private_key = b_->key.string();

  // Specs in another order, with a plain listener among them: each listener finds its own.
  auto rebuilt = rebuild_listener_tls(listeners, {spec(address_of(0, 0, 0, 0, 80), std::nullopt), spec(local8443, good),
                                                  spec(any443, record_of(*a_, {}, false))});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ((*rebuilt)[0].cell, listeners[0].cell);
  EXPECT_EQ(cn_of((*rebuilt)[0].config->resolver()->resolve(std::nullopt)), "a.example");
  EXPECT_EQ(cn_of((*rebuilt)[1].config->resolver()->resolve(std::nullopt)), "b.example");

  struct Case {
    std::string name;
    std::vector<ListenerSpec> specs;
    std::string message;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"listener moved to another port",
       {spec(address_of(0, 0, 0, 0, 444), good), spec(local8443, good)},
       "restart required: TLS listener 0.0.0.0:443 changed",
       ""},
      {"TLS removed",
       {spec(any443, std::nullopt), spec(local8443, good)},
       "restart required: TLS listener 0.0.0.0:443 changed",
       ""},
      {"second listener's bundle broken",
       {spec(any443, good), spec(local8443, broken)},
       "invalid TLS certificate bundle for 127.0.0.1:8443",
       "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rebuild_listener_tls(listeners, c.specs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_FALSE(result.error().causes().empty());
      EXPECT_EQ(result.error().causes().front(), c.cause);
    }
  }
  for (const auto& listener : listeners) EXPECT_EQ(current_tls_config(*listener.cell)->get(), original->get());
}

}  // namespace
}  // namespace kestro
