/*
 * Runs an HTTP/3 client connection over a UDP socket, with ngtcp2 for QUIC, GnuTLS for the
 * handshake and nghttp3 for the HTTP layer. Datagrams go from receive_now() through read_one()
 * into ngtcp2, whose callbacks pass stream data to nghttp3, whose own callbacks fill the H3Reply
 * of the stream. In the other direction write() asks nghttp3 for stream data, has ngtcp2 pack it
 * and sends the packets in batches. The nghttp3 connection is created when the handshake
 * completes, so requests can be sent only after that. Nothing happens in the background: the
 * caller has to keep stepping the connection, or drive it through descriptor(), next_timer(),
 * receive() and flush().
 */
#include "support/h3_client.hpp"

#include "support/quic_client.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace kestro::testing {

namespace {

using clock = std::chrono::steady_clock;

using quic::fill_random;
using quic::now_ts;

// 24 bytes hold the longest result: "0x", 16 digits and the terminator. 256 becomes "0x100".
std::string hex(std::uint64_t code) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  return text;
}

}  // namespace

// The first match by exact case. With `on_closed` set the fields are not collected, so the result
// is empty there.
std::string H3Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

// Everything one connection owns. ngtcp2, nghttp3 and `ref` all hold this object's address, so it
// must stay where it was created.
struct H3Client::State {
  H3ClientOptions options;
  int fd = -1;
  sockaddr_in local{};
  sockaddr_in remote{};
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool handshake_done = false;
  // Once set, the connection is over: write() refuses, and the loops that read and wait stop.
  std::optional<H3Close> close;
  std::optional<std::int64_t> goaway;
  std::vector<H3Reply> replies;
  // Maps to an index in `replies` and not to a pointer, since the vector moves its elements as it
  // grows.
  std::map<std::int64_t, std::size_t> by_stream;
  // With options.on_closed: the replies of the streams still open.
  std::map<std::int64_t, H3Reply> open_replies;
  // Request bodies being sent, by stream: the bytes and how far nghttp3 took them.
  struct Upload {
    std::string body;
    bool handed = false;
  };
  // nghttp3 is handed pointers into these bodies and not copies, so the strings have to stay in
  // place while they are being sent. Map nodes do not move when others are added.
  std::map<std::int64_t, Upload> uploads;
  // Packets written in one round, sent together (one sendmmsg).
  static constexpr std::size_t kPacketSize = 1452;
  static constexpr std::size_t kSendBatch = 32;
  // One slot per packet of a batch: 32 times 1452 is 46464 bytes.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacketSize * kSendBatch);
  // Where datagrams are read to, left uninitialised: a slot is mostly written only in part (a
  // 64 KiB one for coalesced datagrams), and zeroing all of it would fault in every page of every
  // connection's buffer before the first byte arrives.
  std::unique_ptr<std::uint8_t[]> receive;
  std::size_t receive_size = 0;
  std::vector<nghttp3_nv> fields;  // of the request being submitted
  std::size_t largest_datagram = 0;

  // The TLS session goes before the credentials it refers to, and the connection goes before the
  // TLS session it was given.
  ~State() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) ::close(fd);
  }

  // Null for a stream without a recorded request, such as one the server opened, or one already
  // handed to `on_closed`. The pointer holds until the container it points into changes.
  H3Reply* reply(std::int64_t id) {
    if (options.on_closed) {
      auto it = open_replies.find(id);
      return it == open_replies.end() ? nullptr : &it->second;
    }
    auto it = by_stream.find(id);
    return it == by_stream.end() ? nullptr : &replies[it->second];
  }

  // The stream is closed on both sides.
  void close_reply(std::int64_t id) {
    // Closing a stream in ngtcp2 gets here directly and again through nghttp3's stream_close. With
    // `on_closed` the second call finds no entry, so the callback runs once per reply.
    H3Reply* r = reply(id);
    if (!r) return;
    r->closed = true;
    if (!options.on_closed) return;
    auto it = open_replies.find(id);
    // Moved out and erased before the callback runs, so the callback sees a state in which this
    // stream is already gone.
    const H3Reply done = std::move(it->second);
    open_replies.erase(it);
    uploads.erase(id);
    options.on_closed(done);
  }

  // The path holds pointers to the two address members and no copies.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                       nullptr};
  }

  // Runs from handshake_completed, since opening streams takes the credit found in the server's
  // transport parameters. Creates the nghttp3 connection and gives it the three one-way streams
  // HTTP/3 needs from a client: control, QPACK encoder and QPACK decoder.
  void setup_h3() {
    nghttp3_callbacks callbacks{};
    callbacks.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                               std::uint8_t, void* user, void*) {
      auto* self = static_cast<State*>(user);
      H3Reply* r = self->reply(id);
      if (!r) return 0;
      const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
      const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
      const std::string_view status = ":status";
      const bool is_status = std::string_view(reinterpret_cast<const char*>(n.base), n.len) == status;
      // With `on_closed` just the status is kept, which saves two strings per field.
      if (self->options.on_closed && !is_status) return 0;
      std::string key(reinterpret_cast<const char*>(n.base), n.len);
      std::string text(reinterpret_cast<const char*>(v.base), v.len);
      if (key == ":status") {
        r->status = std::atoi(text.c_str());
      } else {
        r->headers.emplace_back(std::move(key), std::move(text));
      }
      return 0;
    };
    callbacks.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length, void* user,
                             void*) {
      auto* self = static_cast<State*>(user);
      if (H3Reply* r = self->reply(id)) {
        // Counted even when the bytes themselves are not kept.
        r->body_bytes += length;
        if (self->options.keep_bodies) r->body.append(reinterpret_cast<const char*>(data), length);
      }
      // The count nghttp3_conn_read_stream returns leaves out body bytes, so their flow-control
      // credit is given back here. Without `read_bodies` it is withheld, and the server has to
      // stop once the window is used up.
      if (self->options.read_bodies) {
        ngtcp2_conn_extend_max_stream_offset(self->conn, id, length);
        ngtcp2_conn_extend_max_offset(self->conn, length);
      }
      return 0;
    };
    // Bytes nghttp3 had to hold back, as when a header block waits for QPACK table entries, were
    // missing from the earlier count. They are credited here once they are used.
    callbacks.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
      auto* self = static_cast<State*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, consumed);
      ngtcp2_conn_extend_max_offset(self->conn, consumed);
      return 0;
    };
    callbacks.end_stream = [](nghttp3_conn*, std::int64_t id, void* user, void*) {
      // `complete` says the response arrived to its end; `closed` says the stream is gone, which a
      // reset brings about too.
      if (H3Reply* r = static_cast<State*>(user)->reply(id)) r->complete = true;
      return 0;
    };
    callbacks.stream_close = [](nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      static_cast<State*>(user)->close_reply(id);
      return 0;
    };
    // nghttp3 no longer wants the stream's data; ngtcp2 tells the server so with STOP_SENDING.
    callbacks.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<State*>(user)->conn, id, code);
      return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<State*>(user)->conn, id, code);
      return 0;
    };
    callbacks.shutdown = [](nghttp3_conn*, std::int64_t id, void* user) {
      static_cast<State*>(user)->goaway = id;
      return 0;
    };
    callbacks.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // These two limit what the server's QPACK encoder may use: the size of its dynamic table, and
    // how many streams may wait for entries still on their way.
    settings.qpack_max_dtable_capacity = options.qpack_table_capacity;
    settings.qpack_blocked_streams = options.qpack_blocked_streams;
    if (nghttp3_conn_client_new(&h3, &callbacks, &settings, nghttp3_mem_default(), this) != 0)
      throw std::runtime_error("nghttp3_conn_client_new failed");
    std::int64_t control = 0, encoder = 0, decoder = 0;
    if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3, control) != 0 || nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) != 0)
      throw std::runtime_error("cannot open the HTTP/3 control streams");
  }

  // Sets up the socket, the QUIC connection and its TLS session, but sends nothing: the first
  // write() produces the opening packets. Throws when a step fails, and ~State then releases what
  // exists so far.
  void connect(int port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    if (options.coalesced_receive) {
      const int on = 1;
      // A kernel that refuses UDP_GRO leaves the client with plain reads. This has to be settled
      // before receive_slot() is used for the transport parameters below.
      if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) options.coalesced_receive = false;
    }
    if (!options.source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        throw std::runtime_error("cannot send from " + options.source);
    }
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      throw std::runtime_error("cannot connect the UDP socket");
    // The system chose the local port, and perhaps the address, while binding or connecting.
    // ngtcp2 needs the real one for its path.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

    ngtcp2_callbacks callbacks{};
    quic::set_client_crypto_callbacks(callbacks);
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      auto* self = static_cast<State*>(user);
      self->handshake_done = true;
      self->setup_h3();
      return 0;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t length, void* user, void*) {
      auto* self = static_cast<State*>(user);
      if (!self->h3) return 0;
      const nghttp3_ssize consumed =
          nghttp3_conn_read_stream(self->h3, id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      // Makes ngtcp2_conn_read_pkt fail, whereupon read_one() records the end of the connection.
      if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      // Covers framing and header bytes. Body bytes are credited in recv_data and held-back ones
      // in deferred_consume, so no byte is credited twice.
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, static_cast<std::uint64_t>(consumed));
      ngtcp2_conn_extend_max_offset(self->conn, static_cast<std::uint64_t>(consumed));
      return 0;
    };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length,
                                            void* user, void*) {
      auto* self = static_cast<State*>(user);
      // Lets nghttp3 release the stream data it kept in case of retransmission.
      if (self->h3) nghttp3_conn_add_ack_offset(self->h3, id, length);
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                                void*) {
      auto* self = static_cast<State*>(user);
      // Without this flag `code` carries no application error, but nghttp3 wants one all the same.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      self->close_reply(id);
      if (self->h3) nghttp3_conn_close_stream(self->h3, id, code);
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<State*>(user);
      if (H3Reply* r = self->reply(id)) r->reset_code = code;
      if (self->h3) nghttp3_conn_shutdown_stream_read(self->h3, id);
      return 0;
    };
    callbacks.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<State*>(user);
      if (H3Reply* r = self->reply(id)) r->stop_code = code;
      if (self->h3) nghttp3_conn_shutdown_stream_read(self->h3, id);
      return 0;
    };
    // The counterpart of nghttp3_conn_block_stream in write(): the server has raised the stream's
    // limit, so nghttp3 may offer its data again.
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<State*>(user);
      if (self->h3) nghttp3_conn_unblock_stream(self->h3, id);
      return 0;
    };

    // Both are random. The server is first addressed by `dcid` and replaces it with an ID of its
    // own during the handshake.
    const ngtcp2_cid dcid = quic::random_cid(18), scid = quic::random_cid(17);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The same value as the initial window, which keeps ngtcp2's automatic tuning from growing it
    // past what the options ask for.
    settings.max_stream_window = options.stream_window;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" means streams this client opens, so this is the limit that governs response bodies.
    params.initial_max_stream_data_bidi_local = options.stream_window;
    params.initial_max_stream_data_bidi_remote = options.stream_window;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 64 << 20;
    // Room for the server's control stream and its two QPACK streams.
    params.initial_max_streams_uni = 3;
    // Keeps a server datagram within one receive slot: 4096 bytes without UDP_GRO.
    params.max_udp_payload_size = std::min<std::size_t>(receive_slot(), NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE);
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    const ngtcp2_path p = path();
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr,
                               this) != 0)
      throw std::runtime_error("ngtcp2_conn_client_new failed");
    if (options.keep_alive.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(options.keep_alive.count()) * NGTCP2_MILLISECONDS);

    // The TLS callbacks know just this reference, and find the QUIC connection through it.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<State*>(r->user_data)->conn; };
    ref.user_data = this;
    // QUIC requires TLS 1.3 and rules out its middlebox compatibility mode, hence the restrictions
    // in the priority string.
    if (!quic::start_client_tls(conn, ref, tls, credentials,
                                "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                "%DISABLE_TLS13_COMPAT_MODE",
                                options.alpn, options.server_name))
      throw std::runtime_error("cannot start the client's TLS session");
  }

  // Sends the first `count` packets of `messages`, written so far in this round.
  void send_packets(std::array<mmsghdr, kSendBatch>& messages, std::size_t& count) {
    for (std::size_t sent = 0; sent < count;) {
      // sendmmsg may take fewer than asked. If it takes 20 of 32, the next call starts at the
      // 21st.
      const int n = ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (n <= 0) break;  // lost like any datagram; QUIC sends it again
      sent += static_cast<std::size_t>(n);
    }
    // Reset even after a failure, because the caller writes its next packets into the same buffer
    // slots.
    count = 0;
  }

  // Writes everything the connection has to send. False once the connection is over.
  bool write() {
    if (close) return false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::array<mmsghdr, kSendBatch> messages{};
    std::array<iovec, kSendBatch> iovs{};
    std::size_t packets = 0;
    // However the round ends, what it wrote leaves.
    struct SendRest {
      State& self;
      std::array<mmsghdr, kSendBatch>& messages;
      std::size_t& packets;
      // Covers each return below, the error ones included, so packets already finished are not
      // lost.
      ~SendRest() { self.send_packets(messages, packets); }
    } send_rest{*this, messages, packets};
    const ngtcp2_tstamp ts = now_ts();
    for (;;) {
      // The slot changes only when a packet is finished. After NGTCP2_ERR_WRITE_MORE the next call
      // has to continue in the same buffer.
      std::uint8_t* const packet = buffer.data() + packets * kPacketSize;
      // Stays -1 when nghttp3 has nothing to offer; ngtcp2 then writes what else is due, such as
      // acknowledgements and handshake data.
      std::int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize count = 0;
      // With no connection-level credit left nghttp3 is not asked, so packets without stream data
      // can still leave.
      if (h3 && ngtcp2_conn_get_max_data_left(conn) > 0) {
        count = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
        if (count < 0) return false;
      }
      ngtcp2_ssize written = -1;
      // MORE asks ngtcp2 to leave a packet with room open, so data of several streams can share
      // it.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(conn, &ps.path, &info, packet, kPacketSize, &written, flags, stream_id,
                                    reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<std::size_t>(count), ts);
      if (n < 0) {
        // nghttp3 must stop offering this stream, or the loop would get the same data back each
        // time. extend_max_stream_data lifts the block.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3, stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, stream_id);
          continue;
        }
        // The data was taken but the packet is still open. The next turn adds another stream's
        // data, or finishes the packet with stream -1.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(written));
          continue;
        }
        return false;
      }
      // `written` stays -1 when the packet took no stream data. A 0 counts, since a lone FIN has
      // to be reported as well.
      if (written >= 0 && stream_id >= 0) nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(written));
      // Nothing is left to send, or congestion control does not allow more for now.
      if (n == 0) return true;
      iovs[packets] = iovec{packet, static_cast<std::size_t>(n)};
      messages[packets].msg_hdr = msghdr{};
      messages[packets].msg_hdr.msg_iov = &iovs[packets];
      messages[packets].msg_hdr.msg_iovlen = 1;
      // send_packets() sets `packets` back to 0, so the next packet starts again in the first
      // slot.
      if (++packets == kSendBatch) send_packets(messages, packets);
    }
  }

  // Reads what has arrived (waiting at most until `deadline` or the connection's timer).
  void read(clock::time_point deadline) {
    // An absolute time on the clock now_ts() reads, or UINT64_MAX when no timer is set.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    const ngtcp2_tstamp now = now_ts();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (expiry != UINT64_MAX) {
      // Rounded down to whole milliseconds: 2500000 ns ahead waits 2 ms, and a timer already due
      // waits 0. Waking a little early does no harm, as receive_now() checks the time itself.
      const auto timer = std::chrono::milliseconds(expiry > now ? (expiry - now) / 1000000 : 0);
      wait = std::min(wait, timer);
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    // Called after a time-out too, since it is what runs the timer.
    receive_now();
  }

  // Reads what has arrived without waiting, then runs the connection's timer when it is due.
  void receive_now() {
    // Datagrams are read in batches (recvmmsg), the load generator's main cost otherwise. With
    // UDP_GRO a slot may hold many datagrams of one size, the last one maybe shorter, so fewer
    // slots hold as much (and fewer pages of the buffer are ever touched).
    constexpr std::size_t kBatch = 32;
    // With 64 KiB slots 8 of them make 512 KiB; otherwise 32 slots of 4 KiB make 128 KiB.
    const std::size_t slots = options.coalesced_receive ? 8 : kBatch;
    const std::size_t slot = receive_slot();
    if (receive_size < slots * slot) {
      receive.reset(new std::uint8_t[slots * slot]);
      receive_size = slots * slot;
    }
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iovs{};
    using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
    // Room for one int per slot, the segment size the kernel reports. The alignment is what
    // reading it as a cmsghdr requires.
    alignas(cmsghdr) std::array<Control, kBatch> controls{};
    for (;;) {
      for (std::size_t i = 0; i < slots; ++i) {
        iovs[i] = iovec{receive.get() + i * slot, slot};
        // Filled in afresh before each call, because recvmmsg overwrites the control length and
        // the flags.
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (options.coalesced_receive) {
          messages[i].msg_hdr.msg_control = controls[i].data();
          messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
      }
      const int got = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      const ngtcp2_tstamp ts = now_ts();
      for (int i = 0; i < got && !close; ++i) {
        const std::uint8_t* data = receive.get() + static_cast<std::size_t>(i) * slot;
        const std::size_t length = messages[i].msg_len;
        // Without a UDP_GRO message the slot holds a single datagram.
        std::size_t segment = length;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        // 3000 bytes with a segment size of 1200 are handed over as 1200, 1200 and 600. The loop
        // stops as soon as one of them ends the connection.
        for (std::size_t offset = 0; offset < length && !close; offset += segment)
          read_one(data + offset, std::min(segment, length - offset), ts);
      }
      if (close) return;
      // A batch that was not filled means the socket was empty, which saves another call to find
      // that out.
      if (got < static_cast<int>(slots)) break;
      // The server hears of what arrived before the rest is read.
      if (options.coalesced_receive) write();
    }
    // The timer covers loss detection and the idle time-out, among others. What it causes to be
    // sent leaves with the next write().
    if (const ngtcp2_tstamp now = now_ts(); ngtcp2_conn_get_expiry(conn) <= now) {
      const int rv = ngtcp2_conn_handle_expiry(conn, now);
      if (rv != 0) close = H3Close{false, 0, std::string("local error: ") + ngtcp2_strerror(rv)};
    }
  }

  // The room for one datagram as read (with UDP_GRO, for several of one size together); the
  // client's max_udp_payload_size keeps the server's datagrams within it.
  std::size_t receive_slot() const { return options.coalesced_receive ? 65536 : 4096; }

  // Hands one datagram to the connection; a failure records how the connection ended.
  void read_one(const std::uint8_t* data, std::size_t length, ngtcp2_tstamp ts) {
    // Measured after coalesced slots were split, so it is the size of a real datagram.
    largest_datagram = std::max(largest_datagram, length);
    const ngtcp2_path pa = path();
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &pa, &info, data, length, ts);
    if (rv == 0) return;
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn, &error);
    close = H3Close{error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, error.error_code,
                    std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)};
    // NGTCP2_ERR_DRAINING means the server closed the connection, so its code stands even when it
    // is 0. For another failure with no code and no reason, the text names the local error.
    if (rv != NGTCP2_ERR_DRAINING && !error.reasonlen && !error.error_code)
      close->reason = std::string("local error: ") + ngtcp2_strerror(rv);
  }

  // One round: write, then read until `deadline` at the latest.
  bool step(clock::time_point deadline) {
    if (!write()) return false;
    read(deadline);
    return !close;
  }
};

// Returns with the handshake done or throws, with the close code and reason if the connection
// ended and a plain message if time ran out.
H3Client::H3Client(int port, H3ClientOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->connect(port);
  const auto deadline = clock::now() + state_->options.handshake_limit;
  while (!state_->handshake_done && !state_->close && clock::now() < deadline) state_->step(deadline);
  if (!state_->handshake_done) {
    if (state_->close)
      throw std::runtime_error("connection closed with " + hex(state_->close->code) + " " + state_->close->reason);
    throw std::runtime_error("handshake did not complete");
  }
  // The handshake completes while reading, so the client's last handshake message and its HTTP/3
  // control streams are still waiting to leave.
  state_->write();
}

// Returns once the first packets are out. The caller drives the handshake from there and waits for
// handshake_done() before it calls send().
H3Client::H3Client(int port, H3ClientOptions options, Deferred) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->connect(port);
  state_->write();
}

// Defined here because unique_ptr needs the complete State to destroy it.
H3Client::~H3Client() = default;

bool H3Client::handshake_done() const { return state_->handshake_done; }

// Opens a stream per request and returns the indexes in replies(), or none with `on_closed`.
// Running out of stream credit throws, and the requests submitted before that stay submitted.
std::vector<std::size_t> H3Client::send(const std::vector<H3Request>& requests, bool write_now) {
  State& s = *state_;
  std::vector<std::size_t> indexes;
  for (const H3Request& request : requests) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr) != 0) throw std::runtime_error("no stream credit");
    std::vector<nghttp3_nv>& nva = s.fields;
    nva.clear();
    for (const auto& [name, value] : request.fields) {
      nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    // Recorded before the submission, so the callbacks find the reply from the first byte on.
    if (s.options.on_closed) {
      s.open_replies.emplace(id, H3Reply{});
    } else {
      s.by_stream[id] = s.replies.size();
      indexes.push_back(s.replies.size());
      s.replies.emplace_back();
    }
    // Hands over the whole body as one piece together with EOF; the return value counts pieces,
    // not bytes. An empty body gives none, and EOF alone ends the stream.
    nghttp3_data_reader reader{[](nghttp3_conn*, std::int64_t stream, nghttp3_vec* vec, std::size_t, std::uint32_t* flags,
                                  void* user, void*) -> nghttp3_ssize {
      auto* self = static_cast<State*>(user);
      State::Upload& upload = self->uploads[stream];
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      if (upload.handed || upload.body.empty()) return 0;
      upload.handed = true;
      vec[0].base = reinterpret_cast<std::uint8_t*>(upload.body.data());
      vec[0].len = upload.body.size();
      return 1;
    }};
    // In place before the reader can run, as it looks the body up by stream.
    if (request.body) s.uploads[id] = State::Upload{*request.body, false};
    if (nghttp3_conn_submit_request(s.h3, id, nva.data(), nva.size(), request.body ? &reader : nullptr, nullptr) != 0)
      throw std::runtime_error("cannot submit the request");
  }
  // Without `write_now` the requests wait for flush() or the next step, so several calls can share
  // packets.
  if (write_now) s.write();
  return indexes;
}

// Looks at `replies` alone: with none recorded, as with `on_closed`, it returns true at once. A
// reset stream counts as closed.
bool H3Client::wait_streams(std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  for (;;) {
    const bool all =
        std::all_of(state_->replies.begin(), state_->replies.end(), [](const H3Reply& r) { return r.closed; });
    if (all) return true;
    if (state_->close || clock::now() >= deadline) return false;
    state_->step(deadline);
  }
}

// Empty if the connection is still open when the time is up.
std::optional<H3Close> H3Client::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  while (!state_->close && clock::now() < deadline) state_->step(deadline);
  return state_->close;
}

// Credit comes back when the server raises its stream limit, which takes reading, hence the steps.
bool H3Client::wait_stream_credit(std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  while (ngtcp2_conn_get_streams_bidi_left(state_->conn) == 0) {
    if (state_->close || clock::now() >= deadline) return false;
    state_->step(deadline);
  }
  return true;
}

void H3Client::run_for(std::chrono::milliseconds duration) {
  const auto deadline = clock::now() + duration;
  while (!state_->close && clock::now() < deadline) state_->step(deadline);
}

void H3Client::step(std::chrono::milliseconds limit) {
  if (!state_->close) state_->step(clock::now() + limit);
}

int H3Client::descriptor() const { return state_->fd; }

// For a caller with its own poll loop: receive() has to run by then even if no datagram came. A
// closed connection has no timer.
std::chrono::steady_clock::time_point H3Client::next_timer() const {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(state_->conn);
  if (state_->close || expiry == UINT64_MAX) return clock::time_point::max();
  // (The connection's timestamps are the steady clock's nanoseconds.)
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(expiry)));
}

// Reads and runs the timer without waiting. Replies such as acknowledgements may still be queued
// afterwards, so flush() belongs after it.
void H3Client::receive() {
  if (!state_->close) state_->receive_now();
}

void H3Client::flush() {
  if (!state_->close) state_->write();
}

bool H3Client::has_stream_credit() const {
  return !state_->close && ngtcp2_conn_get_streams_bidi_left(state_->conn) > 0;
}

// Relies on the index from send(), so it is for clients without `on_closed`. The limit applies to
// each of the two waits, and the second is for every recorded reply, not just this one. After a
// time-out the reply comes back as far as it got, so check `complete`.
H3Reply H3Client::fetch(const H3Request& request, std::chrono::milliseconds limit) {
  wait_stream_credit(limit);
  const std::size_t index = send({request}).front();
  wait_streams(limit);
  return state_->replies[index];
}

std::size_t H3Client::stream_credit() const {
  if (state_->close || !state_->handshake_done) return 0;
  return static_cast<std::size_t>(ngtcp2_conn_get_streams_bidi_left(state_->conn));
}

const std::vector<H3Reply>& H3Client::replies() const { return state_->replies; }

// Does nothing while a reply is still open, because the callbacks reach it by its index. Indexes
// returned by send() earlier are void afterwards.
void H3Client::forget_replies() {
  State& s = *state_;
  if (!std::all_of(s.replies.begin(), s.replies.end(), [](const H3Reply& r) { return r.closed; })) return;
  s.replies.clear();
  s.by_stream.clear();
  s.uploads.clear();
}
std::size_t H3Client::largest_datagram() const { return state_->largest_datagram; }
void H3Client::close() {
  State& s = *state_;
  if (s.close) return;
  // Set first, so later steps, flushes and receives do nothing, whether or not the packet below
  // gets out.
  s.close = H3Close{true, 0x100, "closed by the client"};
  // In these periods the connection has already been closed by one side, and no new close is due.
  if (ngtcp2_conn_is_in_closing_period(s.conn) || ngtcp2_conn_is_in_draining_period(s.conn)) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, 0x100, nullptr, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::array<std::uint8_t, State::kPacketSize> packet;
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(s.conn, &ps.path, &info, packet.data(), packet.size(), &error, now_ts());
  // (The socket is connected to the server; a lost close leaves the server its idle time-out.)
  if (n > 0) (void)::send(s.fd, packet.data(), static_cast<std::size_t>(n), 0);
}

std::optional<std::int64_t> H3Client::goaway() const { return state_->goaway; }
const std::optional<H3Close>& H3Client::closed() const { return state_->close; }

// Raw bytes, which may include zeros. It is the ID the client currently addresses the server by,
// and that can change during the connection.
std::string H3Client::server_connection_id() const {
  const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(state_->conn);
  return std::string(reinterpret_cast<const char*>(cid->data), cid->datalen);
}

// Expects the handshake to fail and returns how it did. The result is empty both when the
// handshake succeeds and when time runs out with no close seen.
std::optional<H3Close> h3_refused(int port, H3ClientOptions options) {
  H3Client::State state;
  state.options = std::move(options);
  state.connect(port);
  const auto deadline = clock::now() + state.options.handshake_limit;
  while (!state.handshake_done && !state.close && clock::now() < deadline) state.step(deadline);
  if (state.handshake_done) return std::nullopt;
  return state.close;
}

H3Request h3_get(int port, const std::string& path) {
  return H3Request{{{":method", "GET"},
                    {":scheme", "https"},
                    {":authority", "localhost:" + std::to_string(port)},
                    {":path", path},
                    {"user-agent", "kestro-h3-test"}},
                   std::nullopt};
}

}  // namespace kestro::testing
