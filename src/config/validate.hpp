// Configuration validation: the checks that start-up and reload share, the PHP endpoint and pool
// rules and the managed-worker settings check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/net.hpp"
#include "config/config.hpp"

namespace kestro {

// One site as validation leaves it: its host names normalised (lower case, IP literals in
// canonical text) and its canonical root.
struct ValidatedSite {
  std::vector<std::string> hosts;
  std::string root_path;
};

// What a valid configuration yields: one record per site, in configuration order, and the number
// of distinct host names over all sites (the "virtual hosts" of --check).
struct ValidatedSites {
  std::vector<ValidatedSite> sites;
  std::size_t host_count = 0;
};

// Checks `config` against every limit and cross-record rule (hashing managed PHP executables on
// the way). Stops at the first failure. The site entries are built from the result by the request
// pipeline (build_site_table).
Result<ValidatedSites> validate_config(const Config& config);

// How one site reaches PHP: a managed worker, or one loopback LSAPI or FastCGI endpoint.
Status validate_site_php_endpoints(const SiteConfig& site);

// A FastCGI endpoint text: "tcp:" and a loopback socket address with a non-zero port.
Result<SocketAddress> parse_php_endpoint(std::string_view endpoint);

// The bounds of the PHP connection pools (checked whether or not pooling is enabled).
Status validate_php_pool_settings(const PhpPoolSettings& settings);

// A path as UTF-8 text without a leading long-path prefix; "PHP paths must be valid Unicode".
Result<std::string> php_path_to_utf8(std::string_view path);

// The managed-worker settings of a site whose canonical public root is `public_root`: kind,
// paths, pin, version, limits, modules, INI file, local INI profile, runtime placement and the
// executable's SHA-256 against its pin.
Status validate_php_worker_settings(const PhpWorkerSettings& settings, const std::string& public_root);

// PHP versions of three dot-separated parts whose last part is 1 to 4 digits: the stable series
// 8.2 to 8.5, and the legacy series 7.4, 8.0 and 8.1.
bool is_stable_php_series(std::string_view version);
bool is_legacy_php_series(std::string_view version);

// The canonical form of a directory that may not exist yet: its nearest existing ancestor,
// resolved, with the missing components appended again ("." and ".." among them folded).
// Fails with "runtime has no existing ancestor" or the operating system's error.
Result<std::string> nearest_existing_ancestor(const std::string& runtime_dir);

}  // namespace kestro
