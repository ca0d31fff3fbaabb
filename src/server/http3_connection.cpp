// One QUIC connection of the HTTP/3 endpoint: its transport and TLS state (ngtcp2 with GnuTLS),
// the datagrams it takes in and the packets it writes, its timers, and its task: the handshake
// under its time limit, the time limits of its streams, GOAWAY when the lifetime is over or the
// server stops, and the final close. Requests are started as their heads complete (at most 32 at
// once, which is also the client's stream credit), once the datagrams read together have been
// handled (http3_streams.cpp).
#include "server/http3_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/log.hpp"

namespace kestro::http3_detail {

// ---------------------------------------------------------------------------------------------
// Connection set-up

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  // The crypto helper library reaches the connection through conn_ref_. Since conn_ is read at the
  // time of the call, the reference can be built in the constructor, while conn_ is still null.
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// GnuTLS calls this during the handshake, once the client hello has been processed. It replaces
// the default credential from init() with the one for the requested server name; an error returned
// here fails the handshake.
int QuicConnection::on_client_hello(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConnection*>(ref->user_data);
  char name[256];
  std::size_t length = sizeof name;
  unsigned type = 0;
  std::optional<std::string_view> server_name;
  // A name that does not fit the 256 bytes, or is not a DNS name, counts as no name at all:
  // server_name stays empty and the resolver is asked without one.
  if (gnutls_server_name_get(session, name, &length, &type, 0) == GNUTLS_E_SUCCESS && type == GNUTLS_NAME_DNS)
    server_name = std::string_view(name, length);
  std::shared_ptr<TlsCredential> credential = self->home_->credential_for(server_name);
  if (!credential) return GNUTLS_E_CERTIFICATE_ERROR;
  // GnuTLS keeps only a pointer to the credentials, so the connection holds the shared credential
  // for as long as the session may use it. The destructor's body ends the session before this
  // member is released.
  self->credential_ = std::move(credential);
  // Host names compare without regard to case, so the stored form is lower case: "Example.ORG"
  // becomes "example.org".
  if (server_name) self->facts_.server_name = std::make_shared<const std::string>(ascii_lower(*server_name));
  return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, self->credential_->handle);
}

// Builds the transport first, then TLS, and registers the connection with its socket last. An
// error on the way therefore leaves nothing in the socket's tables, and the destructor frees
// whatever was created by then.
Status QuicConnection::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid) {
  // The ngtcp2_crypto_* entries do the packet protection and key work through the TLS session; the
  // on_* entries are this class's own and get the connection as their user pointer.
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
  callbacks.stream_close = on_stream_close;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.remove_connection_id = on_remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = on_stream_reset;
  callbacks.extend_max_remote_streams_bidi = on_extend_max_remote_streams_bidi;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = on_stream_stop_sending;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  const ProtectionSettings& protection = home_->settings();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Every timestamp given to ngtcp2 has to come from this same steady clock, in nanoseconds, or
  // its timers and round-trip estimates would make no sense.
  settings.initial_ts = now_ts();
  settings.token = hd.token;
  settings.max_window = kConnectionWindow;
  settings.max_stream_window = kStreamWindow;
  // ngtcp2 counts in nanoseconds, so a setting of 10 seconds becomes 10,000,000,000.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(protection.handshake_seconds) * NGTCP2_SECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  // "Remote" is the credit for streams the client opens, which is where request bodies arrive. The
  // connection's window of 262144 is four stream windows of 65536, so four streams whose bytes
  // nobody reads can use up the credit of them all.
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kHttp3MaxRequests;
  // Three are enough for the client's HTTP/3 control stream and its QPACK encoder and decoder
  // streams.
  params.initial_max_streams_uni = kMaxUniStreams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(protection.idle_connection_seconds) * NGTCP2_SECONDS;
  // The connection sends to the one address it was made with (remote_), so the client is told not
  // to move to another.
  params.disable_active_migration = 1;
  // After a Retry the client compares these IDs with the ones it saw: the destination it first
  // chose, and the source ID of the Retry, which it now uses as its destination (hd.dcid). A
  // mismatch makes it abort the handshake.
  params.original_dcid = original_dcid;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  // The first byte is the socket's index, by which the client's later datagrams are steered to
  // this socket; a plain random ID would not keep them here.
  home_->make_cid(scid.data, scid.datalen);
  params.stateless_reset_token_present = 1;
  const auto& secret = home_->reset_secret();
  // The token depends only on the endpoint's secret and the connection ID, so it can be computed
  // again for that ID without any connection state.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid) !=
      0)
    return Error("cannot make a stateless reset token");

  sockaddr_storage remote{};
  std::memcpy(&remote, remote_.data(), remote_.size());
  const ngtcp2_path path{{home_->local_sockaddr(), home_->local_length()},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), static_cast<ngtcp2_socklen>(remote_.size())},
                         nullptr};
  // The last argument is the user pointer that the on_* callbacks cast back to QuicConnection.
  int rv =
      ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) return Error(ngtcp2_strerror(rv));

  // QUIC has no EndOfEarlyData message, so GnuTLS is told not to expect one; session tickets are
  // not sent by themselves either.
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Error("cannot create a TLS session");
  if (const int prv = gnutls_priority_set(tls_, home_->tls_priority()); prv != 0) return Error(gnutls_strerror(prv));
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return Error("cannot configure the TLS session");
  // The session pointer must be the conn_ref_, not the connection: both the ngtcp2 crypto helpers
  // and on_client_hello read it as that type.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_handshake_set_post_client_hello_function(tls_, on_client_hello);
  // A default credential from the start; the client hello may pick another by its server name.
  credential_ = home_->credential_for(std::nullopt);
  if (!credential_) return Error("no certificate available");
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credential_->handle);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            static_cast<unsigned>(kAlpn.size())};
  // With the mandatory flag, a client that offers protocols but not this one fails the handshake
  // instead of going on without an agreed protocol.
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  const auto self = shared_from_this();
  // Two IDs lead here: the one the client is using now, and the new one it takes up after the
  // first reply. The socket's table holds shared pointers, so the connection stays alive until
  // finish() removes its IDs.
  for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&hd.dcid, &scid}) {
    cids_.push_back(cid_key(id->data, id->datalen));
    home_->associate(cids_.back(), self);
  }
  home_->track(this, self);
  return ok();
}

// Runs inside the handshake-completed callback, when the client's transport parameters are known.
// Until then h3_ is null, which is why the other callbacks and flush() test it.
Status QuicConnection::setup_h3() {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = h3_acked_stream_data;
  callbacks.stream_close = h3_stream_close;
  callbacks.recv_data = h3_recv_data;
  callbacks.deferred_consume = h3_deferred_consume;
  callbacks.begin_headers = h3_begin_headers;
  callbacks.recv_header = h3_recv_header;
  callbacks.end_headers = h3_end_headers;
  callbacks.recv_trailer = h3_recv_trailer;
  callbacks.stop_sending = h3_stop_sending;
  callbacks.end_stream = h3_end_stream;
  callbacks.reset_stream = h3_reset_stream;
  callbacks.shutdown = h3_shutdown;

  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSection;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (const int rv = nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this); rv != 0)
    return Error(nghttp3_strerror(rv));
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(conn_);
  // nghttp3 must know the same stream limit the client was given;
  // on_extend_max_remote_streams_bidi passes on each later increase.
  nghttp3_conn_set_max_client_streams_bidi(h3_, params->initial_max_streams_bidi);

  std::int64_t control = 0, encoder = 0, decoder = 0;
  // The server's three streams need credit from the client. One that allows fewer than three
  // unidirectional streams makes this fail, and with it the handshake.
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0)
    return Error("cannot open the HTTP/3 control streams");
  if (nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0)
    return Error("cannot bind the HTTP/3 control streams");
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Input, output and timers

void QuicConnection::on_datagram(const std::uint8_t* data, std::size_t length) {
  if (closed_) return;
  sockaddr_storage remote{};
  std::memcpy(&remote, remote_.data(), remote_.size());
  // The remote address is always the one the connection was created with, so ngtcp2 sees a single
  // path throughout.
  const ngtcp2_path path{{home_->local_sockaddr(), home_->local_length()},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), static_cast<ngtcp2_socklen>(remote_.size())},
                         nullptr};
  ngtcp2_pkt_info info{};
  // The stream callbacks run inside this call. When one fails, it has often recorded an HTTP/3
  // error in close_error_ first; the failure then comes back as rv and reaches fail(), which sends
  // the recorded error.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, now_ts());
  if (rv == 0) {
    // Answered once every datagram read with this one has been handled.
    if (!flush_pending_) {
      flush_pending_ = true;
      home_->flush_later(shared_from_this());
    }
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The client closed the connection.
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      // Transport and application codes are separate number spaces, so the HTTP/3 "no error" code
      // counts as clean only in an application close. The same number, 0x100, in a transport close
      // would be a TLS alert.
      const bool clean = peer.error_code == 0 || (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
                                                  peer.error_code == kH3NoError);
      if (!clean && handshake_done_)
        failure_ = Error("the client closed the connection with code " + hex_code(peer.error_code));
      mark_closed();
      return;
    }
    // Here ngtcp2 wants the connection dropped without a reply, so no close packet is written and
    // no failure is recorded.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      mark_closed();
      return;
    case NGTCP2_ERR_CRYPTO:
      // The TLS alert tells the client more than the general crypto error would, but an error
      // already recorded takes precedence.
      if (!close_error_set_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_error_, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
        close_error_set_ = true;
      }
      fail(rv);
      return;
    default:
      fail(rv);
  }
}

// Sends one CONNECTION_CLOSE and marks the connection closed. An error recorded earlier in
// close_error_ wins over liberr, and failure_ is set only after the handshake, because run() ends
// a failed handshake silently.
void QuicConnection::fail(int liberr) {
  if (closed_) return;
  if (!close_error_set_) ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_, liberr, nullptr, 0);
  if (handshake_done_) failure_ = Error(ngtcp2_strerror(liberr));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::uint8_t* buffer = home_->send_room(kMaxDatagram);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer, kMaxDatagram, &close_error_, now_ts());
  if (n > 0) home_->send(buffer, static_cast<std::size_t>(n), remote_);
  mark_closed();
}

// The orderly counterpart of fail(): it sends an application close with a code and reason and
// records no failure. It also copes with a connection whose init() failed before conn_ was made.
void QuicConnection::close_with(std::uint64_t code, std::string_view reason) {
  if (closed_ || !conn_) return;
  // Once either side has closed, a second close packet is not written; only the local state is
  // still brought to closed.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::uint8_t* buffer = home_->send_room(kMaxDatagram);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer, kMaxDatagram, &error, now_ts());
    if (n > 0) home_->send(buffer, static_cast<std::size_t>(n), remote_);
  }
  mark_closed();
}

void QuicConnection::mark_closed() {
  if (closed_) return;
  // Set before anything is woken, so that whoever runs next finds the connection closed, and so
  // that a nested call returns at once.
  closed_ = true;
  timer_.cancel();
  // Handlers may be waiting for body bytes or for send room that will no longer come. Each is
  // woken, and running tasks are cancelled as well; the connection's own task is notified last.
  for (auto& [id, stream] : streams_) {
    stream->wake_body();
    stream->wake_send();
    if (stream->task_running && stream->cancel) stream->cancel->emit(boost::asio::cancellation_type::terminal);
  }
  wake_.notify();
}

// Moves data from nghttp3 to ngtcp2: each round asks nghttp3 which stream has bytes, offers them
// to ngtcp2, and reports back how many were taken. It ends when ngtcp2 has nothing more to write
// or the packet budget is spent, then sends the last batch and sets the timer again.
void QuicConnection::flush() {
  if (closed_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const std::size_t max_size = std::min(kMaxDatagram, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const ngtcp2_tstamp ts = now_ts();
  // Packets are written one after the other into the socket's outbox and sent together, as
  // datagrams of the first one's size: a shorter packet ends the batch, so does a full batch.
  const std::size_t batch_limit = max_size * platform::kMaxSegments;
  std::uint8_t* buffer = home_->send_room(batch_limit);
  std::size_t batch = 0;
  std::size_t segment = 0;
  // Sending moves the free end of the outbox, so the write position has to be fetched again after
  // each batch.
  auto send_batch = [&] {
    if (batch > 0) home_->send(buffer, batch, segment, remote_);
    batch = 0;
    buffer = home_->send_room(batch_limit);
  };
  // Only finished packets count; rounds that merely add to a packet or set a stream aside do not.
  for (int packets = 0; packets < kFlushPackets;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    // With no connection credit left, no stream data is requested. stream_id stays -1, and the
    // write below can still produce acknowledgements and other control frames.
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &close_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), nullptr, 0);
        close_error_set_ = true;
        fail(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    ngtcp2_ssize written = -1;
    // MORE lets several streams share a packet. Two answers of 300 bytes each give
    // NGTCP2_ERR_WRITE_MORE twice; the round after that finds no stream, passes -1, and ngtcp2
    // finishes the packet with both in it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer + batch, max_size, &written, flags, stream_id,
                                  reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(count), ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Without this, nghttp3 would offer the same stream again and the loop would make no
          // progress. on_extend_max_stream_data unblocks it when the client grants more credit.
          nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // Not a failure: the bytes are in the unfinished packet, so nghttp3 has to be told, or
          // it would offer them a second time.
          if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written)) != 0) {
            fail(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
          }
          continue;
        default:
          fail(static_cast<int>(n));
          return;
      }
    }
    // Zero counts too, as a stream's end can go out without any bytes; -1 means that no stream
    // data went into this packet.
    if (written >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written)) != 0) {
      fail(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    // Nothing is left to send, or congestion control allows no more for now.
    if (n == 0) break;
    const auto length = static_cast<std::size_t>(n);
    ++packets;
    // The first packet sets the datagram size of the batch. Packets of 1200, 1200 and 700 bytes
    // form one batch of 3100 with segment 1200, which the short one closes; after 1000, a packet
    // of 1200 sends the 1000 alone and starts a new batch.
    if (batch == 0) {
      segment = length;
      batch = length;
    } else if (length > segment) {
      // Longer than the batch's datagrams: the batch goes, this packet starts the next one.
      const std::uint8_t* packet = buffer + batch;
      // The new packet lies right behind the batch. If the room returned afterwards begins
      // elsewhere, the packet is moved there, with memmove because the two ranges may overlap in
      // one buffer.
      send_batch();
      // (In the outbox the packet is where the room starts now, and stays.)
      if (buffer != packet) std::memmove(buffer, packet, length);
      segment = length;
      batch = length;
    } else {
      batch += length;
    }
    // The second test makes sure that a packet of full size still fits behind the batch before the
    // next one is written.
    if (length < segment || batch + max_size > batch_limit) send_batch();
  }
  send_batch();
  arm_timer();
}

void QuicConnection::arm_timer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == timer_expiry_) return;  // the wait already set stands
  timer_expiry_ = expiry;
  const ngtcp2_tstamp now = now_ts();
  // An expiry already past gives a delay of zero. The cap of one hour also keeps ngtcp2's "no
  // timer" value, the largest 64-bit number, from overflowing the clock arithmetic; waking early
  // does no harm, as the timer is then set again.
  const std::uint64_t delay = std::min<std::uint64_t>(expiry > now ? expiry - now : 0, 3600 * NGTCP2_SECONDS);
  timer_.arm(clock::now() + std::chrono::nanoseconds(delay), &QuicConnection::timer_fired, this);
}

void QuicConnection::timer_fired(void* connection) noexcept {
  // The timer goes with the connection (and is stopped once it closes), so the connection is
  // there; what the expiry sets off may let go of it.
  auto* self = static_cast<QuicConnection*>(connection);
  // The function is noexcept, so an exception that left it would terminate the process.
  try {
    const auto keep = self->shared_from_this();
    self->on_timer();
  } catch (const std::exception& e) {
    log::debug(kHttp3Target, "HTTP/3 connection timer failed", {{"error", std::string_view(e.what())}});
  }
}

void QuicConnection::on_timer() {
  // The wait is used up. Forgetting its expiry makes arm_timer() set the timer again even if
  // ngtcp2 reports the same time.
  timer_expiry_ = 0;
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // The transport's idle time-out (or the handshake limit): the connection ends silently.
    if (handshake_done_) failure_ = Error("idle time-out");
    mark_closed();
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Handling an expiry only changes state; the probes, retransmissions or late acknowledgements it
  // calls for are written here, and the timer is set for the next one.
  flush();
}

// ---------------------------------------------------------------------------------------------
// Stream operations

void QuicConnection::stop_reading(H3Stream& s, std::uint64_t code) {
  if (s.read_stopped || dead(s)) return;
  s.read_stopped = true;
  // This only queues the STOP_SENDING, which leaves with the next flush. The answer's direction
  // stays open.
  ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, s.id);
}

void QuicConnection::reset_stream(H3Stream& s, std::uint64_t code) {
  reset_stream_now(s, code);
  flush();
}

void QuicConnection::reset_stream_now(H3Stream& s, std::uint64_t code) {
  // A stream with just one direction stopped is still reset; only one with both stopped has
  // nothing left to do.
  if (dead(s) || (s.read_stopped && s.write_stopped)) return;
  s.read_stopped = true;
  s.write_stopped = true;
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  if (h3_) {
    nghttp3_conn_shutdown_stream_read(h3_, s.id);
    nghttp3_conn_shutdown_stream_write(h3_, s.id);
  }
  // The flags are set by now, so a handler woken from either wait sees that its stream has ended.
  s.wake_body();
  s.wake_send();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kAlpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // HTTP/3 is set up before handshake_done_ is set and the task is woken, so serve() never runs
  // without h3_.
  if (!self->setup_h3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  self->handshake_done_ = true;
  self->wake_.notify();
  return 0;
}

// nghttp3 returns only the bytes it used up itself, such as frame headers and header blocks. Body
// bytes handed to h3_recv_data are not in that count; their credit is returned separately, so an
// unread body holds the client back.
int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (!self->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  const nghttp3_ssize consumed =
      nghttp3_conn_read_stream(self->h3_, id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING && ngtcp2_is_bidi_stream(id)) {
    // A request whose body broke its framing (more or less than its content-length) ends alone:
    // its stream is stopped and reset with H3_MESSAGE_ERROR, the connection goes on.
    self->consume(id, length);
    if (H3Stream* s = self->find(id)) {
      // A reason recorded earlier is more exact, so it is kept.
      if (!s->malformed) s->malformed = "body length disagrees with Content-Length";
      // The variant without a flush is needed because packets must not be written from within an
      // ngtcp2 callback.
      self->reset_stream_now(*s, kH3MessageError);
    } else {
      ngtcp2_conn_shutdown_stream(self->conn_, id, kH3MessageError);
      nghttp3_conn_shutdown_stream_read(self->h3_, id);
    }
    return 0;
  }
  if (consumed < 0) {
    // The HTTP/3 code is kept in close_error_; the plain callback failure returned below could not
    // carry it to fail().
    ngtcp2_connection_close_error_set_application_error(
        &self->close_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
    self->close_error_set_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->consume(id, static_cast<std::size_t>(consumed));
  return 0;
}

int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length,
                                                void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // nghttp3 works out which body bytes the acknowledgement covers and reports them through
  // h3_acked_stream_data.
  if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Without the flag the stream ended without an application error code, and the value in `code`
  // has no meaning.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (!self->h3_) return 0;
  const int rv = nghttp3_conn_close_stream(self->h3_, id, code);
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
    // A request stream that nghttp3 never saw still gives its credit back.
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error_set_application_error(&self->close_error_, nghttp3_err_infer_quic_app_error_code(rv),
                                                        nullptr, 0);
    self->close_error_set_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The client gave up sending the request. A handler waiting for its body is woken to see that,
// while the answer may still be sent.
int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (H3Stream* s = self->find(id)) {
    s->read_stopped = true;
    s->wake_body();
  }
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (H3Stream* s = self->find(id)) {
    // From here on waits_for_client() is false for this stream, so watch_streams() no longer
    // measures the idle limit against its answer.
    s->write_stopped = true;
    s->wake_send();
  }
  return 0;
}

int QuicConnection::on_extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max_streams);
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  random_bytes(dest, length);
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  cid->datalen = length;
  self->home_->make_cid(cid->data, length);
  const auto& secret = self->home_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // ngtcp2 is about to announce this ID to the client, so it must lead to this connection from now
  // on. It is also listed in cids_, from which finish() removes what is left.
  self->cids_.push_back(cid_key(cid->data, cid->datalen));
  self->home_->associate(self->cids_.back(), self->shared_from_this());
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  self->home_->dissociate(key);
  std::erase(self->cids_, key);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The connection task

net::Task<void> QuicConnection::run(std::unique_ptr<ConnectionHold> permit, ConnectionSlots::Permit slot) {
  // Whatever way the task ends (an abort included), the connection is closed and forgotten.
  const auto keep = shared_from_this();
  // A destructor also runs when the coroutine is destroyed while suspended, which code at the end
  // would not. The guard is declared after `keep`, so it is destroyed first and finish() still has
  // a living connection.
  struct Finish {
    QuicConnection* self;
    ~Finish() { self->finish(); }
  } finish_guard{this};
  flush();

  const clock::time_point handshake_limit = clock::now() + limits_.handshake;
  while (!handshake_done_) {
    if (closed_ || clock::now() >= handshake_limit) {
      // A handshake that fails or takes too long ends silently.
      mark_closed();
      co_return;
    }
    // A wake-up can have other causes, so the loop checks the handshake, the close and the limit
    // again each time.
    co_await wake_.wait_until(handshake_limit);
  }

  // serve() starts draining when the lifetime ends; the extra kDrainWait is the time its running
  // requests then have before everything is cut off.
  Ended ended = co_await serve(clock::now() + limits_.lifetime + kDrainWait);
  if (ended.expired) {
    log::debug(kHttp3Target, "HTTP/3 connection lifetime expired", {{"error", "deadline has elapsed"}});
  } else if (ended.failure) {
    log::debug(kHttp3Target, "HTTP/3 connection ended", {{"error", ended.failure->message()}});
  }
  close_with(kH3NoError, "connection complete");
  (void)permit;
  (void)slot;
}

// Goes through three phases: accepting requests, draining after GOAWAY, and a short wait for the
// client to close. hard_limit bounds them all, and the result tells run() what to log.
net::Task<QuicConnection::Ended> QuicConnection::serve(clock::time_point hard_limit) {
  lifetime_end_ = clock::now() + limits_.lifetime;
  // Counting from now gives a new connection the whole idle limit to send its first request.
  last_request_ = clock::now();
  const clock::time_point lifetime_end = lifetime_end_;
  // Accepting.
  for (;;) {
    const clock::time_point now = clock::now();
    if (now >= hard_limit) co_return Ended{std::nullopt, true};
    if (closed_) co_return Ended{std::move(failure_), false};
    // Server shutdown, the end of the lifetime and the client's own GOAWAY all lead to the same
    // drain.
    if (shutdown_->is_set() || now >= lifetime_end || peer_goaway_) break;
    accepting_ = true;
    if (start_ready()) flush();
    clock::time_point next = std::min(std::min(lifetime_end, hard_limit), watch_streams(now));
    if (streams_.empty() && ready_.empty() && running_ == 0) {
      // No request for the idle limit: with nothing to drain, the connection closes at once, like
      // an idle TCP one (whatever the client sends to keep it alive).
      if (now >= last_request_ + limits_.idle) {
        log::debug(kHttp3Target, "HTTP/3 connection idle", {{"error", "no request within the idle limit"}});
        co_return Ended{};
      }
      next = std::min(next, last_request_ + limits_.idle);
    }
    co_await wake_.wait_until(next);
  }

  // Draining: GOAWAY, then the running requests finish; later ones are refused.
  accepting_ = false;
  if (!closed_ && h3_) {
    // This only queues the GOAWAY; the flush below sends it.
    nghttp3_conn_shutdown(h3_);
    goaway_sent_ = true;
    flush();
  }
  for (;;) {
    // Repeated on each round, since heads may still complete after the GOAWAY. The rejected code
    // tells the client that the request was not processed and can be tried again on another
    // connection.
    for (auto& stream : std::exchange(ready_, {})) reset_stream(*stream, kH3RequestRejected);
    if (running_ == 0 || closed_) break;
    const clock::time_point now = clock::now();
    if (now >= hard_limit) co_return Ended{std::nullopt, true};
    const clock::time_point next = std::min(hard_limit, watch_streams(now));
    co_await wake_.wait_until(next);
  }
  // The last answers may still need acknowledging or resending, so the client gets up to
  // kCloseWait (5 seconds) to close first. With only 2 seconds left before hard_limit, the wait is
  // 2.
  const clock::time_point close_limit = std::min(hard_limit, clock::now() + kCloseWait);
  while (!closed_ && clock::now() < close_limit) co_await wake_.wait_until(close_limit);
  co_return Ended{};
}

void QuicConnection::finish() {
  close_with(kH3NoError, "connection complete");
  for (auto& [id, stream] : streams_) {
    // mark_closed() does nothing on a connection already closed, so tasks that are still running
    // are cancelled here again.
    if (stream->task_running && stream->cancel) stream->cancel->emit(boost::asio::cancellation_type::terminal);
  }
  ready_.clear();
  // Each entry in the socket's table owns a share of the connection; one left behind would keep it
  // alive.
  for (const std::string& cid : cids_) home_->dissociate(cid);
  cids_.clear();
  home_->forget(this);
}

// ---------------------------------------------------------------------------------------------
// Requests

clock::time_point QuicConnection::watch_streams(clock::time_point now) {
  // A request that arrives does not wake the connection's task, so the task looks at the
  // streams at least this often: a stream opened since is then still within its limits.
  clock::time_point next = now + std::max(std::chrono::seconds(1), std::min(limits_.header, limits_.lifetime));
  // `next` starts at the longest allowed gap and streams can only bring it nearer. A header limit
  // of 10 s and a lifetime of 60 s give now + 10 s; limits under a second are rounded up to 1 s.
  for (auto& [id, stream] : streams_) {
    const H3Stream& s = *stream;
    clock::time_point limit = clock::time_point::max();
    if (!s.head_done && !s.read_stopped) {
      // A request whose head does not complete in time is cancelled.
      limit = s.opened + limits_.header;
    } else if (s.at_once && !s.write_stopped) {
      // An answer given at once is under the request time-out until the client has all of it.
      limit = s.answered + limits_.lifetime;
    }
    // An answer that waits for the client (no credit, no acknowledgements) for the idle limit is
    // given up: its request, file and buffers go.
    // One waiting for room in the connection's buffer has it as long as the client acknowledges
    // anything.
    if (s.waits_for_client())
      limit = std::min(limit, (s.waits_for_room ? std::max(s.progress, last_ack_) : s.progress) + limits_.idle);
    // A stream handled by a task whose answer is not waiting for the client has no limit here. For
    // one that waits: with progress at 100 s and an idle limit of 30 s it is late at 130 s, or at
    // 145 s if it waits for room and the client last acknowledged something at 115 s.
    if (limit == clock::time_point::max()) continue;
    if (limit > now) {
      next = std::min(next, limit);
    } else {
      late_.push_back(stream);
    }
  }
  if (late_.empty()) return next;
  // Reset after the walk: what a reset sets off may close streams and change the map.
  for (const std::shared_ptr<H3Stream>& stream : late_) {
    // An answer given at once has no task that would clean up after it, so its request and body
    // are dropped here.
    if (stream->at_once) end_handling(*stream);
    reset_stream_now(*stream, kH3RequestCancelled);
  }
  late_.clear();
  // One flush sends all the resets together.
  flush();
  return next;
}

}  // namespace kestro::http3_detail
