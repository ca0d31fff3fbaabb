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
#include "server/runtime.hpp"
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

// ---------------------------------------------------------------------------------------------
// Reload: the guards, the driver, the certificate watcher
//
// These live with the wiring because a reload rebuilds what every layer below holds: the
// generation of the request pipeline, the TLS configurations of the listeners and the PHP pools.

// A managed PHP worker of the start-up configuration, as reloads see it: the identity of its
// definition and root (managed_worker_fingerprint) and the running worker's request record
// (endpoint, protocol, status).
struct ManagedWorkerRecord {
  std::string identity;
  std::shared_ptr<const php_worker::ManagedPhpSite> site;
};

// The reload lock: one holder at a time, waiters served first come first served.
class ReloadLock {
 public:
  explicit ReloadLock(const boost::asio::any_io_executor& executor);
  ~ReloadLock();
  ReloadLock(const ReloadLock&) = delete;
  ReloadLock& operator=(const ReloadLock&) = delete;

  // Held until destroyed.
  class Held {
   public:
    explicit Held(ReloadLock* lock) noexcept : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    ReloadLock* lock_;
  };
  // Waits for the lock; an error when the wait was cancelled.
  boost::asio::awaitable<Result<Held>> acquire();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// The shared state of one server run; the reload and the admin channel read and update it.
struct ServerState {
  // The configuration path and format, the start-up fingerprint, the generation cell, the reload
  // statistics and `server_ready`.
  std::shared_ptr<ReloadState> reload;
  std::vector<TlsListener> tls_listeners;  // in listener order
  std::vector<ManagedWorkerRecord> managed_workers;  // in site order
  // What every generation takes over from the one before, and the PHP pools' runtime.
  GenerationCarry carry;
  // Where a reload's preparation runs (file work, certificate loading); kept alive by every
  // reload that still holds the state.
  std::shared_ptr<BlockingPool> blocking;
  // Where an operator reload runs on, apart from the admin exchange that asked for it.
  boost::asio::any_io_executor tasks;
  std::unique_ptr<ReloadLock> reload_lock;
};

// The start-up-only settings, 14 (key, text) pairs in a fixed order: listeners, http3,
// admin_socket, trusted_proxy_cidrs, max_body_bytes, max_php_output_bytes, max_buffered_php_bytes,
// php_timeout_seconds, max_php_requests, php_pool, static_gzip, acme_root, cache, protection.
// `document` is the TOML document of the file (null for the Apache form).
StartupFingerprint startup_settings_fingerprint(const Config& config, const TomlDocument* document);

// The keys whose texts differ, in fingerprint order.
std::vector<std::string> changed_startup_keys(const StartupFingerprint& running, const StartupFingerprint& candidate);

// The identity of one managed site: the compact JSON array [worker settings with
// `request_timeout_seconds` replaced by `php_timeout_seconds`, the site's root path]. Fails with
// "path contains invalid UTF-8 characters".
Result<std::string> managed_worker_fingerprint(const PhpWorkerSettings& settings, std::uint64_t php_timeout_seconds,
                                               const std::string& root_path);

// Binds the running workers to the candidate's managed sites, which must reproduce the start-up
// identities one for one and in order; otherwise "restart required: managed PHP worker
// definitions or roots changed".
Status match_managed_workers(const std::vector<ManagedWorkerRecord>& records, const Config& candidate,
                             SiteTable& table);

// What a reload ended with: the number of the committed generation, or the failure text.
struct ReloadOutcome {
  bool committed = false;
  std::uint64_t generation = 0;
  std::string failure;
};

// Loads the configuration again, checks the guards, builds a new generation and new TLS
// configurations on the blocking pool, and commits them all or rejects the candidate, counting and
// logging the outcome. Reloads never overlap. Once started, a reload runs to its end even when its
// caller goes away.
boost::asio::awaitable<ReloadOutcome> run_reload(std::shared_ptr<ServerState> state, ReloadTrigger trigger);

// The certificate and key files of the TLS listeners of `config`, in listener order (default
// pair first, then each per-host pair).
std::vector<std::string> certificate_file_paths(const Config& config);

// Every 2 seconds compares the stamps (size, modification time) of the current generation's
// certificate files with those of the last check that reloaded (or of the start) and runs a
// "certificate-change" reload when any differs. Ends at shutdown.
boost::asio::awaitable<Status> reload_task(std::shared_ptr<ServerState> state, std::shared_ptr<ShutdownFlag> shutdown);

// ---------------------------------------------------------------------------------------------
// Admin pipe and control commands

// A reply of the admin pipe: 200, 400 or 404 and a JSON object.
struct ControlReply {
  unsigned status = 200;
  Json body;
};

// The "zorv-web-engine-cache/1" status report of the current generation.
Json server_status_report(const ServerState& state);

// Empties the shared gzip cache and every site's access-file cache; returns the entries removed.
std::uint64_t purge_caches(const ServerState& state);

// Answers the status and purge requests; 400 "incomplete control request" and 404 "unknown
// control command" for the rest. A reload request is answered by the admin pipe, which runs it.
ControlReply control_command(std::string_view request, const ServerState& state);

// The reply to a reload that ended.
ControlReply reload_reply(const ReloadOutcome& outcome, const ReloadState& state);

// Checks `admin_socket` and creates the admin pipe's listening socket (platform::listen_pipe):
// "Windows admin_socket must be a local \\.\pipe\NAME", or why the pipe cannot be created (another
// server owns it, the directory is not private).
Result<FileHandle> create_admin_pipe(std::string_view admin_socket);

// The admin pipe server on the listening socket from create_admin_pipe: one client at a time, one
// more waiting, each exchange bounded by 2 seconds; a peer running as another user (root excepted)
// is refused without a reply. Ends with success at shutdown, with an error when accepting fails.
boost::asio::awaitable<Status> control_pipe_task(FileHandle listening, std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<ShutdownFlag> shutdown);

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
