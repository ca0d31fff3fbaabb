// The PHP endpoint rules of a site, the pool bounds and PHP path text.
#include "common/utf8.hpp"
#include "config/validate.hpp"

namespace kestro {

namespace {

// A text shorter than the prefix is no special case: substr returns what there is and the
// comparison fails.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A parsed socket address counts as loopback by the IPv4 address an IPv4-mapped address carries.
bool is_loopback_endpoint(const SocketAddress& address) {
  // Port 0 is refused here too, so both callers report it with their loopback message.
  return address.ip.canonical().is_loopback() && address.port != 0;
}

// Both outcomes for Unix sockets are errors, but a well-formed `unix:/` text is told that the
// platform lacks them, while other texts get the message about the accepted forms.
Status check_lsapi_socket(std::string_view text) {
  constexpr std::string_view form_error = "LSAPI socket must be absolute unix: or loopback tcp:";
  if (text.size() < 4) return Error(std::string(form_error));
  if (starts_with(text, "tcp:")) {
    auto address = KESTRO_TRY(parse_socket_address(text.substr(4)));
    if (!is_loopback_endpoint(address)) return Error("LSAPI TCP endpoint must be loopback");
    return ok();
  }
  if (text.size() < 6 || !starts_with(text, "unix:/")) return Error(std::string(form_error));
  return Error("Unix LSAPI sockets unavailable; use loopback TCP");
}

}  // namespace

Result<SocketAddress> parse_php_endpoint(std::string_view endpoint) {
  if (starts_with(endpoint, "tcp:")) {
    auto address = parse_socket_address(endpoint.substr(4));
    if (!address) return std::move(address).error().context("PHP-FPM tcp: endpoint must be a literal IP:port");
    if (!is_loopback_endpoint(*address)) return Error("PHP-FPM TCP endpoint must be loopback with a non-zero port");
    address->ip = address->ip.canonical();
    return *address;
  }
  if (endpoint.size() > 4 && starts_with(endpoint, "unix:"))
    return Error("Unix PHP sockets are unavailable on this platform; use loopback tcp:");
  return Error("php_fpm_socket must begin unix:/ or tcp:");
}

// A site may have a managed worker, one external endpoint, or none of them, which also passes. The
// worker's own settings are not examined here.
Status validate_site_php_endpoints(const SiteConfig& site) {
  if (site.php_worker) {
    if (site.lsphp_socket || site.php_fpm_socket)
      return Error("php_worker is mutually exclusive with external PHP endpoints");
    return ok();
  }
  if (site.lsphp_socket && site.php_fpm_socket) return Error("lsphp_socket and php_fpm_socket are mutually exclusive");
  if (site.lsphp_socket) KESTRO_TRY(check_lsapi_socket(*site.lsphp_socket));
  // Only success matters at this point; the parsed address is discarded.
  if (site.php_fpm_socket) KESTRO_TRY(parse_php_endpoint(*site.php_fpm_socket));
  return ok();
}

Status validate_php_pool_settings(const PhpPoolSettings& s) {
  if (s.max_connections < 1 || s.max_connections > 128) return Error("PHP pool max_connections must be 1..128");
  // Compared after max_connections has passed its own bounds, so the idle limit can be at most
  // 128. With 8 connections, 8 idle ones pass and 9 fail.
  if (s.max_idle > s.max_connections) return Error("PHP pool max_idle must not exceed max_connections");
  if (s.idle_timeout_ms < 10 || s.idle_timeout_ms > 60000) return Error("PHP pool idle_timeout_ms must be 10..60000");
  if (s.max_connection_age_ms < 10 || s.max_connection_age_ms > 60000)
    return Error("PHP pool max_connection_age_ms must be 10..60000");
  if (s.max_requests_per_connection < 1 || s.max_requests_per_connection > 65535)
    return Error("PHP pool max_requests_per_connection must be 1..65535");
  return ok();
}

Result<std::string> php_path_to_utf8(std::string_view path) {
  // The whole text is checked before a prefix is cut off, so every returned path is valid UTF-8.
  if (!is_valid_utf8(path)) return Error("PHP paths must be valid Unicode", ErrorKind::invalid_data);
  // Windows long-path prefixes, as a configuration written there may carry them.
  if (starts_with(path, "\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  // Has to follow the UNC test, whose prefix begins with the same four characters:
  // `\\?\UNC\srv\share` would otherwise become `UNC\srv\share` instead of `\\srv\share`.
  if (starts_with(path, "\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace kestro
