// The HTTP/3 endpoint of one TLS listener: one UDP socket per server thread, on the thread's
// net::Loop, all bound to the listener's address. A socket reads datagrams and hands each to the connection its
// destination connection ID names. A datagram for no connection may open one: without a valid
// Retry token the client gets a Retry (the endpoint keeps no state for it, so a spoofed source
// costs nothing), with one it passes the connection gate and takes a connection slot or gets
// CONNECTION_REFUSED. The connections themselves are in http3_connection.cpp, their request
// streams in http3_streams.cpp.
#include "server/http3.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <unistd.h>
#include <utility>

#include "common/log.hpp"
#include "server/http3_connection.hpp"

namespace kestro::http3_detail {

using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------------
// The endpoint

std::shared_ptr<TlsCredential> EndpointSocket::credential_for(std::optional<std::string_view> server_name) {
  std::shared_ptr<const CertifiedKey> key = certificates_.resolve(server_name);
  if (!key) return nullptr;
  auto it = credentials_.find(key.get());
  if (it != credentials_.end() && it->second.key.lock() == key) return it->second.credential;
  // Entries of keys that a reload let go are dropped as new ones come.
  std::erase_if(credentials_, [](const auto& entry) { return entry.second.key.expired(); });
  auto credential = std::make_shared<TlsCredential>();
  if (gnutls_certificate_allocate_credentials(&credential->handle) != 0) return nullptr;
  const std::string& chain = key->chain_pem();
  const std::string& private_key = key->key_pem();
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(chain.data())),
                            static_cast<unsigned>(chain.size())};
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(private_key.data())),
                           static_cast<unsigned>(private_key.size())};
  if (gnutls_certificate_set_x509_key_mem2(credential->handle, &cert, &pem, GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN) < 0) {
    log::debug(kHttp3Target, "certificate not accepted by the QUIC TLS layer", {{"subject", key->subject()}});
    return nullptr;
  }
  credentials_[key.get()] = CachedCredential{key, credential};
  return credential;
}

void EndpointSocket::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  std::array<std::uint8_t, 256> packet;
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(packet.data(), static_cast<std::size_t>(n), to);
}

void EndpointSocket::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  make_cid(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_length =
      ngtcp2_crypto_generate_retry_token(token.data(), secrets_->token.data(), secrets_->token.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
                                         static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ts());
  if (token_length < 0) {
    send_refusal(hd, to, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  std::array<std::uint8_t, 1500> packet;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(token_length));
  if (n > 0) {
    send(packet.data(), static_cast<std::size_t>(n), to);
  } else {
    send_refusal(hd, to, NGTCP2_CONNECTION_REFUSED);
  }
}

void EndpointSocket::send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code) {
  std::array<std::uint8_t, 1500> packet;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid,
                                                              &hd.dcid, code, nullptr, 0);
  if (n > 0) send(packet.data(), static_cast<std::size_t>(n), to);
}

void EndpointSocket::on_datagram(const std::uint8_t* data, std::size_t length, const udp::endpoint& from,
                                 const SocketAddress& local) {
  Http3ListenerInput& input = *input_;
  // An empty datagram is nothing to decode (and ngtcp2 asserts on one).
  if (length == 0) return;
  ngtcp2_version_cid vc;
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, from);
    return;
  }
  if (decoded != 0) return;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // The connection may go away while it handles the datagram.
    const std::shared_ptr<QuicConnection> connection = it->second;
    connection->on_datagram(data, length);
    return;
  }

  // A new connection attempt: only a client Initial packet can open one.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return;
  if (input.shutdown->is_set()) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  // 1. Address validation: an attempt without our Retry token gets one.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    send_retry(hd, from);
    return;
  }
  ngtcp2_cid original_dcid;
  const auto lifetime = static_cast<ngtcp2_duration>(kRetryTokenLifetime.count()) * NGTCP2_SECONDS;
  if (ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token.base, hd.token.len, secrets_->token.data(),
                                       secrets_->token.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, lifetime, now_ts()) != 0) {
    send_refusal(hd, from, NGTCP2_INVALID_TOKEN);
    return;
  }

  // 2. The connection gate and a connection slot, as for TCP.
  const SocketAddress peer = from_udp(from);
  std::optional<AdmittedClient> admitted = admit_client(*input.serving, *input.connection_slots, peer.ip);
  if (!admitted) {
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }

  Connection facts{local, peer, true, admitted->client_ip, false, nullptr, "h3", nullptr};
  auto connection =
      std::make_shared<QuicConnection>(shared_from_this(), from, std::move(facts), input.handler, input.blocking,
                                       input.shutdown, admitted->limits, input.serving->load()->max_body_bytes);
  if (Status created = connection->init(hd, original_dcid); !created) {
    log::debug(kHttp3Target, "HTTP/3 connection not created", {{"error", created.error().message()}});
    connection->mark_closed();
    connection->finish();
    return;
  }
  connection->on_datagram(data, length);
  net::Task<void> task = run_connection(connection, std::move(admitted->permit), std::move(admitted->slot));
  ++running_connections_;
  loop_->spawn(std::move(task));
}

net::Task<void> EndpointSocket::run_connection(std::shared_ptr<QuicConnection> connection,
                                               std::unique_ptr<ConnectionHold> permit, ConnectionSlots::Permit slot) {
  try {
    co_await connection->run(std::move(permit), std::move(slot));
  } catch (const std::exception& e) {
    log::debug(kHttp3Target, "HTTP/3 connection ended", {{"error", std::string_view(e.what())}});
  }
  connection.reset();
  if (--running_connections_ == 0) connections_done_->notify();
}

net::Task<void> EndpointSocket::receive_loop() {
  const auto keep = shared_from_this();
  const std::span buffer(receive_buffer_.get(), kMaxReceivedDatagram * kReceiveBatch);
  for (;;) {
    const net::IoResult got = co_await socket_.receive(buffer, kMaxReceivedDatagram, received_);
    if (!socket_.is_open()) co_return;
    if (!got.ok()) {
      if (got.error() == ECANCELED || got.error() == EBADF) co_return;
      continue;  // an error the socket reports for an earlier send (ICMP); the next read is fine
    }
    try {
      reading_ = true;
      for (std::size_t i = 0; i < got.count(); ++i) {
        const net::ReceivedDatagram& datagram = received_[i];
        udp::endpoint from;
        if (datagram.from_length > from.capacity()) continue;
        std::memcpy(from.data(), &datagram.from, datagram.from_length);
        from.resize(datagram.from_length);
        SocketAddress local = bound_;
        if (datagram.to_length > 0) {
          udp::endpoint to;
          if (datagram.to_length <= to.capacity()) {
            std::memcpy(to.data(), &datagram.to, datagram.to_length);
            to.resize(datagram.to_length);
            local = from_udp(to);
            local.port = bound_.port;
          }
        }
        on_datagram(receive_buffer_.get() + datagram.offset, datagram.length, from, local);
      }
      flush_pending();
      reading_ = false;
      // The answers to this read leave with the loop's next receive, in the same submission.
      if (sender_parked_ && !filling_.empty()) std::exchange(sender_parked_, {}).resume();
    } catch (const std::exception& e) {
      reading_ = false;
      wake_sender();
      for (const auto& connection : to_flush_) connection->flush_pending_ = false;
      to_flush_.clear();
      log::debug(kHttp3Target, "HTTP/3 datagrams not handled", {{"error", std::string_view(e.what())}});
    }
  }
}

void EndpointSocket::send(const std::uint8_t* data, std::size_t length, std::size_t segment, const udp::endpoint& to) {
  if (length == 0 || !socket_.is_open()) return;
  Outbox& box = filling_;
  std::uint8_t* room = box.bytes.get() + box.used;
  if (box.batches.size() == kOutboxBatches || kOutboxBytes - box.used < length) {
    // The outbox is full: it goes now, and these after it, without waiting for the loop.
    send_outbox_now();
    platform::send_datagrams(socket_.fd(), std::span(data, length), segment, to.data(),
                             static_cast<socklen_t>(to.size()));
    return;
  }
  if (data != room) std::memcpy(room, data, length);
  box.used += length;
  sockaddr_storage& address = box.addresses.emplace_back();
  std::memcpy(&address, to.data(), to.size());
  box.batches.push_back(net::OutgoingDatagrams{room, length, reinterpret_cast<const sockaddr*>(&address),
                                               static_cast<socklen_t>(to.size()),
                                               static_cast<std::uint16_t>(length > segment ? segment : 0)});
  if (box.batches.size() == 1 && !reading_) wake_sender();
}

namespace {

void send_batches_now(int fd, const Outbox& box) noexcept {
  for (const net::OutgoingDatagrams& batch : box.batches) {
    platform::send_datagrams(fd, std::span(static_cast<const std::uint8_t*>(batch.data), batch.size),
                             batch.segment > 0 ? batch.segment : batch.size, batch.to, batch.to_length);
  }
}

}  // namespace

void EndpointSocket::send_outbox_now() noexcept {
  send_batches_now(socket_.fd(), filling_);
  filling_.clear();
}

net::Task<void> EndpointSocket::send_loop() {
  const auto keep = shared_from_this();
  while (socket_.is_open()) {
    if (filling_.empty()) {
      co_await SenderIdle{*this};
      continue;
    }
    // What the connections write meanwhile fills the other outbox.
    std::swap(filling_, sending_);
    (void)co_await socket_.send(sending_.batches);
    sending_.clear();
  }
}

void EndpointSocket::close_socket() noexcept {
  // What the sender has handed to the loop goes now (closing the socket ends its send, maybe
  // before it was made), then what waits for it; the last closes of the connections are there.
  if (socket_.is_open()) {
    send_batches_now(socket_.fd(), sending_);
    send_outbox_now();
  }
  socket_.close();
  input_.reset();  // (it holds the endpoint, which holds this)
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  filling_.clear();
  if (loop_ != nullptr) wake_sender();
}

EndpointSocket::~EndpointSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void EndpointSocket::flush_pending() {
  // By index: the list keeps its capacity from one read to the next.
  for (std::size_t i = 0; i < to_flush_.size(); ++i) {
    const std::shared_ptr<QuicConnection> connection = to_flush_[i];
    connection->flush_pending_ = false;
    // Requests that came whole are answered here, so their responses leave with the
    // acknowledgements of this read.
    connection->start_ready();
    connection->flush();
  }
  to_flush_.clear();
}

void EndpointSocket::close_all(std::uint64_t code, std::string_view reason) {
  for (auto& [raw, weak] : std::map(live_)) {
    if (auto connection = weak.lock()) connection->close_with(code, reason);
  }
}

void EndpointSocket::wake_all() {
  for (auto& [raw, weak] : live_) {
    if (auto connection = weak.lock()) connection->wake();
  }
}

net::Task<void> EndpointSocket::run(Http3ListenerInput input, net::AsioHost& host) {
  loop_ = &host.loop();
  Result<net::DatagramSocket> joined = net::DatagramSocket::adopt(*loop_, std::exchange(fd_, -1));
  if (!joined) {
    log::error(kHttp3Target, "HTTP/3 UDP socket not served", {{"error", joined.error().message()}});
    co_return;
  }
  socket_ = std::move(*joined);
  connections_done_.emplace(*loop_);
  input_.emplace(input);
  // However the task ends (aborted, its frame destroyed), the connections close and the socket
  // with them, on its loop; the last closes leave first.
  struct Close {
    EndpointSocket* self;
    ~Close() {
      self->close_all(kH3NoError, "server stopping");
      self->close_socket();
    }
  } close_guard{this};
  loop_->spawn(receive_loop());
  loop_->spawn(send_loop());
  co_await net::await_asio(host, input.shutdown->wait());

  // Drain: the connections see the flag, send GOAWAY and finish their requests; datagrams are
  // still read for them meanwhile.
  wake_all();
  const clock::time_point drain_end = clock::now() + kDrainWait;
  while (running_connections_ > 0 && clock::now() < drain_end) co_await connections_done_->wait_until(drain_end);
  close_all(kH3NoError, "server stopping");
  // A closed connection's task ends in the loop's next turn.
  while (running_connections_ > 0) co_await connections_done_->wait();
}

// The task of one socket, from the server's side: on the socket's thread, it runs the socket's
// loop task and waits for it.
asio::awaitable<Status> serve_socket(std::shared_ptr<EndpointSocket> socket, Http3ListenerInput input) {
  net::AsioHost* host = current_loop_host();
  if (host == nullptr) co_return Error("no event loop on this thread");
  co_await net::await_on(*host, socket->run(std::move(input), *host), asio::use_awaitable);
  co_return ok();
}

// ---------------------------------------------------------------------------------------------

namespace {

// A port of `address` that both a UDP and a TCP socket can bind right now: when the configuration
// leaves the port to the system, the TLS listener's TCP socket takes the QUIC endpoint's port, so
// a UDP port whose TCP twin is taken (by an unrelated listener) would fail the start.
Result<unsigned short> free_udp_and_tcp_port(const udp::endpoint& address) {
  error_code ec;
  for (int attempt = 0; attempt < 64; ++attempt) {
    udp::socket probe(asio::system_executor{});
    probe.open(address.protocol(), ec);
    if (!ec) probe.bind(address, ec);
    const udp::endpoint bound = ec ? udp::endpoint() : probe.local_endpoint(ec);
    if (ec) return from_error_code(ec);
    boost::asio::ip::tcp::socket twin(asio::system_executor{});
    error_code tcp_ec;
    twin.open(address.address().is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), tcp_ec);
    if (!tcp_ec) twin.bind(boost::asio::ip::tcp::endpoint(address.address(), bound.port()), tcp_ec);
    if (!tcp_ec) return bound.port();
  }
  return from_error_code(boost::asio::error::address_in_use);
}

}  // namespace

}  // namespace kestro::http3_detail

namespace kestro {

// The endpoint of one TLS listener: one socket per event loop on the listener's address.
class Http3Endpoint {
 public:
  std::vector<std::shared_ptr<http3_detail::EndpointSocket>> sockets;
  SocketAddress bound;
};

Result<std::shared_ptr<Http3Endpoint>> bind_http3_endpoint(std::span<const asio::any_io_executor> loops,
                                                           const SocketAddress& listen,
                                                           std::shared_ptr<TlsConfigCell> tls,
                                                           const ProtectionSettings& settings) {
  using namespace http3_detail;
  // A QUIC variable-length integer holds at most 2^62-1 milliseconds.
  if (settings.idle_connection_seconds > 4611686018427387ULL) return Error("idle time-out out of range");
  auto secrets = std::make_shared<EndpointSecrets>();
  // The TLS session settings are checked once here, and kept for every connection.
  if (const int rv = gnutls_priority_init(&secrets->priority, kTlsPriority, nullptr); rv != 0)
    return Error(gnutls_strerror(rv));
  const auto bind_error = [] { return Error("cannot bind HTTP/3 UDP listener"); };
  // One socket per event loop (the first byte of a connection ID names the socket).
  const std::size_t count = std::clamp<std::size_t>(loops.size(), 1, 255);
  const bool shared = count > 1;
  random_bytes(secrets->token.data(), secrets->token.size());
  random_bytes(secrets->reset.data(), secrets->reset.size());

  udp::endpoint address = to_udp(listen);
  if (address.port() == 0) {
    Result<unsigned short> port = free_udp_and_tcp_port(address);
    if (!port) return bind_error().caused_by(port.error());
    address.port(*port);
  }
  auto endpoint = std::make_shared<Http3Endpoint>();
  for (std::size_t i = 0; i < count; ++i) {
    // Bound here, in the order the steering program counts; each joins its thread's loop later.
    udp::socket socket(asio::system_executor{});
    error_code ec;
    socket.open(address.protocol(), ec);
    if (ec) return bind_error().caused_by(from_error_code(ec));
    if (shared) {
      if (Status sharing = platform::share_udp_address(socket.native_handle()); !sharing)
        return bind_error().caused_by(sharing.error());
    }
    socket.bind(address, ec);
    if (!ec) socket.non_blocking(true, ec);
    const udp::endpoint local = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return bind_error().caused_by(from_error_code(ec));
    platform::size_socket_buffers(socket.native_handle(), kSocketBuffer);
    // Each datagram's destination address: the local address of a connection to a wildcard bind.
    if (Status destinations =
            platform::receive_destination_addresses(socket.native_handle(), address.address().is_v6());
        !destinations)
      return bind_error().caused_by(destinations.error());
    if (i == 0) endpoint->bound = from_udp(local);
    endpoint->sockets.push_back(std::make_shared<EndpointSocket>(loops.empty() ? asio::any_io_executor() : loops[i],
                                                                 socket.release(), local, static_cast<std::uint8_t>(i),
                                                                 endpoint->bound, secrets, tls, settings));
  }
  if (shared) {
    // Without the steering program the kernel spreads datagrams by the client's address, which
    // also keeps each client on one socket.
    if (Status steered = platform::steer_by_connection_id(endpoint->sockets.front()->native_handle(), count); !steered)
      log::debug(kHttp3Target, "HTTP/3 datagrams spread by client address", {{"error", steered.error().message()}});
  }
  return endpoint;
}

SocketAddress http3_local_address(const Http3Endpoint& endpoint) {
  return endpoint.bound;
}

std::size_t http3_connection_count(const Http3Endpoint& endpoint) {
  std::size_t total = 0;
  for (const auto& socket : endpoint.sockets) total += socket->connection_count();
  return total;
}

asio::any_io_executor http3_executor(const Http3Endpoint& endpoint) {
  return endpoint.sockets.front()->executor();
}

asio::awaitable<Status> http3_listener_task(Http3ListenerInput input) {
  using http3_detail::kHttp3Target;
  auto executor = co_await asio::this_coro::executor;
  log::info(kHttp3Target, "HTTP/3 UDP listener ready",
            {{"listen", input.endpoint->bound.to_string()}, {"protocol", "h3"}});
  // Each socket reads, drains and closes on its own thread's loop; the listener ends once all have.
  TaskSet sockets(executor, false);
  for (const auto& socket : input.endpoint->sockets)
    sockets.spawn(asio::make_strand(socket->executor()), http3_detail::serve_socket(socket, input));
  co_await sockets.join();
  co_return ok();
}

}  // namespace kestro
