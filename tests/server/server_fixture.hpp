// A TCP listener task, or a QUIC endpoint with its HTTP/3 listener task, running in-process on
// its own io_context, for tests that talk to it with real clients (curl, openssl s_client, raw
// sockets, the HTTP/3 test client).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/http3.hpp"
#include "server/listener.hpp"
#include "server/runtime.hpp"
#include "server/tls.hpp"
#include "support/certs.hpp"
#include "support/raw_client.hpp"
#include "support/support.hpp"

namespace kestro::testing {

// The TLS configuration of a listener serving `cert`; null (with a test failure) when it cannot be
// built.
std::shared_ptr<TlsConfigCell> tls_cell(const CertFiles& cert);

// A listener on its own io_context with two threads.
class ListenerFixture {
 public:
  struct Options {
    ProtectionSettings settings;
    std::shared_ptr<RequestHandler> handler;
    std::shared_ptr<TlsConfigCell> tls;
    std::string listen = "127.0.0.1:0";
    std::vector<std::string> trusted_proxy_cidrs;
    // Connections spread over this many event loops of one thread each.
    std::size_t event_loops = 2;
    // Where file-region bodies are read when the protocol does not send them itself; null reads
    // them in place.
    std::shared_ptr<BlockingPool> blocking;
  };

  explicit ListenerFixture(Options options);
  ~ListenerFixture();

  // The bind report: the bound address, or the bind error's text.
  const BindReport& report() const { return report_; }
  bool bound() const { return std::holds_alternative<SocketAddress>(report_); }
  int port() const { return std::get<SocketAddress>(report_).port; }
  std::string url(const std::string& path = "/") const;
  ConnectionGate& gate() { return *gate_; }
  ConnectionSlots& slots() { return *slots_; }
  // Waits (at most `limit`) until `count` connection slots are free again, as they are once
  // ended connections have let theirs go; whether they are.
  bool wait_free_slots(std::size_t count, std::chrono::milliseconds limit);

  // Sets the shutdown flag and waits (at most `limit`) for the listener task to end.
  std::optional<Status> stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The listener's outcome if it has ended by itself within `limit`.
  std::optional<Status> wait_end(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_;
  boost::asio::io_context loop_home_{1};
  std::thread loop_home_thread_;
  std::shared_ptr<EventLoops> loops_;
  boost::asio::cancellation_signal abort_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ConnectionGate> gate_;
  std::shared_ptr<ConnectionSlots> slots_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  std::promise<Status> ended_;
  std::shared_future<Status> ended_future_;
  BindReport report_;
  bool stopped_ = false;
};

// One QUIC endpoint (two sockets, so that datagrams are steered between them) and its HTTP/3
// listener task on an io_context of two threads, with a certificate for "localhost".
class QuicServer {
 public:
  // `blocking`: where file-region bodies are read; null reads them in place.
  QuicServer(ProtectionSettings settings, std::shared_ptr<RequestHandler> handler,
             std::shared_ptr<BlockingPool> blocking = nullptr);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  int port() const { return port_; }
  std::size_t connections() const { return http3_connection_count(*endpoint_); }
  // Ends the listener task as its server run would on a failure elsewhere: aborted, without the
  // shutdown's drain.
  void abort();
  // Waits at most `limit` for the endpoint to hold `count` connections.
  bool wait_connections(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>();
  std::shared_ptr<EventLoops> loops_;
  boost::asio::cancellation_signal abort_;
  std::shared_ptr<Http3Endpoint> endpoint_;
  std::future<Status> ended_;
  int port_ = 0;
};

}  // namespace kestro::testing
