// Certificate loading, the SNI resolver and the OpenSSL server context of the TCP TLS listeners.
#include "common/text.hpp"
#include "server/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <mutex>

#include "apache/apache.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// ---------------------------------------------------------------------------------------------
// Small OpenSSL helpers

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The reason text of the oldest queued OpenSSL error ("bad base64 decode"), then the queue is
// cleared so that nothing leaks into later calls on this thread.
std::string take_openssl_reason() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      text = buffer.data();
    }
  }
  ERR_clear_error();
  return text;
}

// `message`, with the queued OpenSSL error as its cause when there is one.
Error tls_error(std::string message) {
  std::string reason = take_openssl_reason();
  if (reason.empty()) return Error(std::move(message), ErrorKind::invalid_data);
  return Error(std::move(reason), ErrorKind::invalid_data).context(std::move(message), ErrorKind::invalid_data);
}

// Wipes a buffer that held key material.
void wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

// Reads a whole PEM file. Links are followed (certificate directories are usually links to the
// current files); anything but a regular file is refused, so a FIFO or a device never hangs the
// read. `opened` tells a failure to open (or a file that is not regular) from a failed read.
Result<std::string> read_pem_file(const std::string& path, bool& opened) {
  opened = false;
  FileHandle file = KESTRO_TRY(open_file_for_reading(path));
  opened = true;
  return read_whole(file, SIZE_MAX);
}

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and decoded bytes. The bytes are
// wiped when the block dies, since they may be a key.
struct PemBlock {
  std::string label;
  std::string der;
  PemBlock() = default;
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
  ~PemBlock() { wipe(der); }
};

// Reads PEM blocks one after the other from a text; text between blocks is skipped.
class PemReader {
 public:
  explicit PemReader(std::string_view text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)))) {}

  // The next block, nullopt at the end of the text, or the PEM syntax error.
  Result<std::optional<PemBlock>> next() {
    if (!bio_) return Error("cannot allocate a memory buffer", ErrorKind::other);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &length) != 1) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>();
      }
      std::string reason = take_openssl_reason();
      return Error("PEM syntax error: " + (reason.empty() ? std::string("unreadable PEM block") : reason),
                   ErrorKind::invalid_data);
    }
    PemBlock block;
    block.label = name;
    block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    return std::optional<PemBlock>(std::move(block));
  }

 private:
  BioPtr bio_;
};

std::string pem_encode(const char* label, std::string_view der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  PEM_write_bio(out.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Parses the DER of a private-key block of the given kind into a key of the TLS layer.
Result<PkeyPtr> load_private_key(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long length = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  ERR_clear_error();
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
    if (info != nullptr) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  }
  if (key == nullptr) return tls_error("private key cannot be loaded");
  return PkeyPtr(key);
}

bool is_private_key_label(const std::string& label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The key as unencrypted PKCS#8 PEM.
std::string key_to_pem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_secmem()));
  if (!out) out.reset(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}


bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Checks that `name` is a DNS name and that the end-entity certificate of `key` is valid for it
// (subject alternative names only, a wildcard covering exactly one whole left-most label).
Status check_certificate_name(const std::string& name, const CertifiedKey& key) {
  if (!is_valid_dns_name(name)) return Error("invalid DNS name \"" + name + "\"", ErrorKind::invalid_input);
  ERR_clear_error();
  const int flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_check_host(key.leaf(), name.data(), name.size(), flags, nullptr) != 1) {
    ERR_clear_error();
    return Error("certificate is not valid for name \"" + name + "\"", ErrorKind::invalid_input);
  }
  return ok();
}

// ---------------------------------------------------------------------------------------------
// The OpenSSL side of the server configuration

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// "h2", then "http/1.1", in ALPN wire form.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The context owns a reference to its resolver through this ex-data slot, so every SSL object
// made from the context (and so every running handshake) keeps the resolver alive.
void free_resolver_slot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const Resolver>*>(ptr);
}

int resolver_slot_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_resolver_slot);
  return index;
}

// Installs `key` as the only certificate of the handshake.
bool install_certified_key(SSL* ssl, const CertifiedKey& key) {
  SSL_certs_clear(ssl);
  if (SSL_use_cert_and_key(ssl, key.leaf(), key.key(), key.intermediates(), 1) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// Server-name callback: runs for every ClientHello, with or without SNI.
int select_certificate(SSL* ssl, int* alert, void* arg) {
  const auto* resolver = static_cast<const Resolver*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::optional<std::string_view> server_name;
  if (name != nullptr) server_name = std::string_view(name);
  const auto& key = resolver->resolve(server_name);
  if (!key || !install_certified_key(ssl, *key)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// ALPN: the first of "h2", "http/1.1" that the client offers. A client that offers only other
// protocols is refused with the no_application_protocol alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof(kAlpn), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<SslCtxPtr> new_server_context(const std::shared_ptr<const Resolver>& resolver) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return tls_error("cannot create the TLS context");
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return tls_error("cannot set the TLS protocol versions");
  if (SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(c, kTls12Suites) != 1)
    return tls_error("cannot set the TLS cipher suites");
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) return tls_error("cannot set the TLS key-exchange groups");
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);

  auto* slot = new std::shared_ptr<const Resolver>(resolver);
  if (SSL_CTX_set_ex_data(c, resolver_slot_index(), slot) != 1) {
    delete slot;
    return tls_error("cannot attach the certificate resolver");
  }
  SSL_CTX_set_tlsext_servername_callback(c, select_certificate);
  SSL_CTX_set_tlsext_servername_arg(c, const_cast<Resolver*>(resolver.get()));
  SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
  return ctx;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// CertifiedKey and loading

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(intermediates_, X509_free);
  EVP_PKEY_free(key_);
  wipe(key_pem_);
}

std::string CertifiedKey::subject() const {
  if (leaf_ == nullptr) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(leaf_), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  std::string text(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The one-line form puts blanks around '='; the compact form reads better in logs.
  std::string compact;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '=') continue;
    if (text[i] == ' ' && i > 0 && text[i - 1] == '=') continue;
    compact += text[i];
  }
  return compact;
}

Result<std::shared_ptr<const CertifiedKey>> load_certificate_pair(const std::string& fullchain,
                                                                  const std::string& private_key) {
  // The chain: every CERTIFICATE block in file order.
  // A file that cannot be opened is named as such; a failed read passes through as it is.
  bool opened = false;
  auto chain_text = read_pem_file(fullchain, opened);
  if (!chain_text) {
    if (opened) return std::move(chain_text).error();
    return std::move(chain_text).error().context("cannot open fullchain", ErrorKind::io);
  }

  std::shared_ptr<CertifiedKey> pair(new CertifiedKey());
  std::vector<X509Ptr> certificates;
  {
    PemReader reader(*chain_text);
    for (;;) {
      auto block = KESTRO_TRY(reader.next());
      if (!block) break;
      if (block->label != "CERTIFICATE") continue;
      const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
      ERR_clear_error();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
      if (!cert) return tls_error("invalid certificate in the certificate chain");
      pair->chain_der_.push_back(block->der);
      pair->chain_pem_ += pem_encode("CERTIFICATE", block->der);
      certificates.push_back(std::move(cert));
    }
  }

  // The key: the first private-key block of the key file.
  std::optional<PemBlock> key_block;
  {
    auto key_text = read_pem_file(private_key, opened);
    if (!key_text) return std::move(key_text).error().context("cannot read private key PEM", ErrorKind::io);
    WipeOnExit wipe_text{*key_text};
    PemReader reader(*key_text);
    for (;;) {
      auto block = reader.next();
      if (!block) return std::move(block).error().context("cannot read private key PEM", ErrorKind::invalid_data);
      if (!*block) break;
      if (is_private_key_label((*block)->label)) {
        key_block = std::move(*block);
        break;
      }
    }
  }
  if (!key_block)
    return Error("no items found", ErrorKind::invalid_data)
        .context("cannot read private key PEM", ErrorKind::invalid_data);
  PkeyPtr key = KESTRO_TRY(load_private_key(*key_block));

  // The key must belong to the end-entity certificate.
  if (certificates.empty())
    return Error("no certificates found in the certificate chain file", ErrorKind::invalid_data);
  ERR_clear_error();
  const EVP_PKEY* public_key = X509_get0_pubkey(certificates.front().get());
  if (public_key == nullptr) return tls_error("cannot read the certificate's public key");
  int match = EVP_PKEY_eq(public_key, key.get());
  if (match != 1) {
    ERR_clear_error();
    if (match == 0 || match == -1) return Error("private key does not match the certificate", ErrorKind::invalid_input);
    return Error("private key cannot be compared with the certificate", ErrorKind::invalid_input);
  }

  pair->key_pem_ = key_to_pem(key.get());
  pair->key_ = key.release();
  pair->leaf_ = certificates.front().release();
  pair->intermediates_ = sk_X509_new_null();
  if (pair->intermediates_ == nullptr) return tls_error("cannot allocate the certificate chain");
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (sk_X509_push(pair->intermediates_, certificates[i].get()) <= 0)
      return tls_error("cannot allocate the certificate chain");
    certificates[i].release();
  }
  return std::shared_ptr<const CertifiedKey>(std::move(pair));
}

bool is_valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

// -----------------------------------------------------------------------------------------------
// Resolver

Resolver::Resolver(KeyRef default_key, std::vector<std::pair<std::string, KeyRef>> sni,
                   std::vector<OrderedEntry> ordered)
    : default_(std::move(default_key)), ordered_(std::move(ordered)) {
  for (auto& [name, key] : sni) sni_.insert_or_assign(ascii_lower(name), std::move(key));
}

Resolver::~Resolver() = default;

const Resolver::KeyRef& Resolver::resolve(std::optional<std::string_view> server_name) const {
  if (!server_name) return default_;
  // Lower-case the name into a stack buffer; a server name is at most 255 bytes on the wire.
  std::array<char, 256> buffer;
  std::string heap;
  std::string_view name;
  if (server_name->size() <= buffer.size()) {
    for (std::size_t i = 0; i < server_name->size(); ++i) buffer[i] = ascii_lower((*server_name)[i]);
    name = std::string_view(buffer.data(), server_name->size());
  } else {
    heap = ascii_lower(*server_name);
    name = heap;
  }
  for (const auto& entry : ordered_)
    if (entry.pattern->matches(name)) return entry.key;
  if (auto hit = sni_.find(name); hit != sni_.end()) return hit->second;
  return default_;
}

std::string Resolver::debug_string() const {
  std::string out = "Resolver { default: " + default_->subject() + ", sni: {";
  std::vector<std::string> names;
  for (const auto& [name, key] : sni_) names.push_back(name + ": " + key->subject());
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  out += "}, ordered: [";
  for (std::size_t i = 0; i < ordered_.size(); ++i)
    out += (i ? ", " : "") + ordered_[i].name + ": " + ordered_[i].key->subject();
  out += "] }";
  return out;
}

// -----------------------------------------------------------------------------------------------
// TlsServerConfig and the build

TlsServerConfig::~TlsServerConfig() = default;

ssl_ctx_st* TlsServerConfig::native_handle() const noexcept {
  return asio_->native_handle();
}

Result<std::shared_ptr<const TlsServerConfig>> build_certificate_resolver(const TlsConfig& record) {
  auto default_key = KESTRO_TRY(load_certificate_pair(record.fullchain, record.private_key));

  std::vector<std::pair<std::string, Resolver::KeyRef>> sni;
  std::vector<Resolver::OrderedEntry> ordered;
  for (const Certificate& entry : record.certificates) {
    auto key = KESTRO_TRY(load_certificate_pair(entry.fullchain, entry.private_key));
    for (const std::string& name : entry.hosts) {
      const bool is_pattern = name.find_first_of("*?") != std::string::npos;
      if (!record.ordered_sni || !is_pattern) KESTRO_TRY(check_certificate_name(name, *key));
      if (record.ordered_sni) {
        auto pattern = KESTRO_TRY(host_pattern_regex(name));
        ordered.push_back(Resolver::OrderedEntry{name, std::move(pattern), key});
      } else {
        sni.emplace_back(name, key);  // a later entry replaces an earlier one
      }
    }
  }

  auto resolver = std::make_shared<const Resolver>(std::move(default_key), std::move(sni), std::move(ordered));
  SslCtxPtr ctx = KESTRO_TRY(new_server_context(resolver));

  std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
  config->resolver_ = std::move(resolver);
  config->asio_ = std::make_unique<boost::asio::ssl::context>(ctx.release());
  return std::shared_ptr<const TlsServerConfig>(std::move(config));
}

// -----------------------------------------------------------------------------------------------
// The cell, reload and the following resolver

TlsConfigCell::TlsConfigCell(std::shared_ptr<const TlsServerConfig> config) : config_(std::move(config)) {}

void TlsConfigCell::replace(std::shared_ptr<const TlsServerConfig> config) {
  // The old configuration is released after the lock, so freeing it never blocks readers.
  std::shared_ptr<const TlsServerConfig> old;
  {
    std::unique_lock lock(mutex_);
    struct PoisonOnUnwind {
      std::atomic<bool>& poisoned;
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) poisoned.store(true, std::memory_order_release);
      }
    } guard{poisoned_};
    old = std::exchange(config_, std::move(config));
  }
}

Result<std::shared_ptr<const TlsServerConfig>> current_tls_config(const TlsConfigCell& cell) {
  std::shared_lock lock(cell.mutex_);
  if (cell.poisoned()) return Error("certificate lock poisoned");
  return cell.config_;
}

std::shared_ptr<const CertifiedKey> CurrentCertificate::resolve(std::optional<std::string_view> server_name) const {
  std::shared_lock lock(cell_->mutex_);
  if (cell_->poisoned() || !cell_->config_) return nullptr;
  return cell_->config_->resolver()->resolve(server_name);
}

Result<std::vector<TlsRebuild>> rebuild_listener_tls(const std::vector<TlsListener>& listeners,
                                                     const std::vector<ListenerSpec>& specs) {
  std::vector<TlsRebuild> rebuilt;
  rebuilt.reserve(listeners.size());
  for (const TlsListener& listener : listeners) {
    const std::string address = listener.address.to_string();
    auto spec =
        std::find_if(specs.begin(), specs.end(), [&](const ListenerSpec& s) { return s.listen == listener.address; });
    if (spec == specs.end() || !spec->tls)
      return Error("restart required: TLS listener " + address + " changed", ErrorKind::invalid_input);
    auto config = build_certificate_resolver(*spec->tls);
    if (!config) return std::move(config).error().context("invalid TLS certificate bundle for " + address);
    rebuilt.push_back(TlsRebuild{listener.cell, std::move(*config)});
  }
  return rebuilt;
}

}  // namespace kestro
