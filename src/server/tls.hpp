// TLS for the TCP listeners: PEM certificate chains and keys, the SNI certificate resolver, the
// per-listener TLS server configuration (an OpenSSL SSL_CTX), the cell through which listeners
// follow a reload, and the rebuild step of a reload.
//
// Typical use by a TCP listener:
//
//   auto config = current_tls_config(*cell);  // once per accepted connection
//   if (!config) { ...close the connection... }
//   TlsSocket tls(std::move(socket), (*config)->native_handle());  // server/tls_stream.hpp
//   co_await tls.async_handshake(...);
//
// The SSL object that the stream creates keeps the SSL_CTX, and with it the resolver, alive for
// the whole connection, so a reload that replaces the cell never pulls a configuration from under
// a running handshake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"
#include "config/config.hpp"

// OpenSSL and Boost.Asio types, declared here so that this header stays light.
struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct stack_st_X509;
namespace boost::asio::ssl {
class context;
}

namespace kestro {

class HostPattern;

// One certificate chain together with the private key that signs for it. Immutable; shared by
// reference count between resolvers, configurations and handshakes.
//
// Besides the OpenSSL objects it keeps the chain and the key as bytes, so that a TLS stack other
// than OpenSSL (GnuTLS for HTTP/3) can load the same pair: `chain_der()` (DER certificates in
// file order, end-entity first), `chain_pem()` (the same as PEM CERTIFICATE blocks) and
// `key_pem()` (the key as unencrypted PKCS#8 PEM; wiped from memory when the object dies).
class CertifiedKey {
 public:
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  x509_st* leaf() const noexcept { return leaf_; }
  // The certificates after the end-entity one (may be empty).
  stack_st_X509* intermediates() const noexcept { return intermediates_; }
  evp_pkey_st* key() const noexcept { return key_; }

  const std::vector<std::string>& chain_der() const noexcept { return chain_der_; }
  const std::string& chain_pem() const noexcept { return chain_pem_; }
  const std::string& key_pem() const noexcept { return key_pem_; }

  // The end-entity certificate's subject, one line ("CN=example.org"), for diagnostics.
  std::string subject() const;

 private:
  friend Result<std::shared_ptr<const CertifiedKey>> load_certificate_pair(const std::string& fullchain,
                                                                           const std::string& private_key);
  CertifiedKey() = default;

  x509_st* leaf_ = nullptr;
  stack_st_X509* intermediates_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  std::vector<std::string> chain_der_;
  std::string chain_pem_;
  std::string key_pem_;
};

// Reads a PEM certificate chain and its private key and checks that they belong together.
// Errors: "cannot open fullchain" (cause: the operating-system error), the PEM reader's error for
// a malformed chain file, "cannot read private key PEM" (cause: open error, PEM error or no key
// block), and the TLS layer's errors for a key that does not load, an empty chain or a key that
// does not match the end-entity certificate.
Result<std::shared_ptr<const CertifiedKey>> load_certificate_pair(const std::string& fullchain,
                                                                  const std::string& private_key);

// True for a DNS host name: 1 to 253 characters, dot-separated labels of 1 to 63 letters, digits,
// '-' and '_', no label starting or ending with '-', the last label not all digits.
bool is_valid_dns_name(std::string_view name);

// The SNI certificate resolver of one TLS listener. Immutable once built; read by any number of
// handshakes at once without locking.
class Resolver {
 public:
  using KeyRef = std::shared_ptr<const CertifiedKey>;
  struct OrderedEntry {
    std::string name;                            // the host name or pattern as configured
    std::shared_ptr<const HostPattern> pattern;  // compiled once, at build time
    KeyRef key;
  };

  Resolver(KeyRef default_key, std::vector<std::pair<std::string, KeyRef>> sni, std::vector<OrderedEntry> ordered);
  ~Resolver();

  // The certificate for a handshake: the first pattern of `ordered` that matches the whole
  // server name (ignoring ASCII case), else the exact name of `sni` (compared in lower case),
  // else `default`. Without a server name always `default`. Never null.
  const KeyRef& resolve(std::optional<std::string_view> server_name) const;

  const KeyRef& default_key() const noexcept { return default_; }
  std::size_t sni_size() const noexcept { return sni_.size(); }
  std::size_t ordered_size() const noexcept { return ordered_.size(); }

  // "Resolver { default: ..., sni: {...}, ordered: [...] }" with certificate subjects, never keys.
  std::string debug_string() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  KeyRef default_;
  std::unordered_map<std::string, KeyRef, NameHash, std::equal_to<>> sni_;
  std::vector<OrderedEntry> ordered_;
};

// The TLS server configuration of one TCP TLS listener: TLS 1.3 and 1.2, the fixed cipher suites
// and groups, no client certificates, ALPN "h2" then "http/1.1", and certificate selection by the
// listener's Resolver. Immutable and shared by reference count.
class TlsServerConfig {
 public:
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  const std::shared_ptr<const Resolver>& resolver() const noexcept { return resolver_; }
  // The OpenSSL context; SSL objects made from it select their certificate through the resolver.
  ssl_ctx_st* native_handle() const noexcept;
  // The same context as a Boost.Asio context, for boost::asio::ssl::stream's constructor. Only
  // SSL objects are created from it; nothing may change its settings.
  boost::asio::ssl::context& asio_context() const noexcept { return *asio_; }

 private:
  friend Result<std::shared_ptr<const TlsServerConfig>> build_certificate_resolver(const TlsConfig& record);
  TlsServerConfig() = default;

  std::shared_ptr<const Resolver> resolver_;
  std::unique_ptr<boost::asio::ssl::context> asio_;
};

// Loads every certificate pair of `record`, checks the host names, builds the Resolver and wraps
// it in a new TLS server configuration. The first error ends the build unchanged.
Result<std::shared_ptr<const TlsServerConfig>> build_certificate_resolver(const TlsConfig& record);

// The read-write cell holding the current TLS server configuration of one TLS listener.
class TlsConfigCell {
 public:
  explicit TlsConfigCell(std::shared_ptr<const TlsServerConfig> config);

  // Stores a new configuration; the old one lives on in the handshakes that copied it. A poisoned
  // cell is written all the same (and stays poisoned).
  void replace(std::shared_ptr<const TlsServerConfig> config);
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend Result<std::shared_ptr<const TlsServerConfig>> current_tls_config(const TlsConfigCell& cell);
  friend class CurrentCertificate;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TlsServerConfig> config_;
  std::atomic<bool> poisoned_{false};
};

// A copy of the cell's current configuration, for one connection. Error on a poisoned cell:
// "certificate lock poisoned".
Result<std::shared_ptr<const TlsServerConfig>> current_tls_config(const TlsConfigCell& cell);

// One running TLS listener: its socket address and its cell.
struct TlsListener {
  SocketAddress address;
  std::shared_ptr<TlsConfigCell> cell;
};

// One configuration rebuilt by a reload, to be stored into its cell when the reload commits.
struct TlsRebuild {
  std::shared_ptr<TlsConfigCell> cell;
  std::shared_ptr<const TlsServerConfig> config;
};

// Builds the new configuration of every running TLS listener from the listener spec with the same
// socket address, in `listeners` order. Changes nothing. Errors: "restart required: TLS listener
// {address} changed" when the address is gone or lost its TLS part; "invalid TLS certificate
// bundle for {address}" with the build error as its cause.
Result<std::vector<TlsRebuild>> rebuild_listener_tls(const std::vector<TlsListener>& listeners,
                                                     const std::vector<ListenerSpec>& specs);

// A resolver that follows a cell: each lookup asks the resolver of the configuration currently in
// the cell. Used by the HTTP/3 endpoint, whose TLS stack calls it once per handshake.
class CurrentCertificate {
 public:
  explicit CurrentCertificate(std::shared_ptr<TlsConfigCell> cell) : cell_(std::move(cell)) {}

  // The certified key for `server_name`, or null when the cell is poisoned (the handshake then
  // fails for want of a certificate).
  std::shared_ptr<const CertifiedKey> resolve(std::optional<std::string_view> server_name) const;

 private:
  std::shared_ptr<TlsConfigCell> cell_;
};

}  // namespace kestro
