// The server-mode front: every mode that needs --config shares the load, the protection check and
// the HTTP/3 rule; then either one admin command goes to the running server, or the cache bounds and
// the whole configuration are checked and the server run takes over.
#include <algorithm>

#include "admission/protection.hpp"
#include "cli/admin_client.hpp"
#include "cli/dispatcher.hpp"
#include "cli/service.hpp"
#include "config/validate.hpp"
#include "platform/pipe.hpp"
#include "app/app.hpp"
#include "request/request.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMaxCacheBytes = 536870912;    // 512 MiB
constexpr std::uint64_t kMaxCacheFileBytes = 8388608;  // 8 MiB
constexpr std::uint64_t kMaxCacheEntries = 8192;

}  // namespace

Status check_http3_listener(const Config& config) {
  const bool tls_listener =
      config.tls.has_value() ||
      std::ranges::any_of(config.explicit_listeners, [](const ListenerSpec& l) { return l.tls.has_value(); });
  if (config.http3 && !tls_listener) return Error("HTTP/3 requires an HTTPS/TLS listener", ErrorKind::invalid_input);
  return ok();
}

Status check_cache_bounds(const CacheSettings& cache) {
  if (cache.max_bytes > kMaxCacheBytes || cache.max_file_bytes > kMaxCacheFileBytes ||
      cache.max_entries > kMaxCacheEntries)
    return Error("cache limits exceed supported bounds", ErrorKind::invalid_input);
  return ok();
}

asio::awaitable<Status> run_server_modes(const Cli& cli) {
  Result<LoadedConfig> loaded = load_config(cli.config->string(), cli.config_format);
  if (!loaded) co_return std::move(loaded).error();
  const Config& config = loaded->config;
  if (Status s = validate_protection_settings(config.protection, decode_and_check_path); !s) co_return s;
  if (Status s = check_http3_listener(config); !s) co_return s;

  if (cli.reload_config || cli.cache_purge || cli.cache_status) {
    if (!config.admin_socket) co_return Error("admin_socket not configured", ErrorKind::invalid_input);
    const AdminCommand command = cli.reload_config ? AdminCommand::reload
                                 : cli.cache_purge ? AdminCommand::cache_purge
                                                   : AdminCommand::cache_status;
    if (Status s = platform::validate_admin_socket(*config.admin_socket); !s) co_return s;
    // An admin command neither checks the cache bounds nor validates the whole configuration: the
    // running server decides what it accepts.
    co_return co_await send_admin_command(*config.admin_socket, command);
  }

  if (Status s = check_cache_bounds(config.cache); !s) co_return s;
  Result<SiteTable> sites = build_site_table(config);
  if (!sites) co_return std::move(sites).error();
  ServerRunInput input;
  input.config_path = cli.config->string();
  input.config_format = cli.config_format;
  input.config = std::move(loaded->config);
  input.raw_document = std::move(loaded->document);
  input.site_table = std::move(*sites);
  input.check = cli.check;
  input.check_vhosts = cli.check_vhosts;
  // Under the service manager its stop request ends serving, and readiness is reported to it.
  input.service = scm_service_control();
  co_return co_await run_server(std::move(input));
}

}  // namespace kestro
