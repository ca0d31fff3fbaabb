// What every client-side QUIC connection of the tests, benchmarks and fuzz targets sets up the
// same way: ngtcp2's GnuTLS crypto callbacks, random connection ids, and the client's TLS 1.3
// session. Header-only, so that a fuzz target can use it without the test support library.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestro::testing::quic {

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline void fill_random(std::uint8_t* out, std::size_t length) { gnutls_rnd(GNUTLS_RND_NONCE, out, length); }

// The crypto callbacks ngtcp2's GnuTLS layer supplies, random bytes, and new connection ids with
// their stateless-reset tokens. The caller adds the stream and handshake callbacks of its own.
inline void set_client_crypto_callbacks(ngtcp2_callbacks& callbacks) {
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); };
  callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                       void*) {
    cid->datalen = length;
    fill_random(cid->data, length);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
}

inline ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  fill_random(cid.data, length);
  return cid;
}

// The client TLS session of `conn`: GnuTLS with `priority`, the ALPN protocol and server name
// offered, no certificate checked. `ref` (its get_conn and user_data set by the caller) must
// outlive the session. False when GnuTLS refuses a step; the caller frees what was made.
inline bool start_client_tls(ngtcp2_conn* conn, ngtcp2_crypto_conn_ref& ref, gnutls_session_t& tls,
                             gnutls_certificate_credentials_t& credentials, const char* priority,
                             std::string_view alpn, std::string_view server_name) {
  if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(tls, priority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls) != 0 ||
      gnutls_certificate_allocate_credentials(&credentials) != 0)
    return false;
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials);
  const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned>(alpn.size())};
  gnutls_alpn_set_protocols(tls, &protocol, 1, 0);
  gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return true;
}

}  // namespace kestro::testing::quic
