// The configuration check reports.
#include "server/check_reports.hpp"

#include <cstdio>
#include <string>

#include "common/version.hpp"
#include "server/tls.hpp"

namespace kestro {

namespace {

constexpr const char* kNativeRouting = "exact configured names; unknown host rejected";
constexpr const char* kApacheRouting =
    "local address/port first; declaration-order name/alias match; first eligible host fallback";

// An unset value becomes an explicit null, so the key is present in every entry.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Builds and drops the TLS configuration of every TLS listener the configuration declares.
Status build_every_tls_config(const Config& config) {
  // KESTRO_TRY leaves at the first failure, so later listeners are not built after one has failed.
  if (config.tls) KESTRO_TRY(build_certificate_resolver(*config.tls));
  for (const ListenerSpec& listener : config.explicit_listeners)
    if (listener.tls) KESTRO_TRY(build_certificate_resolver(*listener.tls));
  return ok();
}

}  // namespace

// The wording is the same for every count: 1 gives "Configuration valid; 1 virtual hosts".
std::string check_line(std::uint64_t vhost_count) {
  return "Configuration valid; " + std::to_string(vhost_count) + " virtual hosts\n";
}

Json vhost_check_report(const Config& config) {
  // An Apache-style import is the only source of explicit listeners.
  const bool apache = config.use_explicit_listeners;

  Json listeners = Json::array();
  // Only explicit listeners get an entry here; the native `tls` record is checked by
  // build_every_tls_config but not listed.
  for (const ListenerSpec& listener : config.explicit_listeners) {
    Json entry = Json::object();
    entry["address"] = listener.listen.to_string();
    entry["tls"] = listener.tls.has_value();
    listeners.push_back(std::move(entry));
  }

  Json sites = Json::array();
  for (const SiteConfig& site : config.sites) {
    Json bindings = Json::array();
    for (const SiteBinding& binding : site.bindings) {
      Json b = Json::object();
      // A binding without an address is reported with a null `ip`, its port and TLS flag still
      // given.
      b["ip"] = binding.address ? Json(binding.address->to_string()) : Json(nullptr);
      b["port"] = binding.port;
      b["tls"] = binding.tls;
      bindings.push_back(std::move(b));
    }
    Json entry = Json::object();
    entry["bindings"] = std::move(bindings);
    // Only the number of directory policies is reported, not their content.
    entry["directory_scopes"] = site.directory_policies.size();
    entry["document_root"] = site.root;
    entry["htaccess_default"] = site.read_htaccess;
    entry["lsapi"] = optional_text(site.lsphp_socket);
    entry["names"] = site.hosts;
    entry["php_fpm"] = optional_text(site.php_fpm_socket);
    sites.push_back(std::move(entry));
  }

  // Keys are assigned in ascending byte order in each object, as the header promises for the
  // document; put a new key at its sorted place.
  Json report = Json::object();
  report["engine_version"] = std::string(kVersion);
  report["format"] = apache ? "apache" : "toml";
  report["listeners"] = std::move(listeners);
  report["routing"] = apache ? kApacheRouting : kNativeRouting;
  report["schema"] = "zorv-vhost-check/1";
  report["sites"] = std::move(sites);
  return report;
}

Result<bool> run_check_modes(const Config& config, std::uint64_t vhost_count, bool check, bool check_vhosts) {
  if (!check && !check_vhosts) return false;
  // This comes before any output, so a configuration whose TLS cannot be built prints nothing on
  // standard output.
  KESTRO_TRY(build_every_tls_config(config));
  // With both flags set the JSON document wins and the plain line is left out, which keeps the
  // output parseable; `vhost_count` is then unused.
  if (check_vhosts) {
    print_json_report(vhost_check_report(config));
  } else {
    const std::string line = check_line(vhost_count);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed here so that the line does not stay in the stdio buffer after this returns.
    std::fflush(stdout);
  }
  return true;
}

}  // namespace kestro
