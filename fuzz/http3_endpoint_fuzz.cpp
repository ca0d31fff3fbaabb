// The QUIC endpoint in-process, fed datagrams from three source addresses (127.0.0.1, .2 and .3,
// each a UDP socket of its own). The input is a script of steps: raw datagrams of any bytes, and
// real clients (ngtcp2, GnuTLS, nghttp3) that connect through the Retry and the handshake, send
// requests with fuzzed heads and bodies, and have their packets flipped, cut short, replayed from
// another address or ended by a close. Whatever arrives, the endpoint never crashes, never holds
// more connections than its slots, and once the clients are gone and the server stops it ends
// with no connection left.
//
// Script steps: one byte picks the step, the next one the source (of three), then its arguments:
//   0 length (2 bytes), bytes        a raw datagram from the source
//   1                                the source's client connects (one already there closes first)
//   2 offset (2 bytes), mask         the client's next packet gets a byte flipped
//   3 method, scheme, flags, path length, path, body length (2 bytes)   the client sends a request
//   4                                the client closes its connection
//   5 to                             the client's last packet sent again from source `to`
//   6 milliseconds                   time passes (timers fire)
//   7 length (2 bytes)               the client's last packet sent again, cut to `length`
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/quic_client.hpp"
#include "server/http3.hpp"
#include "server/listener.hpp"
#include "server/tls.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

constexpr std::size_t kSources = 3;
constexpr std::size_t kMaxSteps = 96;
constexpr std::uint64_t kSlots = 6;

using testing::quic::fill_random;
using testing::quic::now_ts;

// The input read front to back; past its end every read gives zeros.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A self-signed certificate for "localhost" made once, in a directory removed at exit.
std::shared_ptr<TlsConfigCell> make_tls() {
  static std::string dir;
  char pattern[] = "/tmp/kestro-h3fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  dir = pattern;
  std::atexit([] { std::filesystem::remove_all(dir); });

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t key_pem{}, crt_pem{};
  std::array<unsigned char, 8> serial{};
  fill_random(serial.data(), serial.size());
  serial[0] &= 0x7f;
  const std::time_t now = std::time(nullptr);
  constexpr std::string_view name = "localhost";
  if (gnutls_x509_privkey_init(&key) < 0 ||
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0 ||
      gnutls_x509_crt_init(&crt) < 0 || gnutls_x509_crt_set_version(crt, 3) < 0 ||
      gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()) < 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 7 * 86400) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size()) < 0 ||
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(), GNUTLS_FSAN_SET) < 0 ||
      gnutls_x509_crt_set_key(crt, key) < 0 || gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0 ||
      gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crt_pem) < 0 ||
      gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem) < 0)
    std::abort();
  const auto write = [](const std::string& path, const gnutls_datum_t& pem) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pem.data), pem.size);
    if (!out.flush()) std::abort();
  };
  TlsConfig record;
  record.fullchain = dir + "/site.fullchain.pem";
  record.private_key = dir + "/site.key";
  write(record.fullchain, crt_pem);
  write(record.private_key, key_pem);
  gnutls_free(crt_pem.data);
  gnutls_free(key_pem.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  auto resolver = build_certificate_resolver(record);
  if (!resolver) std::abort();
  return std::make_shared<TlsConfigCell>(*resolver);
}

// Reads each request body (within a bound) and answers with its size; "/big" gets 96 KiB, so that
// a response spans many packets and meets the flow-control windows. A request that came without a
// body is answered at once (a finished step), the others after reading in a task, so both ways of
// answering meet the fuzzed peers.
class EchoHandler final : public RequestHandler {
 public:
  Step<HttpResponse> start_request(HttpRequest& request) override {
    if (!request.body->finished()) return RequestHandler::start_request(request);
    return answer_at_once(request);
  }

  asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    std::array<std::byte, 4096> buffer;
    std::uint64_t total = 0;
    for (int reads = 0; reads < 64; ++reads) {
      Result<std::size_t> n = co_await request.body->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_return answer(request, total);
  }

 private:
  static HttpResponse answer(const HttpRequest& request, std::uint64_t total) {
    if (request.path == "/big") return plain_text_response(200, std::string(96 * 1024, 'b'));
    return plain_text_response(200, request.method_text + " " + std::to_string(total) + "\n");
  }
  static Step<HttpResponse> answer_at_once(HttpRequest& request) { co_return answer(request, 0); }
};

// A request as the script describes it: method, scheme, path, declared lengths and a body.
struct RequestSpec {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t body_length = 0;

  explicit RequestSpec(Script& script) {
    static constexpr std::array<std::string_view, 6> kMethods{"GET", "POST", "HEAD", "CONNECT", "PUT", "OPTIONS"};
    static constexpr std::array<std::string_view, 3> kSchemes{"https", "http", ""};
    const std::string_view method = kMethods[script.byte() % kMethods.size()];
    const std::string_view scheme = kSchemes[script.byte() % kSchemes.size()];
    const std::uint8_t flags = script.byte();
    const std::string target = script.bytes(script.byte() % 64);
    body_length = script.word() % 4096;
    fields.emplace_back(":method", method);
    if (!scheme.empty()) fields.emplace_back(":scheme", scheme);
    fields.emplace_back(":authority", "localhost");
    fields.emplace_back(":path", (flags & 1) ? target : "/" + target);
    // A declared length that matches the body, one that does not, or two of them.
    if (flags & 2) fields.emplace_back("content-length", std::to_string(body_length + ((flags & 4) ? 1 : 0)));
    if (flags & 8) fields.emplace_back("content-length", "0");
  }
};

// One HTTP/3 client on a source socket: connects, answers whatever the server sends (ACKs, the
// handshake, flow-control credit) and sends the requests the script asks for.
class Client {
 public:
  Client(int fd, const sockaddr_in& local, const sockaddr_in& remote) : fd_(fd), local_(local), remote_(remote) {
    ngtcp2_callbacks callbacks{};
    testing::quic::set_client_crypto_callbacks(callbacks);
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      return static_cast<Client*>(user)->setup_h3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    callbacks.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t length, void* user, void*) {
      auto* self = static_cast<Client*>(user);
      if (!self->h3_) return 0;
      const nghttp3_ssize consumed =
          nghttp3_conn_read_stream(self->h3_, id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (consumed < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<std::uint64_t>(consumed));
      ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(consumed));
      return 0;
    };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t length,
                                            void* user, void*) {
      auto* self = static_cast<Client*>(user);
      return self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, length) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                                void*) {
      auto* self = static_cast<Client*>(user);
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) nghttp3_conn_close_stream(self->h3_, id, code);
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Client*>(user);
      if (self->h3_) nghttp3_conn_shutdown_stream_read(self->h3_, id);
      return 0;
    };
    callbacks.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Client*>(user);
      if (self->h3_) nghttp3_conn_shutdown_stream_read(self->h3_, id);
      return 0;
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Client*>(user);
      if (self->h3_) nghttp3_conn_unblock_stream(self->h3_, id);
      return 0;
    };

    const ngtcp2_cid dcid = testing::quic::random_cid(18), scid = testing::quic::random_cid(8);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 1 << 20;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 5 * NGTCP2_SECONDS;
    const ngtcp2_path p = path();
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->conn_; };
    ref_.user_data = this;
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, this) != 0 ||
        !testing::quic::start_client_tls(conn_, ref_, tls_, credentials_,
                                         "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", "h3",
                                         "localhost"))
      std::abort();
  }

  ~Client() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& last_packet() const { return last_; }
  void flip_next(std::uint16_t offset, std::uint8_t mask) { flip_ = std::pair(offset, mask); }

  // Sends what is due. Returns the number of packets sent.
  std::size_t write() {
    if (over_) return 0;
    if (ngtcp2_conn_get_expiry(conn_) <= now_ts() && ngtcp2_conn_handle_expiry(conn_, now_ts()) != 0) {
      over_ = true;
      return 0;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::array<std::uint8_t, 1452> buffer;
    std::size_t sent = 0;
    for (int round = 0; round < 128; ++round) {
      std::int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize count = 0;
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
        count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
        if (count < 0) {
          over_ = true;
          return sent;
        }
      }
      ngtcp2_ssize written = -1;
      const std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer.data(), buffer.size(), &written,
                                                       flags, stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                                       static_cast<std::size_t>(count), now_ts());
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written));
        continue;
      }
      if (n < 0) {
        over_ = true;
        return sent;
      }
      if (written >= 0 && stream_id >= 0) nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(written));
      if (n == 0) break;
      last_.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      if (flip_) {
        last_[flip_->first % last_.size()] ^= static_cast<char>(flip_->second | 1);
        flip_.reset();
      }
      send_raw(last_);
      ++sent;
    }
    return sent;
  }

  void send_raw(const std::string& datagram) const {
    (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&remote_),
                   sizeof remote_);
  }

  // Hands one datagram that reached the source socket to the connection.
  void receive(const std::uint8_t* data, std::size_t length) {
    if (over_) return;
    const ngtcp2_path p = path();
    ngtcp2_pkt_info info{};
    if (ngtcp2_conn_read_pkt(conn_, &p, &info, data, length, now_ts()) != 0) over_ = true;
  }

  // Sends `spec` on a new stream, when the connection runs HTTP/3 and has credit for one.
  void request(const RequestSpec& spec) {
    if (over_ || !h3_ || ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;
    std::vector<nghttp3_nv> nva;
    for (const auto& [name, value] : spec.fields) {
      nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    const nghttp3_data_reader reader{[](nghttp3_conn*, std::int64_t stream, nghttp3_vec* vec, std::size_t,
                                        std::uint32_t* eof, void* user, void*) -> nghttp3_ssize {
      std::string& body = static_cast<Client*>(user)->uploads_[stream];
      *eof |= NGHTTP3_DATA_FLAG_EOF;
      if (body.empty()) return 0;
      vec[0].base = reinterpret_cast<std::uint8_t*>(body.data());
      vec[0].len = body.size();
      return 1;
    }};
    // The body stays where nghttp3 points until the stream closes with the connection.
    if (spec.body_length > 0) uploads_[id] = std::string(spec.body_length, 'u');
    nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), spec.body_length > 0 ? &reader : nullptr, nullptr);
  }

  // Ends the connection with a CONNECTION_CLOSE (H3_NO_ERROR once HTTP/3 runs).
  void close() {
    if (over_) return;
    over_ = true;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (h3_) ngtcp2_connection_close_error_set_application_error(&error, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::array<std::uint8_t, 1452> buffer;
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer.data(), buffer.size(), &error, now_ts());
    if (n > 0) send_raw(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)));
  }

 private:
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_},
                       nullptr};
  }

  bool setup_h3() {
    nghttp3_callbacks callbacks{};
    callbacks.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
      auto* self = static_cast<Client*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, consumed);
      ngtcp2_conn_extend_max_offset(self->conn_, consumed);
      return 0;
    };
    callbacks.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t*, std::size_t length, void* user,
                             void*) {
      auto* self = static_cast<Client*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, length);
      ngtcp2_conn_extend_max_offset(self->conn_, length);
      return 0;
    };
    callbacks.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_read(static_cast<Client*>(user)->conn_, id, code);
      return 0;
    };
    callbacks.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      ngtcp2_conn_shutdown_stream_write(static_cast<Client*>(user)->conn_, id, code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) return false;
    std::int64_t control = 0, encoder = 0, decoder = 0;
    return ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) == 0 &&
           nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
  }

  int fd_;
  sockaddr_in local_;
  sockaddr_in remote_;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool over_ = false;  // closed, failed or refused: the client sends nothing more
  std::optional<std::pair<std::uint16_t, std::uint8_t>> flip_;
  std::string last_;
  std::map<std::int64_t, std::string> uploads_;
};

// One source address: a UDP socket on 127.0.0.N and the client that may use it.
struct Source {
  int fd = -1;
  sockaddr_in local{};
  std::unique_ptr<Client> client;

  Source(int n, int server_port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(n));
    socklen_t length = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      std::abort();
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(server_port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Source() {
    client.reset();
    ::close(fd);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void send(const std::string& datagram) const {
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  }
  void connect() {
    if (client) client->close();
    client = std::make_unique<Client>(fd, local, server);
  }
  // Reads what the server sent here and lets the client answer. Returns the datagrams handled.
  std::size_t pump() {
    std::size_t handled = 0;
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      ++handled;
      if (client) client->receive(buffer.data(), static_cast<std::size_t>(n));
    }
    if (client) handled += client->write();
    return handled;
  }

  sockaddr_in server{};
};

// Runs the server and the clients until neither has anything left to do at once.
void settle(asio::io_context& io, std::vector<std::unique_ptr<Source>>& sources) {
  for (int round = 0; round < 64; ++round) {
    if (io.stopped()) io.restart();
    std::size_t work = io.poll();
    for (auto& source : sources) work += source->pump();
    if (work == 0) break;
  }
}

void run_script(Script& script, asio::io_context& io, std::vector<std::unique_ptr<Source>>& sources,
                const Http3Endpoint& endpoint) {
  for (std::size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
    const std::uint8_t op = script.byte() % 8;
    Source& source = *sources[script.byte() % kSources];
    switch (op) {
      case 0: {
        const std::size_t length = script.word() % 4400;
        source.send(script.bytes(length));
        break;
      }
      case 1:
        source.connect();
        break;
      case 2: {
        const std::uint16_t offset = script.word();
        const std::uint8_t mask = script.byte();
        if (source.client) source.client->flip_next(offset, mask);
        break;
      }
      case 3: {
        const RequestSpec spec(script);
        if (source.client) source.client->request(spec);
        break;
      }
      case 4:
        if (source.client) source.client->close();
        break;
      case 5: {
        Source& to = *sources[script.byte() % kSources];
        if (source.client && !source.client->last_packet().empty()) to.send(source.client->last_packet());
        break;
      }
      case 6:
        io.restart();
        io.run_for(std::chrono::milliseconds(script.byte() % 40));
        break;
      case 7: {
        const std::size_t length = script.word();
        if (source.client) source.send(source.client->last_packet().substr(0, length));
        break;
      }
    }
    settle(io, sources);
    fuzz::require(http3_connection_count(endpoint) <= kSlots);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<TlsConfigCell> tls = make_tls();
  ProtectionSettings settings;
  settings.max_connections = kSlots;
  settings.connections_per_ip = 4;
  settings.handshake_seconds = 1;
  settings.header_seconds = 1;
  settings.idle_connection_seconds = 1;
  settings.connection_lifetime_seconds = 2;

  asio::io_context io;
  // Two sockets on the one port, so that datagrams are steered between them.
  const std::vector<asio::any_io_executor> loops(2, asio::any_io_executor(io.get_executor()));
  auto endpoint = bind_http3_endpoint(loops, *parse_socket_address("127.0.0.1:0"), tls, settings);
  fuzz::require(endpoint.has_value());
  auto state = std::make_shared<ServingState>();
  state->admission = std::make_shared<ConnectionGate>(settings);
  auto shutdown = std::make_shared<ShutdownFlag>();
  Http3ListenerInput input{*endpoint, std::make_shared<ServingCell>(std::move(state)),
                           std::make_shared<ConnectionSlots>(settings.max_connections), shutdown,
                           std::make_shared<EchoHandler>(), nullptr};
  bool ended = false;
  asio::co_spawn(http3_executor(**endpoint), http3_listener_task(std::move(input)),
                 [&ended](std::exception_ptr error, Status) {
                   fuzz::require(!error);
                   ended = true;
                 });

  {
    std::vector<std::unique_ptr<Source>> sources;
    const int port = http3_local_address(**endpoint).port;
    for (std::size_t i = 0; i < kSources; ++i) sources.push_back(std::make_unique<Source>(static_cast<int>(i) + 1, port));
    Script script(data, size);
    run_script(script, io, sources, **endpoint);
    // The clients leave, then the server stops; every connection it held ends.
    for (auto& source : sources) {
      if (source->client) source->client->close();
    }
    settle(io, sources);
    shutdown->set();
    const auto limit = steady::now() + std::chrono::seconds(60);
    while (!ended && steady::now() < limit) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
      for (auto& source : sources) source->pump();
    }
  }
  fuzz::require(ended);
  fuzz::require(http3_connection_count(**endpoint) == 0);
  io.restart();
  io.poll();
  return 0;
}
