// The server core: the server run (start-up, readiness, serving, shutdown), its shared state, and
// the protocol-facing types of http.hpp.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"
#include "config/config.hpp"
#include "operations/operations.hpp"
#include "server/http.hpp"
#include "server/tls.hpp"

namespace kestro {

struct SiteEntry;  // the per-site runtime record (request/request.hpp)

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
  ServerRunInput();
  ~ServerRunInput();
  ServerRunInput(ServerRunInput&&) noexcept;
  ServerRunInput& operator=(ServerRunInput&&) noexcept;

  std::string config_path;    // the --config path, kept for reloads
  std::string config_format;  // the --config-format text, kept for reloads
  Config config;
  std::vector<SiteEntry> site_entries;               // from validate_config, one per site, in order
  std::shared_ptr<const TomlDocument> raw_document;  // null when the configuration is not TOML
  std::uint64_t virtual_host_count = 0;              // from validate_config
  bool check = false;                                // --check
  bool check_vhosts = false;                         // --check-vhosts
  std::shared_ptr<ServiceControl> service;           // null in the foreground
};

// Checks the configuration (--check, --check-vhosts) or serves it until a shutdown request or the
// end of a task, then shuts down in order. Runs on the program's multi-threaded io_context.
// Returns success or the one error that ended the run.
boost::asio::awaitable<Status> run_server(ServerRunInput input);

// The shared state of one server run; the reload and the admin channel read and update it.
struct ServerState {
  // The configuration path and format, the start-up fingerprint, the generation cell, the reload
  // statistics and `server_ready`.
  std::shared_ptr<ReloadState> reload;
  std::vector<TlsListener> tls_listeners;  // in listener order
};

}  // namespace kestro
