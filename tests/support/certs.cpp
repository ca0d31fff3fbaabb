/*
 * Puts together openssl req command lines, runs them and returns the paths of the files they leave
 * behind. To sign with a CA, make_ca runs first, because make_certificate passes the CA's
 * certificate and key to openssl by path and then reads the certificate again for the chain. A
 * failing command becomes an exception, so a returned CertFiles names files that openssl reported
 * as made.
 */
#include "support/certs.hpp"

#include <fstream>
#include <stdexcept>

#include "support/support.hpp"

namespace kestro::testing {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // The message carries the whole command and openssl's standard error, so a failed step can be
    // repeated by hand.
    throw std::runtime_error("openssl failed: " + line + "\n" + r.err);
  }
}

std::vector<std::string> key_args(KeyType key) {
  switch (key) {
    case KeyType::rsa2048:
      return {"-newkey", "rsa:2048"};
    case KeyType::ed25519:
      return {"-newkey", "ed25519"};
    case KeyType::ec_p256:
    // Shares the P-256 case so that every value returns arguments; prime256v1 is OpenSSL's name
    // for that curve.
    default:
      return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
  }
}

}  // namespace

CertFiles make_certificate(const fs::path& dir, const std::string& name, const CertOptions& options) {
  fs::create_directories(dir);
  CertFiles files{dir / (name + ".fullchain.pem"), dir / (name + ".key"), dir / (name + ".crt")};
  std::string cn = options.common_name;
  if (cn.empty()) cn = options.dns_names.empty() ? "kestro-test" : options.dns_names.front();

  // -x509 makes req write a certificate instead of a signing request, and -nodes leaves the key
  // unencrypted, so that it loads without a passphrase.
  std::vector<std::string> args{"req",
                                "-x509",
                                "-nodes",
                                "-days",
                                "2",
                                "-subj",
                                "/CN=" + cn,
                                "-keyout",
                                files.key.string(),
                                "-out",
                                files.cert.string()};
  const auto key = key_args(options.key);
  args.insert(args.end(), key.begin(), key.end());
  if (!options.dns_names.empty()) {
    std::string san = "subjectAltName=";
    // All names go into one extension value: a.test and b.test give
    // "subjectAltName=DNS:a.test,DNS:b.test".
    for (size_t i = 0; i < options.dns_names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + options.dns_names[i];
    args.insert(args.end(), {"-addext", san});
  }
  // With -CA the issuer's key signs in place of the new key. CA:false is spelled out because
  // OpenSSL's usual default configuration marks certificates from req -x509 as CAs.
  if (options.issuer != nullptr) {
    args.insert(args.end(), {"-CA", options.issuer->cert.string(), "-CAkey", options.issuer->key.string(), "-addext",
                             "basicConstraints=critical,CA:false"});
  }
  openssl(args);

  std::string chain = read_file(files.cert);
  // The leaf comes first, as TLS expects in a chain; a self-signed certificate is its own whole
  // chain.
  if (options.issuer != nullptr) chain += read_file(options.issuer->cert);
  std::ofstream out(files.fullchain, std::ios::binary | std::ios::trunc);
  out << chain;
  // The write is buffered, so a failure to open the file or to store its bytes is noticed here at
  // the latest.
  if (!out.flush()) throw std::runtime_error("cannot write " + files.fullchain.string());
  return files;
}

CertFiles make_certificate(const fs::path& dir, const std::string& name, const std::vector<std::string>& dns_names) {
  CertOptions options;
  options.dns_names = dns_names;
  return make_certificate(dir, name, options);
}

CertFiles make_ca(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  // A CA has no separate chain file: fullchain and cert name the same path.
  CertFiles files{dir / (name + ".crt"), dir / (name + ".key"), dir / (name + ".crt")};
  std::vector<std::string> args{"req",
                                "-x509",
                                "-nodes",
                                "-days",
                                "2",
                                "-subj",
                                "/CN=" + name + " test CA",
                                "-keyout",
                                files.key.string(),
                                "-out",
                                files.cert.string(),
                                "-addext",
                                "basicConstraints=critical,CA:true",
                                "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"};
  const auto key = key_args(KeyType::ec_p256);
  args.insert(args.end(), key.begin(), key.end());
  openssl(args);
  return files;
}

std::string tls_table_toml(int port, const CertFiles& cert) {
  // The paths go into quoted TOML strings as they are, so they must not contain quotes or
  // backslashes.
  return "[tls]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\nfullchain = \"" + cert.fullchain.string() +
         "\"\nprivate_key = \"" + cert.key.string() + "\"\n";
}

}  // namespace kestro::testing
