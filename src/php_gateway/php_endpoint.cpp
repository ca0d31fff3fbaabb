// Back-end endpoint texts and their pool keys, the streaming modes, and the capabilities strip.
#include <filesystem>

#include "common/ascii_text.hpp"
#include "php_gateway/php_gateway.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// The canonical form of a socket address in a pool key: an IPv4-mapped address as plain IPv4,
// IPv6 without its scope.
std::string canonical_socket_text(SocketAddress address) {
  address.ip = address.ip.canonical();
  address.scope_id = 0;
  return address.to_string();
}

// The path itself resolved when it exists; else its parent resolved with the name appended; else
// the path as written.
std::string canonical_unix_path(std::string_view text) {
  const std::string path(text);
  if (auto resolved = canonical_path(path)) return *resolved;
  const std::filesystem::path p(path);
  if (p.has_parent_path() && p.has_filename()) {
    if (auto parent = canonical_path(p.parent_path().string())) return (std::filesystem::path(*parent) / p.filename()).string();
  }
  return path;
}

}  // namespace

Result<std::string> parse_php_backend_endpoint(std::string_view kind, std::string_view endpoint) {
  if (endpoint.size() < 4) return Error("invalid PHP backend endpoint", ErrorKind::invalid_input);
  std::string normalised;
  if (endpoint.starts_with("tcp:")) {
    const SocketAddress address = KESTRO_TRY(parse_socket_address(endpoint.substr(4)));
    normalised = "tcp:" + canonical_socket_text(address);
  } else if (endpoint.size() > 4 && endpoint.starts_with("unix:")) {
    normalised = "unix:" + canonical_unix_path(endpoint.substr(5));
  } else {
    return Error("invalid PHP backend endpoint", ErrorKind::invalid_input);
  }
  std::string key(kind);
  key += ':';
  key += normalised;
  return key;
}

std::optional<AutoStreaming> streaming_wait_duration(const PhpStreamingSettings& settings, PhpStreamingMode mode) {
  if (mode != PhpStreamingMode::Auto) return std::nullopt;
  return AutoStreaming{settings.buffer_bytes, std::chrono::milliseconds(settings.wait_ms)};
}

void strip_capabilities_env(PhpEnv& env) {
  std::erase_if(env, [](const PhpEnvVar& var) { return text::iequals(var.name.view(), kKestroCacheCapabilitiesName); });
}

}  // namespace kestro
