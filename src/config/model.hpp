// The configuration records: what the native TOML file holds and what the Apache importer builds.
// Plain data only, so that the importer (apache/) can build them without the loading and
// validation of config/, which in turn calls the importer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net.hpp"

namespace kestro {

struct AccessFile;    // a parsed access file (apache/)

// ---------------------------------------------------------------------------------------------
// Records

// How the response of a PHP back end travels to the client.
enum class PhpStreamingMode : std::uint8_t { Off, On, Auto, KestroCache };

// `php_streaming`: tuning of automatic streaming.
struct PhpStreamingSettings {
  std::uint64_t buffer_bytes = 65536;  // size integer
  std::uint64_t wait_ms = 10;
  friend bool operator==(const PhpStreamingSettings&, const PhpStreamingSettings&) = default;
};

// `php_pool`: limits of the pools of persistent PHP connections.
struct PhpPoolSettings {
  bool enabled = true;
  bool lsapi_enabled = false;
  std::uint64_t max_connections = 4;  // size integer
  std::uint64_t max_idle = 1;         // size integer
  std::uint64_t idle_timeout_ms = 1000;
  std::uint64_t max_connection_age_ms = 1000;
  std::uint32_t max_requests_per_connection = 1000;
  friend bool operator==(const PhpPoolSettings&, const PhpPoolSettings&) = default;
};

// `cache`: the shared in-memory cache of static files compressed on the fly.
struct CacheSettings {
  bool enabled = true;
  std::uint64_t max_bytes = 67108864;  // size integer
  std::uint64_t max_entries = 512;     // size integer
  std::uint64_t max_file_bytes = 1048576;
  friend bool operator==(const CacheSettings&, const CacheSettings&) = default;
};

// "mysqli", "fileinfo", "mbstring", "openssl": the default of `required_modules`.
inline std::vector<std::string> default_required_modules() { return {"mysqli", "fileinfo", "mbstring", "openssl"}; }

// A site's `php_worker`: the managed PHP worker (17 keys).
struct PhpWorkerSettings {
  std::string kind;
  std::string binary;
  std::string binary_sha256;
  std::string expected_version;
  std::string runtime_dir;
  std::optional<std::string> ini;
  bool development_binary = false;
  bool allow_legacy = false;
  bool disable_ini_scan = false;
  std::uint16_t max_children = 1;  // see DECISIONS.md: the only kind allowed here needs exactly 1
  std::vector<std::string> required_modules = default_required_modules();
  std::uint64_t startup_seconds = 20;
  std::uint16_t max_restarts = 5;
  std::uint64_t restart_window_seconds = 60;
  std::uint64_t restart_backoff_seconds = 1;
  std::uint16_t memory_limit_mib = 256;
  std::uint64_t request_timeout_seconds = 30;
  // Not a key: the text of the site's local php.ini when the importer found one.
  std::optional<std::string> local_ini_profile;
  // Not a key: set for an isolated profile's worker, whose PHP temporary files then go to the
  // private `tmp` directory of its runtime directory, emptied when the profile is removed.
  bool private_temp = false;
  friend bool operator==(const PhpWorkerSettings&, const PhpWorkerSettings&) = default;
};

// Admission mode.
enum class Mode : std::uint8_t { off, observe, enforce };

// A token-bucket rate.
struct Rate {
  double requests_per_second = 200.0;
  std::uint32_t burst = 400;
  friend bool operator==(const Rate&, const Rate&) = default;
};

// A per-route rate by path prefix.
struct Route {
  std::string prefix;
  Rate rate;
  friend bool operator==(const Route&, const Route&) = default;
};

// `protection.redis`: the shared limiter.
struct RedisSettings {
  std::string endpoint = "tcp:127.0.0.1:6379";
  std::optional<std::string> username;
  std::optional<std::string> password_env;
  std::uint8_t database = 0;
  std::string namespace_ = "zorv";  // key `namespace`
  std::uint64_t timeout_ms = 100;
  std::uint64_t max_inflight = 16;  // size integer
  bool fail_closed = false;
  friend bool operator==(const RedisSettings&, const RedisSettings&) = default;
};
inline RedisSettings default_redis_settings() { return RedisSettings{}; }

// `protection`: the admission controller (18 keys).
struct ProtectionSettings {
  Mode mode = Mode::enforce;
  Rate global_rate{5000.0, 10000};
  Rate per_ip{200.0, 400};
  std::vector<Route> routes;
  std::uint64_t max_clients = 16384;
  std::uint64_t idle_seconds = 300;
  std::uint64_t max_connections = 256;
  std::uint64_t connections_per_ip = 32;
  std::uint64_t max_inflight_requests = 128;
  std::uint64_t inflight_per_ip = 16;
  std::uint64_t connection_lifetime_seconds = 300;
  std::uint64_t handshake_seconds = 10;
  std::uint64_t header_seconds = 10;
  std::uint64_t body_seconds = 20;
  std::uint64_t idle_connection_seconds = 30;
  std::vector<std::string> allow_cidrs;
  std::vector<std::string> deny_cidrs;
  std::optional<RedisSettings> redis;
  friend bool operator==(const ProtectionSettings&, const ProtectionSettings&) = default;
};

// One per-host certificate of the TLS listener.
struct Certificate {
  std::vector<std::string> hosts;
  std::string fullchain;
  std::string private_key;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// `tls`: the HTTPS listener.
struct TlsConfig {
  SocketAddress listen;
  std::string fullchain;
  std::string private_key;
  bool redirect_http = false;
  std::vector<Certificate> certificates;
  // Not a key: names of `certificates` are ordered patterns (Apache import) rather than exact names.
  bool ordered_sni = false;
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

// One listener the server opens.
struct ListenerSpec {
  SocketAddress listen;
  std::optional<TlsConfig> tls;
  friend bool operator==(const ListenerSpec&, const ListenerSpec&) = default;
};

// A local address an imported site is bound to.
struct SiteBinding {
  std::uint16_t port = 0;
  std::optional<IpAddress> address;  // absent: any local address
  bool tls = false;
  friend bool operator==(const SiteBinding&, const SiteBinding&) = default;
};

// The AllowOverride value of a Directory section: which classes of directives the access files
// below it may use, and, from an Options= item, which option names Options may name.
struct OverrideClasses {
  static constexpr std::uint8_t auth_config = 1;
  static constexpr std::uint8_t file_info = 2;
  static constexpr std::uint8_t indexes = 4;
  static constexpr std::uint8_t limit = 8;
  static constexpr std::uint8_t options_class = 16;
  static constexpr std::uint8_t all = 31;

  std::uint8_t classes = 0;
  std::optional<std::vector<std::string>> options;  // lower case, sorted, no duplicates
  friend bool operator==(const OverrideClasses&, const OverrideClasses&) = default;
};

// How a Directory section's Require rules combine with those of the sections above it.
enum class AuthMerging : std::uint8_t { Off = 0, And = 1, Or = 2 };

// An imported <Directory> scope: a target directory, the directive text of the scope, and what it
// lets the access files below it do.
struct DirectoryPolicy {
  std::string path;
  std::string directives;
  std::optional<OverrideClasses> allow_override = std::nullopt;
  // AllowOverrideList: lower-case directive names, sorted, no duplicates (empty for None).
  std::optional<std::vector<std::string>> allow_override_list = std::nullopt;
  AuthMerging auth_merging = AuthMerging::Off;
  friend bool operator==(const DirectoryPolicy&, const DirectoryPolicy&) = default;
};

// One entry of `sites` (10 keys, plus four members only the Apache importer fills).
struct SiteConfig {
  std::vector<std::string> hosts;
  std::string root;
  std::optional<std::string> lsphp_socket;
  std::optional<std::string> php_fpm_socket;
  std::optional<PhpStreamingMode> php_fpm_streaming;
  std::optional<PhpStreamingMode> php_lsapi_streaming;
  std::optional<PhpWorkerSettings> php_worker;
  std::optional<std::string> rewrite_rules;
  std::optional<std::string> acme_root;
  bool read_htaccess = true;

  std::vector<SiteBinding> bindings;
  std::vector<DirectoryPolicy> directory_policies;
  std::optional<std::string> server_name_scheme;
  std::shared_ptr<const AccessFile> vhost_rewrites;

  friend bool operator==(const SiteConfig&, const SiteConfig&) = default;
};

// The whole configuration (19 keys, plus the importer's explicit listeners).
struct Config {
  bool http3 = false;
  SocketAddress listen = default_listen_address();
  std::uint64_t max_body_bytes = 8388608;
  std::uint64_t max_php_output_bytes = 33554432;
  std::uint64_t max_buffered_php_bytes = 268435456;
  PhpStreamingMode php_fpm_streaming = PhpStreamingMode::Off;
  PhpStreamingMode php_lsapi_streaming = PhpStreamingMode::Off;
  PhpStreamingSettings php_streaming;
  std::uint64_t php_timeout_seconds = 30;
  std::uint64_t max_php_requests = 16;
  PhpPoolSettings php_pool;
  std::vector<SiteConfig> sites;
  CacheSettings cache;
  std::optional<std::string> admin_socket;
  std::vector<std::string> trusted_proxy_cidrs;
  std::optional<TlsConfig> tls;
  std::optional<std::string> acme_root;
  bool static_gzip = true;
  ProtectionSettings protection;

  // Not keys: filled only by the Apache importer.
  std::vector<ListenerSpec> explicit_listeners;
  bool use_explicit_listeners = false;

  // 127.0.0.1:8080, the default of `listen`.
  static SocketAddress default_listen_address() {
    SocketAddress address;
    address.ip = IpAddress::v4(127, 0, 0, 1);
    address.port = 8080;
    return address;
  }

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace kestro
