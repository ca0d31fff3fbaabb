// Test certificates made at test time with the openssl command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::testing {

enum class KeyType { ec_p256, rsa2048, ed25519 };

// The files of one generated certificate.
struct CertFiles {
  std::filesystem::path fullchain;  // the end-entity certificate (then the CA, when signed by one)
  std::filesystem::path key;        // the private key, PKCS#8 PEM
  std::filesystem::path cert;       // the end-entity certificate alone
};

struct CertOptions {
  std::vector<std::string> dns_names;  // subject alternative names (may be empty)
  std::string common_name;             // defaults to the first DNS name, else "kestro-test"
  KeyType key = KeyType::ec_p256;
  // When set, the certificate is signed by this CA (its files from make_ca) and the fullchain
  // file holds the leaf followed by the CA certificate.
  const CertFiles* issuer = nullptr;
};

// Creates `dir`/`name`.crt, `name`.key and `name`.fullchain.pem, valid for two days. Throws
// std::runtime_error when openssl fails.
CertFiles make_certificate(const std::filesystem::path& dir, const std::string& name, const CertOptions& options);

// A self-signed certificate for `dns_names` with an EC P-256 key.
CertFiles make_certificate(const std::filesystem::path& dir, const std::string& name,
                           const std::vector<std::string>& dns_names);

// The configuration's [tls] table for a listener on 127.0.0.1:`port` with `cert`.
std::string tls_table_toml(int port, const CertFiles& cert);

// A self-signed CA certificate (basicConstraints CA:true).
CertFiles make_ca(const std::filesystem::path& dir, const std::string& name);

}  // namespace kestro::testing
