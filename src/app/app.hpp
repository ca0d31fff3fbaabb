// The wiring of the whole server, above every subsystem: the server run (start-up, readiness,
// serving, shutdown) that puts configuration, generations, listeners, TLS, the request handler
// and the access log together, and the shared state of one run.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "operations/operations.hpp"
#include "request/request.hpp"
#include "server/tls.hpp"

namespace kestro {

// The service manager, as the server run sees it when the process runs under it. Absent in the
// foreground, where SIGINT and SIGTERM request the shutdown.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Completes once a stop has been requested (at once when it already was).
  virtual boost::asio::awaitable<void> stop_requested() = 0;
  // Tells the service manager that the server is ready.
  virtual Status report_service_ready() = 0;
};

// Everything one server run takes, owned by it for the whole run.
struct ServerRunInput {
  std::string config_path;    // the --config path, kept for reloads
  std::string config_format;  // the --config-format text, kept for reloads
  Config config;
  SiteTable site_table;                              // from build_site_table
  std::shared_ptr<const TomlDocument> raw_document;  // null when the configuration is not TOML
  bool check = false;                                // --check
  bool check_vhosts = false;                         // --check-vhosts
  std::shared_ptr<ServiceControl> service;           // null in the foreground
};

// Checks the configuration (--check, --check-vhosts) or serves it until a shutdown request or the
// end of a task, then shuts down in order. Runs on the program's io_context. Returns success or
// the one error that ended the run.
boost::asio::awaitable<Status> run_server(ServerRunInput input);

// The shared state of one server run; the reload and the admin channel read and update it.
struct ServerState {
  // The configuration path and format, the start-up fingerprint, the generation cell, the reload
  // statistics and `server_ready`.
  std::shared_ptr<ReloadState> reload;
  std::vector<TlsListener> tls_listeners;  // in listener order
};

class ConnectionAdmission;
class Protection;

// The listeners' connection admission backed by the admission controller: its connection gate,
// its settings (the connection time limits and `max_connections`) and its `connection_rejected`
// count.
std::shared_ptr<ConnectionAdmission> controller_connection_admission(std::shared_ptr<Protection> protection);

// The handler that stands in for the request pipeline until it is wired in: answers every request
// with 404 "Not Found\n".
std::shared_ptr<RequestHandler> make_not_found_handler();

}  // namespace kestro
