// The per-site pool table: sites grouped by pool key, pools carried over from the previous
// configuration generation, and each site's pool.
#include "php_gateway/php_gateway.hpp"

namespace kestro {

namespace {

struct PoolGroup {
  std::string endpoint;  // of the first site in the group
  std::uint64_t limit = 0;
  bool retain = false;
  bool managed_worker = false;  // the endpoint is a managed worker's private socket
};

// The kind and endpoint text a site's pool is keyed by, if it has one.
std::optional<std::pair<std::string_view, std::string_view>> keyed_endpoint(const PhpSiteBackendInput& site,
                                                                              bool lsapi_pooled) {
  if (site.php_fpm_socket) return std::pair<std::string_view, std::string_view>("fpm", *site.php_fpm_socket);
  if (site.lsphp_socket && lsapi_pooled) return std::pair<std::string_view, std::string_view>("lsapi", *site.lsphp_socket);
  return std::nullopt;
}

}  // namespace

Result<PhpSiteBackends> build_site_php_backend(boost::asio::any_io_executor executor, const PhpPoolSettings& settings,
                                               std::span<const PhpSiteBackendInput> sites,
                                               const PhpPoolTable* previous) {
  PhpSiteBackends out;
  if (!settings.enabled) {
    out.site_pools.resize(sites.size());
    return out;
  }

  std::map<std::string, PoolGroup, std::less<>> groups;
  for (const PhpSiteBackendInput& site : sites) {
    const auto keyed = keyed_endpoint(site, settings.lsapi_enabled);
    if (!keyed) continue;
    std::uint64_t limit = settings.max_connections;
    bool retain = settings.max_idle != 0;
    if (site.managed_worker) {
      if (!site.worker_max_children) return Error("missing managed PHP settings", ErrorKind::invalid_input);
      const std::uint64_t children = *site.worker_max_children;
      limit = std::min(std::max<std::uint64_t>(children, 2) - 1, settings.max_connections);
      retain = children >= 2 && settings.max_idle != 0;
    }
    std::string key = KESTRO_TRY(parse_php_backend_endpoint(keyed->first, keyed->second));
    auto [group, added] = groups.try_emplace(std::move(key), PoolGroup{std::string(keyed->second), limit, retain, site.managed_worker});
    if (!added) {
      group->second.limit = std::min(group->second.limit, limit);
      group->second.retain = group->second.retain && retain;
    }
  }

  for (auto& [key, group] : groups) {
    if (previous) {
      if (auto kept = previous->find(key); kept != previous->end()) {
        out.table.emplace(key, kept->second);
        continue;
      }
    }
    auto pool = KESTRO_TRY(new_php_pool(executor, group.endpoint, settings, group.limit, group.retain, group.managed_worker));
    out.table.emplace(key, std::move(pool));
  }

  // Every site is assigned by its own key; an LSAPI site finds a pool only when LSAPI is pooled.
  out.site_pools.reserve(sites.size());
  for (const PhpSiteBackendInput& site : sites) {
    std::shared_ptr<PhpPool> pool;
    std::optional<std::string> key;
    if (site.php_fpm_socket) {
      if (auto k = parse_php_backend_endpoint("fpm", *site.php_fpm_socket)) key = std::move(*k);
    } else if (site.lsphp_socket) {
      if (auto k = parse_php_backend_endpoint("lsapi", *site.lsphp_socket)) key = std::move(*k);
    }
    if (key) {
      if (auto found = out.table.find(*key); found != out.table.end()) pool = found->second;
    }
    out.site_pools.push_back(std::move(pool));
  }
  return out;
}

}  // namespace kestro
