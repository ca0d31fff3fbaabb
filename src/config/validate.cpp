// The configuration check shared by start-up and reload.
#include "config/validate.hpp"

#include <unordered_set>

#include "apache/apache.hpp"
#include "common/host.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

constexpr std::uint64_t max_managed_sites = 16;

bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return lo <= v && v <= hi;
}

Status check_limits(const Config& c) {
  // The body and PHP output sizes have upper bounds only (64 MiB and 128 MiB), so zero passes; the
  // buffered total must be at least 1 and may reach 8 GiB.
  const bool valid = !c.sites.empty() && in_range(c.max_php_requests, 1, 256) &&
                     in_range(c.php_timeout_seconds, 1, 300) && c.max_body_bytes <= 67108864 &&
                     c.max_php_output_bytes <= 134217728 && in_range(c.max_buffered_php_bytes, 1, 8589934592);
  if (!valid) return Error("invalid limits or empty sites");
  return ok();
}

// One configured host text as the name sites are selected by.
Result<std::string> normalise_host(std::string_view text, bool imported) {
  if (imported && text.find_first_of("*?") != std::string_view::npos) {
    // Called just for its failure: a pattern that cannot be turned into a regex is rejected, and
    // the lower-cased pattern text is what gets returned.
    KESTRO_TRY(host_pattern_regex(text));
    return ascii_lower(text);
  }
  std::string_view bare = text;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  // IP literals are tried before the colon test, as IPv6 text contains colons itself. `[::1]`
  // loses its brackets and is accepted, while `[::1]:80` does not parse as an address and fails as
  // a host with a port.
  if (auto v4 = parse_ipv4(bare)) return v4->to_string();
  if (auto v6 = parse_ipv6(bare)) return v6->to_string();
  if (text.find(':') != std::string_view::npos) return Error("site hosts must omit ports");
  std::string_view host = KESTRO_TRY(parse_host_authority(text));
  return ascii_lower(host);
}

}  // namespace

Result<ValidatedSites> validate_config(const Config& config) {
  const bool imported = config.use_explicit_listeners;

  KESTRO_TRY(validate_php_pool_settings(config.php_pool));
  if (!in_range(config.php_streaming.buffer_bytes, 1024, 1048576) || !in_range(config.php_streaming.wait_ms, 1, 1000))
    return Error("PHP automatic streaming requires buffer_bytes 1024–1048576 and wait_ms 1–1000");
  KESTRO_TRY(check_limits(config));

  // Collected for all sites up front, because a worker's runtime directory is compared with the
  // roots of later sites too.
  std::vector<std::string> public_roots;
  public_roots.reserve(config.sites.size());
  for (const SiteConfig& site : config.sites) public_roots.push_back(KESTRO_TRY(canonical_path(site.root)));

  std::uint64_t managed = 0;
  for (const SiteConfig& site : config.sites) managed += site.php_worker ? 1 : 0;
  // Counted before the per-site loop, so a seventeenth managed site fails before any executable is
  // hashed.
  if (managed > max_managed_sites) return Error("at most sixteen managed PHP sites");

  std::unordered_set<std::string> host_set;
  // A list rather than a set, since same_path decides whether two directories are equal and not
  // the bare text.
  std::vector<std::string> runtime_set;
  ValidatedSites out;
  out.sites.reserve(config.sites.size());

  for (const SiteConfig& site : config.sites) {
    if (site.hosts.empty()) return Error("site needs hosts");

    ValidatedSite entry;
    for (const std::string& text : site.hosts) {
      std::string name = KESTRO_TRY(normalise_host(text, imported));
      // The set spans all sites, so a host repeated on another site is a duplicate as well. With
      // explicit listeners repeats are allowed: the name stays in each site's list but adds one to
      // host_count.
      bool inserted = host_set.insert(name).second;
      if (!inserted && !imported) return Error("invalid or duplicate host");
      entry.hosts.push_back(std::move(name));
    }

    KESTRO_TRY(validate_site_php_endpoints(site));
    entry.root_path = KESTRO_TRY(canonical_path(site.root));

    if (site.php_worker) {
      const PhpWorkerSettings& worker = *site.php_worker;
      // This checks the worker against its own site's root; the loops below extend the rule to the
      // roots of all sites.
      KESTRO_TRY(validate_php_worker_settings(worker, entry.root_path));
      // The runtime directory may not exist yet, so it is resolved through its nearest existing
      // ancestor to be comparable with the canonical roots.
      std::string runtime = KESTRO_TRY(nearest_existing_ancestor(worker.runtime_dir));
      for (const std::string& seen : runtime_set)
        if (same_path(seen, runtime)) return Error("managed PHP sites need separate runtime directories");
      for (const std::string& root : public_roots)
        if (path_within(runtime, root)) return Error("worker runtime must be outside every public root");
      // The operator INI file is served to nobody either: no site's root may hold it.
      if (worker.ini) {
        std::string ini = KESTRO_TRY(canonical_path(*worker.ini));
        for (const std::string& root : public_roots)
          if (path_within(ini, root)) return Error("worker runtime must be outside every public root");
      }
      runtime_set.push_back(std::move(runtime));
    }
    out.sites.push_back(std::move(entry));
  }

  out.host_count = host_set.size();
  return out;
}

}  // namespace kestro
